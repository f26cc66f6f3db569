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

// The most items one listing returns, on both the plain path and the full-text path.
constexpr std::size_t kMaxListed = 500;
// Up to this many full-text matches, reading each and sorting them beats walking the rows.
constexpr std::size_t kReadEachUpTo = 2000;

// Wraps a database message as a storage error for the Outcome-returning methods below.
auto fail(std::string e) { return std::unexpected(storage_error(std::move(e))); }

// A full-text listing without sorting every match: the matching rows are taken from the
// full-text index alone; when they are few, each is read and they are sorted; when they are
// many, the rows are walked newest first by the index on updated_at and the matching ones
// read until the page is full. Either way the newest come first, equal times by rowid.
template <class Bind>
sqlite::Result<std::vector<Item>> list_matching(sqlite::Database& db, const Bind& bind,
                                                const std::string& filters) {
  std::vector<std::int64_t> hits;
  {
    // Only rowids are taken here. The filters on project, scope, kind and superseded items apply
    // later, when each row is read with the `read` statement.
    auto stmt = db.prepare("SELECT rowid FROM items_fts WHERE items_fts MATCH :q");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = bind(*stmt); !r) return std::unexpected(std::move(r.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      hits.push_back(stmt->integer(0));
    }
  }
  // The index hands them out in rowid order already.
  if (!std::is_sorted(hits.begin(), hits.end())) std::sort(hits.begin(), hits.end());
  // `filters` holds the " AND ..." clauses built by Store::list, appended to the rowid condition.
  // A row that fails them simply yields no row.
  auto read = db.prepare(
      fmt::format("SELECT {} FROM items WHERE items.rowid = :rowid{}", kItemColumnsQualified, filters));
  if (!read) return std::unexpected(std::move(read.error()));
  // The row of `rowid` when it passes the filters.
  auto read_row = [&](std::int64_t rowid) -> sqlite::Result<std::optional<Item>> {
    // Each use resets the statement and binds everything again: first `bind` for the named filter
    // parameters it holds, then the rowid.
    for (auto r : {read->reset(), bind(*read), read->bind(read->parameter(":rowid"), rowid)})
      if (!r) return std::unexpected(std::move(r.error()));
    auto row = read->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<Item>();
    auto item = item_from_row(*read);
    if (!item) return std::unexpected(std::move(item.error()));
    return std::optional<Item>(std::move(*item));
  };

  std::vector<Item> out;
  // Few hits: every matching row is read and then sorted newest first. For example, 1,500 hits of
  // which 900 pass the filters are all read, sorted and cut to the first 500.
  if (hits.size() <= kReadEachUpTo) {
    std::vector<std::pair<std::int64_t, Item>> rows;
    for (auto rowid : hits) {
      auto item = read_row(rowid);
      if (!item) return std::unexpected(std::move(item.error()));
      if (*item) rows.emplace_back(rowid, std::move(**item));
    }
    // Ties on updated_at go to the higher rowid, matching the walk's "rowid DESC" below.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      if (a.second.updated_at != b.second.updated_at) return a.second.updated_at > b.second.updated_at;
      return a.first > b.first;
    });
    if (rows.size() > kMaxListed) rows.resize(kMaxListed);
    for (auto& [rowid, item] : rows) out.push_back(std::move(item));
    return out;
  }
  // Many hits: the table is walked newest first through the items_updated index. binary_search
  // against the sorted hits picks out the matching rowids, and only those rows are read.
  auto walk =
      db.prepare("SELECT rowid FROM items INDEXED BY items_updated ORDER BY updated_at DESC, rowid DESC");
  if (!walk) return std::unexpected(std::move(walk.error()));
  // The walk stops as soon as 500 rows have passed the filters, or when the table ends.
  while (out.size() < kMaxListed) {
    auto row = walk->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    const auto rowid = walk->integer(0);
    if (!std::binary_search(hits.begin(), hits.end(), rowid)) continue;
    auto item = read_row(rowid);
    if (!item) return std::unexpected(std::move(item.error()));
    if (*item) out.push_back(std::move(**item));
  }
  return out;
}

}  // namespace

// Lists items newest first, at most 500. It uses a plain query when there is no search text and
// the full-text path of list_matching otherwise. Each filter is optional, and they are combined
// with AND.
Outcome<std::vector<Item>> Store::list(const ListQuery& query) {
  std::optional<std::string> key;
  // A blank project means no project filter. A non-blank one must give a key.
  if (query.project && !engine_core::text::trim(*query.project).empty()) {
    key = project_key(*query.project);
    if (!key) return std::unexpected(detail::invalid("project must be an absolute folder path."));
    // For a project listing, sync_memory_file runs on its key before the lock below is taken, and
    // its failure ends the call.
    if (auto synced = sync_memory_file(*key); !synced) return std::unexpected(std::move(synced.error()));
  }
  std::optional<Kind> kind;
  // An empty type string means every kind.
  if (query.type && !query.type->empty()) {
    kind = Kind::parse(*query.type);
    if (!kind) return std::unexpected(detail::invalid("Unknown type."));
  }
  std::string match;
  // Search text that leaves match_query with an empty string falls to the plain listing below.
  if (query.q) match = match_query(search_terms(*query.q));

  std::string filters;
  if (key) filters += " AND items.project = :project";
  // Only the scope word "user" filters. Any other value lists every scope.
  if (query.scope == "user") filters += " AND items.scope = 'user'";
  if (kind) filters += " AND items.kind = :kind";
  // Superseded items are left out unless include_old is set.
  if (!query.include_old) filters += " AND items.superseded_by IS NULL";
  const std::optional<std::string> kind_word = kind ? std::optional<std::string>(kind->word()) : std::nullopt;
  // Binds each of :q, :project and :kind only when the statement names it and a value is set. That
  // lets one lambda serve both the full-text query, which holds :q alone, and the row reads, which
  // hold the filter parameters.
  auto bind = [&](sqlite::Statement& stmt) -> sqlite::Status {
    const std::pair<const char*, const std::string*> params[] = {
        {":q", &match}, {":project", key ? &*key : nullptr}, {":kind", kind_word ? &*kind_word : nullptr}};
    for (const auto& [name, value] : params)
      if (int at = stmt.parameter(name); at > 0 && value)
        if (auto r = stmt.bind(at, std::string_view(*value)); !r) return r;
    return {};
  };

  // Held for the rest of the call, including all of list_matching.
  std::lock_guard guard(mu_);
  if (match.empty()) {
    auto stmt =
        db_.prepare(fmt::format("SELECT {} FROM items WHERE 1 = 1{} ORDER BY items.updated_at DESC LIMIT {}",
                                kItemColumnsQualified, filters, kMaxListed));
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto r = bind(*stmt); !r) return fail(std::move(r.error()));
    auto items = detail::read_items(*stmt);
    if (!items) return fail(std::move(items.error()));
    return std::move(*items);
  }
  auto items = list_matching(db_, bind, filters);
  if (!items) return fail(std::move(items.error()));
  return std::move(*items);
}

