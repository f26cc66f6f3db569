// The memory routes, black-box: the real binary with its own HOME, port and a project folder.
#include "memory_apps.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;
using nlohmann::ordered_json;

const std::string kFileHead =
    "# Project memory\n\nZorvelle keeps this file in sync with what its agents remember about this project. "
    "You can "
    "edit, add or delete lines here: agents see the change the next time they look something up. One item "
    "per "
    "line; keep the `<!-- m:... -->` markers at the end of lines.\n";

class MemoryE2E : public memory_e2e::MemoryApps {
 protected:
  fs::path engine_dir() const { return home_ / ".zorvelle" / "engine"; }
  fs::path memory_file() const { return fs::path(project_) / ".zorvelle" / "memory.md"; }
};

std::string item_line(const json& item) {
  return "- " + item["content"].get<std::string>() + " <!-- m:" + item["id"].get<std::string>() + " -->\n";
}

}  // namespace

TEST_F(MemoryE2E, FirstRememberCreatesTheStoreAndTheProjectFile) {
  start();
  EventReader events(*engine_);
  EXPECT_FALSE(fs::exists(engine_dir() / "memory"));
  auto r = remember({{"type", "rule"},
                     {"content", "  Use   tabs\n\nfor indentation  "},
                     {"project", project_ + "/"},
                     {"tags", {"Style"}},
                     {"app", "other"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(fs::exists(engine_dir() / "memory" / "memory.db"));
  auto item = ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : item.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "scope", "project", "content", "tags", "app", "run",
                                            "agent", "importance", "createdAt", "updatedAt", "lastUsedAt",
                                            "uses", "supersedes", "supersededBy"}));
  EXPECT_EQ(item["app"], "ide");
  EXPECT_EQ(item["type"], "project");
  EXPECT_EQ(item["scope"], "project");
  EXPECT_EQ(item["project"], project_);
  EXPECT_EQ(item["content"], "Use tabs for indentation");
  EXPECT_EQ(item["tags"], ordered_json({"style"}));
  EXPECT_EQ(item["run"], nullptr);
  EXPECT_EQ(item["lastUsedAt"], nullptr);
  auto e = events.next_of({"memory.changed"});
  EXPECT_EQ(e.data, (json{{"project", project_}}));
  // The head, the version line of this write, then the sections.
  const auto text = read_file(memory_file());
  const auto version_end = text.find('\n', kFileHead.size()) + 1;
  EXPECT_TRUE(std::regex_match(
      text.substr(kFileHead.size(), version_end - kFileHead.size()),
      std::regex(
          "<!-- version [0-9]+: Zorvelle uses this line to merge your saves; leave it as it is -->\n")))
      << text;
  EXPECT_EQ(text.substr(0, kFileHead.size()), kFileHead);
  EXPECT_EQ(text.substr(version_end), "\n## Rules and decisions\n\n" + item_line(json::parse(r.body)) +
                                          "\n## Recipes\n\n_Nothing yet._\n\n## History\n\n_Nothing yet._\n");
}

