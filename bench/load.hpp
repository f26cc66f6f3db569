#pragma once
// A keep-alive HTTP/1.1 load generator for 127.0.0.1 only. Each connection sends one request,
// reads the whole answer (Content-Length or chunked), and sends the next. A run stops by
// itself: at its request count, at its time, or, should an answer hang, at a hard limit.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct LoadOptions {
  std::uint16_t port = 0;  // on 127.0.0.1; no other address is reachable from here
  unsigned connections = 1;
  std::uint64_t max_requests = 10'000;           // all connections together
  std::chrono::milliseconds max_time{3'000};     // no new request is started after this
  std::chrono::milliseconds hard_limit{30'000};  // the run is cut here, answers or not
  unsigned threads = 2;
  std::string request;  // the raw request, sent as is every time
  // Sent after `request` on the same connection, each once the answer before it is in; one
  // round of them all counts as one request, timed from the first to the end of the last.
  std::vector<std::string> then;
};

struct LoadResult {
  std::uint64_t ok = 0;      // 2xx answers read whole
  std::uint64_t failed = 0;  // other statuses, broken answers, closed connections
  double seconds = 0;
  std::vector<double> total_us;  // per answer: from sending to the end of the body
  std::vector<double> first_us;  // per answer: from sending to the first body bytes

  double per_second() const { return seconds > 0 ? double(ok) / seconds : 0; }
};

LoadResult run_load(const LoadOptions& options);

// The p-th percentile (0..100) of the values, nearest rank; 0 for none.
double percentile(std::vector<double> values, double p);

}  // namespace bench
