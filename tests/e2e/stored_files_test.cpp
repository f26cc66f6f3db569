// The engine's files against a data folder something else has been at: links planted at the
// temporary names, temporary files a crash left, folders made open to every user, writes the
// disk does not take.
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace test_support;

using nlohmann::json;

fs::path with_tmp(const fs::path& p) { return fs::path(p.string() + ".tmp"); }

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every store writes through a temporary file of its own: a link planted at its name is
// replaced, and what it points to stays as it was, byte for byte.
TEST(StoredFiles, ALinkAtATemporaryNameIsNeverWrittenThrough) {
  TempHome home;
  const fs::path root = home.data_root(), engine_dir = root / "engine";
  struct Case {
    std::string what, method, target, body;
    std::vector<fs::path> files;
  } cases[] = {
      {"teams", "PUT", "/engine/v1/agents/scout",
       R"({"id":"scout","name":"Scout","systemPrompt":"Look.","allowedTools":[],"color":"#fff","icon":"Eye",)"
       R"("agentClass":"Scout","enableSmallTalk":false})",
       {root / "teams.json"}},
      {"vault and secure storage", "PUT", "/engine/v1/vault/API_KEY", R"({"value":"k-123-secret"})",
       {root / "airdock" / "vault.json", home.path() / ".local" / "share" / "zorvelle-secrets" / "secrets.json"}},
      {"bot plan", "PUT", "/engine/v1/airdock/bots/gold", R"({"id":"gold","name":"Gold"})",
       {root / "airdock" / "bots" / "gold" / "plan.json", root / "airdock" / "bots" / "gold" / "state.json"}},
      {"brand", "PUT", "/engine/v1/brands/acme", R"({"id":"acme","name":"Acme","colors":{}})",
       {root / "design-systems" / "acme.json"}},
      {"llm.json", "PUT", "/engine/v1/llm/expert", R"({"maxCalls":3})", {engine_dir / "llm.json"}},
      {"notifications", "PUT", "/engine/v1/notifications", R"({"enabled":false})",
       {engine_dir / "notifications.json"}},
      {"appearance", "PUT", "/engine/v1/appearance", R"({"theme":"light"})", {engine_dir / "appearance.json"}},
      {"setup", "POST", "/engine/v1/setup/done", R"({"path":"cloud"})", {engine_dir / "setup.json"}},
      {"web.json", "PUT", "/engine/v1/web/settings", R"({"access":"on"})", {engine_dir / "web.json"}},
  };
  const fs::path outside = home.path() / "outside";
  fs::create_directories(outside);
  int n = 0;
  for (const auto& c : cases)
    for (const auto& file : c.files) {
      const fs::path target = outside / std::to_string(n++);
      write_file(target, "not the engine's");
      fs::create_directories(file.parent_path());
      fs::create_symlink(target, with_tmp(file));
    }
  RunningEngine engine(home.path());
  n = 0;
  for (const auto& c : cases) {
    auto r = engine.call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 200) << c.what << ": " << r.body;
    for (const auto& file : c.files) {
      EXPECT_EQ(read_file(outside / std::to_string(n++)), "not the engine's") << c.what << ": " << file;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << c.what << ": " << file;
      EXPECT_EQ(mode_of(file), 0600u) << c.what << ": " << file;
      EXPECT_FALSE(fs::exists(fs::symlink_status(with_tmp(file)))) << c.what << ": " << file;
    }
  }
}

// At start the engine's own folders become private whatever their mode was, and the
// temporary files a crash left among creations and brands are gone; their files stay.
TEST(StoredFiles, StartMakesOwnFoldersPrivateAndClearsLeftovers) {
  TempHome home;
  const fs::path root = home.data_root();
  const std::vector<fs::path> folders = {root, root / "engine", root / "airdock", root / "engine" / "memory",
                                         root / "studio", root / "design-systems"};
  for (const auto& f : folders) {
    fs::create_directories(f);
    fs::permissions(f, fs::perms(0755));
  }
  const std::vector<fs::path> leftovers = {root / "studio" / "models" / "m1.json.tmp",
                                           root / "studio" / "models" / "m1.glb.tmp",
                                           root / "design-systems" / "acme.json.tmp",
                                           root / "design-systems" / "acme" / "assets" / "logo.png.tmp"};
  const std::vector<fs::path> kept = {root / "studio" / "models" / "m1.json", root / "design-systems" / "acme.json"};
  for (const auto& p : leftovers) {
    fs::create_directories(p.parent_path());
    write_file(p, "half");
  }
  for (const auto& p : kept) write_file(p, "{}");

  RunningEngine engine(home.path());
  ASSERT_EQ(engine.call("GET", "/engine/v1/status").status, 200);  // start-up is over
  for (const auto& f : folders) EXPECT_EQ(mode_of(f), 0700u) << f;
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_EQ(read_file(p), "{}") << p;
}

