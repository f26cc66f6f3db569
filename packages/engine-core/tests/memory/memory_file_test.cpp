#include <engine_core/memory/import.hpp>
#include <engine_core/memory/markdown.hpp>
#include <engine_core/memory/memory.hpp>

#include <platform/clock.hpp>
#include <temp_home.hpp>

#include <fmt/format.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <functional>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
namespace memory = engine_core::memory;
using memory::Kind;
using test_support::read_file;
using test_support::write_file;

namespace {

const std::string kIntro =
    "# Project memory\n\nZorvelle keeps this file in sync with what its agents remember about this project. "
    "You can "
    "edit, add or delete lines here: agents see the change the next time they look something up. One item "
    "per "
    "line; keep the `<!-- m:... -->` markers at the end of lines.\n";

class MemoryFileTest : public ::testing::Test {
 protected:
  MemoryFileTest() : dir_(test_support::make_temp_dir()) {
    fs::create_directories(dir_ / "project");
    project_ = (dir_ / "project").string();
    auto s = memory::Store::open(dir_ / "db" / "memory.db");
    if (!s) throw std::runtime_error(s.error().message);
    store_ = std::move(*s);
    // Saves here are whole unless a test says otherwise: taken in at once.
    store_->set_settle_time(std::chrono::milliseconds(0));
  }
  ~MemoryFileTest() override {
    store_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path file() const { return memory::memory_file_path(project_); }
  memory::Item remember(const std::string& type, const std::string& content) {
    memory::NewItem n;
    n.type = type;
    n.content = content;
    n.project = project_;
    n.app = "ide";
    auto r = store_->remember(std::move(n));
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }
  std::vector<memory::Item> items() {
    auto lock = store_->lock();
    return store_->project_items(project_).value();
  }
  const memory::Item* find(const std::vector<memory::Item>& all, std::string_view content) {
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& i) { return i.content == content; });
    return it == all.end() ? nullptr : &*it;
  }
  void sync() {
    auto r = store_->sync_memory_file(project_);
    ASSERT_TRUE(r) << r.error().message;
  }
  std::string stored_hash() {
    auto lock = store_->lock();
    auto stmt = store_->database().prepare("SELECT written_hash FROM project_files WHERE project = ?1");
    (void)stmt->bind(1, std::string_view(project_));
    return stmt->step().value_or(false) ? stmt->text(0) : std::string();
  }
  static std::string line(const memory::Item& i) { return "- " + i.content + " <!-- m:" + i.id + " -->\n"; }
  // The version line after the introduction, checked for its form.
  static std::string version_line(const std::string& text) {
    static const std::regex form(
        "<!-- version [0-9]+: Zorvelle uses this line to merge your saves; leave it as it is -->\n");
    const auto end = text.find('\n', kIntro.size());
    auto got = text.substr(kIntro.size(), end == std::string::npos ? end : end + 1 - kIntro.size());
    EXPECT_TRUE(text.starts_with(kIntro) && std::regex_match(got, form)) << text;
    return got;
  }
  // The text without its version line: a person who deleted it, or a file an older version wrote.
  static std::string without_version(std::string text) {
    return text.erase(kIntro.size(), version_line(text).size());
  }
  // The file with one item's line taken out: a person's removal.
  std::string without(const memory::Item& i) {
    auto text = read_file(file());
    auto at = text.find(line(i));
    if (at == std::string::npos) throw std::runtime_error("no line for " + i.content);
    return text.erase(at, line(i).size());
  }
  // A clock the test moves, and a settle time of two seconds.
  std::shared_ptr<platform::FakeClock> fake_clock() {
    auto clock = std::make_shared<platform::FakeClock>();
    store_->set_clock(clock);
    store_->set_settle_time(std::chrono::seconds(2));
    return clock;
  }
  // The fake wall clock put at the file's last change, shifted by `by`.
  void clock_at_file(platform::FakeClock& clock, std::chrono::nanoseconds by = {}) {
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec) + by));
  }
  // The store opened again on the same database: what it remembered of its writes is gone.
  void reopen() {
    store_.reset();
    auto s = memory::Store::open(dir_ / "db" / "memory.db");
    if (!s) throw std::runtime_error(s.error().message);
    store_ = std::move(*s);
    store_->set_settle_time(std::chrono::milliseconds(0));
  }

  fs::path dir_;
  std::string project_;
  std::unique_ptr<memory::Store> store_;
};

std::string sha256_hex(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  std::string out;
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned char b : md) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::chrono::nanoseconds mtime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
}

