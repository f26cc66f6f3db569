#include "store_fixture.hpp"

#include <engine_core/common/files.hpp>

#include <fmt/format.h>

#include <fstream>

using namespace memory_test;
using memory::Kind;
using memory::ListQuery;
using memory::Patch;

namespace {

class ItemsTest : public StoreTest {
 protected:
  ItemsTest() : project_((dir_ / "proj").string()) { fs::create_directories(project_); }

  std::vector<std::string> listed(const ListQuery& q) {
    auto r = store_->list(q);
    if (!r) throw std::runtime_error(r.error().message);
    std::vector<std::string> out;
    for (const auto& i : *r) out.push_back(i.id);
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  std::string memory_file() { return test_support::read_file(memory::memory_file_path(project_)); }

  std::string project_;
};

}  // namespace

TEST_F(ItemsTest, ListingFilters) {
  auto user = remember(item("user", "likes tabs"));
  auto rule = remember(item("project", "deploy with make", project_));
  auto skill = remember(item("skill", "build recipe", project_));
  auto newer_item = item("project", "deploy with just", project_);
  newer_item.supersedes = rule.id;
  auto newer = remember(newer_item);

  struct Case {
    ListQuery q;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {{}, {user.id, skill.id, newer.id}},
      {{.include_old = true}, {user.id, rule.id, skill.id, newer.id}},
      {{.project = project_}, {skill.id, newer.id}},
      {{.project = "   "}, {user.id, skill.id, newer.id}},
      {{.scope = "user"}, {user.id}},
      {{.scope = "USER"}, {user.id, skill.id, newer.id}},
      {{.project = project_, .scope = "user"}, {}},
      {{.type = ""}, {user.id, skill.id, newer.id}},
      {{.type = "Skill"}, {skill.id}},
      {{.q = "deploy"}, {newer.id}},
      {{.q = "deploy", .include_old = true}, {rule.id, newer.id}},
      {{.q = "the and of"}, {user.id, skill.id, newer.id}},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(c.q), sorted(c.ids));

  const std::vector<std::pair<ListQuery, std::string>> refused = {
      {{.project = "proj"}, "project must be an absolute folder path."},
      {{.type = "  "}, "Unknown type."},
      {{.type = "skills"}, "Unknown type."},
  };
  for (const auto& [q, message] : refused) {
    auto r = store_->list(q);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, message);
    EXPECT_EQ(r.error().code, "invalid_request");
  }
}

TEST_F(ItemsTest, ListingReadsTheFileBackBeforeABadTypeFailsAndKeepsTheNewest500) {
  auto rule = remember(item("project", "old text", project_));
  auto text = memory_file();
  auto at = text.find("old text");
  test_support::write_file(memory::memory_file_path(project_), text.replace(at, 8, "typed text"));
  EXPECT_FALSE(store_->list({.project = project_, .type = "nope"}));
  EXPECT_EQ(store_->get(rule.id)->content, "typed text");

  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
      "INSERT INTO items (id, kind, scope, content, created_at, updated_at) "
      "SELECT printf('bulk%08d', i), 'user', 'user', 'bulk ' || i, i, i FROM n");
  auto r = store_->list({.q = "bulk"});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 500u);
  EXPECT_EQ(r->front().id, "bulk00000501");
  EXPECT_EQ(r->back().id, "bulk00000002");
}

