// Browsing and editing: listing, edits, deletions and the project summaries.
#include <engine_core/memory/memory.hpp>
#include <engine_core/memory/scrub.hpp>

#include "unicode.hpp"

#include <engine_core/common/text.hpp>
#include <engine_core/common/time.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace engine_core::memory {

namespace {

constexpr int kMaxListed = 500;

auto fail(std::string e) { return std::unexpected(storage_error(std::move(e))); }

}  // namespace

Outcome<std::vector<Item>> Store::list(const ListQuery& query) {
  std::optional<std::string> key;
  if (query.project && !engine_core::text::trim(*query.project).empty()) {
    key = project_key(*query.project);
    if (!key) return std::unexpected(detail::invalid("project must be an absolute folder path."));
    if (auto synced = sync_memory_file(*key); !synced) return std::unexpected(std::move(synced.error()));
  }
  std::optional<Kind> kind;
  if (query.type && !query.type->empty()) {
    kind = Kind::parse(*query.type);
    if (!kind) return std::unexpected(detail::invalid("Unknown type."));
  }
  std::string match;
  if (query.q) match = match_query(search_terms(*query.q));

  std::string sql = match.empty()
                        ? fmt::format("SELECT {} FROM items WHERE 1 = 1", kItemColumnsQualified)
                        : fmt::format(
                              "SELECT {} FROM items_fts JOIN items ON items.rowid = items_fts.rowid WHERE "
                              "items_fts MATCH :q",
                              kItemColumnsQualified);
  if (key) sql += " AND items.project = :project";
  if (query.scope == "user") sql += " AND items.scope = 'user'";
  if (kind) sql += " AND items.kind = :kind";
  if (!query.include_old) sql += " AND items.superseded_by IS NULL";
  sql += fmt::format(" ORDER BY items.updated_at DESC LIMIT {}", kMaxListed);

  std::lock_guard guard(mu_);
  auto stmt = db_.prepare(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  const std::pair<const char*, std::optional<std::string>> params[] = {
      {":q", match.empty() ? std::nullopt : std::optional(match)},
      {":project", key},
      {":kind", kind ? std::optional<std::string>(kind->word()) : std::nullopt},
  };
  for (const auto& [name, value] : params)
    if (value)
      if (auto r = stmt->bind(stmt->parameter(name), value); !r) return fail(std::move(r.error()));
  auto items = detail::read_items(*stmt);
  if (!items) return fail(std::move(items.error()));
  return std::move(*items);
}

Outcome<Item> Store::get_with_edits(const std::string& id) {
  auto item = get(id);
  if (!item || !item->project) return item;
  // The change rewrites the memory file: take what was edited there in first.
  if (auto synced = sync_memory_file(*item->project); !synced)
    return std::unexpected(std::move(synced.error()));
  return get(id);
}

Outcome<Item> Store::update(const std::string& id, const Patch& patch) {
  auto item = get_with_edits(id);
  if (!item) return item;
  Kind kind = item->kind;
  if (patch.type) {
    auto parsed = Kind::parse(*patch.type);
    if (!parsed) return std::unexpected(detail::invalid("type is project, user, episode or skill."));
    kind = *parsed;
  }
  if (item->project && kind == Kind::user)
    return std::unexpected(detail::invalid(
        "A project item cannot become a user item. Delete it and add it again without a project."));
  std::string content = item->content;
  if (patch.content) {
    content = scrub::scrub(collapse_white_space(*patch.content)).text;
    if (!scrub::has_substance(content))
      return std::unexpected(
          detail::invalid("The text is empty or held only secrets, which are never stored."));
    if (detail::count_chars(content) > kMaxContentChars)
      return std::unexpected(detail::invalid(
          fmt::format("Keep a memory item short (at most {} characters).", kMaxContentChars)));
  }
  const std::string tags = detail::join_tags(patch.tags ? normalize_tags(*patch.tags) : item->tags);
  const std::int64_t importance = std::clamp<std::int64_t>(patch.importance.value_or(item->importance), 1, 5);
  {
    std::lock_guard guard(mu_);
    auto stmt = db_.prepare(
        "UPDATE items SET kind = ?2, content = ?3, tags = ?4, importance = ?5, updated_at = ?6 WHERE id = "
        "?1");
    if (!stmt) return fail(std::move(stmt.error()));
    for (auto r :
         {stmt->bind(1, std::string_view(id)), stmt->bind(2, kind.word()),
          stmt->bind(3, std::string_view(content)), stmt->bind(4, std::string_view(tags)),
          stmt->bind(5, importance), stmt->bind(6, static_cast<std::int64_t>(engine_core::now_ms()))})
      if (!r) return fail(std::move(r.error()));
    if (auto r = stmt->run(); !r) return fail(std::move(r.error()));
  }
  if (item->project)
    if (auto written = write_memory_file(*item->project); !written)
      return std::unexpected(std::move(written.error()));
  return get(id);
}

Outcome<void> Store::remove(const std::string& id) {
  auto item = get_with_edits(id);
  if (!item) return std::unexpected(std::move(item.error()));
  {
    std::lock_guard guard(mu_);
    for (const char* sql : {"DELETE FROM items WHERE id = ?1",
                            "UPDATE items SET superseded_by = NULL WHERE superseded_by = ?1"}) {
      auto stmt = db_.prepare(sql);
      if (!stmt) return fail(std::move(stmt.error()));
      if (auto r = stmt->bind(1, std::string_view(id)); !r) return fail(std::move(r.error()));
      if (auto r = stmt->run(); !r) return fail(std::move(r.error()));
    }
  }
  if (item->project) return write_memory_file(*item->project);
  return {};
}

Outcome<std::vector<ProjectSummary>> Store::projects() {
  std::lock_guard guard(mu_);
  auto stmt = db_.prepare(
      "SELECT project, COUNT(*), MAX(updated_at) FROM items WHERE project IS NOT NULL AND superseded_by IS "
      "NULL "
      "GROUP BY project ORDER BY 3 DESC");
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<ProjectSummary> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    if (stmt->type(0) != sqlite::ColumnType::text || stmt->type(1) != sqlite::ColumnType::integer ||
        stmt->type(2) != sqlite::ColumnType::integer)
      return fail("a project summary row holds a value of the wrong type");
    out.push_back({stmt->text(0), stmt->integer(1), stmt->integer(2)});
  }
}

}  // namespace engine_core::memory
