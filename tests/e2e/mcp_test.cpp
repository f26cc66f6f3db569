// MCP servers through the real engine: the scripted fake server listed in mcp.json.
#include <nlohmann/json.hpp>

#include <io/sanitized.hpp>

#include <engine_process.hpp>
#include <http_client.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;

const std::string kFake = FAKE_MCP_SERVER_BIN;

// Keys of `extra` are merged over command and args. json::update replaces keys both objects share.
json fake(std::vector<std::string> args = {}, json extra = json::object()) {
  json c = {{"command", kFake}, {"args", args}};
  c.update(extra);
  return c;
}

// Defaults to 20 s. Callers pass 0 to check that a process is already gone, or to check that it
// still runs.
bool ends(int pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return process_ends(pid, limit);
}

// What one server may list, in the words its record and log give.
const std::string kListBound =
    "The server lists more tools than the engine keeps (at most 2000 tools and 8 MiB of names, descriptions "
    "and schemas).";

// The FIFO hands control between the test and the scripted server or the engine's gate; mode 0600.
// A failure to make it throws.
fs::path make_fifo(const fs::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path.string());
  return path;
}
// Opens the FIFO's other end (which waits for its first end to be opened) and closes it;
// opened for reading, it is read to its end, which is the writer's close.
void pass_fifo(const fs::path& fifo, int mode) {
  // open blocks until the other end is opened, which is what makes each pass a handshake.
  int fd = ::open(fifo.c_str(), mode);
  ASSERT_GE(fd, 0) << fifo;
  char c;
  if (mode == O_RDONLY)
    while (::read(fd, &c, 1) > 0) {
    }
  ::close(fd);
}

// Every process, anyone's, whose environment holds `entry` ("NAME=value").
std::vector<int> processes_with(const std::string& entry) {
  std::vector<int> pids;
  // environ entries are separated by NUL bytes. A NUL on each side of the entry matches only a
  // whole entry, so "A=1" does not match "XA=1" or "A=10".
  const std::string needle = std::string(1, '\0') + entry + std::string(1, '\0');
  std::error_code ec;
  // An error from /proc stops the walk quietly. A process that vanishes midway reads as empty and
  // is passed over.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "environ", std::ios::binary);
    // The text starts with one NUL, so the needle's leading NUL can also match the first entry.
    std::string env(1, '\0');
    env.append(std::istreambuf_iterator<char>(in), {});
    if (env.find(needle) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

class McpE2eTest : public ::testing::Test {
 protected:
  ~McpE2eTest() override { fs::remove_all(home_); }
  // Writes the file with two-space indent. The engine may later rewrite it in its own form, which
  // some tests compare.
  void write_config(const json& servers) { write_file(file_, json{{"mcpServers", servers}}.dump(2)); }
  static json list(const RunningEngine& e) {
    return json::parse(e.call("GET", "/engine/v1/mcp/servers").body);
  }
  // Returns JSON null when no row has the name; indexing that further gives null, so checks fail
  // instead of throwing.
  static json row(const json& list, std::string_view name) {
    for (const auto& r : list["servers"])
      if (r["name"] == name) return r;
    return nullptr;
  }
  static json logs(const RunningEngine& e, std::string_view name) {
    return json::parse(e.call("GET", "/engine/v1/mcp/servers/" + std::string(name) + "/logs").body);
  }
  // Reads "mcp.log" events until one of `name` whose text starts with `prefix`.
  static json wait_log(EventReader& events, std::string_view name, std::string_view prefix) {
    // Skips other events and other servers. The loop returns only on a match, so it relies on that
    // line coming.
    for (;;) {
      auto e = events.next_of({"mcp.log"});
      if (e.data["name"] == name && e.data["entry"]["text"].get<std::string>().starts_with(prefix))
        return e.data["entry"];
    }
  }
  // Reads "mcp.log" events of `name` until a line starting with each prefix has come, in
  // any order; the texts found, by prefix.
  static std::map<std::string, std::string> wait_logs(EventReader& events, std::string_view name,
                                                      std::vector<std::string> prefixes) {
    // Collects until each prefix has a line; a later match of the same prefix replaces the earlier
    // text.
    std::map<std::string, std::string> found;
    while (found.size() < prefixes.size()) {
      auto e = events.next_of({"mcp.log"});
      if (e.data["name"] != name) continue;
      auto text = e.data["entry"]["text"].get<std::string>();
      for (const auto& p : prefixes)
        if (text.starts_with(p)) found[p] = text;
    }
    return found;
  }
  // Reads the number after the first space: "child 4321" gives 4321.
  static int pid_in(const std::string& text) { return std::stoi(text.substr(text.find(' ') + 1)); }
  fs::path home_ = make_temp_dir();
  fs::path file_ = home_ / ".zorvelle" / "mcp.json";
};

TEST_F(McpE2eTest, TheFirstListStartsTheServersOnceAndTheyBecomeRunning) {
  // The seven entries cover each start-up outcome. The first list starts only the enabled, valid
  // ones and answers while they are still "starting".
  write_config({
      {"fake", fake({"--tools", "zeta,alpha", "--name", "Fake One"},
                    {{"env", {{"B", "2"}, {"A", "1"}}}, {"projectFolder", "/p"}})},
      {"other", fake({"--tools", "beta"}, {{"projectFolder", 5}})},
      {"remote", {{"command", "  "}, {"url", "https://example.com/mcp"}}},
      {"blank", {{"command", "  "}}},
      {"missing", {{"command", " /nonexistent/program "}}},
      {"nocwd", fake({}, {{"cwd", "/nonexistent-folder"}})},
      {"off", fake({}, {{"disabled", true}})},
  });
  RunningEngine engine(home_);
  EventReader events(engine);

  auto first = list(engine);
  EXPECT_EQ(first["path"], file_.string());
  EXPECT_EQ(first["error"], nullptr);
  std::map<std::string, std::string> statuses;
  for (const auto& r : first["servers"]) statuses[r["name"]] = r["status"];
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{{"blank", "error"},
                                                          {"fake", "starting"},
                                                          {"missing", "error"},
                                                          {"nocwd", "error"},
                                                          {"off", "disabled"},
                                                          {"other", "starting"},
                                                          {"remote", "error"}}));
  EXPECT_EQ(row(first, "remote")["error"],
            "Remote (URL) MCP servers are not supported yet. Only local command servers can run.");
  EXPECT_EQ(row(first, "blank")["error"], "Command is empty.");
  // The quoted path is trimmed, so the command's surrounding spaces are dropped before starting.
  EXPECT_EQ(row(first, "missing")["error"],
            "Could not start '/nonexistent/program': No such file or directory");
  EXPECT_TRUE(
      row(first, "nocwd")["error"].get<std::string>().starts_with("Could not start '" + kFake + "': "));
  EXPECT_EQ(row(first, "off")["pid"], nullptr);
  // Both sides are nlohmann json, whose dump sorts keys. This therefore compares content: the row
  // echoes args, env and projectFolder and adds nothing.
  EXPECT_EQ(
      row(first, "fake")["config"].dump(),
      json::parse(
          R"({"command":")" + kFake +
              R"(","args":["--tools","zeta,alpha","--name","Fake One"],"env":{"A":"1","B":"2"},"projectFolder":"/p"})",
          nullptr, true, false)
          .dump());

  // Every line of the log came as an "mcp.log" event as well, in the same order.
  json seen = json::array();
  // Events are read until both servers say Ready. Only fake's entries are collected, and they must
  // equal its kept log entry for entry.
  std::set<std::string> ready;
  while (ready.size() < 2) {
    auto e = events.next_of({"mcp.log"});
    if (e.data["name"] == "fake") seen.push_back(e.data["entry"]);
    auto text = e.data["entry"]["text"].get<std::string>();
    if (text.starts_with("Ready: ")) ready.insert(e.data["name"]);
  }
  auto fake_log = logs(engine, "fake");
  EXPECT_EQ(fake_log, seen);
  std::vector<std::string> lines;
  for (const auto& l : fake_log)
    lines.push_back(l["stream"].get<std::string>() + " " + l["text"].get<std::string>());
  // The seven lines are Starting, three outgoing messages, two answers and Ready.
  ASSERT_EQ(lines.size(), 7u);
  // An argument with a space is quoted, and after two spaces the env keys are named in sorted
  // order.
  EXPECT_EQ(lines[0], "system Starting: " + kFake + " --tools zeta,alpha --name \"Fake One\"  (env: A, B)");
  // An answer may be logged before the line it answers: "out" follows the finished write.
  std::vector<std::string> out, in;
  for (const auto& l : lines) {
    if (l.starts_with("out ")) out.push_back(l.substr(4));
    // Only the first 8 characters of each incoming line are kept, enough to hold the id:
    // `{"id":1,`.
    if (l.starts_with("in ")) in.push_back(l.substr(3, 8));
  }
  EXPECT_EQ(
      out,
      (std::vector<std::string>{
          R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"roots":{"listChanged":false}},)"
          R"("clientInfo":{"name":"zorvelle","version":"0.1.31"},"protocolVersion":"2025-06-18"}})",
          R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
          R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})"}));
  // The answers are those to initialize and tools/list; the initialized notification gets none.
  EXPECT_EQ(in, (std::vector<std::string>{R"({"id":1,)", R"({"id":2,)"}));
  EXPECT_EQ(lines.back(), "system Ready: 2 tools.");

  // Now both servers are ready, so the row shows running with the server's reported name and
  // version, and its tools in the server's order (zeta, alpha).
  auto later = list(engine);
  auto running = row(later, "fake");
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["serverName"], "Fake One");
  EXPECT_EQ(running["serverVersion"], "1.0.0");
  EXPECT_TRUE(running["pid"].is_number_unsigned());
  EXPECT_TRUE(running["startedAt"].is_number_unsigned());
  EXPECT_EQ(running["tools"][0]["name"], "zeta");
  EXPECT_EQ(running["tools"][1]["name"], "alpha");
  std::vector<std::string> keys;
  // ordered_json keeps the response's key order, which plain json would sort away. This checks the
  // field order of a row.
  auto ordered = nlohmann::ordered_json::parse(engine.call("GET", "/engine/v1/mcp/servers").body);
  for (const auto& r : ordered["servers"])
    if (r["name"] == "fake")
      for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "config", "status", "error", "pid", "startedAt",
                                            "serverName", "serverVersion", "tools"}));

  // In this data the combined listing runs by server, then by tool name. "other" had a
  // projectFolder of 5, and its tool carries none.
  auto tools = json::parse(engine.call("GET", "/engine/v1/mcp/tools").body)["tools"];
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0], (json{{"description", "Tool alpha"},
                            {"inputSchema", {{"type", "object"}}},
                            {"name", "alpha"},
                            {"projectFolder", "/p"},
                            {"server", "fake"}}));
  EXPECT_EQ(tools[1]["name"], "zeta");
  EXPECT_EQ(tools[2]["server"], "other");
  EXPECT_FALSE(tools[2].contains("projectFolder"));

  // Later lists start nothing again.
  int starts = 0;
  // Later lists must not start the server again: one Starting line only.
  for (const auto& l : logs(engine, "fake"))
    if (l["text"].get<std::string>().starts_with("Starting: ")) ++starts;
  EXPECT_EQ(starts, 1);
}

