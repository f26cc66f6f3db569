// Unpacking with the real bsdtar, hashing, and whole installs against a loopback fake:
// resume from a part file and a pause that ends a waiting read. Failures and retries are
// shown through the engine (engine/tests/packs).
#include <engine_core/host/paths.hpp>
#include <engine_core/packs/install.hpp>
#include <io/process.hpp>

#include <archives.hpp>
#include <fake_http_server.hpp>
#include <run_to_end.hpp>
#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace packs = engine_core::packs;
using nlohmann::json;
using namespace test_support;

using test_support::run_to_end;

// lstat reports a symlink's own mode, and the mask keeps the permission bits with setuid, setgid
// and sticky; a failed lstat leaves st zeroed, so the result is 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(PackHash, StreamsTheFileAndReportsWhatCannotBeRead) {
  TempHome home;
  auto dir = make_temp_dir();
  write_file(dir / "empty", "");
  write_file(dir / "big", std::string(3 * 8192 + 5, 'z'));  // across several reads
  // The expected value is the SHA-256 of zero bytes, so an empty file yields a digest rather than
  // an error.
  EXPECT_EQ(run_to_end(packs::sha256_file(dir / "empty")).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Only the length is checked: 64 hex characters.
  EXPECT_EQ(run_to_end(packs::sha256_file(dir / "big")).value().size(), 64u);
  auto missing = run_to_end(packs::sha256_file(dir / "none"));
  ASSERT_FALSE(missing);
  // A missing file reports the system's error text instead of a custom message.
  EXPECT_EQ(missing.error(), "No such file or directory");
  fs::remove_all(dir);
}

