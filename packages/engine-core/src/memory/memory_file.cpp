// The project memory file: written from the database, read back after a person edited it.
//
// A person's editor may save while the store works: in place (truncating the file and writing it
// in pieces) or by renaming a new file over it, and from a copy read before apps changed the
// items. So a changed file is acted on only once it has stayed the same for the settle time, and
// a save is merged against the write it came from, which its version line names: an item missing
// from the save is deleted only when that write held it as it stands now. Without a write the
// store still knows, the line markers tell which items the copy surely held.
#include <engine_core/memory/markdown.hpp>
#include <engine_core/memory/memory.hpp>
#include <engine_core/memory/scrub.hpp>

#include "unicode.hpp"

#include <engine_core/common/files.hpp>
#include <engine_core/common/random.hpp>
#include <platform/clock.hpp>
#include <platform/file_write.hpp>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <limits>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace engine_core::memory {

namespace {

using Steady = std::chrono::steady_clock::time_point;

constexpr std::size_t kMaxFileBytes = 8 * 1024 * 1024;
// Texts kept of each item's line as written: enough to know a stale copy's line for what it is.
constexpr std::size_t kTextsKept = 4;
// The engine's writes per project a save can be merged against exactly (an editor left open
// while apps remember); older ones merge by inference.
constexpr std::size_t kVersionsKept = 256;
// Items that left the file by an app's or the Hub's change, remembered per project.
constexpr std::size_t kGoneKept = 256;
// Projects whose writes are remembered; the least used of them is forgotten first.
constexpr std::size_t kMirrorsKept = 256;

std::atomic<std::int64_t> default_settle_ms{kSettleTime.count()};

// Numbers the engine's writes for their version lines: unique within the process, and above any
// number a run that started earlier could have reached (it would take a million writes in each
// of its milliseconds).
std::uint64_t next_version() {
  static std::atomic<std::uint64_t> next{platform::unix_ms(std::chrono::system_clock::now()) * 1'000'000};
  return next++;
}

// The engine's temporary file beside a memory file: a name of its own, which no editor or script
// of the person's uses.
constexpr std::string_view kTmpPrefix = ".memory.md.";
constexpr std::string_view kTmpSuffix = ".engine-tmp";

fs::path fresh_tmp_path(const fs::path& file) {
  return file.parent_path() /
         fmt::format("{}{}{}", kTmpPrefix, random::uuid_v4_hex().substr(0, 12), kTmpSuffix);
}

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

// A line as it reads in the file: its section's kind and its text (an item's content is stored
// with its white space collapsed, as its line shows it).
std::uint64_t line_key(Kind kind, std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&](unsigned char c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  mix(static_cast<unsigned char>(kind));
  mix(0);
  for (char c : text) mix(static_cast<unsigned char>(c));
  return h;
}

// When a line reached the file: in this run's n-th write, or before this run, where only the
// order the items were made in tells.
struct Stamp {
  bool this_run = false;
  std::int64_t at = 0;  // the write's number, or the item's row (rows only grow)
  auto operator<=>(const Stamp&) const = default;
};

// Whether a line written at `a` surely stood in a copy that held a line written at `b`. Every
// write holds every current item, so a copy holds all that was written before its newest
// line; from before this run, a line only surely stood with those of items made after it.
bool surely_by(Stamp a, Stamp b) {
  if (a.this_run != b.this_run) return b.this_run;
  return a.this_run ? a.at <= b.at : a.at < b.at;
}

struct Written {
  Stamp born;                                          // the first write that held the item
  std::vector<std::pair<std::uint64_t, Stamp>> texts;  // its lines (line_key) as written, oldest first
  std::int64_t last_write = 0;                         // the newest write that held it
};

// The item's line (line_key) in this run's write `w`, or none when that write did not hold it or
// its line then is no longer kept. Every write from `born` to `last_write` held it (an item back
// in the file after it left is born again).
std::optional<std::uint64_t> line_in(const Written& item, std::int64_t w) {
  if ((item.born.this_run && item.born.at > w) || item.last_write < w) return std::nullopt;
  for (auto it = item.texts.rbegin(); it != item.texts.rend(); ++it)
    if (!it->second.this_run || it->second.at <= w) return it->first;
  return std::nullopt;
}

// Whether write `w` held the item though its line then is no longer kept (it changed more often
// since than lines are kept): every later change came after that write.
bool held_unkept(const Written& item, std::int64_t w) {
  return !((item.born.this_run && item.born.at > w) || item.last_write < w) && !line_in(item, w);
}

// What a file is, by its identity and times: a save in progress changes them.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileId&) const = default;
};