TEST_F(McpE2eTest, EditsRenameDeleteAndEnable) {
  write_config({{"fake", fake()}});
  RunningEngine engine(home_);
  EventReader events(engine);
  list(engine);
  wait_log(events, "fake", "Ready: ");
  auto old_pid = row(list(engine), "fake")["pid"].get<int>();

  // A name already taken, and a name with a space, are each refused with 400 mcp_failed and their
  // own message.
  auto taken =
      engine.call("POST", "/engine/v1/mcp/servers", json{{"name", "fake"}, {"config", fake()}}.dump());
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.body, error_body("mcp_failed", "A server named 'fake' already exists."));
  auto spaced =
      engine.call("POST", "/engine/v1/mcp/servers", json{{"name", "a b"}, {"config", fake()}}.dump());
  EXPECT_EQ(spaced.body, error_body("mcp_failed", "Name can use only letters, digits, '-', '_' and '.'."));

  // A rename stops the old process, moves its log and starts one under the new name.
  auto renamed =
      engine.call("POST", "/engine/v1/mcp/servers",
                  json{{"name", " renamed "},
                       {"originalName", "fake"},
                       {"config", {{"command", " " + kFake + " "}, {"env", {{"  ", "x"}, {" K ", "v"}}}}}}
                      .dump());
  // The name and command are trimmed. An env key of only spaces is dropped, while " K " keeps its
  // spaces. The old process must end before the new one starts.
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.body, R"({"ok":true})");
  EXPECT_TRUE(ends(old_pid));
  wait_log(events, "renamed", "Ready: ");
  // The log moves with the name, keeping the old server's lines, so it holds two Starting lines.
  // The first is the old start, which had no arguments.
  auto moved = logs(engine, "renamed");
  EXPECT_EQ(moved[0]["text"], "Starting: " + kFake);
  int starts = 0;
  for (const auto& l : moved)
    if (l["text"].get<std::string>().starts_with("Starting: ")) ++starts;
  EXPECT_EQ(starts, 2);
  // The rewritten file fills in empty args and keeps only the remaining env key.
  EXPECT_EQ(read_file(file_), R"({
  "mcpServers": {
    "renamed": {
      "command": ")" + kFake + R"(",
      "args": [],
      "env": {
        " K ": "v"
      }
    }
  }
})");
  auto now = list(engine);
  ASSERT_EQ(now["servers"].size(), 1u);
  EXPECT_EQ(row(now, "renamed")["status"], "running");

  // An unknown name gets 400; a non-boolean "enabled" gets 422 before any change.
  auto unknown = engine.call("POST", "/engine/v1/mcp/servers/nope/enabled", R"({"enabled":true})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, error_body("mcp_failed", "Server not found."));
  auto bad_body = engine.call("POST", "/engine/v1/mcp/servers/renamed/enabled", R"({"enabled":"yes"})");
  EXPECT_EQ(bad_body.status, 422);

  auto running_pid = row(now, "renamed")["pid"].get<int>();
  // Disabling ends the running process and shows the row as disabled.
  ASSERT_EQ(engine.call("POST", "/engine/v1/mcp/servers/renamed/enabled", R"({"enabled":false})").status,
            200);
  EXPECT_TRUE(ends(running_pid));
  EXPECT_EQ(row(list(engine), "renamed")["status"], "disabled");

  // Deleting removes the server and its kept log. Clearing the logs of the now unknown name still
  // answers ok.
  ASSERT_EQ(engine.call("DELETE", "/engine/v1/mcp/servers/renamed").status, 200);
  EXPECT_EQ(logs(engine, "renamed"), json::array());
  EXPECT_EQ(read_file(file_), "{\n  \"mcpServers\": {}\n}");
  EXPECT_EQ(engine.call("DELETE", "/engine/v1/mcp/servers/renamed/logs").body, R"({"ok":true})");
}

