// The engine's own files known by identity, black-box: a data folder far larger than any walk
// a request could afford, and hard links made to the engine's files before it rewrote them.
#include <nlohmann/json.hpp>

#include <engine_core/host/clients.hpp>

#include <engine_process.hpp>
#include <http_client.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;

const std::string kLibraryRoute = "/engine/v1/library";
const std::string kOwnFileMessage = "This file belongs to the engine and cannot be added to the library.";

class OwnFilesE2e : public ::testing::Test {
 protected:
  ~OwnFilesE2e() override {
    engine_.reset();
    fs::remove_all(home_);
  }
  void start() { engine_ = std::make_unique<RunningEngine>(home_); }
  RunningEngine& engine() { return *engine_; }
  fs::path data() const { return home_ / ".zorvelle"; }
  HttpResponse fetch(const std::string& target) {
    return http_call(engine().port(), "GET", target,
                     {{"host", "127.0.0.1:" + std::to_string(engine().port())}});
  }
  HttpResponse add(const std::string& secret, const fs::path& p) {
    return engine().call_as(secret, "POST", kLibraryRoute, json{{"path", p.string()}}.dump());
  }

  fs::path home_ = make_temp_dir();
  std::unique_ptr<RunningEngine> engine_;
};

// Past 200,000 entries in the engine's places, the user's pictures that have a second name
// are still theirs: listed, served (also to many views at once, while other apps go on) and
// registrable.
TEST_F(OwnFilesE2e, PicturesWithTwoNamesBesideAHugeDataFolderAreTheUsers) {
  for (int folder = 0; folder <= 200; ++folder) {
    const auto dir = data() / "studio/cache" / std::to_string(folder);
    fs::create_directories(dir);
    for (int i = 0; i < 1000; ++i) {
      int fd = ::open((dir / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  const std::string bytes(200 * 1024, 'p');
  write_file(home_ / "Pictures/fox.png", bytes);
  write_file(data() / "images/set/fox.json", json{{"id", "fox"}, {"prompt", "Fox"}}.dump());
  fs::create_hard_link(home_ / "Pictures/fox.png", data() / "images/set/fox.png");
  write_file(home_ / "Docs/plan.pdf", "plan");
  fs::create_hard_link(home_ / "Docs/plan.pdf", home_ / "Docs/plan-copy.pdf");
  const std::string ide = register_client(home_, "ide");
  const std::string airdock = register_client(home_, "airdock");
  start();

  auto fox = engine().call("GET", kLibraryRoute + "/image:fox");
  ASSERT_EQ(fox.status, 200) << fox.body;
  const std::string url = json::parse(fox.body)["fileUrl"];
  auto added = add(ide, home_ / "Docs/plan.pdf");
  ASSERT_EQ(added.status, 200) << added.body;

  // A gallery's worth of views at once, and other apps' work beside them.
  std::vector<std::thread> views;
  std::vector<int> statuses(32, 0);
  std::vector<std::size_t> sizes(32, 0);
  for (std::size_t i = 0; i < statuses.size(); ++i)
    views.emplace_back([&, i] {
      auto r = fetch(url);
      statuses[i] = r.status;
      sizes[i] = r.body.size();
    });
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(engine().call_as(airdock, "PUT", "/engine/v1/vault/KEY", R"({"value":"v"})").status, 200);
    EXPECT_EQ(engine().call_as(ide, "GET", "/engine/v1/memory/settings").status, 200);
    EXPECT_EQ(engine().call_as(ide, "GET", kLibraryRoute + "?limit=5").status, 200);
  }
  for (auto& v : views) v.join();
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i], 200) << i;
    EXPECT_EQ(sizes[i], bytes.size()) << i;
  }
}

