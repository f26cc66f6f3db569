// A stand-in for the local model runtime: tests copy this program in as `ollama` (or
// `bin/ollama`). It serves the runtime's HTTP API where OLLAMA_HOST says and follows
// `fake-scenario.json` beside itself. It reports each start (pid, folder, arguments,
// variables) as one line of `fake-starts.jsonl` and every request it gets as one line of
// `fake-requests.jsonl`, both beside itself. The start report also lists the descriptors
// beyond 0-2 it inherited.
//
// Scenario members, all optional:
//   "live": read the scenario again for every request, so a test may change "routes" and
//     "refuse_unload" while this fake runs (a fake started before keeps its own otherwise)
//   "output", "errors": lines written to standard output / standard error at start
//   "exit": exit with this status right after the output
//   "child": start `sleep 3600` as a child (its pid is in the start report)
//   "listen_delay_ms": wait before listening
//   "loaded": the models /api/ps lists at first ([{"name", "size_vram"}])
//   "tags": the body of GET /api/tags (default {"models":[]})
//   "refuse_unload": model names whose unload request leaves memory as it is
//   "routes": {"METHOD /path": answer} in place of the built-in answers, where an answer
//     has "status", "content_type", "body" (text as is, other JSON dumped), "chunks"
//     (streamed; text as is, other JSON as one line each), "chunk_delay_ms", "delay_ms",
//     "hold_head" (the head waits for POST /fake/release; GET /fake/held counts such
//     answers, POST /fake/hold makes later ones wait again),
//     "close" (close without answering), "hang" (never answer), "hang_after" (bytes), and
//     "stream": another answer given instead when the request's JSON body has "stream": true
//   "quiet": keep no request report (benchmarks send many thousands)
//   "threads": serve connections on this many threads, as a real runtime does (benchmarks;
//     only "routes" answers, the listings and the version are safe to serve that way)
//   "create_error": /api/create answers 500 with this text under "error"
//   "create_delay_ms", "model_delay_ms": wait before answering a create / a /v1 request
//   "load_failures": the first N /v1 model requests answer 500 "error loading model ..."
//   "worked_example": a model name: the runtime reports one 24 GiB GPU with 2 GiB in use in
//     its log at start, and describes that model in /api/show (a layout of 131072 bytes per
//     token, no largest context) and in /api/tags (4920000000 bytes, unless "tags" is given)
//   "reply": the text of chat and completion answers (sent a word per chunk when streamed)
//   "chunk_delay_ms": the pace of streamed /v1 answers
//   "split_characters": a streamed /v1 event holding a multi-byte character is sent as two
//     chunks, cut after that character's first byte
//   "hold_last": a streamed /v1 answer keeps its last piece until POST /fake/release;
//     "hold_at": the same for the piece of that index
// The OpenAI-style /v1 endpoints answer streamed (server-sent events, with a usage chunk
// when stream_options.include_usage asks) or whole; embeddings come as floats, or as
// Base64 of little-endian float32 when "encoding_format" is "base64". Created aliases are
// listed by GET /fake/aliases ({"aliases": {alias: from}}); a model that answered a /v1
// request counts as loaded in /api/ps.
//   "pulls": {"<model>": pull} answers POST /api/pull for that model (by "model", else
//     "name"), where a pull has "lines" (streamed, one per piece; text as is, other JSON
//     dumped), "line_delay_ms", "then" ("end" by default; "hang": keep the stream open after
//     the lines; "cut": close it without ending the body), or "status" with "error" (an
//     error answer {"error": ...} in place of a stream)
#include <engine_core/model_choice/active_model.hpp>
#include <io/process.hpp>

#include <nlohmann/json.hpp>

#include <fake_http_server.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::FakeRequest;
using test_support::FakeResponse;

extern char** environ;