TEST_F(McpE2eTest, BeforeTheFirstUseEditsOnlyWriteAndReloadStartsEverything) {
  RunningEngine engine(home_);
  EventReader events(engine);
  // Deleting what is not there still writes the file.
  ASSERT_EQ(engine.call("DELETE", "/engine/v1/mcp/servers/ghost").status, 200);
  EXPECT_EQ(read_file(file_), "{\n  \"mcpServers\": {}\n}");
  ASSERT_EQ(
      engine.call("POST", "/engine/v1/mcp/servers", json{{"name", "one"}, {"config", fake()}}.dump()).status,
      200);
  // Of the two kinds, mcp.changed must come first: no log line precedes it.
  EXPECT_EQ(events.next_of({"mcp.changed", "mcp.log"}).kind, "mcp.changed");
  EXPECT_EQ(logs(engine, "one"), json::array());
  // A restart, even of a name not in the file, answers ok; afterwards "one" reaches Ready.
  ASSERT_EQ(engine.call("POST", "/engine/v1/mcp/servers/ghost/restart").body, R"({"ok":true})");
  wait_log(events, "one", "Ready: ");
  EXPECT_EQ(row(list(engine), "one")["status"], "running");
}

TEST_F(McpE2eTest, AnInvalidFileIsReportedAndLeavesRunningServersAlone) {
  write_config({{"fake", fake()}});
  RunningEngine engine(home_);
  EventReader events(engine);
  list(engine);
  wait_log(events, "fake", "Ready: ");
  auto pid = row(list(engine), "fake")["pid"];

  // The repeated "command" key makes the file unreadable. The list reports it and keeps the old
  // row with its pid.
  write_file(file_, R"({"mcpServers": {"fake": {"command": "x", "command": "y"}}})");
  auto shown = list(engine);
  auto message = shown["error"].get<std::string>();
  EXPECT_TRUE(message.starts_with("mcp.json could not be read: ")) << message;
  EXPECT_TRUE(message.ends_with(". Fix the file or delete it.")) << message;
  ASSERT_EQ(shown["servers"].size(), 1u);
  EXPECT_EQ(row(shown, "fake")["status"], "running");
  EXPECT_EQ(row(shown, "fake")["pid"], pid);

  // Every editing route refuses with the very message the list gave, and the running server keeps
  // its pid.
  for (auto [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/engine/v1/mcp/servers", json{{"name", "n"}, {"config", fake()}}.dump()},
           {"DELETE", "/engine/v1/mcp/servers/fake", ""},
           {"POST", "/engine/v1/mcp/servers/fake/enabled", R"({"enabled":false})"},
           {"POST", "/engine/v1/mcp/import", R"({"json":"{\"a\":{}}"})"},
           {"POST", "/engine/v1/mcp/reload", ""},
           {"POST", "/engine/v1/mcp/servers/fake/restart", ""}}) {
    auto r = engine.call(method, target, body);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, error_body("mcp_failed", message)) << target;
  }
  EXPECT_EQ(row(list(engine), "fake")["pid"], pid);
}

