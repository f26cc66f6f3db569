#pragma once
// Help in the cloud: any app's question and the help quota, relayed to the maker's backend
// with the signed-in user's token and a pseudonymous device id; the backend's answer goes
// back as it came, its errors in the engine's shape.
#include "host/app_state.hpp"

#include <http/client.hpp>
#include <http/message.hpp>
#include <http/result.hpp>
#include <io/single_flight.hpp>

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zorvelle_engine::help_api {

inline constexpr std::size_t kMaxQuestion = 65536;
// A backend answer larger than this counts as unreadable.
inline constexpr std::size_t kMaxAnswer = 8 << 20;
inline constexpr std::chrono::milliseconds kAskTimeout{60000};
inline constexpr std::chrono::milliseconds kQuotaTimeout{20000};

// Where the device seed is looked for, in this order.
struct SeedFiles {
  std::filesystem::path machine_id = "/etc/machine-id";
  std::filesystem::path help_device;  // <data root>/help-device
};
SeedFiles default_seed_files();

// Blocking. The first seed found (trimmed), else a new UUID written as the whole of
// `help_device` (no folder is made; a failed write leaves the seed to this call alone).
std::string device_seed(const SeedFiles& files);
// 64 lowercase hex digits derived from the seed.
std::string device_id_of(std::string_view seed);

// The device id, worked out once on first need; callers arriving meanwhile share that work.
class DeviceId {
 public:
  explicit DeviceId(std::function<SeedFiles()> files) : files_(std::move(files)) {}
  DeviceId(const DeviceId&) = delete;
  DeviceId& operator=(const DeviceId&) = delete;

  boost::asio::awaitable<std::string> get();

 private:
  static boost::asio::awaitable<std::string> compute(DeviceId* self);

  std::function<SeedFiles()> files_;
  std::mutex mu_;
  std::optional<std::string> id_;
  io::SingleFlight<std::string> flight_;
};

// One exchange with the backend.
struct BackendCall {
  std::string method;
  std::string url;
  std::string token;
  std::string device;
  std::optional<std::string> body;  // sent as JSON; none: no body, no content type
  std::chrono::milliseconds timeout{kQuotaTimeout};
};

// What came back: the status and the body, empty when it could not be read whole.
struct BackendReply {
  unsigned status = 0;
  std::string body;
};

// The failure is the client's words when no answer head arrived.
boost::asio::awaitable<http::Result<BackendReply>> call_backend(const http::Client& client, BackendCall call);

struct Answer {
  http::Response response;
  std::optional<nlohmann::json> value;  // the backend's value, on success only
};

// The backend's reply as the engine answers it.
Answer backend_answer(const http::Result<BackendReply>& reply);

// The "quota" member of a successful answer, null when there is none.
nlohmann::json quota_of(const nlohmann::json& value);

boost::asio::awaitable<http::Response> ask(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> quota(std::shared_ptr<api::AppState> state, http::Request req);

}  // namespace zorvelle_engine::help_api
