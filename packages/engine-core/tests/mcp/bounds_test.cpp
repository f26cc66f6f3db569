// What all MCP servers together may hold: the message budget and the tool ledger.
#include <engine_core/mcp/bounds.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
namespace mcp = engine_core::mcp;

asio::awaitable<void> take(std::shared_ptr<mcp::MessageBudget> budget, mcp::BudgetShare& share, std::size_t more,
                           bool& done) {
  done = co_await budget->take(share, more);
}

TEST(McpBudget, ATakerWaitsForAGiveUnlessEveryOtherByteIsAWaitersThenItGoesPastOnce) {
  asio::io_context ctx;
  // Kept from stopping between the steps, each of which runs what is ready.
  auto work = asio::make_work_guard(ctx);
  auto budget = std::make_shared<mcp::MessageBudget>(100);
  mcp::BudgetShare a, b, c;
  bool a_done = false, b_done = false, c_done = false;
  asio::co_spawn(ctx, take(budget, a, 60, a_done), asio::detached);
  ctx.poll();
  ASSERT_TRUE(a_done);
  // b fits beside a; c does not, and a holds its share without waiting: c waits for it.
  asio::co_spawn(ctx, take(budget, b, 30, b_done), asio::detached);
  ctx.poll();
  ASSERT_TRUE(b_done);
  asio::co_spawn(ctx, take(budget, c, 20, c_done), asio::detached);
  ctx.poll();
  EXPECT_FALSE(c_done);
  a.give_back(10);
  ctx.poll();
  EXPECT_TRUE(c_done);
  EXPECT_EQ(budget->held(), 100u);
  // a and b both want more, and nobody else holds anything: the second to ask goes past.
  bool a_more = false, b_more = false;
  asio::co_spawn(ctx, take(budget, a, 50, a_more), asio::detached);
  ctx.poll();
  EXPECT_FALSE(a_more);
  c = mcp::BudgetShare();
  ctx.poll();
  EXPECT_FALSE(a_more);
  asio::co_spawn(ctx, take(budget, b, 40, b_more), asio::detached);
  ctx.poll();
  EXPECT_TRUE(b_more);
  EXPECT_FALSE(a_more);
  b = mcp::BudgetShare();
  ctx.poll();
  EXPECT_TRUE(a_more);
  // A share that would pass the whole budget is refused at once.
  bool too_much = true;
  mcp::BudgetShare d;
  asio::co_spawn(ctx, take(budget, d, 101, too_much), asio::detached);
  ctx.poll();
  EXPECT_FALSE(too_much);
  EXPECT_EQ(d.bytes(), 0u);
}

TEST(McpToolLedger, EachListKeepsTheHeadThatFitsBesideTheOthersCountingItsOwnOldListAsFree) {
  mcp::ToolLedger ledger(5, 100);
  std::size_t bytes = 0;
  EXPECT_EQ(ledger.take({30, 30}, 0, 0, bytes), 2u);
  EXPECT_EQ(bytes, 60u);
  // Bytes bound: 60 held, so 30 fits and the next 30 does not.
  EXPECT_EQ(ledger.take({30, 30}, 0, 0, bytes), 1u);
  // Count bound: 3 held; a list replacing those two of 60 bytes keeps four of five tools.
  EXPECT_EQ(ledger.take({1, 1, 1, 1, 1}, 2, 60, bytes), 4u);
  {
    mcp::ToolList kept({mcp::Tool{"a", std::nullopt, std::nullopt}}, std::make_shared<mcp::ToolLedger>(1, 1), 1);
    auto copy = kept;
    EXPECT_EQ(copy.size(), 1u);
    EXPECT_EQ(copy[0].name, "a");
  }
}

}  // namespace
