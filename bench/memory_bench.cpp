// The memory store in-process: recall and a full-text listing over 10,000 and 100,000 items
// of mixed projects, with p50 and p95 of many runs. Recall with a kind filter that keeps
// nothing (no episode is of project p3 or of scope user) runs the same candidate query without use-count
// updates, so the difference is their share.
#include <engine_core/memory/memory.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;
namespace memory = engine_core::memory;

namespace {

void fill(memory::Store& store, int count) {
  auto lock = store.lock();
  auto r = store.database().exec(fmt::format(
      "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
      "INSERT INTO items (id, kind, scope, project, content, tags, importance, created_at, updated_at, uses) "
      "SELECT printf('b%011d', i), CASE i % 4 WHEN 0 THEN 'project' WHEN 1 THEN 'user' WHEN 2 THEN 'episode' "
      "ELSE 'skill' END, CASE i % 4 WHEN 1 THEN 'user' ELSE 'project' END, "
      "CASE i % 4 WHEN 1 THEN NULL ELSE '/work/p' || (i % 20) END, "
      "'Item ' || i || ' about topic' || (i % 300) || ' deploy build test release notes word' || (i % 1000), "
      "'tag' || (i % 7), 1 + i % 5, 1700000000000 + i, 1700000000000 + i, i % 30 FROM n; COMMIT;",
      count));
  if (!r) throw std::runtime_error(r.error());
}

void report(const std::string& name, int runs, const std::function<void()>& op) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    op();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  fmt::print("{:<52} p50 {:8.3f} ms   p95 {:8.3f} ms\n", name, ms[ms.size() / 2], ms[ms.size() * 95 / 100]);
}

}  // namespace

int main() {
  for (int count : {10'000, 100'000}) {
    auto dir = fs::temp_directory_path() / fmt::format("zorvelle-memory-bench-{}", count);
    fs::remove_all(dir);
    auto store = memory::Store::open(dir / "memory.db");
    if (!store) throw std::runtime_error(store.error().message);
    fill(**store, count);
    const int runs = 300;
    auto recall = [&](memory::RecallQuery q) {
      return [&store, q] {
        if (!(*store)->recall(q)) std::abort();
      };
    };
    report(fmt::format("recall, 8 of 50 candidates, {} items", count), runs,
           recall({.query = "deploy topic42", .project = "/work/p3"}));
    report(fmt::format("recall, same candidates, nothing counted, {} items", count), runs,
           recall({.query = "deploy topic42", .types = {"episode"}, .project = "/work/p3"}));
    report(fmt::format("recall, selective terms, {} items", count), runs,
           recall({.query = "topic42 word7", .project = "/work/p3"}));
    report(fmt::format("recall, no search terms, {} items", count), runs, recall({.project = "/work/p3"}));
    report(fmt::format("list, q \"release notes\", {} items", count), 50, [&] {
      if (!(*store)->list({.q = "release notes"})) std::abort();
    });
    store->reset();
    fs::remove_all(dir);
  }
}