TEST_F(ItemsTest, UpdateRefusalsChangeNothing) {
  auto rule = remember(item("project", "a rule", project_));
  auto user = remember(item("user", "a preference"));
  const std::vector<std::tuple<std::string, Patch, std::string, std::string>> refused = {
      {"nope", {}, "No memory item with this id.", "not_found"},
      {rule.id, {.type = ""}, "type is project, user, episode or skill.", "invalid_request"},
      {rule.id,
       {.type = "user"},
       "A project item cannot become a user item. Delete it and add it again without a project.",
       "invalid_request"},
      {rule.id,
       {.content = "  \n "},
       "The text is empty or held only secrets, which are never stored.",
       "invalid_request"},
      {rule.id,
       {.content = repeat("x", 1001)},
       "Keep a memory item short (at most 1000 characters).",
       "invalid_request"},
      {user.id,
       {.content = " " + repeat("é", 1001) + " "},
       "Keep a memory item short (at most 1000 characters).",
       "invalid_request"},
  };
  for (const auto& [id, patch, message, code] : refused) {
    auto r = store_->update(id, patch);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().message, message);
    EXPECT_EQ(r.error().code, code);
  }
  EXPECT_EQ(store_->get(rule.id)->updated_at, rule.updated_at);
  EXPECT_EQ(store_->get(rule.id)->content, "a rule");
}

TEST_F(ItemsTest, UpdateKeepsAbsentFieldsAndRewritesTheFile) {
  auto rule = remember(item("project", "a rule", project_));
  sql("UPDATE items SET updated_at = 5, importance = 9 WHERE id = '" + rule.id + "'");
  auto same = store_->update(rule.id, {});
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_GT(same->updated_at, 5);
  EXPECT_EQ(same->content, "a rule");
  EXPECT_EQ(count("SELECT importance FROM items WHERE id = '" + rule.id + "'"), 5);

  auto edited = store_->update(rule.id, {.content = "  use \t tabs  " + repeat("y", 990),
                                         .type = "Skill",
                                         .tags = std::vector<std::string>{"Style", "style"},
                                         .importance = 0});
  ASSERT_TRUE(edited) << edited.error().message;
  EXPECT_EQ(edited->content, "use tabs " + repeat("y", 990));
  EXPECT_EQ(edited->kind, Kind::skill);
  EXPECT_EQ(edited->scope, "project");
  EXPECT_EQ(edited->tags, std::vector<std::string>{"style"});
  EXPECT_EQ(edited->importance, 1);
  EXPECT_NE(memory_file().find("use tabs"), std::string::npos);

  auto user = remember(item("user", "a preference"));
  auto moved = store_->update(user.id, {.type = "project"});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->kind, Kind::project);
  EXPECT_EQ(moved->scope, "user");
  EXPECT_EQ(moved->project, std::nullopt);
}

TEST_F(ItemsTest, DeletingASupersedingItemRevivesTheOlderOne) {
  auto old = remember(item("project", "old rule", project_));
  auto newer_item = item("project", "new rule", project_);
  newer_item.supersedes = old.id;
  auto newer = remember(newer_item);
  auto summary = store_->projects();
  ASSERT_TRUE(summary);
  ASSERT_EQ(summary->size(), 1u);
  EXPECT_EQ((*summary)[0].items, 1);

  ASSERT_TRUE(store_->remove(newer.id));
  EXPECT_EQ(store_->remove(newer.id).error().code, "not_found");
  EXPECT_EQ(listed({}), std::vector<std::string>{old.id});
  EXPECT_EQ(store_->get(old.id)->superseded_by, std::nullopt);
  EXPECT_NE(memory_file().find("old rule"), std::string::npos);
  EXPECT_EQ(memory_file().find("new rule"), std::string::npos);
  summary = store_->projects();
  ASSERT_EQ(summary->size(), 1u);
  EXPECT_EQ((*summary)[0].project, project_);
  EXPECT_EQ((*summary)[0].items, 1);
  EXPECT_EQ((*summary)[0].updated_at, old.updated_at);

  remember(item("user", "no project"));
  ASSERT_TRUE(store_->remove(old.id));
  EXPECT_TRUE(store_->projects()->empty());
}