namespace {

std::mutex mu;
fs::path here;
json scenario = json::object();
json loaded = json::array();
json aliases = json::object();
int model_requests = 0;
auto released = std::make_shared<test_support::FakeGate>();  // opened by POST /fake/release, closed by /fake/hold
std::atomic<std::uint64_t> held_heads = 0;     // answers given with "hold_head" so far

void append_line(const fs::path& file, const json& line) {
  std::lock_guard g(mu);
  std::ofstream out(file, std::ios::app);
  out << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

FakeResponse json_answer(unsigned status, const json& body) {
  FakeResponse r;
  r.status = status;
  r.chunks.push_back(body.dump());
  return r.header("Content-Type", "application/json; charset=utf-8");
}

FakeResponse from_spec(const json& spec) {
  FakeResponse r;
  r.status = spec.value("status", 200u);
  r.header("Content-Type", spec.value("content_type", std::string("application/json; charset=utf-8")));
  if (spec.contains("body")) {
    const auto& b = spec["body"];
    r.chunks.push_back(b.is_string() ? b.get<std::string>() : b.dump());
  }
  if (spec.contains("chunks")) {
    for (const auto& c : spec["chunks"])
      r.chunks.push_back(c.is_string() ? c.get<std::string>() : c.dump() + "\n");
    r.chunked = true;
  }
  r.delay = std::chrono::milliseconds(spec.value("delay_ms", 0));
  r.chunk_delay = std::chrono::milliseconds(spec.value("chunk_delay_ms", 0));
  if (spec.value("hold_head", false)) {
    r.hold_head = true;
    r.release = released;
    ++held_heads;
  }
  r.no_answer = spec.value("close", false);
  r.hang = spec.value("hang", false);
  if (spec.contains("hang_after")) {
    r.hang_after = spec["hang_after"].get<std::size_t>();
    r.chunked = true;
  }
  return r;
}

std::string base64(std::string_view bytes) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? digits[n & 63] : '=';
  }
  return out;
}

void mark_loaded(const std::string& model) {
  std::lock_guard g(mu);
  for (const auto& m : loaded)
    if (m.value("name", std::string()) == model) return;
  loaded.push_back({{"name", model}, {"size_vram", 1000}});
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto space = text.find(' ', start + 1);
    out.push_back(text.substr(start, space == std::string::npos ? std::string::npos : space - start));
    start = space == std::string::npos ? text.size() : space;
  }
  return out;
}

FakeResponse sse(std::vector<json> events) {
  FakeResponse r;
  for (const auto& e : events) {
    auto text = "data: " + e.dump() + "\n\n";
    // A character cut after its first byte, the rest in the next chunk.
    auto lead =
        std::find_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xC0; });
    if (scenario.value("split_characters", false) && lead != text.end()) {
      auto at = static_cast<std::size_t>(lead - text.begin()) + 1;
      r.chunks.push_back(text.substr(0, at));
      text.erase(0, at);
    }
    r.chunks.push_back(std::move(text));
  }
  r.chunks.push_back("data: [DONE]\n\n");
  r.chunked = true;
  r.chunk_delay = std::chrono::milliseconds(scenario.value("chunk_delay_ms", 0));
  if (scenario.value("hold_last", false) || scenario.contains("hold_at")) r.release = released;
  if (scenario.contains("hold_at")) r.hold_at = scenario["hold_at"].get<std::size_t>();
  return r.header("Content-Type", "text/event-stream");
}

FakeResponse embeddings(const json& body) {
  json inputs = body.value("input", json());
  if (!inputs.is_array()) inputs = json::array({inputs});
  bool b64 = body.value("encoding_format", std::string()) == "base64";
  json data = json::array();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    float vec[3] = {0.5f, -0.25f, static_cast<float>(i)};
    json item = {{"object", "embedding"}, {"index", i}};
    if (b64)
      item["embedding"] = base64(std::string_view(reinterpret_cast<const char*>(vec), sizeof vec));
    else
      item["embedding"] = {vec[0], vec[1], vec[2]};
    data.push_back(item);
  }
  return json_answer(200, {{"object", "list"},
                           {"data", data},
                           {"model", body.value("model", std::string())},
                           {"usage", {{"prompt_tokens", 4}, {"total_tokens", 4}}}});
}

