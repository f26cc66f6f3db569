// The library routes in-process over loopback, behind the gate and router as the engine serves
// them, with 100,000 picture records and the scanned list cached (a clock that stands still):
//   1. GET /engine/v1/library?limit=200, one keep-alive client;
//   2. a media fetch of a 1 MiB picture, without a secret;
//   3. one 1 GiB file served whole: how far resident memory rose above its level before.
// Usage: library_api_bench [seconds-per-run=3]
#include "load.hpp"
#include "picture_records.hpp"
#include "proc_status.hpp"

#include "handoffs/library_api.hpp"
#include "host/router.hpp"

#include <engine_core/common/time.hpp>
#include <engine_core/host/paths.hpp>
#include <http/server.hpp>
#include <io/runtime.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace zorvelle_engine;

// Builds a raw HTTP/1.1 GET with only a host header. A non-empty secret adds the API header and
// bearer token the gate checks. An empty secret, as the media fetches pass, adds neither. The
// blank line that closes the head is appended last.
std::string get(unsigned short port, const std::string& target, const std::string& secret) {
  std::string req = "GET " + target + " HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!secret.empty()) req += "x-engine-api: 1\r\nauthorization: Bearer " + secret + "\r\n";
  return req + "\r\n";
}

// One whole answer over a fresh connection, its body counted and dropped; the body's size.
std::uint64_t drain(unsigned short port, const std::string& request) {
  // A plain blocking socket on this thread, outside the load generator, so the 1 GiB answer is
  // read in 64 KiB pieces while the server streams it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("connect failed");
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string head;
  char buf[64 * 1024];
  std::uint64_t body = 0, length = 0;
  bool in_body = false;
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (in_body) {
      body += static_cast<std::uint64_t>(n);
    } else {
      head.append(buf, static_cast<std::size_t>(n));
      // Head bytes are gathered until the blank line appears. Any body bytes that came in the same
      // reads are counted from the head past the separator (end + 4).
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      // Looks for the length header in lower case, then in title case; 16 is the length of
      // "content-length: ". With neither, length stays 0 and the loop ends as soon as the head is
      // complete.
      auto at = head.find("content-length: ");
      if (at == std::string::npos) at = head.find("Content-Length: ");
      length = at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 16, nullptr, 10);
      body = head.size() - (end + 4);
      in_body = true;
    }
    // Stops once the announced length has arrived, so the open keep-alive connection does not
    // block the read. Otherwise the loop ends when the peer closes or recv fails.
    if (in_body && body >= length) break;
  }
  ::close(fd);
  return body;
}

