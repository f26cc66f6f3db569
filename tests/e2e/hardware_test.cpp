// GET /engine/v1/hardware against the real binary: the runtime's log written by the
// test, and a fake nvidia-smi first on the engine's PATH that answers rows, junk or hangs.
#include <engine_core/host/clients.hpp>

#include <nlohmann/json.hpp>

#include <engine_process.hpp>
#include <http_client.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;

const fs::path kBinary = ZORVELLE_ENGINE_BIN;

// Checks its arguments, notes its pid (and its child's) and acts as the file "mode" says.
constexpr const char* kFakeNvidiaSmi = R"sh(#!/bin/sh
dir=$(dirname "$0")
echo $$ >> "$dir/pids"
[ "$#" = 2 ] && [ "$1" = "--query-gpu=name,memory.total,memory.used" ] &&
  [ "$2" = "--format=csv,noheader,nounits" ] || exit 9
case "$(cat "$dir/mode")" in
  rows) printf 'Other GPU, 100, 1\nNVIDIA RTX A5000, 24564, 1234\nNVIDIA RTX A5000, 1, 1\n' ;;
  junk) printf 'NVIDIA-SMI has failed because it could not communicate with the driver.\n\377, x, y\n' ;;
  hang) sleep 30 & echo $! >> "$dir/pids"; wait ;;
esac
)sh";

// Builds one runtime-log record: a fixed timestamp, level, source and message, then the given
// key=value fields, with a trailing newline so records can be joined into a whole log.
std::string device_line(const std::string& fields) {
  return R"(time=2026-12-12T02:00:00.000Z level=INFO source=gpu.go:217 msg="inference compute" )" + fields +
         "\n";
}

// Running and not a zombie.
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::uint64_t meminfo_total() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  // Each line is "Key: number kB"; the rest of the line (the unit) is skipped, and the kibibytes
  // are turned into bytes. If no MemTotal line is found the result is 0, which no real answer
  // would match.
  while (in >> key >> kib) {
    if (key == "MemTotal:") return kib * 1024;
    in.ignore(1 << 10, '\n');
  }
  return 0;
}

