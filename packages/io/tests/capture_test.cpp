// Capturing a tool's output within a time limit: a tool that hangs, or leaves
// something behind holding its output, must be gone when the call returns.
#include <io/process.hpp>

#include <engine_process.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Running and not a zombie.
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::vector<int> pids_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<int> pids;
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

}  // namespace

TEST(RunCaptureWithin, ReturnsOutputAndStatusOfAToolThatEnds) {
  auto out =
      io::run_capture_within({"/bin/sh", "-c", "printf 'GPU A, 1, 2\\n'; echo noise >&2; exit 3"}, 10s);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out, "GPU A, 1, 2\n");
  EXPECT_EQ(out->status, 3);
}

TEST(RunCaptureWithin, NothingWhenTheProgramIsMissing) {
  EXPECT_FALSE(io::run_capture_within({"zorvelle-no-such-tool-here"}, 10s).has_value());
}

TEST(RunCaptureWithin, KillsAndReapsWhatIsStillRunningAtTheLimit) {
  struct Case {
    const char* what;
    const char* script;  // appends the pids it starts to the file $1
  } cases[] = {
      {"hangs with its output open", "echo $$ >> \"$1\"; echo partial; sleep 30"},
      {"closed its output but runs on", "echo $$ >> \"$1\"; exec >/dev/null; sleep 30"},
      {"ended but left a child holding its output",
       "echo $$ >> \"$1\"; sleep 30 & echo $! >> \"$1\"; exit 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dir = test_support::make_temp_dir();
    auto pids_file = dir / "pids";
    auto out = io::run_capture_within({"/bin/sh", "-c", c.script, "sh", pids_file.string()}, 300ms);
    EXPECT_FALSE(out.has_value());
    auto pids = pids_in(pids_file);
    ASSERT_FALSE(pids.empty());
    for (int pid : pids)
      EXPECT_TRUE(test_support::eventually([&] { return !alive(pid); }, 5s))
          << "pid " << pid << " still runs";
    std::filesystem::remove_all(dir);
  }
}

namespace {

TEST(RunCollectErrors, KeepsStandardErrorOnlyOrSaysWhyNothingRan) {
  auto ran = io::run_collect_errors({"sh", "-c", "echo out; echo problem >&2; exit 3"});
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(ran->status, 3);
  EXPECT_EQ(ran->out, "problem\n");
  auto missing = io::run_collect_errors({"/no/such/program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace

// The owner mark a child carries: the engine's own launches add this process's token beside
// any other owner's; a launch left to run on its own drops it and keeps the others.
TEST(SpawnProcess, OwnedChildrenCarryTheOwnerMarkAndOnesOnTheirOwnDoNot) {
  auto dir = test_support::make_temp_dir();
  struct Case {
    const char* name;
    std::string inherited;
    bool on_its_own;
    std::string prefix, rest;  // the mark is prefix + (this process's token when rest is "token")
  } cases[] = {
      {"owned", "", false, "", "token"},
      {"owned under another", "outer", false, "outer:", "token"},
      {"on its own", "", true, "", ""},
      {"on its own under another", "outer", true, "outer", ""},
  };
  // "<data folder>-<pid>-<start time>"
  const std::string token_pid = "-" + std::to_string(::getpid()) + "-";
  for (const auto& c : cases) {
    io::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "printf %s \"$ZORVELLE_ENGINE_OWNER\""};
    if (!c.inherited.empty()) o.env_overrides["ZORVELLE_ENGINE_OWNER"] = c.inherited;
    o.on_its_own = c.on_its_own;
    auto out = dir / (std::string(c.name) + ".out");
    o.output_file = out;
    auto child = io::spawn_process(o);
    ASSERT_TRUE(child.has_value()) << c.name;
    ASSERT_EQ(io::wait_process(child->pid), 0) << c.name;
    auto mark = test_support::read_file(out);
    ASSERT_TRUE(mark.starts_with(c.prefix)) << c.name << ": " << mark;
    auto rest = mark.substr(c.prefix.size());
    if (c.rest == "token")
      EXPECT_NE(rest.find(token_pid), std::string::npos) << c.name << ": " << mark;
    else
      EXPECT_EQ(rest, "") << c.name;
  }
  std::filesystem::remove_all(dir);
}
