// Handoffs, black-box: the Studio sends a registered file to the IDE, whose bundle is a
// script that writes down how it was started; the IDE answers; the Studio follows.
#include <nlohmann/json.hpp>

#include <engine_process.hpp>
#include <http_client.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <csignal>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;

const std::string kHandoffs = "/engine/v1/handoffs";

// An app bundle whose executable is `script`; a script of "" is a file that cannot start.
void lay_out_bundle(const fs::path& home, const std::string& app, const std::string& script) {
  auto bundle = home / "Applications" / (app + ".app") / "Contents";
  write_file(bundle / "Info.plist", "<dict><key>CFBundleExecutable</key><string>run</string></dict>");
  write_file(bundle / "MacOS/run", script.empty() ? "not a program" : script);
  ::chmod((bundle / "MacOS/run").c_str(), script.empty() ? 0600 : 0700);
}

// Children of `pid`, running or exited and never reaped (state Z).
int children_of(int pid) {
  int children = 0;
  DIR* proc = ::opendir("/proc");
  while (auto* e = proc ? ::readdir(proc) : nullptr) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) ++children;
  }
  if (proc) ::closedir(proc);
  return children;
}

class HandoffsE2e : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> env = {}, std::vector<std::string> args = {"--stay"}) {
    lay_out_bundle(home_, "Zorvelle IDE", "#!/bin/sh\necho \"$# $*\" >> \"$HOME/ide-started\"\n");
    lay_out_bundle(home_, "Zorvelle Cloud", "");
    write_file(home_ / "a.txt", "a");
    // Registered before the engine starts: each registration runs the engine's command line,
    // and an engine given a short idle time must not wait through them with nothing to do.
    studio_ = register_client(home_, "studio");
    ide_ = register_client(home_, "ide");
    engine_ = std::make_unique<RunningEngine>(home_, std::move(env), std::move(args));
    auto added = engine_->call("POST", "/engine/v1/library", json{{"path", (home_ / "a.txt").string()}}.dump());
    ASSERT_EQ(added.status, 200) << added.body;
    item_ = json::parse(added.body)["id"];
  }
  ~HandoffsE2e() override {
    engine_.reset();
    fs::remove_all(home_);
  }

  HttpResponse as(const std::string& secret, std::string_view method, const std::string& target,
                  std::string_view body = {}) {
    return engine_->call_as(secret, method, target, body);
  }
  json create(const json& body, int want = 201) {
    auto res = as(studio_, "POST", kHandoffs, body.dump());
    EXPECT_EQ(res.status, want) << res.body;
    return json::parse(res.body);
  }
  json send_item() { return create({{"target", "ide"}, {"action", "import"}, {"items", {item_}}}); }
  std::vector<std::string> started() {
    std::ifstream in(home_ / "ide-started");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  json jobs() { return engine_->status()["jobs"]; }

  fs::path home_ = make_temp_dir();
  std::unique_ptr<RunningEngine> engine_;
  std::string studio_, ide_, item_;
};