TEST_F(McpE2eTest, ImportAddsNewValidNamesOnly) {
  write_config({{"have", {{"command", "x"}, {"disabled", true}}}});
  RunningEngine engine(home_);
  // Each case must leave the file byte for byte as it was. An import that adds nothing writes
  // nothing, and a refused one writes nothing.
  const std::string before = read_file(file_);
  struct Case {
    std::string pasted;
    int status;
    std::string answer;
  };
  const std::string single =
      "This looks like a single server. Wrap it with a name: { \"my-server\": { \u2026 } }";
  // Skipped names are sorted: "a b" is not a valid name and "have" exists. A bare server object,
  // or a sole name "command", is taken for a single server. The type errors name the entry they
  // come from.
  std::vector<Case> cases = {
      {R"({"mcpServers":{"have":{},"a b":{}}})", 200, R"({"added":[],"skipped":["a b","have"]})"},
      {R"({"command":"npx"})", 400, error_body("mcp_failed", single)},
      {R"({"mcpServers":{"command":{}}})", 400, error_body("mcp_failed", single)},
      {R"([1])", 400, error_body("mcp_failed", "Expected an object of servers.")},
      {R"({"x":5})", 400,
       error_body("mcp_failed", "'x': invalid type: integer `5`, expected struct McpServerConfig")},
      {R"({"ok":{},"x":{"args":[1]}})", 400,
       error_body("mcp_failed", "'x': invalid type: integer `1`, expected a string")},
  };
  for (const auto& c : cases) {
    auto r = engine.call("POST", "/engine/v1/mcp/import", json{{"json", c.pasted}}.dump());
    EXPECT_EQ(r.status, c.status) << c.pasted;
    EXPECT_EQ(r.body, c.answer) << c.pasted;
    EXPECT_EQ(read_file(file_), before) << c.pasted;
  }
  // An empty paste and one of only whitespace both get "Not valid JSON: ".
  for (std::string blank : {"", "  \n "}) {
    auto r = engine.call("POST", "/engine/v1/mcp/import", json{{"json", blank}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(json::parse(r.body)["error"]["message"].get<std::string>().starts_with("Not valid JSON: "));
  }
  // A "servers" wrapper is accepted too. The added names are listed sorted, and a's "url" value is
  // written as given, next to the filled-in empty args and env.
  auto added = engine.call(
      "POST", "/engine/v1/mcp/import",
      json{{"json", R"({"servers":{"b":{"command":"y"},"a":{"command":"x","url":1},"have":{}}})"}}.dump());
  EXPECT_EQ(added.body, R"({"added":["a","b"],"skipped":["have"]})");
  auto file = json::parse(read_file(file_));
  EXPECT_EQ(file["mcpServers"]["a"],
            (json{{"command", "x"}, {"args", json::array()}, {"env", json::object()}, {"url", 1}}));
}

TEST_F(McpE2eTest, EditsAtTheSameMomentAllLand) {
  RunningEngine engine(home_);
  std::vector<std::future<int>> saves;
  // Eight adds at once, each of a different disabled server. All eight must be in the file, with
  // none lost to another save.
  for (int i = 0; i < 8; ++i)
    saves.push_back(std::async(std::launch::async, [&engine, i] {
      auto body = json{{"name", "s" + std::to_string(i)}, {"config", {{"command", "x"}, {"disabled", true}}}};
      return engine.call("POST", "/engine/v1/mcp/servers", body.dump()).status;
    }));
  for (auto& s : saves) EXPECT_EQ(s.get(), 200);
  EXPECT_EQ(json::parse(read_file(file_))["mcpServers"].size(), 8u);
}

TEST_F(McpE2eTest, AServerThatExitsWhileRunningShowsTheError) {
  // The server exits with code 0 right after its tool list. The row then shows the error and no
  // pid.
  write_config({{"quits", fake({"--exit-after-list", "0"})}});
  RunningEngine engine(home_);
  EventReader events(engine);
  list(engine);
  wait_log(events, "quits", "Process exited (code 0).");
  auto r = row(list(engine), "quits");
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["error"], "The process exited (code 0).");
  EXPECT_EQ(r["pid"], nullptr);
}

TEST_F(McpE2eTest, AToolListingOvertakenByANewerOneLeavesTheNewerList) {
  // The server announces a changed list at once and holds its answer to the first listing
  // until the refresh has ended: the first listing then ends last, with the older list.
  const fs::path release = make_fifo(home_ / "release");
  // The server answers its first listing only once the FIFO is opened for writing.
  write_config({{"s", fake({"--hold-first-list", release.string()})}});
  RunningEngine engine(home_);
  EventReader events(engine);
  auto tools = [&] {
    const json r = row(list(engine), "s");
    std::vector<std::string> names;
    for (const auto& t : r["tools"]) names.push_back(t["name"].get<std::string>());
    return names;
  };
  const std::vector<std::string> newer{"echo", "late"};
  while (tools() != newer) events.next_of({"mcp.changed"});
  // The loop above waits on mcp.changed until the newer list is shown; only then is the first
  // listing released.
  pass_fifo(release, O_WRONLY);
  // The released first listing then ends with the older list, yet the shown tools must stay the
  // newer ones.
  EXPECT_EQ(wait_log(events, "s", "Ready: ")["text"], "Ready: 2 tools.");
  EXPECT_EQ(tools(), newer);
  EXPECT_EQ(row(list(engine), "s")["status"], "running");
}

TEST_F(McpE2eTest, AServerThatEndsByItselfTakesItsChildrenAlongAlsoOneThatLeftItsGroup) {
  write_config({{"quits", fake({"--child", "--escaped-child", "--exit-after-list", "0"})}});
  RunningEngine engine(home_);
  EventReader events(engine);
  list(engine);
  // Both children must end after the server's own exit, including the one outside its process
  // group.
  auto seen = wait_logs(events, "quits", {"child ", "escaped ", "Process exited (code 0)."});
  EXPECT_TRUE(ends(pid_in(seen["child "])));
  EXPECT_TRUE(ends(pid_in(seen["escaped "])));
}

TEST_F(McpE2eTest, AStoppingEngineEndsWhatLeftAServersGroup) {
  write_config({{"stubborn", fake({"--ignore-eof", "--escaped-child"})}});
  int escaped = 0;
  {
    RunningEngine engine(home_);
    EventReader events(engine);
    list(engine);
    auto seen = wait_logs(events, "stubborn", {"escaped ", "Ready: "});
    escaped = pid_in(seen["escaped "]);
    // SIGINT lets the engine stop; the escaped child, outside the server's group, must have ended
    // with it.
    engine.process().signal(SIGINT);
    ASSERT_TRUE(engine.process().wait().has_value());
  }
  EXPECT_TRUE(ends(escaped));
}

TEST_F(McpE2eTest, ARestartKillsAServerThatIgnoresTheEndOfItsInputWithItsGroup) {
  // With --ignore-eof, the server outlives the close of its input, so the restart has to kill it
  // together with its group.
  write_config({{"stubborn", fake({"--ignore-eof", "--child"})}});
  RunningEngine engine(home_);
  EventReader events(engine);
  list(engine);
  auto child_line = wait_log(events, "stubborn", "child ");
  // substr(6) skips "child " to reach the pid.
  int child = std::stoi(child_line["text"].get<std::string>().substr(6));
  wait_log(events, "stubborn", "Ready: ");
  int pid = row(list(engine), "stubborn")["pid"].get<int>();

  ASSERT_EQ(engine.call("POST", "/engine/v1/mcp/servers/stubborn/restart").status, 200);
  // A 0 ms limit: the old process must already be gone when the restart answers.
  EXPECT_TRUE(ends(pid, std::chrono::milliseconds(0)));
  EXPECT_TRUE(ends(child));
  std::vector<std::string> texts;
  for (const auto& l : logs(engine, "stubborn")) texts.push_back(l["text"]);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Stopping\u2026"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Process exited (code signal)."), texts.end());
}

TEST_F(McpE2eTest, AStoppingEngineLeavesNoServerBehindEvenDuringAReload) {
  // Every process of the engine's servers carries this, also one the restart starts late.
  const std::string value = fmt::format("{}-reload", ::getpid());
  // The value carries this test's pid, so only processes of this run match it in /proc.
  const json env = {{"env", {{"ZORVELLE_ROUND", value}}}};
  write_config({{"stubborn", fake({"--ignore-eof", "--child"}, env)}, {"plain", fake({}, env)}});
  std::vector<int> pids;
  {
    RunningEngine engine(home_);
    EventReader events(engine);
    list(engine);
    auto child_line = wait_log(events, "stubborn", "child ");
    pids.push_back(std::stoi(child_line["text"].get<std::string>().substr(6)));
    wait_log(events, "stubborn", "Ready: ");
    auto shown = list(engine);
    for (const auto& r : shown["servers"])
      if (r["pid"].is_number()) pids.push_back(r["pid"].get<int>());
    // The three pids are both servers and stubborn's child.
    ASSERT_EQ(pids.size(), 3u);
    // A restart of the stubborn server holds the table while it waits for the exit.
    auto restart = std::async(std::launch::async, [&engine] {
      return engine.call("POST", "/engine/v1/mcp/servers/stubborn/restart").status;
    });
    // The restart runs on another thread. The SIGINT is sent once "Stopping" shows the restart
    // waiting for the exit. Afterwards the listed pids and any process carrying the entry must
    // end.
    wait_log(events, "stubborn", "Stopping");
    engine.process().signal(SIGINT);
    ASSERT_TRUE(engine.process().wait().has_value());
    restart.wait();
  }
  for (int pid : pids) EXPECT_TRUE(ends(pid)) << pid;
  for (int pid : processes_with("ZORVELLE_ROUND=" + value)) EXPECT_TRUE(ends(pid)) << pid;
}

