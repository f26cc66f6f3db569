// The teams routes in-process behind the real gate: who may act for whom, what the
// answers hold, and that every success is announced exactly once.
#include "host/router.hpp"
#include "teams/teams_api.hpp"

#include <engine_core/common/time.hpp>

#include <http_client.hpp>
#include <in_process_server.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <variant>

namespace {

namespace fs = std::filesystem;
using namespace zorvelle_engine;
using nlohmann::json;
using test_support::HttpResponse;

// One team member in stored form, built on the built-in "coder" blueprint. It is reused as the
// member of saved teams and imports.
const std::string kCoder =
    R"({"instanceId":"c1","blueprintId":"coder","name":"Coder","systemPrompt":"p","allowedTools":[],"color":"c","icon":"i","agentClass":"Developer"})";

// An agent body in request form. The id is a parameter so it can differ from the address for the
// mismatch case.
std::string agent_body(std::string_view id, std::string_view name = "Ada") {
  return json{{"id", id},     {"name", name}, {"systemPrompt", "p"},   {"allowedTools", json::array()},
              {"color", "c"}, {"icon", "i"},  {"agentClass", "Helper"}}
      .dump();
}

// The expected error body. nlohmann dumps object keys sorted, so "code" always precedes "message"
// and whole-string comparison works.
std::string error_of(std::string_view code, std::string_view message) {
  return json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

class TeamsApiTest : public ::testing::Test {
 protected:
  // The receiver subscribes during construction, so no announcement is missed. Five apps are
  // registered and each secret is kept for the Bearer header. The server's port is stored in the
  // state so that the host header in call() names it.
  TeamsApiTest()
      : state_(std::make_shared<api::AppState>(home_.data_root() / "engine" / "clients",
                                               lifecycle::Lifecycle::create(std::nullopt),
                                               engine_core::now_ms(), 0)),
        events_(state_->events.subscribe()) {
    for (const char* app : {"hub", "ide", "cli", "cloud", "my-app"})
      secrets_[app] = state_->clients.register_app(app, false).value().secret;
    server_.emplace(api::router(state_));
    state_->port = server_->port();
  }
  // The event bus is closed before the server is dropped.
  ~TeamsApiTest() override {
    state_->events.close();
    server_.reset();
  }

  // Each request carries the host with the port, the API marker header and the caller's Bearer
  // secret. A content type is sent only with a body, so GET and DELETE carry none.
  HttpResponse call(const std::string& app, std::string_view method, std::string_view target,
                    std::string_view body = {}, std::string_view type = "application/json") {
    test_support::HeaderList h = {{"host", "127.0.0.1:" + std::to_string(state_->port)},
                                  {"x-engine-api", "1"},
                                  {"authorization", "Bearer " + secrets_.at(app)}};
    if (!body.empty()) h.emplace_back("content-type", type);
    return test_support::http_call(state_->port, method, target, h, body);
  }
  // The "teams.changed" data sent since the last call.
  std::vector<json> changes() {
    std::vector<json> out;
    while (auto got = events_.try_recv())
      if (auto* e = engine_core::events::event_of(*got)) {
        EXPECT_EQ(e->kind, "teams.changed");
        out.push_back(e->data);
      }
    return out;
  }
  // Read as the hub, which sees the full overview.
  json overview() { return json::parse(call("hub", "GET", "/engine/v1/teams").body); }
  // The query is appended as given. at("id") throws if the answer has no id.
  std::string team_of(const std::string& app, std::string_view query = {}) {
    return json::parse(call(app, "GET", "/engine/v1/teams/mine" + std::string(query)).body).at("id");
  }
  // Saves a team named "T" with kCoder as its only member, and stops the test unless the answer is
  // 200.
  void save_team(std::string_view id) {
    auto r = call("hub", "PUT", "/engine/v1/teams/" + std::string(id),
                  R"({"name":"T","members":[)" + kCoder + "]}");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Order matters: home_ must exist before state_ uses its path, and state_ before events_
  // subscribes to it. server_ comes last and is destroyed first.
  test_support::TempHome home_;
  std::shared_ptr<api::AppState> state_;
  engine_core::events::EventBus::Receiver events_;
  std::map<std::string, std::string> secrets_;
  std::optional<test_support::InProcessServer> server_;
};

// A fresh store lists eight built-in agents in a fixed order, each with builtIn and
// enableSmallTalk true, and only the four-member starter team. The starter is used by cli, cloud
// and ide but not hub or my-app. Reading neither writes teams.json nor announces anything.
TEST_F(TeamsApiTest, AFreshOverviewHasTheBuiltInsAndTheStarterTeamOnly) {
  auto r = call("ide", "GET", "/engine/v1/teams");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_TRUE(r.body.starts_with(R"({"agents":[{"id":"orchestrator","name":"CEO","systemPrompt":"You are)"));
  auto o = json::parse(r.body);
  std::vector<std::string> ids;
  for (const auto& a : o["agents"]) {
    ids.push_back(a["id"]);
    EXPECT_EQ(a["builtIn"], true);
    EXPECT_EQ(a["enableSmallTalk"], true);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"orchestrator", "business_analyst", "tasker", "coder", "ui_expert",
                                           "devops", "qa_tester", "reviewer"}));
  ASSERT_EQ(o["teams"].size(), 1u);
  const auto& starter = o["teams"][0];
  EXPECT_EQ(starter["id"], "starter");
  EXPECT_EQ(starter["members"].size(), 4u);
  EXPECT_NE(r.body.find(R"("updatedAt":0,"builtIn":true,"modified":false,"usedBy":["cli","cloud","ide"]}],)"
                        R"("assignments":{},"starterId":"starter"})"),
            std::string::npos)
      << r.body;
  EXPECT_FALSE(fs::exists(home_.data_root() / "teams.json"));
  EXPECT_TRUE(changes().empty());
}

TEST_F(TeamsApiTest, AgentsAreSavedInTheirStoredFormOnlyAtTheirOwnAddress) {
  // The id in the body must equal the one in the address; a mismatch answers 400.
  auto mismatch = call("ide", "PUT", "/engine/v1/agents/a1", agent_body("a2"));
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(mismatch.body, error_of("invalid_team", "The agent id does not match the address."));
  auto builtin = call("ide", "PUT", "/engine/v1/agents/coder", agent_body("coder"));
  EXPECT_EQ(
      builtin.body,
      error_of("invalid_team", "Invalid agent id. Built-in agents cannot be changed; add a copy instead."));
  EXPECT_TRUE(changes().empty());

  // The name is trimmed. Tool names are trimmed, empty ones dropped, duplicates merged and the
  // rest sorted. The null enableSmallTalk is left out of the stored form echoed back.
  auto body = json::parse(agent_body("a1", "  Scout  "));
  body["allowedTools"] = {" read_file", "edit_file", "read_file ", "", " "};
  body["enableSmallTalk"] = nullptr;
  auto saved = call("ide", "PUT", "/engine/v1/agents/a1", body.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body,
            R"({"id":"a1","name":"Scout","systemPrompt":"p","allowedTools":["edit_file","read_file"],)"
            R"("color":"c","icon":"i","agentClass":"Helper"})");
  // Each successful save announces exactly once, carrying only the assignments map, which is empty
  // here.
  EXPECT_EQ(changes(), (std::vector<json>{{{"assignments", json::object()}}}));

  EXPECT_EQ(call("ide", "DELETE", "/engine/v1/agents/coder").body,
            error_of("invalid_team", "Built-in agents cannot be removed."));
  auto deleted = call("ide", "DELETE", "/engine/v1/agents/a1");
  EXPECT_EQ(deleted.body, R"({"ok":true})");
  EXPECT_EQ(changes().size(), 1u);
}

TEST_F(TeamsApiTest, AnAppChoosesItsOwnTeamAndOnlyTheHubChoosesForOthers) {
  save_team("t1");
  changes();
  struct Case {
    std::string caller;
    std::string body;
    int status;
    std::string target;  // whose team is then t1
  } cases[] = {
      {"ide", R"({"teamId":"t1"})", 200, "ide"},
      {"cloud", R"({"app":"cloud","teamId":"t1"})", 200, "cloud"},
      {"my-app", R"({"app":null,"teamId":"t1"})", 200, "my-app"},
      {"ide", R"({"app":"cli","teamId":"t1"})", 403, ""},
      {"hub", R"({"app":"cli","teamId":"t1"})", 200, "cli"},
  };
  for (const auto& c : cases) {
    auto r = call(c.caller, "POST", "/engine/v1/teams/assign", c.body);
    EXPECT_EQ(r.status, c.status) << c.caller << " " << c.body << " " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, error_of("hub_only", "Only Zorvelle Hub can choose the team of another app."));
      EXPECT_TRUE(changes().empty());
      continue;
    }
    EXPECT_EQ(json::parse(r.body)["id"], "t1");
    EXPECT_EQ(team_of(c.target), "t1") << c.target;
    auto sent = changes();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["assignments"][c.target], "t1");
  }
  // For a non-hub caller the app query is ignored, and unknown extra parameters are ignored too.
  // The hub asking for an unassigned app gets the starter team.
  EXPECT_EQ(team_of("ide", "?app=cli&other=1"), "t1");
  EXPECT_EQ(team_of("cloud", "?app=hub"), "t1");  // its own, not the Hub's
  EXPECT_EQ(team_of("hub", "?app=nobody"), "starter");
  // A repeated app parameter fails query deserialization with 400.
  auto twice = call("hub", "GET", "/engine/v1/teams/mine?app=a&app=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_TRUE(twice.body.starts_with("Failed to deserialize query string")) << twice.body;

  // Choosing the starter team again removes ide from the assignments rather than storing
  // "starter", so only cli, cloud and my-app remain.
  auto back = call("ide", "POST", "/engine/v1/teams/assign", R"({"teamId":"starter"})");
  EXPECT_EQ(json::parse(back.body)["id"], "starter");
  auto sent = changes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (json{{"assignments", {{"cli", "t1"}, {"cloud", "t1"}, {"my-app", "t1"}}}}));

  // An unknown team, and an app name that differs only in case, are both rejected as invalid_team.
  EXPECT_EQ(call("ide", "POST", "/engine/v1/teams/assign", R"({"teamId":"nope"})").body,
            error_of("invalid_team", "This team does not exist."));
  EXPECT_EQ(call("hub", "POST", "/engine/v1/teams/assign", R"({"app":"IDE","teamId":"t1"})").body,
            error_of("invalid_team", "Invalid app."));
  // A missing teamId, a non-object body and a duplicated key all fail deserialization with 422.
  for (std::string bad : {R"({"app":"ide"})", R"("t1")", R"({"teamId":"t1","teamId":"t1"})"}) {
    auto r = call("ide", "POST", "/engine/v1/teams/assign", bad);
    EXPECT_EQ(r.status, 422) << bad;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << r.body;
  }
  // The deserializer's message names the target type.
  EXPECT_NE(call("ide", "POST", "/engine/v1/teams/assign", R"("t1")").body.find("struct AssignBody"),
            std::string::npos);
  EXPECT_TRUE(changes().empty());
}

