/*
 * Runs chat requests against the engine in batches, each on its own thread, with a fate from
 * fates() deciding when its client gives up. For each batch, run_abandonment takes an image GPU
 * lease and tells the fake runtime to hold heads, so every chat queues. It then steps the batch
 * through its moments in a fixed order: waiters close, the lease is dropped, chats reach the
 * runtime, before-head clients close, and the runtime releases. The threads and the driver meet
 * through one shared Batch, whose flags each thread blocks on, while the driver polls the engine's
 * GPU, status and usage endpoints between steps.
 */
#include "abandonment.hpp"

#include "engine_process.hpp"
#include "http_client.hpp"

#include <engine_core/runtime/ollama.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

namespace test_support {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Complete and refused are the two fates in which the client does not give up; the other three are
// the moments at which it gives up.
enum class Fate { complete, refused, waiting, before_head, mid_stream };

// The count of content chunks in the fake stream; it also becomes the completion_tokens that the
// fake's usage chunk reports.
constexpr unsigned kChunks = 10;

// One per batch, shared by its run_one threads and the driver; each flag goes from false to true
// once, and threads block until the driver sets the flag they need.
struct Batch {
  std::mutex mu;
  std::condition_variable cv;
  bool close_waiters = false;
  bool released = false;   // the GPU
  bool forwarded = false;  // every chat of the batch reached the runtime, whose heads wait
  // Before-head threads raise this after closing, and the driver waits until it equals the batch's
  // before-head count before checking the GPU.
  std::size_t closed_before_head = 0;

  // The pointer to a member lets one helper raise any flag; it is set and notified under the
  // mutex, so a waiter that checks its predicate under the same lock cannot miss the change.
  void set(bool Batch::*flag) {
    std::lock_guard g(mu);
    this->*flag = true;
    cv.notify_all();
  }
  // The predicate form returns at once when the flag is already set, and it rides out spurious
  // wakeups.
  void wait(bool Batch::*flag) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return this->*flag; });
  }
};

// Each request's own slot, written only by its thread and read by the driver after join.
struct Outcome {
  bool head_2xx = false;
  std::string fault;  // empty when the request went as planned
};

// Keeps a reference to the options, so they must outlive the Engine.
class Engine {
 public:
  explicit Engine(const AbandonmentOptions& o) : o_(o) {}

  HeaderList hub() const {
    return {{"host", "127.0.0.1:" + std::to_string(o_.port)},
            {"x-engine-api", "1"},
            {"authorization", "Bearer " + o_.secret}};
  }
  // A content type is sent only when there is a body.
  HttpResponse call(std::string_view method, std::string_view target, std::string_view body = {}) const {
    auto h = hub();
    if (!body.empty()) h.emplace_back("content-type", "application/json");
    return http_call(o_.port, method, target, h, body);
  }
  // Parsing does not throw: an unreadable body gives a discarded value, which is not an object.
  json get(std::string_view target) const { return json::parse(call("GET", target).body, nullptr, false); }
  // Builds the raw request text for a fresh connection; a refused request carries "not json" so
  // that the engine answers 400.
  std::string chat_request(bool refused) const {
    json body = {{"model", o_.model},
                 {"stream", true},
                 {"messages", json::array({{{"role", "user"}, {"content", "Say hello."}}})}};
    auto h = hub();
    h.emplace_back("content-type", "application/json");
    for (const auto& kv : o_.chat_headers) h.push_back(kv);
    return request_text("POST", "/v1/chat/completions", h, refused ? std::string("not json") : body.dump());
  }

  // Gives SIZE_MAX when the schedule is unreadable, so the driver's "at most n" checks fail
  // instead of passing.
  std::size_t gpu_jobs() const {
    auto schedule = get("/engine/v1/gpu")["schedule"];
    if (!schedule.is_object()) return SIZE_MAX;
    return schedule["active"].size() + schedule["queue"].size();
  }
  // Gives 0 when the schedule is unreadable, so the "all queued" poll keeps waiting.
  std::size_t queued() const {
    auto schedule = get("/engine/v1/gpu")["schedule"];
    return schedule.is_object() ? schedule["queue"].size() : 0;
  }
  // Gives UINT64_MAX when unreadable, so the check for zero jobs fails.
  std::uint64_t jobs() const {
    auto s = get("/engine/v1/status");
    return s.is_object() && s["jobs"].is_number() ? s["jobs"].get<std::uint64_t>() : UINT64_MAX;
  }
  // Sums the requests over every usage row, counting a row without the field as 0.
  std::uint64_t ledger_requests() const {
    std::uint64_t n = 0;
    auto v = get("/engine/v1/usage");
    if (v.is_object() && v["rows"].is_array())
      for (const auto& r : v["rows"]) n += r.value("requests", std::uint64_t(0));
    return n;
  }

 private:
  const AbandonmentOptions& o_;
};

// Reads the head; nothing when none is there within `wait`.
std::optional<HttpResponse> head_within(HttpConn& c, std::chrono::milliseconds wait) {
  // The connection's own timeout is swapped for this call and put back afterwards; any exception
  // from read_head counts as no head.
  auto before = c.timeout;
  c.timeout = wait;
  std::optional<HttpResponse> head;
  try {
    head = c.read_head();
  } catch (const std::exception&) {
  }
  c.timeout = before;
  return head;
}

