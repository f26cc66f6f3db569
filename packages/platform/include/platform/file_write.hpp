#pragma once
// The one way the engine writes a file whole: a temporary file of its own beside the target,
// filled, flushed and renamed over it.
#include <filesystem>
#include <string_view>

struct stat;

namespace platform::file_write {

// Opens `tmp` as a new, empty file with `mode`: whatever is already there (a leftover of a
// crash, or a link planted to make the write land elsewhere) is removed first, and the file
// is created with O_EXCL|O_NOFOLLOW, so nothing is ever written through a link. A folder
// there fails the write (it may hold what someone wants) until remove_leftover clears it at
// the next start. The descriptor, or minus the error number.
int open_fresh(const std::filesystem::path& tmp, unsigned mode);

// Writes all of `content` to `tmp` (opened with open_fresh), flushes it to the disk when
// `sync`, and closes it; on failure the temporary file is removed. 0, or the error number.
int write_fresh(const std::filesystem::path& tmp, std::string_view content, unsigned mode, bool sync = true);

// write_fresh, then renames `tmp` over `path`; on failure the old file stays. 0, or the
// error number. A file that set_aside could not move is never written over: its move is
// tried again first, and its error number is the answer while it still fails.
int replace_whole(const std::filesystem::path& path, const std::filesystem::path& tmp,
                  std::string_view content, unsigned mode, bool sync = true);

// How many set-aside copies of one file are kept at most: a file damaged again and again
// cannot fill its folder. Past them a set-aside fails (EEXIST) and the file stays.
inline constexpr unsigned kMaxSetAsides = 200;

// The name of the `n`th set-aside copy of `path` (n from 1): "<path>.bad", then
// "<path>.2.bad", "<path>.3.bad" ...
std::filesystem::path set_aside_name(const std::filesystem::path& path, unsigned n);

// Moves a file that exists but does not read to the first free set-aside name, so the next
// write cannot destroy it; an earlier copy is never replaced (it may be the only one of what
// the user had), not even by a race. 0 when it was moved (its new name in `kept_as`) or
// nothing is there; else the error number, and replace_whole then refuses to write over
// `path` until a later move succeeds.
int set_aside(const std::filesystem::path& path, std::filesystem::path* kept_as = nullptr);

namespace detail {
// set_aside's move where the file system takes no RENAME_NOREPLACE (NFS): a hard link (an
// empty folder of its own for a folder) claims `to`, failing with EEXIST when it is taken,
// before `from` goes. 0, or the error number.
int move_without_noreplace(const char* from, const char* to);
}  // namespace detail

// Told of every file the engine's writers replace or remove: a file that still has another
// name (a hard link made elsewhere, perhaps in the very instant before) keeps its old bytes
// under that name, and whoever keeps the identities of the engine's own files must go on
// counting it. Called on the writer's thread, possibly under its store's lock.
class ReplaceWatch {
 public:
  virtual ~ReplaceWatch() = default;
  // Before: the regular file at `path` (status `st`, not followed; open as `fd`, a path-only
  // descriptor) may lose that name. True when the watch wants to hear how it ended.
  virtual bool losing(const std::filesystem::path& path, const struct ::stat& st, int fd) = 0;
  // After: the name went (`gone`) or stayed; the file has `names` names left.
  virtual void lost(const std::filesystem::path& path, const struct ::stat& st, int fd, bool gone,
                    unsigned long names) = 0;
  // A rename put a new file at `path`.
  virtual void replaced(const std::filesystem::path& path) = 0;
};

// Installs the watch for the process (nullptr: none); it must outlive every write.
void set_replace_watch(ReplaceWatch* watch);

// Around every rename over `path` and every removal of it, made before the change: tells the
// watch of the file that loses the name, and after the change whether it lives on elsewhere.
// Costs an lstat and a path-only open when a watch is installed, nothing otherwise.
class NameLoss {
 public:
  explicit NameLoss(const std::filesystem::path& path);
  ~NameLoss();  // as done(false) when done was not called
  NameLoss(const NameLoss&) = delete;
  NameLoss& operator=(const NameLoss&) = delete;
  // `gone`: the rename or removal happened. `renamed`: a rename put a new file at the path.
  void done(bool gone, bool renamed = false);

 private:
  std::filesystem::path path_;
  ReplaceWatch* watch_ = nullptr;
  int fd_ = -1;
  bool told_ = false;
  struct ::stat* st_ = nullptr;
};

// Removes the file or link at `path` as NameLoss sees it; 0 or the error number.
int remove_name(const std::filesystem::path& path);

// Removes what a crash or a hand left at the temporary name `tmp`: a file, a link, an empty
// folder; a folder with something in it is set aside as set_aside does. Only while no writer of
// that name runs.
void remove_leftover(const std::filesystem::path& tmp);

// remove_leftover for every temporary name ("*.tmp") in `folder`, not in its sub-folders.
// Only for a folder of the engine's own whose writers are not running yet.
void remove_leftover_tmp(const std::filesystem::path& folder);

// Makes an existing folder (never a link) private (0700): one made by an older version, or by
// hand, may be open to every user. Anything else is left as it is.
void make_private_dir(const std::filesystem::path& folder);

}  // namespace platform::file_write
