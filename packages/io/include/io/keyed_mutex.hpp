#pragma once
// One FIFO asynchronous mutex per key, made on first use and dropped once nobody holds or
// waits for it. Writers of a file take the lock of its path for the whole write: two writes
// of one file never share its temporary file, while writes of other files go side by side.
#include <io/async_mutex.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace io {

class KeyedMutex {
  struct Entry {
    AsyncMutex mutex;
    std::size_t users = 0;  // holders and waiters; guarded by the table's mutex
  };
  struct Table {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries;
  };

  // Counts one user of an entry while it lives; the last one out drops the entry.
  class Use {
   public:
    Use() = default;
    Use(std::shared_ptr<Table> table, std::string key) : table_(std::move(table)), key_(std::move(key)) {
      std::lock_guard g(table_->mu);
      auto& slot = table_->entries[key_];
      if (!slot) slot = std::make_shared<Entry>();
      ++slot->users;
      entry_ = slot;
    }
    Use(Use&& o) noexcept = default;
    Use& operator=(Use&& o) noexcept {
      if (this != &o) {
        end();
        table_ = std::move(o.table_);
        key_ = std::move(o.key_);
        entry_ = std::move(o.entry_);
      }
      return *this;
    }
    ~Use() { end(); }
    Entry& entry() const { return *entry_; }

   private:
    void end() {
      if (!entry_) return;
      std::lock_guard g(table_->mu);
      if (--entry_->users == 0) table_->entries.erase(key_);
      entry_.reset();
    }
    std::shared_ptr<Table> table_;
    std::string key_;
    std::shared_ptr<Entry> entry_;
  };

 public:
  // Holds one key's lock; released when it goes (or by release()).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        use_ = std::move(o.use_);
        lock_ = std::move(o.lock_);
      }
      return *this;
    }
    ~Guard() { release(); }
    bool owns_lock() const { return lock_.owns_lock(); }
    void release() {
      // The lock first: the entry must outlive the mutex's hand-over to the next waiter.
      lock_.release();
      use_ = Use();
    }

   private:
    friend class KeyedMutex;
    Guard(Use use, AsyncMutex::Guard lock) : use_(std::move(use)), lock_(std::move(lock)) {}
    Use use_;  // declared first, so it outlives the lock when a Guard is destroyed
    AsyncMutex::Guard lock_;
  };

  KeyedMutex() = default;
  KeyedMutex(const KeyedMutex&) = delete;
  KeyedMutex& operator=(const KeyedMutex&) = delete;

  // Waits for the key's lock, in arrival order. A waiter cancelled while queued leaves
  // without it.
  boost::asio::awaitable<Guard> lock(std::string key) {
    Use use(table_, std::move(key));
    auto held = co_await use.entry().mutex.lock();
    co_return Guard(std::move(use), std::move(held));
  }

  // Keys held or waited for right now.
  std::size_t size() const {
    std::lock_guard g(table_->mu);
    return table_->entries.size();
  }

 private:
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

}  // namespace io
