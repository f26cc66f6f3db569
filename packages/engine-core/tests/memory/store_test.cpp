#include "store_fixture.hpp"

#include <engine_core/memory/memory.hpp>

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace memory = engine_core::memory;
using memory::Kind;
using memory::NewItem;

using namespace memory_test;

TEST(ProjectKey, NormalisesAbsolutePathsAndRefusesTheRest) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  /Users/dev/App/  ", "/Users/dev/App"},
      {"C:\\Work\\App\\", "c:/work/app"},
      {"\\\\Server\\Share\\Team", "//server/share/team"},
      {"/", "/"},
      {"C:\\", "c:/"},
      {"//", "/"},
      {"a/", std::nullopt},
      {"src/app", std::nullopt},
      {"   ", std::nullopt},
      {std::string(1025, '/').replace(1, 1024, 1024, 'a'), std::nullopt},
      {std::string(1024, '/').replace(1, 1023, 1023, 'a'),
       std::string(1024, '/').replace(1, 1023, 1023, 'a')},
      {std::string("/a\0b", 4), std::nullopt},
      // Every spelling of one folder gives its one key.
      {"/work/./app", "/work/app"},
      {"/work//app/.", "/work/app"},
      {"/work/app/..", "/work"},
      {"/work/x/../app/./", "/work/app"},
      {"/../work/app", "/work/app"},
      {"/work/..", "/"},
      {"C:\\Work\\.\\App\\..\\", "c:/work"},
      {"C:\\..", "c:/"},
      {"\\\\Server\\Share\\.\\Team\\\\", "//server/share/team"},
      {"/work/..app/.x", "/work/..app/.x"},
      {"/" + std::string(1030, 'a') + "/..", "/"},
      {"//Ünïcode/Share", "//ünïcode/share"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(memory::project_key(in), out) << in;
}

TEST(Kinds, ParseTheirWordsAndSynonyms) {
  const std::vector<std::pair<std::string, std::optional<Kind>>> cases = {
      {" Decision ", Kind::project}, {"PREFERENCE", Kind::user}, {"Event", Kind::episode},
      {"recipe", Kind::skill},       {"rule", Kind::project},    {"events", std::nullopt},
      {"skills", std::nullopt},      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Kind::parse(in), out) << in;
}

TEST(Tags, AreCleanedCutAndCounted) {
  EXPECT_EQ(memory::normalize_tags({"  Design ", "design", "UI+UX", "x y", "", "-"}),
            (std::vector<std::string>{"design", "uiux", "xy", "-"}));
  EXPECT_EQ(memory::normalize_tags({std::string(40, 'a')}), (std::vector<std::string>{std::string(32, 'a')}));
  EXPECT_EQ(memory::normalize_tags({"Ärger", "日本"}), (std::vector<std::string>{"ärger", "日本"}));
  std::vector<std::string> ten;
  for (char c = 'a'; c < 'k'; ++c) ten.emplace_back(2, c);
  EXPECT_EQ(memory::normalize_tags(ten).size(), 8u);
}

