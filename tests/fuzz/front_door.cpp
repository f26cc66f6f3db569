// The engine's front door without a socket: request bytes through the connection's parser,
// the request gate and every route, to an answer. The engine's data lives in a fresh
// temporary HOME; "@SECRET@" in the input stands for the Hub's secret, so inputs get past
// the gate to every route. scripts/fuzz runs it without a network: whatever a request
// names, nothing outside is reached.
#include "host/lifecycle.hpp"
#include "host/router.hpp"

#include <engine_core/common/time.hpp>
#include <http/server.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace zorvelle_engine;

constexpr std::uint16_t kPort = 48486;

struct Engine {
  Engine() {
    char folder[] = "/tmp/zorvelle-fuzz-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    setenv("HOME", folder, 1);
    state = std::make_shared<api::AppState>(
        std::filesystem::path(folder) / ".zorvelle" / "engine" / "clients",
        lifecycle::Lifecycle::create(std::nullopt), engine_core::now_ms(), kPort);
    secret = state->clients.register_app("hub", false).value().secret;
    handler = api::router(state);
  }

  asio::io_context ctx;
  std::shared_ptr<api::AppState> state;
  std::string secret;
  http::Handler handler;
};

std::string with_secret(std::string text, const std::string& secret) {
  static constexpr std::string_view mark = "@SECRET@";
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + secret.size()))
    text.replace(at, mark.size(), secret);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Engine* engine = new Engine();  // lives to the end: tasks it started may still run
  std::string bytes = with_secret(std::string(reinterpret_cast<const char*>(data), size), engine->secret);
  bool answered = false;
  asio::co_spawn(
      engine->ctx,
      [&]() -> asio::awaitable<void> {
        auto answer = co_await http::answer_bytes(std::move(bytes), engine->handler);
        // A streamed answer is dropped unread, as by a client that leaves.
        if (answer && (answer->status < 100 || answer->status > 599)) std::abort();
        answered = true;
      },
      asio::detached);
  engine->ctx.restart();
  while (!answered)
    if (engine->ctx.run_one() == 0) std::abort();  // it waits for something that can never come
  return 0;
}
