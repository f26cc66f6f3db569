#pragma once
// Chat requests of which a fixed-seed third are given up by their client at one of three
// moments: while waiting for the GPU, before the answer's head, or mid-stream; a tenth more
// are refused (a body that is not JSON). Afterwards the engine must have no job left, the
// GPU no job, and the usage ledger exactly one more recording per request whose 2xx head
// reached its client. Used by the CTest check and, at full size, by the benchmark.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

struct AbandonmentOptions {
  unsigned short port = 0;  // the engine, on 127.0.0.1
  std::string secret;       // the Hub's: it takes the GPU lease that makes requests wait
  std::vector<std::pair<std::string, std::string>> chat_headers;  // e.g. the model choice
  std::string model = "qwen3.5:0.8b";
  unsigned requests = 100;
  unsigned batch = 50;  // requests in flight together
  unsigned seed = 18;
};

struct AbandonmentReport {
  unsigned requests = 0;
  unsigned refused = 0;
  unsigned gave_up_waiting = 0;
  unsigned gave_up_before_head = 0;
  unsigned gave_up_mid_stream = 0;
  unsigned completed = 0;
  unsigned heads_2xx = 0;  // 2xx answer heads that reached their client
  std::uint64_t jobs_after = 0;
  std::size_t gpu_jobs_after = 0;       // active and queued
  std::uint64_t ledger_recordings = 0;  // recorded during the run
  std::vector<std::string> faults;      // every expectation that did not hold
  double seconds = 0;

  bool holds() const { return faults.empty(); }
  std::string summary() const;
};

// The fake runtime's answers this check needs: a streamed chat whose head waits until the
// check releases it and whose chunks come slowly, so each moment of giving up is reachable.
nlohmann::json abandonment_routes();

AbandonmentReport run_abandonment(const AbandonmentOptions& options);

}  // namespace test_support
