// Throughput of the engine's front door, in-process over loopback:
//   1. gate + router + a small handler on keep-alive connections (GET /engine/v1/status);
//   2. one event fanned out to many open event streams.
// Usage: front_door_bench [seconds-per-run=3] [connections=32] [streams=500]
#include "host/router.hpp"

#include <engine_core/common/time.hpp>
#include <http/server.hpp>
#include <io/task.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace zorvelle_engine;
using Clock = std::chrono::steady_clock;

// The engine API served from `workers` threads.
class Server {
 public:
  Server(std::shared_ptr<api::AppState> state, unsigned workers)
      : Server(state, workers, api::router(state)) {}
  // Binds an ephemeral loopback port (0) and writes the chosen port into state->port, which is
  // where the runs read it from. It then spawns the accept loop on a strand and starts `workers`
  // threads that all run the one io_context. A bind failure throws before any thread exists.
  Server(std::shared_ptr<api::AppState> state, unsigned workers, http::Handler handler)
      : work_(ctx_.get_executor()) {
    auto listener = http::Listener::bind(ctx_.get_executor(), "127.0.0.1", 0);
    if (!listener) throw std::runtime_error(listener.error());
    listener_.emplace(std::move(*listener));
    state->port = listener_->port();
    // The coroutine gets a raw pointer into listener_. That is sound only because the destructor
    // aborts the task and joins the threads before listener_ is destroyed.
    auto serve = [](http::Listener* l, http::Handler h) -> asio::awaitable<void> {
      co_await l->serve(std::move(h));
    };
    task_ = io::spawn(asio::make_strand(ctx_), serve(&*listener_, std::move(handler)), "bench server");
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  // Order matters. The task is aborted first, then stop() makes every run() return despite the
  // work guard, and only then are the threads joined. Members are destroyed after that, with ctx_
  // last.
  ~Server() {
    task_.abort();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }

 private:
  // Declared first, so it is built before work_ and the listener take its executor, and destroyed
  // after them.
  asio::io_context ctx_;
  // Keeps run() from returning while nothing is pending, for instance before the first connection
  // arrives.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<http::Listener> listener_;
  io::Task task_;
  std::vector<std::thread> threads_;
};

// Opens a blocking TCP connection to the loopback port and throws if connect fails. TCP_NODELAY
// sends each small request at once instead of holding it back to batch it.
int connect_to(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("connect failed");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one answer with a content-length body; false on any surprise.
bool read_answer(int fd, std::string& buf) {
  // Loops until buf holds a complete answer, receiving more bytes only when it does not. Bytes
  // left over from a previous call are used first.
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Content-Length must appear before the blank line; a chunked answer, or one that spells the
      // header in another case, makes this return false. The 16 below is the length of
      // "Content-Length: ".
      auto cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > end) return false;
      auto len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      // Example: the headers end at index 100 and Content-Length is 20, so buf needs at least 124
      // bytes. Only those 124 are erased, and any bytes of a following answer stay in buf.
      if (buf.size() >= end + 4 + len) {
        // Offset 9 is just past "HTTP/1.1 ", where the three-digit status begins.
        if (buf.compare(9, 3, "200") != 0) return false;
        buf.erase(0, end + 4 + len);
        return true;
      }
    }
    char tmp[16384];
    auto n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

// Each client thread sends one request and waits for its answer before sending the next, with no
// pipelining. The result is completed answers per second.
double run_keep_alive(unsigned short port, const std::string& secret, unsigned connections, double seconds) {
  const std::string request = "GET /engine/v1/status HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nx-engine-api: 1\r\nauthorization: Bearer " + secret + "\r\n\r\n";
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
  std::vector<std::thread> clients;
  for (unsigned i = 0; i < connections; ++i) {
    // A client that fails a send or a read stops early. Its completed answers are still counted.
    clients.emplace_back([&] {
      int fd = connect_to(port);
      std::string buf;
      std::uint64_t mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
          break;
        if (!read_answer(fd, buf)) break;
        ++mine;
      }
      // Counted per thread and added once at the end, so clients do not contend on the atomic.
      done += mine;
      ::close(fd);
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : clients) t.join();
  // The elapsed time includes the join, which waits for each client's last in-flight answer.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(done.load()) / elapsed;
}

struct Fanout {
  double first_event_ms;  // one event, until every stream has its frame
  double events_per_s;    // frames delivered per second during a burst, all streams together
};

// Counts complete frames ("\n\n") on every stream until each has `want` more.
void await_frames(std::vector<int>& fds, std::vector<std::uint64_t>& seen, std::uint64_t want) {
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back({fd, POLLIN, 0});
  std::vector<char> last(fds.size(), 0);
  for (;;) {
    bool all = true;
    // Checked before polling, so a call with want 0, or with every target already met, returns at
    // once.
    for (std::size_t i = 0; i < fds.size(); ++i) all = all && seen[i] >= want;
    if (all) return;
    // Throws if no stream becomes readable for 10 s.
    if (::poll(polls.data(), polls.size(), 10000) <= 0) throw std::runtime_error("streams went quiet");
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if (!(polls[i].revents & POLLIN)) continue;
      char tmp[65536];
      auto n = ::recv(fds[i], tmp, sizeof tmp, 0);
      if (n <= 0) throw std::runtime_error("stream closed");
      // Frames end in "\n\n"; chunk framing puts "\r\n" between pieces, never "\n\n".
      for (ssize_t k = 0; k < n; ++k) {
        // last[i] carries the previous byte across recv calls, so a "\n\n" split between two reads
        // is still counted once.
        if (tmp[k] == '\n' && last[i] == '\n') ++seen[i];
        last[i] = tmp[k];
      }
    }
  }
}

// Opens `streams` subscriptions and waits until the lifecycle reports that many connections. After
// draining what has already arrived, it times one emit until every stream has a frame. It then
// times a burst until every stream has 200 more frames.
Fanout run_fanout(api::AppState& state, unsigned short port, const std::string& secret, unsigned streams) {
  const std::string request = "GET /engine/v1/events HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nx-engine-api: 1\r\nauthorization: Bearer " + secret + "\r\n\r\n";
  std::vector<int> fds;
  std::vector<std::uint64_t> seen(streams, 0);
  for (unsigned i = 0; i < streams; ++i) {
    fds.push_back(connect_to(port));
    ::send(fds.back(), request.data(), request.size(), MSG_NOSIGNAL);
  }
  while (state.lifecycle->connections() < streams) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Quiet down: each stream has its hello and the arrivals of the streams opened after it.
  for (bool any = true; any;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    any = false;
    char tmp[65536];
    for (int fd : fds)
      while (::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT) > 0) any = true;
  }

