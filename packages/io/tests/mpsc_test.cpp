// The many-sender queue: what was sent before the last sender left is still received, the
// end is told once the queue is empty, and pushes fail once the receiver is gone.
#include <io/mpsc.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using Item = std::expected<int, std::string>;

asio::awaitable<std::vector<Item>> drain(io::Mpsc<Item>::Receiver rx) {
  std::vector<Item> got;
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) break;
    got.push_back(std::move(*item));
  }
  co_return got;
}

TEST(Mpsc, TheReceiverDrainsWhatWasSentThenLearnsTheSendersAreGone) {
  auto [tx, rx] = io::Mpsc<Item>::make();
  auto other = tx;
  EXPECT_TRUE(tx.push(1));
  EXPECT_TRUE(other.push(std::unexpected(std::string("lost"))));
  tx.reset();
  EXPECT_TRUE(other.push(3));
  other.reset();
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, drain(std::move(rx)), asio::use_future);
  ctx.run();
  EXPECT_EQ(fut.get(), (std::vector<Item>{1, std::unexpected(std::string("lost")), 3}));
}

TEST(Mpsc, APushFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = io::Mpsc<Item>::make();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.push(1));
}

}  // namespace