class HardwareRoute : public ::testing::Test {
 protected:
  // Both apps are registered through the binary's own command before the engine starts, and their
  // secrets are read back from the client files, so get() can sign as either app.
  void SetUp() override {
    home_ = make_temp_dir();
    bin_ = home_ / "fake-bin";
    install_tool();
    set_mode("rows");
    for (const char* app : {"hub", "studio"}) {
      auto r = run_engine(kBinary, {"register-client", app}, home_);
      ASSERT_EQ(r.status, 0) << r.err;
      auto file = home_ / ".zorvelle/engine/clients" / (std::string(app) + ".json");
      secrets_[app] = engine_core::clients::parse_client(read_file(file)).value().secret;
    }
    port_ = free_port();
    // The fake-bin directory goes first on PATH so the fake nvidia-smi is found before any real
    // one; an unset PATH falls back to /usr/bin:/bin.
    const char* path = std::getenv("PATH");
    proc_ = std::make_unique<EngineProcess>(
        kBinary, std::vector<std::string>{"--stay"}, home_,
        std::map<std::string, std::string>{{"ZORVELLE_ENGINE_PORT", std::to_string(port_)},
                                           {"PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin")}});
    // Waiting stops early if the process exits, and the conjunction then fails, so an engine that
    // dies on start fails the test at once instead of after the full wait.
    ASSERT_TRUE(eventually([&] { return port_open(port_) || !proc_->running(); }) && proc_->running());
  }
  void TearDown() override {
    proc_.reset();
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(home_, ec);
  }

  void install_tool() {
    write_file(bin_ / "nvidia-smi", kFakeNvidiaSmi);
    // owner_all includes the execute bit; without it the engine could not run the script through
    // PATH.
    fs::permissions(bin_ / "nvidia-smi", fs::perms::owner_all);
  }
  void set_mode(const std::string& mode) { write_file(bin_ / "mode", mode); }
  void write_log(const std::string& text) { write_file(home_ / ".zorvelle/engine/logs/ollama.log", text); }
  // Every run of the script appends its own pid, and in hang mode its sleep child's, one per line;
  // with no file yet the list is empty.
  std::vector<int> tool_pids() {
    std::ifstream in(bin_ / "pids");
    std::vector<int> pids;
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids;
  }

  // Signs with the chosen app's bearer secret and the API header, expects 200, and returns the
  // parsed body.
  json get(const std::string& app = "hub") {
    auto r = http_call(port_, "GET", "/engine/v1/hardware",
                       {{"host", "127.0.0.1:" + std::to_string(port_)},
                        {"x-engine-api", "1"},
                        {"authorization", "Bearer " + secrets_.at(app)}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  static std::vector<json> live_figures(const json& answer) {
    std::vector<json> out;
    for (const auto& g : answer.at("gpus")) out.push_back(g.at("liveAvailable"));
    return out;
  }

  fs::path home_, bin_;
  unsigned short port_ = 0;
  std::map<std::string, std::string> secrets_;
  std::unique_ptr<EngineProcess> proc_;
};

}  // namespace

TEST_F(HardwareRoute, NoLogNoGpusAndTheMachinesMemoryForAnyApp) {
  auto answer = get("studio");
  // With no log file there are no GPU records, and the answer holds exactly three keys.
  EXPECT_EQ(answer.at("gpus"), json::array());
  EXPECT_EQ(answer.at("ramTotal"), meminfo_total());
  EXPECT_GT(answer.at("ramAvailable").get<std::uint64_t>(), 0u);
  EXPECT_LE(answer.at("ramAvailable").get<std::uint64_t>(), answer.at("ramTotal").get<std::uint64_t>());
  EXPECT_EQ(answer.size(), 3u);
  // The pids file is only written when the fake tool runs, so an empty list shows the engine did
  // not call it.
  EXPECT_TRUE(tool_pids().empty()) << "nvidia-smi ran without a CUDA device";
}

TEST_F(HardwareRoute, RecordsInLogOrderWithLiveFiguresFromNvidiaSmi) {
  // Sizes in GiB are multiplied by 1073741824 and truncated: 23.6 GiB gives 25340307046 and 22.1
  // GiB gives 23729694310.
  const std::string cuda = device_line(
      R"(id=GPU-1 library=cuda name=CUDA0 description="NVIDIA RTX A5000" type=discrete total="23.6 GiB" available="22.1 GiB")");
  write_log(device_line("library=cpu total=1 available=1") + cuda +
            device_line("library=rocm name=gfx90c type=iGPU total=8000000000 available=7000000000") +
            "junk line\n" + cuda);
  auto answer = get();
  const auto a5000 = json::parse(
      R"({"available":23729694310,"integrated":false,"library":"cuda","liveAvailable":24463278080,"name":"NVIDIA RTX A5000","total":25340307046})");
  const auto igpu = json::parse(
      R"({"available":7000000000,"integrated":true,"library":"rocm","liveAvailable":null,"name":"gfx90c","total":8000000000})");
  // Records keep log order: the cpu record and the junk line are dropped, the repeated CUDA record
  // appears twice, and the rocm record (plain byte counts, marked iGPU) has a null live figure.
  // The live figure comes from the first row whose name matches the description: (24564 − 1234)
  // MiB = 23330 × 1048576 = 24463278080. Neither the "Other GPU" row nor the later A5000 row is
  // used.
  EXPECT_EQ(answer.at("gpus"), json::array({a5000, igpu, a5000}));
  // Two CUDA records still mean a single run of the tool.
  EXPECT_EQ(tool_pids().size(), 1u) << "nvidia-smi runs once per request";
}

TEST_F(HardwareRoute, LiveFigureStaysNullWhenTheToolFailsAndNothingIsLeftBehind) {
  // The library name is written in capitals here, yet the tool is still run; the hang case counts
  // its runs.
  write_log(device_line(R"(library=CUDA description="NVIDIA RTX A5000" total="24 GiB" available="20 GiB")"));
  for (std::string mode : {"junk", "hang", "missing"}) {
    SCOPED_TRACE(mode);
    // With the script deleted, the lookup on PATH goes past fake-bin, and the answer must still
    // come back.
    if (mode == "missing")
      fs::remove(bin_ / "nvidia-smi");
    else
      set_mode(mode);
    auto ran_before = tool_pids().size();
    EXPECT_EQ(live_figures(get()), std::vector<json>{nullptr});
    if (mode == "hang") {
      // In hang mode the script records itself and its backgrounded sleep, so each request adds
      // two pids.
      EXPECT_EQ(tool_pids().size(), ran_before + 2) << "the tool and its child";
    }
    // This covers every pid recorded so far, earlier modes included. The hung tool and its child
    // must both be gone within 5 seconds, so the engine has to end the whole group and not only
    // the script.
    for (int pid : tool_pids())
      EXPECT_TRUE(eventually([&] { return !alive(pid); }, std::chrono::seconds(5)))
          << "pid " << pid << " left";
  }
  // The "missing" round deleted the script, so it is written again before the last check.
  install_tool();
  set_mode("rows");
  // The 24 GiB description matches the A5000 row, giving the same 24463278080 as above.
  EXPECT_EQ(live_figures(get()), std::vector<json>{24'463'278'080});
}
