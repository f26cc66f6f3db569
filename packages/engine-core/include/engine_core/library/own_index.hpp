#pragma once
// The identities of the engine's own files, kept so that asking costs a lookup. A hard link
// has a harmless name, and a mount can show the same file under another path, so the
// engine's files are known by device and inode too: every regular file of the engine's
// places, found by one walk off the request path and kept current by watching their folders
// (the engine's own writes and anyone else's), and every file that lost its name in the
// places while another name still held it (that name keeps the old bytes). Those are noted
// on disk as well, so a restart still knows them.
#include <platform/file_write.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

struct stat;

namespace engine_core::library {

// The engine's places as resolved paths, each ending in "/": the data root but for the
// folders the library scans, the places outside it (the secret store), and where links in
// them lead (a folder of the engine's moved to another disk, a file linked in).
struct Places {
  std::string root;
  std::vector<std::string> open;    // as written below the root, and where each resolves
  std::vector<std::string> others;  // sealed: nothing in them is ever the user's
  std::vector<std::string> linked;  // where links at the data root lead

  static Places of(const std::filesystem::path& root, const std::vector<std::filesystem::path>& others);
  // Whether a fully resolved path lies in them (the system's places count too).
  bool hold(std::string_view real) const;
  // Whether a path lies in one of the scanned folders, whose files are not the engine's.
  bool open_folder(std::string_view real) const;
};

// What tells a file from a later one given the same inode number: its birth time in
// nanoseconds, 0 when the file system keeps none, and its modification time.
struct FileTimes {
  std::uint64_t birth = 0;
  std::uint64_t modified = 0;
  bool read = false;
};
// From an open descriptor (any kind, a path-only one too), or from a path (links followed)
// that must still name the inode `ino`.
FileTimes times_of(int fd);
FileTimes times_of(const std::filesystem::path& p, ino_t ino);

class OwnIndex final : public platform::file_write::ReplaceWatch {
 public:
  // The most noted files kept (the newest); older notes are dropped from memory and disk.
  static constexpr std::size_t kMaxNotes = 10'000;
  // The most places links may add.
  static constexpr std::size_t kMaxLinkedPlaces = 64;

  // `root` and `others` as for Places; the notes of files that lost their name live in
  // <root>/engine/replaced/, one empty file "<device>-<inode>-<birth>" (or "-m<modified>"
  // where the file system keeps no birth time) each, read here.
  OwnIndex(std::filesystem::path root, std::vector<std::filesystem::path> others);
  ~OwnIndex() override;
  OwnIndex(const OwnIndex&) = delete;
  OwnIndex& operator=(const OwnIndex&) = delete;

  // Walks the places, once: blocking work. A call while another walks waits for that walk;
  // later calls return at once.
  void build();
  bool built() const { return built_.load(std::memory_order_acquire); }
  // A descriptor that reads as ready while `pump` has something to take in; -1 without one.
  int ready_fd() const { return epoll_; }
  // Takes in what changed: the watched folders' news, walks of folders that appeared, and a
  // new walk when the last can no longer be trusted (news lost, or many files gone since).
  // Blocking work, for one background task.
  void pump();
  // Whether some folders could not be watched (or nothing can be): only walks now and then
  // see what others change there.
  bool partial() const { return partial_.load(std::memory_order_relaxed); }
  // Asks the next pump for a new walk.
  void walk_again();
  // The places links in the engine's places lead to, each ending in "/".
  std::vector<std::string> linked_places() const;

  // Whether the regular file of status `st` is one of the engine's own files, under any
  // name: once walked, any file it knows; before, a file the engine noted, and a file with
  // more than one name waits for the walk. A match is confirmed by `times` (so a freed inode
  // number given to a new file does not count). `fresh`: news not taken in yet is read first
  // for every file (a file about to be handed out), not only for one with more than one name.
  // Never walks a folder but the first time.
  bool holds(const struct ::stat& st, const std::function<FileTimes()>& times, bool fresh);

  // platform::file_write::ReplaceWatch
  bool losing(const std::filesystem::path& path, const struct ::stat& st, int fd) override;
  void lost(const std::filesystem::path& path, const struct ::stat& st, int fd, bool gone,
            unsigned long names) override;
  void replaced(const std::filesystem::path& path) override;

