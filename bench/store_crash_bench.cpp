// Kill -9 over the stores: clients store things through the real engine (memory items into one
// project per round, so one listing shows them all; agents; per-app defaults and the expert
// settings in llm.json) while the engine is killed with SIGKILL after a varying number of
// acknowledged writes; after each restart every write answered 2xx must be there, and no
// store file may be set aside or unreadable.
// Usage: store_crash_bench [rounds] [seed]
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;

constexpr int kMemoryClients = 3, kAgentClients = 2, kDefaultClients = 2;

// What the clients were told was saved.
struct Acknowledged {
  std::mutex mu;
  std::condition_variable grew;
  std::uint64_t count = 0;                                  // 2xx answers over all rounds
  std::map<std::string, std::set<std::string>> memory_ids;  // every item remembered, by project
  std::map<std::string, int> latest;  // per agent / app default / expert: the last value saved
  std::uint64_t refused = 0;          // answers that were neither 2xx nor a dropped connection
  int stopped = 0;                    // clients of the round that have stopped

  std::size_t memory_items() const {
    std::size_t n = 0;
    for (const auto& [project, ids] : memory_ids) n += ids.size();
    return n;
  }

  void saved(const std::function<void()>& note) {
    {
      std::lock_guard lock(mu);
      note();
      ++count;
    }
    grew.notify_all();
  }
};

// The expert's credit limit that stands for the expert client's `n`th write (0.5 to 500).
double credits(int n) { return 0.5 + n / 1000.0; }

// One client's loop for a round: its next write until the engine is gone. A write whose
// connection drops was never acknowledged; later checks accept it stored or not.
void client(const RunningEngine& engine, const std::string& ide_secret, const std::string& project, int kind,
            int me, std::atomic<int>& next_value, Acknowledged& acked) {
  struct Stop {
    Acknowledged& acked;
    ~Stop() {
      {
        std::lock_guard lock(acked.mu);
        ++acked.stopped;
      }
      acked.grew.notify_all();
    }
  } stop{acked};
  for (;;) {
    const int n = ++next_value;
    HttpResponse r;
    try {
      if (kind == 0) {
        r = engine.call_as(ide_secret, "POST", "/engine/v1/memory/remember",
                           json{{"type", "project"},
                                {"content", fmt::format("Client {} rule {} of the crash run", me, n)},
                                {"project", project}}
                               .dump());
      } else if (kind == 1) {
        r = engine.call("PUT", fmt::format("/engine/v1/agents/crash-{}", me),
                        json{{"id", fmt::format("crash-{}", me)},
                             {"name", "Crash"},
                             {"systemPrompt", fmt::format("n={}", n)},
                             {"allowedTools", json::array()},
                             {"color", "c"},
                             {"icon", "i"},
                             {"agentClass", "Developer"}}
                            .dump());
      } else if (kind == 2) {
        r = engine.call(
            "POST", "/engine/v1/llm/app-default",
            json{{"app", fmt::format("crash-{}", me)}, {"choice", fmt::format("local:m-{}", n)}}.dump());
      } else {
        r = engine.call("PUT", "/engine/v1/llm/expert", json{{"maxCredits", credits(n)}}.dump());
      }
    } catch (const std::exception&) {
      return;  // the engine is gone
    }
    if (r.status < 200 || r.status >= 300) {
      std::lock_guard lock(acked.mu);
      ++acked.refused;
      fmt::print(stderr, "client {} (kind {}) answered {}: {}\n", me, kind, r.status, r.body);
      return;
    }
    acked.saved([&] {
      if (kind == 0)
        acked.memory_ids[project].insert(json::parse(r.body).at("id").get<std::string>());
      else if (kind == 1)
        acked.latest[fmt::format("agent crash-{}", me)] = n;
      else if (kind == 2)
        acked.latest[fmt::format("default crash-{}", me)] = n;
      else
        acked.latest["expert"] = n;
    });
  }
}