TEST_F(HandoffsE2e, TheStudioSendsAnItemAndTheIdeCompletesIt) {
  start();
  EventReader studio_events(*engine_, studio_);
  std::string connected_id;
  {
    // A receiver listening to the stream is told by the event, not started.
    EventReader ide_events(*engine_, ide_);
    connected_id = send_item()["id"];
    EXPECT_EQ(ide_events.next_of({"handoff"}).data["id"], connected_id);
    EXPECT_EQ(studio_events.next_of({"handoff"}).data["id"], connected_id);
  }
  // Until the engine has seen the receiver's stream close, it still counts as listening and
  // would be told rather than started.
  ASSERT_TRUE(eventually([&] { return engine_->status()["connections"] == 1; }));

  auto made = as(studio_, "POST", kHandoffs, json{{"target", "ide"}, {"action", "import"}, {"items", {item_}}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  auto h = json::parse(made.body);
  std::vector<std::string> keys;
  auto in_order = nlohmann::ordered_json::parse(made.body);
  for (const auto& [k, v] : in_order.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "source", "target", "action", "items", "context", "status",
                                            "createdAt", "expiresAt", "message", "result"}));
  const std::string id = h["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9a-f]{32}$")));
  EXPECT_NE(id, connected_id);
  EXPECT_EQ(h["status"], "pending");
  EXPECT_EQ(h["source"], "studio");
  EXPECT_TRUE(h["context"].is_null() && h["message"].is_null() && h["result"].is_null());
  EXPECT_EQ(h["expiresAt"].get<std::uint64_t>(), h["createdAt"].get<std::uint64_t>() + 600'000);
  auto event = studio_events.next_of({"handoff"});
  EXPECT_EQ(event.data, h);  // the same members, sorted by name
  EXPECT_EQ(event.data.begin().key(), "action");
  EXPECT_EQ(jobs(), 2);

  // The receiver ran once, with the one argument, and once it ended nothing is left of it
  // (a zombie would still count as a child).
  ASSERT_TRUE(eventually([&] { return !started().empty(); }));
  EXPECT_EQ(started(), (std::vector<std::string>{"1 --handoff=" + id}));
  EXPECT_TRUE(eventually([&] { return children_of(engine_->process().pid()) == 0; }));

  // A bundle whose program cannot start: logged, still created.
  auto cloud = create({{"target", "cloud"}, {"action", "import"}, {"items", {item_}}});
  EXPECT_EQ(cloud["status"], "pending");
  EXPECT_TRUE(eventually([&] {
    return engine_log(home_).find("handoff: could not start cloud: Permission denied") != std::string::npos;
  }));
  studio_events.next_of({"handoff"});

  auto accepted = as(ide_, "POST", kHandoffs + "/" + id + "/accept");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(json::parse(accepted.body)["status"], "accepted");
  EXPECT_GE(json::parse(accepted.body)["expiresAt"], h["expiresAt"]);
  EXPECT_EQ(studio_events.next_of({"handoff"}).data["status"], "accepted");

  struct Refusal {
    std::string secret, method, path, message;
  } refusals[] = {
      {ide_, "POST", "/" + id + "/accept", "This handoff is accepted."},
      {studio_, "POST", "/" + id + "/accept", "Only the receiving app can answer this handoff."},
      {ide_, "DELETE", "/" + id, "Only the sending app can cancel this handoff."},
      {ide_, "POST", "/0123456789abcdef0123456789abcdef/complete", "This handoff is no longer available."},
  };
  for (const auto& r : refusals) {
    auto res = as(r.secret, r.method, kHandoffs + r.path);
    EXPECT_EQ(res.status, 409) << r.path;
    EXPECT_EQ(res.body, error_body("handoff_failed", r.message)) << r.path;
  }

  json links = {{"links",
                 {{{"item", item_}, {"label", "Imported"}, {"target", "proj/a.txt"}}, {{"item", "file:other"}}}}};
  auto done = as(ide_, "POST", kHandoffs + "/" + id + "/complete", json{{"result", links}}.dump());
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(json::parse(done.body)["result"], links);
  EXPECT_EQ(studio_events.next_of({"handoff", "library.changed"}).kind, "library.changed");
  EXPECT_EQ(studio_events.next_of({"handoff", "library.changed"}).data["status"], "done");
  auto item = json::parse(engine_->call("GET", "/engine/v1/library/" + item_).body);
  ASSERT_EQ(item["links"].size(), 1u) << item;
  EXPECT_EQ(item["links"][0]["app"], "ide");
  EXPECT_EQ(item["links"][0]["label"], "Imported");
  EXPECT_EQ(item["links"][0]["target"], "proj/a.txt");
  EXPECT_EQ(jobs(), 2);  // the connected one and the cloud one are still open

  auto cancelled = as(studio_, "DELETE", kHandoffs + "/" + id);
  EXPECT_EQ(cancelled.body, error_body("handoff_failed", "This handoff is done."));
  auto rejected = json::parse(as(ide_, "POST", kHandoffs + "/" + id + "/reject").body);
  EXPECT_EQ(rejected["status"], "rejected");
  EXPECT_EQ(rejected["message"], "Declined.");

  // Complete with no Content-Type: no reply, still a library change.
  auto bare = as(ide_, "POST", kHandoffs + "/" + connected_id + "/complete");
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_TRUE(json::parse(bare.body)["message"].is_null());
  EXPECT_TRUE(json::parse(bare.body)["result"].is_null());
  EXPECT_EQ(studio_events.next_of({"handoff", "library.changed"}).kind, "handoff");  // the reject
  EXPECT_EQ(studio_events.next_of({"handoff", "library.changed"}).kind, "library.changed");
  EXPECT_EQ(jobs(), 1);

  // Lists: the IDE's open incoming oldest first; the Studio's sent newest first.
  auto ide_list = json::parse(as(ide_, "GET", kHandoffs).body);
  EXPECT_TRUE(ide_list["incoming"].empty());
  EXPECT_TRUE(ide_list["sent"].empty());
  auto studio_list = json::parse(as(studio_, "GET", kHandoffs).body);
  ASSERT_EQ(studio_list["sent"].size(), 3u);
  for (std::size_t i = 1; i < 3; ++i)
    EXPECT_GE(studio_list["sent"][i - 1]["createdAt"], studio_list["sent"][i]["createdAt"]);
  EXPECT_TRUE(studio_list["incoming"].empty());
  auto other = as(studio_, "POST", kHandoffs,
                  json{{"target", "ide"}, {"action", "import"}, {"items", {item_}}, {"context", {{"n", 1}}}}.dump());
  auto newer = json::parse(other.body)["id"];
  auto hub_list = json::parse(engine_->call("GET", kHandoffs).body);
  EXPECT_EQ(hub_list, json::parse(R"({"incoming":[],"sent":[]})"));
  ide_list = json::parse(as(ide_, "GET", kHandoffs).body);
  ASSERT_EQ(ide_list["incoming"].size(), 1u);
  EXPECT_EQ(ide_list["incoming"][0]["id"], newer);
  EXPECT_EQ(ide_list["incoming"][0]["context"], json({{"n", 1}}));
}