TEST_F(MemoryE2E, RefusalsStoreNothingAndEmitNothing) {
  start();
  auto elsewhere = home_ / "work" / "other";
  fs::create_directories(elsewhere);
  auto foreign =
      remembered({{"type", "project"}, {"content", "Elsewhere rule"}, {"project", elsewhere.string()}});
  EventReader events(*engine_);
  const std::string empty =
      "Nothing to remember: the text is empty or held only secrets, which are never stored.";
  const std::vector<std::tuple<json, std::string>> refused = {
      {{{"content", "No type here"}}, "type is project, user, episode or skill."},
      {{{"type", "project"}, {"content", "x y z"}, {"project", "src/app"}},
       "project must be the absolute path of the project folder."},
      {{{"type", "project"}, {"content", " \n\t "}}, empty},
      {{{"type", "project"},
        {"content", "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIB\n-----END RSA PRIVATE KEY-----"}},
       empty},
      {{{"type", "project"}, {"content", std::string(1001, 'a')}},
       "Keep a memory item short (at most 1000 characters): one rule, decision or fact per item."},
      {{{"type", "project"}, {"content", "Replace it"}, {"project", project_}, {"supersedes", foreign["id"]}},
       "supersedes: there is no item with this id in the same project."},
  };
  for (const auto& [body, message] : refused) {
    auto r = remember(body);
    EXPECT_EQ(r.status, 400) << message;
    EXPECT_EQ(r.body, error_body("invalid_request", message));
  }
  for (const char* importance : {"-1", "256", "2.5"}) {
    auto r = as_ide("POST", "/engine/v1/memory/remember",
                    std::string(R"({"type":"project","content":"abc","importance":)") + importance + "}");
    EXPECT_EQ(r.status, 422) << importance;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize the JSON body into the target type")) << r.body;
  }
  auto plain =
      as_ide("POST", "/engine/v1/memory/remember", R"({"type":"project","content":"abc"})", "text/plain");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
  EXPECT_FALSE(fs::exists(memory_file()));

  // 1000 two-byte characters pass; its event is the first one since the refusals.
  std::string accents;
  for (int i = 0; i < 1000; ++i) accents += "é";
  auto long_item = remembered({{"type", "project"}, {"content", accents}});
  EXPECT_EQ(long_item["content"], accents);
  EXPECT_EQ(events.next_of({"memory.changed"}).data, (json{{"project", nullptr}}));
}

TEST_F(MemoryE2E, DuplicatesScopesAndSupersedes) {
  start();
  auto first = remembered(
      {{"type", "project"}, {"content", "Run the tests first"}, {"project", project_}, {"importance", 2}});
  auto again = remembered(
      {{"type", "decision"}, {"content", "run  THE tests first"}, {"project", project_}, {"importance", 4}});
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_GE(again["updatedAt"].get<std::int64_t>(), first["updatedAt"].get<std::int64_t>());
  EXPECT_EQ(again["importance"], 4);

  auto user = remembered({{"type", "user"}, {"content", "Prefers short answers"}, {"project", project_}});
  EXPECT_EQ(user["scope"], "user");
  EXPECT_EQ(user["project"], nullptr);
  EXPECT_EQ(read_file(memory_file()).find("short answers"), std::string::npos);

  auto newer = remembered({{"type", "project"},
                           {"content", "Run the tests and the linter first"},
                           {"project", project_},
                           {"supersedes", first["id"]}});
  EXPECT_EQ(newer["supersedes"], first["id"]);
  // The older one now names the newer: remembering it again makes a new item, not a refresh.
  auto file = read_file(memory_file());
  EXPECT_NE(file.find(item_line(newer)), std::string::npos);
  EXPECT_EQ(file.find("Run the tests first"), std::string::npos);
  auto revived = remembered({{"type", "project"}, {"content", "Run the tests first"}, {"project", project_}});
  EXPECT_NE(revived["id"], first["id"]);
}