void set_mtime(const fs::path& p, std::chrono::nanoseconds at) {
  const struct timespec times[2] = {{0, UTIME_OMIT},
                                    {at.count() / 1'000'000'000, at.count() % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TEST_F(MemoryFileTest, WrittenInTheCanonicalLayoutWithItsHash) {
  EXPECT_FALSE(fs::exists(file()));
  auto rule = remember("project", "Use  tabs\nalways");
  auto recipe = remember("skill", "Release with make dist");
  remember("user", "Prefers short answers");  // no section, and no project
  const auto version = version_line(read_file(file()));
  const std::string expected = kIntro + version + "\n## Rules and decisions\n\n" + line(rule) +
                               "\n## Recipes\n\n" + line(recipe) + "\n## History\n\n_Nothing yet._\n";
  EXPECT_EQ(rule.content, "Use tabs always");
  EXPECT_EQ(read_file(file()), expected);
  EXPECT_EQ(stored_hash(), sha256_hex(expected));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);

  // The last item gone: the file stays, every section empty; each write has a version of its own.
  {
    auto lock = store_->lock();
    ASSERT_TRUE(store_->database().exec("DELETE FROM items"));
  }
  ASSERT_TRUE(store_->write_memory_file(project_));
  const auto now = read_file(file());
  EXPECT_NE(version_line(now), version);
  EXPECT_EQ(now, kIntro + version_line(now) +
                     "\n## Rules and decisions\n\n_Nothing yet._\n\n## Recipes\n\n_Nothing "
                     "yet._\n\n## History\n\n_Nothing yet._\n");
}

TEST_F(MemoryFileTest, NothingWrittenWithoutFolderOrItems) {
  ASSERT_TRUE(store_->write_memory_file(project_));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(stored_hash(), "");
  ASSERT_TRUE(store_->write_memory_file((dir_ / "missing").string()));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(MemoryFileTest, ANetworkShareKeyWritesNoFileEvenWhereTheSystemFindsAFolder) {
  // A share's key is folded to lower case: a lower-case folder makes "//<folder>" one the
  // system finds, as "/<folder>".
  const fs::path folder = fs::temp_directory_path() / ("zorvelle-share-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  memory::NewItem n;
  n.type = "project";
  n.content = "Shared rule";
  n.project = "/" + folder.string();
  n.app = "ide";
  auto stored = store_->remember(std::move(n));
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->project, "/" + folder.string());
  EXPECT_FALSE(fs::exists(memory::memory_file_path(folder.string())));
  fs::remove_all(folder);
}

TEST_F(MemoryFileTest, UnchangedFileIsNotRewritten) {
  remember("project", "Keep it simple");
  auto before = inode(file());
  sync();
  EXPECT_EQ(inode(file()), before);
}

TEST_F(MemoryFileTest, EditsAreReadBack) {
  auto edited = remember("project", "Use tabs");
  auto recased = remember("project", "use npm");
  auto moved = remember("project", "Deployed on Friday");
  auto kept = remember("project", "Keep it simple");
  std::string text = read_file(file());
  auto swap = [&](const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
  };
  swap("- Use tabs <!--", "- Use  spaces\tplease <!--");
  swap("- use npm", "* Use NPM");
  swap(line(moved), "");
  swap("## History\n\n_Nothing yet._\n", "## History\n\n" + line(moved) + "- A new line\n- a NEW line\n");
  swap("## Recipes\n\n_Nothing yet._\n", "## Recipes\n\n- keep IT simple\n");
  write_file(file(), text);
  sync();

  auto all = items();
  EXPECT_EQ(all.size(), 5u);
  const auto* a = find(all, "Use spaces please");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, edited.id);
  EXPECT_GE(a->updated_at, edited.updated_at);
  EXPECT_EQ(find(all, "Use NPM")->id, recased.id);
  EXPECT_EQ(find(all, "Deployed on Friday")->kind, Kind::episode);
  EXPECT_EQ(find(all, "Keep it simple")->id, kept.id);
  const auto* added = find(all, "A new line");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->kind, Kind::episode);
  EXPECT_EQ(added->app, "file");
  EXPECT_EQ(added->importance, 3);
  EXPECT_EQ(added->scope, "project");
  // Rewritten at once: the new line carries its marker and the hash matches.
  auto now = read_file(file());
  EXPECT_NE(now.find(line(*added)), std::string::npos);
  EXPECT_EQ(now.find("a NEW line"), std::string::npos);
  EXPECT_EQ(stored_hash(), sha256_hex(now));
}

TEST_F(MemoryFileTest, DeletedLineDeletesAndRevivesWhatItReplaced) {
  auto old = remember("project", "Use tabs");
  memory::NewItem newer_in;
  newer_in.type = "project";
  newer_in.content = "Use spaces";
  newer_in.project = project_;
  newer_in.supersedes = old.id;
  auto newer = store_->remember(newer_in).value();
  auto other = remember("project", "Keep it simple");
  auto text = read_file(file());
  EXPECT_EQ(text.find("Use tabs"), std::string::npos);

  // Without the header line nothing is deleted.
  std::string headless = text;
  headless.erase(0, headless.find('\n') + 1);
  headless.erase(headless.find(line(newer)), line(newer).size());
  write_file(file(), headless);
  sync();
  EXPECT_TRUE(find(items(), "Use spaces"));

  text = read_file(file());
  text.erase(text.find(line(newer)), line(newer).size());
  write_file(file(), text);
  sync();
  auto all = items();
  EXPECT_FALSE(find(all, "Use spaces"));
  ASSERT_TRUE(find(all, "Use tabs"));
  EXPECT_EQ(find(all, "Use tabs")->superseded_by, std::nullopt);
  EXPECT_TRUE(find(all, "Keep it simple"));
  EXPECT_FALSE(store_->get(newer.id));
  EXPECT_NE(read_file(file()).find(line(*find(all, "Use tabs"))), std::string::npos);
  (void)other;
}

