// The runtime install through the real engine, with a fake release server over TLS that
// serves archives the tests build around the compiled fake runtime.
#include <io/process.hpp>

#include <nlohmann/json.hpp>

#include <fake_http_server.hpp>
#include <fake_runtime.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>
#include <test_ca.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace test_support;

// Release path of the archive that the fake release server serves and the engine downloads.
constexpr const char* kPath = "/ollama/ollama/releases/download/v0.35.1/ollama-darwin.tgz";

// One member of a hand-made tar archive: '0' file, '2' symbolic link, '5' folder.
struct Member {
  // Path inside the archive, at most 100 bytes; longer names are cut by ustar().
  std::string name;
  char type = '0';
  std::string content;
  std::string link;
  // Permission bits, written as octal into the header.
  unsigned mode = 0644;
};

// Builds a ustar archive by hand so tests can put in members a normal tool would refuse, such as
// "../" names. Each member gets a 512-byte header, then its content padded to a multiple of 512
// bytes, e.g. 5 bytes of content get 507 bytes of padding and 512 get none. Two zero blocks end
// the archive.
std::string ustar(const std::vector<Member>& members) {
  std::string out;
  for (const auto& m : members) {
    std::string h(512, '\0');
    // Copies at most `len` bytes of `v` into the header at `at`. A shorter value leaves the rest
    // of the field zero.
    auto put = [&](std::size_t at, std::size_t len, std::string_view v) {
      std::copy_n(v.data(), std::min(len, v.size()), h.begin() + static_cast<std::ptrdiff_t>(at));
    };
    // Writes `len - 1` zero-padded octal digits, e.g. mode 0644 in the 8-byte field becomes
    // "0000644". The last byte stays zero from the header's initial fill.
    auto octal = [&](std::size_t at, std::size_t len, unsigned long long v) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(len - 1), v);
      put(at, len - 1, buf);
    };
    put(0, 100, m.name);
    octal(100, 8, m.mode);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, m.content.size());
    // A fixed timestamp, together with gzip -n leaving out the name and time, makes archives built
    // from the same members come out the same.
    octal(136, 12, 1'700'000'000);
    // The checksum is computed with its own field filled with spaces, as ustar requires.
    std::fill_n(h.begin() + 148, 8, ' ');
    h[156] = m.type;
    put(157, 100, m.link);
    put(257, 6, std::string_view("ustar\0", 6));
    put(263, 2, "00");
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    char chk[8];
    std::snprintf(chk, sizeof chk, "%06o", sum);
    // Six octal digits and a NUL go into the field. Its eighth byte keeps the space from the fill.
    put(148, 7, std::string_view(chk, 7));
    out += h;
    out += m.content;
    out.append((512 - m.content.size() % 512) % 512, '\0');
  }
  return out + std::string(1024, '\0');
}

// Writes the tar to a temporary folder, where gzip replaces it with a.tar.gz. It reads the
// compressed bytes and removes the folder, throwing if gzip cannot run or fails.
std::string tgz(const std::vector<Member>& members) {
  auto dir = make_temp_dir("zorvelle-archive-");
  auto tar = dir / "a.tar";
  write_file(tar, ustar(members));
  auto zipped = io::run_capture({"gzip", "-n", "-f", tar.string()});
  if (!zipped || zipped->status != 0) throw std::runtime_error("gzip failed");
  auto bytes = read_file(dir / "a.tar.gz");
  fs::remove_all(dir);
  return bytes;
}

// The release archive: the fake runtime as bin/ollama.
const std::string& runtime_archive() {
  // Built once and reused by every test, since it holds the compiled fake program's bytes.
  static const std::string bytes = tgz({{"bin/", '5', "", "", 0755},
                                        {"bin/ollama", '0', read_file(fake_ollama_program()), "", 0755},
                                        {"LICENSE", '0', "MIT\n", "", 0644}});
  return bytes;
}

