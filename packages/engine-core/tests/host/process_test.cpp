/*
 * Tests the host process helpers on real child processes. snapshot lists pids with parent and
 * executable, and kill_process_tree and kill_under end processes by ancestry or by executable
 * folder. exe_of and listener_pid look up a single process, and install::installed_app finds app
 * bundles or the command-line tool and reads their version. Each test reaps the children it starts
 * with io::wait_process.
 */
#include <engine_core/host/install.hpp>
#include <engine_core/host/process.hpp>

#include <io/process.hpp>

#include <engine_process.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <set>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace engine_core;

namespace {

// Repeats passes over one snapshot until a pass adds nothing, so children listed before their
// parent are still found; the root is removed at the end.
std::set<std::uint32_t> descendants_of(std::uint32_t root) {
  auto procs = process::snapshot();
  std::set<std::uint32_t> found{root};
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& p : procs)
      if (p.parent && found.count(*p.parent) && !found.count(p.pid)) grew = found.insert(p.pid).second;
  }
  found.erase(root);
  return found;
}

bool alive(std::uint32_t pid) {
  auto stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  // The state letter comes two characters after the last closing parenthesis, since the command
  // name may contain parentheses; a zombie or an unreadable stat file counts as not alive.
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Records a test failure and returns -1 when spawning fails.
pid_t start(const std::vector<std::string>& argv) {
  io::SpawnOptions o;
  o.argv = argv;
  auto child = io::spawn_process(o);
  EXPECT_TRUE(child.has_value());
  return child ? child->pid : -1;
}

}  // namespace

TEST(PathUnder, ComparesWholeComponents) {
  struct Case {
    const char *path, *folder;
    bool under;
  } cases[] = {
      {"/a/b/c", "/a/b", true},   {"/a/b/c", "/a/b/", true}, {"/a/bc/x", "/a/b", false},
      {"/a/b", "/a/b", true},     {"/a", "/a/b", false},     {"/x/a/b/c", "/a/b", false},
      {"/a/b/ollama (deleted)", "/a/b", true},
  };
  // is_under compares whole components: /a/bc is not under /a/b, a trailing slash on the folder is
  // ignored, and a removed executable's " (deleted)" suffix is tolerated.
  for (const auto& c : cases) EXPECT_EQ(process::is_under(c.path, c.folder), c.under) << c.path << " in " << c.folder;
}

TEST(KillProcessTree, EndsTheProcessAndEveryDescendant) {
  auto pid = start({"sh", "-c", "sh -c 'sleep 300 & wait' & sleep 300 & wait"});
  ASSERT_GT(pid, 0);
  std::set<std::uint32_t> tree;
  ASSERT_TRUE(test_support::eventually([&] {
    tree = descendants_of(pid);
    return tree.size() >= 3;  // inner sh, its sleep, and the outer sleep
  }));
  process::kill_process_tree(static_cast<std::uint32_t>(pid));
  // Descendants go first, so the shell may see its children die and exit on its own.
  io::wait_process(pid);
  for (auto p : tree) EXPECT_TRUE(test_support::eventually([&] { return !alive(p); })) << "pid " << p;
}

TEST(KillUnder, EndsProgramsInTheFolderButNotInASiblingWithTheSamePrefix) {
  auto root = test_support::make_temp_dir();
  fs::create_directories(root / "runtime");
  fs::create_directories(root / "runtime-old");
  fs::copy_file("/bin/sleep", root / "runtime" / "ollama");
  fs::copy_file("/bin/sleep", root / "runtime-old" / "ollama");
  auto inside = start({(root / "runtime" / "ollama").string(), "300"});
  auto sibling = start({(root / "runtime-old" / "ollama").string(), "300"});
  // The sibling must show in a snapshot before kill_under runs, so that sparing it proves the
  // folder match rather than a late start.
  ASSERT_TRUE(test_support::eventually([&] {
    for (const auto& p : process::snapshot())
      if (p.pid == static_cast<std::uint32_t>(sibling) && p.exe) return true;
    return false;
  }));
  process::kill_under(root / "runtime");
  // A signal death is reported as 128 plus the signal number.
  EXPECT_EQ(io::wait_process(inside), 128 + SIGKILL);
  EXPECT_FALSE(io::try_wait_process(sibling).has_value()) << "the sibling folder's program keeps running";
  ::kill(sibling, SIGKILL);
  io::wait_process(sibling);
  fs::remove_all(root);
}

