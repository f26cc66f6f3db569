// The identities of the engine's own files: one walk, then whatever the engine and others
// change in its places is known at the next check, without another walk.
#include "fixture.hpp"

#include <engine_core/common/files.hpp>
#include <engine_core/library/own_index.hpp>
#include <platform/file_write.hpp>
#include <platform/secret_store.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace {

using namespace library_fixture;

// A data root with an engine file and a picture the user keeps under two names of theirs
// (mine-too.png outside), its engine files walked once.
class OwnIndexWalked : public ::testing::Test {
 protected:
  OwnIndexWalked() {
    tree.file("engine/clients/hub.json", "hub");
    tree.file("images/set/mine.png", "mine");
    fs::create_directories(out);
    fs::create_hard_link(root / "images/set/mine.png", out / "mine-too.png");
    lib = tree.walked();
  }
  LibraryTree tree;
  const fs::path& root = tree.root();
  const fs::path& out = tree.outside();
  std::shared_ptr<library::Library> lib;
  library::OwnIndex& index() { return *lib->own_index(); }
};

TEST_F(OwnIndexWalked, WhatOthersMakeInThePlacesIsKnownAtTheNextCheckWithoutAnotherWalk) {
  ASSERT_EQ(index().figures().walks, 1u);

  // A file written after the walk, in a folder watched since, then given a harmless name.
  write_plain(root / "engine/clients/late.json", "late secret");
  fs::create_hard_link(root / "engine/clients/late.json", out / "late.png");
  // A folder made after the walk, with a file in it: walked by the pump alone.
  write_plain(root / "engine/fresh/deep/x.json", "x");
  fs::create_hard_link(root / "engine/fresh/deep/x.json", out / "x.png");
  EXPECT_TRUE(own(*lib, out / "late.png"));
  index().pump();
  EXPECT_TRUE(own(*lib, out / "x.png"));
  // A folder moved within the places: its files go on being news there.
  fs::rename(root / "engine/fresh", root / "engine/moved");
  index().pump();
  write_plain(root / "engine/moved/deep/y.json", "y");
  fs::create_hard_link(root / "engine/moved/deep/y.json", out / "y.png");
  EXPECT_TRUE(own(*lib, out / "y.png"));
  // The user's own file under two names of theirs is theirs.
  EXPECT_FALSE(own(*lib, out / "mine-too.png"));
  EXPECT_FALSE(own(*lib, root / "images/set/mine.png"));
  EXPECT_EQ(index().figures().walks, 1u);
}

TEST_F(OwnIndexWalked, LostNewsCountsUnknownLinkedFilesUntilTheNextWalk) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  std::size_t limit = 0;
  limit_file >> limit;
  if (limit == 0 || limit > 200'000) GTEST_SKIP() << "this machine queues " << limit << " events";
  // More news than the system keeps for a reader that has not looked, in a folder watched.
  for (std::size_t i = 0; i <= limit; ++i) std::ofstream(root / "engine" / std::to_string(i));
  write_plain(root / "engine/b.json", "b");
  fs::create_hard_link(root / "engine/b.json", out / "b.png");
  EXPECT_TRUE(own(*lib, out / "b.png"));
  EXPECT_TRUE(own(*lib, out / "mine-too.png"));
  index().pump();
  EXPECT_EQ(index().figures().walks, 2u);
  EXPECT_TRUE(own(*lib, out / "b.png"));
  EXPECT_FALSE(own(*lib, out / "mine-too.png"));
}

// A hard link made to an engine file before the engine rewrote it holds the old bytes: still
// the engine's, also for the engine that starts next, whichever writer replaced it.
TEST(OwnIndexReplaced, AFileReplacedWhileItHadAnotherNameStaysTheEngines) {
  LibraryTree tree;
  const auto& root = tree.root();
  const auto& out = tree.outside();
  const auto sealed = out / "secrets";
  fs::create_directories(out);
  tree.file("images/set/mine.png", "mine");
  fs::create_hard_link(root / "images/set/mine.png", out / "mine-too.png");
  fs::create_directories(root / "engine/clients");
  auto lib = tree.open({sealed});
  Watching watching(*lib->own_index());
  platform::FileSecretStore store(sealed);
  ASSERT_TRUE(store.set("svc", "a", "old secret"));
  ASSERT_FALSE(engine_core::files::write_atomic(root / "engine/account.json", "old token"));
  ASSERT_FALSE(engine_core::files::write_atomic_shared(root / "engine/clients/hub.json", "old hub", 0600));
  struct Case {
    const char* link;
    fs::path file;
    std::function<void()> rewrite;
  } cases[] = {
      {"secrets.png", sealed / "secrets.json", [&] { ASSERT_TRUE(store.set("svc", "a", "new secret")); }},
      {"account.png", root / "engine/account.json",
       [&] { ASSERT_FALSE(engine_core::files::write_atomic(root / "engine/account.json", "new token")); }},
      {"hub.png", root / "engine/clients/hub.json",
       [&] {
         ASSERT_FALSE(engine_core::files::write_atomic_shared(root / "engine/clients/hub.json", "new", 0600));
       }},
  };
  for (const auto& c : cases) {
    fs::create_hard_link(c.file, out / c.link);
    c.rewrite();
    struct stat st {};
    ASSERT_EQ(::stat((out / c.link).c_str(), &st), 0);
    ASSERT_EQ(st.st_nlink, 1u) << c.link << " still has its engine name";
    EXPECT_TRUE(own(*lib, out / c.link)) << c.link;
    EXPECT_EQ(lib->register_file("", (out / c.link).string(), "ide", std::nullopt, nullptr).error().message,
              library::kOwnFile)
        << c.link;
  }
  // The user replacing their own file under two names changes nothing.
  ASSERT_FALSE(engine_core::files::write_atomic(root / "images/set/mine.png", "mine, edited"));
  EXPECT_FALSE(own(*lib, out / "mine-too.png"));

  auto next = tree.open({sealed});
  for (const auto& c : cases) EXPECT_TRUE(own(*next, out / c.link)) << c.link << " after a restart";
  EXPECT_FALSE(own(*next, out / "mine-too.png"));
}

}  // namespace