// The archive in five pieces, a little apart, so the download lasts long enough to report.
FakeResponse served(const std::string& bytes, bool announce_length = true) {
  FakeResponse r;
  // The step rounds up, so there are at most five pieces: 1000 bytes give a step of 201 and pieces
  // of 201, 201, 201, 201 and 196.
  auto step = bytes.size() / 5 + 1;
  for (std::size_t at = 0; at < bytes.size(); at += step) r.chunks.push_back(bytes.substr(at, step));
  r.chunk_delay = std::chrono::milliseconds(100);
  // Without an announced length the body goes chunked, and the progress events then carry a null
  // total.
  r.chunked = !announce_length;
  return r.header("Content-Type", "application/octet-stream");
}

struct Release {
  TestCa ca;
  // The server's certificate comes from a test CA for 127.0.0.1. env() hands the engine that CA's
  // file so that it accepts the certificate.
  FakeHttpServer server{ca.issue({"127.0.0.1"})};

  void serve(FakeResponse response) {
    // Replaces the route; the response is copied into the handler, so each request gets the same
    // answer.
    server.route("GET", kPath, [response](const FakeRequest&) { return response; });
  }
  // Points the engine at this server and its CA, and sets the stall limit to 1000 ms, which the
  // stalled download in the failure test runs into.
  std::map<std::string, std::string> env() const {
    return {{"ZORVELLE_TEST_RELEASE_SERVER", "https://127.0.0.1:" + std::to_string(server.port())},
            {"ZORVELLE_TEST_EXTRA_CA_FILE", ca.ca_file().string()},
            {"ZORVELLE_TEST_DOWNLOAD_STALL_MS", "1000"}};
  }
};

fs::path runtime_parent(const TempHome& home) { return home.data_root() / "engine" / "runtime"; }
fs::path runtime_dir(const TempHome& home) { return runtime_parent(home) / "ollama-v0.35.1"; }
// Folder the install unpacks into before putting the runtime in place. It must be gone after any
// outcome.
fs::path staging_dir(const TempHome& home) { return runtime_parent(home) / "ollama-v0.35.1.staging"; }

// The install's events up to its end ("done" or "error"); a second task that lost the
// race to the first one reports only its refusal, which is left out here.
std::vector<json> install_events(EventReader& events) {
  std::vector<json> out;
  for (;;) {
    // Events of other kinds are skipped by next_of.
    auto data = events.next_of({"runtime.install"}).data;
    if (data["stage"] == "error" && data["error"] == "The local runtime is already being installed.")
      continue;
    out.push_back(data);
    if (data["stage"] == "done" || data["stage"] == "error") return out;
  }
}

// Collapses runs of the same stage, e.g. downloading, downloading, extracting, done becomes
// downloading, extracting, done. Repeated progress reports then do not change the result.
std::vector<std::string> stages(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    auto s = e["stage"].get<std::string>();
    if (out.empty() || out.back() != s) out.push_back(s);
  }
  return out;
}

HttpResponse install(const RunningEngine& e) { return e.call("POST", "/engine/v1/runtime/install"); }

class InstallE2E : public ::testing::Test {
 protected:
  InstallE2E() { EXPECT_TRUE(runtime_port_free()) << "something else holds the runtime port"; }
  Release release;
};