TEST(ExePath, AReplacedProgramStillNamesItsPath) {
  auto root = test_support::make_temp_dir();
  fs::copy_file("/bin/sleep", root / "ollama");
  auto pid = start({(root / "ollama").string(), "300"});
  ASSERT_TRUE(test_support::eventually([&] { return process::exe_of(pid) == root / "ollama"; }));
  fs::remove(root / "ollama");  // what an update does to a running program
  // The path is unchanged after the file is removed, with no suffix appended; pid 0 gives nothing.
  EXPECT_EQ(process::exe_of(pid), root / "ollama");
  EXPECT_EQ(process::exe_of(0), std::nullopt);
  ::kill(pid, SIGKILL);
  io::wait_process(pid);
  fs::remove_all(root);
}

TEST(ListenerPid, FindsTheListenerOrNothing) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address leaves port 0, so the kernel picks a free port, read back with getsockname.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto port = ntohs(a.sin_port);
  EXPECT_EQ(process::listener_pid(port), static_cast<std::uint32_t>(::getpid()));
  ::close(fd);
  EXPECT_EQ(process::listener_pid(port), std::nullopt);

  std::string path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);  // no lsof to run
  // Without the external tool the lookup gives nothing rather than failing; PATH is restored
  // before asserting.
  auto without_tool = process::listener_pid(port);
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(without_tool, std::nullopt);
}

TEST(InstalledApp, SearchesTheRootsInOrder) {
  test_support::TempHome home;
  auto sys = home.path() / "SystemApps";
  auto user = home.path() / "Applications";
  auto bundle = [](const fs::path& root, const std::string& name, const std::string& plist, bool with_exe) {
    auto b = root / (name + ".app");
    test_support::write_file(b / "Contents" / "Info.plist", plist);
    if (with_exe) test_support::write_file(b / "Contents" / "MacOS" / "hub-bin", "#!/bin/sh\n");
    return b;
  };
  const std::string full =
      "<dict><key>CFBundleExecutable</key>\n  <string> hub-bin </string><key>CFBundleShortVersionString</key>"
      "<string>2.4.1</string></dict>";
  const std::string no_version = "<dict><key>CFBundleExecutable</key><string>hub-bin</string></dict>";
  // Roots are searched in the given order, so a bundle in the system folder shadows one in the
  // user folder.
  std::vector<fs::path> roots{sys, user};

  auto in_user = bundle(user, "Zorvelle Hub", no_version, true);
  auto found = install::installed_app("Zorvelle Hub", "", roots);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->path, in_user);
  EXPECT_EQ(found->version, std::nullopt);
  EXPECT_EQ(found->exe, in_user / "Contents" / "MacOS" / "hub-bin");

  auto in_sys = bundle(sys, "Zorvelle Hub", full, true);
  found = install::installed_app("Zorvelle Hub", "", roots);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->path, in_sys) << "the system folder comes first";
  // The executable name in this plist is padded with spaces and is trimmed before use.
  EXPECT_EQ(found->version, "2.4.1");

  bundle(sys, "Zorvelle Studio", full, false);  // names a program that is not there
  EXPECT_EQ(install::installed_app("Zorvelle Studio", "", roots), std::nullopt);
  bundle(sys, "Broken", "\xff\xfe<key>CFBundleExecutable</key><string>hub-bin</string>", true);
  // A bundle whose named executable is missing, or whose plist starts with bytes that are not
  // valid text, counts as not installed.
  EXPECT_EQ(install::installed_app("Broken", "", roots), std::nullopt);
}

TEST(InstalledApp, PlistValueIsAPlainTextSearch) {
  // plist_value takes the text of the first string element after the key, skipping elements such
  // as true; the key must match whole, and an unclosed string gives nothing.
  EXPECT_EQ(install::plist_value("<key>A</key><true/><key>B</key><string>x</string>", "A"), "x");
  EXPECT_EQ(install::plist_value("<key>A</key><string>unclosed", "A"), std::nullopt);
  EXPECT_EQ(install::plist_value("<key>AB</key><string>x</string>", "A"), std::nullopt);
}

TEST(InstalledApp, CommandLineToolReportsItsVersion) {
  test_support::TempHome home;
  auto tool = home.data_root() / "cli" / "bin" / "zorvelle";
  test_support::write_file(tool, "#!/bin/sh\nprintf 'v0.9.4\\n'\n");
  fs::permissions(tool, fs::perms::owner_all);
  // The tool is looked for in the data root's cli/bin and run; its printed version loses the
  // leading v and the newline, path is the folder and exe is the tool.
  auto found = install::installed_app("Zorvelle CLI", "zorvelle");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->version, "0.9.4");
  EXPECT_EQ(found->path, home.data_root() / "cli" / "bin");
  EXPECT_EQ(found->exe, tool);

  fs::permissions(tool, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(install::installed_app("Zorvelle CLI", "zorvelle"), std::nullopt) << "not executable";
  EXPECT_EQ(install::installed_app("Zorvelle CLI", "missing"), std::nullopt);
}
