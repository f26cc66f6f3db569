// The storage report and the data-folder move through the real engine. Moves stay on one
// file system (renames); the copy road runs in process (engine/tests/storage).
#include <engine_core/host/clients.hpp>

#include <engine_process.hpp>
#include <fake_runtime.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace test_support;

// Shared by every storage test: one GET of the report, checked for status and exact form before it
// is parsed.
json report(const RunningEngine& e) {
  auto res = e.call("GET", "/engine/v1/storage");
  EXPECT_EQ(res.status, 200);
  // nlohmann's default object keeps its keys sorted and dump() writes without spaces, so equality
  // proves the engine sent sorted, compact JSON.
  EXPECT_EQ(json::parse(res.body).dump(), res.body) << "keys in byte order, compact";
  return json::parse(res.body);
}

// Each test gets a fresh TempHome, so no location file or moved folder carries over from one test
// to the next.
class StorageE2E : public ::testing::Test {
 protected:
  TempHome home;
  fs::path root() const { return home.data_root(); }
};

TEST_F(StorageE2E, AFreshHomeReportsTheDataRootWithEmptyFoldersAndTheRootDrive) {
  RunningEngine e(home.path());
  auto r = report(e);
  auto data = root().string();
  EXPECT_TRUE(r["root"].is_null());
  EXPECT_TRUE(r["appsDir"].is_null());
  EXPECT_EQ(r["dataDir"], data);
  EXPECT_EQ(r["defaultDataDir"], data);
  EXPECT_EQ(r["moving"], false);
  // The items come in a fixed order: models, packs, runtime, each listed with its byte count, key
  // and path.
  EXPECT_EQ(r["items"],
            (json::array({{{"bytes", 0}, {"key", "models"}, {"path", data + "/models"}},
                          {{"bytes", 0}, {"key", "packs"}, {"path", data + "/packs"}},
                          {{"bytes", 0}, {"key", "runtime"}, {"path", data + "/engine/runtime"}}})));
  auto drives = r["drives"];
  auto root_drive =
      std::find_if(drives.begin(), drives.end(), [](const json& d) { return d["mount"] == "/"; });
  ASSERT_NE(root_drive, drives.end()) << r;
  EXPECT_GT((*root_drive)["total"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(r["free"].is_number_unsigned()) << r;  // the root drive's, read a moment apart

  // 10 + 5 bytes and a link to a large file.
  write_file(root() / "models" / "a", std::string(10, 'a'));
  // Nested files count toward their item, so the total is 10 + 5.
  write_file(root() / "models" / "sub" / "b", std::string(5, 'b'));
  write_file(home.path() / "large", std::string(100000, 'l'));
  // The link points at a 100000-byte file; the expected 15 shows that links are not followed when
  // bytes are counted.
  fs::create_symlink(home.path() / "large", root() / "models" / "link");
  EXPECT_EQ(report(e)["items"][0]["bytes"], 15);
}

TEST_F(StorageE2E, ARecordedLocationHoldsTheDataAndTheApps) {
  auto l = home.path() / "Drive" / "Zorvelle";
  // A location file in the default data root redirects the data to l/Data and the apps to l/Apps.
  write_file(root() / "location.json", json{{"root", l.string()}}.dump());
  RunningEngine e(home.path());
  auto r = report(e);
  EXPECT_EQ(r["root"], l.string());
  EXPECT_EQ(r["dataDir"], (l / "Data").string());
  EXPECT_EQ(r["appsDir"], (l / "Apps").string());
  EXPECT_EQ(r["defaultDataDir"], root().string());
  // Under a recorded location the runtime sits at Data/runtime, one level shallower than
  // engine/runtime in the default root.
  EXPECT_EQ(r["items"][2]["path"], (l / "Data" / "runtime").string());
}

TEST_F(StorageE2E, RefusalsSayWhatToFixAndLeaveNoMoveBehind) {
  // The client is registered from the command line before the engine starts, and its secret is
  // read from the file that registration wrote.
  ASSERT_EQ(run_engine(ZORVELLE_ENGINE_BIN, {"register-client", "studio"}, home.path()).status, 0);
  auto studio_secret =
      engine_core::clients::parse_client(read_file(root() / "engine" / "clients" / "studio.json"))
          .value()
          .secret;
  write_file(root() / "models" / "m", "model");
  auto l = home.path() / "L";
  // Even an empty hidden file counts as content, which makes the target's models folder not empty.
  write_file(l / "Data" / "models" / ".hidden", "");
  RunningEngine e(home.path());
  auto move = [&](const std::string& body) { return e.call("POST", "/engine/v1/storage/move", body); };

  // The request comes with the studio client's own credentials instead of e.call's, and a move is
  // refused for any caller but the hub.
  auto studio = http_call(e.port(), "POST", "/engine/v1/storage/move",
                          {{"host", "127.0.0.1:" + std::to_string(e.port())},
                           {"x-engine-api", "1"},
                           {"authorization", "Bearer " + studio_secret},
                           {"content-type", "application/json"}},
                          json{{"root", l.string()}}.dump());
  EXPECT_EQ(studio.status, 403);
  EXPECT_EQ(studio.body, error_body("hub_only", "Only Zorvelle Hub can do this."));

  // A missing root, a null root or one made only of white space (including the ideographic space)
  // each mean the default folder, which is the one already in use.
  for (const char* body : {"{}", R"({"root":null})", R"({"root":"  "})", R"({"root":"\u3000\t"})",
                           R"({"root":null,"other":1})"}) {
    auto res = move(body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(res.body, error_body("same_folder", "Zorvelle already uses this folder.")) << body;
  }
  auto relative = move(R"({"root":"rel/dir"})");
  EXPECT_EQ(relative.status, 400);
  EXPECT_EQ(relative.body,
            error_body("invalid_folder", "Pick a full folder path, like /Users/you/Zorvelle."));

  // Both rounds must give the same answer: a refused move leaves no move marked as running.
  for (int i = 0; i < 2; ++i) {  // the second is refused the same way, not as "moving"
    auto taken = move(json{{"root", l.string()}}.dump());
    EXPECT_EQ(taken.status, 400);
    EXPECT_EQ(taken.body, error_body("target_not_empty", (l / "Data" / "models").string() +
                                                             " already has files. Pick an empty folder."));
  }
  // Duplicate keys fail while the body is read, with 422, before any of the move's own checks run.
  auto twice = move(R"({"root":"/a","root":"/b"})");
  EXPECT_EQ(twice.status, 422);
  EXPECT_EQ(twice.body, "Failed to deserialize the JSON body into the target type: duplicate field `root`");

  // A held GPU lease counts as work in progress, so the move that follows is refused as busy.
  auto lease = e.call("POST", "/engine/v1/gpu/lease", R"({"kind":"image"})");
  ASSERT_EQ(lease.status, 200) << lease.body;
  auto busy = move(json{{"root", (home.path() / "M").string()}}.dump());
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body,
            error_body("busy", "Wait for downloads, pack setups and model answers to finish, then move."));
  // After every refusal nothing is moving, the model file is untouched and no location has been
  // recorded.
  EXPECT_EQ(report(e)["moving"], false);
  EXPECT_EQ(read_file(root() / "models" / "m"), "model");
  EXPECT_FALSE(fs::exists(root() / "location.json"));
}

TEST_F(StorageE2E, AnEmptyPlanRecordsTheLocationAtOnce) {
  auto l = home.path() / "Empty";
  RunningEngine e(home.path());
  EventReader events(e);
  // The spaces around the path are trimmed: the done event and the location file carry l without
  // them.
  auto res = e.call("POST", "/engine/v1/storage/move", json{{"root", "  " + l.string() + "  "}}.dump());
  EXPECT_EQ(res.status, 200);
  // With nothing to move the answer reports 0 bytes, and the events go straight from the first
  // moving report to done.
  EXPECT_EQ(res.body, R"({"bytes":0,"started":true})");
  EXPECT_EQ(events.next_of({"storage.move"}).data,
            (json{{"copied", 0}, {"item", nullptr}, {"stage", "moving"}, {"total", 0}}));
  EXPECT_EQ(events.next_of({"storage.move"}).data, (json{{"root", l.string()}, {"stage", "done"}}));
  EXPECT_EQ(json::parse(read_file(root() / "location.json")), (json{{"root", l.string()}}));
}

TEST_F(StorageE2E, ABrokenPackManifestStopsTheStart) {
  // The manifest's only item has nothing but an id; the engine refuses to start over it.
  write_file(home.path() / "manifest.json", R"({"format": 1, "items": [{"id": "x"}]})");
  auto r = run_engine(ZORVELLE_ENGINE_BIN, {"--stay"}, home.path(),
                      {{"ZORVELLE_TEST_PACK_MANIFEST", (home.path() / "manifest.json").string()},
                       {"ZORVELLE_ENGINE_PORT", std::to_string(free_port())}});
  // The engine exits with status 1 and writes its reason to standard error.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "engine failed to start: packs/manifest.json is valid\n");
}

// The folder inside a runtime folder that holds the runtime program; the fake runtime is placed
// there, and the test looks for it there after the move.
fs::path runtime_program_dir(const fs::path& runtime) { return runtime / "ollama-v0.35.1"; }

TEST_F(StorageE2E, TheFoldersMoveThereAndBackWithTheRuntimeStopped) {
  // The fake runtime needs the runtime's port, so another program holding it would make the test
  // meaningless.
  ASSERT_TRUE(runtime_port_free()) << "something else holds the runtime port";
  write_file(root() / "models" / "blobs" / "m", std::string(10, 'm'));
  write_file(root() / "packs" / "tinkery" / "p", std::string(5, 'p'));
  FakeRuntime fake(runtime_program_dir(root() / "engine" / "runtime"), {{"live", true}});
  auto l = home.path() / "Drive";
  RunningEngine e(home.path());
  ASSERT_EQ(e.call("POST", "/engine/v1/runtime/start").status, 200);
  auto starts = fake.starts();
  ASSERT_EQ(starts.size(), 1u);
  int runtime_pid = starts[0]["pid"];
  ASSERT_TRUE(process_alive(runtime_pid));

  EventReader events(e);
  auto res = e.call("POST", "/engine/v1/storage/move", json{{"root", l.string()}}.dump());
  ASSERT_EQ(res.status, 200) << res.body;
  // The runtime is already gone when the answer comes back, so no file is still in use while the
  // folders are renamed.
  EXPECT_FALSE(process_alive(runtime_pid)) << "the runtime is stopped before the answer";
  auto answer = json::parse(res.body);
  auto total = answer["bytes"].get<std::uint64_t>();
  // The total exceeds the 15 bytes of model and pack data because the runtime folder is counted
  // too.
  EXPECT_GT(total, 15u);
  EXPECT_EQ(answer["started"], true);

  EXPECT_EQ(events.next_of({"storage.move"}).data,
            (json{{"copied", 0}, {"item", nullptr}, {"stage", "moving"}, {"total", total}}));
  json last;
  std::vector<std::string> items;
  // Collects each item name once per run of reports until the first event whose stage is not
  // moving, which is kept in last.
  for (;;) {
    last = events.next_of({"storage.move"}).data;
    if (last["stage"] != "moving") break;
    if (items.empty() || items.back() != last["item"].get<std::string>())
      items.push_back(last["item"].get<std::string>());
  }
  // Renames are quick, so the throttle may drop a folder's report, never the last one.
  std::vector<std::string> order = {"models", "packs", "runtime"};
  // With the comparator ranking names by their place in order, includes holds only if every
  // reported item is one of the three, in that order.
  EXPECT_TRUE(std::includes(order.begin(), order.end(), items.begin(), items.end(),
                            [&](const std::string& a, const std::string& b) {
                              return std::find(order.begin(), order.end(), a) <
                                     std::find(order.begin(), order.end(), b);
                            }))
      << json(items);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back(), "runtime");
  EXPECT_EQ(last, (json{{"root", l.string()}, {"stage", "done"}}));
  EXPECT_EQ(read_file(l / "Data" / "models" / "blobs" / "m"), std::string(10, 'm'));
  EXPECT_TRUE(fs::exists(runtime_program_dir(l / "Data" / "runtime") / "ollama"));
  // The rename leaves nothing of the three folders in the default root.
  for (const char* gone : {"models", "packs", "engine/runtime"})
    EXPECT_FALSE(fs::exists(root() / gone)) << gone;
  EXPECT_EQ(json::parse(read_file(root() / "location.json")), (json{{"root", l.string()}}));
  auto lines = log_lines(home.path());
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [&](const std::string& s) {
                           return s.ends_with(" storage: moved " + std::to_string(total) + " bytes to " +
                                              l.string());
                         }),
            lines.end());
  auto r = report(e);
  EXPECT_EQ(r["root"], l.string());
  EXPECT_EQ(r["moving"], false);

  // A null root moves everything back to the default folder, with the same byte total as before.
  auto back = e.call("POST", "/engine/v1/storage/move", R"({"root":null})");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(json::parse(back.body)["bytes"], total);
  // Skips the progress reports until the final event.
  do last = events.next_of({"storage.move"}).data;
  while (last["stage"] == "moving");
  EXPECT_EQ(last, (json{{"root", nullptr}, {"stage", "done"}}));
  EXPECT_FALSE(fs::exists(root() / "location.json"));
  EXPECT_EQ(read_file(root() / "packs" / "tinkery" / "p"), std::string(5, 'p'));
  EXPECT_FALSE(fs::exists(l / "Data" / "models"));
  lines = log_lines(home.path());
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [&](const std::string& s) {
                           return s.ends_with(" storage: moved " + std::to_string(total) +
                                              " bytes to the default folder");
                         }),
            lines.end());
  // The runtime was started once, before the first move; neither move started it again.
  EXPECT_EQ(fake.starts().size(), 1u) << "nothing restarted the runtime";
}