TEST_F(ItemsTest, ExportHoldsCurrentItemsOldestFirstAndReadsBackUnchanged) {
  auto empty = store_->export_file();
  ASSERT_TRUE(empty);
  auto text = memory::export_json(*empty);
  EXPECT_TRUE(text.starts_with(R"({"format":"zorvelle-memory","version":1,"exportedAt":)")) << text;
  EXPECT_TRUE(text.ends_with(R"(,"items":[]})")) << text;

  auto old = remember(item("project", "old rule", project_));
  sql("UPDATE items SET created_at = 1 WHERE id = '" + old.id + "'");
  auto newer_item = item("project", "new rule", project_);
  newer_item.supersedes = old.id;
  newer_item.tags = {"b", "a"};
  newer_item.importance = 4;
  remember(newer_item);
  remember(item("user", "plain"));
  auto file = store_->export_file();
  ASSERT_TRUE(file);
  ASSERT_EQ(file->items.size(), 2u);
  EXPECT_EQ(file->items[0].content, "new rule");
  EXPECT_EQ(memory::export_json(*file).find("old rule"), std::string::npos);
  EXPECT_NE(memory::export_json(*file).find(R"({"content":"plain","type":"user","project":null,"tags":[],)"),
            std::string::npos);

  auto path = dir_ / "export.json";
  test_support::write_file(path, memory::export_json(*file));
  auto back = memory::read_export_file(path);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->exported_at, file->exported_at);
  ASSERT_EQ(back->items.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto &a = file->items[i], &b = back->items[i];
    EXPECT_EQ(std::tie(a.content, a.kind, a.project, a.tags, a.importance, a.created_at, a.updated_at),
              std::tie(b.content, b.kind, b.project, b.tags, b.importance, b.created_at, b.updated_at));
  }
}

TEST_F(ItemsTest, ExportFileReaderRules) {
  const std::string not_ours = "This is not a Zorvelle memory file.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"format":"zorvelle-memory","version":2,"items":[]})",
       "This memory file comes from a newer Zorvelle. Update Zorvelle and try again."},
      {R"({"format":"Zorvelle-Memory","version":1,"items":[]})", not_ours},
      {R"({"format":"zorvelle-memory","version":1,"items":[{"type":"Rule","content":"x"}]})", not_ours},
      {R"({"format":"zorvelle-memory","version":1,"items":[{"type":"rule","content":"x"}]})", not_ours},
      {R"({"format":"zorvelle-memory","version":1,"version":1,"items":[]})", not_ours},
      {R"({"format":"zorvelle-memory","version":1,"exportedAt":null,"items":[]})", not_ours},
      {R"({"format":"zorvelle-memory","version":1,"items":[{"type":"user","content":"x","tags":null}]})",
       not_ours},
      {R"({"format":"zorvelle-memory","version":1,"items":[{"type":"user","content":"x","importance":256}]})",
       not_ours},
      {R"({"format":"zorvelle-memory","version":1})", not_ours},
      {R"({"format":"zorvelle-memory","version":1,"items":[]} x)", not_ours},
      {R"({"format":"zorvelle-memory","version":-1,"items":[]})", not_ours},
      {"\xff", "Could not read the file: it is not UTF-8 text."},
      {R"({"format":"zorvelle-memory","version":0,"items":[{"type":"skill","content":"x","id":"abc"}],"x":1} )",
       ""},
  };
  auto path = dir_ / "in.json";
  for (const auto& [text, message] : cases) {
    test_support::write_file(path, text);
    auto r = memory::read_export_file(path);
    if (message.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      ASSERT_EQ(r->items.size(), 1u);
      EXPECT_EQ(r->items[0].kind, Kind::skill);
      EXPECT_EQ(r->items[0].project, std::nullopt);
      EXPECT_EQ(r->items[0].importance, std::nullopt);
      EXPECT_TRUE(r->items[0].tags.empty());
      continue;
    }
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message) << text;
    EXPECT_EQ(r.error().code, "invalid_request");
  }
  {
    std::ofstream big(path, std::ios::binary | std::ios::trunc);
    big << R"({"format":"zorvelle-memory","version":1,"items":[]})";
    big << std::string(8 * 1024 * 1024 + 1 - 51, ' ');
  }
  ASSERT_EQ(fs::file_size(path), 8u * 1024 * 1024 + 1);
  EXPECT_EQ(memory::read_export_file(path).error().message,
            "This file is too big to be a Zorvelle memory file.");
  EXPECT_EQ(memory::read_export_file(dir_ / "missing.json").error().message, "This file does not exist.");
}

