#pragma once
// The real engine binary started for one black-box test: a registered Hub, its own port,
// calls with the Hub's secret, and its event stream read event by event.
#include "engine_process.hpp"
#include "http_client.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class RunningEngine {
 public:
  // As `user` when given: its Hub is registered as that user too, so HOME must be theirs.
  explicit RunningEngine(const std::filesystem::path& home, std::map<std::string, std::string> env = {},
                         std::vector<std::string> args = {"--stay"}, std::optional<RunAs> user = std::nullopt);
  ~RunningEngine();  // SIGINT, then waits for the exit
  RunningEngine(const RunningEngine&) = delete;
  RunningEngine& operator=(const RunningEngine&) = delete;

  HeaderList hub() const;
  // A call as the Hub; a body is declared as JSON.
  HttpResponse call(std::string_view method, std::string_view target, std::string_view body = {}) const;
  // The same as the app whose secret this is.
  HttpResponse call_as(std::string_view secret, std::string_view method, std::string_view target,
                       std::string_view body = {}) const;
  nlohmann::json status() const;
  unsigned short port() const { return port_; }
  EngineProcess& process() { return *proc_; }

 private:
  unsigned short port_;
  std::string secret_;
  std::unique_ptr<EngineProcess> proc_;
};

struct EngineEvent {
  std::string kind;
  nlohmann::json data;
};

// The engine's event stream, open from construction (after its hello).
class EventReader {
 public:
  explicit EventReader(const RunningEngine& engine);
  // The stream of the app whose client secret this is.
  EventReader(const RunningEngine& engine, std::string_view secret);
  // The next event; keep-alive frames are skipped.
  EngineEvent next();
  // The next event of one of these kinds; others are skipped.
  EngineEvent next_of(std::initializer_list<std::string_view> kinds);

 private:
  EventReader(const RunningEngine& engine, const HeaderList& headers);
  HttpConn conn_;
};

// The usage ledger's row for `model` (null when there is none).
nlohmann::json ledger_row(const RunningEngine& engine, std::string_view model);

// Signs the engine in as the browser would, through a fake sign-in service that accepts any
// code; false when the callback page did not say so.
bool sign_in(const RunningEngine& engine);

// Registers `app` with the engine binary in `home`; its client secret.
std::string register_client(const std::filesystem::path& home, std::string_view app);

// "{"error":{"code":…,"message":…}}"
std::string error_body(std::string_view code, std::string_view message);

}  // namespace test_support