// The free bytes are those of the file system that holds the data folder, here a memory file
// system beside the root's.
TEST_F(StorageE2E, FreeSpaceIsTheDataFoldersFileSystems) {
  // mkdtemp replaces the X's in place, so the string must be writable; data() gives that buffer.
  std::string made = "/dev/shm/zorvelle-test-XXXXXX";
  if (!fs::is_directory("/dev/shm") || !::mkdtemp(made.data())) GTEST_SKIP() << "no /dev/shm";
  const fs::path shm = made;
  auto free_at = [](const fs::path& p) {
    struct statvfs v {};
    if (::statvfs(p.c_str(), &v) != 0) throw std::runtime_error("statvfs " + p.string());
    // Free bytes as an unprivileged writer sees them: the blocks still available multiplied by the
    // fragment size.
    return static_cast<std::int64_t>(v.f_bavail) * static_cast<std::int64_t>(v.f_frsize);
  };
  // 64 << 20 is 64 MiB.
  constexpr std::int64_t kSlack = 64 << 20;  // what others write meanwhile
  const std::int64_t before = free_at(shm);
  // Only when the two file systems' free space differ by at least 16 × 64 MiB = 1 GiB can the
  // report show which one it read.
  if (std::llabs(before - free_at("/")) < 16 * kSlack) {
    // The temporary folder is removed before skipping, so nothing is left behind.
    fs::remove_all(shm);
    GTEST_SKIP() << "/dev/shm and / have about as much room: the two cannot be told apart";
  }
  write_file(root() / "location.json", json{{"root", (shm / "Zorvelle").string()}}.dump());
  {
    RunningEngine e(home.path());
    // The report's free space is read between the two direct readings, so it must fall between
    // them, give or take the slack.
    const auto free = report(e)["free"].get<std::int64_t>();
    const std::int64_t after = free_at(shm);
    EXPECT_GE(free, std::min(before, after) - kSlack);
    EXPECT_LE(free, std::max(before, after) + kSlack);
  }
  fs::remove_all(shm);
}