TEST_F(MemoryFileTest, CommentsHeadingsSecretsAndLongLines) {
  auto secret_only = remember("project", "Old rule");
  const std::string text =
      "# Project memory\n"
      "<!-- a comment\n- inside the comment\n-->\n"
      "<!-- one line --> - not a bullet\n"
      "- before any heading\n"
      "## Deployment log\n- log entry\n"
      "## How to ship\n- ship recipe\n"
      "## Notes\n- a note\n"
      "### Deep\n- still a note\n"
      "1. numbered\n"
      "- token=abcdefgh\n"
      "- sk-ant-abcdefghijklmnop1234 <!-- m:" +
      secret_only.id + " -->\n" + "- " + std::string(1500, 'x') + "\n";
  write_file(file(), text);
  sync();
  auto all = items();
  EXPECT_FALSE(find(all, "inside the comment"));
  EXPECT_FALSE(find(all, "not a bullet"));
  EXPECT_FALSE(find(all, "numbered"));
  EXPECT_EQ(find(all, "before any heading")->kind, Kind::project);
  EXPECT_EQ(find(all, "log entry")->kind, Kind::episode);
  EXPECT_EQ(find(all, "ship recipe")->kind, Kind::skill);
  EXPECT_EQ(find(all, "a note")->kind, Kind::project);
  EXPECT_EQ(find(all, "still a note")->kind, Kind::project);
  EXPECT_TRUE(find(all, "token=[secret removed]"));
  EXPECT_FALSE(find(all, "Old rule"));  // its line was scrubbed to nothing: the item goes
  EXPECT_TRUE(find(all, std::string(1000, 'x')));
}

TEST_F(MemoryFileTest, WhatCannotBeReadIsLeftAloneThenKeptAsBadBeforeAWrite) {
  auto kept = remember("project", "Keep it simple");
  write_file(dir_ / "elsewhere.md", "# Project memory\n- from elsewhere\n");
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"not UTF-8", [&] { write_file(file(), "# Project memory\n- \xff\xfe\n"); }},
      {"too big", [&] { write_file(file(), "# Project memory\n" + std::string(8 * 1024 * 1024, ' ')); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }},
      {"a link", [&] { fs::create_symlink(dir_ / "elsewhere.md", file()); }},
  };
  const auto bad = fs::path(file().string() + ".bad");
  int n = 0;
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    fs::remove(file());
    fs::remove(bad);
    make();
    const auto type = fs::symlink_status(file()).type();
    const auto bytes = type == fs::file_type::regular ? read_file(file()) : std::string();
    sync();  // nothing read, nothing written
    EXPECT_EQ(fs::symlink_status(file()).type(), type);
    EXPECT_TRUE(find(items(), "Keep it simple"));
    EXPECT_FALSE(find(items(), "from elsewhere"));
    // The next write keeps it beside the file, untouched, and writes a regular file.
    remember("project", "Another rule " + std::to_string(n++));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
    EXPECT_NE(read_file(file()).find(line(kept)), std::string::npos);
    EXPECT_EQ(fs::symlink_status(bad).type(), type);
    if (type == fs::file_type::regular) EXPECT_EQ(read_file(bad), bytes);
  }
  EXPECT_EQ(fs::read_symlink(bad), dir_ / "elsewhere.md");
  EXPECT_EQ(read_file(dir_ / "elsewhere.md"), "# Project memory\n- from elsewhere\n");
  // A link beside it, at a name the person's tools use for their own temporary files, is theirs.
  write_file(dir_ / "target.txt", "untouched");
  fs::create_symlink(dir_ / "target.txt", file().string() + ".tmp");
  remember("project", "Yet another rule");
  EXPECT_EQ(fs::read_symlink(file().string() + ".tmp"), dir_ / "target.txt");
  EXPECT_EQ(read_file(dir_ / "target.txt"), "untouched");
}

TEST_F(MemoryFileTest, LineThatLostItsMarkerKeepsItsItem) {
  auto item = remember("project", "Use tabs");
  auto text = read_file(file());
  text.replace(text.find(line(item)), line(item).size(), "- use TABS\n");
  write_file(file(), text);
  sync();
  auto all = items();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, item.id);
  EXPECT_NE(read_file(file()).find(line(item)), std::string::npos);
}