TEST_F(MemoryE2E, UnopenableStoreAnswersStorageUntilItCanOpen) {
  fs::create_directories(engine_dir());
  write_file(engine_dir() / "memory", "a file where the folder goes");
  start();
  auto r = remember({{"type", "project"}, {"content", "Keep it"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body)["error"]["code"], "storage");
  EXPECT_FALSE(json::parse(r.body)["error"]["message"].get<std::string>().empty());
  fs::remove(engine_dir() / "memory");
  EXPECT_EQ(remember({{"type", "project"}, {"content", "Keep it"}}).status, 200);
  EXPECT_TRUE(fs::exists(engine_dir() / "memory" / "memory.db"));
}

TEST_F(MemoryE2E, TheMemorySwitch) {
  start();
  auto settings = engine_dir() / "memory.json";
  auto get = as_ide("GET", "/engine/v1/memory/settings", "");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, R"({"enabled":true})");

  auto not_hub = as_ide("PUT", "/engine/v1/memory/settings", R"({"enabled":false})");
  EXPECT_EQ(not_hub.status, 403);
  EXPECT_EQ(not_hub.body, error_body("hub_only", "Only Zorvelle Hub can do this."));
  EXPECT_FALSE(fs::exists(settings));

  EventReader events(*engine_);
  auto off = engine_->call("PUT", "/engine/v1/memory/settings", R"({"enabled":false})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, R"({"enabled":false})");
  EXPECT_EQ(read_file(settings), "{\n  \"enabled\": false\n}");
  auto e = events.next_of({"memory.settings"});
  EXPECT_EQ(e.data, (json{{"enabled", false}}));
  EXPECT_EQ(as_ide("GET", "/engine/v1/memory/settings", "").body, R"({"enabled":false})");
  auto refused = remember({{"type", "project"}, {"content", "Keep it"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body,
            error_body("memory_off", "Memory is turned off on this computer (Zorvelle Hub > Memory)."));
  EXPECT_FALSE(fs::exists(engine_dir() / "memory"));
  // A body that is not JSON is still refused by the reader first.
  EXPECT_EQ(as_ide("POST", "/engine/v1/memory/remember", "{").status, 400);

  write_file(settings, "{\"enabled\": false} trailing");
  EXPECT_EQ(as_ide("GET", "/engine/v1/memory/settings", "").body, R"({"enabled":true})");
  EXPECT_EQ(remember({{"type", "project"}, {"content", "Keep it"}}).status, 200);

  auto on = engine_->call("PUT", "/engine/v1/memory/settings", "{}");
  EXPECT_EQ(on.body, R"({"enabled":true})");
  EXPECT_EQ(read_file(settings), "{\n  \"enabled\": true\n}");
}

TEST_F(MemoryE2E, RecallRanksCutsCountsAndReadsTheFileBack) {
  start();
  auto deploy = remembered({{"type", "user"}, {"content", "Deploy with make ship"}});
  remembered({{"type", "user"}, {"content", "How we do things"}});
  auto rule = remembered({{"type", "rule"}, {"content", "The app uses cmake"}, {"project", project_}});
  auto recall = [&](const json& body) { return as_ide("POST", "/engine/v1/memory/recall", body.dump()); };

  auto r = recall({{"query", "How do we deploy the app?"}, {"project", project_}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"items", "dropped", "budgetTokens", "usedTokens"}));
  ASSERT_EQ(answer["items"].size(), 2u);
  EXPECT_EQ(std::prev(answer["items"][0].end()).key(), "score");
  EXPECT_EQ(answer["items"][0]["uses"], 0);
  EXPECT_EQ(answer["budgetTokens"], 600);

  auto relative = recall({{"query", "deploy app"}, {"project", "work/app"}, {"budgetTokens", 10}});
  ASSERT_EQ(relative.status, 200);
  answer = json::parse(relative.body);
  ASSERT_EQ(answer["items"].size(), 1u);
  EXPECT_EQ(answer["items"][0]["id"], deploy["id"]);
  EXPECT_EQ(answer["items"][0]["uses"], 1);
  EXPECT_EQ(answer["budgetTokens"], 50);

  auto text = read_file(memory_file());
  auto at = text.find("The app uses cmake");
  memory_e2e::saved(memory_file(), text.replace(at, 18, "The app uses bazel"));
  answer = json::parse(recall({{"query", "bazel"}, {"project", project_}}).body);
  ASSERT_EQ(answer["items"].size(), 1u);
  EXPECT_EQ(answer["items"][0]["id"], rule["id"]);

  EXPECT_EQ(recall({{"query", "zebra"}, {"budgetTokens", 100000}}).body,
            R"({"items":[],"dropped":[],"budgetTokens":4000,"usedTokens":0})");
  EXPECT_EQ(recall({{"limit", -1}}).status, 422);
  ASSERT_EQ(engine_->call("PUT", "/engine/v1/memory/settings", R"({"enabled":false})").status, 200);
  auto off = recall({{"query", "deploy"}});
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(off.body,
            error_body("memory_off", "Memory is turned off on this computer (Zorvelle Hub > Memory)."));
}

TEST_F(MemoryE2E, EverySpellingOfAFolderIsOneProjectOnEveryRoute) {
  start();
  fs::create_directories(fs::path(project_) / "sub");
  auto rule = remembered(
      {{"type", "rule"}, {"content", "Dotted paths name one folder"}, {"project", project_ + "/./sub/../"}});
  EXPECT_EQ(rule["project"], project_);
  auto ids_of = [](const test_support::HttpResponse& r) {
    const auto answer = json::parse(r.body);
    std::vector<std::string> out;
    for (const auto& i : answer["items"]) out.push_back(i["id"]);
    return out;
  };
  const std::vector<std::string> just_the_rule = {rule["id"]};
  for (const auto& spelling :
       {project_, project_ + "/.", project_ + "//", project_ + "/sub/..", "/.." + project_}) {
    SCOPED_TRACE(spelling);
    auto listed = as_ide("GET", "/engine/v1/memory/items?project=" + spelling, "");
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(ids_of(listed), just_the_rule);
    auto recalled = as_ide("POST", "/engine/v1/memory/recall",
                           json{{"query", "dotted paths"}, {"project", spelling}}.dump());
    EXPECT_EQ(ids_of(recalled), just_the_rule);
  }
  auto projects = json::parse(as_ide("GET", "/engine/v1/memory/projects", "").body)["projects"];
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["project"], project_);
}

TEST_F(MemoryE2E, BrowseEditAndDeleteWithMemoryOff) {
  start();
  auto old = remembered({{"type", "rule"}, {"content", "Old rule"}, {"project", project_}});
  auto fresh = remembered(
      {{"type", "rule"}, {"content", "New rule"}, {"project", project_}, {"supersedes", old["id"]}});
  ASSERT_EQ(engine_->call("PUT", "/engine/v1/memory/settings", R"({"enabled":false})").status, 200);
  EventReader events(*engine_);
  auto get = [&](const std::string& target) { return as_ide("GET", target, ""); };
  auto count = [&](const std::string& target) { return json::parse(get(target).body)["items"].size(); };

  const std::vector<std::tuple<std::string, int, std::string>> refused = {
      {"/engine/v1/memory/items?includeOld=1", 400, "Failed to deserialize query string: "},
      {"/engine/v1/memory/items?q=a&q=b", 400, "Failed to deserialize query string: "},
      {"/engine/v1/memory/items?project=work/app", 400,
       error_body("invalid_request", "project must be an absolute folder path.")},
      {"/engine/v1/memory/items?type=%20%20", 400, error_body("invalid_request", "Unknown type.")},
  };
  for (const auto& [target, status, body] : refused) {
    auto r = get(target);
    EXPECT_EQ(r.status, status) << target;
    EXPECT_TRUE(r.body.starts_with(body)) << target << ": " << r.body;
  }
  EXPECT_EQ(count("/engine/v1/memory/items"), 1u);
  EXPECT_EQ(count("/engine/v1/memory/items?includeOld=true&type=&scope=USER&q=the%20and"), 2u);
  EXPECT_EQ(
      get("/engine/v1/memory/projects").body,
      ordered_json({{"projects", {{{"project", project_}, {"items", 1}, {"updatedAt", fresh["updatedAt"]}}}}})
          .dump());

  const std::string fresh_path = "/engine/v1/memory/items/" + fresh["id"].get<std::string>();
  EXPECT_EQ(as_ide("PUT", fresh_path, "{}").status, 403);
  EXPECT_EQ(as_ide("DELETE", fresh_path, "").status, 403);
  EXPECT_EQ(as_ide("PUT", fresh_path, "{}", "text/plain").status, 415);
  auto missing = engine_->call("PUT", "/engine/v1/memory/items/nope", "{}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, error_body("not_found", "No memory item with this id."));
  EXPECT_EQ(engine_->call("DELETE", "/engine/v1/memory/items/nope", "").status, 404);
  auto to_user = engine_->call("PUT", fresh_path, R"({"type":"user"})");
  EXPECT_EQ(to_user.status, 400);
  EXPECT_EQ(to_user.body, error_body("invalid_request",
                                     "A project item cannot become a user item. Delete it and "
                                     "add it again without a project."));
  auto too_long = engine_->call("PUT", fresh_path, json({{"content", std::string(1001, 'x')}}).dump());
  EXPECT_EQ(too_long.body,
            error_body("invalid_request", "Keep a memory item short (at most 1000 characters)."));
  EXPECT_EQ(json::parse(get(fresh_path.substr(0, fresh_path.rfind('/'))).body)["items"][0], fresh);

  fs::remove(memory_file());
  auto touched = engine_->call("PUT", fresh_path, "{}");
  ASSERT_EQ(touched.status, 200) << touched.body;
  auto after = json::parse(touched.body);
  EXPECT_GE(after["updatedAt"], fresh["updatedAt"]);
  after["updatedAt"] = fresh["updatedAt"];
  EXPECT_EQ(after, fresh);
  EXPECT_TRUE(fs::exists(memory_file()));
  EXPECT_EQ(events.next_of({"memory.changed"}).data, (json{{"project", project_}}));

  auto deleted = engine_->call("DELETE", fresh_path, "");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_TRUE(deleted.body.empty());
  EXPECT_EQ(events.next_of({"memory.changed"}).data, (json{{"project", project_}}));
  auto listed = json::parse(get("/engine/v1/memory/items").body)["items"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], old["id"]);
  EXPECT_EQ(json::parse(get("/engine/v1/memory/projects").body)["projects"][0]["items"], 1);
  EXPECT_NE(read_file(memory_file()).find(item_line(old)), std::string::npos);
}

TEST_F(MemoryE2E, ExportForTheHubOnly) {
  start();
  auto empty = engine_->call("GET", "/engine/v1/memory/export", "");
  ASSERT_EQ(empty.status, 200);
  auto file = ordered_json::parse(empty.body);
  EXPECT_EQ(empty.body, R"({"format":"zorvelle-memory","version":1,"exportedAt":)" +
                            file["exportedAt"].dump() + R"(,"items":[]})");
  EXPECT_GT(file["exportedAt"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(as_ide("GET", "/engine/v1/memory/export", "").body,
            error_body("hub_only", "Only Zorvelle Hub can do this."));

  auto old = remembered({{"type", "rule"}, {"content", "Old rule"}, {"project", project_}});
  remembered({{"type", "rule"}, {"content", "New rule"}, {"project", project_}, {"supersedes", old["id"]}});
  auto pref = remembered({{"type", "preference"}, {"content", "Likes tabs"}});
  ASSERT_EQ(engine_->call("PUT", "/engine/v1/memory/settings", R"({"enabled":false})").status, 200);
  auto items = json::parse(engine_->call("GET", "/engine/v1/memory/export", "").body)["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["content"], "New rule");
  EXPECT_EQ(items[1], (json{{"content", "Likes tabs"},
                            {"type", "user"},
                            {"project", nullptr},
                            {"tags", json::array()},
                            {"importance", 3},
                            {"createdAt", pref["createdAt"]},
                            {"updatedAt", pref["updatedAt"]}}));
}

// Apps remember and edit items of one project under several spellings of its folder, others
// list it, and a person's tool appends lines to its memory file meanwhile: every item answered
// 200 stays, every confirmed edit stays, and every hand line is taken in (once the appends have
// settled). Only a line appended to a file that was replaced while the tool held it open (the
// instant before a rename) may be lost.
TEST_F(MemoryE2E, HandLinesWhileManyAppsRememberAndEditLoseNothing) {
  start();
  fs::create_directories(fs::path(project_) / "sub");
  const std::vector<std::string> spellings = {project_, project_ + "/.", project_ + "//",
                                              project_ + "/sub/../"};
  remembered({{"type", "project"}, {"content", "The first rule of the build"}, {"project", project_}});
  constexpr int kWriters = 8, kEach = 16, kHandLines = 64;
  constexpr int kAnswers = kWriters * (kEach + kEach / 2);

  struct Writer {
    std::map<std::string, std::string> kept;  // id -> the content last answered 200
    std::vector<std::string> failed;
  };
  std::vector<Writer> writers(kWriters);
  std::mutex mu;
  std::condition_variable answered_cv;
  int answered = 0;
  auto count_answer = [&] {
    std::lock_guard lock(mu);
    ++answered;
    answered_cv.notify_all();
  };
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      auto& mine = writers[w];
      for (int i = 0; i < kEach; ++i) {
        const auto& project = spellings[(w + i) % spellings.size()];
        const std::string content = "Rule " + std::to_string(w) + "-" + std::to_string(i) + " of the build";
        auto r = remember({{"type", "project"}, {"content", content}, {"project", project}});
        count_answer();
        if (r.status != 200) {
          mine.failed.push_back("remember " + content + ": " + std::to_string(r.status) + " " + r.body);
          if (i % 2 == 1) count_answer();  // the edit it would have had
          continue;
        }
        const auto id = json::parse(r.body)["id"].get<std::string>();
        mine.kept[id] = content;
        if (i % 2 == 0) continue;
        const std::string changed = "Changed rule " + std::to_string(w) + "-" + std::to_string(i);
        auto u = engine_->call("PUT", "/engine/v1/memory/items/" + id, json{{"content", changed}}.dump());
        count_answer();
        if (u.status == 200)
          mine.kept[id] = changed;
        else
          mine.failed.push_back("update " + id + ": " + std::to_string(u.status) + " " + u.body);
      }
      --writing;
    });
  for (int l = 0; l < 2; ++l)
    threads.emplace_back([&, l] {
      for (int n = 0; writing > 0; ++n) {
        const auto& project = spellings[(l + n) % spellings.size()];
        EXPECT_EQ(as_ide("GET", "/engine/v1/memory/items?project=" + project, "").status, 200);
      }
    });

  // The person's tool: one line at a time, spread over the apps' answers.
  std::set<int> maybe_lost;
  for (int h = 0; h < kHandLines; ++h) {
    {
      std::unique_lock lock(mu);
      answered_cv.wait(lock, [&] { return answered >= h * kAnswers / kHandLines; });
    }
    const std::string line = "- Hand line " + std::to_string(h) + " from the person\n";
    int fd = ::open(memory_file().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
      ADD_FAILURE() << "hand line " << h << ": " << std::strerror(errno);
      continue;
    }
    EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // Still the file at its place while the tool holds it: a later rewrite starts from it.
    struct stat held {};
    struct stat now {};
    if (::fstat(fd, &held) != 0 || ::stat(memory_file().c_str(), &now) != 0 || now.st_ino != held.st_ino ||
        now.st_dev != held.st_dev)
      maybe_lost.insert(h);
    ::close(fd);
  }
  for (auto& t : threads) t.join();
  // The person's tool is done: its last lines have settled.
  memory_e2e::settled(memory_file());

  auto list = as_ide("GET", "/engine/v1/memory/items?project=" + project_, "");
  ASSERT_EQ(list.status, 200) << list.body;
  std::map<std::string, std::string> listed;
  std::map<std::string, int> contents;
  const auto answer = json::parse(list.body);
  for (const auto& item : answer["items"]) {
    listed[item["id"].get<std::string>()] = item["content"].get<std::string>();
    ++contents[item["content"].get<std::string>()];
  }
  std::size_t stored = 0;
  for (const auto& writer : writers) {
    for (const auto& failure : writer.failed) ADD_FAILURE() << failure;
    for (const auto& [id, content] : writer.kept) {
      auto it = listed.find(id);
      EXPECT_TRUE(it != listed.end() && it->second == content) << id << " should read " << content;
    }
    stored += writer.kept.size();
  }
  EXPECT_EQ(stored, static_cast<std::size_t>(kWriters * kEach));
  for (int h = 0; h < kHandLines; ++h)
    if (!maybe_lost.contains(h))
      EXPECT_EQ(contents["Hand line " + std::to_string(h) + " from the person"], 1) << "hand line " << h;
  for (const auto& [content, times] : contents) EXPECT_EQ(times, 1) << content;
  // Every item in the file once, with its marker.
  const auto file = read_file(memory_file());
  for (const auto& [id, content] : listed)
    EXPECT_NE(file.find("- " + content + " <!-- m:" + id + " -->\n"), std::string::npos) << content;
}

TEST_F(MemoryE2E, ACleanStopLeavesEveryItemInTheDatabaseFileItself) {
  start();
  for (int i = 0; i < 30; ++i)
    remembered(
        {{"type", "project"}, {"content", "Stored rule number " + std::to_string(i)}, {"project", project_}});
  engine_.reset();  // SIGINT: the engine's clean stop

  const auto db = engine_dir() / "memory" / "memory.db";
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
  auto alone = home_ / "alone";
  fs::create_directories(alone);
  fs::copy_file(db, alone / "memory.db");
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2((alone / "memory.db").c_str(), &handle, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(handle, "SELECT count(*) FROM items", -1, &count, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 30);
  sqlite3_finalize(count);
  sqlite3_close(handle);
}
