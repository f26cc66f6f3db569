#pragma once
// Small file helpers shared by every store.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <platform/file_read.hpp>

namespace engine_core::files {

// The most a store's file is read up to where the store sets no bound of its own: far more
// than any of them holds, and still a bound on the memory a planted file can take.
inline constexpr std::size_t kMaxStoreFileBytes = 64u << 20;

// Whole file as text, or nothing when it cannot be read or is not a regular file (a
// named pipe never blocks the read). Unbounded and following links: only for the logs the
// engine's own children write; what the engine keeps goes through read_regular.
std::optional<std::string> read_text(const std::filesystem::path& p);

// The bytes of a regular file of at most `max_bytes`. A link, a FIFO, a device or a bigger
// file gives nothing; a FIFO is opened without waiting for a writer.
std::optional<std::string> read_regular(const std::filesystem::path& p, std::size_t max_bytes);

using ReadFailure = platform::file_read::Failure;

// The bytes of a regular file of at most `max_bytes` (platform::file_read::bounded). Never
// reads more than `max_bytes` + 1 bytes, whatever the size said (a file may grow while it is
// read); a FIFO or a device is refused without waiting on it, and so is a link unless
// `follow_links`.
std::expected<std::string, ReadFailure> read_bounded(const std::filesystem::path& p, std::size_t max_bytes,
                                                     bool follow_links);

// As read_bounded, from a descriptor already open (and left open): the bytes of the regular file
// from its start, whatever the descriptor's position.
std::expected<std::string, ReadFailure> read_bounded_fd(int fd, std::size_t max_bytes);

// Writes `content` to "<path>.tmp" (created with `mode` before anything is written),
// flushes it, then renames it over `path`. On failure the old file stays and the
// result is the operating system's error text.
std::optional<std::string> write_atomic(const std::filesystem::path& p, std::string_view content,
                                        unsigned mode = 0600);

// As write_atomic without the flush to the disk: for a file rewritten many times a second
// whose last few versions a power cut may lose (it is still never seen half-written).
std::optional<std::string> write_atomic_unsynced(const std::filesystem::path& p, std::string_view content,
                                                 unsigned mode = 0600);

// Whether a write is flushed to the disk before it replaces the old file. Unflushed, it is
// still never seen half-written, but a power cut may lose it.
enum class Sync { yes, no };

// As write_atomic, through the temporary file `tmp` (beside `path`) instead of "<path>.tmp".
std::optional<std::string> write_atomic_via(const std::filesystem::path& p, const std::filesystem::path& tmp,
                                            std::string_view content, unsigned mode = 0600,
                                            Sync sync = Sync::yes);

// How many writes this process has flushed to the disk so far: what benchmarks and tests
// count to see that a busy path does not wait on the disk.
std::uint64_t flushes();

// As write_atomic, for files other processes write too: the temporary file has a name of
// its own ("<path>.<random>.tmp") and stays locked while it exists, so writers never meet
// and an abandoned one can be told from one being written.
std::optional<std::string> write_atomic_shared(const std::filesystem::path& p, std::string_view content,
                                               unsigned mode);

// A temporary file of write_atomic_shared whose writer is gone (its lock is free): removes
// it and says yes. A file being written is left alone.
bool remove_if_abandoned(const std::filesystem::path& tmp);

// Creates a folder and its parents, each new one with `mode` (private by default); folders
// already there are left as they are. Nothing on success, else the error text.
std::optional<std::string> create_dirs(const std::filesystem::path& p, unsigned mode = 0700);

// An operating-system failure as users are shown it: the system's words and the error
// number, "Permission denied (os error 13)".
std::string os_error_text(int error_number);

// Moves a file that exists but does not read to "<path>.bad", or to a later free name of its
// own when that is taken ("<path>.2.bad" ..., platform::file_write::set_aside: an earlier copy
// is never replaced), so the next write cannot destroy it. Nothing when it was moved (its new
// name in `kept_as`) or is not there; else the failure as os_error_text, and every write helper
// here then refuses to replace the file (its move is tried again first).
std::optional<std::string> set_aside_bad(const std::filesystem::path& p,
                                         std::filesystem::path* kept_as = nullptr);

// What `parse` makes of the file's bytes (read as read_regular does, up to `max_bytes`). A file
// that is there but does not read whole (a link, a FIFO, no permission, too big) or that
// `parse` refuses is set aside (set_aside_bad: when that fails it stays, and no
// write replaces it); the answer is then nothing, as for a missing file. For a store's own file
// under the lock of its writes: a file set aside after another writer replaced it would be lost.
template <class Parse>
auto read_or_set_aside(const std::filesystem::path& p, std::size_t max_bytes, Parse parse)
    -> decltype(parse(std::string_view{})) {
  if (auto text = read_regular(p, max_bytes))
    if (auto read = parse(std::string_view(*text))) return read;
  (void)set_aside_bad(p);
  return {};
}

// Before `p` is written over whole: a file there that does not read whole, or whose bytes
// `readable` refuses, is set aside as read_or_set_aside does, under the same lock as the write.
template <class Readable>
void set_aside_unreadable(const std::filesystem::path& p, std::size_t max_bytes, Readable readable) {
  auto text = read_regular(p, max_bytes);
  if (!text || !readable(std::string_view(*text))) (void)set_aside_bad(p);
}

// Creates the folders above `path` (0700 where new); a failure is quoted as os_error_text.
std::optional<std::string> create_parent_dirs(const std::filesystem::path& p);

// Creates the folders above `path` (0700 where new), then writes it whole as write_atomic_via
// does, through `tmp`. A failure is quoted as os_error_text; the old file then stays.
std::optional<std::string> save_whole(const std::filesystem::path& p, const std::filesystem::path& tmp,
                                      std::string_view content, unsigned mode = 0600);

}  // namespace engine_core::files
