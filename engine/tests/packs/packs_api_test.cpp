// The packs routes through the real engine: the built-in manifest on this computer, and a
// test manifest whose tool pack is served over TLS by a fake release host.
#include <nlohmann/json.hpp>

#include <archives.hpp>
#include <fake_http_server.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>
#include <test_ca.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace test_support;

#if defined(__aarch64__)
// Key under which write_manifest files every test variant; it has to match the platform the engine
// looks up for the machine running it, so it follows the build's architecture.
constexpr const char* kPlatform = "linux-aarch64";
#else
constexpr const char* kPlatform = "linux-x86_64";
#endif

// Base of each file's url in the test manifest. Downloads reach the fake server through the mirror
// address that env() sets, and serve(), route() and ranges() all match requests by the same
// /packs/kit/ path.
constexpr const char* kRelease = "https://releases.zorvelle.com/packs/kit/";

// Permission bits of p itself, read with lstat, so a symlink reports its own mode. If lstat fails,
// the zeroed stat gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  // Masking with 07777 drops the file-type bits, so a regular file's 0100755 compares equal to
  // 0755.
  return st.st_mode & 07777;
}

// Total memory in bytes from /proc/meminfo, whose lines read "Key: value kB"; for example
// "MemTotal: 16384 kB" gives 16777216. Returns 0 if the file or the key is missing.
std::uint64_t mem_total() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  while (in >> key >> kib) {
    if (key == "MemTotal:") return kib * 1024;
    // Skips the rest of the line, the "kB" unit. Without this, "kB" would be read as the next key
    // and the following key as a number, which fails the stream and ends the loop.
    in.ignore(1024, '\n');
  }
  return 0;
}

// A folder with one program, `nvidia-smi`, that prints `rows`; put first on PATH.
fs::path fake_nvidia_smi(const fs::path& dir, const std::string& rows) {
  auto bin = dir / "bin";
  // rows becomes part of the printf format. A "\\n" written in C++ reaches the script as \n, and
  // printf turns it into a newline; empty rows prints nothing.
  write_file(bin / "nvidia-smi", "#!/bin/sh\nprintf '" + rows + "'\n");
  // The file must be executable, or the lookup on PATH will not run it.
  fs::permissions(bin / "nvidia-smi", fs::perms(0755));
  return bin;
}

// Puts bin ahead of the inherited PATH, so the fake tool is found before any real one.
std::string with_path(const fs::path& bin) { return bin.string() + ":" + std::getenv("PATH"); }

// json::parse throws on a body that is not JSON, which fails the test.
json get_json(const RunningEngine& e, std::string_view target) {
  return json::parse(e.call("GET", target).body);
}

// One file the fake host serves. sha256 stays empty until KitPacks' constructor fills it from
// content.
struct Served {
  std::string name, content, sha256;
};

// The tool pack "kit" (a gzip tar under one top folder, stripped, and a zip), one that
// needs it, a licensed one, one too large for any disk, and a retired image pack.
struct KitPacks {
  // Members are initialised in declaration order: server needs ca, and manifest needs home, so
  // this order must stay.
  TempHome home;
  TestCa ca;
  FakeHttpServer server{ca.issue({"127.0.0.1"})};
  // Every entry sits under node-v1/. The manifest's strip of 1 drops that folder, so files land at
  // node/bin/node and node/LICENSE.
  Served node{"kit-node.tar.gz",
              make_archive({{"node-v1/bin/node", "#!/bin/sh\n"}, {"node-v1/LICENSE", "MIT"}}, {"-cz"}),
              {}};
  Served mods{
      "kit-mods.zip", make_archive({{"lib/index.js", "exports = 1;"}}, {"--format", "zip", "-c"}), {}};
  // Plain 100 bytes of 'e', not an archive. It is shared by dependent, licensed and huge, and the
  // failure cases elsewhere serve 100 bytes so that only the digest or the stream's behaviour
  // differs.
  Served extra{"extra.bin", std::string(100, 'e'), {}};
  fs::path manifest = home.path() / "manifest.json";

  KitPacks() {
    // Digests must be filled before write_manifest, because file() copies sha256 into the
    // manifest.
    for (auto* s : {&node, &mods, &extra}) {
      s->sha256 = sha256_hex(s->content);
      serve(*s);
    }
    write_manifest();
  }