// Few matches are read one by one and sorted, many are found by walking the rows newest
// first: both give what one statement over the join gives, filters and ties included.
TEST_F(ItemsTest, FullTextListingsAgreeWithTheJoinedStatement) {
  sql(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO items (id, kind, scope, project, content, tags, created_at, updated_at, superseded_by) "
      "SELECT printf('x%06d', i), CASE i % 3 WHEN 0 THEN 'skill' ELSE 'project' END, "
      "CASE i % 5 WHEN 0 THEN 'user' ELSE 'project' END, CASE i % 5 WHEN 0 THEN NULL ELSE '{}' END, "
      "'common words ' || CASE WHEN i % 10 = 0 THEN 'tenth ' ELSE '' END || 'n' || i, "
      "CASE WHEN i % 700 = 0 THEN 'rare' ELSE '' END, i, (i * 7919) % 1000, "
      "CASE WHEN i % 11 = 0 THEN 'x000001' END FROM n",
      project_));
  auto joined = [&](const std::string& match, const std::string& filters) {
    auto lock = store_->lock();
    auto stmt = store_->database().prepare(
        "SELECT items.id FROM items_fts JOIN items ON items.rowid = items_fts.rowid WHERE items_fts MATCH "
        "?1" +
        filters + " ORDER BY items.updated_at DESC, items.rowid DESC LIMIT 500");
    EXPECT_TRUE(stmt) << stmt.error();
    EXPECT_TRUE(stmt->bind(1, std::string_view(match)));
    std::vector<std::string> ids;
    while (stmt->step().value_or(false)) ids.push_back(stmt->text(0));
    return ids;
  };
  const std::string live = " AND items.superseded_by IS NULL";
  const std::vector<std::tuple<ListQuery, std::string, std::string>> cases = {
      {{.q = "common"}, "\"common\"*", live},
      {{.q = "common", .include_old = true}, "\"common\"*", ""},
      {{.project = project_, .q = "words"}, "\"words\"*", " AND items.project = '" + project_ + "'" + live},
      {{.scope = "user", .q = "common"}, "\"common\"*", " AND items.scope = 'user'" + live},
      {{.type = "skill", .q = "common tenth"},
       "\"common\"* OR \"tenth\"*",
       " AND items.kind = 'skill'" + live},
      {{.q = "tenth"}, "\"tenth\"*", live},
      {{.q = "rare", .include_old = true}, "\"rare\"*", ""},
      {{.q = "n299"}, "\"n299\"*", live},
  };
  for (const auto& [q, match, filters] : cases) {
    auto r = store_->list(q);
    ASSERT_TRUE(r) << r.error().message;
    std::vector<std::string> ids;
    for (const auto& i : *r) ids.push_back(i.id);
    EXPECT_EQ(ids, joined(match, filters)) << match << filters;
  }
}

// Databases made before the index on updated_at get it when they are opened.
TEST_F(ItemsTest, AnOlderDatabaseGetsTheIndexItsListingsWalk) {
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2100) "
      "INSERT INTO items (id, kind, scope, content, created_at, updated_at) "
      "SELECT printf('w%06d', i), 'user', 'user', 'walked ' || i, i, i FROM n");
  sql("DROP INDEX items_updated");
  const auto path = dir_ / "memory" / "memory.db";
  store_.reset();
  auto reopened = memory::Store::open(path);
  ASSERT_TRUE(reopened) << reopened.error().message;
  store_ = std::move(*reopened);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'items_updated'"), 1);
  auto r = store_->list({.q = "walked"});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 500u);
  EXPECT_EQ(r->front().id, "w002100");
}