// /v1/chat/completions and /v1/completions.
FakeResponse model_answer(const FakeRequest& req, const json& body, bool chat) {
  auto model = body.value("model", std::string());
  if (model_requests++ < scenario.value("load_failures", 0))
    return json_answer(500, {{"error", "error loading model " + model}});
  mark_loaded(model);
  auto text = scenario.value("reply", std::string("Hello from the fake runtime"));
  json usage = {{"prompt_tokens", 7}, {"completion_tokens", 5}, {"total_tokens", 12}};
  const char* object = chat ? "chat.completion" : "text_completion";
  if (!body.value("stream", false)) {
    json choice = {{"index", 0}, {"finish_reason", "stop"}};
    if (chat)
      choice["message"] = {{"role", "assistant"}, {"content", text}};
    else
      choice["text"] = text;
    return json_answer(200, {{"id", "fake-1"},
                             {"object", object},
                             {"created", 1},
                             {"model", model},
                             {"choices", {choice}},
                             {"usage", usage}});
  }
  std::string chunk_object = chat ? "chat.completion.chunk" : "text_completion";
  std::vector<json> events;
  auto piece = [&](json choice) {
    return json{
        {"id", "fake-1"}, {"object", chunk_object}, {"created", 1}, {"model", model}, {"choices", {choice}}};
  };
  for (const auto& w : words_of(text)) {
    json choice = {{"index", 0}, {"finish_reason", nullptr}};
    if (chat)
      choice["delta"] = {{"role", "assistant"}, {"content", w}};
    else
      choice["text"] = w;
    events.push_back(piece(choice));
  }
  json last = {{"index", 0}, {"finish_reason", "stop"}};
  if (chat)
    last["delta"] = json::object();
  else
    last["text"] = "";
  events.push_back(piece(last));
  if (body.contains("stream_options") && body["stream_options"].value("include_usage", false))
    events.push_back({{"id", "fake-1"},
                      {"object", chunk_object},
                      {"created", 1},
                      {"model", model},
                      {"choices", json::array()},
                      {"usage", usage}});
  (void)req;
  return sse(std::move(events));
}

// The scenario's answer to a pull of one model, if it names that model.
std::optional<FakeResponse> scenario_pull(const FakeRequest& req) {
  auto pulls = scenario.value("pulls", json::object());
  auto body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  auto model = body.value("model", body.value("name", std::string()));
  auto it = pulls.find(model);
  if (it == pulls.end()) return std::nullopt;
  const auto& spec = *it;
  if (spec.contains("error")) return json_answer(spec.value("status", 500u), {{"error", spec["error"]}});
  FakeResponse r;
  r.header("Content-Type", "application/x-ndjson");
  r.chunked = true;
  std::size_t bytes = 0;
  for (const auto& line : spec.value("lines", json::array())) {
    r.chunks.push_back((line.is_string() ? line.get<std::string>() : line.dump()) + "\n");
    bytes += r.chunks.back().size();
  }
  r.chunk_delay = std::chrono::milliseconds(spec.value("line_delay_ms", 0));
  auto then = spec.value("then", std::string("end"));
  if (then == "hang") r.hang_after = bytes;
  if (then == "cut") r.cut_after = bytes;
  return r;
}

bool unload_request(const json& body) {
  if (!body.is_object() || !body.contains("keep_alive")) return false;
  const auto& k = body["keep_alive"];
  return (k.is_number_integer() && k.get<long long>() == 0) || (k.is_string() && k.get<std::string>() == "0");
}

