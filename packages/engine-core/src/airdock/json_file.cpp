/*
 * Serializes JSON values and writes or reads them as files, with writes to any one path run one at
 * a time. write_json_file holds a per-path lock through both the directory creation and the atomic
 * replace, so two writers of the same file never interleave. PathLocks counts the holders and
 * waiters for each normalized path. read_json_file takes no lock.
 */
#include <engine_core/airdock/json_file.hpp>
#include <engine_core/common/files.hpp>

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

namespace engine_core::airdock {

namespace fs = std::filesystem;

namespace {

// Paths being written now, each with the number of writers holding or waiting for it; an
// entry goes when its last writer leaves, so the table never outgrows the writers.
class PathLocks {
 public:
  class Held {
   public:
    Held(PathLocks& locks, std::string key) : locks_(locks), key_(std::move(key)) { locks_.acquire(key_); }
    ~Held() { locks_.release(key_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    PathLocks& locks_;
    std::string key_;
  };

 private:
  struct Entry {
    bool busy = false;
    std::size_t users = 0;
  };
  // users rises before the wait, so release never erases an entry that someone is still waiting
  // on; the map node does not move, so e stays valid across the wait.
  void acquire(const std::string& key) {
    std::unique_lock lock(mu_);
    Entry& e = entries_[key];
    ++e.users;
    freed_.wait(lock, [&] { return !e.busy; });
    e.busy = true;
  }
  void release(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    it->second.busy = false;
    if (--it->second.users == 0) entries_.erase(it);
    // One condition serves every path, so all waiters wake and each rechecks only its own entry's
    // flag.
    freed_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable freed_;
  std::map<std::string, Entry> entries_;
};

PathLocks& path_locks() {
  static PathLocks locks;
  return locks;
}

}  // namespace

std::string pretty(const nlohmann::ordered_json& value) {
  // Invalid UTF-8 in strings is replaced instead of throwing.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, std::string> write_json_file(const fs::path& path, std::string_view text, bool sync) {
  PathLocks::Held held(path_locks(), path.lexically_normal().string());
  if (path.has_parent_path())
    if (auto err = files::create_dirs(path.parent_path()))
      return std::unexpected(fmt::format("Could not save {}: {}", path.filename().string(), *err));
  if (auto err = sync ? files::write_atomic(path, text, 0600) : files::write_atomic_unsynced(path, text, 0600))
    return std::unexpected(fmt::format("Could not save {}: {}", path.filename().string(), *err));
  return {};
}

std::optional<std::string> read_json_file(const fs::path& path) {
  return files::read_regular(path, kMaxFileBytes);
}

}  // namespace engine_core::airdock
