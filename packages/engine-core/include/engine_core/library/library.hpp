#pragma once
// The library: one list of everything the user made or brought in. Most of it is found by
// looking at the data folders; what cannot be found that way (registered outside files and
// the links other apps recorded) lives in <root>/library/index.json, read once at open and
// kept in memory after that. All operations but `invalidate` do blocking file work.
#include <engine_core/common/fd.hpp>
#include <engine_core/library/item.hpp>
#include <engine_core/library/own_index.hpp>
#include <platform/clock.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct stat;

namespace engine_core::library {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

// Why an edit did not happen: the caller's input or the item's state, or (`unsaved`) the
// index file could not be written, when nothing changed.
struct EditError {
  std::string message;
  bool unsaved = false;
};
template <class T>
using Edited = std::expected<T, EditError>;

// A registered outside file.
struct Registered {
  std::string id;  // 32 hexadecimal digits; the item id is "file:" + id
  std::string title;
  std::string path;
  std::string source_app;
  std::uint64_t created_at = 0;
  std::optional<std::string> preview_path;
  nlohmann::json meta;

  bool operator==(const Registered&) const = default;
};

struct IndexFile {
  std::vector<Registered> registered;              // in registration order
  std::map<std::string, std::vector<Link>> links;  // item id -> links, byte order

  bool operator==(const IndexFile&) const = default;
};

// The index as its file holds it; nothing when the text is not an index.
std::optional<IndexFile> parse_index(std::string_view text);
// The file's text: two-space pretty form, keys in declared order, absent values as null.
std::string index_text(const IndexFile& index);
// Writes <root>/library/index.json through a temporary file. Nothing, or what failed.
std::optional<std::string> write_index(const std::filesystem::path& root, const IndexFile& index);

// Records larger than this are not read: the engine's own are far smaller.
inline constexpr std::size_t kMaxRecordBytes = 16u << 20;
// Previews read from files are held whole in memory, so they are bounded too.
inline constexpr std::size_t kMaxPreviewBytes = 64u << 20;
// The index holds small records only; a bigger file is not an index.
inline constexpr std::size_t kMaxIndexBytes = 64u << 20;
// A whole file parsed as one JSON value; nothing when it cannot be read, is bigger than
// kMaxRecordBytes, or is not JSON.
std::optional<nlohmann::json> read_json(const std::filesystem::path& p);

// Modification time in Unix milliseconds, following links; 0 when unknown or before 1970.
std::uint64_t modified_ms(const std::filesystem::path& p);

// The folders the scan reads under the data root; nothing else there is ever an item.
inline constexpr std::string_view kScannedFolders[] = {"images",         "videos",        "studio/designs",
                                                       "studio/motion",  "studio/voices", "studio/models",
                                                       "design-systems", "tinkery/apps"};

// Whether a fully resolved path lies under /proc, /sys or /dev: the kernel's views of
// processes, settings and devices, which hold no file of the user's (and whose "regular"
// files, such as /proc/self/environ, are not what they seem).
bool system_place(std::string_view real);

// The engine's own files, which the library never lists, serves or hands to the backup:
// everything under the data root but the folders it scans, and the other places given (the
// secret store); the system's places count with them. Judged on fully resolved paths, so no
// link leads an item into them, and on the file's identity (the library's OwnIndex, a
// lookup), so no hard link does either.
class OwnPlaces {
 public:
  OwnPlaces(const std::filesystem::path& root, const std::vector<std::filesystem::path>& others,
            std::shared_ptr<OwnIndex> index);

  // Whether a fully resolved path lies in them.
  bool hold(std::string_view real) const { return places_.hold(real); }
  // Whether the path, every link followed, lies in them or is one of their files under another
  // name; a path that does not resolve counts as held, since there is nothing to show.
  bool hold_path(const std::filesystem::path& p) const;
  // Whether the path as written, links not followed, lies in them: the usual name of an own
  // file, whatever its folders lead to.
  bool hold_written(const std::filesystem::path& p) const;
  // Whether the file of that status is one of the own files under another name or path (a
  // hard link, another mount), or a file that lost its name in them while another name held it.
  // The file itself, read through the open descriptor `fd` (whose status `st` is) or the path
  // `p` (links followed), confirms a match. With a descriptor, or `fresh`, the file is about to
  // be handed out: news not taken in yet is read first.
  bool hold_file(const struct ::stat& st, int fd) const;
  bool hold_file(const struct ::stat& st, const std::filesystem::path& p, bool fresh = false) const;