  // The lambda owns a copy of the content. Tests call this again after route() to bring back the
  // plain answer for the same path.
  void serve(const Served& s) {
    server.route("GET", "/packs/kit/" + s.name,
                 [c = s.content](const FakeRequest& r) { return FakeResponse::bytes(r, c); });
  }
  void route(const Served& s, FakeRoute r) { server.route("GET", "/packs/kit/" + s.name, std::move(r)); }

  // bytes is the declared size and is independent of content, so huge can claim 1<<60 bytes while
  // only 100 are served. Keys in extra, such as extract and strip, are merged over the defaults.
  static json file(const Served& s, std::uint64_t bytes, json extra = json::object()) {
    json f{{"name", s.name}, {"url", kRelease + s.name}, {"bytes", bytes}, {"sha256", s.sha256}};
    f.update(extra);
    return f;
  }
  // The default dir tools/<id> matches dir() below; extra may override it, as the image entry
  // does.
  static json item(std::string id, std::string kind, std::string name, json extra) {
    json i{{"id", id},       {"kind", kind},   {"name", name},
           {"summary", "s"}, {"version", "1"}, {"dir", "tools/" + id}};
    i.update(extra);
    return i;
  }
  void write_manifest() {
    json licence{{"name", "Kit Licence"}, {"url", "https://licences.example/kit"}, {"text", "t"}};
    // Files go under the current platform's key only, so an item carries no variant for any other
    // platform.
    auto for_here = [](json files) {
      json v = json::object();
      v[kPlatform] = json{{"files", std::move(files)}};
      return v;
    };
    json kit_files = json::array({file(node, node.content.size(), {{"extract", "node"}, {"strip", 1}}),
                                  file(mods, mods.content.size(), {{"extract", "node_modules"}})});
    json items = json::array();
    // The list routes read kit at index 0 and licensed at index 2, so this entry is not expected
    // to be listed.
    items.push_back(item("image", "pack", "Image", {{"dir", "packs/image"}}));
    items.push_back(item("kit", "tool", "Kit", {{"variants", for_here(kit_files)}}));
    items.push_back(item("dependent", "tool", "Dependent",
                         {{"dependsOn", {"kit"}}, {"variants", for_here(json::array({file(extra, 100)}))}}));
    items.push_back(item("licensed", "tool", "Licensed",
                         {{"license", licence}, {"variants", for_here(json::array({file(extra, 100)}))}}));
    // 1<<60 bytes (about 1.15e18) exceeds any disk. The item also carries a licence, so the space
    // refusal can be checked with the licence accepted.
    items.push_back(
        item("huge", "tool", "Huge",
             {{"license", licence}, {"variants", for_here(json::array({file(extra, 1ull << 60)}))}}));
    write_file(manifest, json{{"format", 1}, {"items", items}}.dump());
  }

  // Entries in more are assigned after the defaults, so a caller can override any of them.
  std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) const {
    std::map<std::string, std::string> e{
        {"ZORVELLE_TEST_PACK_MANIFEST", manifest.string()},
        {"ZORVELLE_PACK_MIRROR", "https://127.0.0.1:" + std::to_string(server.port()) + "//"},
        {"ZORVELLE_TEST_EXTRA_CA_FILE", ca.ca_file().string()},
        {"ZORVELLE_TEST_PACK_RETRY_MS", "1"}};
    for (auto& [k, v] : more) e[k] = v;
    return e;
  }
  fs::path dir(std::string_view id) const { return home.data_root() / "tools" / id; }
  // An unfinished download lives in the tool's folder under the file's name plus ".part".
  fs::path part(const Served& s) const { return dir("kit") / (s.name + ".part"); }
  // The Range header of each request for s, in arrival order; a request without one shows as "",
  // so a first plain request reads as empty.
  std::vector<std::string> ranges(const Served& s) const {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.path == "/packs/kit/" + s.name) out.emplace_back(r.headers.get("Range").value_or(""));
    return out;
  }
  // The engine's stored paused and accepted packs. This throws if packs.json has not been written
  // yet.
  json saved() const { return json::parse(read_file(home.data_root() / "engine" / "packs.json")); }
};

// Collects every pack.install event up to and including the first done, paused or error, whichever
// pack it belongs to.
std::vector<json> until_end(EventReader& events) {
  std::vector<json> out;
  for (;;) {
    auto data = events.next_of({"pack.install"}).data;
    out.push_back(data);
    auto stage = data["stage"];
    if (stage == "done" || stage == "paused" || stage == "error") return out;
  }
}