TEST_F(HandoffsE2e, RefusalsLeaveNothingBehind) {
  start();
  std::vector<std::string> fifty_one(51, item_);
  struct Case {
    json body;
    int status;
    std::string code, message;
  } cases[] = {
      {{{"target", "ide"}, {"action", "import"}, {"items", json::array()}}, 400, "invalid_items",
       "Send between 1 and 50 items."},
      {{{"target", "ide"}, {"action", "import"}, {"items", fifty_one}}, 400, "invalid_items",
       "Send between 1 and 50 items."},
      {{{"target", "ide"}, {"action", "Import"}, {"items", {item_}}}, 400, "invalid_action",
       "Use import, open or continue."},
      {{{"target", "studio"}, {"action", "import"}, {"items", {"nope"}}}, 400, "invalid_target",
       "An app cannot hand off to itself."},
      {{{"target", "ide"}, {"action", "continue"}, {"items", {item_}}}, 400, "invalid_items",
       item_ + " cannot be sent to IDE this way."},
      {{{"target", "ide"}, {"action", "import"}, {"items", {item_, "file:nope"}}}, 400, "invalid_items",
       "file:nope cannot be sent to IDE this way."},
      {{{"target", "cloud"}, {"action", "import"}, {"items", {item_}}}, 409, "app_not_installed",
       "Cloud is not installed. Get it in Zorvelle Hub."},
  };
  fs::remove_all(home_ / "Applications/Zorvelle Cloud.app");
  for (const auto& c : cases) {
    auto res = as(studio_, "POST", kHandoffs, c.body.dump());
    EXPECT_EQ(res.status, c.status) << c.message;
    EXPECT_EQ(res.body, error_body(c.code, c.message));
  }
  auto port = engine_->port();
  HeaderList plain = {{"host", "127.0.0.1:" + std::to_string(port)}, {"x-engine-api", "1"},
                      {"authorization", "Bearer " + studio_}};
  auto untyped = http_call(port, "POST", kHandoffs, plain,
                           json{{"target", "ide"}, {"action", "import"}, {"items", {item_}}}.dump());
  EXPECT_EQ(untyped.status, 415);
  // Free JSON too deep to copy safely is refused, and the engine stays up.
  std::string deep = R"({"target":"ide","action":"import","items":[")" + item_ + R"("],"context":)";
  deep += std::string(100'000, '[') + std::string(100'000, ']') + "}";
  EXPECT_EQ(as(studio_, "POST", kHandoffs, deep).status, 400);
  EXPECT_EQ(json::parse(as(studio_, "GET", kHandoffs).body)["sent"].size(), 0u);
  EXPECT_EQ(jobs(), 0);
  EXPECT_FALSE(fs::exists(home_ / "ide-started"));

  // Where an item can go.
  auto targets = json::parse(as(studio_, "GET", kHandoffs + "/targets?item=brand:b1").body)["targets"];
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], json({{"app", "studio"}, {"label", "Studio"}, {"action", "open"},
                              {"hint", "Design with this brand"}, {"installed", false}}));
  EXPECT_EQ(targets[1]["app"], "tinkery");
  EXPECT_EQ(targets[1]["installed"], false);
  auto file_targets = json::parse(as(studio_, "GET", kHandoffs + "/targets?item=file:x").body)["targets"];
  EXPECT_EQ(file_targets[0]["installed"], true);  // the IDE's bundle
  auto unknown = as(studio_, "GET", kHandoffs + "/targets?item=nope:1");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, error_body("invalid_item", "Unknown library item."));
  auto missing = as(studio_, "GET", kHandoffs + "/targets");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(HandoffsE2e, AnOpenHandoffKeepsTheEngineFromStoppingAsIdle) {
  start({{"ZORVELLE_ENGINE_IDLE_SECS", "1"}}, {});
  std::string id;
  {
    // The open stream holds the engine up until the handoff is made; from then on only it does.
    EventReader events(*engine_, studio_);
    id = send_item()["id"].get<std::string>();
    EXPECT_EQ(events.next_of({"handoff"}).data["id"], id);
  }
  // No stream is open and the receiver has come and gone: only the handoff holds the engine.
  ASSERT_TRUE(eventually([&] { return !started().empty(); }));
  EXPECT_TRUE(engine_->process().running());
  EXPECT_EQ(jobs(), 1);
  EXPECT_EQ(as(studio_, "DELETE", kHandoffs + "/" + id).status, 200);
  auto ended = engine_->process().wait(std::chrono::seconds(30));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(log_lines(home_).back().ends_with(" stopped (idle)")) << log_lines(home_).back();
}

