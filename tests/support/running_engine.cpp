/*
 * Starts the real engine binary as a child process and talks to it over loopback HTTP. The
 * constructor first registers a Hub client with the binary to learn its bearer secret, then
 * launches the engine on a free port passed through ZORVELLE_ENGINE_PORT. call and call_as send
 * requests with the engine's required headers. EventReader holds one long-lived connection to the
 * events route and splits it into events, and sign_in drives the browser half of the sign-in flow.
 */
#include "running_engine.hpp"

#include "temp_home.hpp"

#include <engine_core/host/clients.hpp>

#include <algorithm>
#include <csignal>
#include <stdexcept>

namespace test_support {

using nlohmann::json;

RunningEngine::RunningEngine(const std::filesystem::path& home, std::map<std::string, std::string> env,
                             std::vector<std::string> args, std::optional<RunAs> user)
    : port_(free_port()) {
  const std::filesystem::path binary = ZORVELLE_ENGINE_BIN;
  // Registration is a separate invocation run before the engine starts, in the same home and as
  // the same user, so the client file it writes is the one the running engine reads.
  auto r = run_engine(binary, {"register-client", "hub"}, home, {}, user);
  if (r.status != 0) throw std::runtime_error("register-client failed: " + r.err);
  secret_ = engine_core::clients::parse_client(read_file(home / ".zorvelle/engine/clients/hub.json"))
                .value()
                .secret;
  env["ZORVELLE_ENGINE_PORT"] = std::to_string(port_);
  proc_ = std::make_unique<EngineProcess>(binary, args, home, env, user);
  // Waits until either the port accepts or the child has exited; the second running() check turns
  // an early exit into an error instead of a hung test.
  if (!eventually([&] { return port_open(port_) || !proc_->running(); }) || !proc_->running())
    throw std::runtime_error("engine did not start");
}

RunningEngine::~RunningEngine() {
  // SIGINT is sent only if the engine is still running, so an engine that already exited is just
  // reaped by wait.
  if (proc_->running()) proc_->signal(SIGINT);
  proc_->wait();
}

HeaderList RunningEngine::hub() const {
  return {{"host", "127.0.0.1:" + std::to_string(port_)},
          {"x-engine-api", "1"},
          {"authorization", "Bearer " + secret_}};
}

HttpResponse RunningEngine::call(std::string_view method, std::string_view target,
                                 std::string_view body) const {
  auto h = hub();
  if (!body.empty()) h.emplace_back("content-type", "application/json");
  return http_call(port_, method, target, h, body);
}

HttpResponse RunningEngine::call_as(std::string_view secret, std::string_view method, std::string_view target,
                                    std::string_view body) const {
  HeaderList h = {{"host", "127.0.0.1:" + std::to_string(port_)},
                  {"x-engine-api", "1"},
                  {"authorization", "Bearer " + std::string(secret)}};
  if (!body.empty()) h.emplace_back("content-type", "application/json");
  return http_call(port_, method, target, h, body);
}

std::string register_client(const std::filesystem::path& home, std::string_view app) {
  const std::string name(app);
  auto r = run_engine(ZORVELLE_ENGINE_BIN, {"register-client", name}, home);
  if (r.status != 0) throw std::runtime_error("register-client failed: " + r.err);
  return engine_core::clients::parse_client(read_file(home / ".zorvelle/engine/clients" / (name + ".json")))
      .value()
      .secret;
}

json RunningEngine::status() const { return json::parse(call("GET", "/engine/v1/status").body); }

EventReader::EventReader(const RunningEngine& engine) : EventReader(engine, engine.hub()) {}

EventReader::EventReader(const RunningEngine& engine, std::string_view secret)
    : EventReader(engine, HeaderList{{"host", "127.0.0.1:" + std::to_string(engine.port())},
                                     {"x-engine-api", "1"},
                                     {"authorization", "Bearer " + std::string(secret)}}) {}

EventReader::EventReader(const RunningEngine& engine, const HeaderList& headers) : conn_(engine.port()) {
  conn_.send(request_text("GET", "/engine/v1/events", headers));
  if (conn_.read_head().status != 200) throw std::runtime_error("no event stream");
  if (next().kind != "hello") throw std::runtime_error("the event stream did not start with hello");
}

EngineEvent EventReader::next() {
  for (;;) {
    auto frame = conn_.read_until("\n\n");
    EngineEvent e;
    std::string_view rest = frame;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      auto line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.starts_with("event: ")) e.kind = line.substr(7);
      if (line.starts_with("data: ")) e.data = json::parse(line.substr(6));
    }
    // A frame with no event line, such as a keep-alive, leaves kind empty and is dropped.
    if (e.kind.empty()) continue;
    // Engine events carry {kind, at, data}; the hello is its own object.
    if (e.data.is_object() && e.data.contains("data") && e.data.contains("kind")) e.data = e.data["data"];
    // For data {"kind":"x","at":1,"data":{"a":1}} the event's data becomes {"a":1}; an object
    // lacking either member stays whole.
    return e;
  }
}

EngineEvent EventReader::next_of(std::initializer_list<std::string_view> kinds) {
  for (;;) {
    // Events of other kinds are consumed and lost, not kept for a later call.
    auto e = next();
    if (std::find(kinds.begin(), kinds.end(), e.kind) != kinds.end()) return e;
  }
}

std::string error_body(std::string_view code, std::string_view message) {
  return json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

json ledger_row(const RunningEngine& engine, std::string_view model) {
  auto view = json::parse(engine.call("GET", "/engine/v1/usage").body);
  for (auto& row : view["rows"])
    if (row["model"] == model) return row;
  // A JSON null, not an exception, when no row names the model.
  return nullptr;
}

bool sign_in(const RunningEngine& engine) {
  auto begun = engine.call("POST", "/engine/v1/account/sign-in");
  auto url = json::parse(begun.body)["url"].get<std::string>();
  // Seven is the length of "&state="; the value runs to the next '&', or to the end when there is
  // none, since substr clamps the count. For "...?x=1&state=ab&y=2" the state is "ab".
  auto at = url.find("&state=") + 7;
  auto host = "127.0.0.1:" + std::to_string(engine.port());
  auto back = http_call(engine.port(), "GET",
                        "/engine/v1/auth/callback?code=c1&state=" + url.substr(at, url.find('&', at) - at),
                        {{"host", host}});
  return back.body.find("You're in") != std::string::npos;
}

}  // namespace test_support
