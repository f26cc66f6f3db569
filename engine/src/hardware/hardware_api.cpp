#include "hardware/hardware_api.hpp"

#include <engine_core/hardware/hardware.hpp>
#include <engine_core/runtime/ollama.hpp>
#include <io/blocking.hpp>
#include <http/extract.hpp>
#include <platform/memory.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace zorvelle_engine::api {

namespace hw = engine_core::hardware;

boost::asio::awaitable<http::Response> hardware(std::shared_ptr<AppState> state, http::Request req) {
  // Nothing is cached: each request reads the log, the memory facts and nvidia-smi afresh.
  auto log = co_await io::blocking([s = state.get()] { return s->ollama.server_log(); });
  auto memory = platform::system_memory()->read();
  auto gpus = hw::parse_gpus(log);
  // nvidia-smi only when the runtime named a CUDA device, at most once per request.
  if (std::ranges::any_of(gpus, hw::is_cuda)) hw::fill_live_available(gpus, co_await hw::nvidia_usage());
  co_return http::json_response(
      200, nlohmann::json{{"gpus", gpus}, {"ramAvailable", memory.available}, {"ramTotal", memory.total}});
}

}  // namespace zorvelle_engine::api
