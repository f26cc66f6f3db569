#pragma once
// What all MCP servers together may hold of the engine's memory: their big messages while
// they are read and handled, and the tool lists the engine keeps.
#include <io/detail/wait_list.hpp>

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace engine_core::mcp {

// Bytes held by big stdout lines and the messages read from them, all servers together.
inline constexpr std::size_t kMessageBudget = 96 * 1024 * 1024;
// What the tool lists of all servers together may keep.
inline constexpr std::size_t kMaxAllTools = 20'000;
inline constexpr std::size_t kMaxAllToolBytes = 32 * 1024 * 1024;

class MessageBudget;

// A share of the message budget, given back when it goes (from any thread).
class BudgetShare {
 public:
  BudgetShare() = default;
  BudgetShare(BudgetShare&& o) noexcept;
  BudgetShare& operator=(BudgetShare&& o) noexcept;
  ~BudgetShare();
  std::size_t bytes() const { return bytes_; }
  // Gives back `less` of it now.
  void give_back(std::size_t less);

 private:
  friend class MessageBudget;
  std::shared_ptr<MessageBudget> budget_;
  std::size_t bytes_ = 0;
};

// A line waits to grow (and a message to be built) until its bytes fit beside what the
// others hold. Were every other byte held by a waiter, nobody would give any back: then the
// taker goes past the budget by its own message instead. All held is thus at most the
// budget and one message.
class MessageBudget : public std::enable_shared_from_this<MessageBudget> {
 public:
  explicit MessageBudget(std::size_t capacity) : capacity_(capacity), core_(std::make_shared<Core>()) {}
  std::size_t capacity() const { return capacity_; }
  std::size_t held() const;

  // Adds `more` to `share` once it fits; false (nothing taken) when the share would pass
  // the whole budget.
  boost::asio::awaitable<bool> take(BudgetShare& share, std::size_t more);

 private:
  friend class BudgetShare;
  struct Core {
    std::mutex mu;
    io::detail::WaitList waiters;
    std::size_t held = 0, waiting = 0;  // all shares; those of takers that wait
    std::uint64_t gives = 0;
  };
  void give(std::size_t bytes);
  const std::size_t capacity_;
  std::shared_ptr<Core> core_;
};

// What all servers' tool lists keep, in tools and in bytes of names, descriptions and schemas.
class ToolLedger {
 public:
  ToolLedger(std::size_t max_tools, std::size_t max_bytes) : max_tools_(max_tools), max_bytes_(max_bytes) {}
  std::size_t max_tools() const { return max_tools_; }
  std::size_t max_bytes() const { return max_bytes_; }
  // Takes the longest head of `sizes` (one per tool) that fits beside what the others keep,
  // counting `credit` (a list about to be replaced) as free; its length.
  std::size_t take(const std::vector<std::size_t>& sizes, std::size_t credit_tools, std::size_t credit_bytes,
                   std::size_t& bytes);
  void give(std::size_t tools, std::size_t bytes);
  std::size_t tools_held() const;

 private:
  const std::size_t max_tools_, max_bytes_;
  mutable std::mutex mu_;
  std::size_t tools_ = 0, bytes_ = 0;  // under mu_
};

struct Tool {
  std::string name;
  std::optional<std::string> description;
  std::optional<nlohmann::json> input_schema;
};

// A server's kept tools, shared and never changed: copying a record's state copies no tool.
// Their share of the ledger goes back when the last copy goes.
class ToolList {
 public:
  ToolList() = default;
  ToolList(std::vector<Tool> tools, std::shared_ptr<ToolLedger> ledger, std::size_t bytes);
  std::size_t size() const { return kept_ ? kept_->tools.size() : 0; }
  bool empty() const { return size() == 0; }
  const Tool& operator[](std::size_t i) const { return kept_->tools[i]; }
  const Tool* begin() const { return kept_ ? kept_->tools.data() : nullptr; }
  const Tool* end() const { return kept_ ? kept_->tools.data() + kept_->tools.size() : nullptr; }
  std::size_t bytes() const { return kept_ ? kept_->bytes : 0; }
  void clear() { kept_.reset(); }

 private:
  struct Kept {
    Kept(std::vector<Tool> t, std::shared_ptr<ToolLedger> l, std::size_t b)
        : tools(std::move(t)), ledger(std::move(l)), bytes(b) {}
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    std::vector<Tool> tools;
    std::shared_ptr<ToolLedger> ledger;
    std::size_t bytes = 0;
    ~Kept();
  };
  std::shared_ptr<const Kept> kept_;
};

}  // namespace engine_core::mcp
