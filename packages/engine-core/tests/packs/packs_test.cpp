// The pack manager with facts passed in: status, emit, the saved state on shutdown and
// removal, over a small manifest laid out in a temporary home.
#include <engine_core/host/paths.hpp>
#include <engine_core/packs/packs.hpp>

#include <run_to_end.hpp>
#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace fs = std::filesystem;
namespace packs = engine_core::packs;
using nlohmann::json;
using test_support::TempHome;
using test_support::write_file;

// One gibibyte in bytes. The status cases build their VRAM figures from it, so 15 * kGiB is
// exactly the point where the image pack switches to its quality variant.
constexpr std::uint64_t kGiB = 1ull << 30;
// A 64-character digest that is never checked against file contents. verified() and unpacked()
// write it into the markers, and status takes those markers as proof that a file is complete.
const std::string kFakeDigest(64, 'a');

// The sub-folder defaults to "models", so a plain file lands under the item's models folder.
// Archives pass nullopt instead and name an extract folder.
packs::PackFile file(std::string name, std::uint64_t bytes, std::optional<std::string> extract = {},
                     std::optional<std::string> subdir = std::string("models")) {
  return {std::move(name), "https://h/" + name, bytes, kFakeDigest, std::move(extract), std::move(subdir), {}};
}

// Name and summary are built from the id, which is why the JSON expectation below reads "Name of
// image" and "About image".
packs::Item item(std::string id, std::string kind, std::string dir) {
  packs::Item it;
  it.id = id;
  it.kind = std::move(kind);
  it.name = "Name of " + id;
  it.summary = "About " + id;
  it.dir = std::move(dir);
  return it;
}

// A runtime with two back-ends, a pack with two quality levels and an add-on on top of it,
// the tool for this platform and one for no platform at all.
packs::Manifest manifest() {
  packs::Manifest m;
  auto rt = item("sd-runtime", "runtime", "packs/sd-runtime");
  // The runtime's variants are keyed by back-end. Each is one archive that unpacks into
  // rt-<back-end>, the same folder runtime_binary() writes bin/sd-server into.
  rt.variants["cuda"].files = {file("rt-cuda.zip", 5, "rt-cuda", std::nullopt)};
  rt.variants["vulkan"].files = {file("rt-vulkan.zip", 5, "rt-vulkan", std::nullopt)};
  auto image = item("image", "pack", "packs/image");
  image.model = "Model";
  image.depends_on = {"sd-runtime"};
  // The status cases pin what these limits do: 5 GiB is unsupported, one byte under 15 GiB is a
  // slow lite install, and 15 GiB is a good quality install.
  image.requirements = packs::Requires{5.5, 15, 15};
  image.legacy_manifest = packs::LegacyManifest{2, true};
  image.files = {file("base.gguf", 4)};
  image.variants["lite"] = {std::string("Lite"), {file("lite.gguf", 6)}, std::nullopt, std::nullopt};
  // Only the quality variant carries the 15.0 figure, and it is the one that reports fits false
  // when the VRAM is unknown.
  image.variants["quality"] = {std::string("Quality"), {file("quality.gguf", 8)}, 15.0, std::nullopt};
  // The add-on shares the pack's folder. Its file therefore goes to packs/image/models/upscalers,
  // which lets the removal test check that this folder goes while base.gguf stays.
  auto addon = item("image-hd", "addon", "packs/image");
  addon.depends_on = {"image"};
  addon.files = {file("hd.safetensors", 3, std::nullopt, std::string("models/upscalers"))};
  auto tool = item("tool", "tool", "tool");
  tool.license = packs::License{"Tool Licence", "https://licence/1", "Be nice."};
  // The tool's variant is keyed by the current platform rather than a back-end. Its two archives,
  // 7 and 9 bytes, give the 16 total bytes expected later.
  tool.variants[std::string(packs::platform_key())].files = {
      file("node.tar.gz", 7, "node", std::nullopt), file("mods.tar.gz", 9, "node_modules", std::nullopt)};
  tool.variants["elsewhere-arch"].files = {file("other.zip", 11, "node", std::nullopt)};
  auto nowhere = item("nowhere", "tool", "nowhere");
  // This item offers only the foreign platform variant, and the test expects it to read
  // unsupported with zero bytes everywhere.
  nowhere.variants["elsewhere-arch"].files = {file("n.zip", 2, "n", std::nullopt)};
  // The order is relied on later: overview.packs[3] is the tool and overview.packs[1] is the image
  // pack.
  m.items = {rt, image, addon, tool, nowhere};
  return m;
}

