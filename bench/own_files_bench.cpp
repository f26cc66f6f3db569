// What knowing the engine's own files by identity costs a request, with a data folder of
// `entries` files in the engine's places (empty files under studio/cache/), run on the real
// engine binary:
//   1. the media address of a picture with two names (a hard link the user made), beside one
//      of a picture with one name;
//   2. registering a file with two names in the library;
//   3. another app's vault save alone, then while 32 views fetch the two-named picture;
//   4. the engine's start to its first answer about the two-named picture, and its resident
//      memory at the end.
// Usage: own_files_bench [entries=100000] [seconds-per-run=3] [engine binary]
#include "load.hpp"

#include <engine_core/host/clients.hpp>
#include <engine_process.hpp>
#include <http_client.hpp>
#include <temp_home.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void lay_out(const fs::path& root, long entries) {
  for (long folder = 0; folder * 1000 < entries; ++folder) {
    const auto dir = root / "studio/cache" / std::to_string(folder);
    fs::create_directories(dir);
    for (long i = folder * 1000; i < std::min(entries, (folder + 1) * 1000); ++i) {
      int fd = ::open((dir / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) throw std::runtime_error("could not lay out the data folder");
      ::close(fd);
    }
  }
}

std::string secret_of(const fs::path& home, const std::string& app, const fs::path& engine) {
  auto r = run_engine(engine, {"register-client", app}, home);
  if (r.status != 0) throw std::runtime_error("register-client failed: " + r.err);
  return engine_core::clients::parse_client(read_file(home / ".zorvelle/engine/clients" / (app + ".json")))
      .value()
      .secret;
}

HeaderList headers(unsigned short port, const std::string& secret) {
  HeaderList h{{"host", "127.0.0.1:" + std::to_string(port)}};
  if (!secret.empty()) {
    h.push_back({"x-engine-api", "1"});
    h.push_back({"authorization", "Bearer " + secret});
  }
  return h;
}

void report(const std::string& what, const bench::LoadResult& r) {
  std::printf("| %s | %.2f ms | %.2f ms | %.0f/s | %llu |\n", what.c_str(),
              bench::percentile(r.total_us, 50) / 1000.0, bench::percentile(r.total_us, 99) / 1000.0,
              r.per_second(), static_cast<unsigned long long>(r.failed));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const long entries = argc > 1 ? std::atol(argv[1]) : 100'000;
  const auto seconds =
      std::chrono::milliseconds(static_cast<long>((argc > 2 ? std::atof(argv[2]) : 3.0) * 1000));
  const fs::path engine = argc > 3 ? fs::path(argv[3]) : fs::path(ZORVELLE_ENGINE_BIN);
  const fs::path home = make_temp_dir("zorvelle-own-files-bench-");
  const fs::path root = home / ".zorvelle";

  auto t0 = Clock::now();
  lay_out(root, entries);
  std::printf("laid out %ld files in the engine's places in %.0f ms\n", entries, ms_since(t0));
  write_file(home / "Pictures/fox.png", std::string(64 * 1024, 'f'));
  write_file(root / "images/set/fox.json", R"({"id":"fox","prompt":"Fox, two names"})");
  fs::create_hard_link(home / "Pictures/fox.png", root / "images/set/fox.png");
  write_file(root / "images/set/owl.json", R"({"id":"owl","prompt":"Owl, one name"})");
  write_file(root / "images/set/owl.png", std::string(64 * 1024, 'o'));
  write_file(home / "Docs/plan.pdf", "plan");
  fs::create_hard_link(home / "Docs/plan.pdf", home / "Docs/plan-copy.pdf");
  const auto hub = secret_of(home, "hub", engine);
  const auto ide = secret_of(home, "ide", engine);
  const auto airdock = secret_of(home, "airdock", engine);

  const unsigned short port = free_port();
  t0 = Clock::now();
  EngineProcess proc(engine, {"--stay"}, home, {{"ZORVELLE_ENGINE_PORT", std::to_string(port)}});
  HttpResponse fox;
  for (;;) {
    if (ms_since(t0) > 120'000 || !proc.running()) throw std::runtime_error("the engine did not start");
    try {
      fox = http_call(port, "GET", "/engine/v1/library/image:fox", headers(port, hub));
      if (fox.status == 200 || fox.status == 404) break;
    } catch (const std::exception&) {
    }
    ::usleep(1000);
  }
  const double first_ms = ms_since(t0);
  auto owl = http_call(port, "GET", "/engine/v1/library/image:owl", headers(port, hub));
  const std::string owl_url = json::parse(owl.body)["fileUrl"];
  // An engine that takes the user's two-named picture for its own does not list it: its
  // address is then the one-named picture's, and the failures say so.
  const std::string fox_url = fox.status == 200 ? json::parse(fox.body)["fileUrl"].get<std::string>()
                                                : "/engine/v1/media/image:fox/file?t=none";

  std::printf("\n%ld files in the engine's places, engine %s\n\n", entries, engine.c_str());
  std::printf("| request | p50 | p99 | per second | failed |\n|---|---|---|---|---|\n");
  std::printf("| start to the first answer about the two-named picture | %.0f ms (%s) | | | |\n", first_ms,
              fox.status == 200 ? "listed" : "not listed");
  bench::LoadOptions one;
  one.port = port;
  one.max_time = seconds;
  one.hard_limit = seconds * 20;
  one.max_requests = 1'000'000;
  one.request = request_text("GET", fox_url, headers(port, ""));
  report("media fetch, picture with two names", bench::run_load(one));
  one.request = request_text("GET", owl_url, headers(port, ""));
  report("media fetch, picture with one name", bench::run_load(one));
  auto h = headers(port, ide);
  h.push_back({"content-type", "application/json"});
  one.request =
      request_text("POST", "/engine/v1/library", h, json{{"path", (home / "Docs/plan.pdf").string()}}.dump());
  report("register a file with two names", bench::run_load(one));

  h = headers(port, airdock);
  h.push_back({"content-type", "application/json"});
  bench::LoadOptions vault = one;
  vault.request = request_text("PUT", "/engine/v1/vault/KEY", h, R"({"value":"v"})");
  report("vault save, alone", bench::run_load(vault));
  bench::LoadOptions gallery = one;
  gallery.connections = 32;
  gallery.threads = 2;
  for (const auto& [url, name] : {std::pair{owl_url, "one"}, std::pair{fox_url, "two"}}) {
    gallery.request = request_text("GET", url, headers(port, ""));
    bench::LoadResult views;
    std::thread viewer([&] { views = bench::run_load(gallery); });
    report(fmt::format("vault save, while 32 views fetch the picture with {} name{}", name,
                       *name == 'o' ? "" : "s"),
           bench::run_load(vault));
    viewer.join();
    report("the 32 views' fetches meanwhile", views);
  }

  std::printf("\nengine resident memory at the end: %.1f MiB\n", status_kib(proc.pid(), "VmRSS:") / 1024.0);
  proc.signal(SIGINT);
  proc.wait();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