TEST_F(McpE2eTest, ServersListingPastTheBoundEndInErrorWhileTheEngineStaysSmallAndAnswers) {
  // The engine's resident peak, whatever the servers send: the bound's 8 MiB of tools, a
  // 32 MiB line being read and the engine itself fit in it many times over.
  constexpr long kPeakKib = 256 * 1024;
  // kPeakKib is 256 MiB expressed in KiB, the unit of VmHWM.
  struct Case {
    std::string name, bulk, held_page;
  };
  // "150,10000" means 150 tools of 10,000 bytes, a 1.5 MB page: five pages (7.5 MB) stay under the
  // 8 MiB (8,388,608 bytes) bound, and the sixth passes it. "20000,1500" makes 30 MB pages. The
  // third field is the page each server holds at.
  std::vector<Case> cases = {
      {"pages", "150,10000", "4"},  // pages of 1.5 MB: the bound is passed on the sixth
      {"huge", "20000,1500", "1"},  // pages of 30 MB, each longer than the whole bound
  };
  json servers = json::object();
  for (const auto& c : cases)
    servers[c.name] =
        fake({"--bulk", c.bulk, "--hold", c.held_page + "," + make_fifo(home_ / c.name).string()});
  write_config(servers);
  // With a single request worker, the ping below shows that the servers' held pages leave that
  // worker free.
  RunningEngine engine(home_, {{"ZORVELLE_ENGINE_WORKERS", "1"}});
  EventReader events(engine);
  list(engine);
  // Each server stops in the middle of a page, with the pages before it taken in.
  std::set<std::string> holding;
  // Each server logs "holding" when it stops partway through its held page.
  while (holding.size() < cases.size()) {
    auto e = events.next_of({"mcp.log"});
    if (e.data["entry"]["text"] == "holding") holding.insert(e.data["name"]);
  }
  auto pong = engine.call("GET", "/engine/v1/ping");
  EXPECT_EQ(pong.status, 200) << pong.body;
  // Opening each FIFO for writing releases its server.
  for (const auto& c : cases) pass_fifo(home_ / c.name, O_WRONLY);

  std::set<std::string> ended;
  while (ended.size() < cases.size()) {
    auto e = events.next_of({"mcp.log"});
    if (e.data["entry"]["text"].get<std::string>().starts_with("Process exited ("))
      ended.insert(e.data["name"]);
  }
  auto shown = list(engine);
  for (const auto& c : cases) {
    auto r = row(shown, c.name);
    EXPECT_EQ(r["status"], "error") << c.name;
    EXPECT_EQ(r["error"], kListBound) << c.name;
    EXPECT_EQ(r["tools"], json::array()) << c.name;
    bool said = false;
    for (const auto& l : logs(engine, c.name))
      said = said || (l["stream"] == "system" && l["text"] == kListBound);
    EXPECT_TRUE(said) << c.name;
  }
  // Neither server keeps any tool, so the combined listing is empty.
  EXPECT_EQ(json::parse(engine.call("GET", "/engine/v1/mcp/tools").body), (json{{"tools", json::array()}}));
  // The sanitizers keep freed memory aside for a while: the peak says nothing there.
  if (!io::sanitized_process()) {
    // VmHWM is the engine's peak resident size in KiB, read from /proc.
    auto peak = status_kib(engine.process().pid(), "VmHWM:");
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kPeakKib) << peak;
  }
}

TEST_F(McpE2eTest, WithOneWorkerOtherAppsAreAnsweredWhileAServersLongLineIsRead) {
  // The test engine holds every stdout line of 1 MiB or more at this gate before reading it
  // into a message: the ping goes out while the line is held there.
  const fs::path gate = home_ / "gate";
  // The 2,000,000-byte line is over the 1 MiB threshold, so the engine stops it at this gate.
  fs::create_directories(gate);
  make_fifo(gate / "entered");
  make_fifo(gate / "release");
  write_config({{"long", fake({"--long-stdout", "2000000"})}});
  RunningEngine engine(home_,
                       {{"ZORVELLE_ENGINE_WORKERS", "1"}, {"ZORVELLE_TEST_MCP_LINE_GATE", gate.string()}});
  EventReader events(engine);
  list(engine);
  // Opening "entered" for reading waits until the engine opens it to write, then reads to its
  // close, so the line is held from here on.
  pass_fifo(gate / "entered", O_RDONLY);
  auto pong = engine.call("GET", "/engine/v1/ping");
  // The ping has been answered before the release, while the long line is still held.
  pass_fifo(gate / "release", O_WRONLY);
  EXPECT_EQ(pong.status, 200) << pong.body;
  auto seen = wait_logs(events, "long", {"yyyy", "Ready: "});
  EXPECT_EQ(seen["Ready: "], "Ready: 1 tools.");
}

// Servers that flood the engine, with one request worker: while they send, another app's
// pings are answered; once they are done, the engine's resident peak stays under `peak_kib`
// (the sanitizers keep freed memory aside for a while: the peak says nothing there).
template <class Done>
void flood_and_ping(RunningEngine& engine, Done done, long peak_kib) {
  // Each attempt pings once and then checks done(). eventually() repeats until done() holds or the
  // time bound passes, and at least one ping must have gone through.
  int pings = 0;
  bool finished = eventually(
      [&] {
        auto pong = engine.call("GET", "/engine/v1/ping");
        EXPECT_EQ(pong.status, 200) << pong.body;
        ++pings;
        return done();
      },
      // Only a bound on a hang: sanitized engines on a busy machine take minutes.
      std::chrono::minutes(io::sanitized_process() ? 8 : 3));
  ASSERT_TRUE(finished);
  EXPECT_GT(pings, 0);
  if (!io::sanitized_process()) {
    auto peak = status_kib(engine.process().pid(), "VmHWM:");
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, peak_kib) << peak;
  }
}

TEST_F(McpE2eTest, ManyServersSendingBigMessagesLeaveOtherAppsAnsweredAndTheEngineSmall) {
  // Eight servers, each sending four 10 MB log messages at once: 320 MB in all. The engine
  // holds only a bounded share of that at any time. Under a sanitizer, where each byte costs
  // many times as much, five servers sending three each still send more than that share.
  const bool sanitized = io::sanitized_process();
  // Normally 8 servers × 4 messages × 10 MB = 320 MB; under a sanitizer, 5 × 3 × 10 MB = 150 MB.
  const int kServers = sanitized ? 5 : 8;
  const std::size_t kMessages = sanitized ? 3 : 4;
  constexpr std::size_t kBytes = 10'000'000;
  json servers = json::object();
  for (int k = 0; k < kServers; ++k)
    servers[fmt::format("big{}", k)] = fake({"--big-messages", fmt::format("{},{}", kMessages, kBytes)});
  write_config(servers);
  RunningEngine engine(home_, {{"ZORVELLE_ENGINE_WORKERS", "1"}});
  list(engine);
  auto server_lines = [&](std::string_view name) {
    std::vector<std::string> texts;
    for (const auto& l : logs(engine, name))
      if (l["stream"] == "server") texts.push_back(l["text"]);
    return texts;
  };
  // The flood is done once every server has logged all its messages; the peak bound is 320 MiB in
  // KiB.
  flood_and_ping(
      engine,
      [&] {
        for (int k = 0; k < kServers; ++k)
          if (server_lines(fmt::format("big{}", k)).size() != kMessages) return false;
        return true;
      },
      320 * 1024);

  // Each kept as the log keeps it: the first 4000 bytes and the count of the rest.
  const std::string kept(4000 - std::string("[info] ").size(), 'm');
  auto lines = server_lines("big0");
  ASSERT_EQ(lines.size(), kMessages);
  // kept is 4000 − 7 = 3993 bytes. The first message, plain, is 10,000,007 bytes with its 7-byte
  // head: 4000 kept plus 9,996,007 omitted.
  EXPECT_EQ(lines[0], "[info] " + kept + " \u2026 [9996007 bytes omitted]");
  // The second comes wrapped as {"blob":"…"}, 11 bytes more. Its 16-byte head and 3984 'm' make
  // 4000, and 10,000,018 − 4000 gives 9,996,018.
  EXPECT_EQ(lines[1], "[info] {\"blob\":\"" + kept.substr(9) + " \u2026 [9996018 bytes omitted]");
}