// The GPU probe returns empty facts, so the back-end and VRAM reach status only through the
// arguments each test passes.
boost::asio::awaitable<packs::GpuFacts> no_probe() { co_return packs::GpuFacts{}; }

using test_support::run_to_end;

// Members are built in declaration order. The receiver subscribes before the manager exists, so
// drain() can see every event the manager publishes.
struct Fixture {
  TempHome home;
  engine_core::events::EventBus bus;
  engine_core::events::EventBus::Receiver events = bus.subscribe();
  std::shared_ptr<packs::Packs> mgr = packs::Packs::create(bus, manifest(), no_probe);

  // The body runs after every member is built, so path lookups made during the test resolve
  // against this TempHome.
  Fixture() { engine_core::paths::reset_location_cache_for_tests(); }
  // The lookup is dereferenced unchecked, so the id must be in the manifest.
  const packs::Item& get(std::string_view id) const { return *mgr->manifest().item(id); }
  fs::path path_of(std::string_view id, const packs::PackFile& f) const {
    return packs::file_path(get(id), f);
  }
  // A complete, checked file.
  void verified(std::string_view id, const packs::PackFile& f) const {
    auto p = path_of(id, f);
    write_file(p, std::string(f.bytes, 'x'));
    write_file(packs::marker(p), f.sha256);
  }
  // A half-downloaded file of n bytes next to the real path. With the lite file at 2 of 6 bytes,
  // status counts 2 on disk and 4 still missing.
  void part(std::string_view id, const packs::PackFile& f, std::size_t n) const {
    auto p = path_of(id, f);
    p += ".part";
    write_file(p, std::string(n, 'x'));
  }
  // Only the marker inside the extract folder is written, and no archive, which is how an install
  // looks once its archive has been unpacked and deleted.
  void unpacked(std::string_view id, const packs::PackFile& f) const {
    write_file(packs::item_dir(get(id)) / *f.extract / ".zorvelle-pack", f.sha256);
  }
  void runtime_binary(std::string_view variant) const {
    write_file(packs::item_dir(get("sd-runtime")) / ("rt-" + std::string(variant)) / "bin" / "sd-server",
               "x");
  }
  const packs::PackFile& variant_file(std::string_view id, std::string_view variant,
                                      std::size_t i = 0) const {
    return get(id).variants.at(std::string(variant)).files.at(i);
  }
  // Empties the receiver, skipping items that are not events, so each call returns only what was
  // published since the last one.
  std::vector<json> drain() {
    std::vector<json> out;
    while (auto item = events.try_recv())
      if (auto* e = engine_core::events::event_of(*item))
        out.push_back({{"kind", e->kind}, {"data", e->data}});
    return out;
  }
};

// Fixes the fourth fact at 16 GiB and forwards the rest, so every case varies only the back-end,
// VRAM, saved state, running id and progress.
packs::PackStatus status(const Fixture& f, std::string_view id, std::optional<std::string> backend,
                         std::optional<std::uint64_t> vram, const packs::Saved& saved = {},
                         std::optional<std::string> running = {}, std::optional<json> progress = {}) {
  return f.mgr->status(f.get(id), backend, vram, 16 * kGiB, saved, running, progress);
}