// Every acknowledged write against what the restarted engine serves; the misses.
std::vector<std::string> missing(const RunningEngine& engine, const std::string& ide_secret,
                                 Acknowledged& acked) {
  std::vector<std::string> lost;
  std::map<std::string, std::set<std::string>> listed;
  {
    std::lock_guard lock(acked.mu);
    for (const auto& [project, ids] : acked.memory_ids) listed[project];
  }
  for (auto& [project, ids] : listed) {
    const auto items =
        json::parse(engine.call_as(ide_secret, "GET", "/engine/v1/memory/items?project=" + project).body);
    for (const auto& item : items.at("items")) ids.insert(item.at("id").get<std::string>());
  }
  auto teams = json::parse(engine.call("GET", "/engine/v1/teams").body);
  auto llm = json::parse(engine.call("GET", "/engine/v1/llm").body);
  auto expert = json::parse(engine.call("GET", "/engine/v1/llm/expert").body);

  std::lock_guard lock(acked.mu);
  for (const auto& [project, ids] : acked.memory_ids)
    for (const auto& id : ids)
      if (!listed[project].contains(id)) lost.push_back("memory item " + id);
  for (const auto& [what, value] : acked.latest) {
    // A later write may have landed before the kill without its answer: at least the last
    // acknowledged value must be there.
    int found = -1;
    if (what.starts_with("agent ")) {
      for (const auto& a : teams.at("agents"))
        if (a.at("id") == what.substr(6))
          found = std::stoi(a.at("systemPrompt").get<std::string>().substr(2));
    } else if (what.starts_with("default ")) {
      auto d = llm.at("appDefaults").find(what.substr(8));
      if (d != llm.at("appDefaults").end())
        found = std::stoi(d->at("choice").at("model").get<std::string>().substr(2));
    } else {
      found = static_cast<int>(std::lround((expert.at("maxCredits").get<double>() - credits(0)) * 1000));
    }
    if (found < value) lost.push_back(fmt::format("{}: {} saved, {} served", what, value, found));
  }
  return lost;
}

// Store files set aside or that do not read.
std::vector<std::string> damaged(const fs::path& home) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(home))
    if (e.path().extension() == ".bad") out.push_back("set aside: " + e.path().string());
  const fs::path data = home / ".zorvelle";
  for (const fs::path& file : {data / "teams.json", data / "engine" / "llm.json"})
    if (fs::exists(file) && !json::accept(read_file(file))) out.push_back("does not parse: " + file.string());
  const fs::path db = data / "engine" / "memory" / "memory.db";
  sqlite3* handle = nullptr;
  std::string verdict;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* check = nullptr;
    if (sqlite3_prepare_v2(handle, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
        sqlite3_step(check) == SQLITE_ROW)
      verdict = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
    sqlite3_finalize(check);
  }
  sqlite3_close(handle);
  if (verdict != "ok") out.push_back("memory.db integrity: " + verdict);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1u;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> writes_before_kill(5, 80);

  const fs::path home = make_temp_dir("zorvelle-crash-");
  const std::string ide_secret = register_client(home, "ide");

  Acknowledged acked;
  std::vector<std::atomic<int>> values(kMemoryClients + kAgentClients + kDefaultClients + 1);
  std::size_t lost_total = 0, damaged_total = 0;
  for (int round = 1; round <= rounds; ++round) {
    const fs::path project = home / "work" / fmt::format("app-{}", round);
    fs::create_directories(project);
    std::uint64_t kill_at = 0;
    {
      auto engine = std::make_unique<RunningEngine>(home);
      {
        std::lock_guard lock(acked.mu);
        kill_at = acked.count + static_cast<std::uint64_t>(writes_before_kill(rng));
        acked.stopped = 0;
      }
      std::vector<std::thread> clients;
      int me = 0;
      auto add = [&](int kind, int count) {
        for (int i = 0; i < count; ++i, ++me)
          clients.emplace_back(client, std::cref(*engine), std::cref(ide_secret), project.string(), kind, me,
                               std::ref(values[me]), std::ref(acked));
      };
      add(0, kMemoryClients);
      add(1, kAgentClients);
      add(2, kDefaultClients);
      add(3, 1);
      {
        std::unique_lock lock(acked.mu);
        acked.grew.wait(lock, [&] {
          return acked.count >= kill_at || acked.refused > 0 ||
                 acked.stopped == static_cast<int>(clients.size());
        });
      }
      engine->process().signal(SIGKILL);
      for (auto& t : clients) t.join();
      engine->process().wait();
    }
    RunningEngine restarted(home);
    auto lost = missing(restarted, ide_secret, acked);
    auto bad = damaged(home);
    for (const auto& l : lost) fmt::print(stderr, "round {}: lost {}\n", round, l);
    for (const auto& b : bad) fmt::print(stderr, "round {}: {}\n", round, b);
    lost_total += lost.size();
    damaged_total += bad.size();
    std::lock_guard lock(acked.mu);
    fmt::print("round {}: killed after {} acknowledged writes in all; {} memory items checked\n", round,
               acked.count, acked.memory_items());
  }
  std::lock_guard lock(acked.mu);
  const bool held = lost_total == 0 && damaged_total == 0 && acked.refused == 0;
  if (held)
    fs::remove_all(home);
  else
    fmt::print(stderr, "the data is kept in {}\n", home.string());
  fmt::print(
      "| rounds | acknowledged writes checked | memory items | refused | lost | files set aside or damaged "
      "|\n"
      "|---|---|---|---|---|---|\n| {} | {} | {} | {} | {} | {} |\n",
      rounds, acked.count, acked.memory_items(), acked.refused, lost_total, damaged_total);
  return held ? 0 : 1;
}