  nlohmann::json data = {{"model", "llama3:8b"}, {"progress", 0.5}, {"state", "running"}};
  auto t0 = Clock::now();
  state.events.emit("bench.tick", data);
  await_frames(fds, seen, 1);
  double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

  const unsigned burst = 200;  // within the ring of 512: nothing is skipped
  // seen is reset so the second wait counts burst frames only.
  std::fill(seen.begin(), seen.end(), 0);
  auto t1 = Clock::now();
  for (unsigned i = 0; i < burst; ++i) state.events.emit("bench.tick", data);
  await_frames(fds, seen, burst);
  double burst_s = std::chrono::duration<double>(Clock::now() - t1).count();
  for (int fd : fds) ::close(fd);
  // Example: 200 events to 500 streams is 100000 frames; delivered in 0.5 s, that gives 200000
  // frames/s.
  return {first_ms, static_cast<double>(burst) * streams / burst_s};
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are read by position; a non-numeric one reads as 0.
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  unsigned connections = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 32;
  unsigned streams = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 500;

  // HOME points at a per-process temp directory, which is removed at the end.
  auto home = std::filesystem::temp_directory_path() / ("zorvelle-bench-" + std::to_string(::getpid()));
  ::setenv("HOME", home.c_str(), 1);
  // Every state gets the same clients directory, and the secret registered once through a
  // throwaway state is reused by every run.
  auto make_state = [&] {
    auto state =
        std::make_shared<api::AppState>(home / ".zorvelle/engine/clients",
                                        lifecycle::Lifecycle::create(std::nullopt), engine_core::now_ms(), 0);
    return state;
  };
  auto secret = make_state()->clients.register_app("hub", false).value().secret;

  std::printf("keep-alive GET /engine/v1/status, %u connections, %.0f s per run\n", connections, seconds);
  for (unsigned workers : {1u, 4u}) {
    auto state = make_state();
    Server server(state, workers);
    std::printf("  %u worker thread(s): %.0f req/s\n", workers,
                run_keep_alive(state->port, secret, connections, seconds));
  }

  // The same without the gate and the JSON answer: what the server and router cost alone.
  for (unsigned workers : {1u, 4u}) {
    auto state = make_state();
    // A router with only the status route. The request still carries the secret, but nothing here
    // checks it.
    http::Router bare;
    bare.get("/engine/v1/status", [](http::Request) -> asio::awaitable<http::Response> {
      co_return http::Response::text(200, "ok");
    });
    Server server(state, workers, std::move(bare).build());
    std::printf("  %u worker thread(s), router only: %.0f req/s\n", workers,
                run_keep_alive(state->port, secret, connections, seconds));
  }

  {
    auto state = make_state();
    Server server(state, 4);
    auto f = run_fanout(*state, state->port, secret, streams);
    std::printf(
        "one event to %u streams (4 workers): all delivered after %.2f ms; burst of 200: %.0f frames/s\n",
        streams, f.first_event_ms, f.events_per_s);
  }
  // The error_code overload keeps a failed cleanup from throwing.
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