// Run on one thread per request; any exception from the connection becomes this request's fault.
void run_one(const Engine& engine, unsigned short port, Fate fate, Batch& batch, Outcome& out) {
  try {
    HttpConn c(port);
    c.send(engine.chat_request(fate == Fate::refused));
    switch (fate) {
      case Fate::waiting:
        batch.wait(&Batch::close_waiters);
        // The lease still holds the GPU at this point, so a head of any kind counts as a fault.
        if (head_within(c, std::chrono::milliseconds(0))) out.fault = "an answer came while the GPU was held";
        c.close();
        return;
      case Fate::before_head: {
        // The runtime now holds every forwarded head, so these clients close before any head can
        // come.
        batch.wait(&Batch::forwarded);
        if (auto head = head_within(c, std::chrono::milliseconds(0))) {
          out.head_2xx = head->status / 100 == 2;
          out.fault = fmt::format("a {} head came while the runtime held them", head->status);
        }
        c.close();
        // The count is raised under the mutex and notified, because the driver is blocked waiting
        // for it.
        std::lock_guard g(batch.mu);
        ++batch.closed_before_head;
        batch.cv.notify_all();
        return;
      }
      case Fate::refused: {
        auto head = c.read_head();
        c.read_rest();
        if (head.status != 400) out.fault = fmt::format("a body that is not JSON got {}", head.status);
        return;
      }
      // Both fates block on the head until the driver releases the runtime; mid-stream reads up to
      // the end of the first event and then closes.
      case Fate::mid_stream:
      case Fate::complete: {
        auto head = c.read_head();
        out.head_2xx = head.status / 100 == 2;
        if (!out.head_2xx) {
          out.fault = fmt::format("a chat got {}", head.status);
          return;
        }
        if (fate == Fate::mid_stream) {
          c.read_until("\n\n");
          c.close();
          return;
        }
        auto rest = c.read_rest();
        if (rest.find("data: [DONE]") == std::string::npos) out.fault = "a stream ended without [DONE]";
        return;
      }
    }
  } catch (const std::exception& e) {
    out.fault = e.what();
  }
}

// With 100 requests, the first 33 cycle waiting, before-head and mid-stream (11 each), the next 10
// are refused, and the last 57 complete. The seeded shuffle then spreads them over the batches, in
// the same order on every run with the same seed.
std::vector<Fate> fates(const AbandonmentOptions& o) {
  std::vector<Fate> all(o.requests, Fate::complete);
  unsigned gave_up = o.requests / 3;
  const Fate moments[] = {Fate::waiting, Fate::before_head, Fate::mid_stream};
  for (unsigned i = 0; i < gave_up; ++i) all[i] = moments[i % 3];
  for (unsigned i = gave_up; i < gave_up + o.requests / 10 && i < o.requests; ++i) all[i] = Fate::refused;
  std::mt19937 rng(o.seed);
  std::shuffle(all.begin(), all.end(), rng);
  return all;
}

}  // namespace

// Ten "hi " chunks, then one chunk with no choices that carries usage: 12 prompt, 10 completion
// and 22 total tokens, then [DONE].
json abandonment_routes() {
  json chunks = json::array();
  for (unsigned i = 0; i < kChunks; ++i)
    chunks.push_back("data: " +
                     json{{"id", "c"},
                          {"object", "chat.completion.chunk"},
                          {"choices", {{{"index", 0}, {"delta", {{"content", "hi "}}}}}}}
                         .dump() +
                     "\n\n");
  chunks.push_back(
      "data: " +
      json{{"id", "c"},
           {"object", "chat.completion.chunk"},
           {"choices", json::array()},
           {"usage", {{"prompt_tokens", 12}, {"completion_tokens", kChunks}, {"total_tokens", 12 + kChunks}}}}
          .dump() +
      "\n\n");
  chunks.push_back("data: [DONE]\n\n");
  return {{"POST /v1/chat/completions",
           {{"content_type", "text/event-stream"},
            {"hold_head", true},
            {"chunk_delay_ms", 20},
            {"chunks", chunks}}}};
}

std::string AbandonmentReport::summary() const {
  auto s = fmt::format(
      "{} requests in {:.1f} s: {} refused, {} given up waiting for the GPU, {} before the head, {} "
      "mid-stream, {} completed; 2xx heads {}; afterwards jobs {}, GPU jobs {}, ledger recordings {}",
      requests, seconds, refused, gave_up_waiting, gave_up_before_head, gave_up_mid_stream, completed,
      heads_2xx, jobs_after, gpu_jobs_after, ledger_recordings);
  for (const auto& f : faults) s += "\n  fault: " + f;
  return s;
}

