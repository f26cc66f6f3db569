// New files in watched folders: stable after two scans of one size, once per name, one per bot
// and scan, recorded in state.json before they are handed out.
#include <engine_core/airdock/airdock.hpp>
#include <engine_core/airdock/json_file.hpp>
#include <platform/secret_store.hpp>

#include <airdock_fixture.hpp>
#include <temp_home.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace engine_core::airdock {

struct FolderScanAccess {
  static std::size_t pending(const Airdock& a) {
    std::lock_guard lock(a.mu_);
    return a.folder_pending_.size();
  }
};

}  // namespace engine_core::airdock

namespace {

namespace fs = std::filesystem;
namespace ad = engine_core::airdock;
using ad::Airdock;
using ad::FolderHit;
using ad::FolderScanAccess;
using nlohmann::json;
using namespace test_support;
using Hits = std::vector<FolderHit>;

class FolderScan : public ::testing::Test {
 protected:
  FolderScan() {
    fs::create_directories(inbox_);
    fs::create_directories(other_);
  }
  ~FolderScan() override { fs::remove_all(dir_); }

  // A launched bot watching the folders, with what it has seen already.
  void lay_out(const std::string& id, std::vector<json> folders, const std::string& seen = "{}") {
    auto p = ad::plan::FlightPlan::from_value(json{{"id", id}, {"name", "Bot"}, {"triggers", folders}});
    if (!p) throw std::runtime_error(p.error());
    lay_out_bot(root_, *p, fmt::format(R"({{"launched":true,"launchedAt":1,"folderSeen":{}}})", seen));
  }
  json watch(const fs::path& folder, const std::string& pattern = "") const {
    json t = {{"type", "folder"}, {"path", folder.string()}};
    if (!pattern.empty()) t["pattern"] = pattern;
    return t;
  }
  std::shared_ptr<Airdock> open() {
    return Airdock::at(root_, {secrets_, [this](std::string_view line) { notes_.emplace_back(line); }, {}});
  }
  std::set<std::string> seen_on_disk(const std::string& id, const fs::path& folder) {
    return ad::load_bot_state(root_ / "bots" / id).value().folder_seen[folder.string()];
  }
  FolderHit hit(const std::string& bot, const fs::path& folder, const std::string& name, std::uint64_t size) {
    return {bot, folder.string(), name, size};
  }