  struct Figures {
    std::size_t files = 0;     // identities kept (some may be of files gone since)
    std::size_t folders = 0;   // folders watched
    std::size_t replaced = 0;  // noted files counted
    std::uint64_t walks = 0;   // whole walks made
  };
  Figures figures() const;

 private:
  struct Entry {
    std::uint64_t ino = 0;
    std::uint32_t dev = 0;   // a slot of devs_
    std::uint32_t born = 0;  // a digest of the birth (or noted modification) time; 0 when unknown
    bool operator==(const Entry&) const = default;
    auto operator<=>(const Entry&) const = default;
  };
  using Key = std::pair<std::uint64_t, std::uint32_t>;  // inode, device slot
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  // Inode and device to the digests seen with them.
  using Set = std::unordered_multimap<Key, std::uint32_t, KeyHash>;
  struct Found {
    dev_t dev;
    ino_t ino;
    std::uint64_t born;
  };
  struct Note {
    std::int64_t at;  // when noted (the note file's time), seconds
    Entry entry;
    std::string name;
  };

  Entry entry_of(dev_t dev, ino_t ino, std::uint64_t born);
  static void put(Set& set, const Entry& e);
  static void drop(Set& set, const Entry& e);
  void matches(dev_t dev, ino_t ino, bool all, bool linked, std::vector<std::uint32_t>& out) const;
  // Under the lock, shared will do: whether a place missing at the walk is there now.
  bool missing_appeared() const;
  bool news_waiting() const;
  void drain();
  void take_in(int wd, std::uint32_t mask, std::string_view name);
  void add_file(const std::string& path);
  void add_link(const std::string& path, std::vector<std::string>* walk_now);
  bool note_from_name(std::string_view name, std::int64_t at);
  void keep_note(Note note);
  void note(const std::filesystem::path& path, const struct ::stat& st, int fd);
  bool in_places(const std::filesystem::path& path) const;
  // What one folder holds: its files, links, notes and sub-folders (the scanned ones left out).
  struct Listing {
    std::size_t entries = 0;
    bool cut = false;  // stopped at its bound: the folder is to be listed again whole
    std::vector<Found> files;
    std::vector<std::string> links, folders;
    std::vector<std::pair<std::string, std::int64_t>> notes;
  };
  int watch(const std::string& dir);
  static Listing list(const std::string& dir, const Places& places, bool in_notes,
                      std::size_t most = static_cast<std::size_t>(-1));
  // Under the lock: the listing's files to `out` (or to added_), its folders to `folders`.
  void take_listing(Listing& listing, std::vector<std::string>& folders, std::vector<Entry>* out);
  // Walks a folder and everything below it that is the engine's: watches each folder, then
  // lists it; the files' identities go to `out`.
  void walk(const std::string& top, std::vector<Entry>& out);
  // Under the lock: a folder that appeared, as far as a small budget goes; the rest is pending.
  void walk_new(const std::string& top);
  void walk_all();
  // A walk that threw: unsure until a whole walk ends.
  void walk_failed();
  void wake() const;
  std::uint32_t dev_slot(dev_t dev);
  bool walk_is_due() const;
  // Under the lock: whether a file not known may be one all the same (news lost, folders or
  // places not walked yet).
  bool unsure() const;
  void look_for_missing();

  std::filesystem::path root_path_;
  std::vector<std::filesystem::path> other_paths_;

  int inotify_ = -1;
  int wake_ = -1;   // an eventfd: news for the pump
  int epoll_ = -1;  // both of the above

  // The first walk: not begun, running, done.
  std::mutex build_mu_;
  std::condition_variable built_cv_;
  int build_state_ = 0;
  std::atomic<bool> built_{false};

  mutable std::shared_mutex mu_;
  Places places_;                      // as the last walk resolved them, links' places included
  std::string notes_;                  // the notes' folder, without "/" at its end
  std::vector<dev_t> devs_;            // device of each slot
  std::vector<Entry> base_;            // sorted: the last whole walk
  Set older_;                          // found before the walk under way began
  Set added_;                          // found since
  Set replaced_;                       // noted: lost their name while another held them
  std::deque<Note> notes_kept_;        // the same, oldest first
  std::vector<std::string> relinked_;  // links found again by the whole walk under way
  bool rewalking_ = false;
  std::size_t walking_ = 0;                    // pending folders the pump is walking
  std::size_t budget_ = 0;                     // entries the news now read may still take in at once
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