// Waits for the "downloading" event of a stream that ended with `bytes` of `file`.
void until_received(EventReader& events, const Served& file, std::uint64_t bytes) {
  for (;;) {
    auto data = events.next_of({"pack.install"}).data;
    // All three fields must match, so earlier progress events and events for the other archive are
    // skipped.
    if (data["stage"] == "downloading" && data["file"] == file.name && data["received"] == bytes) return;
    // An error would never produce the awaited event; the ASSERT returns from this function so the
    // caller's next step can fail instead of waiting.
    ASSERT_NE(data["stage"], "error") << data;
  }
}

// The shape of every JSON error body the pack routes return.
json error_of(std::string_view code, std::string_view message) {
  return {{"error", {{"code", code}, {"message", message}}}};
}

TEST(PacksBuiltIn, ListsOnlyTheToolWhichThisComputerCannotRunAndRefusesTheRest) {
  struct Case {
    std::string rows;
    json backend, vram;
  } cases[] = {{"", "vulkan", nullptr}, {"Fake GPU, 16384, 1024\\n", "cuda", 16384ull << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend.dump());
    TempHome home;
    // Each case gets its own home and engine, so one case's detection cannot carry over into the
    // next.
    RunningEngine e(home.path(), {{"PATH", with_path(fake_nvidia_smi(home.path(), c.rows))}});
    auto list = get_json(e, "/engine/v1/packs");
    EXPECT_EQ(list["backend"], c.backend);
    EXPECT_EQ(list["vramBytes"], c.vram);
    EXPECT_EQ(list["ramBytes"], mem_total());
    EXPECT_TRUE(list["freeBytes"].is_number());
    EXPECT_EQ(list["legacyAppRunning"], false);
    ASSERT_EQ(list["packs"].size(), 1u);
    auto tinkery = list["packs"][0];
    EXPECT_EQ(tinkery["id"], "tinkery");
    EXPECT_EQ(tinkery["state"], "unsupported");
    EXPECT_EQ(tinkery["fit"], "unsupported");
    EXPECT_EQ(tinkery["variant"], nullptr);
    EXPECT_EQ(tinkery["totalBytes"], 0);
    EXPECT_EQ(tinkery["missingBytes"], 0);
    EXPECT_EQ(tinkery["diskBytes"], 0);
    std::vector<std::string> keys;
    for (const auto& [k, v] : tinkery.items()) keys.push_back(k);
    // Pins the full set of fields on a pack entry; adding or dropping a field must change this
    // count.
    EXPECT_EQ(keys.size(), 17u);
  }
  TempHome home;
  RunningEngine e(home.path());
  struct Refusal {
    std::string id;
    int status;
    json body;
  } refusals[] = {
      {"tinkery", 409, error_of("pack_failed", "Tinkery is not available for this computer yet.")},
      {"image", 410,
       error_of("pack_retired",
                "Image and video packs were retired. Studio makes images and videos with cloud models now.")},
      {"sd-runtime", 410,
       error_of("pack_retired",
                "Image and video packs were retired. Studio makes images and videos with cloud models now.")},
      {"Image", 409, error_of("pack_failed", "Unknown pack.")},
  };
  for (const auto& r : refusals) {
    auto res = e.call("POST", "/engine/v1/packs/" + r.id + "/install");
    EXPECT_EQ(res.status, r.status) << r.id;
    EXPECT_EQ(json::parse(res.body), r.body) << r.id;
  }
  auto pause = e.call("POST", "/engine/v1/packs/tinkery/pause");
  // Pausing a pack that is not installing answers 404, unlike the 409 and 410 install refusals
  // above.
  EXPECT_EQ(pause.status, 404);
  EXPECT_EQ(json::parse(pause.body), error_of("not_installing", "This pack is not installing."));
}

