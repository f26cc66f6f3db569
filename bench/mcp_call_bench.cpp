// A tool call through the engine beside the same call sent straight over the MCP server's
// standard streams: p50/p99 latency and calls per second at 1 and 8 clients.
// The server is the compiled fake MCP server, whose "echo" answers at once.
// Usage: mcp_call_bench [--quick]
#include "load.hpp"
#include "mcp_engine.hpp"

#include <engine_process.hpp>
#include <http_client.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace test_support;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The same arguments go into the direct JSON-RPC call and into the engine's request body, so both
// paths echo the same message.
const json kArguments = {{"message", "hi"}};

// The fake MCP server as our own child, spoken with directly: a pipe each way.
class DirectServer {
 public:
  // in carries our writes to the child's stdin, and out carries its stdout back to us. The child
  // closes all four original ends after dup2 and exits with 127 if exec fails.
  DirectServer() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(FAKE_MCP_SERVER_BIN, FAKE_MCP_SERVER_BIN, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    // The read end is wrapped in a FILE so receive can read newline-delimited answers with
    // getline.
    from_ = ::fdopen(out[0], "r");
  }
  // Closing the write end gives the server end of input on stdin; waitpid then blocks until it
  // exits.
  ~DirectServer() {
    ::close(to_);
    std::fclose(from_);
    ::waitpid(pid_, nullptr, 0);
  }

  // One JSON-RPC tools/call per line. The loop resumes after short writes, and a failed write
  // throws.
  void send(std::uint64_t id) {
    json msg = {{"id", id},
                {"jsonrpc", "2.0"},
                {"method", "tools/call"},
                {"params", {{"arguments", kArguments}, {"name", "echo"}}}};
    std::string line = msg.dump() + "\n";
    for (std::size_t done = 0; done < line.size();) {
      auto n = ::write(to_, line.data() + done, line.size() - done);
      if (n <= 0) throw std::runtime_error("write");
      done += static_cast<std::size_t>(n);
    }
  }
  // The id of the next answer.
  std::uint64_t receive() {
    char* buf = nullptr;
    std::size_t cap = 0;
    // getline allocates buf as needed, and it is freed before the throw or the parse. An answer
    // without "id" makes at() throw.
    auto n = ::getline(&buf, &cap, from_);
    std::string line = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    std::free(buf);
    if (n <= 0) throw std::runtime_error("the server ended");
    return json::parse(line).at("id").get<std::uint64_t>();
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

// `clients` calls in flight at once over the one pair of pipes, as the engine has them.
bench::LoadResult direct(unsigned clients, std::uint64_t count, std::chrono::milliseconds max_time) {
  DirectServer server;
  bench::LoadResult r;
  // Maps each id in flight to its send time, so answers are matched by id in whatever order they
  // return.
  std::map<std::uint64_t, Clock::time_point> sent;
  std::uint64_t next = 1;
  const auto t0 = Clock::now();
  auto start_one = [&] {
    sent[next] = Clock::now();
    server.send(next++);
  };
  // Primes `clients` calls. Each answer then starts one more while ids stay within count and time
  // remains, keeping that many in flight; after that the rest drain. With 8 clients and a count of
  // 10000, ids 1 to 10000 are sent and the last 8 answers start nothing.
  for (unsigned k = 0; k < clients; ++k) start_one();
  while (!sent.empty()) {
    auto id = server.receive();
    auto it = sent.find(id);
    r.total_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - it->second).count());
    sent.erase(it);
    ++r.ok;
    if (next <= count && Clock::now() - t0 < max_time) start_one();
  }
  // No failures are recorded here: a broken answer throws instead.
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return r;
}

// Pools the rounds. Latencies are concatenated, and per_second divides all successes by the
// rounds' summed seconds.
struct Figures {
  std::vector<double> us;
  std::uint64_t ok = 0, failed = 0;
  double seconds = 0;
  void add(const bench::LoadResult& r) {
    us.insert(us.end(), r.total_us.begin(), r.total_us.end());
    ok += r.ok;
    failed += r.failed;
    seconds += r.seconds;
  }
  double per_second() const { return seconds > 0 ? double(ok) / seconds : 0; }
};

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, a write to a closed pipe or connection returns an error instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int rounds = quick ? 1 : 3;
  const std::uint64_t per_round = quick ? 2'000 : 10'000;
  const std::chrono::milliseconds max_time(quick ? 1'000 : 3'000);

  // The engine runs the same fake server binary under the name "bench", which the request body
  // names.
  bench::McpEngine engine("zorvelle-mcp-bench-", {{"bench", {{"command", FAKE_MCP_SERVER_BIN}}}});
  const unsigned short port = engine.port();
  HeaderList headers = engine.headers();
  headers.emplace_back("content-type", "application/json");
  const std::string body = json{{"server", "bench"}, {"tool", "echo"}, {"arguments", kArguments}}.dump();
  // The first call starts the server and waits for it.
  auto first = http_call(port, "POST", "/engine/v1/mcp/call", headers, body);
  if (first.status != 200) throw std::runtime_error("the first call failed: " + first.body);

  fmt::print("| clients | figure | engine | direct | engine vs direct |\n|---|---|---|---|---|\n");
  for (unsigned clients : {1u, 8u}) {
    Figures via_engine, straight;
    // Each round runs direct first and then the same budget through the engine, so the two
    // alternate across rounds.
    for (int round = 0; round < rounds; ++round) {
      straight.add(direct(clients, per_round, max_time));
      bench::LoadOptions o;
      o.port = port;
      o.connections = clients;
      o.max_requests = per_round;
      o.max_time = max_time;
      o.threads = clients >= 8 ? 2 : 1;
      o.request = request_text("POST", "/engine/v1/mcp/call", headers, body);
      via_engine.add(bench::run_load(o));
    }
    for (double p : {50.0, 99.0}) {
      double e = bench::percentile(via_engine.us, p), d = bench::percentile(straight.us, p);
      // The last column is the signed difference: 180 us through the engine against 40 us direct
      // prints +140.
      fmt::print("| {} | p{} latency | {:.0f} us | {:.0f} us | {:+.0f} us |\n", clients, p, e, d, e - d);
    }
    // The ratio is engine over direct: x0.25 means the engine completed a quarter as many calls
    // per second.
    fmt::print("| {} | calls per second | {:.0f} | {:.0f} | x{:.2f} |\n", clients, via_engine.per_second(),
               straight.per_second(), via_engine.per_second() / straight.per_second());
    if (via_engine.failed) fmt::print("| {} | failed calls | {} | | |\n", clients, via_engine.failed);
  }
  return 0;
}