FileId file_id(const struct stat& st) {
  auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return {st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// The memory file as one look found it.
struct Found {
  enum class What { absent, regular, in_flux, folder, other } what = What::absent;
  FileId id;
  std::optional<std::string> bytes;  // a regular file within the size bound
};

// Reads the file without following a link or waiting on a FIFO, and tells whether it changed
// while it was read (identity, size and times, and the name still leading to it).
Found look_at(const fs::path& file) {
  Found out;
  struct stat before {};
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (::lstat(file.c_str(), &before) != 0) {
      if (errno == ENOMEM) out.what = Found::What::in_flux;
      return out;
    }
    out.id = file_id(before);
    // A regular file that could not be opened for now (no descriptors or memory left, a lease
    // held) tells nothing of itself: looked at again later. One the engine may not open is set
    // aside as anything else it cannot read.
    if (S_ISREG(before.st_mode) && e != EACCES && e != EPERM)
      out.what = Found::What::in_flux;
    else
      out.what = S_ISDIR(before.st_mode) ? Found::What::folder : Found::What::other;
    return out;
  }
  if (::fstat(fd, &before) != 0) {
    ::close(fd);
    out.what = Found::What::in_flux;
    return out;
  }
  out.id = file_id(before);
  if (!S_ISREG(before.st_mode)) {
    ::close(fd);
    out.what = S_ISDIR(before.st_mode) ? Found::What::folder : Found::What::other;
    return out;
  }
  auto bytes = files::read_bounded_fd(fd, kMaxFileBytes);
  if (bytes) out.bytes = std::move(*bytes);
  struct stat after {};
  struct stat named {};
  const bool same = ::fstat(fd, &after) == 0 && ::lstat(file.c_str(), &named) == 0 &&
                    file_id(after) == out.id && named.st_dev == after.st_dev && named.st_ino == after.st_ino;
  ::close(fd);
  // A read that failed (not for the size) read nothing: the file is looked at again later.
  out.what = same && (bytes || bytes.error().too_big) ? Found::What::regular : Found::What::in_flux;
  if (!same) out.id = file_id(after);
  return out;
}

// Puts the filled temporary file at the file's place, never over a save the step did not read.
// `seen`: the bytes the step read there, swapped out in one instant and compared; a save that
// came in meanwhile is swapped back. Without it nothing may stand there (the file was absent),
// unless `may_replace` (a folder, whose rename fails).
enum class Placed { written, save_came_in };
std::expected<Placed, std::string> place(const fs::path& tmp, const fs::path& file,
                                         const std::optional<std::string>& seen, bool may_replace) {
  auto give_up = [&](Placed p) {
    ::unlink(tmp.c_str());
    return p;
  };
  if (seen) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE) == 0) {
      auto was = files::read_regular(tmp, kMaxFileBytes);
      if (was && *was == *seen) return give_up(Placed::written);
      // A save came in after the read: it goes back to its place, the same file, so an editor
      // still writing into it loses nothing.
      if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE) == 0 ||
          ::rename(tmp.c_str(), file.c_str()) == 0)
        return give_up(Placed::save_came_in);
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (errno != ENOENT) {  // a file system that cannot swap: compare just before the rename
      auto now = files::read_regular(file, kMaxFileBytes);
      if (!now || *now != *seen) return give_up(Placed::save_came_in);
      may_replace = true;
    }
    // ENOENT: the file went (an editor saving by rename, midway): only a free place is taken.
  }
  if (!may_replace) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0)
      return Placed::written;
    if (errno == EEXIST) return give_up(Placed::save_came_in);
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(std::string(std::strerror(e)));
  }
  return Placed::written;
}

}  // namespace

void set_settle_time(std::chrono::milliseconds settle) { default_settle_ms = settle.count(); }

namespace detail {

void keep_leftover_tmp(const std::string& project) {
  std::error_code ec;
  for (fs::directory_iterator it(memory_file_path(project).parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.size() > kTmpPrefix.size() + kTmpSuffix.size() && name.starts_with(kTmpPrefix) &&
        name.ends_with(kTmpSuffix))
      (void)platform::file_write::set_aside(it->path());
  }
}

}  // namespace detail