TEST(PackStatus, VariantComesFromTheInstallThenThePauseThenTheVram) {
  Fixture f;
  packs::Saved paused_quality, paused_plain;
  paused_quality.paused["image"] = "quality";
  paused_plain.paused["image"] = std::nullopt;
  struct Case {
    const char* what;
    std::optional<std::uint64_t> vram;
    packs::Saved saved;
    std::string variant, state, fit;
  } cases[] = {
      {"unknown VRAM", std::nullopt, {}, "lite", "not_installed", "unknown"},
      {"just below the quality limit", 15 * kGiB - 1, {}, "lite", "not_installed", "slow"},
      {"exactly the quality limit", 15 * kGiB, {}, "quality", "not_installed", "good"},
      {"below the minimum", 5 * kGiB, {}, "lite", "not_installed", "unsupported"},
      {"a pause keeps its variant", std::nullopt, paused_quality, "quality", "paused", "unknown"},
      {"a pause without one falls through", std::nullopt, paused_plain, "lite", "paused", "unknown"},
  };
  for (const auto& c : cases) {
    // Labels any failure inside the loop with the case's description.
    SCOPED_TRACE(c.what);
    auto s = status(f, "image", "vulkan", c.vram, c.saved);
    EXPECT_EQ(s.variant, c.variant);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.fit, c.fit);
  }
  auto unknown = status(f, "image", "vulkan", std::nullopt);
  ASSERT_EQ(unknown.variants.size(), 2u);
  EXPECT_EQ(packs::to_json(unknown.variants[0]).dump(),
            R"({"id":"lite","label":"Lite","bytes":6,"fits":true})");
  EXPECT_EQ(packs::to_json(unknown.variants[1]).dump(),
            R"({"id":"quality","label":"Quality","bytes":8,"fits":false})");
  // The plan: the runtime for the back-end first, then the base file and the variant's.
  EXPECT_EQ(unknown.total_bytes, 5u + 4 + 6);
  // Nothing is on disk yet, so every planned byte is still missing.
  EXPECT_EQ(unknown.missing_bytes, 5u + 4 + 6);

  // An installed variant wins over everything, found by its files when pack.json names none.
  f.verified("image", f.get("image").files[0]);
  f.verified("image", f.variant_file("image", "quality"));
  // pack.json names a variant the manifest lacks, so status has to fall back to the verified
  // quality file to find the variant.
  write_file(packs::item_dir(f.get("image")) / "pack.json", R"({"variant":"nonesuch"})");
  // paused_plain is passed to show that an install outranks a pause.
  auto installed = status(f, "image", "vulkan", std::nullopt, paused_plain);
  EXPECT_EQ(installed.variant, "quality");
  EXPECT_EQ(installed.state, "installed");
  // Installed reports nothing missing, though the runtime in its plan is not there.
  EXPECT_EQ(installed.missing_bytes, 0u);
  // Only the pack's own verified files count: base 4 plus quality 8 is 12, and the runtime adds
  // nothing.
  EXPECT_EQ(installed.disk_bytes, 4u + 8);
}

TEST(PackStatus, BytesStatesAndTheRuntime) {
  Fixture f;
  // With no back-end the pack is unsupported, and it reports no variant, zero bytes and no
  // progress.
  auto none = status(f, "image", std::nullopt, std::nullopt);
  EXPECT_EQ(
      packs::to_json(none).dump(),
      R"({"id":"image","kind":"pack","name":"Name of image","model":"Model","summary":"About image",)"
      R"("state":"unsupported","variant":null,"variants":[{"id":"lite","label":"Lite","bytes":6,"fits":true},)"
      R"({"id":"quality","label":"Quality","bytes":8,"fits":false}],"totalBytes":0,"missingBytes":0,)"
      R"("diskBytes":0,"fit":"unsupported","dependsOn":["sd-runtime"],"requiredBy":[],"license":null,)"
      R"("licenseAccepted":false,"progress":null})");

  // A part file counts toward disk and against missing; it makes the pack "partial".
  f.part("image", f.variant_file("image", "lite"), 2);
  auto partial = status(f, "image", "vulkan", std::nullopt);
  EXPECT_EQ(partial.state, "partial");
  // Runtime 5 plus base 4 plus the 4 bytes the lite part file still lacks gives 13.
  EXPECT_EQ(partial.missing_bytes, 5u + 4 + 4);
  EXPECT_EQ(partial.disk_bytes, 2u);

  auto rt = status(f, "sd-runtime", "vulkan", std::nullopt);
  EXPECT_EQ(rt.variant, std::nullopt);
  // The runtime's variants are back-ends chosen by the backend argument, so it offers no variant
  // list of its own.
  EXPECT_TRUE(rt.variants.empty());
  EXPECT_EQ(rt.total_bytes, 5u);
  EXPECT_EQ(rt.state, "not_installed");
  EXPECT_TRUE(rt.required_by.empty());
  f.runtime_binary("vulkan");
  f.verified("image", f.get("image").files[0]);
  f.verified("image", f.variant_file("image", "lite"));
  rt = status(f, "sd-runtime", "vulkan", std::nullopt);
  EXPECT_EQ(rt.state, "installed");
  EXPECT_EQ(rt.total_bytes, 0u);
  EXPECT_EQ(rt.disk_bytes, 0u);
  // The image pack is installed and depends on the runtime, so it is listed as the runtime's
  // dependant.
  EXPECT_EQ(rt.required_by, std::vector<std::string>{"image"});
  // On the other back-end the runtime is missing, so the pack is not required by anything there.
  EXPECT_EQ(status(f, "sd-runtime", "cuda", std::nullopt).state, "not_installed");
  // The add-on is not installed, so nothing requires the image pack.
  EXPECT_TRUE(status(f, "image", std::nullopt, std::nullopt).required_by.empty());
}