TEST(PackUnpack, StagesSwapsAndSetsModes) {
  auto dir = make_temp_dir();
  auto folder = dir / "pack";
  // put writes the given bytes into the scratch folder and returns the path.
  auto put = [&](const std::string& name, const std::string& bytes) {
    write_file(dir / name, bytes);
    return dir / name;
  };
  auto tgz = put("a.tar.gz", make_archive({{"top/bin/node", "v1"}, {"top/README", "r"}}, {"-cz"}));
  auto zip = put("b.zip", make_archive({{"lib/m.js", "m"}}, {"--format", "zip", "-c"}));
  auto corrupt = put("c.tar.gz", "not an archive at all");
  // The -s rule renames entry x to ../x inside the archive, so unpacking it naively would write
  // outside the target folder.
  auto evil = put("e.tar.gz", make_archive({{"x", "escaped"}}, {"-cz", "-s", ",^x$,../x,"}));

  // Strip 1 takes the top folder away; leftovers of an earlier run are cleared first.
  write_file(folder / "node.staging" / "junk", "j");
  write_file(folder / "node.old" / "junk", "j");
  // The arguments are strip, archive, folder and name; with strip 1 the top folder is dropped, so
  // bin/node lands directly under folder/node.
  ASSERT_TRUE(run_to_end(packs::unpack(1, tgz, folder, "node")));
  EXPECT_EQ(read_file(folder / "node" / "bin" / "node"), "v1");
  EXPECT_FALSE(fs::exists(folder / "node.staging"));
  EXPECT_FALSE(fs::exists(folder / "node.old"));
  // Every entry, files and folders alike, ends with mode 0755, including the README.
  for (auto p : {folder / "node", folder / "node" / "bin", folder / "node" / "bin" / "node",
                 folder / "node" / "README"})
    EXPECT_EQ(mode_of(p), 0755u) << p;
  EXPECT_TRUE(fs::exists(tgz));  // the caller deletes the archive

  // A second unpack replaces the folder whole.
  write_file(folder / "node" / "stale", "s");
  // With strip 0 the top folder is kept, and the stale file is gone, so the old folder is replaced
  // rather than merged into.
  ASSERT_TRUE(run_to_end(packs::unpack(0, tgz, folder, "node")));
  EXPECT_EQ(read_file(folder / "node" / "top" / "bin" / "node"), "v1");
  EXPECT_FALSE(fs::exists(folder / "node" / "stale"));

  // A strip of nullopt unpacks without stripping, and zip archives go through the same path as
  // gzip tar.
  ASSERT_TRUE(run_to_end(packs::unpack(std::nullopt, zip, folder, "node_modules")));
  EXPECT_EQ(read_file(folder / "node_modules" / "lib" / "m.js"), "m");

  struct Bad {
    fs::path archive;
  } bad[] = {{corrupt}, {evil}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.archive.string());
    // Both failures give the same generic message, leave the folder from the earlier unpack intact
    // and leave no staging folder.
    auto r = run_to_end(packs::unpack(std::nullopt, b.archive, folder, "node"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not unpack the archive.");
    EXPECT_TRUE(fs::exists(folder / "node" / "top" / "bin" / "node"));  // untouched
    EXPECT_FALSE(fs::exists(folder / "node.staging"));
  }
  // "../x" was written nowhere.
  EXPECT_FALSE(fs::exists(folder / "x"));
  // Both the pack folder and its parent are checked for the escaped entry.
  EXPECT_FALSE(fs::exists(dir / "x"));
  fs::remove_all(dir);
}

// A tool pack of two files served by a loopback fake: a plain file and an archive.
struct Install {
  TempHome home;
  FakeHttpServer server;
  std::string data = std::string(3000, 'd');
  std::string tgz = make_archive({{"pkg/bin/node", "node!"}}, {"-cz"});
  std::string data_digest = sha256_hex(data);
  engine_core::events::EventBus bus;
  // Subscribing when the fixture is built means the receiver already exists before install_task
  // publishes its first event, so none is missed.
  engine_core::events::EventBus::Receiver events = bus.subscribe();
  std::shared_ptr<packs::Packs> mgr;
  packs::InstallSettings settings;

  Install() {
    engine_core::paths::reset_location_cache_for_tests();
    packs::Manifest m;
    packs::Item tool;
    tool.id = "tool";
    tool.kind = "tool";
    tool.name = "Tool";
    tool.dir = "tool";
    // The files go under this platform's variant key. The first is a plain file placed in subdir
    // lib; the second is an archive unpacked to node with strip 1, and it is given no subdir.
    tool.variants[std::string(packs::platform_key())].files = {
        {"data.bin", server.url("/data.bin"), data.size(), data_digest, std::nullopt, std::string("lib"),
         std::nullopt},
        {"node.tar.gz", server.url("/node.tar.gz"), tgz.size(), sha256_hex(tgz), std::string("node"),
         std::nullopt, 1},
    };
    m.items = {tool};
    // no_probe returns empty GpuFacts, so no hardware detection runs.
    mgr = packs::Packs::create(bus, std::move(m), [] { return no_probe(); });
    server.route("GET", "/data.bin", [this](const FakeRequest& r) { return FakeResponse::bytes(r, data); });
    server.route("GET", "/node.tar.gz", [this](const FakeRequest& r) { return FakeResponse::bytes(r, tgz); });
    // Retry and stall timings are cut to milliseconds so that retries and stalled reads finish
    // quickly in tests.
    settings.first_retry = std::chrono::milliseconds(1);
    settings.read_stall = std::chrono::milliseconds(300);
    settings.progress_interval = std::chrono::milliseconds(-1);  // every chunk reports
  }

  static asio::awaitable<packs::GpuFacts> no_probe() { co_return packs::GpuFacts{}; }
  const packs::Item& tool() const { return *mgr->manifest().item("tool"); }
  const packs::PackFile& file(std::size_t i) const { return tool().variants.begin()->second.files[i]; }
  fs::path path(std::size_t i) const { return packs::file_path(tool(), file(i)); }
  fs::path part(std::size_t i) const { return fs::path(path(i).string() + ".part"); }

  // Runs one install to its end; `on_event` sees each event while it runs.
  std::vector<json> install(std::function<void(const json&)> on_event = {}) {
    // If start refuses, value() throws and the test fails; the cancel handle it returns is what
    // pause acts on.
    auto cancel = mgr->start("tool").value();
    packs::InstallJob job{mgr, &tool(), std::nullopt, mgr->plan(tool(), std::nullopt, ""), cancel, settings};
    asio::io_context ctx;
    std::vector<json> seen;
    // Both coroutines share one io_context, and ctx.run returns once both end. The reader stops at
    // the first done, paused or error stage, or at a non-event item, so run cannot return before a
    // final stage unless the bus yields something else.
    asio::co_spawn(ctx, packs::install_task(std::move(job)), asio::detached);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto item = co_await events.recv();
            auto* e = engine_core::events::event_of(item);
            if (!e) co_return;
            seen.push_back(e->data);
            if (on_event) on_event(e->data);
            auto stage = e->data["stage"];
            if (stage == "done" || stage == "paused" || stage == "error") co_return;
          }
        },
        asio::detached);
    ctx.run();
    return seen;
  }

  // Gathers the Range header of each request to path in the order sent, with an empty string where
  // a request had none.
  std::vector<std::string> range_headers(std::string_view path) const {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.path == path) out.emplace_back(r.headers.get("Range").value_or(""));
    return out;
  }
};