// Removing a pack takes its files whatever becomes of packs.json: a write that fails is
// logged, the removal answered and announced, and the state written with the next change.
// Removing a pack that is not there is the same removal again.
TEST_F(StorageE2E, APackRemovalStandsWhenItsStateCannotBeWritten) {
  // Under root the removed write permission would not stop anything, so the home is handed to an
  // ordinary user, when there is one, and the engine runs as that user.
  const auto user = unprivileged_user();  // root writes wherever it likes
  const fs::path engine_dir = root() / "engine";
  const fs::path saved = engine_dir / "packs.json";
  const std::string before = R"({"paused":{"tinkery":null,"video":"hd"},"accepted":{"video":"https://l"}})";
  write_file(saved, before);
  if (user)
    for (const auto& entry : fs::recursive_directory_iterator(home.path()))
      ASSERT_EQ(::lchown(entry.path().c_str(), user->uid, user->gid), 0) << entry.path();
  if (user) ASSERT_EQ(::chown(home.path().c_str(), user->uid, user->gid), 0);
  RunningEngine e(home.path(), {}, {"--stay"}, user);
  EventReader events(e);

  // With no write permission on the engine folder, packs.json cannot be rewritten there.
  fs::permissions(engine_dir, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  auto removed = e.call("DELETE", "/engine/v1/packs/tinkery");
  // Owner write permission comes back, so the next change can save the state.
  fs::permissions(engine_dir, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, R"({"removed":["tinkery"]})");
  EXPECT_EQ(events.next_of({"pack.removed"}).data, (json{{"id", "tinkery"}}));
  // The failed save left packs.json exactly as it was.
  EXPECT_EQ(read_file(saved), before);
  EXPECT_NE(engine_log(home.path()).find(" packs: Could not save the packs' state: "), std::string::npos);

  // A second removal of the same pack is answered and announced just like the first, and this time
  // the state is saved.
  auto again = e.call("DELETE", "/engine/v1/packs/tinkery");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, R"({"removed":["tinkery"]})");
  EXPECT_EQ(events.next_of({"pack.removed"}).data, (json{{"id", "tinkery"}}));
  // The saved state has lost tinkery's paused entry, and the other entries are kept.
  EXPECT_EQ(json::parse(read_file(saved)),
            (json{{"paused", {{"video", "hd"}}}, {"accepted", {{"video", "https://l"}}}}));
}

}  // namespace
