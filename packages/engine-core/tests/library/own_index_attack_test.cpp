// What the own-files index still gets wrong: a request that lists a whole folder moved in, a
// folder the background task is walking that counts for nothing meanwhile, a place that
// appears as a link, a moved studio folder taken for the engine's, and a Tinkery app's data
// removed without a note.
#include "fixture.hpp"

#include <engine_core/library/own_index.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <sys/stat.h>

namespace {

using namespace library_fixture;

// Another program's tree, made outside and moved into the engine's places at once, as the
// person restoring a folder from a copy does.
void make_files(const fs::path& dir, std::size_t n) {
  fs::create_directories(dir);
  for (std::size_t i = 0; i < n; ++i) std::ofstream(dir / fmt::format("f{}", i));
}

// A folder that appears after the walk is walked, as its news is read, only as far as a small
// budget goes; the rest is for the background task. A check that reads the news (any file
// about to be handed out) must not list thousands of entries under the index's lock, whether
// the folder is one flat folder or many small ones.
TEST(OwnIndexAttack, ARequestNeverListsAFolderOfThousandsMovedIn) {
  struct Case {
    const char* name;
    std::size_t folders, files;
  } cases[] = {{"one flat folder", 1, 5000}, {"forty small folders", 40, 300}};
  for (const auto& c : cases) {
    LibraryTree tree;
    const auto& root = tree.root();
    const auto& out = tree.outside();
    tree.file("engine/settings.json", "{}");
    write_file(out / "photo.png", "the user's photo");
    auto lib = tree.walked();
    for (std::size_t f = 0; f < c.folders; ++f) make_files(out / "stage" / fmt::format("d{}", f), c.files);
    for (std::size_t f = 0; f < c.folders; ++f)
      fs::rename(out / "stage" / fmt::format("d{}", f), root / "engine" / fmt::format("d{}", f));
    const auto before = lib->own_index()->figures().files;
    // A media address of the user's photo: one request.
    EXPECT_FALSE(own(*lib, out / "photo.png")) << c.name;
    const auto listed = lib->own_index()->figures().files - before;
    // The budget of a folder read with the news.
    EXPECT_LE(listed, 512u) << c.name << ": one request took in " << listed << " files";
  }
}

// A big folder moved in is left to the background task; until it is walked, an unknown file
// with more than one name counts as the engine's. The task takes the folder off its list
// before walking it and publishes what it found only at the end: during that walk a hard
// link to a client file in the folder is served. The walk is seen under way by the folders
// it watches; the check made then is answered before a walk of thousands of folders ends.
TEST(OwnIndexAttack, AFolderTheBackgroundTaskIsWalkingStillCounts) {
  LibraryTree tree;
  const auto& root = tree.root();
  const auto& out = tree.outside();
  tree.file("engine/settings.json", "{}");
  auto lib = tree.open();
  auto& index = *lib->own_index();
  index.build();
  // Past the budget of a folder read with the news: its one sub-folder is left pending.
  make_files(out / "stage/big", 600);
  write_file(out / "stage/big/deep/hub.json", "hub secret");
  for (int i = 0; i < 2000; ++i) fs::create_directories(out / "stage/big/deep" / fmt::format("s{}", i));
  fs::rename(out / "stage/big", root / "engine/big");
  fs::create_hard_link(root / "engine/big/deep/hub.json", out / "hub.png");
  // The news read: the sub-folder is pending, and the file counts meanwhile.
  ASSERT_TRUE(own(*lib, out / "hub.png"));
  const auto watched = index.figures().folders;
  std::thread task([&] { index.pump(); });
  // The background walk of the pending folder is under way once it watches more folders.
  while (index.figures().folders < watched + 2) std::this_thread::yield();
  const auto files_then = index.figures().files;
  const bool counted = own(*lib, out / "hub.png");
  const bool published = index.figures().files != files_then;
  task.join();
  if (!published) EXPECT_TRUE(counted) << "the client file is served while its folder is walked";
  EXPECT_TRUE(own(*lib, out / "hub.png"));
}

// The secret store's folder did not exist at the walk; it then appears as a link to where the
// person keeps it (an encrypted folder, their dotfiles), with secrets.json in it.
TEST(OwnIndexAttack, APlaceThatAppearsAsALinkIsTheEngines) {
  LibraryTree tree;
  const auto& out = tree.outside();
  const auto sealed = out / "secrets";
  tree.file("engine/settings.json", "{}");
  write_file(out / "private/secrets/secrets.json", R"({"svc":{"a":"secret"}})");
  auto lib = tree.walked({sealed});
  fs::create_directory_symlink(out / "private/secrets", sealed);
  fs::create_hard_link(out / "private/secrets/secrets.json", out / "secrets.png");
  EXPECT_TRUE(own(*lib, out / "secrets.png")) << "the secret store is served";
  lib->own_index()->pump();
  EXPECT_TRUE(own(*lib, out / "secrets.png")) << "after the background task ran";
}

// The person moved `studio` (the parent of four folders the library scans) to a bigger disk
// and left a link in its place. The creations are theirs: listed and served as before, not
// "the engine's" because a link in the data folder leads there; what else the studio folder
// keeps there stays the engine's.
TEST(OwnIndexAttack, AStudioFolderMovedToAnotherDiskKeepsItsCreations) {
  LibraryTree tree;
  const auto& root = tree.root();
  const auto& out = tree.outside();
  tree.file("engine/settings.json", "{}");
  write_file(out / "disk/studio/designs/d1.json",
             R"({"id":"d1","title":"Poster","createdAt":"2025-01-01T01:00:00Z"})");
  write_file(out / "disk/studio/designs/d1.png", "design-png");
  write_file(out / "disk/studio/jobs/j1.json", R"({"job":"j1"})");
  fs::create_directory_symlink(out / "disk/studio", root / "studio");
  auto lib = tree.walked();
  EXPECT_TRUE(lib->get("design:d1").has_value()) << "the design is no longer listed";
  EXPECT_TRUE(lib->open_within(root / "studio/designs", root / "studio/designs/d1.png").has_value())
      << "the design's picture is refused as the engine's";
  EXPECT_TRUE(lib->own_file(out / "disk/studio/jobs/j1.json"));
}

// Deleting a Tinkery app from the library removes its data and chat files, which are the
// engine's (tinkery/data is not scanned), by a plain unlink. A hard link made to the chat
// before holds what the app kept; after a restart it is no longer the engine's.
TEST(OwnIndexAttack, AnAppsDataRemovedWhileLinkedStaysTheEngines) {
  LibraryTree tree;
  const auto& root = tree.root();
  const auto& out = tree.outside();
  tree.file("tinkery/apps/todo/zorvelle.app.json", R"({"name":"Todo"})");
  tree.file("tinkery/data/todo.chat.json", R"({"token":"the app's key"})");
  fs::create_directories(out);
  auto lib = tree.walked();
  Watching watching(*lib->own_index());
  fs::create_hard_link(root / "tinkery/data/todo.chat.json", out / "chat.png");
  ASSERT_TRUE(own(*lib, out / "chat.png"));
  ASSERT_TRUE(lib->delete_item("app:todo"));
  ASSERT_FALSE(fs::exists(root / "tinkery/data/todo.chat.json"));
  auto next = tree.walked();
  EXPECT_TRUE(own(*next, out / "chat.png")) << "the removed chat is served after a restart";
}

// On a file system that keeps no birth time (NFS, ext4 made with 128-byte inodes) every walked
// identity matches any later file of its inode number. A client file the engine removed frees
// its number; the person's next photo, one name, given that number, is refused as the engine's
// until a whole walk. Skipped where birth times are kept (TMPDIR on such a file system runs it).
TEST(OwnIndexAttack, WithoutBirthTimesAFreedInodeNumberDoesNotMakeTheUsersFileTheEngines) {
  LibraryTree tree;
  const auto& root = tree.root();
  const auto& out = tree.outside();
  tree.file("engine/clients/old.json", "old secret");
  fs::create_directories(out);
  struct stat st {};
  ASSERT_EQ(::stat((root / "engine/clients/old.json").c_str(), &st), 0);
  if (library::times_of(root / "engine/clients/old.json", st.st_ino).birth != 0)
    GTEST_SKIP() << "this file system keeps birth times";
  auto lib = tree.walked();
  fs::remove(root / "engine/clients/old.json");
  lib->own_index()->pump();
  fs::path photo;
  for (int i = 0; i < 64 && photo.empty(); ++i) {
    const auto p = out / fmt::format("photo{}.png", i);
    write_file(p, "the user's photo");
    struct stat now {};
    if (::stat(p.c_str(), &now) == 0 && now.st_ino == st.st_ino) photo = p;
  }
  if (photo.empty()) GTEST_SKIP() << "no new file was given the freed inode number";
  EXPECT_FALSE(own(*lib, photo)) << "the user's photo is refused as the engine's";
  EXPECT_TRUE(lib->register_file("", photo.string(), "ide", std::nullopt, nullptr).has_value());
}

}  // namespace
