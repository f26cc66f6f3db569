// Import batches: the chosen candidates taken in as ordinary items marked with the batch,
// the list of recent batches, and undoing one.
#include <engine_core/memory/import.hpp>
#include <engine_core/memory/scrub.hpp>

#include "unicode.hpp"

#include <engine_core/common/text.hpp>
#include <engine_core/common/time.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace engine_core::memory {

namespace {

// Takes chosen import candidates in as ordinary items tagged with a batch id, lists recent
// batches, and undoes a batch. import_items first writes an import_batches row with added set to
// 0. It then stores each candidate through remember with app "import" and run set to the batch id.
// At the end it records the count, or deletes the batch row if nothing was added. imports lists
// batch rows with a live count of their items. undo_import deletes a batch's items, revives what
// they superseded and drops the batch row in one transaction, run through file_step.
constexpr std::size_t kMaxLabelChars = 80;
// Marks imported items. imports and undo_import match the literal 'import' in their SQL, so the
// two must stay equal.
constexpr std::string_view kImportApp = "import";

auto fail(std::string e) { return std::unexpected(storage_error(std::move(e))); }

// Runs one statement with text and integer parameters, in order from ?1.
Outcome<void> run(Store& store, std::string_view sql, std::initializer_list<std::string_view> texts,
                  std::optional<std::int64_t> number = std::nullopt) {
  // The store lock covers prepare, bind and run together. index starts at 1, so the texts take ?1,
  // ?2 and so on, and the number takes the next slot: {id} plus a number binds ?1 to the id and ?2
  // to the number.
  auto lock = store.lock();
  auto stmt = store.database().prepare(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  int index = 0;
  for (auto text : texts)
    if (auto r = stmt->bind(++index, text); !r) return fail(std::move(r.error()));
  if (number)
    if (auto r = stmt->bind(++index, *number); !r) return fail(std::move(r.error()));
  if (auto r = stmt->run(); !r) return fail(std::move(r.error()));
  return {};
}

// Adds a project once, keeping first-seen order. A nullopt project is ignored.
void note(std::vector<std::string>& projects, const std::optional<std::string>& project) {
  if (project && std::find(projects.begin(), projects.end(), *project) == projects.end())
    projects.push_back(*project);
}

}  // namespace

Outcome<ImportResult> Store::import_items(const ImportRequest& request) {
  const auto source = import::heading_tag(request.source);
  // heading_tag slugs the source. A source with no letters or digits slugs to empty and is
  // refused.
  if (source.empty()) return std::unexpected(detail::invalid("source is required."));
  if (request.items.empty()) return std::unexpected(detail::invalid("Choose at least one item."));
  if (request.items.size() > import::kMaxCandidates)
    return std::unexpected(
        detail::invalid(fmt::format("Import at most {} items at a time.", import::kMaxCandidates)));
  // The label is trimmed and then cut to at most 80 characters.
  const std::string label(detail::first_chars(engine_core::text::trim(request.label), kMaxLabelChars));
  ImportResult result;
  result.import_id = new_id();
  const auto& batch = result.import_id;
  const auto started = static_cast<std::int64_t>(engine_core::now_ms());  // never negative

  {
    // The batch row is written before any item, with added at 0 until the loop ends.
    auto lock = this->lock();
    auto stmt = db_.prepare(
        "INSERT INTO import_batches (id, source, label, created_at, added) VALUES (?1, ?2, ?3, ?4, 0)");
    if (!stmt) return fail(std::move(stmt.error()));
    // The initializer list evaluates all four binds before any result is checked. The first
    // failure found is returned.
    for (auto r : {stmt->bind(1, std::string_view(batch)), stmt->bind(2, std::string_view(source)),
                   stmt->bind(3, std::string_view(label)), stmt->bind(4, started)})
      if (!r) return fail(std::move(r.error()));
    if (auto r = stmt->run(); !r) return fail(std::move(r.error()));
  }

  for (const auto& c : request.items) {
    // Whitespace is collapsed and the text shortened by the same rule the candidates went through.
    const auto text = import::shorten(collapse_white_space(c.content)).text;
    std::optional<std::string> project, key;
    // A blank project counts as none. A project that project_key rejects skips this candidate
    // instead of failing the import.
    if (c.project && !engine_core::text::trim(*c.project).empty()) {
      key = project_key(*c.project);
      if (!key) {
        ++result.skipped;
        continue;
      }
      project = c.project;
    }
    // The duplicate check uses the scrubbed text, the kind and the project key. A storage error
    // aborts the whole import.
    auto duplicate = find_duplicate(c.kind, key, scrub::scrub(text).text);
    if (!duplicate) return std::unexpected(std::move(duplicate.error()));
    if (*duplicate) {
      ++result.skipped;
      continue;
    }
    NewItem item;
    item.type = c.kind.word();
    item.content = text;
    item.project = project;
    // "imported" and the source slug come first, followed by the candidate's own tags.
    item.tags = {"imported", source};
    item.tags.insert(item.tags.end(), c.tags.begin(), c.tags.end());
    item.app = std::string(kImportApp);
    item.run = batch;
    item.importance = c.importance;
    auto stored = remember(std::move(item));
    if (!stored) {
      // Only invalid_request errors turn into a skip. Any other error from remember aborts the
      // import.
      if (stored.error().code != "invalid_request") return std::unexpected(std::move(stored.error()));
      ++result.skipped;
      continue;
    }
    if (stored->run != batch) {  // merged into an item that was already there
      ++result.skipped;
      continue;
    }
    // A created time is restored only if it is nonzero and earlier than the import start. With
    // started 1000, a created_at of 400 is written back, while 1500 or 0 keeps the time remember
    // set.
    if (c.created_at && *c.created_at != 0 && *c.created_at < static_cast<std::uint64_t>(started))
      if (auto r = run(*this, "UPDATE items SET created_at = ?2 WHERE id = ?1", {stored->id},
                       static_cast<std::int64_t>(*c.created_at));
          !r)
        return std::unexpected(std::move(r.error()));
    note(result.projects, stored->project);
    ++result.added;
  }

  // A batch that added nothing is deleted, so it never shows up in imports. Otherwise the added
  // count is stored on the row.
  auto finished = result.added == 0 ? run(*this, "DELETE FROM import_batches WHERE id = ?1", {batch})
                                    : run(*this, "UPDATE import_batches SET added = ?2 WHERE id = ?1",
                                          {batch}, static_cast<std::int64_t>(result.added));
  if (!finished) return std::unexpected(std::move(finished.error()));
  return result;
}

// Lists at most 100 batches, newest first. The sixth column counts the items that still carry the
// batch id right now, separate from the stored added count.
Outcome<std::vector<ImportBatch>> Store::imports() {
  std::lock_guard guard(mu_);
  auto stmt = db_.prepare(
      "SELECT b.id, b.source, b.label, b.created_at, b.added, (SELECT COUNT(*) FROM items i WHERE i.app = "
      "'import' AND i.run = b.id) FROM import_batches b ORDER BY b.created_at DESC LIMIT 100");
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<ImportBatch> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    using sqlite::ColumnType;
    // Columns 0 to 2 must be text and 3 to 5 integer. Any other type, NULL included, fails the
    // whole listing.
    for (int col = 0; col < 6; ++col)
      if (stmt->type(col) != (col < 3 ? ColumnType::text : ColumnType::integer))
        return fail("an import batch row holds a value of the wrong type");
    out.push_back(
        {stmt->text(0), stmt->text(1), stmt->text(2), stmt->integer(3), stmt->integer(4), stmt->integer(5)});
  }
}