TEST(Ids, AreTwelveLowerHexDigits) {
  for (int i = 0; i < 20; ++i) {
    auto id = memory::new_id();
    EXPECT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST_F(StoreTest, OpeningSetsTheSchemaVersionAndKeepsRows) {
  auto path = dir_ / "memory" / "memory.db";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  remember(item("project", "Keep the build green", "/nowhere/app"));
  for (int version : {1, 3}) {
    sql("PRAGMA user_version = " + std::to_string(version));
    store_.reset();
    auto again = memory::Store::open(path);
    ASSERT_TRUE(again);
    store_ = std::move(*again);
    EXPECT_EQ(count("PRAGMA user_version"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM items"), 1);
    EXPECT_EQ(text_of("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(count("PRAGMA synchronous"), 1);  // NORMAL
  }
}

TEST_F(StoreTest, OpeningMovesItemsStoredUnderAnotherSpellingOfTheirFolder) {
  sql("INSERT INTO items (id, kind, scope, project, content, created_at, updated_at) VALUES "
      "('aaaa00000001', 'project', 'project', '/work/app/.', 'dotted', 1, 1), "
      "('aaaa00000002', 'project', 'project', '/work//x/../app', 'doubled', 1, 1), "
      "('aaaa00000003', 'project', 'project', '/work/app', 'plain', 1, 1), "
      "('aaaa00000004', 'project', 'project', '/work/..app', 'other folder', 1, 1);"
      "INSERT INTO project_files (project, written_hash) VALUES ('/work/app/.', 'x'), ('/work/app', 'y')");
  store_.reset();
  auto again = memory::Store::open(dir_ / "memory" / "memory.db");
  ASSERT_TRUE(again);
  store_ = std::move(*again);
  EXPECT_EQ(count("SELECT count(*) FROM items WHERE project = '/work/app'"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM items WHERE project = '/work/..app'"), 1);
  EXPECT_EQ(text_of("SELECT group_concat(project || '=' || written_hash) FROM project_files"), "/work/app=y");
}

TEST_F(StoreTest, FullTextIndexFollowsContentAndTags) {
  sql("INSERT INTO items (id, kind, scope, content, created_at, updated_at) VALUES "
      "('aaaa00000001', 'project', 'user', 'alpha words', 1, 1)");
  auto hits = [&](const std::string& word) {
    return count("SELECT count(*) FROM items_fts WHERE items_fts MATCH '" + word + "'");
  };
  EXPECT_EQ(hits("alpha"), 1);
  sql("UPDATE items SET content = 'beta words', tags = 'gamma' WHERE id = 'aaaa00000001'");
  EXPECT_EQ(hits("alpha"), 0);
  EXPECT_EQ(hits("beta"), 1);
  EXPECT_EQ(hits("gamma"), 1);
  sql("UPDATE items SET importance = 5, uses = 2 WHERE id = 'aaaa00000001'");
  EXPECT_EQ(hits("beta"), 1);
  sql("DELETE FROM items WHERE id = 'aaaa00000001'");
  EXPECT_EQ(hits("beta"), 0);
}

TEST_F(StoreTest, RowsReadByPositionWithOddStoredValues) {
  sql("INSERT INTO items (id, kind, scope, content, tags, importance, created_at, updated_at) VALUES "
      "('aaaa00000001', 'note', 'user', 'x', ' a  b ', 0, 1, 2), "
      "('aaaa00000002', 'skill', 'user', 'y', '', 9, 1, 2), "
      "('aaaa00000003', 'project', 'user', 'z', '', 'high', 1, 2), "
      "('aaaa00000004', 'project', 'user', X'41', '', 3, 1, 2)");
  auto first = store_->get("aaaa00000001");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, Kind::project);
  EXPECT_EQ(first->importance, 1);
  EXPECT_EQ(first->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(store_->get("aaaa00000002")->importance, 5);
  for (const char* id : {"aaaa00000003", "aaaa00000004"}) {
    auto bad = store_->get(id);
    ASSERT_FALSE(bad) << id;
    EXPECT_EQ(bad.error().code, "storage");
  }
  for (const char* id : {"", "AAAA00000001", "nope"}) {
    auto missing = store_->get(id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "not_found");
    EXPECT_EQ(missing.error().message, "No memory item with this id.");
  }
}

TEST_F(StoreTest, RememberStoresCollapsedScrubbedText) {
  auto n = item("rule", "  Use   tabs\n\nfor indentation  ", "/nowhere/app/");
  n.tags = {"Style", "style", "UI+UX"};
  n.app = "ide";
  n.agent = "coder";
  auto stored = remember(n);
  EXPECT_EQ(stored.content, "Use tabs for indentation");
  EXPECT_EQ(stored.kind, Kind::project);
  EXPECT_EQ(stored.scope, "project");
  EXPECT_EQ(stored.project, "/nowhere/app");
  EXPECT_EQ(stored.tags, (std::vector<std::string>{"style", "uiux"}));
  EXPECT_EQ(stored.app, "ide");
  EXPECT_EQ(stored.agent, "coder");
  EXPECT_EQ(stored.run, std::nullopt);
  EXPECT_EQ(stored.importance, 3);
  EXPECT_EQ(stored.created_at, stored.updated_at);
  EXPECT_EQ(stored.uses, 0);
  EXPECT_EQ(remember(item("skill", "deploy with token=abcdefgh")).content,
            "deploy with token=[secret removed]");
}

TEST_F(StoreTest, RememberRefusesWithoutWritingAnything) {
  auto with_supersedes = item("project", "Use spaces", "/nowhere/app");
  with_supersedes.supersedes = "000000000000";
  const std::vector<std::pair<NewItem, std::string>> cases = {
      {item("", "text"), "type is project, user, episode or skill."},
      {item("user", "text", "src/app"), "project must be the absolute path of the project folder."},
      {item("project", " \n\t "),
       "Nothing to remember: the text is empty or held only secrets, which are never stored."},
      {item("project", "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----"),
       "Nothing to remember: the text is empty or held only secrets, which are never stored."},
      {item("project", std::string(1001, 'a')),
       "Keep a memory item short (at most 1000 characters): one rule, decision or fact per item."},
      {with_supersedes, "supersedes: there is no item with this id in the same project."},
  };
  for (const auto& [n, message] : cases) {
    auto r = store_->remember(n);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().code, "invalid_request");
    EXPECT_EQ(r.error().message, message);
  }
  EXPECT_EQ(count("SELECT count(*) FROM items"), 0);
  EXPECT_EQ(remember(item("project", repeat("é", 1000))).content.size(), 2000u);
  EXPECT_EQ(remember(item("project", std::string(1000, 'b'))).content.size(), 1000u);
}

TEST_F(StoreTest, SameTextRefreshesTheFirstItem) {
  auto first_in = item("project", "Run the tests before pushing", "/nowhere/app");
  first_in.tags = {"ci"};
  first_in.app = "ide";
  first_in.importance = 2;
  auto first = remember(first_in);
  auto again_in = item("decision", "  run THE tests\tbefore pushing ", "/nowhere/app");
  again_in.app = "cli";
  again_in.importance = 4;
  auto again = remember(again_in);
  EXPECT_EQ(again.id, first.id);
  EXPECT_GE(again.updated_at, first.updated_at);
  EXPECT_EQ(again.importance, 4);
  EXPECT_EQ(again.app, "ide");
  EXPECT_EQ(again.tags, (std::vector<std::string>{"ci"}));
  EXPECT_EQ(again.content, "Run the tests before pushing");
  auto lower = item("project", "Run the tests before pushing", "/nowhere/app");
  lower.importance = 1;
  EXPECT_EQ(remember(lower).importance, 4);  // never lowered
  // Another project, no project, another kind: new items.
  for (auto other : {item("project", "Run the tests before pushing", "/nowhere/other"),
                     item("project", "Run the tests before pushing"),
                     item("skill", "Run the tests before pushing", "/nowhere/app")})
    EXPECT_NE(remember(other).id, first.id);
}

TEST_F(StoreTest, ScopeFollowsKindAndProject) {
  auto user = remember(item("user", "Prefers dark mode", "/nowhere/app"));
  EXPECT_EQ(user.scope, "user");
  EXPECT_EQ(user.project, std::nullopt);
  auto episode = remember(item("episode", "Shipped 1.0"));
  EXPECT_EQ(episode.scope, "user");
  EXPECT_EQ(episode.project, std::nullopt);
  auto clamp = [&](std::optional<std::uint8_t> given, const char* text) {
    auto n = item("project", text);
    n.importance = given;
    return remember(n).importance;
  };
  EXPECT_EQ(clamp(0, "zero importance"), 1);
  EXPECT_EQ(clamp(9, "nine importance"), 5);
  EXPECT_EQ(clamp(std::nullopt, "no importance"), 3);
}

TEST_F(StoreTest, SupersedesLinksBothWaysWithinOneProject) {
  auto old = remember(item("project", "Use tabs", "/nowhere/app"));
  auto foreign = item("project", "Use spaces", "/nowhere/other");
  foreign.supersedes = old.id;
  auto refused = store_->remember(foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "invalid_request");
  auto newer_in = item("project", "Use spaces", "/nowhere/app");
  newer_in.supersedes = old.id;
  auto newer = remember(newer_in);
  EXPECT_EQ(newer.supersedes, old.id);
  EXPECT_EQ(store_->get(old.id)->superseded_by, newer.id);
  // An old item is no duplicate: the same text is stored anew.
  EXPECT_NE(remember(item("project", "Use tabs", "/nowhere/app")).id, old.id);
}

TEST_F(StoreTest, TwoIdenticalRemembersAtOnceStoreOneItem) {
  std::vector<std::thread> threads;
  std::vector<std::string> ids(8);
  std::atomic<int> ready{0};
  for (std::size_t i = 0; i < ids.size(); ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < static_cast<int>(ids.size())) std::this_thread::yield();
      ids[i] = remember(item("project", "One item only", "/nowhere/app")).id;
    });
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(count("SELECT count(*) FROM items"), 1);
}

TEST(SharedStore, FailedOpenIsTriedAgain) {
  test_support::TempHome home;
  fs::create_directories(home.data_root() / "engine");
  test_support::write_file(home.data_root() / "engine" / "memory", "not a folder");
  auto failed = memory::shared();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "storage");
  fs::remove(home.data_root() / "engine" / "memory");
  auto opened = memory::shared();
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE(fs::exists(memory::db_path()));
  EXPECT_EQ(*memory::shared(), *opened);
}
