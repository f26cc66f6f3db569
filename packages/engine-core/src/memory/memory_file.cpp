// The project memory file: written from the database, read back after a person edited it.
#include <engine_core/memory/markdown.hpp>
#include <engine_core/memory/memory.hpp>
#include <engine_core/memory/scrub.hpp>

#include "unicode.hpp"

#include <engine_core/common/files.hpp>
#include <engine_core/common/random.hpp>
#include <engine_core/common/time.hpp>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace engine_core::memory {

namespace {

constexpr std::size_t kMaxFileBytes = 8 * 1024 * 1024;

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return random::hex(md, len);
}

// Keys of absolute folders on this system; a drive-letter key names no folder here.
std::optional<fs::path> project_folder(const std::string& project) {
  if (!project.starts_with('/')) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(project, ec)) return std::nullopt;
  return fs::path(project);
}

std::optional<std::string> create_missing_private(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return std::nullopt;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::string(std::strerror(errno));
  if (!fs::is_directory(dir, ec)) return std::string(std::strerror(ENOTDIR));
  return std::nullopt;
}

sqlite::Result<std::optional<std::string>> written_hash(sqlite::Database& db, const std::string& project) {
  auto stmt = db.prepare("SELECT written_hash FROM project_files WHERE project = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, std::string_view(project)); !r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || stmt->type(0) != sqlite::ColumnType::text) return std::optional<std::string>();
  return std::optional<std::string>(stmt->text(0));
}

}  // namespace

Outcome<void> Store::write_memory_file(const std::string& project) {
  auto folder = project_folder(project);
  if (!folder) return {};
  std::lock_guard guard(mu_);
  return write_locked(project, memory_file_path(project));
}

Outcome<void> Store::write_locked(const std::string& project, const fs::path& file) {
  auto items = project_items(project);
  if (!items) return std::unexpected(storage_error(std::move(items.error())));
  std::error_code ec;
  if (items->empty() && !fs::exists(fs::symlink_status(file, ec))) return {};
  const std::string text = markdown::render(*items);
  auto failed = [&](const std::string& why) {
    return std::unexpected(MemoryError{fmt::format("Could not write {}: {}", file.string(), why), "file"});
  };
  if (auto e = create_missing_private(file.parent_path())) return failed(*e);
  // Whole or not at all: a cut file would read back as deletions. A link left at the
  // temporary name is removed first, so nothing is written through it.
  auto tmp = file;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  if (auto e = files::write_atomic(file, text, 0600)) return failed(*e);
  auto upsert = db_.prepare(
      "INSERT INTO project_files (project, written_hash) VALUES (?1, ?2) ON CONFLICT(project) DO UPDATE SET "
      "written_hash = excluded.written_hash");
  if (!upsert) return std::unexpected(storage_error(std::move(upsert.error())));
  for (auto r :
       {upsert->bind(1, std::string_view(project)), upsert->bind(2, std::string_view(sha256_hex(text)))})
    if (!r) return std::unexpected(storage_error(std::move(r.error())));
  if (auto r = upsert->run(); !r) return std::unexpected(storage_error(std::move(r.error())));
  return {};
}

Outcome<void> Store::sync_memory_file(const std::string& project) {
  {
    // Read under the lock that guards the writer: a copy read before another operation
    // rewrote the file would look like an edit and delete every item it lacks.
    std::lock_guard guard(mu_);
    auto bytes = files::read_regular(memory_file_path(project), kMaxFileBytes);
    if (!bytes || !detail::valid_utf8(*bytes)) return {};
    const std::string hash = sha256_hex(*bytes);
    auto fail = [](std::string e) { return std::unexpected(storage_error(std::move(e))); };
    auto written = written_hash(db_, project);
    if (!written) return fail(std::move(written.error()));
    if (*written == hash) return {};

    auto parsed = markdown::parse(*bytes);
    auto items = project_items(project);
    if (!items) return fail(std::move(items.error()));
    std::map<std::string, Item> known;
    for (auto& item : *items)
      if (item.kind != Kind::user) known.emplace(item.id, std::move(item));
    std::set<std::string> seen;
    const auto now = static_cast<std::int64_t>(engine_core::now_ms());

    auto tx = sqlite::Transaction::begin(db_);
    if (!tx) return fail(std::move(tx.error()));
    for (const auto& line : parsed.lines) {
      auto scrubbed = scrub::scrub(collapse_white_space(line.text)).text;
      if (!scrub::has_substance(scrubbed)) continue;
      const std::string content(detail::first_chars(scrubbed, kMaxContentChars));
      if (line.marker_id) {
        if (auto it = known.find(*line.marker_id); it != known.end()) {
          seen.insert(it->first);
          if (it->second.content == content && it->second.kind == line.kind) continue;
          auto update =
              db_.prepare("UPDATE items SET content = ?2, kind = ?3, updated_at = ?4 WHERE id = ?1");
          if (!update) return fail(std::move(update.error()));
          for (auto r :
               {update->bind(1, std::string_view(it->first)), update->bind(2, std::string_view(content)),
                update->bind(3, line.kind.word()), update->bind(4, now)})
            if (!r) return fail(std::move(r.error()));
          if (auto r = update->run(); !r) return fail(std::move(r.error()));
          continue;
        }
      }
      // A line that lost its marker but still reads as a known item keeps that item.
      bool duplicate = false;
      for (const auto& [id, item] : known)
        if (detail::ascii_iequal(item.content, content)) {
          seen.insert(id);
          duplicate = true;
          break;
        }
      if (duplicate) continue;
      auto find = db_.prepare(
          "SELECT id FROM items WHERE project = ?1 AND superseded_by IS NULL AND lower(content) = lower(?2)");
      if (!find) return fail(std::move(find.error()));
      for (auto r : {find->bind(1, std::string_view(project)), find->bind(2, std::string_view(content))})
        if (!r) return fail(std::move(r.error()));
      auto found = find->step();
      if (!found) return fail(std::move(found.error()));
      if (*found) continue;
      auto insert = db_.prepare(
          "INSERT INTO items (id, kind, scope, project, content, app, importance, created_at, updated_at) "
          "VALUES "
          "(?1, ?2, 'project', ?3, ?4, 'file', 3, ?5, ?5)");
      if (!insert) return fail(std::move(insert.error()));
      for (auto r : {insert->bind(1, std::string_view(new_id())), insert->bind(2, line.kind.word()),
                     insert->bind(3, std::string_view(project)), insert->bind(4, std::string_view(content)),
                     insert->bind(5, now)})
        if (!r) return fail(std::move(r.error()));
      if (auto r = insert->run(); !r) return fail(std::move(r.error()));
    }
    if (parsed.header && !known.empty()) {
      for (const auto& [id, item] : known) {
        if (seen.contains(id)) continue;
        auto remove = db_.prepare("DELETE FROM items WHERE id = ?1");
        if (!remove) return fail(std::move(remove.error()));
        if (auto r = remove->bind(1, std::string_view(id)); !r) return fail(std::move(r.error()));
        if (auto r = remove->run(); !r) return fail(std::move(r.error()));
        auto revive = db_.prepare("UPDATE items SET superseded_by = NULL WHERE superseded_by = ?1");
        if (!revive) return fail(std::move(revive.error()));
        if (auto r = revive->bind(1, std::string_view(id)); !r) return fail(std::move(r.error()));
        if (auto r = revive->run(); !r) return fail(std::move(r.error()));
      }
    }
    if (auto r = tx->commit(); !r) return fail(std::move(r.error()));
  }
  return write_memory_file(project);
}

}  // namespace engine_core::memory