Outcome<UndoResult> Store::undo_import(const std::string& id) {
  // The projects whose memory files the undo rewrites.
  std::vector<std::string> touched;
  {
    // A first pass, under its own lock, collects the distinct projects of the batch's items for
    // file_step. Non-text values are skipped.
    std::lock_guard guard(mu_);
    auto select = db_.prepare(
        "SELECT DISTINCT project FROM items WHERE app = 'import' AND run = ?1 AND project IS NOT NULL");
    if (!select) return fail(std::move(select.error()));
    if (auto r = select->bind(1, std::string_view(id)); !r) return fail(std::move(r.error()));
    for (;;) {
      auto row = select->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      if (select->type(0) == sqlite::ColumnType::text) touched.push_back(select->text(0));
    }
  }
  UndoResult result;
  // Runs inside file_step. It checks that the batch exists first, so an unknown id yields
  // not_found rather than an empty undo.
  auto change = [&]() -> Outcome<void> {
    {
      auto batch = db_.prepare("SELECT id FROM import_batches WHERE id = ?1");
      if (!batch) return fail(std::move(batch.error()));
      if (auto r = batch->bind(1, std::string_view(id)); !r) return fail(std::move(r.error()));
      auto found = batch->step();
      if (!found) return fail(std::move(found.error()));
      if (!*found) return std::unexpected(MemoryError{"No import with this id.", "not_found"});
    }

    auto select =
        db_.prepare(fmt::format("SELECT {} FROM items WHERE app = 'import' AND run = ?1", kItemColumns));
    if (!select) return fail(std::move(select.error()));
    if (auto r = select->bind(1, std::string_view(id)); !r) return fail(std::move(r.error()));
    auto items = detail::read_items(*select);
    if (!items) return fail(std::move(items.error()));

    // The deletes, the revivals and the batch drop all commit together in this transaction.
    auto tx = sqlite::Transaction::begin(db_);
    if (!tx) return fail(std::move(tx.error()));
    auto remove = db_.prepare("DELETE FROM items WHERE id = ?1");
    if (!remove) return fail(std::move(remove.error()));
    auto revive = db_.prepare("UPDATE items SET superseded_by = NULL WHERE superseded_by = ?1");
    if (!revive) return fail(std::move(revive.error()));
    for (const auto& item : *items) {
      // Each item is deleted, and rows it had superseded get superseded_by cleared so they become
      // current again. reset comes before bind because both statements are reused for every item.
      for (auto* stmt : {&*remove, &*revive}) {
        if (auto r = stmt->reset(); !r) return fail(std::move(r.error()));
        if (auto r = stmt->bind(1, std::string_view(item.id)); !r) return fail(std::move(r.error()));
        if (auto r = stmt->run(); !r) return fail(std::move(r.error()));
      }
      // Projects are taken from the items actually removed, not from the first pass.
      note(result.projects, item.project);
      ++result.removed;
    }
    // The batch row is dropped even when it has no items left.
    auto drop = db_.prepare("DELETE FROM import_batches WHERE id = ?1");
    if (!drop) return fail(std::move(drop.error()));
    if (auto r = drop->bind(1, std::string_view(id)); !r) return fail(std::move(r.error()));
    if (auto r = drop->run(); !r) return fail(std::move(r.error()));
    if (auto r = tx->commit(); !r) return fail(std::move(r.error()));
    return {};
  };
  // Each project's memory file is read back, the batch undone and the files rewritten in one step.
  if (auto done = file_step(touched, change); !done) return std::unexpected(std::move(done.error()));
  return result;
}

}  // namespace engine_core::memory