// Each case is checked in this order: a wrong content type gives 415, trailing text after the JSON
// gives 400, a missing member (agentClass in the second case) or a null name gives 422, and only a
// well-formed body reaches the store's own rule, which answers 400 for an empty team. No case
// writes teams.json or announces.
TEST_F(TeamsApiTest, TeamBodiesAreReadWholeBeforeTheStoreSeesThem) {
  struct Case {
    std::string body;
    std::string type;
    int status;
    std::string starts;
  } cases[] = {
      {R"({"name":"T"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {R"({"name":"T","members":[{"instanceId":"x","blueprintId":"coder","name":"C","systemPrompt":"p",)"
       R"("allowedTools":[],"color":"c","icon":"i"}]})",
       "application/json", 422, "Failed to deserialize the JSON body into the target type: "},
      {R"({"name":null,"members":[]})", "application/json", 422, "Failed to deserialize"},
      {R"({"name":"T","members":[]})", "application/json", 400,
       error_of("invalid_team", "A team needs at least one agent.")},
      {R"({"name":"T","members":[]})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {R"({"name":"T","members":[]} x)", "application/json", 400, "Failed to parse the request body as JSON"},
  };
  for (const auto& c : cases) {
    auto r = call("ide", "PUT", "/engine/v1/teams/t1", c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.body.starts_with(c.starts)) << r.body;
  }
  EXPECT_TRUE(changes().empty());
  EXPECT_FALSE(fs::exists(home_.data_root() / "teams.json"));
}

TEST_F(TeamsApiTest, BodyLimitsDifferBetweenATeamAndTheImport) {
  // Builds a JSON object that is exactly size bytes long: the 8-byte prefix, filler, and a 2-byte
  // close. For size 10 the filler is empty.
  auto padded = [](std::size_t size) {
    std::string body = R"({"pad":")";
    body += std::string(size - body.size() - 2, 'x');
    return body + "\"}";
  };
  // A team PUT is refused above 2 MiB. The import accepts 2 MiB + 1 and is refused above 4 MiB.
  const std::size_t two = 2 * 1024 * 1024, four = 4 * 1024 * 1024;
  EXPECT_EQ(call("ide", "PUT", "/engine/v1/teams/t1", padded(two + 1)).status, 413);
  auto read = call("ide", "POST", "/engine/v1/teams/import", padded(two + 1));
  EXPECT_EQ(read.status, 200) << read.body.substr(0, 200);
  EXPECT_EQ(call("cli", "POST", "/engine/v1/teams/import", padded(four + 1)).status, 413);
}

// Saving the starter marks it modified. Deleting it restores the built-in version with modified
// false, and deleting it again still answers ok.
TEST_F(TeamsApiTest, SavingAndDeletingTheStarterTeamAndTeamsInUse) {
  auto starter = json::parse(call("ide", "GET", "/engine/v1/teams/mine").body);
  auto saved = call("ide", "PUT", "/engine/v1/teams/starter",
                    json{{"name", "Starter team"}, {"members", starter["members"]}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(overview()["teams"][0]["modified"], true);
  EXPECT_EQ(call("ide", "DELETE", "/engine/v1/teams/starter").body, R"({"ok":true})");
  EXPECT_EQ(overview()["teams"][0]["modified"], false);
  EXPECT_EQ(call("ide", "DELETE", "/engine/v1/teams/starter").body, R"({"ok":true})");

  save_team("t2");
  for (const char* app : {"ide", "cli"})
    ASSERT_EQ(call(app, "POST", "/engine/v1/teams/assign", R"({"teamId":"t2"})").status, 200);
  // usedBy is sorted. The team sits at index 1, after the starter.
  EXPECT_EQ(overview()["teams"][1]["usedBy"], (json{"cli", "ide"}));
  changes();
  // Deleting a team in use clears the assignments that pointed at it, and this is announced once
  // with an empty map.
  EXPECT_EQ(call("ide", "DELETE", "/engine/v1/teams/t2").body, R"({"ok":true})");
  EXPECT_EQ(changes(), (std::vector<json>{{{"assignments", json::object()}}}));
  EXPECT_EQ(call("ide", "DELETE", "/engine/v1/teams/t2").body,
            error_of("invalid_team", "This team does not exist."));
  EXPECT_TRUE(changes().empty());
}

// The first import by each app creates a team named after that app and assigns it, announcing each
// time. By the third announcement all three apps are assigned.
TEST_F(TeamsApiTest, TheImportActsForTheCallerOnceAndAnnouncesEveryTime) {
  const std::string body = R"({"activeInstances":[)" + kCoder + "]}";
  for (auto [app, name] :
       {std::pair{"cloud", "Cloud team"}, {"my-app", "my-app team"}, {"ide", "IDE team"}}) {
    auto r = call(app, "POST", "/engine/v1/teams/import", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["name"], name);
  }
  auto sent = changes();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2]["assignments"].size(), 3u);
  // A later import by ide answers with ide's existing team instead of creating "Late", yet still
  // announces once. This leaves the starter plus three teams.
  auto again = call("ide", "POST", "/engine/v1/teams/import", R"({"presets":[{"name":"Late"}]})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(json::parse(again.body)["name"], "IDE team");
  EXPECT_EQ(changes().size(), 1u);
  EXPECT_EQ(overview()["teams"].size(), 4u);
  // A null presets member and a top-level array both fail deserialization with 422.
  auto unreadable = call("cli", "POST", "/engine/v1/teams/import", R"({"presets":null})");
  EXPECT_EQ(unreadable.status, 422);
  unreadable = call("cli", "POST", "/engine/v1/teams/import", "[1]");
  EXPECT_EQ(unreadable.status, 422);
}

// A folder at the temporary file's path makes the save fail. The answer is 500 with a "Could not
// save teams: " message and no announcement. The overview still ends with the built-in reviewer,
// so the unsaved agent is not served.
TEST_F(TeamsApiTest, AFailedWriteAnswers500UnannouncedAndTheChangeIsNotServed) {
  fs::create_directories(home_.data_root() / "teams.json.tmp");
  auto r = call("ide", "PUT", "/engine/v1/agents/a1", agent_body("a1"));
  EXPECT_EQ(r.status, 500);
  auto message = json::parse(r.body)["error"];
  EXPECT_EQ(message["code"], "invalid_team");
  EXPECT_TRUE(message["message"].get<std::string>().starts_with("Could not save teams: ")) << r.body;
  EXPECT_TRUE(changes().empty());
  EXPECT_EQ(overview()["agents"].back()["id"], "reviewer");
}

}  // namespace