TEST_F(InstallE2E, DownloadUnpackAndStartTheRuntime) {
  struct Case {
    bool announce_length;
    json total;
  } cases[] = {{true, runtime_archive().size()}, {false, nullptr}};
  for (const auto& c : cases) {
    ASSERT_TRUE(runtime_port_free());
    TempHome home;
    release.serve(served(runtime_archive(), c.announce_length));
    // The server belongs to the fixture and serves both cases, so requests are counted from this
    // point.
    const auto requests_before = release.server.request_count();
    RunningEngine e(home.path(), release.env());
    EventReader events(e);
    for (int i = 0; i < 2; ++i) {
      auto res = install(e);
      EXPECT_EQ(res.status, 202);
      EXPECT_EQ(res.body, R"({"installing":true})");
    }
    auto seen = install_events(events);
    EXPECT_EQ(stages(seen), (std::vector<std::string>{"downloading", "extracting", "done"}))
        << json(seen).dump();
    std::uint64_t received = 0;
    for (const auto& s : seen)
      if (s["stage"] == "downloading") {
        EXPECT_EQ(s["total"], c.total);
        // Progress never goes backwards: each "received" is at least the one before it.
        EXPECT_GE(s["received"].get<std::uint64_t>(), received);
        received = s["received"].get<std::uint64_t>();
      }
    EXPECT_EQ(release.server.request_count() - requests_before, 1u) << "one download for two requests";
    // Neither the downloaded archive nor the staging folder is left behind.
    EXPECT_FALSE(fs::exists(runtime_parent(home) / "ollama-darwin.tgz"));
    EXPECT_FALSE(fs::exists(staging_dir(home)));
    EXPECT_EQ(e.status()["runtime"]["installed"], true);
    EXPECT_EQ(e.status()["runtime"]["installing"], false);

    auto start = e.call("POST", "/engine/v1/runtime/start");
    EXPECT_EQ(start.status, 200) << start.body;
    EXPECT_TRUE(port_open(runtime_port())) << "the unpacked runtime runs";

    // Once installed, a further install is answered 200 at once and sends no event.
    auto again = install(e);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, R"({"installed":true})");
    e.call("POST", "/engine/v1/models/marker/unload");
    // An unload of an unknown model triggers a "model.unloaded" event. If that event comes first,
    // no install event was sent before it.
    EXPECT_EQ(events.next_of({"runtime.install", "model.unloaded"}).kind, "model.unloaded")
        << "an installed runtime sends no install event";
  }
}

TEST_F(InstallE2E, FailedDownloadsAndArchives) {
  const auto good = runtime_archive();
  // Progress reports are not looked at here: every archive comes without pauses.
  auto at_once = [](FakeResponse r) {
    r.chunk_delay = {};
    return r;
  };
  FakeResponse stalled = at_once(served(good));
  // The server stops sending halfway without closing, which runs into the engine's 1000 ms stall
  // limit.
  stalled.hang_after = good.size() / 2;
  FakeResponse truncated = at_once(served(good));
  // The server announces the full length but sends only the first half.
  truncated.content_length = good.size();
  truncated.chunks = {good.substr(0, good.size() / 2)};
  struct Case {
    const char* name;
    FakeResponse response;
    std::string error;  // the error event's message starts with this
    std::vector<std::string> stages;
    bool unpacked;  // whether the runtime folder was put in place
  } cases[] = {
      {"not found",
       FakeResponse::text(404, "Not Found"),
       "The download failed (HTTP 404).",
       {"error"},
       false},
      {"stall", stalled, "The download was interrupted: ", {"error"}, false},
      {"truncated", truncated, "The download was interrupted: ", {"error"}, false},
      {"no program",
       at_once(served(tgz({{"README", '0', "hello\n", "", 0644}}))),
       "The runtime did not contain the server binary.",
       {"extracting", "error"},
       true},
  };
  for (auto& c : cases) {
    TempHome home;
    release.serve(c.response);
    RunningEngine e(home.path(), release.env());
    EventReader events(e);
    ASSERT_EQ(install(e).status, 202) << c.name;
    auto seen = install_events(events);
    // Progress reports depend on how long the download took; the other stages do not.
    auto got = stages(seen);
    std::erase(got, "downloading");
    EXPECT_EQ(got, c.stages) << c.name << ": " << json(seen).dump();
    if (std::string_view(c.name) == "not found") {
      // A 404 ends before any progress report.
      EXPECT_EQ(seen.size(), 1u) << "only the error event";
    }
    EXPECT_FALSE(fs::exists(runtime_parent(home) / "ollama-darwin.tgz"))
        << c.name << ": nothing short is kept";
    EXPECT_TRUE(seen.back()["error"].get<std::string>().starts_with(c.error))
        << c.name << ": " << seen.back();
    // The error event holds only its stage and its message.
    EXPECT_EQ(seen.back().size(), 2u) << c.name;
    // Only the archive without the program was unpacked and put in place before the missing
    // program was found.
    EXPECT_EQ(fs::exists(runtime_dir(home)), c.unpacked) << c.name;
    EXPECT_FALSE(fs::exists(staging_dir(home))) << c.name;
    EXPECT_EQ(e.status()["runtime"]["installing"], false) << c.name << ": the flag is cleared";

    if (std::string_view(c.name) == "stall") {
      // The same engine installs again after the stall, so the stalled attempt left no install
      // running.
      release.serve(at_once(served(good)));
      ASSERT_EQ(install(e).status, 202) << "a stalled download does not block the next install";
      EXPECT_EQ(install_events(events).back()["stage"], "done");
    }
  }
}

