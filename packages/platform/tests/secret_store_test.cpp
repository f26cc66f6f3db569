/*
 * Runs both SecretStore implementations through one shared sequence. It then checks
 * FileSecretStore's file and folder modes, that a later instance sees earlier writes, and how
 * damaged or unusual files at secrets.json are set aside. Tests that trigger a report capture io's
 * error sink and restore it at the end.
 */
#include <platform/secret_store.hpp>

#include <io/runtime.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the same sequence on any store: a missing entry gives kNoSecretEntry, a second set replaces
// the value, and a second remove of the same entry fails.
void exercise(platform::SecretStore& store) {
  EXPECT_EQ(store.get("Zorvelle Engine", "auth0-refresh-token").error(), platform::kNoSecretEntry);
  ASSERT_TRUE(store.set("Zorvelle Engine", "auth0-refresh-token", "rt-1").has_value());
  ASSERT_TRUE(store.set("Zorvelle Engine", "auth0-refresh-token", "rt-2").has_value());  // replaces
  ASSERT_TRUE(store.set("zorvelle-airdock", "bot-key", "k").has_value());
  EXPECT_EQ(store.get("Zorvelle Engine", "auth0-refresh-token").value(), "rt-2");
  // An account stored under one service is absent under another, since lookup uses service and
  // account together.
  EXPECT_EQ(store.get("zorvelle-airdock", "auth0-refresh-token").error(), platform::kNoSecretEntry);
  ASSERT_TRUE(store.remove("Zorvelle Engine", "auth0-refresh-token").has_value());
  EXPECT_EQ(store.remove("Zorvelle Engine", "auth0-refresh-token").error(), platform::kNoSecretEntry);
  EXPECT_EQ(store.get("zorvelle-airdock", "bot-key").value(), "k");
}

}  // namespace

TEST(SecretStore, MemoryStoreBehavesLikeTheKeychain) {
  platform::MemorySecretStore store;
  exercise(store);
}

TEST(SecretStore, FileStoreBehavesLikeTheKeychainAndStaysPrivate) {
  test_support::TempHome home;
  auto folder = home.path() / ".local" / "share" / "zorvelle-secrets";
  platform::FileSecretStore store(folder);
  exercise(store);
  struct stat st {};
  ASSERT_EQ(::stat((folder / "secrets.json").c_str(), &st), 0);
  // Masks off the file type so only the permission bits are compared with 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second store on the same folder (the next run) sees what the first wrote.
  platform::FileSecretStore again(folder);
  EXPECT_EQ(again.get("zorvelle-airdock", "bot-key").value(), "k");
}

// Damaged again, the file goes aside again under a name of its own: no earlier copy is lost.
TEST(SecretStore, DamagedFileIsKeptAsBadAndTheStoreStartsEmpty) {
  test_support::TempHome home;
  auto folder = home.path() / "secrets";
  std::vector<std::string> logged;
  io::set_error_sink([&](std::string_view what) { logged.emplace_back(what); });
  // None of these three texts is a JSON object, so each must be set aside, in turn, under the next
  // numbered name.
  const std::vector<std::string> damaged = {"{oops", "[\"a\"]", ""};
  const std::vector<std::string> names = {"secrets.json.bad", "secrets.json.2.bad", "secrets.json.3.bad"};
  for (std::size_t k = 0; k < damaged.size(); ++k) {
    SCOPED_TRACE(damaged[k]);
    logged.clear();
    test_support::write_file(folder / "secrets.json", damaged[k]);
    // Each round uses a fresh store, so the damaged file is found on the first get.
    platform::FileSecretStore store(folder);
    EXPECT_EQ(store.get("a", "b").error(), platform::kNoSecretEntry);
    // Every earlier copy is still present with its original text.
    for (std::size_t j = 0; j <= k; ++j) EXPECT_EQ(test_support::read_file(folder / names[j]), damaged[j]);
    ASSERT_TRUE(store.set("a", "b", "c").has_value());
    // A new instance on the same folder reads back what was just written.
    EXPECT_EQ(platform::FileSecretStore(folder).get("a", "b").value(), "c");
    // Exactly one report is expected, and it names the copy made in this round.
    EXPECT_EQ(logged, std::vector<std::string>{"secure storage: secrets.json was damaged; kept as " +
                                               names[k] + ", starting empty"});
  }
  io::set_error_sink(nullptr);
}

// Nothing at the file's name is waited on or read whole: a FIFO, a file far too big and a
// link (to a file that would parse) are kept aside as they are, and the store starts empty.
TEST(SecretStore, WhatIsNotASmallRegularFileIsKeptAsBadWithoutWaitingOnIt) {
  test_support::TempHome home;
  auto folder = home.path() / "secrets";
  std::filesystem::create_directories(folder);
  const auto file = folder / "secrets.json", aside = folder / "secrets.json.bad";
  test_support::write_file(home.path() / "elsewhere.json", R"({"a":{"b":"linked"}})");
  // Discards reports, because only the file outcomes are checked here.
  io::set_error_sink([](std::string_view) {});
  const std::vector<std::pair<std::string, std::function<void()>>> plants = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"too big",
       [&] {
         test_support::write_file(file, R"({"a":{"b":"big"}})");
         // 200 MiB, well over the store's 16 MiB read limit, but sparse, so it takes almost no
         // disk space.
         std::filesystem::resize_file(file, 200u << 20);  // sparse
       }},
      {"link", [&] { std::filesystem::create_symlink(home.path() / "elsewhere.json", file); }},
  };
  for (const auto& [what, plant] : plants) {
    SCOPED_TRACE(what);
    // Clears the previous round's copy so that each plant is set aside as secrets.json.bad.
    std::filesystem::remove(aside);
    plant();
    struct stat planted {};
    ASSERT_EQ(::lstat(file.c_str(), &planted), 0);
    platform::FileSecretStore store(folder);
    EXPECT_EQ(store.get("a", "b").error(), platform::kNoSecretEntry);
    struct stat kept {};
    ASSERT_EQ(::lstat(aside.c_str(), &kept), 0);
    // The same inode shows that the planted object itself was moved, not read, copied or followed.
    EXPECT_EQ(kept.st_ino, planted.st_ino);
    ASSERT_TRUE(store.set("a", "b", "c").has_value());
    EXPECT_EQ(platform::FileSecretStore(folder).get("a", "b").value(), "c");
    // Removes the newly written file so the next plant starts at a free name.
    std::filesystem::remove(file);
  }
  io::set_error_sink(nullptr);
}