TEST(PackStatus, ToolsFollowThePlatformNotTheBackEnd) {
  Fixture f;
  packs::Saved saved;
  // An acceptance is stored as the licence URL. Once the manifest's URL differs from it, as with
  // /2 below, the licence counts as not accepted.
  saved.accepted["tool"] = "https://licence/1";
  const auto& node = f.variant_file("tool", std::string(packs::platform_key()), 0);
  const auto& mods = f.variant_file("tool", std::string(packs::platform_key()), 1);

  auto fresh = status(f, "tool", std::nullopt, std::nullopt, saved);
  EXPECT_EQ(fresh.state, "not_installed");
  EXPECT_EQ(fresh.fit, "good");
  EXPECT_EQ(fresh.variant, std::nullopt);
  EXPECT_TRUE(fresh.variants.empty());
  EXPECT_EQ(fresh.total_bytes, 16u);
  EXPECT_TRUE(fresh.license_accepted);
  saved.accepted["tool"] = "https://licence/2";
  EXPECT_FALSE(status(f, "tool", std::nullopt, std::nullopt, saved).license_accepted);

  // One archive unpacked (its file long gone), the other half downloaded.
  f.unpacked("tool", node);
  f.part("tool", mods, 4);
  auto partial = status(f, "tool", std::nullopt, std::nullopt);
  EXPECT_EQ(partial.state, "partial");
  // Only the half-downloaded 9-byte archive is missing bytes: 9 minus 4 is 5.
  EXPECT_EQ(partial.missing_bytes, 5u);
  // The unpacked archive counts at its full 7 bytes even though its file is gone; with the 4-byte
  // part file that gives 11.
  EXPECT_EQ(partial.disk_bytes, 11u);

  f.unpacked("tool", mods);
  // A back-end and VRAM that would matter for a pack leave a tool's state alone.
  EXPECT_EQ(status(f, "tool", "cuda", 8 * kGiB).state, "installed");
  // The running item reads "installing" over finished files, with the progress handed over.
  auto running = status(f, "tool", std::nullopt, std::nullopt, {}, std::string("tool"), json{{"stage", "x"}});
  EXPECT_EQ(running.state, "installing");
  EXPECT_EQ(running.progress, (json{{"stage", "x"}}));
  // Progress is handed back only when the running id is this item.
  EXPECT_EQ(
      status(f, "tool", std::nullopt, std::nullopt, {}, std::string("image"), json{{"stage", "x"}}).progress,
      std::nullopt);

  auto nowhere = status(f, "nowhere", "vulkan", std::nullopt);
  EXPECT_EQ(nowhere.state, "unsupported");
  EXPECT_EQ(nowhere.fit, "unsupported");
  EXPECT_EQ(nowhere.total_bytes + nowhere.missing_bytes + nowhere.disk_bytes, 0u);
}

