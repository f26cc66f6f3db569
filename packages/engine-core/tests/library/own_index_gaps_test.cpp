// Roads by which another name of an engine file could still be taken for the user's: notes
// past their bound, folders and places that appear after the walk, folders that cannot be
// watched, a folder of the engine's that is a link, a link made in the instant before a
// rewrite, and a rewrite made by another program.
#include "fixture.hpp"

#include <engine_core/common/files.hpp>
#include <engine_core/library/own_index.hpp>
#include <platform/file_write.hpp>
#include <platform/secret_store.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace library_fixture;

// While it lives, no new descriptor can be opened: the system's limit of inotify instances
// (128 a user by default, shared with every other program of the user) reached, as seen by
// the engine.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int lowest = ::dup(0);
    ::close(lowest);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~NoNewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// The bound of notes kept on disk must not end the counting: the engine noted earlier files
// (a hard-link backup of the home folder made now and then gives each rewrite of an engine
// file one), so the secret store rewritten later while a link holds it stays the engine's.
TEST(OwnIndexGaps, FilesReplacedPastTheBoundOfNotesStillCount) {
  LibraryTree tree;
  const auto& root = tree.root();
  const auto& out = tree.outside();
  const auto sealed = out / "secrets";
  fs::create_directories(out);
  fs::create_directories(root / "engine/replaced");
  for (std::size_t i = 0; i < library::OwnIndex::kMaxNotes; ++i)
    std::ofstream(root / "engine/replaced" / fmt::format("1-{}-1", i + 1));
  auto lib = tree.open({sealed});
  Watching watching(*lib->own_index());
  platform::FileSecretStore store(sealed);
  ASSERT_TRUE(store.set("svc", "a", "old secret"));
  fs::create_hard_link(sealed / "secrets.json", out / "secrets.png");
  ASSERT_TRUE(store.set("svc", "a", "new secret"));
  EXPECT_TRUE(own(*lib, out / "secrets.png")) << "the old secret store is served";
}

// Another program (register-client for a first app) makes a folder of the engine's after the
// walk, with a client file in it; another name of that file is asked for before the
// background task has walked the new folder.
TEST(OwnIndexGaps, AFileInAFolderMadeAfterTheWalkIsKnownAtOnce) {
  LibraryTree tree;
  const auto& root = tree.root();
  const auto& out = tree.outside();
  tree.file("engine/settings.json", "{}");
  fs::create_directories(out);
  auto lib = tree.walked();
  write_plain(root / "engine/clients/hub.json", "hub secret");
  fs::create_hard_link(root / "engine/clients/hub.json", out / "hub.png");
  EXPECT_TRUE(own(*lib, out / "hub.png"));
}

// The secret store's folder did not exist at the walk; another program (a second engine, the
// person restoring it from a copy) makes it with secrets.json. Nothing watched tells of it.
TEST(OwnIndexGaps, APlaceAnotherProgramMakesAfterTheWalkIsTheEngines) {
  LibraryTree tree;
  const auto& out = tree.outside();
  const auto sealed = out / "secrets";
  tree.file("engine/settings.json", "{}");
  fs::create_directories(out);
  auto lib = tree.walked({sealed});
  write_plain(sealed / "secrets.json", R"({"svc":{"a":"secret"}})");
  fs::create_hard_link(sealed / "secrets.json", out / "secrets.png");
  EXPECT_TRUE(own(*lib, out / "secrets.png"));
  lib->own_index()->pump();
  EXPECT_TRUE(own(*lib, out / "secrets.png")) << "after the background task ran";
}

// Without an inotify instance (the user's limit taken by other programs) nothing is watched:
// the index must say so, so that it walks again, whatever errno an earlier call left (here
// the secret store's folder, not made yet, failed to resolve); and a client file the engine
// itself writes afterwards is known without any news.
TEST(OwnIndexGaps, WithoutInotifyTheIndexKnowsItWatchesNothing) {
  LibraryTree tree;
  const auto& root = tree.root();
  const auto& out = tree.outside();
  tree.file("engine/clients/hub.json", "hub");
  fs::create_directories(out);
  std::shared_ptr<library::Library> lib;
  {
    NoNewDescriptors none;
    lib = tree.open({out / "secrets"});
  }
  ASSERT_LT(lib->own_index()->ready_fd(), 0) << "an inotify instance was made after all";
  lib->own_index()->build();
  EXPECT_TRUE(lib->own_index()->partial()) << "nothing is watched, and nothing will walk again";

  Watching watching(*lib->own_index());
  ASSERT_FALSE(engine_core::files::write_atomic_shared(root / "engine/clients/ide.json", "ide secret", 0600));
  fs::create_hard_link(root / "engine/clients/ide.json", out / "ide.png");
  EXPECT_TRUE(own(*lib, out / "ide.png"));
}

// A person whose data folder grew moved one of the engine's folders to another disk and left
// a link in its place, or keeps a settings file among their dotfiles and links it in (as
// GNU stow does); the engine goes on reading (and writing) its files through the links.
TEST(OwnIndexGaps, AFolderOrFileOfTheEnginesThatIsALinkStaysTheEngines) {
  LibraryTree tree;
  const auto& root = tree.root();
  const auto& out = tree.outside();
  const auto disk = out / "disk";
  write_file(disk / "airdock/vault.json", R"({"names":["token"]})");
  write_file(disk / "airdock/bots/b1/plan.json", "{}");
  write_file(out / "dotfiles/mcp.json", R"({"servers":{"s":{"env":{"API_KEY":"k"}}}})");
  fs::create_directories(root);
  fs::create_directory_symlink(disk / "airdock", root / "airdock");
  fs::create_symlink(out / "dotfiles/mcp.json", root / "mcp.json");
  fs::create_hard_link(disk / "airdock/vault.json", out / "vault.png");
  auto lib = tree.walked();
  for (const auto& p : {root / "airdock/vault.json", disk / "airdock/vault.json", out / "vault.png",
                        root / "mcp.json", out / "dotfiles/mcp.json"}) {
    EXPECT_TRUE(own(*lib, p)) << p;
    auto got = lib->register_file("", p.string(), "ide", std::nullopt, nullptr);
    EXPECT_FALSE(got) << p << " registered";
  }
  EXPECT_TRUE(lib->own_file(disk / "airdock/bots/b1/plan.json"));
}