TEST_F(MemoryFileTest, EditsAreReadBeforeAnyChangeRewritesTheFile) {
  using Change = std::function<void(const memory::Item& other, const std::string& batch)>;
  const std::vector<std::pair<std::string, Change>> changes = {
      {"remember", [&](const memory::Item&, const std::string&) { remember("project", "Use spaces"); }},
      {"update",
       [&](const memory::Item& other, const std::string&) {
         memory::Patch patch;
         patch.content = "Use two spaces";
         ASSERT_TRUE(store_->update(other.id, patch));
       }},
      {"delete",
       [&](const memory::Item& other, const std::string&) { ASSERT_TRUE(store_->remove(other.id)); }},
      {"undo",
       [&](const memory::Item&, const std::string& batch) { ASSERT_TRUE(store_->undo_import(batch)); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    remember("project", "Use tabs");
    auto other = remember("project", "Use semicolons");
    memory::ImportRequest request;
    request.source = "paste";
    request.items.emplace_back();
    request.items[0].content = "Imported rule for the build";
    request.items[0].kind = Kind::project;
    request.items[0].project = project_;
    auto imported = store_->import_items(request);
    ASSERT_TRUE(imported) << imported.error().message;
    ASSERT_EQ(imported->added, 1u);

    write_file(file(), read_file(file()) + "- Added by hand\n");
    change(other, imported->import_id);
    EXPECT_TRUE(find(items(), "Added by hand"));
    EXPECT_NE(read_file(file()).find("Added by hand <!-- m:"), std::string::npos);

    for (const auto& item : items()) ASSERT_TRUE(store_->remove(item.id));
  }
}

TEST_F(MemoryFileTest, OverlappingRemembersAndListingsLoseNothing) {
  constexpr int kWriters = 6, kEach = 20;
  std::vector<std::vector<std::string>> ids(kWriters);
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        memory::NewItem n;
        n.type = "project";
        n.content = "Rule number " + std::to_string(w * kEach + i) + " of the build";
        n.project = project_;
        auto r = store_->remember(std::move(n));
        EXPECT_TRUE(r) << r.error().message;
        if (r) ids[w].push_back(r->id);
      }
      --writing;
    });
  for (int l = 0; l < 2; ++l)
    threads.emplace_back([&] {
      memory::ListQuery query;
      query.project = project_;
      while (writing > 0) {
        auto r = store_->list(query);
        EXPECT_TRUE(r) << r.error().message;
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& mine : ids)
    for (const auto& id : mine) EXPECT_TRUE(store_->get(id)) << id;
  EXPECT_EQ(items().size(), static_cast<std::size_t>(kWriters * kEach));
}

TEST_F(MemoryFileTest, ClosingFoldsTheLogIntoTheDatabaseFile) {
  for (auto text : {"Use tabs", "Use npm", "Keep it simple"}) remember("project", text);
  const auto db = dir_ / "db" / "memory.db";
  store_->close();
  EXPECT_FALSE(fs::exists(fs::path(db.string() + "-wal")));
  auto closed = store_->get("abcdef123456");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, "storage");

  // The database file alone holds every item.
  fs::create_directories(dir_ / "copy");
  fs::copy_file(db, dir_ / "copy" / "memory.db");
  auto copy = memory::Store::open(dir_ / "copy" / "memory.db");
  ASSERT_TRUE(copy);
  auto lock = (*copy)->lock();
  EXPECT_EQ((*copy)->project_items(project_).value().size(), 3u);
}

TEST_F(MemoryFileTest, MarkerOnlyAtTheEndOfALine) {
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases = {
      {"text <!-- m:abcd1234 -->", "abcd1234", "text"},
      {"text<!--m:abcd-->  ", "abcd", "text"},
      {"text <!-- m:abc -->", std::nullopt, "text <!-- m:abc -->"},
      {"text <!-- m:abcd1234 --> more", std::nullopt, "text <!-- m:abcd1234 --> more"},
      {"text <!-- m:abcd1234 -->\n", "abcd1234", "text"},
  };
  for (const auto& [in, id, text] : cases) {
    auto marker = memory::markdown::find_marker(in);
    EXPECT_EQ(marker ? std::optional(marker->id) : std::nullopt, id) << in;
    EXPECT_EQ(
        std::string(engine_core::memory::collapse_white_space(marker ? in.substr(0, marker->start) : in)),
        text)
        << in;
  }
}

