/*
 * Tests studio::SdServer, which holds one spawned process. hold takes an io::Child, holding
 * reports whether one is held, and stop ends the process with its helpers and reaps it. The first
 * test spawns a shell that starts a background sleep and reports its pid, then checks that stop
 * kills both. The second test checks stop on an empty holder, on a process that already exited,
 * and twice in a row.
 */
#include <engine_core/studio/studio.hpp>

#include <io/process.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace studio = engine_core::studio;

// Reaped by someone else: no longer our child.
bool reaped(pid_t pid) {
  // waitpid fails with ECHILD once pid is no longer a child of this process, which here means it
  // was already reaped.
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

// A server that starts a helper of its own and tells its pid on standard output.
io::Child server_with_helper(pid_t& helper) {
  io::SpawnOptions o;
  // $! is the pid of the background sleep; wait keeps the shell alive while the sleep runs.
  o.argv = {"sh", "-c", "sleep infinity & echo $!; wait"};
  o.capture_stdout = true;
  auto child = io::spawn_process(o);
  EXPECT_TRUE(child.has_value());
  std::string line;
  char c = 0;
  while (::read(child->stdout_fd, &c, 1) == 1 && c != '\n') line += c;
  helper = static_cast<pid_t>(std::stol(line));
  return *child;
}

}  // namespace

TEST(SdServer, StopEndsTheHeldServerAndItsHelpersAndReapsIt) {
  studio::SdServer holder;
  pid_t helper = -1;
  auto child = server_with_helper(helper);
  // The helper is the shell's child, not this process's, so waitpid cannot see it end; a pidfd
  // becomes readable when it exits.
  int helper_fd = static_cast<int>(::syscall(SYS_pidfd_open, helper, 0));
  ASSERT_GE(helper_fd, 0);
  holder.hold(child);
  ASSERT_TRUE(holder.holding());

  holder.stop();
  EXPECT_FALSE(holder.holding());
  EXPECT_TRUE(reaped(child.pid)) << "stop waits for the server";
  pollfd p{helper_fd, POLLIN, 0};
  // poll returns 1 once the helper has exited, with up to 60 s allowed.
  EXPECT_EQ(::poll(&p, 1, 60'000), 1) << "the helper was killed too";
  // F_GETFD fails on a descriptor that has been closed.
  EXPECT_EQ(::fcntl(child.stdout_fd, F_GETFD), -1) << "its output pipe is closed";
  ::close(helper_fd);
}

TEST(SdServer, AServerThatEndedOnItsOwnIsReapedAndAnEmptyHolderDoesNothing) {
  studio::SdServer holder;
  holder.stop();
  EXPECT_FALSE(holder.holding());

  io::SpawnOptions o;
  o.argv = {"true"};
  auto child = io::spawn_process(o);
  ASSERT_TRUE(child.has_value());
  // WNOWAIT leaves the ended child unreaped, so stop must reap a process that already exited.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT),
            0);  // ended, not reaped
  holder.hold(*child);
  holder.stop();
  EXPECT_TRUE(reaped(child->pid));
  // A second stop after reaping must do nothing.
  holder.stop();
  EXPECT_FALSE(holder.holding());
}