// What the store knows of one project's memory file.
struct Store::Mirror {
  // The items of the file as last written (before this run: the current items, in the order they
  // were made in).
  std::unordered_map<std::string, Written> items;
  // Items an app or the Hub took out of the file: a stale copy's line does not bring them back.
  std::unordered_map<std::string, Written> gone;
  std::deque<std::string> gone_order;
  std::int64_t writes = 0;
  // A changed file seen but not settled: its identity and since when it has stood so.
  std::optional<FileId> looked;
  Steady looked_since{};
  bool behind = false;  // the database holds changes the file lacks
  std::optional<Steady> due;
  // The engine's last write here: the steady time just after it and the modification time the
  // file system gave it, which date a later change by the engine's own clock.
  std::optional<std::pair<Steady, std::int64_t>> wrote;
  // The recent writes a save may name: version number and write number, oldest first.
  std::deque<std::pair<std::uint64_t, std::int64_t>> versions;
  std::uint64_t used = 0;

  const Written* written(const std::string& id) const {
    if (auto it = items.find(id); it != items.end()) return &it->second;
    if (auto it = gone.find(id); it != gone.end()) return &it->second;
    return nullptr;
  }
  // The number of the write a save names, while it is remembered.
  std::optional<std::int64_t> write_of(std::optional<std::uint64_t> version) const {
    if (version)
      for (auto it = versions.rbegin(); it != versions.rend(); ++it)
        if (it->first == *version) return it->second;
    return std::nullopt;
  }
};

struct Store::Mirrors {
  std::unordered_map<std::string, Mirror> by_project;
  std::uint64_t uses = 0;
};

struct Store::TakenIn {
  enum class What { absent, ours, taken, unsettled, unreadable, folder, other } what = What::absent;
  std::optional<std::string> seen;  // the file's bytes as read
  std::set<std::string> removed;    // deleted because the person removed their lines
};

Store::Store(sqlite::Database db)
    : db_(std::move(db)), clock_(platform::system_clock()), mirrors_(std::make_unique<Mirrors>()) {}

Store::~Store() = default;

void Store::set_clock(std::shared_ptr<const platform::Clock> clock) {
  std::lock_guard guard(mu_);
  clock_ = std::move(clock);
  // Readings of the old clock say nothing on the new one.
  for (auto& [project, m] : mirrors_->by_project) {
    m.wrote.reset();
    m.looked.reset();
  }
}

void Store::set_settle_time(std::chrono::milliseconds settle) {
  std::lock_guard guard(mu_);
  settle_ = settle;
}

std::chrono::milliseconds Store::settle_time() const {
  return settle_.value_or(std::chrono::milliseconds(default_settle_ms.load()));
}

Store::Mirror& Store::mirror_locked(const std::string& project) {
  auto& all = *mirrors_;
  auto [it, fresh] = all.by_project.try_emplace(project);
  it->second.used = ++all.uses;
  if (!fresh) return it->second;
  if (all.by_project.size() > kMirrorsKept) {
    auto oldest = all.by_project.end();
    for (auto i = all.by_project.begin(); i != all.by_project.end(); ++i)
      if (i != it && !i->second.behind && !i->second.looked &&
          (oldest == all.by_project.end() || i->second.used < oldest->second.used))
        oldest = i;
    if (oldest != all.by_project.end()) all.by_project.erase(oldest);
  }
  // From before this run only the order the items were made in is known, by their rows (a clock
  // may have been set back between two): an item made before another was written with it or
  // earlier. An item changed since it was made may have read otherwise in a copy.
  auto& m = it->second;
  auto rows = db_.prepare(
      "SELECT id, kind, content, rowid, created_at = updated_at FROM items WHERE project = ?1 AND "
      "superseded_by IS NULL AND kind != 'user'");
  if (rows && rows->bind(1, std::string_view(project)))
    for (auto row = rows->step(); row && *row; row = rows->step()) {
      if (rows->type(0) != sqlite::ColumnType::text || rows->type(2) != sqlite::ColumnType::text) continue;
      const Stamp born{false, rows->integer(3)};
      const auto kind = Kind::parse(rows->text(1)).value_or(Kind::project);
      m.items[rows->text(0)] =
          Written{born,
                  {{line_key(kind, rows->text(2)),
                    rows->integer(4) != 0 ? born : Stamp{false, std::numeric_limits<std::int64_t>::max()}}}};
    }
  return m;
}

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
  const auto now = clock_->steady_now();
  for (std::size_t i = 0; i < projects.size(); ++i) {
    auto& m = mirror_locked(projects[i]);
    if ((change && changed) || taken[i].what == TakenIn::What::taken) m.behind = true;
    // A save not settled yet is neither read nor written over: the file catches up later.
    if (m.behind && taken[i].what != TakenIn::What::unsettled)
      if (auto r = rewrite_locked(projects[i], taken[i]); !r) return r;
    if (!m.behind && !m.looked) {
      m.due.reset();
      continue;
    }
    auto due = now + settle_time();
    if (m.looked) due = std::min(due, m.looked_since + settle_time());
    // Still unsettled though unchanged for the settle time (a read that keeps failing): looked
    // at again a settle time later, never at once, or the catch-up would spin.
    if (due <= now) due = now + settle_time();
    m.due = due;
    const auto ns = due.time_since_epoch().count();
    auto next = next_due_.load();
    while ((next == 0 || ns < next) && !next_due_.compare_exchange_weak(next, ns)) {
    }
  }
  return changed;
}

