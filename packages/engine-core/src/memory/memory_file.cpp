// The project memory file: written from the database, read back after a person edited it.
#include <engine_core/memory/markdown.hpp>
#include <engine_core/memory/memory.hpp>
#include <engine_core/memory/scrub.hpp>

#include "unicode.hpp"

#include <engine_core/common/files.hpp>
#include <engine_core/common/random.hpp>
#include <engine_core/common/time.hpp>
#include <platform/file_write.hpp>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace engine_core::memory {

namespace {

constexpr std::size_t kMaxFileBytes = 8 * 1024 * 1024;
// Rewrites one step tries before it writes without looking: only a tool editing the file
// without pause gets that far.
constexpr int kMaxRounds = 8;

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return random::hex(md, len);
}

// Keys of folders on this system that exist: one file mirroring two projects would have each
// delete the other's items.
std::optional<fs::path> project_folder(const std::string& project) {
  if (!names_local_folder(project)) return std::nullopt;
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

MemoryError file_error(const fs::path& file, const std::string& why) {
  return MemoryError{fmt::format("Could not write {}: {}", file.string(), why), "file"};
}

// The file a rewrite replaced, when a person had changed it since the step read it.
struct Placed {
  bool written = false;               // the new text is at the file's place
  std::optional<std::string> edited;  // what the person had there instead of what the step read
};

// Puts the filled temporary file at the file's place. With `seen` (the bytes the step read), the
// old file is swapped out in the same instant and compared, so an edit made since the read is
// found, not lost; where the file system cannot swap, it is compared just before the rename.
std::expected<Placed, std::string> place(const fs::path& tmp, const fs::path& file,
                                         const std::optional<std::string>& seen) {
  if (seen) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE) == 0) {
      auto was = files::read_regular(tmp, kMaxFileBytes);
      ::unlink(tmp.c_str());
      Placed placed{.written = true};
      if (was && *was != *seen) placed.edited = std::move(*was);
      return placed;
    }
    if (errno != ENOENT) {  // ENOENT: the file is gone, nothing of it to lose
      auto now = files::read_regular(file, kMaxFileBytes);
      if (now && *now != *seen) {
        ::unlink(tmp.c_str());
        return Placed{.written = false, .edited = std::move(*now)};
      }
    }
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(std::string(std::strerror(e)));
  }
  return Placed{.written = true};
}

// The bullet lines of a file as (marker, text, kind), for telling which lines a person changed.
std::set<std::tuple<std::string, std::string, int>> line_keys(const markdown::Parsed& parsed) {
  std::set<std::tuple<std::string, std::string, int>> keys;
  for (const auto& line : parsed.lines)
    keys.emplace(line.marker_id.value_or(""), line.text, static_cast<int>(line.kind));
  return keys;
}

}  // namespace

struct Store::TakenIn {
  std::optional<std::string> seen;  // the file's bytes as read, when it could be read
  bool applied = false;             // it differed from what the store last wrote
};

Outcome<void> Store::write_memory_file(const std::string& project) {
  return file_step(std::span(&project, 1), [] { return Outcome<void>(); });
}

Outcome<void> Store::sync_memory_file(const std::string& project) {
  return file_step(std::span(&project, 1), nullptr);
}

Outcome<void> Store::file_step(std::span<const std::string> projects,
                               const std::function<Outcome<void>()>& change) {
  // Read-back, change and rewrite under one hold of the lock: a read-back between another
  // operation's commit and its rewrite would take the old file for an edit and undo that
  // operation.
  std::lock_guard guard(mu_);
  std::vector<TakenIn> taken;
  for (const auto& project : projects) {
    auto t = take_in_locked(project);
    if (!t) return std::unexpected(std::move(t.error()));
    taken.push_back(std::move(*t));
  }
  Outcome<void> changed;
  if (change) changed = change();
  for (std::size_t i = 0; i < projects.size(); ++i)
    if ((change && changed) || taken[i].applied)
      if (auto r = rewrite_locked(projects[i], std::move(taken[i].seen)); !r) return r;
  return changed;
}