  fs::path dir_ = make_temp_dir();
  fs::path root_ = dir_ / "airdock";
  fs::path inbox_ = dir_ / "inbox";
  fs::path other_ = dir_ / "other";
  std::shared_ptr<platform::MemorySecretStore> secrets_ = std::make_shared<platform::MemorySecretStore>();
  std::vector<std::string> notes_;
};

TEST_F(FolderScan, AFileIsHandedOutOnceItKeptItsSizeForAScan) {
  lay_out("gold", {watch(inbox_)});
  auto store = open();
  write_file(inbox_ / "a.csv", "12");
  EXPECT_TRUE(store->folder_scan().empty());
  write_file(inbox_ / "a.csv", "1234");  // still growing
  EXPECT_TRUE(store->folder_scan().empty());
  EXPECT_EQ(store->folder_scan(), Hits{hit("gold", inbox_, "a.csv", 4)});
  EXPECT_EQ(seen_on_disk("gold", inbox_), std::set<std::string>{"a.csv"});
  // Once per name, even when the file comes back.
  fs::remove(inbox_ / "a.csv");
  write_file(inbox_ / "a.csv", "x");
  EXPECT_TRUE(store->folder_scan().empty());
  EXPECT_TRUE(store->folder_scan().empty());
}

TEST_F(FolderScan, OneFilePerBotAndScanInFolderThenNameOrder) {
  lay_out("gold", {watch(inbox_), watch(other_, "*.pdf")});
  lay_out("iron", {watch(other_, "*.pdf")});
  auto store = open();
  for (const char* name : {"b.pdf", "a.pdf"}) write_file(inbox_ / name, "x");
  write_file(other_ / "c.pdf", "yy");
  // Never handed out: hidden, lock and unmatched files, folders and links.
  write_file(other_ / ".hidden.pdf", "x");
  write_file(other_ / "~$lock.pdf", "x");
  write_file(other_ / "notes.txt", "x");
  fs::create_directory(other_ / "sub.pdf");
  fs::create_symlink(other_ / "c.pdf", other_ / "link.pdf");

  EXPECT_TRUE(store->folder_scan().empty());
  EXPECT_EQ(store->folder_scan(), (Hits{hit("gold", inbox_, "a.pdf", 1), hit("iron", other_, "c.pdf", 2)}));
  EXPECT_EQ(store->folder_scan(), Hits{hit("gold", inbox_, "b.pdf", 1)});
  // The second folder's file, stable since the first scan, comes once the first has none.
  EXPECT_EQ(store->folder_scan(), Hits{hit("gold", other_, "c.pdf", 2)});
  EXPECT_TRUE(store->folder_scan().empty());
}

TEST_F(FolderScan, FilesPresentAtLaunchNeverFly) {
  write_file(inbox_ / "old.txt", "x");
  auto p = ad::plan::FlightPlan::from_value(
      json{{"id", "gold"},
           {"name", "Gold"},
           {"triggers", json::array({watch(inbox_)})},
           {"steps", json::array({{{"id", "n"}, {"type", "notify"}, {"text", "hi"}}})}});
  ASSERT_TRUE(p) << p.error();
  auto store = open();
  ASSERT_TRUE(store->save(*p));
  ASSERT_TRUE(store->launch("gold"));
  write_file(inbox_ / "new.txt", "x");
  EXPECT_TRUE(store->folder_scan().empty());
  EXPECT_EQ(store->folder_scan(), Hits{hit("gold", inbox_, "new.txt", 1)});
  EXPECT_TRUE(store->folder_scan().empty());
}

TEST_F(FolderScan, BusyAndGroundedBotsAreSkippedWithTheirSizesKept) {
  lay_out("gold", {watch(inbox_)});
  auto store = open();
  write_file(inbox_ / "a.csv", "x");
  EXPECT_TRUE(store->folder_scan().empty());
  auto flight =
      store->new_flight(*store->plan("gold"), ad::flights::FlightMode::live, {"manual", nullptr, "hub"});
  ASSERT_TRUE(flight);
  EXPECT_TRUE(store->folder_scan().empty());
  EXPECT_EQ(FolderScanAccess::pending(*store), 1u);
  flight->status = ad::flights::FlightStatus::landed;
  ASSERT_TRUE(store->put_flight(*flight));
  ASSERT_TRUE(store->ground("gold"));
  EXPECT_TRUE(store->folder_scan().empty());
  EXPECT_EQ(FolderScanAccess::pending(*store), 1u);
}

TEST_F(FolderScan, SizesOfVanishedFilesFoldersAndBotsAreDropped) {
  lay_out("gold", {watch(inbox_), watch(other_)});
  lay_out("iron", {watch(other_)});
  auto store = open();
  write_file(inbox_ / "gone.csv", "x");
  write_file(inbox_ / "stays.csv", "x");
  // Both bots hold sizes; gold's scan stops at its first folder's file.
  EXPECT_TRUE(store->folder_scan().empty());
  EXPECT_EQ(FolderScanAccess::pending(*store), 2u);
  fs::remove(inbox_ / "gone.csv");
  write_file(other_ / "z.csv", "x");
  EXPECT_EQ(store->folder_scan(), Hits{hit("gold", inbox_, "stays.csv", 1)});
  EXPECT_EQ(FolderScanAccess::pending(*store), 1u);  // iron's z.csv
  ASSERT_TRUE(store->remove("iron"));
  EXPECT_EQ(FolderScanAccess::pending(*store), 0u);
  // A folder dropped from the plan drops its sizes.
  EXPECT_TRUE(store->folder_scan().empty());  // gold's z.csv, first sight
  EXPECT_EQ(FolderScanAccess::pending(*store), 1u);
  auto p = *store->plan("gold");
  p.triggers.pop_back();
  ASSERT_TRUE(store->save(p));
  EXPECT_TRUE(store->folder_scan().empty());
  EXPECT_EQ(FolderScanAccess::pending(*store), 0u);
}

// Names "f0000".., `present` of them also laid out as files.
json many_names(std::size_t count, std::size_t present, const fs::path& folder) {
  json names = json::array();
  for (std::size_t k = 0; k < count; ++k) {
    names.push_back(fmt::format("f{:04}", k));
    if (k < present) write_file(folder / fmt::format("f{:04}", k), "");
  }
  return names;
}

// However many files a folder holds, a new one is handed out and an old one never; names of
// files that left go. The names live apart from state.json, which stays small.
TEST_F(FolderScan, ASeenSetKeepsTheNameOfEveryFileStillThereAndOnlyThose) {
  auto names = many_names(6000, 6000, inbox_);
  names.push_back("gone");
  lay_out("gold", {watch(inbox_)}, json{{inbox_.string(), names}}.dump());
  {
    auto store = open();
    write_file(inbox_ / "a.txt", "x");  // first by name
    store->folder_scan();
    EXPECT_EQ(store->folder_scan(), Hits{hit("gold", inbox_, "a.txt", 1)});
    EXPECT_TRUE(store->folder_scan().empty());
  }
  auto seen = seen_on_disk("gold", inbox_);
  EXPECT_EQ(seen.size(), 6001u);
  EXPECT_TRUE(seen.contains("f0000") && seen.contains("f5999") && seen.contains("a.txt"));
  EXPECT_FALSE(seen.contains("gone"));
  EXPECT_LT(fs::file_size(root_ / "bots" / "gold" / "state.json"), 1024u);

  // Opened anew; a folder that cannot be read for a while keeps its names.
  auto store = open();
  fs::rename(inbox_, dir_ / "away");
  EXPECT_TRUE(store->folder_scan().empty());
  fs::rename(dir_ / "away", inbox_);
  write_file(inbox_ / "b.txt", "x");
  store->folder_scan();
  EXPECT_EQ(store->folder_scan(), Hits{hit("gold", inbox_, "b.txt", 1)});
  EXPECT_TRUE(store->folder_scan().empty());
  EXPECT_EQ(seen_on_disk("gold", inbox_).size(), 6002u);
  EXPECT_TRUE(notes_.empty());
}

// A name stays while its file does, also while the pattern leaves it out for a time.
TEST_F(FolderScan, ANameOutsideTheCurrentPatternStaysWhileItsFileDoes) {
  write_file(inbox_ / "a.pdf", "x");
  lay_out("gold", {watch(inbox_, "*.pdf")}, json{{inbox_.string(), {"a.pdf"}}}.dump());
  auto store = open();
  auto with_pattern = [&](const std::string& pattern) {
    auto p = *store->plan("gold");
    p.triggers[0] = ad::plan::FlightPlan::from_value(json{{"id", "gold"}, {"name", "Bot"}, {"triggers", json::array({watch(inbox_, pattern)})}})
                        ->triggers[0];
    ASSERT_TRUE(store->save(p));
  };
  with_pattern("*.txt");
  for (int scan = 0; scan < 3; ++scan) EXPECT_TRUE(store->folder_scan().empty());
  with_pattern("*.pdf");
  for (int scan = 0; scan < 3; ++scan) EXPECT_TRUE(store->folder_scan().empty());
  EXPECT_EQ(seen_on_disk("gold", inbox_), std::set<std::string>{"a.pdf"});
}

// A seen file that does not read is kept aside; what the folder holds then counts as seen.
TEST_F(FolderScan, AnUnreadableSeenFileIsKeptAsideAndTheFolderTakenAsSeen) {
  write_file(inbox_ / "old.txt", "x");
  lay_out("gold", {watch(inbox_)}, json{{inbox_.string(), {"old.txt"}}}.dump());
  {
    auto store = open();
    write_file(inbox_ / "a.txt", "x");
    store->folder_scan();
    ASSERT_EQ(store->folder_scan(), Hits{hit("gold", inbox_, "a.txt", 1)});
  }
  const fs::path seen = root_ / "bots" / "gold" / ad::seen_file_name(inbox_.string());
  write_file(seen, "{damaged");
  auto store = open();
  EXPECT_EQ(read_file(seen.string() + ".bad"), "{damaged");
  write_file(inbox_ / "b.txt", "x");
  store->folder_scan();
  EXPECT_EQ(store->folder_scan(), Hits{hit("gold", inbox_, "b.txt", 1)});
  EXPECT_TRUE(store->folder_scan().empty());
  EXPECT_EQ(seen_on_disk("gold", inbox_), (std::set<std::string>{"a.txt", "b.txt", "old.txt"}));
}

// A state that does not read back (damaged, or past the reader's size) is kept as state.json.bad
// instead of being replaced by the next write; when it cannot be moved, no write replaces it.
TEST_F(FolderScan, AnUnreadableStateIsKeptAside) {
  const fs::path state = root_ / "bots" / "gold" / "state.json";
  const fs::path bad = state.string() + ".bad";
  struct Case {
    std::string what;
    std::function<void()> spoil;
  } cases[] = {
      {"damaged", [&] { write_file(state, R"({"launched":true,"folderSeen":{"/x":[1]}})"); }},
      {"too big", [&] { fs::resize_file(state, ad::kMaxFileBytes + 1); }},
  };
  for (const auto& c : cases) {
    lay_out("gold", {watch(inbox_)});
    c.spoil();
    const auto before = fs::file_size(state);
    auto store = open();
    ASSERT_TRUE(store->ground("gold")) << c.what;
    ASSERT_TRUE(fs::exists(bad)) << c.what;
    EXPECT_EQ(fs::file_size(bad), before) << c.what;
    fs::remove(bad);
  }

  lay_out("gold", {watch(inbox_)});
  write_file(state, "{damaged");
  take_every_set_aside_name(state);  // the move fails
  auto store = open();
  EXPECT_FALSE(store->ground("gold"));
  EXPECT_EQ(read_file(state), "{damaged");
}

// A folder is watched where it leads: never into a sealed place or under /proc, however a
// link gets there, judged at the check and again at every scan.
TEST_F(FolderScan, NoBotWatchesASealedPlaceWhereverAPathLeads) {
  const fs::path sealed = dir_ / "sealed";
  write_file(sealed / "clients" / "hub.json", "secret");
  fs::create_directory_symlink(sealed / "clients", dir_ / "clients-link");
  fs::create_directory_symlink(dir_, dir_ / "self-link");
  fs::create_directory_symlink(other_, dir_ / "turns");
  auto store = Airdock::at(root_, {.secrets = secrets_, .log = {}, .sealed = {sealed}});
  const std::string refused(ad::plan::kNotWatched);
  const std::pair<fs::path, std::optional<std::string>> cases[] = {
      {sealed, refused},
      {sealed / "not-yet" / "inbox", refused},
      {dir_ / "clients-link", refused},
      {dir_ / "self-link" / "sealed" / "clients", refused},
      {dir_ / "self-link" / "airdock" / "bots", refused},
      {"/proc/self", refused},
      {inbox_, std::nullopt},
      {dir_ / "self-link" / "inbox", std::nullopt},
      {dir_ / "not-yet" / "inbox", std::nullopt},
  };
  for (const auto& [folder, message] : cases) {
    auto allowed = store->watch_allowed(folder.string());
    EXPECT_EQ(allowed ? std::nullopt : std::optional(allowed.error()), message) << folder;
  }

  // A folder that turns into a link to a sealed place is left alone from the next scan on.
  store.reset();
  lay_out("turner", {watch(dir_ / "turns")});
  store = Airdock::at(root_, {.secrets = secrets_, .log = {}, .sealed = {sealed}});
  write_file(other_ / "a.txt", "a");
  EXPECT_TRUE(store->folder_scan().empty());
  EXPECT_EQ(store->folder_scan(), (Hits{hit("turner", dir_ / "turns", "a.txt", 1)}));
  fs::remove(dir_ / "turns");
  fs::create_directory_symlink(sealed / "clients", dir_ / "turns");
  EXPECT_TRUE(store->folder_scan().empty());
  EXPECT_TRUE(store->folder_scan().empty());
}

}  // namespace