std::optional<std::chrono::steady_clock::time_point> Store::next_catch_up() const {
  auto ns = next_due_.load();
  if (ns == 0) return std::nullopt;
  return Steady(Steady::duration(ns));
}

std::optional<std::chrono::steady_clock::time_point> Store::catch_up() {
  std::vector<std::string> ready;
  {
    std::lock_guard guard(mu_);
    const auto now = clock_->steady_now();
    for (const auto& [project, m] : mirrors_->by_project)
      if (m.due && *m.due <= now) ready.push_back(project);
  }
  std::vector<std::string> failed;
  for (const auto& project : ready)
    if (!sync_memory_file(project)) failed.push_back(project);
  std::lock_guard guard(mu_);
  // A failed step is tried again by the next request that names the project, not in a loop.
  for (const auto& project : failed)
    if (auto it = mirrors_->by_project.find(project); it != mirrors_->by_project.end())
      it->second.due.reset();
  std::optional<Steady> next;
  for (const auto& [project, m] : mirrors_->by_project)
    if (m.due && (!next || *m.due < *next)) next = m.due;
  next_due_ = next ? next->time_since_epoch().count() : 0;
  return next;
}

Outcome<Store::TakenIn> Store::take_in_locked(const std::string& project) {
  using What = TakenIn::What;
  TakenIn out;
  auto& m = mirror_locked(project);
  auto found = look_at(memory_file_path(project));
  switch (found.what) {
    case Found::What::absent:
      m.looked.reset();
      return out;
    case Found::What::folder:
      m.looked.reset();
      out.what = What::folder;
      return out;
    case Found::What::other:  // a link, a FIFO, a device: never read, set aside before a write
      m.looked.reset();
      out.what = What::other;
      return out;
    case Found::What::in_flux:
    case Found::What::regular:
      break;
  }
  const auto steady = clock_->steady_now();
  if (found.what == Found::What::regular && found.bytes) {
    auto written = written_hash(db_, project);
    if (!written) return std::unexpected(storage_error(std::move(written.error())));
    if (*written == sha256_hex(*found.bytes)) {
      m.looked.reset();
      out.what = What::ours;
      out.seen = std::move(found.bytes);
      return out;
    }
  }
  // A changed file: taken in only once it has stood unchanged for the settle time, by its own
  // modification time or by two looks that far apart.
  const auto settle = settle_time();
  bool settled = found.what == Found::What::regular;
  if (settled && settle.count() > 0) {
    // Its age by the engine's own clock since its last write here: the file system's clock (a
    // share's, a virtual machine's) may run behind or ahead of the engine's, so it only tells how
    // long after that write the file changed. Without such a write, by the wall clock.
    using std::chrono::nanoseconds;
    const auto age =
        m.wrote ? (steady - m.wrote->first) - nanoseconds(found.id.mtime_ns - m.wrote->second)
                : nanoseconds(clock_->wall_now().time_since_epoch()) - nanoseconds(found.id.mtime_ns);
    settled = age >= settle || (m.looked == found.id && steady - m.looked_since >= settle);
  }
  if (!settled) {
    if (m.looked != found.id) {
      m.looked = found.id;
      m.looked_since = steady;
    }
    out.what = What::unsettled;
    return out;
  }
  m.looked.reset();
  out.seen = std::move(found.bytes);
  if (!out.seen || !detail::valid_utf8(*out.seen)) {
    out.what = What::unreadable;
    return out;
  }
  if (auto r = apply_edits_locked(project, *out.seen, out); !r) return std::unexpected(r.error());
  out.what = What::taken;
  return out;
}