// Prints one markdown row: p50 and p99 of the total times in ms, answers per second, failures, and
// whether p50 met the target with no failure. For example, a p50 of 12.3 ms against 30 prints
// "holds" only if failed is 0.
void report(const char* what, const bench::LoadResult& r, double target_ms) {
  auto p50 = bench::percentile(r.total_us, 50) / 1000.0;
  std::printf("| %s | %.2f ms | %.2f ms | %.0f/s | %llu | <= %.0f ms: %s |\n", what, p50,
              bench::percentile(r.total_us, 99) / 1000.0, r.per_second(),
              static_cast<unsigned long long>(r.failed), target_ms,
              p50 <= target_ms && r.failed == 0 ? "holds" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  // The first argument may be fractional: "0.5" becomes 500 ms of load per run.
  const auto seconds =
      std::chrono::milliseconds(static_cast<long>((argc > 1 ? std::atof(argv[1]) : 3.0) * 1000));
  // HOME is set before paths::home() is read, so the fixed temp directory and the records in it
  // are reused by later runs. The 100 × 1000 layout is written only when images is missing.
  const auto home = fs::temp_directory_path() / "zorvelle-library-api-bench";
  ::setenv("HOME", home.c_str(), 1);
  const auto root = engine_core::paths::home();
  if (!fs::exists(root / "images")) {
    std::printf("laying out 100,000 picture records under %s\n", root.c_str());
    bench::lay_out_pictures(root, 100, 1000);
  }
  fs::create_directories(root / "images/big");
  bench::write_bytes(root / "images/big/photo.json", R"({"id":"photo","prompt":"A 1 MiB picture"})");
  // A 1 MiB picture and its JSON record in their own folder, rewritten each run; this is the
  // target of the second measurement.
  bench::write_bytes(root / "images/big/photo.png", std::string(1 << 20, 'p'));
  const auto huge = home / "huge.bin";
  {
    // Real bytes, not a hole: the file is read from the page cache as a real one would be.
    std::ofstream out(huge, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, 'z');
    for (int i = 0; i < 1024; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }

  auto state = std::make_shared<api::AppState>(
      root / "engine/clients", lifecycle::Lifecycle::create(std::nullopt), engine_core::now_ms(), 0);
  // A clock that stands still: the scanned list stays cached for the whole run.
  state->library = engine_core::library::Library::at(root, {}, std::make_shared<platform::FakeClock>());
  // The hub client's secret authenticates only the list request; the media URLs are fetched
  // without it.
  const auto secret = state->clients.register_app("hub", false).value().secret;
  // The 1 GiB file lives outside the images tree and is registered directly; the id returned names
  // it in the media URL.
  auto registered = state->library->register_file("huge", huge.string(), "bench", std::nullopt, nullptr);
  if (!registered) throw std::runtime_error(registered.error().message);
  const auto huge_id = registered->id;
  std::printf("items: %zu\n", state->library->all()->size());

  // Four I/O workers. The accept loop runs on a strand of the first, and each accepted connection
  // goes to whichever worker w->next() returns. Port 0 lets the system pick a free port, which is
  // read back into state->port.
  io::Workers workers(4);
  auto listener = http::Listener::bind(workers.context(0).get_executor(), "127.0.0.1", 0);
  if (!listener) throw std::runtime_error(listener.error());
  state->port = listener->port();
  auto serve = [](http::Listener* l, http::Handler h, io::Workers* w) -> asio::awaitable<void> {
    co_await l->serve(std::move(h), {}, [w] { return w->next(); });
  };
  asio::co_spawn(asio::make_strand(workers.context(0)), serve(&*listener, api::router(state), &workers),
                 asio::detached);
  // The workers run on a second thread so main can act as the client; they are stopped and joined
  // at the end.
  std::thread runner([&] { workers.run(); });
  const auto port = state->port;

  std::printf("| request | p50 | p99 | per second | failed | target |\n|---|---|---|---|---|---|\n");
  bench::LoadOptions list;
  list.port = port;
  list.max_time = seconds;
  list.request = get(port, "/engine/v1/library?limit=200", secret);
  report("GET /engine/v1/library?limit=200", bench::run_load(list), 30);

  const auto photo_url = handoffs::media_url(*state, "image:photo", "file");
  // Copies the list options (port, time) and replaces only the request.
  bench::LoadOptions media = list;
  media.request = get(port, photo_url, "");
  report("media fetch, 1 MiB picture", bench::run_load(media), 2);

  ::malloc_trim(0);
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts again from here
  // Resident size just before the whole-file fetch. Because the peak was just reset, the VmHWM
  // read after drain is the highest resident size reached while serving the file, so peak minus
  // before is what serving it added.
  const long before = bench_proc::status_kib("VmRSS:");
  const auto sent = drain(port, get(port, handoffs::media_url(*state, huge_id, "file"), ""));
  const long peak = bench_proc::status_kib("VmHWM:");
  std::printf(
      "1 GiB file: %llu bytes sent; resident before %.1f MiB, peak %.1f MiB, rise %.1f MiB "
      "(target: within 16 MiB)\n",
      static_cast<unsigned long long>(sent), before / 1024.0, peak / 1024.0, (peak - before) / 1024.0);

  workers.stop();
  runner.join();
  // Only huge.bin is removed; the records and the photo stay for the next run.
  fs::remove(huge);
  return 0;
}