FakeResponse builtin(const FakeRequest& req) {
  auto key = req.method + " " + req.path;
  if (key == "GET /api/version") return json_answer(200, {{"version", "0.35.1"}});
  if (key == "GET /api/tags")
    return json_answer(200, scenario.value("tags", json{{"models", json::array()}}));
  if (key == "GET /api/ps") {
    std::lock_guard g(mu);
    return json_answer(200, {{"models", loaded}});
  }
  if (key == "POST /api/generate") {
    auto body = json::parse(req.body, nullptr, false);
    if (!unload_request(body)) return json_answer(200, {{"response", "hello"}, {"done", true}});
    auto model = body.value("model", std::string());
    auto refused = scenario.value("refuse_unload", json::array());
    if (std::find(refused.begin(), refused.end(), model) == refused.end()) {
      std::lock_guard g(mu);
      json kept = json::array();
      for (const auto& m : loaded)
        if (!engine_core::active_model::same_tag(m.value("name", std::string()), model)) kept.push_back(m);
      loaded = std::move(kept);
    }
    return json_answer(200, {{"model", model}, {"done", true}, {"done_reason", "unload"}});
  }
  if (key == "POST /api/show") return json_answer(200, {{"details", json::object()}});
  if (key == "POST /api/create") {
    auto body = json::parse(req.body, nullptr, false);
    FakeResponse r;
    if (scenario.contains("create_error")) {
      r = json_answer(500, {{"error", scenario["create_error"]}});
    } else {
      if (body.is_object()) aliases[body.value("model", std::string())] = body.value("from", std::string());
      r = json_answer(200, {{"status", "success"}});
    }
    r.delay = std::chrono::milliseconds(scenario.value("create_delay_ms", 0));
    return r;
  }
  if (key == "GET /fake/aliases") return json_answer(200, {{"aliases", aliases}});
  if (key == "POST /fake/release") {
    released->open();
    return json_answer(200, json::object());
  }
  if (key == "POST /fake/hold") {
    released->close();
    return json_answer(200, json::object());
  }
  if (key == "GET /fake/held") return json_answer(200, {{"held", held_heads.load()}});
  if (key == "POST /v1/chat/completions" || key == "POST /v1/completions" || key == "POST /v1/embeddings") {
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return json_answer(400, {{"error", "invalid JSON"}});
    FakeResponse r = key == "POST /v1/embeddings"
                         ? embeddings(body)
                         : model_answer(req, body, key == "POST /v1/chat/completions");
    r.delay = std::chrono::milliseconds(scenario.value("model_delay_ms", 0));
    return r;
  }
  if (key == "DELETE /api/delete") return json_answer(200, json::object());
  if (key == "POST /api/pull")
    if (auto pull = scenario_pull(req)) return *pull;
  if (key == "POST /api/pull")
    return from_spec({{"chunks", {{{"status", "pulling manifest"}}, {{"status", "success"}}}}});
  return FakeResponse::text(404, "404 page not found");
}

// The sizing example: one GPU and one model whose numbers the engine's fit is checked on.
constexpr const char* kExampleGpuLine =
    R"(time=2026-12-12T02:00:00.000Z level=INFO source=gpu.go:217 msg="inference compute" id=GPU-0 )"
    R"(library=CUDA description="NVIDIA RTX A5000" total="24 GiB" available="22 GiB")";

std::optional<FakeResponse> worked_example(const FakeRequest& req) {
  auto model = scenario.value("worked_example", std::string());
  if (model.empty()) return std::nullopt;
  auto key = req.method + " " + req.path;
  if (key == "GET /api/tags" && !scenario.contains("tags"))
    return json_answer(200, {{"models", {{{"name", model}, {"size", 4920000000ULL}}}}});
  if (key != "POST /api/show") return std::nullopt;
  auto body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !engine_core::active_model::same_tag(body.value("model", std::string()), model))
    return std::nullopt;
  // 32 layers of 8 key-value heads, 128 + 128 wide, two bytes each: 131072 bytes a token.
  return json_answer(200, {{"capabilities", {"completion"}},
                           {"model_info",
                            {{"general.architecture", "llama"},
                             {"llama.block_count", 32},
                             {"llama.attention.head_count", 32},
                             {"llama.attention.head_count_kv", 8},
                             {"llama.attention.key_length", 128},
                             {"llama.attention.value_length", 128}}}});
}

json read_scenario() {
  std::ifstream in(here / "fake-scenario.json");
  if (!in) return json::object();
  auto s = json::parse(in, nullptr, false);
  return s.is_object() ? s : json::object();
}