Outcome<void> Store::rewrite_locked(const std::string& project, TakenIn& taken) {
  using What = TakenIn::What;
  auto& m = mirror_locked(project);
  if (!project_folder(project)) {
    m.behind = false;
    return {};
  }
  const auto file = memory_file_path(project);
  auto items = project_items(project);
  if (!items) return std::unexpected(storage_error(std::move(items.error())));
  if (items->empty() && taken.what == What::absent) {
    m.behind = false;
    return {};
  }
  const auto version = next_version();
  const std::string text = markdown::render(*items, version);
  if (auto e = create_missing_private(file.parent_path())) return std::unexpected(file_error(file, *e));
  // What is at the file's place and cannot be read as it (a link, a FIFO, bytes that are not
  // UTF-8 or too many) is kept beside it, never written over or through.
  if (taken.what == What::other || taken.what == What::unreadable) {
    if (int e = platform::file_write::set_aside(file))
      return std::unexpected(file_error(file, std::strerror(e)));
    taken.what = What::absent;
    taken.seen.reset();
  }
  // Whole or not at all: a cut file would read back as deletions. A fresh temporary file,
  // never one found there (it may be a link).
  const auto tmp = fresh_tmp_path(file);
  if (int e = platform::file_write::write_fresh(tmp, text, 0600))
    return std::unexpected(file_error(file, std::strerror(e)));
  struct stat filled {};
  const bool dated = ::lstat(tmp.c_str(), &filled) == 0;
  const bool ours_or_taken = taken.what == What::ours || taken.what == What::taken;
  auto placed = place(tmp, file, ours_or_taken ? taken.seen : std::nullopt, taken.what == What::folder);
  if (!placed) return std::unexpected(file_error(file, placed.error()));
  if (*placed == Placed::save_came_in) {
    // The person's save stays; it is taken in once it has settled, and the file written then.
    m.looked.reset();
    return {};
  }
  auto upsert = db_.prepare(
      "INSERT INTO project_files (project, written_hash) VALUES (?1, ?2) ON CONFLICT(project) DO UPDATE "
      "SET written_hash = excluded.written_hash");
  if (!upsert) return std::unexpected(storage_error(std::move(upsert.error())));
  for (auto r :
       {upsert->bind(1, std::string_view(project)), upsert->bind(2, std::string_view(sha256_hex(text)))})
    if (!r) return std::unexpected(storage_error(std::move(r.error())));
  if (auto r = upsert->run(); !r) return std::unexpected(storage_error(std::move(r.error())));

  // This write is the newest version a person's copy can come from.
  m.behind = false;
  if (dated) m.wrote.emplace(clock_->steady_now(), file_id(filled).mtime_ns);
  const Stamp now{true, ++m.writes};
  m.versions.emplace_back(version, now.at);
  if (m.versions.size() > kVersionsKept) m.versions.pop_front();
  for (const auto& item : *items) {
    if (item.kind == Kind::user) continue;
    const auto key = line_key(item.kind, item.content);
    auto it = m.items.find(item.id);
    if (it == m.items.end()) {
      m.gone.erase(item.id);
      m.items.emplace(item.id, Written{now, {{key, now}}, now.at});
      continue;
    }
    it->second.last_write = now.at;
    auto& texts = it->second.texts;
    if (texts.back().first == key) continue;
    texts.emplace_back(key, now);
    if (texts.size() > kTextsKept) texts.erase(texts.begin());
  }
  for (auto it = m.items.begin(); it != m.items.end();) {
    if (it->second.last_write == now.at) {
      ++it;
      continue;
    }
    m.gone.insert_or_assign(it->first, std::move(it->second));
    m.gone_order.push_back(it->first);
    it = m.items.erase(it);
  }
  while (m.gone_order.size() > kGoneKept) {
    m.gone.erase(m.gone_order.front());
    m.gone_order.pop_front();
  }
  return {};
}