TEST(PackManager, EmitMergesOverTheIdAndTracksOnlyTheRunningInstall) {
  Fixture f;
  // start returns the running install's cancel flag, or an error message.
  ASSERT_TRUE(f.mgr->start("tool"));
  // Each emit publishes a pack.install event whose data carries the id. An id already in the data
  // is kept, as events[0] shows "other".
  f.mgr->emit("tool", {{"stage", "downloading"}, {"id", "other"}});
  f.mgr->emit("image", {{"stage", "verifying"}});
  // Data that is not an object is replaced by just the id.
  f.mgr->emit("tool", json::array({1, 2}));
  // Every emit is published, including the one for the image pack, which is not running.
  auto events = f.drain();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].dump(), R"({"data":{"id":"other","stage":"downloading"},"kind":"pack.install"})");
  EXPECT_EQ(events[1]["data"].dump(), R"({"id":"image","stage":"verifying"})");
  EXPECT_EQ(events[2]["data"].dump(), R"({"id":"tool"})");
  auto overview = f.mgr->overview_with({std::string("vulkan"), std::nullopt});
  // Only the running item's progress is tracked: the tool holds the last data emitted for it, and
  // the image pack has none.
  EXPECT_EQ(overview.packs[3].progress, (json{{"id", "tool"}}));
  EXPECT_EQ(overview.packs[1].progress, std::nullopt);

  auto second = f.mgr->start("image");
  ASSERT_FALSE(second);
  // One install at a time; the refusal names the item that is running.
  EXPECT_EQ(second.error(), "Name of tool is installing. Wait for it or pause it first.");
  EXPECT_EQ(f.mgr->pause("image").error(), "This pack is not installing.");
}

TEST(PackManager, ShutdownRecordsTheRunningInstallOnceAndPauseOnlySetsTheFlag) {
  Fixture f;
  f.mgr->shutdown();
  // With nothing running, shutdown writes no saved state.
  EXPECT_FALSE(fs::exists(packs::saved_path()));

  auto cancel = f.mgr->start("image");
  ASSERT_TRUE(cancel);
  ASSERT_TRUE(f.mgr->pause("image"));
  // pause only sets the flag that start returned.
  EXPECT_TRUE((*cancel)->is_set());
  EXPECT_EQ(f.mgr->running_id(), "image");  // the task empties the slot, not the pause
  f.mgr->update_saved([](packs::Saved& s) { s.paused["image"] = "quality"; });
  f.mgr->shutdown();
  // The running id was already recorded as paused, so shutdown keeps the quality variant stored
  // there rather than recording it again.
  EXPECT_EQ(packs::load_saved().paused.at("image"), "quality");

  // finish with the current flag empties the slot, so the next start is accepted.
  f.mgr->finish(*cancel);
  auto next = f.mgr->start("tool");
  ASSERT_TRUE(next);
  f.mgr->shutdown();
  EXPECT_TRUE((*next)->is_set());
  auto saved = packs::load_saved();
  EXPECT_EQ(saved.paused.size(), 2u);
  // Shutdown cancels the tool and records it as paused with no variant, next to the image pack's
  // earlier entry.
  EXPECT_EQ(saved.paused.at("tool"), std::nullopt);
  // A finished install of another start leaves a newer slot alone.
  f.mgr->finish(*cancel);
  EXPECT_EQ(f.mgr->running_id(), "tool");
}