// One write of each store, with what it changes as the engine serves it.
struct StoreWrite {
  std::string what;
  fs::path file;  // its temporary name is "<file>.tmp"
  std::function<HttpResponse(const RunningEngine&)> write;
  std::function<json(const RunningEngine&)> served;
};

json answer(const HttpResponse& r) { return json::parse(r.body, nullptr, false); }

std::vector<StoreWrite> store_writes(const TempHome& home) {
  const fs::path root = home.data_root(), engine = root / "engine";
  auto get = [](std::string target, std::string pointer = "") {
    return [target, pointer](const RunningEngine& e) {
      auto body = answer(e.call("GET", target));
      return pointer.empty() ? body : body.value(json::json_pointer(pointer), json());
    };
  };
  auto call = [](std::string method, std::string target, std::string body = "") {
    return [method, target, body](const RunningEngine& e) { return e.call(method, target, body); };
  };
  auto titles = [](const RunningEngine& e) {
    json out = json::array();
    const auto list = answer(e.call("GET", "/engine/v1/library"));
    for (const auto& item : list["items"]) out.push_back(item["title"]);
    return out;
  };
  auto bot = [](std::string id, std::string name) {
    return json{{"id", id}, {"name", name}, {"steps", json::array({{{"id", "n"}, {"type", "notify"}, {"text", "hi"}}})}}
        .dump();
  };
  auto bot_served = [](std::string id) {
    return [id](const RunningEngine& e) {
      auto plan = answer(e.call("GET", "/engine/v1/airdock/bots/" + id))["plan"];
      return json{plan["name"], plan["version"], answer(e.call("GET", "/engine/v1/airdock/bots/" + id + "/versions"))};
    };
  };
  auto server_names = [](const RunningEngine& e) {
    json out = json::array();
    const auto list = answer(e.call("GET", "/engine/v1/mcp/servers"));
    for (const auto& row : list["servers"]) out.push_back(row["name"]);
    return out;
  };
  // Both the bot's own answer and the bot list.
  auto launched = [](std::string id) {
    return [id](const RunningEngine& e) {
      return json{answer(e.call("GET", "/engine/v1/airdock/bots/" + id))["status"]["launched"],
                  answer(e.call("GET", "/engine/v1/airdock/bots"))};
    };
  };
  const std::string registered = (home.path() / "outside" / "a.txt").string();
  return {
      {"library: register", root / "library" / "index.json",
       call("POST", "/engine/v1/library", json{{"path", registered}, {"title", "A"}}.dump()), titles},
      {"library: delete", root / "library" / "index.json",
       [](const RunningEngine& e) {
         std::string id;
         const auto list = answer(e.call("GET", "/engine/v1/library"));
         for (const auto& item : list["items"])
           if (item["title"] == "B") id = item["id"];
         return e.call("DELETE", "/engine/v1/library/" + id);
       },
       titles},
      {"vault", root / "airdock" / "vault.json", call("PUT", "/engine/v1/vault/NEW_KEY", R"({"value":"n"})"),
       get("/engine/v1/vault")},
      {"vault: delete", root / "airdock" / "vault.json", call("DELETE", "/engine/v1/vault/OLD_KEY"),
       get("/engine/v1/vault")},
      {"secret store", home.path() / ".local" / "share" / "zorvelle-secrets" / "secrets.json",
       call("PUT", "/engine/v1/vault/OLD_KEY", R"({"value":"changed"})"), get("/engine/v1/vault")},
      {"bot plan", root / "airdock" / "bots" / "gold" / "plan.json",
       call("PUT", "/engine/v1/airdock/bots/gold", bot("gold", "Gold II")), bot_served("gold")},
      {"bot state", root / "airdock" / "bots" / "silver" / "state.json",
       call("PUT", "/engine/v1/airdock/bots/silver", bot("silver", "Silver II")), bot_served("silver")},
      {"bot launch", root / "airdock" / "bots" / "bronze" / "state.json",
       call("POST", "/engine/v1/airdock/bots/bronze/launch"), launched("bronze")},
      {"phone", engine / "phone.json", call("POST", "/engine/v1/phone/enabled", R"({"enabled":true})"),
       get("/engine/v1/phone", "/enabled")},
      {"teams", root / "teams.json",
       call("PUT", "/engine/v1/agents/scout",
            R"({"id":"scout","name":"Scout","systemPrompt":"Look.","allowedTools":[],"color":"#fff","icon":"Eye",)"
            R"("agentClass":"Scout","enableSmallTalk":false})"),
       get("/engine/v1/teams")},
      {"llm.json", engine / "llm.json", call("PUT", "/engine/v1/llm/expert", R"({"maxCalls":3})"),
       get("/engine/v1/llm/expert")},
      {"notifications", engine / "notifications.json",
       call("PUT", "/engine/v1/notifications", R"({"enabled":false})"), get("/engine/v1/notifications")},
      {"appearance", engine / "appearance.json", call("PUT", "/engine/v1/appearance", R"({"theme":"light"})"),
       get("/engine/v1/appearance")},
      {"setup", engine / "setup.json", call("POST", "/engine/v1/setup/done", R"({"path":"cloud"})"),
       get("/engine/v1/setup")},
      {"memory settings", engine / "memory.json",
       call("PUT", "/engine/v1/memory/settings", R"({"enabled":false})"), get("/engine/v1/memory/settings")},
      {"library backup", engine / "library-sync.json",
       call("POST", "/engine/v1/library/sync", R"({"enabled":true})"), get("/engine/v1/library/sync", "/enabled")},
      {"web.json", engine / "web.json", call("PUT", "/engine/v1/web/settings", R"({"access":"on"})"),
       get("/engine/v1/web/settings")},
      {"mcp.json", root / "mcp.json",
       call("POST", "/engine/v1/mcp/servers",
            json{{"name", "quiet"}, {"config", {{"command", "true"}, {"disabled", true}}}}.dump()),
       server_names},
  };
}

