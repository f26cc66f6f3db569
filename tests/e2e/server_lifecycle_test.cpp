// The engine process as the apps see it: it claims its port, steps aside for another
// copy, and stops cleanly for every stop reason.
#include <engine_process.hpp>
#include <http_client.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <csignal>

namespace fs = std::filesystem;
using namespace test_support;

namespace {

// Path of the engine program under test, taken from a macro the build defines; every test here
// launches this same binary.
const fs::path kEngineBin = ZORVELLE_ENGINE_BIN;

// Polled through eventually() until the engine has logged its start, since the process is up well
// before it serves.
bool started(const fs::path& home) { return engine_log(home).find("started on") != std::string::npos; }

}  // namespace

// Two homes share one port, so the second engine meets a port the first one already holds and must
// not disturb it.
TEST(ServerLifecycle, SecondEngineOnATakenPortStepsAside) {
  TempHome home1, home2;
  auto port = free_port();
  std::map<std::string, std::string> env{{"ZORVELLE_ENGINE_PORT", std::to_string(port)}};
  EngineProcess first(kEngineBin, {"--stay"}, home1.path(), env);
  ASSERT_TRUE(eventually([&] { return started(home1.path()); }));

  // run_engine waits for the second copy to exit, so the checks below see its final status, its
  // output and its only log line.
  auto second = run_engine(kEngineBin, {"--stay"}, home2.path(), env);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out + second.err, "");
  auto lines = log_lines(home2.path());
  ASSERT_EQ(lines.size(), 1u);
  // Only the start and the end of the line are fixed; the reason between the parentheses is left
  // open, so the two checks bracket it.
  const std::string expected_start = " port " + std::to_string(port) + " is taken (";
  EXPECT_NE(lines[0].find(expected_start), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("); another Engine is probably running")) << lines[0];

  EXPECT_TRUE(first.running());
  EXPECT_TRUE(port_open(port)) << "the first engine keeps serving";
  // Interrupting the first engine and waiting for it shows it stops rather than hangs; the test
  // needs no exit status here.
  first.signal(SIGINT);
  ASSERT_TRUE(first.wait().has_value());
}

// Each case gets its own home and port, so one signal's log lines never mix with the other's, and
// lines.back() is the stop line.
TEST(ServerLifecycle, StopsCleanlyOnSignals) {
  struct Case {
    int sig;
    const char* line;
  } cases[] = {{SIGINT, " stopped (ctrl-c)"}, {SIGTERM, " stopped (terminated)"}};
  for (const auto& c : cases) {
    TempHome home;
    auto port = free_port();
    EngineProcess engine(kEngineBin, {"serve", "--stay"}, home.path(),
                         {{"ZORVELLE_ENGINE_PORT", std::to_string(port)}});
    ASSERT_TRUE(eventually([&] { return started(home.path()); }));
    EXPECT_TRUE(port_open(port));
    engine.signal(c.sig);
    auto r = engine.wait();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 0);
    auto lines = log_lines(home.path());
    EXPECT_TRUE(lines.back().ends_with(c.line)) << lines.back();
  }
}

// A copy of the sleep program stands in for a leftover runtime inside the runtime folder, and a
// second copy sits in a sibling folder whose name merely starts the same.
TEST(ServerLifecycle, StartUpEndsLeftoversFromTheRuntimeFolderOnly) {
  TempHome home;
  // HOME reached through a symbolic link: the process table shows the resolved paths.
  auto linked_home = home.path().parent_path() / (home.path().filename().string() + "-link");
  fs::create_directory_symlink(home.path(), linked_home);
  auto runtime = home.data_root() / "engine" / "runtime";
  auto sibling = home.data_root() / "engine" / "runtime-old";
  fs::create_directories(runtime / "bin");
  fs::create_directories(sibling);
  fs::copy_file("/bin/sleep", runtime / "bin" / "ollama");
  fs::copy_file("/bin/sleep", sibling / "ollama");
  EngineProcess leftover(runtime / "bin" / "ollama", {"300"}, home.path());
  EngineProcess neighbour(sibling / "ollama", {"300"}, home.path());
  // Waits until the leftover appears in the process table, otherwise the engine could look for it
  // before it is there.
  ASSERT_TRUE(eventually([&] { return fs::exists("/proc/" + std::to_string(leftover.pid()) + "/exe"); }));

  // The engine gets the linked path as its home, yet the leftover ran from the resolved path, so
  // it is only ended if the engine compares resolved paths.
  EngineProcess engine(kEngineBin, {"--stay"}, linked_home,
                       {{"ZORVELLE_ENGINE_PORT", std::to_string(free_port())}});
  // The log is read through the real path; it is the same folder as the linked one.
  ASSERT_TRUE(eventually([&] { return started(home.path()); }));
  auto r = leftover.wait();
  ASSERT_TRUE(r.has_value()) << "the leftover runtime was not ended";
  // Status 128 plus the signal number marks a process ended by SIGKILL rather than one that exited
  // on its own.
  EXPECT_EQ(r->status, 128 + SIGKILL);
  EXPECT_TRUE(neighbour.running()) << "a program in a sibling folder is left alone";
  engine.signal(SIGINT);
  ASSERT_TRUE(engine.wait().has_value());
  fs::remove(linked_home);
}

TEST(ServerLifecycle, PortZeroServesOnTheChosenPortAndLogsIt) {
  TempHome home;
  // Port 0 leaves the choice to the system; the engine must log the port it actually got.
  EngineProcess engine(kEngineBin, {"--stay"}, home.path(), {{"ZORVELLE_ENGINE_PORT", "0"}});
  ASSERT_TRUE(eventually([&] { return started(home.path()); }));
  auto log = engine_log(home.path());
  auto at = log.find("started on 127.0.0.1:");
  ASSERT_NE(at, std::string::npos);
  // stoul reads the digits after the colon and stops at the first character that is not one, so
  // the rest of the log does not matter.
  auto port = std::stoul(log.substr(at + std::string_view("started on 127.0.0.1:").size()));
  ASSERT_NE(port, 0u);
  auto host = "127.0.0.1:" + std::to_string(port);
  // The Host header carries the chosen port, matching the address the engine logged.
  auto res = http_call(static_cast<unsigned short>(port), "GET", "/engine/v1/ping", {{"Host", host}});
  EXPECT_EQ(res.status, 200) << res.body;
  engine.signal(SIGINT);
  ASSERT_TRUE(engine.wait().has_value());
}
