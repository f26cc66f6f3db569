// What the engine costs an app, measured against the real binary on loopback, each figure
// side by side with calling the fake local runtime directly and through a reference proxy
// (nginx, when installed), in one run:
//   start-up time and idle memory; the gate and router (status, ping); one event fanned out
//   to 100 event streams; proxied chat completions, plain and streamed, against the same
//   request sent straight to the runtime; memory after 10,000 proxied chats; and the
//   abandonment check (1,000 requests, a third given up by their clients).
// Usage: engine_bench [--quick]   (--quick: shorter runs, for trying the command out)
//        engine_bench --hold SECONDS [CLIENTS]   (after the warm-up, prints the engine's pid and
//        keeps CLIENTS (8) chatting for SECONDS with the Hub's stream open, for a profiler; then
//        its own memory once quiet)
#include "chat_scenario.hpp"
#include "load.hpp"

#include <abandonment.hpp>
#include <engine_core/host/clients.hpp>
#include <engine_core/host/process.hpp>
#include <engine_process.hpp>
#include <fake_runtime.hpp>
#include <http_client.hpp>
#include <temp_home.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace test_support;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const fs::path kEngine = ZORVELLE_ENGINE_BIN;
const std::string kModel = "qwen3.5:0.8b";
constexpr unsigned kStreamChunks = 500;

bool quick = false;
int hold_seconds = 0;
unsigned hold_clients = 8;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) { return bench::percentile(std::move(v), 50); }

// Resident memory of a process in MiB (VmRSS; with "RssAnon:", only its own memory, not the
// pages of program files it maps).
double rss_mib(int pid, std::string_view key = "VmRSS:") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
  return 0;
}

// Its own memory alone (no pages of program files).
double own_mib(int pid) { return rss_mib(pid, "RssAnon:"); }

// Five quiet seconds after its last job the engine gives freed memory back; a tick later it is
// done.
void wait_until_quiet() { std::this_thread::sleep_for(milliseconds(quick ? 7'000 : 8'000)); }

// CPU time a process has used so far, all its threads together, in ms.
double cpu_ms(int pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double run = 0;
    if (in >> run) ns += run;
  }
  return ns / 1e6;
}

std::string proc_line(const char* file, const char* key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return line.substr(line.find(':') + 1);
  return {};
}

// ---- the fake runtime's answers

json chat_body(bool stream) {
  json body = {{"model", kModel}, {"messages", json::array({{{"role", "user"}, {"content", "Say hello."}}})}};
  if (stream) body["stream"] = true;
  return body;
}

json runtime_scenario() { return bench::chat_scenario(kModel, kStreamChunks); }

// ---- the engine under test

json active_model() {
  return {{"active", kModel}, {"settings", {{kModel, {{"contextLength", 8192}, {"thinking", false}}}}}};
}

class Engine {
 public:
  explicit Engine(const fs::path& home) : home_(home), port_(free_port()) {
    // The model picked in the Hub: the local one the fake runtime serves.
    fs::create_directories(home_ / ".zorvelle/engine");
    write_file(home_ / ".zorvelle/engine/llm.json", active_model().dump());
    for (const char* app : {"hub", "studio"}) {
      auto r = run_engine(kEngine, {"register-client", app}, home_);
      if (r.status != 0) throw std::runtime_error("register-client failed: " + r.err);
      secrets_[app] = engine_core::clients::parse_client(
                          read_file(home_ / ".zorvelle/engine/clients" / (std::string(app) + ".json")))
                          .value()
                          .secret;
    }
  }