TEST(PacksBuiltIn, TheLegacyCleanUpTakesTheRetiredPacksAndTheirRuntime) {
  TempHome home;
  {
    RunningEngine e(home.path());
    EventReader events(e);
    // On a home with no legacy files, removal still answers and still emits a pack.removed event
    // for "legacy".
    EXPECT_EQ(get_json(e, "/engine/v1/packs/legacy"), (json{{"bytes", 0}, {"packs", json::array()}}));
    auto cleared = e.call("POST", "/engine/v1/packs/legacy/remove");
    EXPECT_EQ(cleared.body, R"({"failed":[],"removed":[]})");
    EXPECT_EQ(events.next_of({"pack.removed"}).data, (json{{"id", "legacy"}}));
  }
  // The image pack gets a 5-byte model file. The listing below reports 5 bytes for image, 0 for
  // the runtime and 5 in total.
  write_file(home.data_root() / "packs" / "image" / "models" / "ae.safetensors", "12345");
  write_file(home.data_root() / "packs" / "image" / "pack.json", R"({"variant":"lite"})");
  write_file(home.data_root() / "packs" / "sd-runtime" / "sd-master-956-1b0ba10-vulkan" / "sd-server", "x");
  RunningEngine e(home.path(), {{"PATH", with_path(fake_nvidia_smi(home.path(), ""))}});
  EventReader events(e);
  EXPECT_EQ(
      get_json(e, "/engine/v1/packs/legacy"),
      json::parse(R"({"bytes":5,"packs":[{"bytes":0,"id":"sd-runtime","name":"Image and video runtime"},)"
                  R"({"bytes":5,"id":"image","name":"Image"}]})"));
  auto cleared = e.call("POST", "/engine/v1/packs/legacy/remove");
  EXPECT_EQ(cleared.status, 200);
  // The runtime appears in both failed and removed: its own removal is refused with the message
  // shown, yet it is still taken along with the last pack.
  EXPECT_EQ(
      cleared.body,
      R"({"failed":[{"id":"sd-runtime","message":"The runtime is removed together with the last pack."}],)"
      R"("removed":["image","sd-runtime"]})");
  std::vector<json> removed;
  // Order matters: image first, then the runtime, then the closing "legacy" event.
  for (int i = 0; i < 3; ++i) removed.push_back(events.next_of({"pack.removed"}).data["id"]);
  EXPECT_EQ(removed, (std::vector<json>{"image", "sd-runtime", "legacy"}));
  EXPECT_FALSE(fs::exists(home.data_root() / "packs" / "image"));
  EXPECT_FALSE(fs::exists(home.data_root() / "packs" / "sd-runtime"));
}

TEST(PacksInstall, DownloadsVerifiesUnpacksAndRemoves) {
  KitPacks t;
  RunningEngine e(t.home.path(), t.env());
  EventReader events(e);
  auto started = e.call("POST", "/engine/v1/packs/kit/install");
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(started.body, R"({"id":"kit"})");
  auto seen = until_end(events);
  std::vector<std::string> stages;
  // Repeated stages are collapsed, so each archive contributes one downloading and one verifying
  // run, node first and then mods, before a single extracting stage.
  for (const auto& s : seen)
    if (auto stage = s["stage"].get<std::string>(); stages.empty() || stages.back() != stage)
      stages.push_back(stage);
  EXPECT_EQ(stages, (std::vector<std::string>{"downloading", "verifying", "downloading", "verifying",
                                              "extracting", "done"}));
  EXPECT_EQ(seen.back(), (json{{"id", "kit"}, {"stage", "done"}}));

  // Each extracted folder keeps a marker file holding its archive's sha256. The downloaded archive
  // and its .sha256 file are deleted, and every other entry ends up with mode 0755.
  for (auto [folder, archive] : {std::pair{"node", &t.node}, std::pair{"node_modules", &t.mods}}) {
    auto d = t.dir("kit") / folder;
    EXPECT_EQ(read_file(d / ".zorvelle-pack"), archive->sha256);
    EXPECT_FALSE(fs::exists(t.dir("kit") / archive->name));
    EXPECT_FALSE(fs::exists(t.dir("kit") / (archive->name + ".sha256")));
    for (const auto& entry : fs::recursive_directory_iterator(d))
      if (entry.path().filename() != ".zorvelle-pack") {
        EXPECT_EQ(mode_of(entry.path()), 0755u) << entry.path();
      }
  }
  EXPECT_EQ(read_file(t.dir("kit") / "node" / "LICENSE"), "MIT");  // the top folder stripped
  EXPECT_EQ(read_file(t.dir("kit") / "node_modules" / "lib" / "index.js"), "exports = 1;");
  auto kit = get_json(e, "/engine/v1/packs")["packs"][0];
  EXPECT_EQ(kit["state"], "installed");
  // diskBytes is expected to equal the two archives' sizes added together.
  EXPECT_EQ(kit["diskBytes"], t.node.content.size() + t.mods.content.size());
  EXPECT_EQ(kit["progress"], nullptr);

  // The dependant installs now, and goes first when its dependency is removed.
  ASSERT_EQ(e.call("POST", "/engine/v1/packs/dependent/install").status, 202);
  EXPECT_EQ(until_end(events).back()["stage"], "done");
  // Removing kit also takes dependent, and the body lists dependent first.
  auto removed = e.call("DELETE", "/engine/v1/packs/kit");
  EXPECT_EQ(removed.body, R"({"removed":["dependent","kit"]})");
  EXPECT_FALSE(fs::exists(t.dir("kit")));
  EXPECT_FALSE(fs::exists(t.dir("dependent")));
}