 private:
  Places places_;
  std::shared_ptr<OwnIndex> index_;
};

// The path with every link followed; nothing when it does not resolve.
std::optional<std::string> resolved(const std::filesystem::path& p);
// Where an open descriptor landed, every link as it was at the open (nothing resolved by path
// later); nothing when the system does not say.
std::optional<std::string> landed(int fd);
// Where something made at `p` would land: the deepest part of it that exists, every link
// followed, then the rest as written ("." and ".." taken lexically; what is made there is new,
// so no link stands in it). Nothing when not even its first part resolves.
std::optional<std::string> landing(const std::filesystem::path& p);

inline constexpr std::string_view kOwnFile =
    "This file belongs to the engine and cannot be added to the library.";
inline constexpr std::string_view kSystemFile =
    "Files under /proc, /sys and /dev are not files on a disk and cannot be added to the library.";
inline constexpr std::string_view kNotRegular =
    "Only a regular file or a folder can be added to the library.";
inline constexpr std::string_view kPreviewNotRegular = "The preview must be a regular file.";

using Snapshot = std::shared_ptr<const std::vector<Item>>;

// The matches of a query, pointing into the snapshot they keep alive.
struct Listing {
  Snapshot snapshot;
  std::vector<const Item*> items;
};

struct FileRef {
  files::Fd fd;  // open for reading: what is sent from it is the file that was checked
  std::string mime;
};

// Why a file is not handed out: where it lies (`own`: the engine's own places, /proc, /sys or
// /dev, or outside the folder it belongs in), or the system's words.
struct Refused {
  bool own = false;
  std::string text;
  bool too_big = false;  // only from reads with a bound
};

// How far a checked open inside a folder follows links: only while they stay in the folder,
// or not at all at the file's own name.
enum class Links { inside, none };

struct PreviewData {
  std::string bytes;
  std::string mime;
};

class Library {
 public:
  using Log = std::function<void(std::string_view)>;
  // A built list is served for this long, on the monotonic clock.
  static constexpr std::chrono::seconds kCacheFor{3};

  // Opens the library at `root` (the data root in the engine); never fails, creates nothing.
  // An index file that does not read is set aside as index.json.bad (one line to `log`).
  // `sealed` names the engine's places outside the root (the secret store).
  static std::shared_ptr<Library> at(std::filesystem::path root, Log log = {},
                                     std::shared_ptr<const platform::Clock> clock = platform::system_clock(),
                                     std::vector<std::filesystem::path> sealed = {});

  Library(std::filesystem::path root, IndexFile index, std::shared_ptr<const platform::Clock> clock,
          std::vector<std::filesystem::path> sealed = {});

  const std::filesystem::path& root() const { return root_; }

  // Every item, newest first: the cached list while it is young, else a new scan. The
  // snapshot is shared and never changes.
  Snapshot all() const;
  // Drops the cached list; cheap, from any thread.
  void invalidate() const;
  // The engine's own places as they are now (the root or the store may appear or move).
  OwnPlaces own_places() const;
  // The identities of the engine's own files: the engine walks it once at start and pumps its
  // news from a background task; without that, the first check that needs it walks.
  const std::shared_ptr<OwnIndex>& own_index() const { return own_index_; }

  // The first (newest) item of that id.
  std::optional<Item> get(std::string_view id) const;
  // The item's file, open, when it is a regular file outside the engine's own places, with its
  // type or "application/octet-stream". Checked again at each call: a file can become a link.
  std::optional<FileRef> file(std::string_view id) const;
  std::optional<PreviewData> preview(std::string_view id) const;
  // Items of that kind, from that app (byte for byte) and whose title or meta.prompt holds
  // the query (trimmed, Unicode lower case); an absent or blank filter keeps everything.
  Listing list(std::optional<Kind> kind, std::optional<std::string_view> app,
               std::optional<std::string_view> q) const;