// What each store's write changes first, so that the failed writes have something to keep.
void lay_out_stores(const TempHome& home, const RunningEngine& e) {
  fs::create_directories(home.path() / "outside");
  write_file(home.path() / "outside" / "b.txt", "b");
  write_file(home.path() / "outside" / "a.txt", "a");
  const std::string steps = R"("steps":[{"id":"n","type":"notify","text":"hi"}])";
  for (auto [method, target, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/engine/v1/library", json{{"path", (home.path() / "outside" / "b.txt").string()}, {"title", "B"}}.dump()},
           {"PUT", "/engine/v1/vault/OLD_KEY", R"({"value":"o"})"},
           {"PUT", "/engine/v1/airdock/bots/gold", R"({"id":"gold","name":"Gold",)" + steps + "}"},
           {"PUT", "/engine/v1/airdock/bots/silver", R"({"id":"silver","name":"Silver",)" + steps + "}"},
           {"PUT", "/engine/v1/airdock/bots/bronze", R"({"id":"bronze","name":"Bronze",)" + steps + "}"}})
    ASSERT_EQ(e.call(method, target, body).status, 200) << target;
}

// A write the disk does not take (a folder at its temporary name stands for a full disk)
// answers 500 with what failed, says so in the engine log, and changes nothing the engine
// serves, then or after a restart. The start clears the folder, and the same write goes through.
TEST(StoredFiles, AWriteTheDiskDoesNotTakeAnswers500AndChangesNothing) {
  TempHome home;
  const auto writes = store_writes(home);
  const fs::path log = home.data_root() / "engine" / "logs" / "engine.log";
  std::vector<json> before;
  {
    RunningEngine engine(home.path());
    lay_out_stores(home, engine);
    for (const auto& w : writes) before.push_back(w.served(engine));
    for (const auto& w : writes) fs::create_directories(with_tmp(w.file));
    for (std::size_t i = 0; i < writes.size(); ++i) {
      const auto& w = writes[i];
      const std::size_t logged = read_file(log).size();
      auto r = w.write(engine);
      EXPECT_EQ(r.status, 500) << w.what << ": " << r.body;
      const auto message = answer(r)["error"].value("message", "");
      EXPECT_NE(message.find("Is a directory"), std::string::npos) << w.what << ": " << r.body;
      EXPECT_NE(read_file(log).substr(logged).find(message), std::string::npos) << w.what << ": " << message;
      EXPECT_EQ(w.served(engine), before[i]) << w.what;
    }
  }
  RunningEngine engine(home.path());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].served(engine), before[i]) << writes[i].what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(with_tmp(writes[i].file)))) << writes[i].what;
  }
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const auto& w = writes[i];
    auto r = w.write(engine);
    EXPECT_EQ(r.status, 200) << w.what << ": " << r.body;
    EXPECT_NE(w.served(engine), before[i]) << w.what;
  }
}

