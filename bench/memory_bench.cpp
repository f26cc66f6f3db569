// The memory store in-process: recall and a full-text listing over 10,000 and 100,000 items
// of mixed projects, with p50 and p95 of many runs; then a remember and a listing in one project
// of 3,000 items whose memory.md is mirrored (`memory_bench file`). Each full-text case is followed by its
// floor: the same SQL statement on the same connection, every row stepped, nothing read. Recall with a kind
// filter that keeps nothing (no episode is of project p3 or of scope user) runs the same candidate query
// without use-count updates, so the difference is their share.
#include <engine_core/memory/memory.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <stdexcept>
#include <utility>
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

// Cases whose name holds this text run; all when empty (`memory_bench list`).
std::string only;

using Case = std::pair<std::string, std::function<void()>>;

// Runs the cases in turn, one run of each per round, so that a case and its floor see the
// same machine; then prints p50 and p95 of each.
void report(int runs, const std::vector<Case>& cases) {
  std::vector<const Case*> picked;
  for (const auto& c : cases)
    if (c.first.find(only) != std::string::npos) picked.push_back(&c);
  std::vector<std::vector<double>> ms(picked.size());
  std::vector<std::vector<double>> cpu(picked.size());
  auto cpu_ms = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
  };
  for (int i = 0; i < runs; ++i)
    for (std::size_t k = 0; k < picked.size(); ++k) {
      auto start = std::chrono::steady_clock::now();
      const auto cpu_start = cpu_ms();
      picked[k]->second();
      cpu[k].push_back(cpu_ms() - cpu_start);
      ms[k].push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  // The CPU time is this thread's alone: a wait for the disk (a flush) is not in it.
  for (std::size_t k = 0; k < picked.size(); ++k) {
    std::sort(ms[k].begin(), ms[k].end());
    std::sort(cpu[k].begin(), cpu[k].end());
    fmt::print("{:<56} p50 {:8.3f} ms   p95 {:8.3f} ms   cpu p50 {:8.3f} ms\n", picked[k]->first,
               ms[k][ms[k].size() / 2], ms[k][ms[k].size() * 95 / 100], cpu[k][cpu[k].size() / 2]);
  }
}
void report(const std::string& name, int runs, const std::function<void()>& op) {
  report(runs, {{name, op}});
}

// Steps every row of `sql` with ?1 and ?2 (or :q) bound as given; nothing is read.
void floor(memory::Store& store, const std::string& sql, const std::optional<std::string>& p1,
           const std::string& q) {
  auto lock = store.lock();
  auto stmt = store.database().prepare(sql);
  if (!stmt) throw std::runtime_error(stmt.error());
  if (int i = stmt->parameter(":q"); i > 0) {
    if (!stmt->bind(i, std::string_view(q))) std::abort();
  } else if (!stmt->bind(1, p1) || !stmt->bind(2, std::string_view(q))) {
    std::abort();
  }
  for (;;) {
    auto row = stmt->step();
    if (!row) throw std::runtime_error(row.error());
    if (!*row) break;
  }
}

// One project of `count` items with its memory.md: each remember adds an item and rewrites the
// file; each listing names the project, so the file is read back (unchanged) first.
void project_file_cases(int count) {
  auto dir = fs::temp_directory_path() / fmt::format("zorvelle-memory-file-bench-{}", count);
  fs::remove_all(dir);
  fs::create_directories(dir / "project");
  const std::string project = (dir / "project").string();
  {
    auto store = memory::Store::open(dir / "memory.db");
    if (!store) throw std::runtime_error(store.error().message);
    {
      auto lock = (*store)->lock();
      auto r = (*store)->database().exec(fmt::format(
          "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
          "INSERT INTO items (id, kind, scope, project, content, tags, app, importance, created_at, "
          "updated_at) SELECT printf('f%011d', i), CASE i % 3 WHEN 0 THEN 'project' WHEN 1 THEN 'skill' ELSE "
          "'episode' END, 'project', '{1}', 'Rule ' || i || ' of the build: run the tests before each "
          "release and keep the notes short', '', 'ide', 3, 1700000000000 + i, 1700000000000 + i FROM n; "
          "COMMIT;",
          count, project));
      if (!r) throw std::runtime_error(r.error());
    }
    if (!(*store)->write_memory_file(project)) std::abort();
    int n = 0;
    report(200, {{fmt::format("remember into a project of {} items (memory.md rewritten)", count),
                  [&] {
                    memory::NewItem item;
                    item.type = "project";
                    item.content = fmt::format("Bench rule {} for the release", n++);
                    item.project = project;
                    item.app = "ide";
                    if (!(*store)->remember(std::move(item))) std::abort();
                  }},
                 {fmt::format("list a project of {} items (memory.md read back, unchanged)", count), [&] {
                    if (!(*store)->list({.project = project})) std::abort();
                  }}});
  }
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) only = argv[1];
  project_file_cases(3'000);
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
    const auto recall_sql = fmt::format(
        "SELECT {}, bm25(items_fts) FROM items_fts JOIN items ON items.rowid = items_fts.rowid WHERE "
        "items_fts "
        "MATCH ?2 AND items.superseded_by IS NULL AND (items.scope = 'user' OR items.project = ?1) ORDER BY "
        "bm25(items_fts) LIMIT 50",
        memory::kItemColumnsQualified);
    report(runs, {{fmt::format("recall, 8 of 50 candidates, {} items", count),
                   recall({.query = "deploy topic42", .project = "/work/p3"})},
                  {fmt::format("  recall floor: its SQL statement alone, {} items", count), [&] {
                     floor(**store, recall_sql, "/work/p3",
                           memory::match_query(memory::search_terms("deploy topic42")));
                   }}});
    report(fmt::format("recall, same candidates, nothing counted, {} items", count), runs,
           recall({.query = "deploy topic42", .types = {"episode"}, .project = "/work/p3"}));
    report(fmt::format("recall, selective terms, {} items", count), runs,
           recall({.query = "topic42 word7", .project = "/work/p3"}));
    report(fmt::format("recall, no search terms, {} items", count), runs, recall({.project = "/work/p3"}));
    const auto release_notes = memory::match_query(memory::search_terms("release notes"));
    report(50, {{fmt::format("list, q \"release notes\", {} items", count),
                 [&] {
                   if (!(*store)->list({.q = "release notes"})) std::abort();
                 }},
                {fmt::format("  list: its former SQL statement alone, {} items", count),
                 [&] {
                   floor(**store,
                         fmt::format(
                             "SELECT {} FROM items_fts JOIN items ON items.rowid = items_fts.rowid WHERE "
                             "items_fts MATCH :q AND items.superseded_by IS NULL ORDER BY items.updated_at "
                             "DESC LIMIT 500",
                             memory::kItemColumnsQualified),
                         std::nullopt, release_notes);
                 }},
                {fmt::format("  list floor: its full-text match alone, {} items", count), [&] {
                   floor(**store, "SELECT rowid FROM items_fts WHERE items_fts MATCH :q", std::nullopt,
                         release_notes);
                 }}});
    report(fmt::format("list, q \"word999\" (100 in 100,000), {} items", count), 50, [&] {
      if (!(*store)->list({.q = "word999"})) std::abort();
    });
    store->reset();
    fs::remove_all(dir);
  }
}