// A hard link made to the secret store or to an app's client file before the engine (or its
// command line) rewrote it holds every old secret: never registered, also after a restart.
TEST_F(OwnFilesE2e, AFileTheEngineReplacedWhileLinkedElsewhereStaysItsOwn) {
  const std::string ide = register_client(home_, "ide");
  start();
  const auto secrets = home_ / ".local/share/zorvelle-secrets/secrets.json";
  ASSERT_EQ(engine().call("PUT", "/engine/v1/vault/API_KEY", R"({"value":"old-value"})").status, 200);
  fs::create_hard_link(secrets, home_ / "vault.png");
  ASSERT_EQ(engine().call("PUT", "/engine/v1/vault/API_KEY", R"({"value":"new-value"})").status, 200);
  fs::create_hard_link(data() / "engine/clients/ide.json", home_ / "ide.png");
  auto rotated = run_engine(ZORVELLE_ENGINE_BIN, {"register-client", "ide", "--rotate"}, home_);
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  const std::string fresh =
      engine_core::clients::parse_client(read_file(data() / "engine/clients/ide.json"))->secret;
  ASSERT_NE(fresh, ide);
  for (auto name : {"vault.png", "ide.png"}) {
    struct stat st {};
    ASSERT_EQ(::stat((home_ / name).c_str(), &st), 0);
    ASSERT_EQ(st.st_nlink, 1u) << name << " is no longer the engine's file by name";
  }
  for (int run = 0; run < 2; ++run) {
    for (auto name : {"vault.png", "ide.png"}) {
      auto r = add(fresh, home_ / name);
      EXPECT_EQ(r.status, 400) << name << " run " << run << " " << r.body;
      EXPECT_EQ(r.body, error_body("invalid_item", kOwnFileMessage)) << name;
    }
    engine_.reset();
    start();
  }
}

// A person whose data folder outgrew its disk moved the engine's folder to another one and left
// a link in its place; the engine reads and writes its files through it as before. Its client
// files stay its own: by their usual name, by where they now lie, by another name, and as a
// folder for a bot to watch.
TEST_F(OwnFilesE2e, TheEnginesFolderMovedToAnotherDiskStaysItsOwn) {
  const auto disk = home_ / "disk";
  fs::create_directories(disk / "engine");
  fs::create_directories(data());
  fs::create_directory_symlink(disk / "engine", data() / "engine");
  const std::string ide = register_client(home_, "ide");
  ASSERT_TRUE(fs::exists(disk / "engine/clients/ide.json"));
  fs::create_hard_link(disk / "engine/clients/ide.json", home_ / "ide.png");
  start();
  for (const auto& p :
       {data() / "engine/clients/ide.json", disk / "engine/clients/ide.json", home_ / "ide.png"}) {
    auto r = add(ide, p);
    EXPECT_EQ(r.status, 400) << p << " " << r.body;
    EXPECT_EQ(r.body, error_body("invalid_item", kOwnFileMessage)) << p;
  }
  const json plan = {
      {"id", "w"},
      {"name", "w"},
      {"steps", json::array({{{"id", "s0"}, {"type", "agent"}, {"prompt", "Sort"}}})},
      {"triggers", json::array({{{"type", "folder"}, {"path", (disk / "engine/clients").string()}}})},
      {"missedFlights", "skip"}};
  auto checked = engine().call("POST", "/engine/v1/airdock/validate", plan.dump());
  EXPECT_EQ(checked.status, 400) << checked.body;
}

// An engine that died between writing the secret store's new copy and renaming it left that
// copy (every secret) at its temporary name, where a hard-link backup of the home folder gave
// it another name. The next engine removes the leftover as it starts; the other name keeps
// the secrets and must stay the engine's.
TEST_F(OwnFilesE2e, ALeftoverOfACrashedWriteWithAnotherNameStaysItsOwn) {
  const std::string ide = register_client(home_, "ide");
  start();
  ASSERT_EQ(engine().call("PUT", "/engine/v1/vault/API_KEY", R"({"value":"the-value"})").status, 200);
  engine_.reset();
  const auto secrets = home_ / ".local/share/zorvelle-secrets/secrets.json";
  const auto leftover = fs::path(secrets.string() + ".tmp");
  write_file(leftover, read_file(secrets));
  fs::create_hard_link(leftover, home_ / "backup.png");
  start();
  auto r = add(ide, home_ / "backup.png");
  ASSERT_FALSE(fs::exists(leftover)) << "the start removes what a crash left, before it answers";
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.body, error_body("invalid_item", kOwnFileMessage));
}

}  // namespace