// Grounding is the way to stop a bot: one whose state the disk does not take is still
// grounded until the engine restarts, and the answer says it was not saved.
TEST(StoredFiles, AGroundTheDiskDoesNotTakeStillStopsTheBot) {
  TempHome home;
  const fs::path bots = home.data_root() / "airdock" / "bots";
  RunningEngine engine(home.path());
  const std::string steps = R"("steps":[{"id":"n","type":"notify","text":"hi"}])";
  for (const std::string id : {"copper", "tin"}) {
    ASSERT_EQ(engine.call("PUT", "/engine/v1/airdock/bots/" + id, R"({"id":")" + id + R"(","name":"B",)" + steps + "}")
                  .status,
              200);
    ASSERT_EQ(engine.call("POST", "/engine/v1/airdock/bots/" + id + "/launch").status, 200);
    fs::create_directories(with_tmp(bots / id / "state.json"));
  }
  auto launched = [&](const std::string& id) {
    return answer(engine.call("GET", "/engine/v1/airdock/bots/" + id))["status"]["launched"];
  };
  auto one = engine.call("POST", "/engine/v1/airdock/bots/copper/ground");
  EXPECT_EQ(one.status, 500) << one.body;
  EXPECT_NE(answer(one)["error"].value("message", "").find("Is a directory"), std::string::npos) << one.body;
  EXPECT_EQ(launched("copper"), false);
  auto all = engine.call("POST", "/engine/v1/airdock/ground-all");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(answer(all)["grounded"], 1);
  EXPECT_EQ(launched("tin"), false);
  EXPECT_NE(read_file(home.data_root() / "engine" / "logs" / "engine.log").find("tin grounded but not saved"),
            std::string::npos);
}

// Whatever a crash or a hand left at a store's temporary name, a file, a link, an empty or a
// full folder, is gone at the next start (a full folder set aside as ".bad"), and every store writes.
// Beside a project's memory file, what the engine's rewrite left may hold the person's save: it is
// set aside, and the person's own files there are theirs.
TEST(StoredFiles, NothingLeftAtATemporaryNameBlocksAStore) {
  TempHome home;
  const auto writes = store_writes(home);
  // Memory files are the projects' own: two of them, one touched again after the restart.
  const fs::path leftover = ".zorvelle/.memory.md.0123456789ab.engine-tmp";
  const fs::path projects[] = {home.path() / "p1", home.path() / "p2"};
  auto remember = [&](const RunningEngine& e, const fs::path& project) {
    return e.call("POST", "/engine/v1/memory/remember",
                  json{{"type", "project"}, {"content", "Use tabs."}, {"project", project.string()}}.dump());
  };
  {
    RunningEngine engine(home.path());
    lay_out_stores(home, engine);
    for (const auto& p : projects) {
      fs::create_directories(p);
      ASSERT_EQ(remember(engine, p).status, 200) << p;
    }
  }
  for (const auto& p : projects) {
    write_file(p / leftover, "half");
    write_file(p / ".zorvelle" / "memory.md.tmp", "the person's own");
  }
  const fs::path outside = home.path() / "outside" / "target";
  write_file(outside, "not the engine's");
  std::vector<fs::path> full;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const fs::path tmp = with_tmp(writes[i].file);
    if (fs::exists(fs::symlink_status(tmp))) continue;  // two writes of one file
    fs::create_directories(tmp.parent_path());
    switch (i % 4) {
      case 0: write_file(tmp, "half"); break;
      case 1: fs::create_symlink(outside, tmp); break;
      case 2: fs::create_directories(tmp); break;
      default:
        fs::create_directories(tmp);
        write_file(tmp / "inside", "kept");
        full.push_back(tmp);
    }
  }
  RunningEngine engine(home.path());
  // Before the memory settings' write turns memory off.
  EXPECT_EQ(remember(engine, projects[0]).status, 200);
  for (const auto& p : projects) {
    EXPECT_FALSE(fs::exists(p / leftover)) << p;
    EXPECT_EQ(read_file(p.string() + "/" + leftover.string() + ".bad"), "half") << p;
    EXPECT_EQ(read_file(p / ".zorvelle" / "memory.md.tmp"), "the person's own") << p;
  }
  for (const auto& w : writes) {
    auto r = w.write(engine);
    EXPECT_EQ(r.status, 200) << w.what << ": " << r.body;
    EXPECT_FALSE(fs::exists(fs::symlink_status(with_tmp(w.file)))) << w.what;
  }
  EXPECT_EQ(read_file(outside), "not the engine's");
  for (const auto& tmp : full) EXPECT_EQ(read_file(tmp.string() + ".bad/inside"), "kept") << tmp;
}