TEST_F(MemoryFileTest, TheVersionLineAndAByteOrderMarkAreRead) {
  const std::string head = "# Project memory\n";
  const std::vector<std::tuple<std::string, bool, std::optional<std::uint64_t>>> cases = {
      {kIntro + "<!-- version 42: Zorvelle uses this line to merge your saves; leave it as it is -->\n", true,
       42},
      {"\xEF\xBB\xBF" + head + "<!--version 7-->\n", true, 7},
      {head + "<!-- version 7: a -->\n<!-- version 7: b -->\n", true, 7},
      {head + "<!-- version 7 -->\n<!-- version 8 -->\n", true, std::nullopt},  // two copies merged
      {head + "<!--\n<!-- version 7 -->\n-->\n", true, std::nullopt},
      {head + "<!-- version x7 -->\n<!-- versions 7 -->\n<!-- version 7x -->\n", true, std::nullopt},
      {head + "- <!-- version 7 -->\n", true, std::nullopt},
      {" \xEF\xBB\xBF# Project memory\n", false, std::nullopt},
  };
  for (const auto& [text, header, version] : cases) {
    auto parsed = memory::markdown::parse(text);
    EXPECT_EQ(parsed.header, header) << text;
    EXPECT_EQ(parsed.version, version) << text;
  }
}

// An editor that truncates the file and writes it in pieces: until the save has stood for the
// settle time, listings and remembers neither take it in nor write over it; the file catches up
// afterwards by itself.
TEST_F(MemoryFileTest, ASaveNotSettledIsNeitherTakenInNorWrittenOver) {
  auto clock = fake_clock();
  auto a = remember("project", "Rule A of the build");
  auto b = remember("project", "Rule B of the build");
  const auto written = mtime_of(file());
  const std::string text = read_file(file()) + "- The person's line\n";
  const std::string half = text.substr(0, text.find("Rule B") + 4);  // a's line and "- Rule"
  write_file(file(), half);
  clock_at_file(*clock);
  sync();
  ASSERT_EQ(items().size(), 2u);
  auto c = remember("project", "Rule C, remembered during the save");
  EXPECT_EQ(read_file(file()), half);
  ASSERT_TRUE(store_->next_catch_up());
  EXPECT_TRUE(store_->catch_up());  // not due yet
  EXPECT_EQ(read_file(file()), half);

  // The save ends, dated an hour after the engine's write by a file system clock that runs ahead
  // (and the wall clock behind it): only two looks the settle time apart tell it has settled.
  write_file(file(), text);
  set_mtime(file(), written + std::chrono::hours(1));
  clock_at_file(*clock, -std::chrono::hours(1));
  clock->advance(std::chrono::seconds(2));
  ASSERT_TRUE(store_->catch_up());  // the first look at the whole save
  EXPECT_EQ(read_file(file()), text);
  clock->advance(std::chrono::seconds(2));
  EXPECT_FALSE(store_->catch_up());
  EXPECT_FALSE(store_->next_catch_up());
  auto now = read_file(file());
  for (const auto& item : {a, b, c}) EXPECT_NE(now.find(line(item)), std::string::npos) << item.content;
  EXPECT_NE(now.find("- The person's line <!-- m:"), std::string::npos);
  EXPECT_EQ(items().size(), 4u);
}

// A line missing from a save deletes its item when the write the save came from, named by its
// version line, held the item: the newest line too. Without the version line (the person deleted
// it, a file an older version wrote) only what the copy surely held goes, by its markers: a copy
// holding a line written after the item did. The newest item then stays, however often the same
// save comes.
TEST_F(MemoryFileTest, AMissingLineDeletesOnlyWhatTheCopySurelyHeld) {
  auto a = remember("project", "Rule A of the build");
  auto b = remember("project", "Rule B of the build");
  const auto unversioned = without_version(without(b));
  for (int save = 1; save <= 2; ++save) {
    write_file(file(), unversioned);
    sync();
    EXPECT_TRUE(store_->get(b.id));  // the copy may have been read before b came
    EXPECT_NE(read_file(file()).find(line(b)), std::string::npos);
  }
  write_file(file(), without(b));
  sync();
  EXPECT_FALSE(store_->get(b.id));

  auto c = remember("project", "Rule C of the build");
  write_file(file(), without_version(without(a)));  // holds c, written after a
  sync();
  EXPECT_FALSE(store_->get(a.id));
  EXPECT_TRUE(store_->get(c.id));
}

// The person saves a copy read before the Hub changed an item and an app replaced another: the
// change stays, the replaced item does not come back, and the person's line comes in. Having
// seen the change, the person may still set the old text back.
TEST_F(MemoryFileTest, AStaleCopyNeitherRevertsNorRevivesWhatAppsChanged) {
  auto tabs = remember("project", "Use tabs");
  auto friday = remember("project", "Deploy on Fridays");
  auto simple = remember("project", "Keep it simple");
  const auto copy = read_file(file());
  memory::Patch patch;
  patch.content = "Use two spaces";
  ASSERT_TRUE(store_->update(tabs.id, patch));
  memory::NewItem monday;
  monday.type = "project";
  monday.content = "Deploy on Mondays";
  monday.project = project_;
  monday.supersedes = friday.id;
  ASSERT_TRUE(store_->remember(monday));

  write_file(file(), copy + "- The person's line\n");
  sync();
  auto all = items();
  EXPECT_EQ(find(all, "Use two spaces")->id, tabs.id);
  EXPECT_FALSE(find(all, "Deploy on Fridays"));
  EXPECT_TRUE(find(all, "Deploy on Mondays"));
  EXPECT_EQ(find(all, "Keep it simple")->id, simple.id);
  EXPECT_TRUE(find(all, "The person's line"));
  EXPECT_EQ(all.size(), 4u);

  auto seen = read_file(file());
  seen.replace(seen.find("Use two spaces"), 14, "Use tabs");
  write_file(file(), seen);
  sync();
  EXPECT_EQ(store_->get(tabs.id)->content, "Use tabs");
}