Outcome<void> Store::apply_edits_locked(const std::string& project, std::string_view text, TakenIn& taken) {
  auto fail = [](std::string e) { return std::unexpected(storage_error(std::move(e))); };
  auto& m = mirror_locked(project);
  auto parsed = markdown::parse(text);
  auto items = project_items(project);
  if (!items) return fail(std::move(items.error()));
  std::map<std::string, Item> known;
  for (auto& item : *items)
    if (item.kind != Kind::user) known.emplace(item.id, std::move(item));
  std::set<std::string> seen;
  const auto now = static_cast<std::int64_t>(platform::unix_ms(clock_->wall_now()));

  // The write the save came from, when its version line names one the store still knows: the
  // save is merged against exactly that write.
  const auto exact = m.write_of(parsed.version);
  // Otherwise the newest write the person's copy surely came from: the newest of its lines.
  std::optional<Stamp> copy_of;
  if (!exact)
    for (const auto& line : parsed.lines)
      if (line.marker_id)
        if (const auto* w = m.written(*line.marker_id); w && (!copy_of || *copy_of < w->born))
          copy_of = w->born;
  auto in_copy = [&](Stamp s) { return copy_of && surely_by(s, *copy_of); };
  // A line as the store wrote it for the item in the write the save came from, or, without that
  // write, as it once wrote it before a later change the person's copy may not have had, holds
  // nothing new.
  auto stale = [&](const Written& w, const markdown::Line& line) {
    const auto key = line_key(line.kind, line.text);
    if (exact) {
      if (auto was = line_in(w, *exact)) return *was == key;
      // Changed more often since that write than lines are kept: what the copy held is older
      // than every kept change, which stays.
      if (held_unkept(w, *exact)) return true;
    }
    for (std::size_t i = 0; i < w.texts.size(); ++i)
      if (w.texts[i].first == key) return i + 1 == w.texts.size() || !in_copy(w.texts[i + 1].second);
    return false;
  };
  // Items another line names by its marker: a line that lost its marker is not theirs.
  std::set<std::string_view> named;
  for (const auto& line : parsed.lines)
    if (line.marker_id && known.contains(*line.marker_id)) named.insert(*line.marker_id);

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
        if (const auto* w = m.written(it->first); w && stale(*w, line)) continue;
        auto update = db_.prepare("UPDATE items SET content = ?2, kind = ?3, updated_at = ?4 WHERE id = ?1");
        if (!update) return fail(std::move(update.error()));
        for (auto r :
             {update->bind(1, std::string_view(it->first)), update->bind(2, std::string_view(content)),
              update->bind(3, line.kind.word()), update->bind(4, now)})
          if (!r) return fail(std::move(r.error()));
        if (auto r = update->run(); !r) return fail(std::move(r.error()));
        continue;
      }
      // An item an app or the Hub took out since the copy: its old line does not bring it back.
      if (const auto* w = m.written(*line.marker_id); w && stale(*w, line)) continue;
    }
    // A line that lost its marker but still reads as a known item keeps that item: one no other
    // line holds, of the line's own section first.
    const std::string* match = nullptr;
    int best = 0;
    for (const auto& [id, item] : known) {
      if (!detail::ascii_iequal(item.content, content)) continue;
      const bool free = !seen.contains(id) && !named.contains(id);
      const int rank = free ? (item.kind == line.kind ? 3 : 2) : 1;
      if (rank > best) match = &id, best = rank;
    }
    if (match) {
      seen.insert(*match);
      continue;
    }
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
  // A missing line deletes its item only when the person's copy held the item as it now reads:
  // the write the save came from held it so, or, without that write, the copy surely did. When
  // unsure the item stays (a line removed for good can be removed again).
  if (parsed.header) {
    for (const auto& [id, item] : known) {
      if (seen.contains(id)) continue;
      const auto key = line_key(item.kind, item.content);
      auto w = m.items.find(id);
      if (w == m.items.end()) continue;
      const bool held = exact ? line_in(w->second, *exact) == key
                              : in_copy(w->second.born) && w->second.texts.back().first == key &&
                                    in_copy(w->second.texts.back().second);
      if (!held) continue;
      auto remove = db_.prepare("DELETE FROM items WHERE id = ?1");
      if (!remove) return fail(std::move(remove.error()));
      if (auto r = remove->bind(1, std::string_view(id)); !r) return fail(std::move(r.error()));
      if (auto r = remove->run(); !r) return fail(std::move(r.error()));
      auto revive = db_.prepare("UPDATE items SET superseded_by = NULL WHERE superseded_by = ?1");
      if (!revive) return fail(std::move(revive.error()));
      if (auto r = revive->bind(1, std::string_view(id)); !r) return fail(std::move(r.error()));
      if (auto r = revive->run(); !r) return fail(std::move(r.error()));
      taken.removed.insert(id);
    }
  }
  if (auto r = tx->commit(); !r) return fail(std::move(r.error()));
  // The person's removals are theirs: a line they bring back is a new item.
  for (const auto& id : taken.removed) m.items.erase(id);
  return {};
}

}  // namespace engine_core::memory