// A hard link made after the writer looked at the file's names but before its rename: the
// old file then has a name elsewhere that nothing noted. Another program can make it at any
// instant (it has only to try again and again), so the writer's calls are made here in the
// order every writer makes them, with the link in between.
TEST(OwnIndexGaps, ALinkMadeBetweenTheLookAndTheRenameIsCounted) {
  LibraryTree tree;
  const auto& root = tree.root();
  const auto& out = tree.outside();
  fs::create_directories(out);
  fs::create_directories(root / "engine");
  ASSERT_FALSE(engine_core::files::write_atomic(root / "engine/account.json", "old token"));
  auto lib = tree.walked();
  Watching watching(*lib->own_index());
  const auto path = root / "engine/account.json";
  const auto tmp = root / "engine/account.json.tmp";
  ASSERT_EQ(platform::file_write::write_fresh(tmp, "new token", 0600), 0);
  platform::file_write::NameLoss loss(path);
  fs::create_hard_link(path, out / "account.png");
  ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
  loss.done(true, true);
  EXPECT_TRUE(own(*lib, out / "account.png")) << "the old token is served";
}

// `zorvelle-engine register-client <app> --rotate` is another process: it notes the client
// file it replaced (a link held it) for the running engine, which must count it before its
// background task has read the note.
TEST(OwnIndexGaps, ANoteAnotherProcessMadeCountsAtTheNextCheck) {
  LibraryTree tree;
  const auto& root = tree.root();
  const auto& out = tree.outside();
  fs::create_directories(out);
  fs::create_directories(root / "engine/replaced");
  fs::create_directories(root / "engine/clients");
  ASSERT_FALSE(engine_core::files::write_atomic_shared(root / "engine/clients/ide.json", "old secret", 0600));
  auto lib = tree.walked();
  {
    // The command line's own index, as register_client makes it.
    library::OwnIndex command(root, {});
    Watching watching(command);
    fs::create_hard_link(root / "engine/clients/ide.json", out / "ide.png");
    ASSERT_FALSE(
        engine_core::files::write_atomic_shared(root / "engine/clients/ide.json", "new secret", 0600));
  }
  ASSERT_FALSE(fs::is_empty(root / "engine/replaced"));
  EXPECT_TRUE(own(*lib, out / "ide.png"));
}

// Writes `text` to a file of /proc/self, as a new user namespace's maps are set.
bool write_proc(const char* name, const std::string& text) {
  std::ofstream f(name);
  f << text;
  f.flush();
  return static_cast<bool>(f);
}

// The data folder kept elsewhere and mounted at its place (a bind mount, as a home folder
// that is wiped at each boot keeps what lasts): the same files, one name each, under a second
// path outside the places. Made in a child with a mount namespace of its own, which answers
// 0 when the client file read there is the engine's, 1 when it is served, 2 when the system
// makes no such namespace.
TEST(OwnIndexGaps, TheEnginesFilesSeenThroughAnotherMountStayTheEngines) {
  LibraryTree tree;
  const auto& root = tree.root();
  const auto& out = tree.outside();
  tree.file("engine/clients/hub.json", "hub secret");
  struct stat hub {};
  ASSERT_EQ(::stat((root / "engine/clients/hub.json").c_str(), &hub), 0);
  // Without birth times an identity could be a later file's: only files with another name are
  // looked up there.
  if (library::times_of(root / "engine/clients/hub.json", hub.st_ino).birth == 0)
    GTEST_SKIP() << "this file system keeps no birth times";
  fs::create_directories(out / "persist");
  const auto uid = ::getuid(), gid = ::getgid();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
        !write_proc("/proc/self/gid_map", fmt::format("0 {} 1", gid)) ||
        ::mount(root.c_str(), (out / "persist").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      ::_exit(2);
    auto lib = tree.walked();
    ::_exit(own(*lib, out / "persist/engine/clients/hub.json") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no user and mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the client file is served through the other mount";
}

// On a file system that keeps no birth time (NFS, older ext4) a note names a device and an
// inode alone. Once the noted file is gone, the system gives its inode number to the next new
// file, the user's, which must not become the engine's for good (notes are never dropped).
TEST(OwnIndexGaps, ANoteWithoutBirthTimeDoesNotTakeTheNextFileOfItsInode) {
  LibraryTree tree;
  const auto& root = tree.root();
  const auto& out = tree.outside();
  write_file(out / "photo.png", "the user's photo, made after the noted file went");
  struct stat st {};
  ASSERT_EQ(::stat((out / "photo.png").c_str(), &st), 0);
  ASSERT_EQ(st.st_nlink, 1u);
  // What replacing() writes there when the file system gives no birth time.
  write_file(root / "engine/replaced" /
                 fmt::format("{}-{}-0", static_cast<std::uint64_t>(st.st_dev),
                             static_cast<std::uint64_t>(st.st_ino)),
             "");
  auto lib = tree.walked();
  EXPECT_FALSE(own(*lib, out / "photo.png")) << "the user's photo is refused as the engine's";
}

}  // namespace