// An item an app changed more often since the person's copy than its lines are kept: the
// untouched line of the copy is older than every kept change and reverts none of them.
TEST_F(MemoryFileTest, AStaleCopyKeepsAChangeMadeAfterManyOthers) {
  auto tabs = remember("project", "Use tabs");
  const auto copy = read_file(file());
  for (int i = 1; i <= 6; ++i) {
    memory::Patch patch;
    patch.content = fmt::format("Use {} spaces", i);
    ASSERT_TRUE(store_->update(tabs.id, patch));
  }
  write_file(file(), copy + "- The person's line\n");
  sync();
  EXPECT_EQ(store_->get(tabs.id)->content, "Use 6 spaces");
  EXPECT_TRUE(find(items(), "The person's line"));
}

// After a restart only the order the items were made in is known: a save from a copy without the
// newest item keeps it, and a copy that holds the newest line can remove the others, but not one
// changed since it was made (the copy may have held its older text). The file written after the
// restart names its version again.
TEST_F(MemoryFileTest, AfterARestartTheOrderOfTheItemsTellsWhatACopyHeld) {
  {
    auto lock = store_->lock();
    ASSERT_TRUE(store_->database().exec(fmt::format(
        "INSERT INTO items (id, kind, scope, project, content, app, created_at, updated_at) VALUES "
        "('aaaaaaaaaaaa', 'project', 'project', '{0}', 'Rule A', 'ide', 1000, 1000), "
        "('eeeeeeeeeeee', 'project', 'project', '{0}', 'Rule E', 'ide', 1500, 2500), "
        "('bbbbbbbbbbbb', 'project', 'project', '{0}', 'Rule B', 'ide', 2000, 2000), "
        "('cccccccccccc', 'project', 'project', '{0}', 'Rule C', 'ide', 3000, 3000)",
        project_)));
  }
  ASSERT_TRUE(store_->write_memory_file(project_));
  const auto get = [&](const char* id) { return store_->get(id).value(); };
  const auto copy = without(get("cccccccccccc"));  // read before c came
  auto other_copy = without(get("aaaaaaaaaaaa"));
  other_copy.erase(other_copy.find(line(get("eeeeeeeeeeee"))), line(get("eeeeeeeeeeee")).size());
  reopen();

  write_file(file(), copy + "- The person's line\n");
  sync();
  auto all = items();
  EXPECT_TRUE(find(all, "Rule C"));
  EXPECT_TRUE(find(all, "The person's line"));
  EXPECT_EQ(all.size(), 5u);

  write_file(file(), other_copy);
  sync();
  EXPECT_FALSE(store_->get("aaaaaaaaaaaa"));
  EXPECT_TRUE(store_->get("eeeeeeeeeeee"));
  EXPECT_TRUE(find(items(), "The person's line"));  // made after the copy
  EXPECT_EQ(items().size(), 4u);

  write_file(file(), without(get("bbbbbbbbbbbb")));
  sync();
  EXPECT_FALSE(store_->get("bbbbbbbbbbbb"));
  EXPECT_EQ(items().size(), 3u);
}

