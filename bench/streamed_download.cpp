// Downloads bodies of growing size through http::Client from a loopback FakeHttpServer,
// reading them piece by piece, and prints throughput and the process's peak RSS after
// each. A client that streams keeps the peak flat whatever the size.
//
//   bench_streamed_download [MiB ...]      (default: 64 256 1024)
#include "proc_status.hpp"
#include <http/client.hpp>

#include <fake_http_server.hpp>
#include <test_ca.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace asio = boost::asio;

namespace {

// The result of one download. error is non-empty when get() or a next() failed, and bytes and
// pieces keep what arrived before that.
struct Run {
  std::uint64_t bytes = 0;
  std::size_t pieces = 0;
  std::string error;
};

// Awaits the response head, then pulls pieces until next() gives an error or an empty piece. Each
// piece is only measured and then dropped, so only the current piece is held.
asio::awaitable<Run> download(http::Client client, std::string url) {
  Run run;
  auto res = co_await client.get(url);
  if (!res) {
    run.error = res.error();
    co_return run;
  }
  for (;;) {
    auto piece = co_await res->next();
    if (!piece) {
      run.error = piece.error();
      break;
    }
    // A successful result that holds no piece marks the end of the body.
    if (!*piece) break;
    run.bytes += (*piece)->size();
    ++run.pieces;
  }
  co_return run;
}

void bench(const char* label, test_support::FakeHttpServer& server, const std::string& host,
           const std::vector<int>& sizes) {
  auto client = http::Client::builder()
                    .resolver([](const std::string&) -> http::Result<std::vector<std::string>> {
                      return std::vector<std::string>{"127.0.0.1"};
                    })
                    .build();
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    std::exit(1);
  }
  for (int mib : sizes) {
    auto path = "/blob/" + std::to_string(mib);
    // The body repeats one 1 MiB block of 'z' mib times. For example, 256 gives 268435456 bytes.
    server.route(path, [mib](const test_support::FakeRequest&) {
      auto r = test_support::FakeResponse::stream({std::string(1 << 20, 'z')}, {}, false);
      r.repeat = std::size_t(mib);
      return r;
    });
    // A fresh io_context is used per size. ctx.run() returns once the download coroutine ends, and
    // the timing includes connecting and any TLS handshake.
    asio::io_context ctx;
    auto start = std::chrono::steady_clock::now();
    auto fut = asio::co_spawn(ctx, download(*client, server.url(path, host)), asio::use_future);
    ctx.run();
    auto run = fut.get();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Any error or short body ends the program with status 1.
    if (!run.error.empty() || run.bytes != std::uint64_t(mib) << 20) {
      std::fprintf(stderr, "%s %d MiB: %s (%llu bytes)\n", label, mib, run.error.c_str(),
                   static_cast<unsigned long long>(run.bytes));
      std::exit(1);
    }
    // VmHWM is the peak since the process started, so it never falls between sizes. A missing
    // field reads as -1 KiB.
    std::printf("%-5s %5d MiB  %7.0f MiB/s  %7zu pieces  peak RSS %6.1f MiB  RSS now %6.1f MiB\n", label, mib,
                mib / secs, run.pieces, bench_proc::status_kib("VmHWM:") / 1024.0, bench_proc::status_kib("VmRSS:") / 1024.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  // atoi makes a non-numeric argument 0. The plain server is destroyed before the TLS run starts.
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {64, 256, 1024};
  std::printf("start: peak RSS %.1f MiB\n", bench_proc::status_kib("VmHWM:") / 1024.0);
  {
    test_support::FakeHttpServer plain;
    bench("http", plain, "127.0.0.1", sizes);
  }
  test_support::TestCa ca;
  // Set before the TLS client is built in bench, so certificates issued by the test CA are
  // accepted.
  http::set_extra_ca_file(ca.ca_file().string());
  test_support::FakeHttpServer tls(ca.issue({"bench.zorvelle.test"}));
  bench("https", tls, "bench.zorvelle.test", sizes);
  return 0;
}