// Installs, pauses, shutdown and removals all change packs.json from different threads;
// none may lose what another just stored.
TEST(PackManager, ChangesToTheSavedStateFromManyThreadsAllLand) {
  Fixture f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread inserts 25 keys no other thread uses; operator[] adds an empty entry. 8 × 25 =
      // 200 entries can appear only if no update overwrote another.
      for (int i = 0; i < 25; ++i)
        f.mgr->update_saved([&](packs::Saved& s) { s.paused[std::to_string(t) + "-" + std::to_string(i)]; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(packs::load_saved().paused.size(), 200u);
}

TEST(PackRemoval, ChecksInOrderThenDependantsTheItemAndTheLastRuntime) {
  Fixture f;
  // remove is a coroutine; run_to_end drives it to its result.
  auto remove = [&](std::string id) { return run_to_end(f.mgr->remove(std::move(id))); };
  f.drain();
  struct Refusal {
    std::string id, message;
  } refusals[] = {{"Image", "Unknown pack."},
                  {"sd-runtime", "The runtime is removed together with the last pack."}};
  for (const auto& r : refusals) EXPECT_EQ(remove(r.id).error(), r.message);
  {
    auto cancel = f.mgr->start("image");
    // Removing the item being installed is refused until the install is paused; finish then frees
    // the slot.
    EXPECT_EQ(remove("image").error(), "Pause the install first.");
    f.mgr->finish(*cancel);
  }
  // Refused removals publish nothing.
  EXPECT_TRUE(f.drain().empty());

  // The image pack with its add-on, both paused; a licence acceptance on record.
  f.runtime_binary("vulkan");
  f.verified("image", f.get("image").files[0]);
  f.verified("image", f.variant_file("image", "lite"));
  f.verified("image-hd", f.get("image-hd").files[0]);
  write_file(packs::item_dir(f.get("image")) / "pack.json", "{}");
  f.mgr->update_saved([](packs::Saved& s) {
    s.paused["image-hd"] = std::nullopt;
    s.paused["tool"] = std::nullopt;
    s.accepted["image-hd"] = "https://l";
  });

  // Removing the add-on leaves the pack, and so the runtime.
  EXPECT_EQ(remove("image-hd").value().ids, std::vector<std::string>{"image-hd"});
  EXPECT_TRUE(fs::exists(packs::item_dir(f.get("image")) / "models" / "base.gguf"));
  // Only the add-on's sub-folder goes. Because the two items share a folder, the pack's files and
  // the runtime stay.
  EXPECT_FALSE(fs::exists(packs::item_dir(f.get("image")) / "models" / "upscalers"));
  EXPECT_TRUE(fs::exists(packs::item_dir(f.get("sd-runtime"))));

  // The pack goes with its dependant, then the runtime nobody needs any more.
  EXPECT_EQ(remove("image").value().ids, (std::vector<std::string>{"image-hd", "image", "sd-runtime"}));
  EXPECT_FALSE(fs::exists(packs::item_dir(f.get("image"))));
  EXPECT_FALSE(fs::exists(packs::item_dir(f.get("sd-runtime"))));
  auto saved = packs::load_saved();
  // Paused entries of removed items are cleared while the tool's stays, and licence acceptances
  // are kept.
  EXPECT_EQ(saved.paused.size(), 1u);
  EXPECT_TRUE(saved.paused.contains("tool"));
  EXPECT_EQ(saved.accepted.at("image-hd"), "https://l");
  std::vector<std::string> published;
  for (const auto& e : f.drain()) published.push_back(e["data"]["id"]);
  // One event per removed id: image-hd from the first removal, then image-hd, image and sd-runtime
  // from the second.
  EXPECT_EQ(published, (std::vector<std::string>{"image-hd", "image-hd", "image", "sd-runtime"}));

  // Gone already: listed again, but a runtime folder that is not there is not.
  EXPECT_EQ(remove("image").value().ids, (std::vector<std::string>{"image-hd", "image"}));
}

TEST(PackRemoval, APausedDependantKeepsTheRuntimeAndToolsLoseTheirUnpackedFolders) {
  Fixture f;
  f.runtime_binary("vulkan");
  // The image pack has no files here; a paused entry alone is enough to keep the runtime.
  f.mgr->update_saved([](packs::Saved& s) { s.paused["image"] = "lite"; });
  const auto& node = f.variant_file("tool", std::string(packs::platform_key()), 0);
  f.unpacked("tool", node);
  auto dir = packs::item_dir(f.get("tool"));
  // Leftover folders inside the tool's directory are removed along with the rest of it.
  write_file(dir / "node.old" / "leftover", "x");
  write_file(dir / "node_modules" / "m" / "index.js", "x");

  EXPECT_EQ(run_to_end(f.mgr->remove("tool")).value().ids, std::vector<std::string>{"tool"});
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(packs::item_dir(f.get("sd-runtime"))));
}

}  // namespace