// A receiver may hand its work to a process of its own and end: that process is the app
// the user opened, and neither the receiver's end nor the engine's stop takes it.
TEST_F(HandoffsE2e, WhatAReceiverLeavesRunningOutlivesItAndTheEngine) {
  start();
  lay_out_bundle(home_, "Zorvelle IDE",
                 "#!/bin/sh\n"
                 "sleep 3600 </dev/null >/dev/null 2>&1 & kept=$!\n"
                 "sleep 3600 </dev/null >/dev/null 2>&1 & ends=$!\n"
                 "echo \"$$ $kept $ends\" > \"$HOME/pids.tmp\"; mv \"$HOME/pids.tmp\" \"$HOME/pids\"\n");
  send_item();
  ASSERT_TRUE(eventually([&] { return fs::exists(home_ / "pids"); }));
  int launcher = 0, kept = 0, ends = 0;
  std::ifstream(home_ / "pids") >> launcher >> kept >> ends;
  auto alive = [](int pid) { return fs::exists("/proc/" + std::to_string(pid)); };
  int kept_fd = static_cast<int>(::syscall(SYS_pidfd_open, kept, 0));
  int ends_fd = static_cast<int>(::syscall(SYS_pidfd_open, ends, 0));
  ASSERT_GE(kept_fd, 0);
  ASSERT_GE(ends_fd, 0);
  auto still_running = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  };

  // The launcher is reaped; what it left is still running, and reaped in turn when it ends.
  ASSERT_TRUE(eventually([&] { return !alive(launcher); }));
  EXPECT_TRUE(still_running(ends_fd));
  ASSERT_EQ(::syscall(SYS_pidfd_send_signal, ends_fd, SIGTERM, nullptr, 0), 0);
  EXPECT_TRUE(eventually([&] { return !alive(ends); }));

  engine_->process().signal(SIGINT);
  ASSERT_TRUE(engine_->process().wait().has_value());
  EXPECT_TRUE(still_running(kept_fd));
  ::syscall(SYS_pidfd_send_signal, kept_fd, SIGKILL, nullptr, 0);
  ::close(kept_fd);
  ::close(ends_fd);
}

}  // namespace
