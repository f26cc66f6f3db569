// The command line as a person types it: what each form prints, its exit status, and
// that short commands never start the server or write the log.
#include <engine_process.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <algorithm>

#include <csignal>
#include <regex>

namespace fs = std::filesystem;
using namespace test_support;

namespace {

// Runs the engine binary in fresh temporary homes and checks each command-line form: what it
// prints on stdout and stderr, its exit status, and whether it starts the server. Short commands
// run to completion through run_engine and must leave no engine log. Server forms start as an
// EngineProcess, stop by idle timeout or SIGINT, and are judged by the start and stop lines of the
// engine log.
const fs::path kBin = ZORVELLE_ENGINE_BIN;

fs::path log_path(const fs::path& home) { return home / ".zorvelle" / "engine" / "logs" / "engine.log"; }

// Returns the first secret value in a client file, or an empty string when the pattern is absent;
// the pattern needs a colon and exactly one space after the key.
std::string secret_in(const fs::path& file) {
  static const std::regex re("\"secret\": \"([^\"]+)\"");
  std::smatch m;
  auto text = read_file(file);
  return std::regex_search(text, m, re) ? m[1].str() : "";
}

}  // namespace

// All cases share one home. Unknown commands and bad usage exit 2 and an invalid app id exits 1;
// an argument after the app id is ignored and hub is registered, so its file path is printed.
TEST(CommandLine, ShortCommands) {
  TempHome home;
  const auto hub_file = (home.data_root() / "engine" / "clients" / "hub.json").string();
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } cases[] = {
      {{"--version"}, "0.1.31\n", "", 0},
      {{"--version", "--stay"}, "0.1.31\n", "", 0},
      {{"Serve"}, "", "unknown command: Serve\n", 2},
      {{"bogus", "serve"}, "", "unknown command: bogus\n", 2},
      {{"--rotate"}, "", "unknown command: --rotate\n", 2},
      {{"register-client"}, "", "usage: zorvelle-engine register-client <app> [--rotate]\n", 2},
      {{"register-client", "Hub"}, "", "Invalid app id: Hub\n", 1},
      {{"register-client", "hub", "extra"}, hub_file + "\n", "", 0},
  };
  for (const auto& c : cases) {
    auto r = run_engine(kBin, c.args, home.path());
    std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(r.status, c.status) << label;
  }
  EXPECT_FALSE(fs::exists(log_path(home.path()))) << "commands never write the engine log";
}

TEST(CommandLine, RegisterClientKeepsThenRotatesTheSecret) {
  TempHome home;
  const auto file = home.data_root() / "engine" / "clients" / "hub.json";
  auto first = run_engine(kBin, {"register-client", "hub"}, home.path());
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, file.string() + "\n");
  auto secret = secret_in(file);
  // The secret is checked to be 72 characters long.
  ASSERT_EQ(secret.size(), 72u);

  // Registering an existing app again keeps its secret.
  auto again = run_engine(kBin, {"register-client", "hub"}, home.path());
  EXPECT_EQ(again.out, first.out);
  EXPECT_EQ(secret_in(file), secret);

  auto rotated = run_engine(kBin, {"register-client", "--rotate", "hub"}, home.path());
  EXPECT_EQ(rotated.status, 0);
  // The second argument is the app id, whatever it is: this registered "--rotate".
  EXPECT_EQ(rotated.out, (file.parent_path() / "--rotate.json").string() + "\n");
  EXPECT_NE(secret_in(file.parent_path() / "--rotate.json"), "");

  // --rotate after the app id writes a new secret into the same file.
  auto rotated2 = run_engine(kBin, {"register-client", "hub", "--rotate"}, home.path());
  EXPECT_EQ(rotated2.out, first.out);
  EXPECT_NE(secret_in(file), secret);
  EXPECT_FALSE(fs::exists(log_path(home.path())));
}

// Each form gets its own home and a zero idle timeout: forms without --stay stop by themselves as
// idle, while --stay forms run until sent SIGINT; extra words such as "x" do not stop a form from
// serving.
TEST(CommandLine, ServerForms) {
  struct Case {
    std::vector<std::string> args;
    bool stay;
  } cases[] = {
      {{}, false}, {{"serve"}, false}, {{"serve", "--stay"}, true}, {{"serve", "x", "--stay"}, true},
      {{"--stay"}, true}, {{"--stay", "serve"}, true},
  };
  for (const auto& c : cases) {
    TempHome home;
    auto port = free_port();
    EngineProcess engine(kBin, c.args, home.path(),
                         {{"ZORVELLE_ENGINE_PORT", std::to_string(port)}, {"ZORVELLE_ENGINE_IDLE_SECS", "0"}});
    std::string label = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    ASSERT_TRUE(eventually([&] { return engine_log(home.path()).find("started on") != std::string::npos; }))
        << label;
    // Background tasks may log before the start line; it is the one naming the port.
    auto lines = log_lines(home.path());
    auto start = std::find_if(lines.begin(), lines.end(),
                              [](const std::string& l) { return l.find(" started on ") != std::string::npos; });
    ASSERT_NE(start, lines.end()) << label;
    // The start line names the bound address, the pid and the idle setting, off with --stay and 0s
    // otherwise.
    EXPECT_TRUE(start->ends_with(" started on 127.0.0.1:" + std::to_string(port) + ", pid " +
                                 std::to_string(engine.pid()) + ", idle exit " + (c.stay ? "off" : "0s")))
        << *start;
    if (c.stay) engine.signal(SIGINT);
    auto r = engine.wait();
    ASSERT_TRUE(r.has_value()) << label;
    EXPECT_EQ(r->status, 0) << label;
    EXPECT_EQ(r->out, "") << label;
    EXPECT_EQ(r->err, "") << label;
    lines = log_lines(home.path());
    // The last log line tells why the server stopped.
    EXPECT_TRUE(lines.back().ends_with(c.stay ? " stopped (ctrl-c)" : " stopped (idle)")) << lines.back();
  }
}