TEST_F(InstallE2E, AHostileArchiveWritesNothingOutsideStaging) {
  TempHome home;
  const auto outside = home.path() / "outside";
  fs::create_directories(outside);
  // Members that try to write above the staging folder, a symbolic link to a folder outside, and a
  // file written through that link.
  release.serve(served(tgz({{"ollama", '0', "#!/bin/sh\n", "", 0755},
                            {"../escape.txt", '0', "out", "", 0644},
                            {"../../escape2.txt", '0', "out", "", 0644},
                            {"link", '2', "", outside.string(), 0777},
                            {"link/through.txt", '0', "through", "", 0644}})));
  RunningEngine e(home.path(), release.env());
  EventReader events(e);
  ASSERT_EQ(install(e).status, 202);
  auto seen = install_events(events);
  EXPECT_EQ(seen.back()["stage"], "error") << json(seen).dump();
  EXPECT_TRUE(seen.back()["error"].get<std::string>().starts_with("Could not extract the runtime: "))
      << seen.back();
  EXPECT_FALSE(fs::exists(runtime_parent(home) / "escape.txt"));
  // "../../" from staging lands beside the runtime parent folder, one level above the "../" case.
  EXPECT_FALSE(fs::exists(runtime_parent(home).parent_path() / "escape2.txt"));
  EXPECT_FALSE(fs::exists(outside / "through.txt"));
  EXPECT_FALSE(fs::exists(staging_dir(home)));
  EXPECT_FALSE(fs::exists(runtime_dir(home)));
}

TEST_F(InstallE2E, AnEarlierCopyIsLinkedNotDownloaded) {
  TempHome home;
  // A runtime copy in another folder under the data root. The install should reuse it instead of
  // downloading.
  const auto earlier = home.data_root() / "runtime" / "ollama-v0.35.1";
  fs::create_directories(earlier / "lib");
  fs::copy_file(fake_ollama_program(), earlier / "ollama");
  write_file(earlier / "lib" / "libggml.so", "library");
  release.serve(served(runtime_archive()));
  RunningEngine e(home.path(), release.env());
  EventReader events(e);
  ASSERT_EQ(install(e).status, 202);
  EXPECT_EQ(stages(install_events(events)), (std::vector<std::string>{"linking", "done"}));
  EXPECT_EQ(release.server.request_count(), 0u);
  for (const char* file : {"ollama", "lib/libggml.so"}) {
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat((earlier / file).c_str(), &a), 0) << "the earlier copy stays: " << file;
    ASSERT_EQ(::stat((runtime_dir(home) / file).c_str(), &b), 0) << file;
    // The same inode at both paths means the install hard-linked the earlier files rather than
    // copying them.
    EXPECT_EQ(a.st_ino, b.st_ino) << file;
  }
}

}  // namespace