// The first answer ends short, so the stream's end reports how much arrived; the retry then
// waits at the gate until the test has done its part.
struct ShortThenHeld {
  std::shared_ptr<FakeGate> gate = std::make_shared<FakeGate>();
  // Counts the requests this route has answered; the captured this shares it across calls.
  std::size_t served = 0;
  static constexpr std::size_t kFirst = 100;

  FakeRoute route(const Served& s) {
    return [this, c = s.content](const FakeRequest& r) {
      ++served;
      // The first answer is a 200 that carries only 100 bytes, so the stream ends short. The
      // second answer is held at the gate with its head unsent. Later answers go out at once.
      if (served == 1) return FakeResponse::text(200, c.substr(0, kFirst));
      auto answer = FakeResponse::bytes(r, c);
      if (served == 2) {
        answer.release = gate;
        answer.hold_head = true;
      }
      return answer;
    };
  }
  // Opens the gate so any answer still held is released when the test ends.
  ~ShortThenHeld() { gate->open(); }
};

TEST(PacksInstall, PauseKeepsTheBytesAndResumeAsksForTheRest) {
  KitPacks t;
  ShortThenHeld answers;
  t.route(t.node, answers.route(t.node));
  // A 3-second idle time lets the end of the test check that the engine exits on its own once
  // nothing is running.
  RunningEngine e(t.home.path(), t.env({{"ZORVELLE_ENGINE_IDLE_SECS", "3"}}), {});
  {
    EventReader events(e);
    ASSERT_EQ(e.call("POST", "/engine/v1/packs/kit/install").status, 202);
    // After the short first answer, the engine's retry is held at the gate, so the install stays
    // in progress for the checks that follow.
    until_received(events, t.node, ShortThenHeld::kFirst);
    EXPECT_EQ(e.status()["jobs"], 1) << "the install holds the engine";
    auto again = e.call("POST", "/engine/v1/packs/kit/install");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(json::parse(again.body),
              error_of("pack_failed", "Kit is installing. Wait for it or pause it first."));
    auto removing = e.call("DELETE", "/engine/v1/packs/kit");
    EXPECT_EQ(json::parse(removing.body), error_of("pack_failed", "Pause the install first."));
    EXPECT_EQ(get_json(e, "/engine/v1/packs")["packs"][0]["state"], "installing");

    auto paused = e.call("POST", "/engine/v1/packs/kit/pause");
    EXPECT_EQ(paused.body, R"({"paused":true})");
    EXPECT_EQ(until_end(events).back(), (json{{"id", "kit"}, {"stage", "paused"}}));
    // The pause is written to packs.json at once, with null as kit's value, and nothing is
    // accepted.
    EXPECT_EQ(t.saved(), json::parse(R"({"paused":{"kit":null},"accepted":{}})"));
    // The part keeps exactly the 100 bytes from the short answer.
    EXPECT_EQ(fs::file_size(t.part(t.node)), ShortThenHeld::kFirst);
    EXPECT_EQ(get_json(e, "/engine/v1/packs")["packs"][0]["state"], "paused");

    // The gate opens before the resume so that no held answer can block the new request.
    answers.gate->open();
    ASSERT_EQ(e.call("POST", "/engine/v1/packs/kit/resume").status, 202);
    EXPECT_EQ(until_end(events).back()["stage"], "done");
    // The last request for the node archive asks only for what follows the 100 kept bytes.
    EXPECT_EQ(t.ranges(t.node).back(), "bytes=100-");
    EXPECT_EQ(t.saved()["paused"], json::object());
  }
  // With the install over and no stream open, the short idle time ends the engine.
  auto ended = e.process().wait(std::chrono::seconds(20));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 0);
}