AbandonmentReport run_abandonment(const AbandonmentOptions& o) {
  Engine engine(o);
  AbandonmentReport report;
  auto start = Clock::now();
  auto all = fates(o);
  // Baselines, so that only recordings and held heads from this run are counted.
  const auto ledger_before = engine.ledger_requests();
  // The fake runtime's own controls (abandonment_routes).
  auto runtime = [](std::string_view method, std::string_view target) {
    return http_call(runtime_port(), method, target, {{"host", "127.0.0.1"}});
  };
  auto held_heads = [&] {
    return json::parse(runtime("GET", "/fake/held").body, nullptr, false).value("held", std::uint64_t(0));
  };
  std::uint64_t held_before = held_heads();
  for (std::size_t first = 0; first < all.size(); first += o.batch) {
    std::size_t end = std::min<std::size_t>(all.size(), first + o.batch);
    // An image lease holds the GPU, so every chat of the batch waits for it.
    auto lease = engine.call("POST", "/engine/v1/gpu/lease", R"({"kind":"image"})");
    auto lease_id = json::parse(lease.body, nullptr, false).value("id", std::string());
    // A refused lease stops all later batches, since without it the chats would not wait.
    if (lease.status != 200 || lease_id.empty()) {
      report.faults.push_back("the GPU lease was refused: " + lease.body);
      break;
    }
    runtime("POST", "/fake/hold");
    Batch batch;
    std::vector<Outcome> outcomes(end - first);
    std::vector<std::thread> threads;
    std::size_t waiting = 0, gave_up = 0, before_head = 0;
    // Every chat that is not refused is expected to queue behind the lease.
    for (std::size_t i = first; i < end; ++i) {
      waiting += all[i] != Fate::refused;
      gave_up += all[i] == Fate::waiting;
      before_head += all[i] == Fate::before_head;
      threads.emplace_back(run_one, std::cref(engine), o.port, all[i], std::ref(batch),
                           std::ref(outcomes[i - first]));
    }
    if (!eventually([&] { return engine.queued() >= waiting; }, std::chrono::seconds(20)))
      report.faults.push_back(fmt::format("{} chats did not all queue for the GPU", waiting));
    batch.set(&Batch::close_waiters);
    // With 50 chats of which 5 are refused and 6 wait, the queue must first reach 45 and then fall
    // to at most 39.
    if (!eventually([&] { return engine.queued() <= waiting - gave_up; }, std::chrono::seconds(20)))
      report.faults.push_back("chats given up while waiting stayed in the GPU queue");
    // Dropping the lease lets the chats still queued go on to the runtime.
    engine.call("DELETE", "/engine/v1/gpu/lease/" + lease_id);
    batch.set(&Batch::released);
    // The runtime holds every head until the chats given up before theirs are gone.
    const auto forwarded = held_before + (waiting - gave_up);
    if (!eventually([&] { return held_heads() >= forwarded; }, std::chrono::seconds(20)))
      report.faults.push_back(fmt::format("{} chats did not all reach the runtime", waiting - gave_up));
    held_before = forwarded;
    batch.set(&Batch::forwarded);
    {
      std::unique_lock lock(batch.mu);
      // This wait has no time limit; it ends when every before-head thread has counted itself.
      batch.cv.wait(lock, [&] { return batch.closed_before_head == before_head; });
    }
    // Only mid-stream and complete chats should still hold GPU jobs here.
    if (!eventually([&] { return engine.gpu_jobs() <= waiting - gave_up - before_head; },
                    std::chrono::seconds(20)))
      report.faults.push_back("chats given up before their head kept their GPU jobs");
    // Freed heads let the complete and mid-stream threads finish, so join can return.
    runtime("POST", "/fake/release");
    for (auto& t : threads) t.join();
    for (std::size_t i = first; i < end; ++i) {
      const auto& out = outcomes[i - first];
      ++report.requests;
      report.heads_2xx += out.head_2xx;
      if (!out.fault.empty()) report.faults.push_back(fmt::format("request {}: {}", i, out.fault));
      switch (all[i]) {
        case Fate::complete:
          ++report.completed;
          break;
        case Fate::refused:
          ++report.refused;
          break;
        case Fate::waiting:
          ++report.gave_up_waiting;
          break;
        case Fate::before_head:
          ++report.gave_up_before_head;
          break;
        case Fate::mid_stream:
          ++report.gave_up_mid_stream;
          break;
      }
    }
  }
  // What a request leaves behind is released when its handler unwinds: give that a moment.
  eventually([&] { return engine.jobs() == 0 && engine.gpu_jobs() == 0; }, std::chrono::seconds(10));
  eventually([&] { return engine.ledger_requests() - ledger_before >= report.heads_2xx; },
             std::chrono::seconds(5));
  report.jobs_after = engine.jobs();
  report.gpu_jobs_after = engine.gpu_jobs();
  report.ledger_recordings = engine.ledger_requests() - ledger_before;
  report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (report.jobs_after != 0) report.faults.push_back(fmt::format("status shows {} jobs", report.jobs_after));
  if (report.gpu_jobs_after != 0)
    report.faults.push_back(fmt::format("the GPU shows {} jobs", report.gpu_jobs_after));
  if (report.ledger_recordings != report.heads_2xx)
    report.faults.push_back(fmt::format("the ledger has {} recordings for {} 2xx heads",
                                        report.ledger_recordings, report.heads_2xx));
  return report;
}

}  // namespace test_support