// Edits the kind, content, tags and importance of one item and returns it as stored afterwards.
// Any patch field left unset keeps the current value.
Outcome<Item> Store::update(const std::string& id, const Patch& patch) {
  // The project never changes by an edit: known before the step, the item read again in it.
  auto before = get(id);
  if (!before) return before;
  std::optional<Item> updated;
  auto change = [&]() -> Outcome<void> {
    auto item = get_locked(id);
    if (!item) return std::unexpected(std::move(item.error()));
    Kind kind = item->kind;
    if (patch.type) {
      auto parsed = Kind::parse(*patch.type);
      if (!parsed) return std::unexpected(detail::invalid("type is project, user, episode or skill."));
      kind = *parsed;
    }
    // The check pairs the stored project with the new kind. A project item can move between
    // project, episode and skill, but never to user.
    if (item->project && kind == Kind::user)
      return std::unexpected(detail::invalid(
          "A project item cannot become a user item. Delete it and add it again without a project."));
    std::string content = item->content;
    if (patch.content) {
      // New text goes through the same white-space collapse and scrub as in remember. It is
      // rejected when nothing of substance is left or when it is longer than kMaxContentChars.
      content = scrub::scrub(collapse_white_space(*patch.content)).text;
      if (!scrub::has_substance(content))
        return std::unexpected(
            detail::invalid("The text is empty or held only secrets, which are never stored."));
      if (detail::count_chars(content) > kMaxContentChars)
        return std::unexpected(detail::invalid(
            fmt::format("Keep a memory item short (at most {} characters).", kMaxContentChars)));
    }
    // Patched tags are normalized; unpatched ones are the item's own. Either way they are joined
    // back into one space-separated string.
    const std::string tags = detail::join_tags(patch.tags ? normalize_tags(*patch.tags) : item->tags);
    // Out-of-range importance is clamped, not rejected: 9 becomes 5 and 0 becomes 1.
    const std::int64_t importance =
        std::clamp<std::int64_t>(patch.importance.value_or(item->importance), 1, 5);
    // The project and scope columns are not written, so the project passed to file_step below
    // stays the item's project.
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
    // Read back inside the step, so the returned item is exactly what the step stored.
    auto after = get_locked(id);
    if (!after) return std::unexpected(std::move(after.error()));
    updated = std::move(*after);
    return {};
  };
  // A project item runs through file_step with a span of its one key; a user item runs with an
  // empty span.
  auto done = before->project ? file_step(std::span(&*before->project, 1), change) : file_step({}, change);
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(*updated);
}

// Deletes one item. An unknown id fails with get's error before file_step runs.
Outcome<void> Store::remove(const std::string& id) {
  auto before = get(id);
  if (!before) return std::unexpected(std::move(before.error()));
  auto change = [&]() -> Outcome<void> {
    // The read-back may have deleted it already.
    if (auto item = get_locked(id); !item) return std::unexpected(std::move(item.error()));
    // After the row is gone, items it had superseded lose the link. They count as current again
    // and show up in listings and summaries that skip superseded rows.
    for (const char* sql : {"DELETE FROM items WHERE id = ?1",
                            "UPDATE items SET superseded_by = NULL WHERE superseded_by = ?1"}) {
      auto stmt = db_.prepare(sql);
      if (!stmt) return fail(std::move(stmt.error()));
      if (auto r = stmt->bind(1, std::string_view(id)); !r) return fail(std::move(r.error()));
      if (auto r = stmt->run(); !r) return fail(std::move(r.error()));
    }
    return {};
  };
  return before->project ? file_step(std::span(&*before->project, 1), change) : file_step({}, change);
}

// One summary per project that has current items: its key, the count of those items and their
// latest update time, with the most recently updated project first.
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
    // A row whose columns are not text, integer and integer fails the whole call instead of being
    // skipped.
    if (stmt->type(0) != sqlite::ColumnType::text || stmt->type(1) != sqlite::ColumnType::integer ||
        stmt->type(2) != sqlite::ColumnType::integer)
      return fail("a project summary row holds a value of the wrong type");
    out.push_back({stmt->text(0), stmt->integer(1), stmt->integer(2)});
  }
}

}  // namespace engine_core::memory