TEST_F(McpE2eTest, ALogMessageTooBigToBuildStillGetsItsServerLine) {
  // Five million values: far more than the engine builds into one message.
  constexpr std::size_t kOnes = 5'000'000;
  write_config({{"big", fake({"--big-array", std::to_string(kOnes)})}});
  RunningEngine engine(home_);
  EventReader events(engine);
  list(engine);
  wait_log(events, "big", "[info] sent");
  std::vector<std::string> lines;
  for (const auto& l : logs(engine, "big"))
    if (l["stream"] == "server") lines.push_back(l["text"]);
  // "[notice] " and the array's `["` take 11 bytes: byte 4000 lies inside an é, which is left
  // out whole.
  std::string head = "[notice] [\"";
  // 11 bytes plus 1994 two-byte é make 3999 bytes. A 1995th é would end at byte 4001, so it is
  // left out.
  for (int k = 0; k < 1994; ++k) head += "\u00e9";
  // Counts "[notice] ", a dumped 6000-byte string, two bytes for each value and the two brackets.
  const std::size_t whole =
      std::string("[notice] ").size() + json(std::string(6000, 'e')).dump().size() + 2 * kOnes + 2;
  EXPECT_EQ(lines,
            (std::vector<std::string>{head + fmt::format(" \u2026 [{} bytes omitted]", whole - head.size()),
                                      "[info] sent"}));
}

TEST_F(McpE2eTest, AServerThatExitedGivesBackItsShareOfTheToolBound) {
  // Seven lists of about 4 MiB fit the 32 MiB all servers keep; an eighth would not.
  constexpr std::size_t kTools = 1999;
  // 1999 tools of 2000 bytes stay under one server's 2000-tool limit at about 4 MB each. Seven
  // such lists fit the 32 MiB kept for all servers; an eighth would not.
  auto bulk = [&](std::vector<std::string> more) {
    std::vector<std::string> args{"--bulk", fmt::format("{},2000", kTools), "--bulk-pages", "1"};
    args.insert(args.end(), more.begin(), more.end());
    return fake(args);
  };
  json servers = json::object();
  for (int k = 0; k < 6; ++k) servers[fmt::format("keep{}", k)] = bulk({});
  servers["quits"] = bulk({"--exit-after-list", "0"});
  write_config(servers);
  RunningEngine engine(home_);
  // Read from the kept log: events of this many servers may pass a slow reader by.
  auto logged = [&](std::string_view name, std::string_view prefix) {
    for (const auto& l : logs(engine, name))
      if (l["text"].get<std::string>().starts_with(prefix)) return true;
    return false;
  };
  list(engine);
  // Once "quits" has exited and the six others are kept whole, "late" must be kept whole as well,
  // which needs the share that "quits" gave back.
  ASSERT_TRUE(eventually([&] { return logged("quits", "Process exited"); }));
  ASSERT_TRUE(eventually([&] {
    const json shown = list(engine);
    int full = 0;
    for (const auto& r : shown["servers"]) full += r["status"] == "running" && r["tools"].size() == kTools;
    return full == 6;
  }));
  auto added =
      engine.call("POST", "/engine/v1/mcp/servers", json{{"name", "late"}, {"config", bulk({})}}.dump());
  ASSERT_EQ(added.status, 200) << added.body;
  ASSERT_TRUE(eventually([&] { return logged("late", "Ready: "); }));
  auto late = row(list(engine), "late");
  EXPECT_EQ(late["tools"].size(), kTools);
  EXPECT_TRUE(late["error"].is_null()) << late["error"];
}

TEST_F(McpE2eTest, ToolListsOfManyServersAreKeptWithinOneBoundAndTheCutServersAreNamed) {
  // Twelve servers listing 1,999 tools of 2 KB each (4 MB a server, within what one may
  // list): 48 MB together, of which the engine keeps its bound for all servers. Under a
  // sanitizer nine (36 MB) still pass the bound.
  const int kServers = io::sanitized_process() ? 9 : 12;
  // With 12 servers at about 4 MB each, 48 MB is listed, more than the 32 MiB kept for all; under
  // a sanitizer, 9 servers list 36 MB.
  constexpr std::size_t kTools = 1999;
  json servers = json::object();
  for (int k = 0; k < kServers; ++k)
    servers[fmt::format("many{:02}", k)] =
        fake({"--bulk", fmt::format("{},2000", kTools), "--bulk-pages", "1"});
  write_config(servers);
  RunningEngine engine(home_, {{"ZORVELLE_ENGINE_WORKERS", "1"}});
  list(engine);
  json shown;
  flood_and_ping(
      engine,
      [&] {
        // Done when every server runs, has a name and has logged Ready. One tools listing is then
        // asked inside the flood as well.
        shown = list(engine);
        for (const auto& r : shown["servers"])
          if (r["status"] != "running" || r["serverName"].is_null()) return false;
        // Each has said how many tools it keeps.
        for (const auto& r : shown["servers"]) {
          bool ready = false;
          for (const auto& l : logs(engine, r["name"].get<std::string>()))
            ready = ready || l["text"].get<std::string>().starts_with("Ready: ");
          if (!ready) return false;
        }
        (void)engine.call("GET", "/engine/v1/mcp/tools");
        return true;
      },
      320 * 1024);
  auto rows = json::parse(engine.call("GET", "/engine/v1/mcp/tools").body)["tools"];
  std::map<std::string, std::size_t> per_server;
  std::size_t bytes = 0;
  // Only names and descriptions are summed, so this sum must be within 32 MiB.
  for (const auto& t : rows) {
    ++per_server[t["server"].get<std::string>()];
    bytes += t["name"].get<std::string>().size() + t["description"].get<std::string>().size();
  }
  EXPECT_LE(bytes, 32u * 1024 * 1024);
  int cut = 0;
  for (const auto& r : shown["servers"]) {
    const auto name = r["name"].get<std::string>();
    const std::size_t kept = per_server[name];
    EXPECT_EQ(r["tools"].size(), kept) << name;
    // A server kept whole has no error. A cut one names in its error and its log how many of its
    // 1999 tools were kept.
    if (kept == kTools) {
      EXPECT_TRUE(r["error"].is_null()) << name;
      continue;
    }
    ++cut;
    const std::string said = fmt::format(
        "Only {} of the {} tools this server lists are kept: all servers together keep at most 20000 tools "
        "and 32 MiB of names, descriptions and schemas.",
        kept, kTools);
    EXPECT_EQ(r["error"], said) << name;
    bool logged = false;
    for (const auto& l : logs(engine, name))
      logged = logged || (l["stream"] == "system" && l["text"] == said);
    EXPECT_TRUE(logged) << name;
  }
  // At least one server must be cut, and at least one must keep tools.
  EXPECT_GT(cut, 0);
  EXPECT_GT(per_server.size(), 0u);
}

