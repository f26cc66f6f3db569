/*
 * Holds back memory and tool counts against fixed limits. A BudgetShare records the bytes one
 * holder took from a MessageBudget and gives them back when it is moved over or destroyed.
 * MessageBudget::take makes the calling coroutine wait until the bytes fit, and each give wakes
 * the waiters. ToolLedger hands out the longest run of tools that fits both its count and byte
 * limits. The ledger gets them back when the last ToolList sharing its Kept goes away.
 */
#include <engine_core/mcp/bounds.hpp>

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace engine_core::mcp {

namespace asio = boost::asio;

// The source is left holding zero bytes, so its destructor gives nothing back twice.
BudgetShare::BudgetShare(BudgetShare&& o) noexcept
    : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}

// This share's own bytes go back to its old budget before it takes over the other's budget and
// bytes.
BudgetShare& BudgetShare::operator=(BudgetShare&& o) noexcept {
  if (this != &o) {
    give_back(bytes_);
    budget_ = std::move(o.budget_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

BudgetShare::~BudgetShare() { give_back(bytes_); }

// Gives back at most what the share holds. A share that never took anything has no budget and
// gives nothing.
void BudgetShare::give_back(std::size_t less) {
  less = std::min(less, bytes_);
  if (less == 0 || !budget_) return;
  bytes_ -= less;
  budget_->give(less);
}

std::size_t MessageBudget::held() const {
  std::lock_guard g(core_->mu);
  return core_->held;
}

// Fails at once when the share alone would pass the capacity: with capacity 100, 30 held and 80
// more, 110 can never fit.
asio::awaitable<bool> MessageBudget::take(BudgetShare& share, std::size_t more) {
  if (share.bytes() + more > capacity_) co_return false;
  auto core = core_;
  const std::size_t own = share.bytes();
  bool waiting = false;
  auto fits = [&] {
    if (core->held + more <= capacity_) return true;
    // When every other byte held is a waiter's, nobody would give any back: this one goes
    // past the budget, by at most its own message, rather than wait for ever.
    return core->held - core->waiting - (waiting ? 0 : own) == 0;
  };
  // Checks under the lock and records the give count it saw. It then parks until a give changes
  // that count, and checks again.
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard g(core->mu);
      if (fits()) {
        core->held += more;
        if (waiting) core->waiting -= own;
        break;
      }
      // The share's bytes count as a waiter's only once, however many times the loop goes round.
      if (!waiting) {
        waiting = true;
        core->waiting += own;
      }
      seen = core->gives;
    }
    try {
      co_await io::detail::park(core, [c = core.get(), seen] { return c->gives != seen; });
    } catch (...) {
      // A wait ended early (the reader was cancelled) no longer counts as a waiter's bytes.
      std::lock_guard g(core->mu);
      core->waiting -= std::min(own, core->waiting);
      ++core->gives;
      core->waiters.wake_all();
      throw;
    }
  }
  // The first successful take ties the share to this budget, so its destructor knows where to give
  // back.
  if (!share.budget_) share.budget_ = shared_from_this();
  share.bytes_ += more;
  co_return true;
}

// Never lets held drop below zero. Every give bumps the count that parked takers wait on.
void MessageBudget::give(std::size_t bytes) {
  std::lock_guard g(core_->mu);
  core_->held -= std::min(bytes, core_->held);
  ++core_->gives;
  core_->waiters.wake_all();
}

// The caller's own earlier holdings (the credits) do not count against it. Example: max 3 tools
// and 12 bytes, 2 tools and 4 bytes held, credit 1 tool, sizes {5,5,5}: the first tool fits (4+5 ≤
// 12), the second would make 14, so it returns 1 with bytes 5.
std::size_t ToolLedger::take(const std::vector<std::size_t>& sizes, std::size_t credit_tools,
                             std::size_t credit_bytes, std::size_t& bytes) {
  std::lock_guard g(mu_);
  std::size_t others_tools = tools_ - std::min(tools_, credit_tools);
  std::size_t others_bytes = bytes_ - std::min(bytes_, credit_bytes);
  std::size_t n = 0;
  bytes = 0;
  while (n < sizes.size() && others_tools + n + 1 <= max_tools_ && others_bytes + bytes + sizes[n] <= max_bytes_)
    bytes += sizes[n++];
  tools_ += n;
  bytes_ += bytes;
  return n;
}

// Clamped at zero, so giving back more than is held cannot wrap.
void ToolLedger::give(std::size_t tools, std::size_t bytes) {
  std::lock_guard g(mu_);
  tools_ -= std::min(tools, tools_);
  bytes_ -= std::min(bytes, bytes_);
}

std::size_t ToolLedger::tools_held() const {
  std::lock_guard g(mu_);
  return tools_;
}

ToolList::ToolList(std::vector<Tool> tools, std::shared_ptr<ToolLedger> ledger, std::size_t bytes)
    : kept_(std::make_shared<const Kept>(std::move(tools), std::move(ledger), bytes)) {}

// Runs when the last ToolList sharing this Kept is gone and returns its tools and bytes to the
// ledger.
ToolList::Kept::~Kept() {
  if (ledger) ledger->give(tools.size(), bytes);
}

}  // namespace engine_core::mcp