// Consecutive events with the same stage collapse into one entry, so repeated progress reports
// appear once.
std::vector<std::string> stages(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    auto s = e["stage"].get<std::string>();
    if (out.empty() || out.back() != s) out.push_back(s);
  }
  return out;
}

TEST(PackInstall, DownloadsChecksUnpacksAndLeavesOnlyMarkers) {
  Install t;
  auto events = t.install();
  // Each file is downloaded and verified in turn, and extraction runs only after both.
  EXPECT_EQ(stages(events), (std::vector<std::string>{"downloading", "verifying", "downloading", "verifying",
                                                      "extracting", "done"}));
  EXPECT_EQ(events.back().dump(), R"({"id":"tool","stage":"done"})");
  // done is last and this event is verifying, so exactly one extracting event sits between them.
  auto last_download = events[events.size() - 3];
  EXPECT_EQ(last_download["stage"], "verifying");
  EXPECT_EQ(read_file(t.path(0)), t.data);
  EXPECT_EQ(read_file(packs::marker(t.path(0))), t.data_digest);
  auto dir = packs::item_dir(t.tool());
  EXPECT_EQ(read_file(dir / "node" / "bin" / "node"), "node!");
  EXPECT_EQ(read_file(dir / "node" / ".zorvelle-pack"), t.file(1).sha256);
  // The archive and its .sha256 marker are deleted after unpacking; the digest survives only in
  // the folder's .zorvelle-pack marker.
  EXPECT_FALSE(fs::exists(t.path(1)));
  EXPECT_FALSE(fs::exists(packs::marker(t.path(1))));
  // After the install ends, no pack is marked as running.
  EXPECT_FALSE(t.mgr->running_id());
  EXPECT_TRUE(t.mgr->installed(t.tool(), ""));
}

TEST(PackInstall, ResumesFromThePartFileWhateverTheServerDoes) {
  // A 1000-byte part resumes with a Range from byte 1000. If the server ignores the Range and
  // answers 200, the full body replaces the part. A 4000-byte part is longer than the 3000-byte
  // file, so it is dropped and the single request carries no Range. Each case must end with the
  // exact file after one request.
  struct Case {
    const char* what;
    std::string part;            // left by an earlier run
    bool ignore_range;           // the server answers 200 to a Range
    std::string expected_range;  // of the first request
  } cases[] = {
      {"continues with Range", std::string(1000, 'd'), false, "bytes=1000-"},
      {"starts again on a 200", std::string(1000, 'd'), true, "bytes=1000-"},
      {"drops a part longer than the file", std::string(4000, 'd'), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Install t;
    // This route replaces the default one and answers every request with the whole body and status
    // 200.
    if (c.ignore_range)
      t.server.route("GET", "/data.bin",
                     [&t](const FakeRequest&) { return FakeResponse::text(200, t.data); });
    write_file(t.part(0), c.part);
    auto events = t.install();
    EXPECT_EQ(events.back()["stage"], "done") << events.back();
    EXPECT_EQ(t.range_headers("/data.bin"), std::vector<std::string>{c.expected_range});
    EXPECT_EQ(read_file(t.path(0)), t.data);
  }
}

TEST(PackInstall, PauseEndsAWaitingReadAndKeepsTheBytes) {
  Install t;
  auto gate = std::make_shared<FakeGate>();
  // The stream sends 1000 bytes and then holds before the second chunk until the gate opens, so
  // the client waits in a read that no data will end.
  t.server.route("GET", "/data.bin", [gate](const FakeRequest&) {
    auto r = FakeResponse::stream({std::string(1000, 'd'), std::string(2000, 'd')}, {}, false);
    r.release = gate;
    r.hold_at = 1;
    return r;
  });
  auto events = t.install([&](const json& e) {
    // The pause comes in while that read is waiting; reaching the paused stage shows that pause
    // ends the wait without more bytes.
    if (e["stage"] == "downloading" && e["received"] == 1000) EXPECT_TRUE(t.mgr->pause("tool"));
  });
  // The gate opens only after the install has returned, so the server's held response can finish
  // and the server can shut down.
  gate->open();
  EXPECT_EQ(events.back().dump(), R"({"id":"tool","stage":"paused"})");
  // The 1000 bytes received before the pause stay in the part file for a later resume.
  EXPECT_EQ(fs::file_size(t.part(0)), 1000u);
  // The pause is persisted with no variant, since this install chose none.
  EXPECT_EQ(packs::load_saved().paused,
            (std::map<std::string, std::optional<std::string>>{{"tool", std::nullopt}}));
  EXPECT_FALSE(t.mgr->running_id());
}

}  // namespace