  // Removes the item's files by its kind (a registered file itself is never touched), then
  // its links. Failure: the operating system's text for the removal that decides, or the
  // index that could not be written (a registration then stays).
  Edited<void> delete_item(std::string_view id);
  // Records a link, replacing earlier ones of the same app and target; nothing changes when
  // the index cannot be written.
  Edited<void> add_link(std::string_view id, Link link);
  // Whether the path, every link followed, lies in the engine's own places (or is gone), or
  // is one of the engine's files under another name.
  bool own_file(const std::filesystem::path& p) const;
  // Opens the file at `p` (links followed) for reading, then checks what was opened: a regular
  // file outside the engine's own places, judged by the path of the open descriptor itself and
  // by its identity. Every read of an item's bytes that serves or uploads them opens here, and
  // reads only through the descriptor: a link swapped in at `p` afterwards changes nothing.
  std::expected<files::Fd, Refused> open_outside_own(const std::filesystem::path& p) const;
  // The bytes of that file, opened as open_outside_own does; more than `max_bytes` is refused.
  std::expected<std::string, Refused> read_outside_own(const std::filesystem::path& p,
                                                       std::size_t max_bytes) const;
  // As open_outside_own, for a file that belongs in `folder` (a store's folder, a watched one):
  // what was opened must also lie inside the folder as it resolves now, so no link leads out
  // of it; with Links::none, a link at the file's own name is refused too.
  std::expected<files::Fd, Refused> open_within(const std::filesystem::path& folder,
                                                const std::filesystem::path& p,
                                                Links links = Links::inside) const;
  // The bytes of that file, opened as open_within does; more than `max_bytes` is refused.
  std::expected<std::string, Refused> read_within(const std::filesystem::path& folder,
                                                  const std::filesystem::path& p, std::size_t max_bytes,
                                                  Links links = Links::inside) const;
  // Registers an outside file (or folder) at an absolute path; replaces a registration of
  // the same path. A path or preview that leads into the engine's own places, by a link or
  // as a hard link, fails with kOwnFile; one under /proc, /sys or /dev with kSystemFile; a
  // path that is neither a regular file nor a folder with kNotRegular, and an existing
  // preview that is not a regular file with kPreviewNotRegular. Nothing is registered when
  // the index cannot be written.
  Edited<Item> register_file(std::string_view title, std::string_view path, std::string_view source_app,
                             std::optional<std::string> preview_path, nlohmann::json meta);

 private:
  std::vector<Item> scan() const;
  void scan_registered(const OwnPlaces& own, std::vector<Item>& out) const;
  void attach_links(std::vector<Item>& items) const;
  // Under the index lock: changes a copy of the index and, when `change` says so, writes it
  // and only then keeps it; then drops the cached list.
  template <class F>
  Edited<void> edit_index(F&& change);

  std::filesystem::path root_;
  std::shared_ptr<const platform::Clock> clock_;
  std::vector<std::filesystem::path> sealed_;
  std::shared_ptr<OwnIndex> own_index_;

  // A built list and where each id first occurs in it (lookups of media stay cheap).
  // The lower-case title and meta.prompt of every item, folded once per built list so
  // that text queries only search: item i's are folded[at[2i]..at[2i+1]) and
  // folded[at[2i+1]..at[2i+2]) (empty for no prompt).
  struct Folded {
    std::string text;
    std::vector<std::size_t> at;
    std::string_view title(std::size_t i) const { return slice(2 * i); }
    std::string_view prompt(std::size_t i) const { return slice(2 * i + 1); }
    std::string_view slice(std::size_t k) const {
      return std::string_view(text).substr(at[k], at[k + 1] - at[k]);
    }
  };
  struct Built {
    std::vector<Item> items;
    std::unordered_map<std::string_view, std::size_t> first;
    Folded folded;
  };
  std::shared_ptr<const Built> built() const;

  struct Cached {
    platform::Clock::Steady at;
    std::shared_ptr<const Built> list;
  };
  mutable std::mutex cache_mu_;
  mutable std::optional<Cached> cache_;
  // Raised by every invalidate: a scan that began before one does not store its list.
  mutable std::uint64_t generation_ = 0;

  // Never held together with cache_mu_.
  mutable std::mutex index_mu_;
  IndexFile index_;
};

// The studio folder <root>/studio/<folder>: one item of `kind` per record, appended to `out`.
void scan_studio(const std::filesystem::path& root, const OwnPlaces& own, std::vector<Item>& out,
                 std::string_view folder, Kind kind);

}  // namespace engine_core::library
