// The library scan over 100,000 picture records in 100 date folders, with the page cache
// warm: a full scan (the cache dropped first), a cached `all`, a lookup by id, and the
// resident memory the cached list holds.
#include "picture_records.hpp"

#include <engine_core/library/library.hpp>

#include <fmt/format.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace library = engine_core::library;

namespace {

constexpr int kFolders = 100;
constexpr int kPerFolder = 1000;

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

void report(const std::string& name, int runs, const std::function<void()>& op) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    op();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  fmt::print("{:<44} p50 {:10.4f} ms   max {:10.4f} ms   ({} runs)\n", name, ms[ms.size() / 2], ms.back(),
             runs);
}

}  // namespace

int main() {
  auto root = fs::temp_directory_path() / "zorvelle-library-bench";
  if (!fs::exists(root / "images")) {
    fmt::print("laying out {} records in {} folders under {}\n", kFolders * kPerFolder, kFolders,
               root.string());
    bench::lay_out_pictures(root, kFolders, kPerFolder);
  }
  // A clock that stands still: the cached list stays fresh for the whole run.
  auto lib = library::Library::at(root, {}, std::make_shared<platform::FakeClock>());

  // Freed memory handed back first, so the difference is what the list holds.
  ::malloc_trim(0);
  const long before = rss_kib();
  const auto heap_before = ::mallinfo2().uordblks;
  auto held = lib->all();
  ::malloc_trim(0);
  const long after = rss_kib();
  const auto heap_after = ::mallinfo2().uordblks;
  fmt::print("items listed: {}\n", held->size());
  fmt::print("resident memory of the cached list: {:.1f} MiB ({} KiB before, {} KiB after)\n",
             (after - before) / 1024.0, before, after);
  fmt::print("heap in use by the cached list: {:.1f} MiB, {} bytes an item\n",
             (heap_after - heap_before) / 1048576.0, (heap_after - heap_before) / held->size());

  report("full scan (cache dropped first)", 5, [&] {
    lib->invalidate();
    if (lib->all()->size() != held->size()) std::abort();
  });
  (void)lib->all();
  report("cached all", 10000, [&] {
    if (lib->all()->empty()) std::abort();
  });
  report("get of the oldest item (cached list)", 1000, [&] {
    if (!lib->get("image:img-000000")) std::abort();
  });
  report("list with q \"number 999\" (cached list)", 20, [&] {
    if (lib->list(std::nullopt, std::nullopt, std::string_view("number 999")).items.empty()) std::abort();
  });
  return 0;
}