TEST_F(McpE2eTest, ASigintDuringAReloadLeavesNoProcessBehindRoundAfterRound) {
  for (int round = 0; round < 20; ++round) {
    // Every process of the round carries this in its environment, children included.
    const std::string value = fmt::format("{}-{}", ::getpid(), round);
    // Each round gets a fresh entry of pid and round, so leftovers of one round never count in
    // another. Three servers with a child each make six processes.
    const json env = {{"env", {{"ZORVELLE_ROUND", value}}}};
    write_config({{"escaped", fake({"--ignore-eof", "--escaped-child"}, env)},
                  {"grouped", fake({"--ignore-eof", "--child"}, env)},
                  {"plain", fake({"--child"}, env)}});
    {
      RunningEngine engine(home_);
      EventReader events(engine);
      list(engine);
      std::set<std::string> ready;
      while (ready.size() < 3) {
        auto e = events.next_of({"mcp.log"});
        if (e.data["entry"]["text"].get<std::string>().starts_with("Ready: ")) ready.insert(e.data["name"]);
      }
      // Three servers and a child of each.
      ASSERT_EQ(processes_with("ZORVELLE_ROUND=" + value).size(), 6u) << "round " << round;
      // The reload stops every server, "escaped" first, which ignores the end of its input.
      write_config(json::object());
      // The empty config makes the reload stop every server. The SIGINT comes once "escaped" logs
      // Stopping, and afterwards every process carrying the round's entry must end.
      auto reload = std::async(std::launch::async,
                               [&engine] { return engine.call("POST", "/engine/v1/mcp/reload").status; });
      wait_log(events, "escaped", "Stopping");
      engine.process().signal(SIGINT);
      ASSERT_TRUE(engine.process().wait().has_value()) << "round " << round;
      reload.wait();
    }
    for (int pid : processes_with("ZORVELLE_ROUND=" + value))
      EXPECT_TRUE(ends(pid)) << "round " << round << ": " << pid;
  }
}

// Tool calls: POST /engine/v1/mcp/call with the fake's scripted tools.
// The engine's children as /proc lists them, and which of them are zombies.
std::pair<std::vector<int>, std::vector<int>> children_of(int pid) {
  std::vector<int> all, zombies;
  std::error_code ec;
  // Reads the children file of each of the engine's threads.
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream list(it->path() / "children");
    for (int child; list >> child;) {
      all.push_back(child);
      std::ifstream stat(fs::path("/proc") / std::to_string(child) / "stat");
      std::string line;
      std::getline(stat, line);
      // The state follows the last ')', since a command name can itself hold ')'. 'Z' marks a
      // zombie.
      auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
        zombies.push_back(child);
    }
  }
  return {all, zombies};
}

TEST_F(McpE2eTest, WhatAServerDaemonisesIsReapedOrEndedAsItArrives) {
  // Two hundred short jobs left to the engine as they end, and one long one left running;
  // the server itself runs on, so the engine reaps none of its own children meanwhile.
  const fs::path long_pid = home_ / "long.pid";
  // In sh -c, kFake becomes $0 and the pid file $1. The script backgrounds 200 `true` subshells
  // and one `sleep 1000`, writes the sleep's pid, then execs into the server. No zombie may stay,
  // and the sleep must end while the server runs on.
  write_config({{"daemons",
                 {{"command", "/bin/sh"},
                  {"args",
                   {"-c",
                    "i=0; while [ $i -lt 200 ]; do (true &); i=$((i+1)); done; "
                    "(sleep 1000 & echo $! > \"$1\"); exec \"$0\" --ignore-eof",
                    kFake, long_pid.string()}}}}});
  RunningEngine engine(home_);
  EventReader events(engine);
  list(engine);
  wait_log(events, "daemons", "Ready: ");
  const int engine_pid = engine.process().pid();
  EXPECT_TRUE(eventually([&] { return children_of(engine_pid).second.empty(); }))
      << children_of(engine_pid).second.size() << " zombies left";
  ASSERT_TRUE(eventually([&] { return !read_file(long_pid).empty(); }));
  // A bound on a hang only: a sanitized engine on two busy cores took longer than 20 s.
  EXPECT_TRUE(ends(std::stoi(read_file(long_pid)), std::chrono::seconds(io::sanitized_process() ? 120 : 20)));
  // The engine still answers after all of this.
  EXPECT_EQ(engine.call("GET", "/engine/v1/ping").status, 200);
}

TEST_F(McpE2eTest, AKilledEnginesServersEndWithItAndWhatTheyLeftEndsAtTheNextStart) {
  write_config({{"stubborn", fake({"--ignore-eof", "--escaped-child"})}});
  int server = 0, escaped = 0;
  {
    RunningEngine engine(home_);
    EventReader events(engine);
    list(engine);
    auto seen = wait_logs(events, "stubborn", {"escaped ", "Ready: "});
    escaped = pid_in(seen["escaped "]);
    server = row(list(engine), "stubborn")["pid"].get<int>();
    // The escaped process must survive this engine and a second engine with another home. The next
    // engine of this home must end it.
    engine.process().signal(SIGKILL);  // no stop: nothing of the engine's runs after this
    ASSERT_TRUE(engine.process().wait().has_value());
  }
  EXPECT_TRUE(ends(server)) << "the server ignores the end of its input: only its parent's death ends it";
  ASSERT_FALSE(ends(escaped, std::chrono::milliseconds(0))) << "left its group and its parent";
  // Another engine of another data folder leaves it alone; the next one of this folder ends it.
  {
    auto other_home = make_temp_dir();
    RunningEngine other(other_home);
    EXPECT_EQ(other.call("GET", "/engine/v1/ping").status, 200);
    other.process().signal(SIGINT);
    ASSERT_TRUE(other.process().wait().has_value());
    fs::remove_all(other_home);
  }
  EXPECT_FALSE(ends(escaped, std::chrono::milliseconds(0)));
  RunningEngine next(home_);
  EXPECT_TRUE(ends(escaped));
}