namespace {

// Every descriptor the process may open taken, under a lowered limit, until the end of the scope:
// a busy engine's state, where an open fails for a while.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 4096);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
  }
  ~NoDescriptorsLeft() {
    for (int fd : fds_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
  NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

// Hand-made items of the project, {id, kind, content, time} each, then the file written anew.
void add_items(memory::Store& store, const std::string& project,
               const std::vector<std::array<std::string, 4>>& rows) {
  std::string values;
  for (const auto& [id, kind, content, at] : rows)
    values += fmt::format("{}('{}', '{}', 'project', '{}', '{}', 'ide', {}, {})", values.empty() ? "" : ", ",
                          id, kind, project, content, at, at);
  {
    auto lock = store.lock();
    ASSERT_TRUE(store.database().exec(
        "INSERT INTO items (id, kind, scope, project, content, app, created_at, updated_at) VALUES " +
        values));
  }
  ASSERT_TRUE(store.write_memory_file(project));
}

}  // namespace

// The project lies on a file system whose clock runs behind the engine's (a network share, a
// virtual machine's shared folder): a save in place caught half written already looks old by its
// modification time. It is not taken in half written: no item is lost and no id changes.
TEST_F(MemoryFileTest, AHalfWrittenSaveWhoseFileSystemClockLagsIsNotTakenIn) {
  auto clock = fake_clock();
  const auto lag = std::chrono::seconds(10);
  std::vector<memory::Item> before;
  for (int i = 0; i < 3; ++i) before.push_back(remember("skill", fmt::format("Recipe {} of the build", i)));
  for (int i = 0; i < 3; ++i) before.push_back(remember("project", fmt::format("Rule {} of the build", i)));
  const std::string text = read_file(file()) + "- The person's line\n";
  // Cut inside a line of the first section: the recipes below it are not written yet.
  write_file(file(), text.substr(0, text.find("Rule 2 of the b") + 15));
  clock_at_file(*clock, lag);
  sync();
  EXPECT_EQ(items().size(), before.size());
  for (const auto& item : before) EXPECT_TRUE(store_->get(item.id)) << item.content;

  write_file(file(), text);  // the save ends
  clock_at_file(*clock, lag);
  sync();
  clock->advance(std::chrono::seconds(2));
  sync();
  for (const auto& item : before) EXPECT_TRUE(store_->get(item.id)) << item.content << " lost its id";
  EXPECT_TRUE(find(items(), "The person's line"));
  EXPECT_EQ(items().size(), before.size() + 1);
}

// An open that fails for a while (the process has used up its descriptors) says nothing about the
// file: the person's save is neither set aside nor left out, and is taken in once it can be read.
TEST_F(MemoryFileTest, AFileThatCannotBeOpenedForAWhileIsNotSetAside) {
  auto clock = fake_clock();
  auto kept = remember("project", "Rule A of the build");
  write_file(file(), read_file(file()) + "- The person's line\n");
  clock_at_file(*clock);
  auto during = remember("project", "Rule B, remembered while the save settles");
  clock->advance(std::chrono::seconds(2));
  {
    NoDescriptorsLeft full;
    (void)store_->sync_memory_file(project_);  // may fail; must not touch the file
  }
  EXPECT_FALSE(fs::exists(file().string() + ".bad"));
  sync();
  EXPECT_TRUE(find(items(), "The person's line"));
  EXPECT_TRUE(store_->get(kept.id));
  EXPECT_TRUE(store_->get(during.id));
}

// A person's script saves by writing memory.md.tmp and renaming it over memory.md, the common
// way of a whole-file save, while an app remembers: the script's file is its own, and its save
// comes in.
TEST_F(MemoryFileTest, APersonsTemporaryFileBesideMemoryMdIsNotTakenByTheStore) {
  auto a = remember("project", "Rule A of the build");
  const std::string text = read_file(file()) + "- The person's line\n";
  const auto tmp = fs::path(file().string() + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const auto cut = text.size() / 2;
  ASSERT_EQ(::write(fd, text.data(), cut), static_cast<ssize_t>(cut));
  auto b = remember("project", "Rule B, remembered during the save");
  ASSERT_EQ(::write(fd, text.data() + cut, text.size() - cut), static_cast<ssize_t>(text.size() - cut));
  ::close(fd);
  ASSERT_EQ(::rename(tmp.c_str(), file().c_str()), 0) << "the script's save failed: " << std::strerror(errno);
  sync();
  EXPECT_TRUE(find(items(), "The person's line"));
  EXPECT_TRUE(store_->get(a.id));
  EXPECT_TRUE(store_->get(b.id));
}

// After a restart the items' times stand for the order of the writes; the clock was set back
// between two remembers (a time server's correction), so the later item has the earlier time. A
// copy read before it came must not remove it.
TEST_F(MemoryFileTest, AfterARestartAClockSetBackDoesNotMakeALaterItemCountAsInTheCopy) {
  add_items(*store_, project_,
            {{{"aaaaaaaaaaaa", "project", "Rule A", "1000"}, {"cccccccccccc", "project", "Rule C", "5000"}}});
  const auto copy = read_file(file());
  add_items(*store_, project_, {{{"bbbbbbbbbbbb", "project", "Rule B", "3000"}}});
  reopen();

  write_file(file(), copy + "- The person's line\n");
  sync();
  EXPECT_TRUE(store_->get("bbbbbbbbbbbb")) << "an item remembered after the copy was read was deleted";
  EXPECT_TRUE(find(items(), "The person's line"));
}

// Some editors save UTF-8 with a byte order mark: the file is still the project memory file, and
// a line the person removed is removed.
TEST_F(MemoryFileTest, ASaveWithAByteOrderMarkRemovesWhatThePersonRemoved) {
  auto a = remember("project", "Rule A of the build");
  auto b = remember("project", "Rule B of the build");
  write_file(file(), "\xEF\xBB\xBF" + without(a));
  sync();
  EXPECT_FALSE(store_->get(a.id));
  EXPECT_TRUE(store_->get(b.id));
}

// A line whose marker the person lost keeps the item of its own section, where two sections hold
// the same text: the other item is not deleted in its place.
TEST_F(MemoryFileTest, ALineThatLostItsMarkerKeepsTheItemOfItsOwnSection) {
  add_items(*store_, project_,
            {{{"aaaaaaaaaaaa", "project", "Deploy on Fridays", "1000"},
              {"bbbbbbbbbbbb", "episode", "Deploy on Fridays", "1000"},
              {"cccccccccccc", "project", "Rule C", "2000"}}});
  auto text = read_file(file());
  const std::string event = "- Deploy on Fridays <!-- m:bbbbbbbbbbbb -->\n";
  ASSERT_NE(text.find(event), std::string::npos);
  text.replace(text.find(event), event.size(), "- Deploy on Fridays\n");
  write_file(file(), text);
  sync();
  EXPECT_TRUE(store_->get("aaaaaaaaaaaa"));
  EXPECT_TRUE(store_->get("bbbbbbbbbbbb")) << "the History line's own item was deleted";
  EXPECT_EQ(items().size(), 3u);
}

// The person's editor holds a copy read before an app remembered and writes it twice, unchanged,
// the engine's rewrite in between (":w" twice, answering the editor's "changed on disk" question;
// a script that writes the same text): the app's item, never in that copy, stays.
TEST_F(MemoryFileTest, AnOldCopyWrittenTwiceKeepsWhatAnAppRememberedMeanwhile) {
  auto a = remember("project", "Rule A of the build");
  auto b = remember("project", "Rule B of the build");
  const auto copy = without(a);  // the person removed a
  auto x = remember("project", "Rule X, remembered while the copy was open");
  for (int save = 1; save <= 2; ++save) {
    SCOPED_TRACE(save);
    write_file(file(), copy);
    sync();
    EXPECT_FALSE(store_->get(a.id));
    EXPECT_TRUE(store_->get(b.id));
    EXPECT_TRUE(store_->get(x.id)) << "the app's item, which the person's copy never held, was deleted";
  }
}

// A save is merged against the write its version line names: an item that write held and the save
// lacks goes, the newest of the copy too, unless the Hub changed it since; a line as that write had
// it keeps the item's later change; the person's edit and new line come in, once however often the
// copy is saved; what came after that write stays. Without the version line the copy's newest item
// stays.
TEST_F(MemoryFileTest, ASaveIsMergedAgainstTheWriteItCameFrom) {
  for (bool versioned : {true, false}) {
    SCOPED_TRACE(versioned ? "with its version line" : "without it");
    for (const auto& item : items()) ASSERT_TRUE(store_->remove(item.id));
    auto a = remember("project", "Rule A of the build");
    auto b = remember("project", "Rule B of the build");
    auto e = remember("project", "Rule E of the build");
    auto c = remember("project", "Rule C of the build");
    auto copy = without(c);
    copy.erase(copy.find(line(e)), line(e).size());
    copy.replace(copy.find(a.content), a.content.size(), "Rule A, edited by the person");
    copy += "- The person's new line\n";
    if (!versioned) copy = without_version(copy);
    for (const auto& [id, text] :
         {std::pair(b.id, "Rule B, changed by the Hub"), std::pair(e.id, "Rule E, changed")}) {
      memory::Patch patch;
      patch.content = text;
      ASSERT_TRUE(store_->update(id, patch));
    }
    auto d = remember("project", "Rule D, remembered meanwhile");
    for (int save = 1; save <= 2; ++save) {
      SCOPED_TRACE(save);
      write_file(file(), copy);
      sync();
      auto all = items();
      EXPECT_EQ(store_->get(a.id)->content, "Rule A, edited by the person");
      EXPECT_EQ(store_->get(b.id)->content, "Rule B, changed by the Hub");
      EXPECT_EQ(store_->get(c.id).has_value(), !versioned);
      EXPECT_TRUE(store_->get(d.id));
      EXPECT_TRUE(store_->get(e.id));
      EXPECT_TRUE(find(all, "The person's new line"));
      EXPECT_EQ(all.size(), versioned ? 5u : 6u);
    }
  }
}

// A crash between the two swaps of a rewrite leaves the engine's temporary file holding what stood
// at memory.md, maybe the person's last save: the next start keeps it aside, and leaves the
// person's own files beside it alone.
TEST_F(MemoryFileTest, ALeftoverTemporaryFileIsKeptAsideAtTheNextStart) {
  remember("project", "Rule A of the build");
  const auto dir = file().parent_path();
  const auto leftover = dir / ".memory.md.0123456789ab.engine-tmp";
  write_file(leftover, "the person's save");
  write_file(dir / "memory.md.tmp", "the person's own");
  reopen();
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(read_file(leftover.string() + ".bad"), "the person's save");
  EXPECT_EQ(read_file(dir / "memory.md.tmp"), "the person's own");
}
