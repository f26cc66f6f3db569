// The hardware answer's exact bytes, with the memory facts of a fake machine.
#include "hardware/hardware_api.hpp"
#include "host/app_state.hpp"

#include <engine_core/common/time.hpp>
#include <engine_core/runtime/ollama.hpp>
#include <platform/memory.hpp>

#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace {

// Builds a fresh AppState for every call and drives the hardware handler to completion on its own
// io_context; ctx.run() returns once the coroutine ends, and fut.get() then returns the response
// or rethrows what the handler threw.
http::Response call_hardware(const test_support::TempHome& home) {
  using namespace zorvelle_engine;
  auto state =
      std::make_shared<api::AppState>(home.data_root() / "engine" / "clients",
                                      lifecycle::Lifecycle::create(std::nullopt), engine_core::now_ms(), 0);
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, api::hardware(state, http::Request{}), boost::asio::use_future);
  ctx.run();
  return fut.get();
}

}  // namespace

TEST(HardwareApi, AnswersMemoryFactsAndLogRecordsAfreshWithKeysInByteOrder) {
  test_support::TempHome home;
  auto memory =
      std::make_shared<platform::FakeSystemMemory>(platform::MemoryFacts{17'179'869'184, 4'294'967'296});
  // The fake is installed process-wide for the handler to read, so it is cleared again at the end
  // of the test.
  platform::set_system_memory(memory);

  auto empty = call_hardware(home);
  EXPECT_EQ(empty.status, 200u);
  // With no log file there are no GPUs, and the keys come out sorted: gpus, then ramAvailable,
  // then ramTotal.
  EXPECT_EQ(empty.body, R"({"gpus":[],"ramAvailable":4294967296,"ramTotal":17179869184})");

  // type=iGPU becomes integrated true, and "12 GiB" becomes 12 × 1073741824 = 12884901888 bytes
  // for both total and available.
  test_support::write_file(
      engine_core::ollama::log_path(),
      "time=x level=INFO msg=\"inference compute\" library=metal name=Metal description=\"Apple M3\" "
      "type=iGPU total=\"12 GiB\" available=\"12 GiB\"\n");
  // Changing the fake between calls shows the second answer reads memory afresh: ramTotal
  // 8589934592 and ramAvailable 1024.
  memory->set({8'589'934'592, 1'024});
  EXPECT_EQ(call_hardware(home).body,
            R"({"gpus":[{"available":12884901888,"integrated":true,"library":"metal","liveAvailable":null,)"
            R"("name":"Apple M3","total":12884901888}],"ramAvailable":1024,"ramTotal":8589934592})");
  platform::set_system_memory(nullptr);
}