Outcome<Store::TakenIn> Store::take_in_locked(const std::string& project) {
  TakenIn out;
  out.seen = files::read_regular(memory_file_path(project), kMaxFileBytes);
  if (!out.seen || !detail::valid_utf8(*out.seen)) return out;
  auto written = written_hash(db_, project);
  if (!written) return std::unexpected(storage_error(std::move(written.error())));
  if (*written == sha256_hex(*out.seen)) return out;
  if (auto r = apply_edits_locked(project, *out.seen, std::nullopt); !r) return std::unexpected(r.error());
  out.applied = true;
  return out;
}

Outcome<void> Store::rewrite_locked(const std::string& project, std::optional<std::string> seen) {
  if (!project_folder(project)) return {};
  const auto file = memory_file_path(project);
  auto tmp = file;
  tmp += ".tmp";
  for (int round = 0;; ++round) {
    auto items = project_items(project);
    if (!items) return std::unexpected(storage_error(std::move(items.error())));
    std::error_code ec;
    if (items->empty() && !seen && !fs::exists(fs::symlink_status(file, ec))) return {};
    const std::string text = markdown::render(*items);
    if (auto e = create_missing_private(file.parent_path())) return std::unexpected(file_error(file, *e));
    // Whole or not at all: a cut file would read back as deletions. A fresh temporary file,
    // never one found there (it may be a link).
    if (int e = platform::file_write::write_fresh(tmp, text, 0600))
      return std::unexpected(file_error(file, std::strerror(e)));
    auto placed = place(tmp, file, round < kMaxRounds ? seen : std::nullopt);
    if (!placed) return std::unexpected(file_error(file, placed.error()));
    if (placed->written) {
      auto upsert = db_.prepare(
          "INSERT INTO project_files (project, written_hash) VALUES (?1, ?2) ON CONFLICT(project) DO UPDATE "
          "SET written_hash = excluded.written_hash");
      if (!upsert) return std::unexpected(storage_error(std::move(upsert.error())));
      for (auto r :
           {upsert->bind(1, std::string_view(project)), upsert->bind(2, std::string_view(sha256_hex(text)))})
        if (!r) return std::unexpected(storage_error(std::move(r.error())));
      if (auto r = upsert->run(); !r) return std::unexpected(storage_error(std::move(r.error())));
    }
    if (!placed->edited) return {};
    // A person changed the file after this step read it: take that in as well, then write again.
    if (detail::valid_utf8(*placed->edited))
      if (auto r = apply_edits_locked(project, *placed->edited, seen); !r) {
        // Their text goes back, to be taken in by a later step.
        if (placed->written) (void)platform::file_write::replace_whole(file, tmp, *placed->edited, 0600);
        return r;
      }
    seen = placed->written ? text : std::move(*placed->edited);
  }
}

Outcome<void> Store::apply_edits_locked(const std::string& project, std::string_view text,
                                        const std::optional<std::string>& base) {
  auto fail = [](std::string e) { return std::unexpected(storage_error(std::move(e))); };
  auto parsed = markdown::parse(text);
  std::set<std::tuple<std::string, std::string, int>> unchanged;
  std::optional<std::set<std::string>> deletable;
  if (base) {
    auto before = markdown::parse(*base);
    unchanged = line_keys(before);
    deletable.emplace();
    for (const auto& line : before.lines)
      if (line.marker_id) deletable->insert(*line.marker_id);
  }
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
    // A line as it stood in the file the person edited holds nothing new: the store may have
    // changed or deleted its item since.
    if (unchanged.contains({line.marker_id.value_or(""), line.text, static_cast<int>(line.kind)})) {
      if (line.marker_id) seen.insert(*line.marker_id);
      continue;
    }
    auto scrubbed = scrub::scrub(collapse_white_space(line.text)).text;
    if (!scrub::has_substance(scrubbed)) continue;
    const std::string content(detail::first_chars(scrubbed, kMaxContentChars));
    if (line.marker_id) {
      if (auto it = known.find(*line.marker_id); it != known.end()) {
        seen.insert(it->first);
        if (it->second.content == content && it->second.kind == line.kind) continue;
        auto update = db_.prepare("UPDATE items SET content = ?2, kind = ?3, updated_at = ?4 WHERE id = ?1");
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
      if (seen.contains(id) || (deletable && !deletable->contains(id))) continue;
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
  return {};
}

}  // namespace engine_core::memory