// The settings routes answer a write the disk does not take with the system's own words, as
// their callers know them (with the error number where the routes' own family gives it); what
// could not be saved goes to the engine log.
TEST(StoredFiles, SettingsRoutesAnswerAFailedWriteWithTheSystemsWords) {
  TempHome home;
  const fs::path engine_dir = home.data_root() / "engine", log = engine_dir / "logs" / "engine.log";
  struct Case {
    std::string file, method, target, body, message, logged;
  } cases[] = {
      {"notifications.json", "PUT", "/engine/v1/notifications", R"({"enabled":false})", "Is a directory",
       "notifications: Could not save the notification settings: Is a directory"},
      {"setup.json", "POST", "/engine/v1/setup/done", R"({"path":"cloud"})", "Is a directory",
       "setup: Could not save the setup state: Is a directory"},
      {"web.json", "PUT", "/engine/v1/web/settings", R"({"access":"on"})", "Is a directory",
       "web: Could not save the web access setting: Is a directory"},
      {"memory.json", "PUT", "/engine/v1/memory/settings", R"({"enabled":false})", "Is a directory",
       "memory: Could not save the memory settings: Is a directory"},
      {"appearance.json", "PUT", "/engine/v1/appearance", R"({"theme":"light"})",
       "Is a directory (os error 21)",
       "appearance: Could not save the appearance: Is a directory (os error 21)"},
      {"library-sync.json", "POST", "/engine/v1/library/sync", R"({"enabled":true})",
       "Is a directory (os error 21)",
       "library backup: Could not save the backup settings: Is a directory (os error 21)"},
  };
  RunningEngine engine(home.path());
  ASSERT_EQ(engine.call("GET", "/engine/v1/status").status, 200);  // start-up cleared the leftovers
  for (const auto& c : cases) {
    fs::create_directories(engine_dir / (c.file + ".tmp"));
    auto r = engine.call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 500) << c.target;
    EXPECT_EQ(answer(r), (json{{"error", {{"code", "save_failed"}, {"message", c.message}}}})) << c.target;
    EXPECT_NE(read_file(log).find(" " + c.logged + "\n"), std::string::npos) << c.logged;
    EXPECT_FALSE(fs::exists(engine_dir / c.file)) << c.target;
  }
}

// The secret store damaged again (by a disk, or by hand) is set aside again under a name of its
// own: the first copy, perhaps the only one of the user's secrets, stays byte for byte.
TEST(StoredFiles, ASecretStoreSetAsideTwiceKeepsBothCopies) {
  TempHome home;
  const fs::path folder = home.path() / ".local" / "share" / "zorvelle-secrets";
  const fs::path secrets = folder / "secrets.json";
  const std::string log = (home.data_root() / "engine" / "logs" / "engine.log").string();
  const std::string first = std::string(R"({"zorvelle-airdock":{"A":"the only copy")") + '\0' + "\xff";
  const std::string second = "[\"damaged again\"]\n";
  RunningEngine engine(home.path());
  ASSERT_EQ(engine.call("PUT", "/engine/v1/vault/A", R"({"value":"a"})").status, 200);
  write_file(secrets, first);
  ASSERT_EQ(engine.call("PUT", "/engine/v1/vault/B", R"({"value":"b"})").status, 200);
  write_file(secrets, second);
  ASSERT_EQ(engine.call("PUT", "/engine/v1/vault/C", R"({"value":"c"})").status, 200);
  EXPECT_EQ(read_file(folder / "secrets.json.bad"), first);
  EXPECT_EQ(read_file(folder / "secrets.json.2.bad"), second);
  EXPECT_EQ(json::parse(read_file(secrets)), (json{{"zorvelle-airdock", {{"C", "c"}}}}));
  for (const char* kept : {"kept as secrets.json.bad,", "kept as secrets.json.2.bad,"})
    EXPECT_NE(read_file(log).find(kept), std::string::npos) << kept;
}

}  // namespace