TEST(PacksInstall, AnInterruptedEngineRecordsThePauseAndTheNextOneResumes) {
  KitPacks t;
  ShortThenHeld answers;
  t.route(t.node, answers.route(t.node));
  {
    RunningEngine e(t.home.path(), t.env());
    EventReader events(e);
    ASSERT_EQ(e.call("POST", "/engine/v1/packs/kit/install").status, 202);
    until_received(events, t.node, ShortThenHeld::kFirst);
  }  // SIGINT
  EXPECT_EQ(read_file(t.home.data_root() / "engine" / "packs.json"),
            "{\n  \"paused\": {\n    \"kit\": null\n  },\n  \"accepted\": {}\n}");
  EXPECT_EQ(fs::file_size(t.part(t.node)), ShortThenHeld::kFirst);

  // This time the server ignores the Range and sends it all: the part starts over.
  t.route(t.node, [c = t.node.content](const FakeRequest&) { return FakeResponse::text(200, c); });
  RunningEngine e(t.home.path(), t.env());
  EventReader events(e);
  // The paused state read from packs.json survives into the new engine.
  EXPECT_EQ(get_json(e, "/engine/v1/packs")["packs"][0]["state"], "paused");
  ASSERT_EQ(e.call("POST", "/engine/v1/packs/kit/resume").status, 202);
  EXPECT_EQ(until_end(events).back()["stage"], "done");
  // The new engine still asks from byte 100, because the part kept from the first run is 100 bytes
  // long.
  EXPECT_EQ(t.ranges(t.node).back(), "bytes=100-");
  EXPECT_EQ(read_file(t.dir("kit") / "node" / "bin" / "node"), "#!/bin/sh\n");
}