  // Starts the binary; the time from exec to the first answered ping, in ms.
  double start() {
    auto t0 = Clock::now();
    proc_ = std::make_unique<EngineProcess>(
        kEngine, std::vector<std::string>{"--stay"}, home_,
        std::map<std::string, std::string>{{"ZORVELLE_ENGINE_PORT", std::to_string(port_)}});
    const std::string ping = request_text("GET", "/engine/v1/ping", {{"host", host()}});
    for (;;) {
      if (ms_since(t0) > 10'000 || !proc_->running()) throw std::runtime_error("the engine did not start");
      try {
        HttpConn c(port_);
        c.timeout = milliseconds(2000);
        c.send(ping);
        if (c.read_response().status == 200) {
          auto took = ms_since(t0);
          start_cpu_ms = cpu_ms(proc_->pid());
          return took;
        }
      } catch (const std::exception&) {
      }
      ::usleep(200);
    }
  }
  // Throws, with how it ended, when the engine is gone.
  void check_alive() {
    if (proc_ && !proc_->running()) {
      auto r = proc_->wait(milliseconds(1000));
      throw std::runtime_error(
          fmt::format("the engine ended (status {}): {}", r ? r->status : -1, r ? r->err : std::string()));
    }
  }
  void stop() {
    if (!proc_) return;
    proc_->signal(SIGINT);
    proc_->wait(milliseconds(10'000));
    proc_.reset();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  HeaderList as(const std::string& app, HeaderList extra = {}) const {
    HeaderList h{{"host", host()}, {"x-engine-api", "1"}, {"authorization", "Bearer " + secrets_.at(app)}};
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  }
  HttpResponse call(std::string_view method, std::string_view target, std::string_view body = {}) const {
    HeaderList extra;
    if (!body.empty()) extra.emplace_back("content-type", "application/json");
    return http_call(port_, method, target, as("hub", extra), body);
  }
  std::string chat_request(bool stream) const {
    auto body = chat_body(stream).dump();
    return request_text("POST", "/v1/chat/completions", as("hub", chat_headers()), body);
  }
  // What a desktop app sends with a chat: its content type; the model is the active one.
  static HeaderList chat_headers() { return {{"content-type", "application/json"}}; }

  int pid() const { return proc_->pid(); }
  double start_cpu_ms = 0;  // CPU the last start took, up to its first answered ping
  std::uint16_t port() const { return port_; }
  const std::string& secret(const std::string& app) const { return secrets_.at(app); }

 private:
  fs::path home_;
  std::uint16_t port_;
  std::map<std::string, std::string> secrets_;
  std::unique_ptr<EngineProcess> proc_;
};

std::string direct_chat_request(bool stream) {
  return request_text(
      "POST", "/v1/chat/completions",
      {{"host", "127.0.0.1:" + std::to_string(kRuntimePort)}, {"content-type", "application/json"}},
      chat_body(stream).dump());
}

// ---- the reference proxy: nginx as a keep-alive, unbuffered reverse proxy to the runtime

class Reference {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";

  explicit Reference(const fs::path& dir) : dir_(dir), port_(free_port()) {
    if (!fs::exists(kBinary)) return;
    fs::create_directories(dir_ / "logs");
    write_file(dir_ / "nginx.conf",
               fmt::format(R"(daemon off;
master_process on;
worker_processes auto;
{}
error_log {}/logs/error.log error;
pid {}/nginx.pid;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {}/body;
  proxy_temp_path {}/proxy;
  fastcgi_temp_path {}/fastcgi;
  uwsgi_temp_path {}/uwsgi;
  scgi_temp_path {}/scgi;
  upstream runtime {{ server 127.0.0.1:{}; keepalive 128; }}
  server {{
    listen 127.0.0.1:{};
    location / {{
      proxy_pass http://runtime;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_request_buffering off;
    }}
  }}
}}
)",
                           ::geteuid() == 0 ? "user root;" : "", dir_.string(), dir_.string(), dir_.string(),
                           dir_.string(), dir_.string(), dir_.string(), dir_.string(), kRuntimePort, port_));
    proc_ = std::make_unique<EngineProcess>(
        kBinary, std::vector<std::string>{"-p", dir_.string(), "-c", (dir_ / "nginx.conf").string()}, dir_,
        std::map<std::string, std::string>{});
    auto t0 = Clock::now();
    while (ms_since(t0) < 5'000) {
      try {
        HttpConn c(port_);
        proc_ok_ = true;
        return;
      } catch (const std::exception&) {
      }
      ::usleep(1000);
    }
    throw std::runtime_error("nginx did not start: " + read_file(dir_ / "logs/error.log"));
  }
  ~Reference() {
    if (!proc_) return;
    proc_->signal(SIGQUIT);
    proc_->wait(milliseconds(5'000));
  }
  bool running() const { return proc_ok_; }
  std::uint16_t port() const { return port_; }

 private:
  fs::path dir_;
  std::uint16_t port_;
  std::unique_ptr<EngineProcess> proc_;
  bool proc_ok_ = false;
};

// ---- the table

struct Row {
  std::string figure, engine, reference, direct, ratio, target;
};
std::vector<Row> table;

void add(std::string figure, std::string engine, std::string direct = "", std::string ratio = "",
         std::string target = "", std::string reference = "") {
  fmt::print("  {:<52} engine {:>14}  reference {:>14}  direct {:>14}  {:>24}  {}\n", figure, engine,
             reference, direct, ratio, target);
  std::fflush(stdout);
  table.push_back({std::move(figure), std::move(engine), std::move(reference), std::move(direct),
                   std::move(ratio), std::move(target)});
}

const Reference* reference = nullptr;

std::string verdict(bool held) { return held ? "holds" : "MISSED"; }

// ---- the parts

void startup_and_idle(Engine& engine) {
  fmt::print("start-up and idle memory\n");
  std::vector<double> starts, cpu;
  for (int i = 0; i < (quick ? 3 : 7); ++i) {
    starts.push_back(engine.start());
    cpu.push_back(engine.start_cpu_ms);
    if (i + 1 < (quick ? 3 : 7)) engine.stop();
  }
  auto start_ms = median(starts);
  add("start-up, exec to first answered ping (median)", fmt::format("{:.1f} ms", start_ms), "", "",
      "<= 50 ms: " + verdict(start_ms <= 50));
  add("start-up CPU time, all threads (median)", fmt::format("{:.1f} ms", median(cpu)));
  std::this_thread::sleep_for(milliseconds(1500));
  auto idle = rss_mib(engine.pid());
  add("resident memory, idle after start", fmt::format("{:.1f} MiB", idle), "", "",
      "<= 15 MB: " + verdict(idle <= 15));
}

bench::LoadResult load(std::uint16_t port, const std::string& request, unsigned connections,
                       std::uint64_t max_requests, milliseconds time, std::vector<std::string> then = {}) {
  bench::LoadOptions o;
  o.port = port;
  o.connections = connections;
  o.max_requests = max_requests;
  o.max_time = time;
  o.hard_limit = std::max(o.hard_limit, time + milliseconds(30'000));
  o.request = request;
  o.then = std::move(then);
  o.threads = connections >= 8 ? 2 : 1;
  return bench::run_load(o);
}

void gate_and_router(Engine& engine) {
  fmt::print("gate and router, keep-alive, 64 connections\n");
  auto secs = milliseconds(quick ? 1000 : 3000);
  auto status = request_text("GET", "/engine/v1/status", engine.as("hub"));
  auto ping = request_text("GET", "/engine/v1/ping", {{"host", engine.host()}});
  load(engine.port(), status, 64, 20'000, milliseconds(300));  // warm-up
  auto s = load(engine.port(), status, 64, 50'000'000, secs);
  add("GET /engine/v1/status (gate, secret, runtime probe)", fmt::format("{:.0f} req/s", s.per_second()), "",
      "", ">= 50,000/s: " + verdict(s.per_second() >= 50'000));
  auto p = load(engine.port(), ping, 64, 50'000'000, secs);
  add("GET /engine/v1/ping (open route)", fmt::format("{:.0f} req/s", p.per_second()), "", "",
      ">= 100,000/s: " + verdict(p.per_second() >= 100'000));
  if (s.failed || p.failed) add("  failed answers", fmt::format("{} / {}", s.failed, p.failed));
}

void fan_out(Engine& engine) {
  constexpr unsigned kStreams = 100;
  fmt::print("event fan-out to {} open event streams\n", kStreams);
  std::vector<std::unique_ptr<HttpConn>> streams;
  for (unsigned i = 0; i < kStreams; ++i) {
    auto c = std::make_unique<HttpConn>(engine.port());
    c->send(request_text("GET", "/engine/v1/events", engine.as("hub")));
    if (c->read_head().status != 200) throw std::runtime_error("event stream refused");
    c->read_until("\n\n");  // hello
    streams.push_back(std::move(c));
  }
  // Each stream opened after another announced itself there: read those announcements.
  for (unsigned i = 0; i < kStreams; ++i)
    for (unsigned later = i + 1; later < kStreams; ++later) streams[i]->read_until("\n\n");

  // The event: another app opens its stream, and every open stream hears "app.connected".
  std::vector<double> times;
  std::vector<std::unique_ptr<HttpConn>> extra;
  for (int round = 0; round < (quick ? 3 : 9); ++round) {
    auto t0 = Clock::now();
    auto c = std::make_unique<HttpConn>(engine.port());
    c->send(request_text("GET", "/engine/v1/events", engine.as("studio")));
    for (auto& s : streams) s->read_until("\n\n");
    times.push_back(ms_since(t0));
    c->read_head();
    extra.push_back(std::move(c));
    // The new stream's own arrival reaches the streams opened in earlier rounds.
    for (std::size_t i = 0; i + 1 < extra.size(); ++i) extra[i]->read_until("event: app.connected");
  }
  add(fmt::format("one event to {} streams, until all have it (median)", kStreams),
      fmt::format("{:.2f} ms", median(times)));
}

// The Hub's event stream, open and read as the Hub reads it, for as long as it lives: users
// always have one open while apps chat, so the proxy is measured with it.
class HubStream {
 public:
  HubStream(unsigned short port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      throw std::runtime_error("the Hub's event stream could not be opened");
    reader_ = std::thread([this] {
      char buf[64 * 1024];
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        bytes_ += static_cast<std::uint64_t>(n);
      }
    });
  }
  ~HubStream() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  std::uint64_t bytes() const { return bytes_.load(); }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> bytes_{0};
  std::thread reader_;
};

struct Pair {
  bench::LoadResult engine, direct, reference;
  bench::LoadResult in_a_row;  // the runtime exchanges a chat makes, straight to the runtime
};

// What the engine's road asks of the runtime for one chat, one after another as it must: the
// loaded-model listing (the readiness probe goes beside it), the listing again after the GPU
// grant, the chat. Timed straight against the runtime, it is the floor under the engine's time.
std::vector<std::string> runtime_exchanges(const std::string& chat) {
  auto ps = request_text("GET", "/api/ps", {{"host", "127.0.0.1:" + std::to_string(kRuntimePort)}});
  return {ps, ps, chat};
}

// Alternates short direct, reference and engine runs so that all see the same machine.
Pair side_by_side(Engine& engine, const std::string& via_engine, const std::string& direct, unsigned clients,
                  std::uint64_t requests_each, int rounds, bool in_a_row = false) {
  Pair out;
  auto merge = [](bench::LoadResult& into, bench::LoadResult r) {
    into.ok += r.ok;
    into.failed += r.failed;
    into.seconds += r.seconds;
    into.total_us.insert(into.total_us.end(), r.total_us.begin(), r.total_us.end());
    into.first_us.insert(into.first_us.end(), r.first_us.begin(), r.first_us.end());
  };
  for (int i = 0; i < rounds; ++i) {
    merge(out.direct, load(kRuntimePort, direct, clients, requests_each, milliseconds(60'000)));
    if (reference && reference->running())
      merge(out.reference, load(reference->port(), direct, clients, requests_each, milliseconds(60'000)));
    merge(out.engine, load(engine.port(), via_engine, clients, requests_each, milliseconds(60'000)));
    if (in_a_row) {
      auto steps = runtime_exchanges(direct);
      merge(out.in_a_row, load(kRuntimePort, steps.front(), clients, requests_each, milliseconds(60'000),
                               {steps.begin() + 1, steps.end()}));
    }
  }
  return out;
}

void non_streamed(Engine& engine) {
  fmt::print("proxied chat completion, not streamed, keep-alive\n");
  for (unsigned clients : {1u, 8u, 64u}) {
    std::uint64_t each = quick ? 500 : (clients == 1 ? 2'000 : 5'000);
    auto r = side_by_side(engine, engine.chat_request(false), direct_chat_request(false), clients, each,
                          quick ? 1 : 3, clients <= 8);
    double e50 = bench::percentile(r.engine.total_us, 50), d50 = bench::percentile(r.direct.total_us, 50);
    double e99 = bench::percentile(r.engine.total_us, 99), d99 = bench::percentile(r.direct.total_us, 99);
    double r50 = bench::percentile(r.reference.total_us, 50),
           r99 = bench::percentile(r.reference.total_us, 99);
    double ratio = r.direct.per_second() > 0 ? r.engine.per_second() / r.direct.per_second() : 0;
    double ref_ratio = r.reference.per_second() > 0 ? r.engine.per_second() / r.reference.per_second() : 0;
    bool ref = !r.reference.total_us.empty();
    bool at8 = clients == 8;
    auto added = [&](double e, double rf, double d) {
      return ref ? fmt::format("+{:.0f} us (ref +{:.0f} us)", e - d, rf - d)
                 : fmt::format("+{:.0f} us", e - d);
    };
    auto ref_us = [&](double v) { return ref ? fmt::format("{:.0f} us", v) : std::string(); };
    add(fmt::format("{} client(s): p50 latency", clients), fmt::format("{:.0f} us", e50),
        fmt::format("{:.0f} us", d50), added(e50, r50, d50),
        at8 ? "added <= 350 us and <= 3x reference's: " +
                  verdict(e50 - d50 <= 350 && (!ref || e50 - d50 <= 3 * (r50 - d50)))
            : "",
        ref_us(r50));
    add(fmt::format("{} client(s): p99 latency", clients), fmt::format("{:.0f} us", e99),
        fmt::format("{:.0f} us", d99), added(e99, r99, d99),
        at8 ? "added <= 2 ms: " + verdict(e99 - d99 <= 2000) : "", ref_us(r99));
    add(fmt::format("{} client(s): throughput", clients), fmt::format("{:.0f} req/s", r.engine.per_second()),
        fmt::format("{:.0f} req/s", r.direct.per_second()),
        ref ? fmt::format("x{:.2f} (x{:.2f} of ref)", ratio, ref_ratio) : fmt::format("x{:.2f}", ratio),
        at8 ? ">= x0.25 and >= x0.5 of reference's: " + verdict(ratio >= 0.25 && (!ref || ref_ratio >= 0.5))
            : "",
        ref ? fmt::format("{:.0f} req/s", r.reference.per_second()) : "");
    if (!r.in_a_row.total_us.empty()) {
      double f50 = bench::percentile(r.in_a_row.total_us, 50);
      add(fmt::format("{} client(s): a chat's 3 runtime exchanges in a row (p50)", clients), "",
          fmt::format("{:.0f} us", f50), fmt::format("+{:.0f} us over one: the floor", f50 - d50));
    }
    if (r.engine.failed || r.direct.failed || r.in_a_row.failed)
      add(fmt::format("{} client(s): failed answers", clients), std::to_string(r.engine.failed),
          std::to_string(r.direct.failed), fmt::format("{} in a row", r.in_a_row.failed));
    engine.check_alive();
  }
}

void streamed(Engine& engine) {
  fmt::print("proxied chat completion, streamed, {} chunks, one client\n", kStreamChunks);
  auto r = side_by_side(engine, engine.chat_request(true), direct_chat_request(true), 1, quick ? 50 : 300,
                        quick ? 1 : 3);
  double ef = median(r.engine.first_us), df = median(r.direct.first_us);
  double el = median(r.engine.total_us), dl = median(r.direct.total_us);
  bool ref = !r.reference.total_us.empty();
  double rf = ref ? median(r.reference.first_us) : 0, rl = ref ? median(r.reference.total_us) : 0;
  double per_chunk = ((el - ef) - (dl - df)) / kStreamChunks;
  double ref_chunk = ref ? ((rl - rf) - (dl - df)) / kStreamChunks : 0;
  auto ref_us = [&](double v) { return ref ? fmt::format("{:.0f} us", v) : std::string(); };
  add("time to first chunk (median)", fmt::format("{:.0f} us", ef), fmt::format("{:.0f} us", df),
      ref ? fmt::format("+{:.0f} us (ref +{:.0f} us)", ef - df, rf - df) : fmt::format("+{:.0f} us", ef - df),
      "added <= 350 us: " + verdict(ef - df <= 350), ref_us(rf));
  add("time to last chunk (median)", fmt::format("{:.0f} us", el), fmt::format("{:.0f} us", dl),
      fmt::format("+{:.0f} us", el - dl), "", ref_us(rl));
  // Noise here is about a microsecond per chunk between two direct runs.
  add("added time per chunk", fmt::format("{:.2f} us", per_chunk), "", "",
      "<= 3 us and <= 3x reference's: " +
          verdict(per_chunk <= 3.0 && (!ref || per_chunk <= 3 * std::max(ref_chunk, 1.0))),
      ref ? fmt::format("{:.2f} us", ref_chunk) : "");
  if (r.engine.failed || r.direct.failed)
    add("streamed: failed answers", std::to_string(r.engine.failed), std::to_string(r.direct.failed));
}

void memory_after_requests(Engine& engine, double own_idle) {
  fmt::print("resident memory after proxied chats\n");
  auto request = engine.chat_request(false);
  auto before = rss_mib(engine.pid());
  auto own_before = own_mib(engine.pid());
  auto first = load(engine.port(), request, 8, 10'000, milliseconds(120'000));
  auto after = rss_mib(engine.pid());
  auto second = load(engine.port(), request, 8, 10'000, milliseconds(120'000));
  engine.check_alive();
  auto again = rss_mib(engine.pid());
  add("resident memory before the 10,000 chats", fmt::format("{:.1f} MiB", before));
  add(fmt::format("resident memory after 10,000 more chats ({} ok)", first.ok),
      fmt::format("{:.1f} MiB", after));
  add(fmt::format("resident memory after 10,000 more chats ({} ok)", second.ok),
      fmt::format("{:.1f} MiB", again), "", "", "no growth beyond noise: " + verdict(again - after <= 0.5));
  auto own_after = own_mib(engine.pid());
  wait_until_quiet();
  auto quiet = rss_mib(engine.pid());
  auto own_quiet = own_mib(engine.pid());
  add("resident memory once quiet after them", fmt::format("{:.1f} MiB", quiet));
  add("its own memory (no program files): idle, before, after, once quiet",
      fmt::format("{:.1f} / {:.1f} / {:.1f} / {:.1f} MiB", own_idle, own_before, own_after, own_quiet), "", "",
      "once quiet, within 2 MiB of idle: " + verdict(own_quiet - own_idle <= 2.0));
}

bool chat_served(Engine& engine) {
  auto r = http_call(engine.port(), "POST", "/v1/chat/completions", engine.as("hub", Engine::chat_headers()),
                     chat_body(false).dump());
  if (r.status == 200) return true;
  fmt::print("  the engine answered a chat with {}: {}\n", r.status, r.body);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    quick = quick || std::strcmp(argv[i], "--quick") == 0;
    if (std::strcmp(argv[i], "--hold") == 0 && i + 1 < argc) {
      hold_seconds = std::atoi(argv[++i]);
      if (i + 1 < argc && argv[i + 1][0] != '-') hold_clients = static_cast<unsigned>(std::atoi(argv[++i]));
    }
  }
  std::signal(SIGPIPE, SIG_IGN);

  fmt::print("machine: {} cores ({}), memory{}\n", std::thread::hardware_concurrency(),
             proc_line("/proc/cpuinfo", "model name").substr(1), proc_line("/proc/meminfo", "MemTotal"));
  // The engine users run knows only the runtime's fixed port; bench/run holds its lock.
  FixedRuntimePort fixed(FixedRuntimePort::Lock::held_by_caller);
  auto home = make_temp_dir("zorvelle-bench-");
  int status = 0;
  try {
    FakeRuntime runtime(home / ".zorvelle/engine/runtime/ollama-v0.35.1", runtime_scenario());
    Reference nginx(home / "nginx");
    reference = &nginx;
    if (!nginx.running()) fmt::print("reference proxy: {} not found, left out\n", Reference::kBinary);
    Engine engine(home);
    startup_and_idle(engine);
    double own_idle = own_mib(engine.pid());
    // The runtime runs from here on, as it does while apps chat. (Thousands of probes a
    // second to a port nobody listens on would, in time, take that port: a connection from
    // an ephemeral port to itself.)
    if (auto r = engine.call("POST", "/engine/v1/runtime/start"); r.status != 200)
      throw std::runtime_error("the fake runtime did not start: " + r.body + "\n" +
                               read_file(home / ".zorvelle/engine/logs/ollama.log"));
    gate_and_router(engine);
    fan_out(engine);

    if (!chat_served(engine)) {
      fmt::print("proxied chat completions: not served by this engine yet; the proxy parts are skipped\n");
    } else {
      load(engine.port(), engine.chat_request(false), 8, 500, milliseconds(30'000));  // warm-up
      if (hold_seconds > 0) {
        HubStream hub(engine.port(), request_text("GET", "/engine/v1/events", engine.as("hub")));
        fmt::print("engine pid {}, port {}: {} clients for {} s\n", engine.pid(), engine.port(), hold_clients,
                   hold_seconds);
        std::fflush(stdout);
        auto r = load(engine.port(), engine.chat_request(false), hold_clients, ~std::uint64_t{0},
                      milliseconds(hold_seconds * 1000));
        fmt::print("{} chats, {} failed, {:.0f} req/s, p50 {:.0f} us\n", r.ok, r.failed, r.per_second(),
                   bench::percentile(r.total_us, 50));
        auto own_after = own_mib(engine.pid());
        wait_until_quiet();
        fmt::print("its own memory: idle {:.1f}, after {:.1f}, once quiet {:.1f} MiB\n", own_idle, own_after,
                   own_mib(engine.pid()));
        engine.stop();
        fs::remove_all(home);
        return 0;
      }
      {
        HubStream hub(engine.port(), request_text("GET", "/engine/v1/events", engine.as("hub")));
        non_streamed(engine);
        streamed(engine);
        add("the Hub's event stream during the proxy rounds", fmt::format("{} bytes read", hub.bytes()));
      }
      memory_after_requests(engine, own_idle);

      fmt::print("abandonment under load\n");
      // The check needs answers that come late and slowly: the runtime restarts with them.
      auto scenario = runtime_scenario();
      scenario["routes"] = abandonment_routes();
      runtime.set_scenario(scenario);
      engine_core::process::kill_under(runtime.folder());
      runtime_port_free();
      // The check drives the runtime's own controls before its first chat, so the runtime
      // must be up again by then.
      if (auto r = engine.call("POST", "/engine/v1/runtime/start"); r.status != 200)
        throw std::runtime_error("the fake runtime did not start again: " + r.body);
      AbandonmentOptions o;
      o.port = engine.port();
      o.secret = engine.secret("hub");
      o.requests = quick ? 100 : 1000;
      auto report = run_abandonment(o);
      fmt::print("  {}\n", report.summary());
      add(fmt::format("abandonment: {} requests, a third given up", report.requests),
          fmt::format("{} heads, {} recordings", report.heads_2xx, report.ledger_recordings), "", "",
          fmt::format("jobs {}, GPU jobs {}: {}", report.jobs_after, report.gpu_jobs_after,
                      verdict(report.holds())));
      if (!report.holds()) status = 1;
    }
    engine.stop();
  } catch (const std::exception& e) {
    fmt::print(stderr, "engine_bench: {}\n", e.what());
    status = 2;
  }
  std::error_code ec;
  fs::remove_all(home, ec);

  fmt::print(
      "\n| figure | engine | reference proxy | direct | engine (reference) vs direct | target |\n"
      "|---|---|---|---|---|---|\n");
  for (const auto& r : table)
    fmt::print("| {} | {} | {} | {} | {} | {} |\n", r.figure, r.engine, r.reference, r.direct, r.ratio,
               r.target);
  return status;
}
