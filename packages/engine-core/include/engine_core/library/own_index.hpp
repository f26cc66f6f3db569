#pragma once
// The identities of the engine's own files, kept so that asking costs a lookup. A hard link
// has a harmless name, so the engine's files are known by device and inode too: every regular
// file of the engine's places, found by one walk off the request path and kept current by
// watching their folders (the engine's own writes and anyone else's), and every file the
// engine replaced while it still had another name: that name keeps the old bytes. Those are
// noted on disk as well, so a restart still knows them.
#include <platform/file_write.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/types.h>

struct stat;

namespace engine_core::library {

// The engine's places as resolved paths, each ending in "/": the data root but for the
// folders the library scans, and the places outside it (the secret store).
struct Places {
  std::string root;
  std::vector<std::string> open;
  std::vector<std::string> others;

  static Places of(const std::filesystem::path& root, const std::vector<std::filesystem::path>& others);
  // Whether a fully resolved path lies in them (the system's places count too).
  bool hold(std::string_view real) const;
  // Whether a fully resolved folder is one of the scanned folders, whose files are not the engine's.
  bool open_folder(std::string_view real) const;
};

// The birth time of a file in nanoseconds since 1970, 0 when its file system keeps none or it
// cannot be read: from an open descriptor, or from a path (links followed) that must still
// name the inode `ino`.
std::uint64_t birth_of(int fd);
std::uint64_t birth_of(const std::filesystem::path& p, ino_t ino);

class OwnIndex final : public platform::file_write::ReplaceWatch {
 public:
  // The most replaced files noted on disk; past it they are still counted until the engine stops.
  static constexpr std::size_t kMaxNotes = 10'000;

  // `root` and `others` as for Places; the notes of replaced files live in
  // <root>/engine/replaced/, one empty file "<device>-<inode>-<birth>" each.
  OwnIndex(std::filesystem::path root, std::vector<std::filesystem::path> others);
  ~OwnIndex() override;
  OwnIndex(const OwnIndex&) = delete;
  OwnIndex& operator=(const OwnIndex&) = delete;

  // Walks the places, once: blocking work. A call while another walks waits for that walk;
  // later calls return at once. `holds` calls it when it needs the walk's result.
  void build();
  // A descriptor that reads as ready while `pump` has something to take in; -1 without one.
  int ready_fd() const { return epoll_; }
  // Takes in what changed: the watched folders' news, walks of folders that appeared, and a
  // new walk when the last can no longer be trusted (news lost, or many files gone since).
  // Blocking work, for one background task.
  void pump();
  // Whether a new walk is worth making without news: some folders could not be watched.
  bool partial() const { return partial_.load(std::memory_order_relaxed); }
  // Asks the next pump for a new walk.
  void walk_again();

  // Whether the regular file of status `st` is one of the engine's own files under any name.
  // Only a file with more than one name, or one the engine noted as replaced, can be; a match
  // is confirmed by `birth`, the file's birth time (so a freed inode number given to a new
  // file does not count). Never walks a folder; waits for the first walk when it has not ended.
  bool holds(const struct ::stat& st, const std::function<std::uint64_t()>& birth);

  // platform::file_write::ReplaceWatch
  void replacing(const std::filesystem::path& path, const struct ::stat& old) override;
  void replaced(const std::filesystem::path& path) override;

  struct Figures {
    std::size_t files = 0;     // identities kept (some may be of files gone since)
    std::size_t folders = 0;   // folders watched
    std::size_t replaced = 0;  // replaced files counted
    std::uint64_t walks = 0;   // whole walks made
  };
  Figures figures() const;

 private:
  struct Entry {
    std::uint64_t ino = 0;
    std::uint32_t dev = 0;   // a slot of devs_
    std::uint32_t born = 0;  // a digest of the birth time; 0 when unknown
    bool operator==(const Entry&) const = default;
    auto operator<=>(const Entry&) const = default;
  };
  using Key = std::pair<std::uint64_t, std::uint32_t>;  // inode, device slot
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  // Inode and device to the birth digests seen with them.
  using Set = std::unordered_multimap<Key, std::uint32_t, KeyHash>;
  struct Found {
    dev_t dev;
    ino_t ino;
    std::uint64_t born;
  };

  Entry entry_of(dev_t dev, ino_t ino, std::uint64_t born);
  static void put(Set& set, const Entry& e);
  void matches(dev_t dev, ino_t ino, bool linked, std::vector<std::uint32_t>& out) const;
  void drain();
  bool news_waiting() const;
  void take_in(int wd, std::uint32_t mask, std::string_view name);
  void add_file(const std::string& path);
  void note_from_name(std::string_view name);
  // Walks a folder and everything below it that is the engine's: watches each folder, then
  // lists it; the files' identities go to `out`.
  void walk(const std::string& top, const Places& places, const std::string& notes, std::vector<Entry>& out);
  void walk_all();
  void wake() const;
  std::uint32_t dev_slot(dev_t dev);
  bool walk_is_due() const;

  std::filesystem::path root_path_;
  std::vector<std::filesystem::path> other_paths_;

  int inotify_ = -1;
  int wake_ = -1;   // an eventfd: news for the pump
  int epoll_ = -1;  // both of the above

  // The first walk: not begun, running, done.
  std::mutex build_mu_;
  std::condition_variable built_cv_;
  int build_state_ = 0;

  mutable std::shared_mutex mu_;
  Places places_;                              // as the last walk resolved them
  std::string notes_;                          // the notes' folder, without "/" at its end
  std::vector<dev_t> devs_;                    // device of each slot
  std::vector<Entry> base_;                    // sorted: the last whole walk
  Set older_;                                  // found before the walk under way began
  Set added_;                                  // found since
  Set replaced_;                               // replaced while they had another name
  std::unordered_map<int, std::string> dirs_;  // watch -> folder
  std::vector<std::string> pending_;           // folders that appeared, to walk
  std::vector<std::string> missing_;           // places that were not there at the last walk
  bool walk_due_ = false;
  bool lost_news_ = false;  // until the next whole walk has ended, an unknown file may be one
  std::uint64_t overflows_ = 0;
  std::uint64_t gone_ = 0;  // names gone or replaced since the last whole walk
  std::uint64_t walks_ = 0;
  std::atomic<bool> any_replaced_{false};
  std::atomic<bool> any_missing_{false};
  std::atomic<bool> partial_{false};
};

}  // namespace engine_core::library
