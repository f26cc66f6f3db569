/*
 * Binds a listener to a free loopback port, spawns its serve loop on a strand of a private
 * io_context, and runs that context on two threads for the object's lifetime. The port is known
 * once construction returns, so tests can connect at once; destruction aborts the serve task,
 * stops the context and joins both threads.
 */
#pragma once
// Serves a handler on 127.0.0.1 (a free port) from a runtime of two workers inside the
// test process. Header-only: only test binaries that link zhttp include it.
#include <http/server.hpp>
#include <io/task.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <stdexcept>
#include <thread>
#include <vector>

namespace test_support {

class InProcessServer {
 public:
  explicit InProcessServer(http::Handler handler, http::ServerLimits limits = {})
      : work_(ctx_.get_executor()) {
    auto listener = http::Listener::bind(ctx_.get_executor(), "127.0.0.1", 0);
    if (!listener) throw std::runtime_error(listener.error());
    listener_.emplace(std::move(*listener));
    port_ = listener_->port();
    auto serve = [](http::Listener* l, http::Handler h,
                    http::ServerLimits limits) -> boost::asio::awaitable<void> {
      co_await l->serve(std::move(h), limits);
    };
    task_ = io::spawn(boost::asio::make_strand(ctx_), serve(&*listener_, std::move(handler), limits),
                      "test server");
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~InProcessServer() {
    task_.abort();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  unsigned short port() const { return port_; }
  boost::asio::io_context& context() { return ctx_; }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::optional<http::Listener> listener_;
  unsigned short port_ = 0;
  io::Task task_;
  std::vector<std::thread> threads_;
};

}  // namespace test_support