bool live = false;
bool quiet = false;

bool asks_for_stream(const std::string& body) {
  auto value = json::parse(body, nullptr, false);
  return value.is_object() && value.value("stream", false) == true;
}

FakeResponse handle(const FakeRequest& req) {
  if (live) scenario = read_scenario();
  // Read only: with "threads" this runs on several threads at once.
  static const json no_routes = json::object();
  const json& current = scenario;
  auto found = current.find("routes");
  const json& routes = found != current.end() ? *found : no_routes;
  auto answer = [&](const json& spec) {
    if (spec.contains("stream") && asks_for_stream(req.body)) return from_spec(spec["stream"]);
    return from_spec(spec);
  };
  if (quiet) {
    if (auto it = routes.find(req.method + " " + req.path); it != routes.end()) return answer(*it);
    return builtin(req);
  }
  json headers = json::object();
  for (const auto& [n, v] : req.headers.items()) {
    std::string lower = n;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[lower] = v;
  }
  append_line(here / "fake-requests.jsonl",
              {{"method", req.method}, {"target", req.target}, {"headers", headers}, {"body", req.body}});
  if (auto it = routes.find(req.method + " " + req.path); it != routes.end()) return answer(*it);
  if (auto example = worked_example(req)) return *example;
  return builtin(req);
}

std::uint16_t port_of(const char* host) {
  std::string h = host ? host : "127.0.0.1:11434";
  auto colon = h.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(colon == std::string::npos ? h : h.substr(colon + 1)));
}

}  // namespace

int main(int argc, char** argv) {
  // Descriptors beyond 0-2 that came with the start: a runtime must inherit none.
  json inherited = json::array();
  for (int fd = 3; fd < 1024; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) inherited.push_back(fd);

  char self[4096];
  auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  here = fs::path(std::string(self, n > 0 ? static_cast<std::size_t>(n) : 0)).parent_path();
  scenario = read_scenario();
  live = scenario.value("live", false);
  quiet = scenario.value("quiet", false);
  if (!scenario.contains("routes") || !scenario["routes"].is_object()) scenario["routes"] = json::object();
  loaded = scenario.value("loaded", json::array());

  std::optional<pid_t> child;
  if (scenario.value("child", false)) {
    io::SpawnOptions o;
    o.argv = {"sleep", "3600"};
    if (auto c = io::spawn_process(o)) child = c->pid;
  }

  json env = json::object();
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  json args = json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  append_line(here / "fake-starts.jsonl", {{"pid", ::getpid()},
                                           {"ppid", ::getppid()},
                                           {"cwd", fs::current_path().string()},
                                           {"args", args},
                                           {"env", env},
                                           {"inherited_fds", inherited},
                                           {"child", child ? json(*child) : json(nullptr)}});

  if (scenario.contains("worked_example")) std::cout << kExampleGpuLine << "\n";
  for (const auto& line : scenario.value("output", json::array()))
    std::cout << line.get<std::string>() << "\n";
  std::cout.flush();
  for (const auto& line : scenario.value("errors", json::array()))
    std::cerr << line.get<std::string>() << "\n";
  std::cerr.flush();
  if (scenario.contains("exit")) return scenario["exit"].get<int>();

  std::this_thread::sleep_for(std::chrono::milliseconds(scenario.value("listen_delay_ms", 0)));
  auto port = port_of(std::getenv("OLLAMA_HOST"));
  std::unique_ptr<test_support::FakeHttpServer> server;
  try {
    server = std::make_unique<test_support::FakeHttpServer>(port, scenario.value("threads", 1u));
  } catch (const std::exception& e) {
    std::cerr << "Error: listen tcp 127.0.0.1:" << port << ": " << e.what() << "\n";
    return 1;
  }
  // Printed before the API answers, so whoever sees it answer finds the line in the log.
  std::cout << "Listening on 127.0.0.1:" << port << " (version 0.35.1)" << std::endl;
  server->fallback(handle);
  for (;;) ::pause();
}
