// The server's connections keep copies of a strand in their timers and coroutines, and the
// last copy dies on whichever worker ends last. Nothing but the executor's own reference count
// orders those ends, so under the thread sanitizer this only passes when the sanitizer can see
// that count (a race report stops the program).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace asio = boost::asio;

TEST(ExecutorCopies, AStrandsLastCopyMayBeDroppedOnAnotherThreadThanItsOtherCopies) {
  asio::io_context io;
  // A strand over a type-erased executor is too big to be held in place: copies share it.
  auto first = std::make_unique<asio::any_io_executor>(
      asio::make_strand(asio::any_io_executor(io.get_executor())));
  auto last = std::make_unique<asio::any_io_executor>(*first);
  ASSERT_EQ(*first, *last);

  // A relaxed flag gives no ordering of its own: only the reference count orders the two ends.
  std::atomic<bool> dropped{false};
  std::thread other([&] {
    first.reset();
    dropped.store(true, std::memory_order_relaxed);
  });
  while (!dropped.load(std::memory_order_relaxed)) std::this_thread::yield();
  last.reset();
  other.join();
}