class McpCallE2eTest : public McpE2eTest {
 protected:
  static std::string call_body(std::string_view server, std::string_view tool, std::optional<json> args) {
    json b = {{"server", server}, {"tool", tool}};
    // With no arguments given, the body has no "arguments" key at all.
    if (args) b["arguments"] = *args;
    return b.dump();
  }
  static HttpResponse call(const RunningEngine& e, std::string_view tool, std::optional<json> args = {},
                           std::string_view server = "fake") {
    return e.call("POST", "/engine/v1/mcp/call", call_body(server, tool, std::move(args)));
  }
};

TEST_F(McpCallE2eTest, ACallRightAfterStartWaitsForTheServerAndPassesOnlyAnObjectInByteOrder) {
  write_config({{"fake", fake()}});
  RunningEngine engine(home_);
  // The first use starts the server; the call waits out "starting".
  auto first = engine.call("POST", "/engine/v1/mcp/call",
                           R"({"tool":"echo","arguments":{"b":1,"a":2},"server":"fake"})");
  ASSERT_EQ(first.status, 200) << first.body;
  auto result = json::parse(first.body);
  EXPECT_EQ(result["arguments"].dump(), R"({"a":2,"b":1})");
  EXPECT_NE(result["line"].get<std::string>().find(
                R"("method":"tools/call","params":{"arguments":{"a":2,"b":1},"name":"echo"})"),
            std::string::npos)
      << result["line"];
  EXPECT_TRUE(first.body.starts_with(R"({"arguments":{"a":2,"b":1},"content":)")) << first.body;

  // A missing value and each non-object value are all sent as {}.
  for (const auto& args : std::vector<std::optional<json>>{std::nullopt, json(nullptr), json::array(),
                                                           json("a"), json(5), json(true)}) {
    auto r = call(engine, "echo", args);
    ASSERT_EQ(r.status, 200) << r.body;
    auto line = json::parse(r.body)["line"].get<std::string>();
    EXPECT_NE(line.find(R"("params":{"arguments":{},"name":"echo"})"), std::string::npos) << line;
  }

  // A tool's own failure is a result like any other; so is an answer without one.
  auto failed_tool = call(engine, "tool-error", json{{"x", 1}});
  // A tool's own error comes back as 200 with isError; a call with no result comes back as the
  // body "null". Either way no job stays counted.
  EXPECT_EQ(failed_tool.status, 200);
  EXPECT_EQ(failed_tool.body,
            R"({"arguments":{"x":1},"content":[{"text":"it broke","type":"text"}],"isError":true})");
  auto none = call(engine, "no-result");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "null");
  EXPECT_EQ(engine.status()["jobs"], 0);
}

TEST_F(McpCallE2eTest, FailuresAnswer502WithTheirMessage) {
  write_config(
      {{"fake", fake()}, {"off", fake({}, {{"disabled", true}})}, {"broken", fake({"--init-error-null"})}});
  RunningEngine engine(home_);
  struct Case {
    std::string server, tool, message;
  };
  // The exit comes last: the server is gone after it.
  std::vector<Case> cases = {
      {"x", "echo", "MCP server 'x' is not enabled."},
      {"off", "echo", "MCP server 'off' is not enabled."},
      {"broken", "echo", "MCP server 'broken' is not running."},
      {"fake", "rpc-error", "tool broke"},
      {"fake", "rpc-error-bare", "Unknown error"},
      {"fake", "exit", "The server process exited."},
  };
  for (const auto& c : cases) {
    auto r = call(engine, c.tool, std::nullopt, c.server);
    EXPECT_EQ(r.status, 502) << c.server << " " << c.tool;
    EXPECT_EQ(r.body, error_body("mcp_call_failed", c.message)) << c.server << " " << c.tool;
  }
  // A body of the wrong shape is the frame's plain answer.
  auto bad = engine.call("POST", "/engine/v1/mcp/call", R"({"server":"fake","tool":5})");
  // The wrong-shaped body gets a plain-text 422, not the JSON error body.
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.header("content-type").value_or("").find("text/plain"), 0u);
  EXPECT_EQ(engine.status()["jobs"], 0);
}

TEST_F(McpCallE2eTest, ConcurrentCallsGetTheirOwnAnswersAndEachCountsAsAJobUntilItEnds) {
  write_config({{"fake", fake()}});
  RunningEngine engine(home_);
  // Counts the outgoing "hold" calls in the kept log, so the test knows when a call has reached
  // the server.
  auto out_lines = [&] {
    int n = 0;
    for (const auto& l : logs(engine, "fake"))
      if (l["stream"] == "out" && l["text"].get<std::string>().find(R"("name":"hold")") != std::string::npos)
        ++n;
    return n;
  };
  // The held call is out before the release goes, which is answered first.
  auto held = std::async(std::launch::async, [&] { return call(engine, "hold", json{{"n", 1}}); });
  // The held call is only counted as a job once its request is out; the release then answers, and
  // the held call answers after it.
  ASSERT_TRUE(eventually([&] { return out_lines() == 1; }));
  EXPECT_EQ(engine.status()["jobs"], 1);
  auto released = call(engine, "release", json{{"n", 2}});
  auto first = held.get();
  ASSERT_EQ(released.status, 200) << released.body;
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json::parse(released.body)["arguments"], (json{{"n", 2}}));
  EXPECT_EQ(json::parse(released.body)["content"][0]["text"], "released");
  EXPECT_EQ(json::parse(first.body)["arguments"], (json{{"n", 1}}));
  EXPECT_EQ(json::parse(first.body)["content"][0]["text"], "held");
  EXPECT_EQ(engine.status()["jobs"], 0);

  // An app that gives up on its call ends its job at once.
  {
    // The connection closes at the end of this block without reading an answer, and the job count
    // must then go back to 0.
    HttpConn conn(engine.port());
    auto h = engine.hub();
    h.emplace_back("content-type", "application/json");
    ASSERT_TRUE(
        conn.send(request_text("POST", "/engine/v1/mcp/call", h, call_body("fake", "hold", json{{"n", 3}}))));
    ASSERT_TRUE(eventually([&] { return out_lines() == 2; }));
    EXPECT_EQ(engine.status()["jobs"], 1);
  }
  EXPECT_TRUE(eventually([&] { return engine.status()["jobs"] == 0; }));
}

TEST_F(McpCallE2eTest, TheEngineStaysUpForASlowCallAndStopsIdleAfterIt) {
  write_config({{"fake", fake()}});
  // The idle time is 1 s, and the call sleeps 2500 ms. The engine stays up until the call has
  // answered, then exits with status 0 and logs "stopped (idle)".
  RunningEngine engine(home_, {{"ZORVELLE_ENGINE_IDLE_SECS", "1"}}, {});
  // Longer than the idle time: the call holds the engine up until it has answered.
  auto r = call(engine, "sleep", json{{"ms", 2500}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["content"][0]["text"], "slept");
  auto ended = engine.process().wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 0);
  auto lines = log_lines(home_);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.ends_with(" stopped (idle)"); }));
}

}  // namespace