TEST(PacksInstall, FailedDownloadsEndInErrorAndFreeTheSlot) {
  struct Case {
    const char* what;
    std::function<FakeResponse(const FakeRequest&)> answer;
    std::size_t requests;
    std::string message;  // its beginning
  } cases[] = {
      {"not found", [](const FakeRequest&) { return FakeResponse::text(404, "no"); }, 4,
       "Download failed (404 Not Found)."},
      {"wrong digest", [](const FakeRequest&) { return FakeResponse::text(200, std::string(100, 'x')); }, 1,
       "checksum mismatch for extra.bin"},
      {"stall",
       [](const FakeRequest&) {
         auto r = FakeResponse::text(200, std::string(100, 'e'));
         // The stall case stops sending after 10 bytes; the 300 ms stall setting below turns that
         // pause into a failure.
         r.hang_after = 10;
         return r;
       },
       4, "Download failed: "},
      {"endless body",
       [](const FakeRequest&) {
         auto r = FakeResponse::stream({std::string(64, 'e')});
         // 64 bytes repeated 1000 times makes 64000 bytes against the declared 100.
         r.repeat = 1000;
         return r;
       },
       4, "Download incomplete: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KitPacks t;
    t.route(t.extra, c.answer);
    // Each case gets a fresh server, so request_count counts only this case's downloads.
    RunningEngine e(t.home.path(), t.env({{"ZORVELLE_TEST_DOWNLOAD_STALL_MS", "300"}}));
    EventReader events(e);
    // Refused because kit is not installed. The refusal makes no request, so request_count below
    // counts only licensed's downloads.
    ASSERT_EQ(e.call("POST", "/engine/v1/packs/dependent/resume").status, 409);  // kit first
    ASSERT_EQ(e.call("POST", "/engine/v1/packs/licensed/install", R"({"acceptLicense":true})").status, 202);
    std::uint64_t largest = 0;
    json last;
    // The part's size is sampled at every event. largest staying at or below 100 shows the part
    // never grows past the declared size, even with 64000 bytes offered.
    for (;;) {
      last = events.next_of({"pack.install"}).data;
      std::error_code ec;
      auto size = fs::file_size(t.dir("licensed") / "extra.bin.part", ec);
      if (!ec) largest = std::max<std::uint64_t>(largest, size);
      if (last["stage"] == "error" || last["stage"] == "done") break;
    }
    ASSERT_EQ(last["stage"], "error");
    EXPECT_TRUE(last["message"].get<std::string>().starts_with(c.message)) << last;
    EXPECT_EQ(t.server.request_count(), c.requests);
    EXPECT_LE(largest, 100u);
    // The slot is free again: a new install is taken.
    t.serve(t.extra);
    ASSERT_EQ(e.call("POST", "/engine/v1/packs/licensed/resume").status, 202);
    EXPECT_EQ(until_end(events).back()["stage"], "done");
  }
}

TEST(PacksInstall, RefusalsAnswerBeforeAnythingIsStored) {
  KitPacks t;
  RunningEngine e(t.home.path(), t.env());
  // Sends a raw request starting from e.hub()'s headers, adding a content-type only when one is
  // given, so the missing-type case can be tested.
  auto post = [&](std::string id, std::optional<std::string> type, std::string body = {}) {
    auto h = e.hub();
    if (type) h.emplace_back("content-type", *type);
    return http_call(e.port(), "POST", "/engine/v1/packs/" + id + "/install", h, body);
  };
  // A missing packs.json counts as nothing accepted.
  auto accepted = [&] {
    auto p = t.home.data_root() / "engine" / "packs.json";
    return fs::exists(p) ? t.saved()["accepted"] : json::object();
  };
  const auto licence = error_of("license_required", "Kit Licence");
  struct Case {
    const char* what;
    std::string id;
    std::optional<std::string> type;
    std::string body;
    int status;
    // Without an answer, only the status is checked.
    std::optional<json> answer;  // none: plain-text rejection
  } cases[] = {
      {"needs its dependency", "dependent", std::nullopt, "", 409,
       error_of("pack_failed", "Install Kit first.")},
      {"no acceptance", "licensed", "application/json", "{}", 409, licence},
      {"a body without a type is no body", "licensed", std::nullopt, R"({"acceptLicense":true})", 409,
       licence},
      {"not JSON by its type", "licensed", "text/plain", R"({"acceptLicense":true})", 415, std::nullopt},
      {"not JSON", "licensed", "application/json", "{", 400, std::nullopt},
      {"a member twice", "licensed", "application/json", R"({"acceptLicense":true,"acceptLicense":false})",
       422, std::nullopt},
      {"a wrong type", "licensed", "application/json", R"({"acceptLicense":"yes"})", 422, std::nullopt},
      {"accepted, but no room", "huge", "application/json", R"({"acceptLicense":true})", 409, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = post(c.id, c.type, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.answer) {
      EXPECT_EQ(json::parse(res.body), *c.answer);
    }
    // No refusal may store an acceptance. That includes huge: its licence is accepted in the body,
    // yet the space check refuses the install first.
    EXPECT_EQ(accepted(), json::object());
  }
  auto huge = json::parse(post("huge", "application/json", R"({"acceptLicense":true})").body);
  EXPECT_TRUE(huge["error"]["message"].get<std::string>().starts_with("Not enough disk space: ")) << huge;

  // Accepted once, remembered; a new licence address asks again.
  EventReader events(e);
  // A null variant is taken along with the acceptance.
  ASSERT_EQ(post("licensed", "application/json", R"({"acceptLicense":true,"variant":null})").status, 202);
  EXPECT_EQ(until_end(events).back()["stage"], "done");
  EXPECT_EQ(accepted(), (json{{"licensed", "https://licences.example/kit"}}));
  // Index 2 is licensed, following kit and dependent in manifest order, with image not listed.
  EXPECT_EQ(json::parse(e.call("GET", "/engine/v1/packs").body)["packs"][2]["licenseAccepted"], true);
  // The stored acceptance now names a different licence url from the manifest's, so the next
  // install without a body is refused with the licence again.
  write_file(t.home.data_root() / "engine" / "packs.json",
             R"({"paused":{},"accepted":{"licensed":"https://licences.example/old"}})");
  auto again = post("licensed", std::nullopt);
  EXPECT_EQ(json::parse(again.body), licence);

  // The old app, run from a "debug/cli" folder, shares the pack files: both refuse.
  auto cli = t.home.path() / "debug" / "cli";
  fs::create_directories(cli);
  fs::copy_file("/bin/sleep", cli / "zorvelle");
  EngineProcess old_app(cli / "zorvelle", {"600"}, t.home.path());
  const auto old = error_of("pack_failed", "Close the old Zorvelle app first. It uses the same pack files.");
  // Install and removal are refused with the same message, and the pack list reports the old app
  // as running.
  EXPECT_EQ(json::parse(post("kit", std::nullopt).body), old);
  EXPECT_EQ(json::parse(e.call("DELETE", "/engine/v1/packs/licensed").body), old);
  EXPECT_EQ(json::parse(e.call("GET", "/engine/v1/packs").body)["legacyAppRunning"], true);
}

}  // namespace
