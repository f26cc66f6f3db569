// The Airdock API through the real engine: the overview, bots and versions, plan checks,
// knowledge documents and the vault.
#include <engine_core/airdock/plan.hpp>
#include <engine_core/common/encode.hpp>

#include <airdock_fixture.hpp>
#include <engine_process.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace test_support;

// Error texts the engine is expected to send back, compared whole.
const std::string kOnly = "Only Zorvelle Airdock and the Hub can do this.";
const std::string kNoBot = "There is no bot with this id.";
const std::string kBadDoc = "The document could not be read.";
const std::string kBadName = "Use a PDF, text, Markdown or CSV file with a plain file name.";
const std::string kNoDoc = "There is no such document.";
const std::string kSecretName = "Use capitals, digits and _ for the name, for example TELEGRAM_TOKEN.";
const std::string kSecretSize = "The value must be between 1 byte and 8 KB.";

// A valid plan with one notify step whose text uses {{secret.API_KEY}}, so the bot lacks that
// secret until the vault holds API_KEY.
json plan_json(const std::string& id, const std::string& name = "Gold") {
  return {{"id", id},
          {"name", name},
          {"steps", json::array({{{"id", "n"}, {"type", "notify"}, {"text", "{{secret.API_KEY}} now"}}})}};
}

// The document's bytes go base64-encoded in data, next to the text read from them.
json doc_body(const std::string& bytes, const std::string& text) {
  return {{"data", engine_core::text::encode_base64(bytes)}, {"text", text}};
}

// Each test gets its own temporary home. The engine is stopped before that home is deleted, and it
// can be stopped and started again within a test.
class AirdockApiE2e : public ::testing::Test {
 protected:
  ~AirdockApiE2e() override {
    engine_.reset();
    fs::remove_all(home_);
  }

  void start_engine(std::map<std::string, std::string> env = {}) {
    engine_ = std::make_unique<RunningEngine>(home_, std::move(env));
  }
  HttpResponse call(std::string_view method, std::string_view path, std::string_view body = {}) const {
    return engine_->call(method, path, body);
  }
  // Each app is registered once, on first use, and its secret is kept in secrets_ for later calls.
  HttpResponse as(const std::string& app, std::string_view method, std::string_view path,
                  std::string_view body = {}) {
    if (!secrets_.contains(app)) secrets_[app] = register_client(home_, app);
    return engine_->call_as(secrets_.at(app), method, path, body);
  }
  HttpResponse put_bot(const json& plan) const {
    return call("PUT", "/engine/v1/airdock/bots/" + plan["id"].get<std::string>(), plan.dump());
  }
  HttpResponse put_doc(const std::string& bot, const std::string& name, const json& body) const {
    return call("PUT", "/engine/v1/airdock/bots/" + bot + "/knowledge/" + name, body.dump());
  }
  json docs(const std::string& bot) const {
    return json::parse(call("GET", "/engine/v1/airdock/bots/" + bot + "/knowledge").body)["docs"];
  }

  // home_ is declared first, so it already exists when airdock_ and secrets_file_ are built from
  // it.
  fs::path home_ = make_temp_dir();
  fs::path airdock_ = home_ / ".zorvelle" / "airdock";
  fs::path secrets_file_ = home_ / ".local" / "share" / "zorvelle-secrets" / "secrets.json";
  std::unique_ptr<RunningEngine> engine_;
  std::map<std::string, std::string> secrets_;
};

TEST_F(AirdockApiE2e, AFreshEngineShowsAnEmptyAirdockAndWhetherARunnerIsThere) {
  start_engine();
  auto r = call("GET", "/engine/v1/airdock");
  ASSERT_EQ(r.status, 200) << r.body;
  // A fresh engine has no bots, finds no runner and reports the counts, the runner protocol and
  // the parallel limit shown.
  EXPECT_EQ(
      json::parse(r.body),
      (json{{"counts", {{"bots", 0}, {"launched", 0}, {"flying", 0}, {"needsYou", 0}, {"groundedByZor", 0}}},
            {"runner", {{"found", false}, {"protocol", 1}}},
            {"parallel", 2}}));
  EXPECT_EQ(call("GET", "/engine/v1/airdock/bots").body, R"({"bots":[]})");

  // The first engine is stopped before a second one starts on the same home.
  engine_.reset();
  const auto runner = home_ / "runner.sh";
  // An executable script at the path given in ZORVELLE_AIRDOCK_RUNNER is enough for the runner to
  // count as found.
  std::ofstream(runner) << "#!/bin/sh\n";
  fs::permissions(runner, fs::perms::owner_all);
  start_engine({{"ZORVELLE_AIRDOCK_RUNNER", runner.string()}});
  EXPECT_EQ(json::parse(as("studio", "GET", "/engine/v1/airdock").body)["runner"]["found"], true);
}

TEST_F(AirdockApiE2e, PutCreatesABotWithItsFilesAndAnnouncesIt) {
  start_engine();
  EventReader events(*engine_);
  // The name's outer spaces are trimmed. A first save is version 1, and the bot stays grounded and
  // not launched while API_KEY is missing from the vault.
  auto r = put_bot(plan_json("gold", "  Gold  "));
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = json::parse(r.body);
  EXPECT_EQ(answer["plan"]["version"], 1);
  EXPECT_EQ(answer["plan"]["name"], "Gold");
  EXPECT_EQ(answer["status"]["state"], "grounded");
  EXPECT_EQ(answer["status"]["launched"], false);
  EXPECT_EQ(answer["status"]["missingSecrets"], json::array({"API_KEY"}));
  // A save writes the version file, the current plan and the state into the bot's folder.
  for (const char* file : {"versions/1.json", "plan.json", "state.json"})
    EXPECT_TRUE(fs::is_regular_file(airdock_ / "bots" / "gold" / file)) << file;
  auto changed = events.next_of({"airdock.bots.changed"});
  EXPECT_EQ(changed.data["id"], "gold");
  EXPECT_EQ(changed.data["counts"]["bots"], 1);
  // Reading one bot answers the saved plan with the same status that the listing shows.
  EXPECT_EQ(call("GET", "/engine/v1/airdock/bots/gold").body, [&] {
    auto got = answer;
    got["status"] = json::parse(call("GET", "/engine/v1/airdock/bots").body)["bots"][0];
    return got.dump();
  }());
  EXPECT_EQ(call("GET", "/engine/v1/airdock/bots/ghost").body, error_body("not_found", kNoBot));
  // A key given twice keeps its last value.
  auto twice = call("PUT", "/engine/v1/airdock/bots/gold", R"({"id":"gold","name":"First","name":"Last"})");
  EXPECT_EQ(json::parse(twice.body)["plan"]["name"], "Last");
}

TEST_F(AirdockApiE2e, PutRefusalsStoreNothing) {
  // 200 bots already on disk fill the Airdock. A new id is refused for the limit, while an
  // existing one such as b7 can still be saved.
  for (int k = 0; k < 200; ++k) lay_out_bot(airdock_, sample_plan("b" + std::to_string(k)));
  start_engine();
  EventReader events(*engine_);
  struct Case {
    std::string app, path, body;
    int status;
    std::string answer;
  };
  // The malformed body gets the framework's plain-text parse error even from studio, so the body
  // is parsed before the app is checked. The other refusals come back as JSON error bodies.
  const Case cases[] = {
      {"hub", "gold", plan_json("silver").dump(), 400,
       error_body("invalid_bot", "The bot id does not match the address.")},
      {"studio", "b1", plan_json("b1").dump(), 403, error_body("airdock_only", kOnly)},
      {"studio", "ghost", "not json", 400,
       "Failed to parse the request body as JSON: parse error at line 1, column 2: syntax error while parsing "
       "value - invalid literal; last read: 'no'"},
      {"airdock", "gold", R"({"id":"gold"})", 400,
       error_body("invalid_bot", "The flight plan is not valid: missing field `name`")},
      {"hub", "Gold", plan_json("Gold").dump(), 400,
       error_body("invalid_bot", "The bot id may only use lowercase letters, digits, - and _ (at most 64).")},
      {"hub", "gold", plan_json("gold").dump(), 400,
       error_body("invalid_bot", "The Airdock holds at most 200 bots.")},
  };
  for (const auto& c : cases) {
    auto r = as(c.app, "PUT", "/engine/v1/airdock/bots/" + c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.path;
  }
  // None of the refusals created a folder.
  EXPECT_FALSE(fs::exists(airdock_ / "bots" / "gold"));
  EXPECT_FALSE(fs::exists(airdock_ / "bots" / "silver"));
  EXPECT_EQ(as("studio", "DELETE", "/engine/v1/airdock/bots/ghost").body, error_body("airdock_only", kOnly));
  // The first event after the refusals is the save that follows them.
  ASSERT_EQ(put_bot(plan_json("b7")).status, 200);
  EXPECT_EQ(events.next_of({"airdock.bots.changed"}).data["id"], "b7");
}

TEST_F(AirdockApiE2e, SavingALaunchedBotKeepsItLaunched) {
  start_engine();
  ASSERT_EQ(call("PUT", "/engine/v1/vault/API_KEY", R"({"value":"k-123"})").status, 200);
  ASSERT_EQ(put_bot(plan_json("gold")).status, 200);
  // With API_KEY in the vault the bot launches. A later save makes version 2 and keeps the bot
  // launched and ready.
  ASSERT_EQ(call("POST", "/engine/v1/airdock/bots/gold/launch").status, 200);
  auto answer = json::parse(put_bot(plan_json("gold", "Gold 2")).body);
  EXPECT_EQ(answer["plan"]["version"], 2);
  EXPECT_EQ(answer["status"]["launched"], true);
  EXPECT_EQ(answer["status"]["state"], "ready");
}

TEST_F(AirdockApiE2e, VersionsAreListedNewestFirstAndReadOneByOne) {
  start_engine();
  for (const char* name : {"One", "Two", "Three"}) ASSERT_EQ(put_bot(plan_json("gold", name)).status, 200);
  auto listed = json::parse(call("GET", "/engine/v1/airdock/bots/gold/versions").body)["versions"];
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["version"], 3);
  EXPECT_EQ(listed[0]["name"], "Three");
  EXPECT_EQ(listed[2]["version"], 1);

  // A leading '+' is accepted, so "+3" reads version 3.
  auto third = call("GET", "/engine/v1/airdock/bots/gold/versions/+3");
  ASSERT_EQ(third.status, 200);
  EXPECT_TRUE(
      third.body.starts_with(R"({"id":"gold","name":"Three","description":"","version":3,"triggers":[],)"))
      << third.body;
  // A non-number, 4294967296 (one past the largest 32-bit unsigned value) and a negative number
  // are refused with 400 and a body that is not JSON.
  for (const char* bad : {"abc", "4294967296", "-1"}) {
    auto r = call("GET", std::string("/engine/v1/airdock/bots/gold/versions/") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_FALSE(r.body.starts_with("{")) << bad;
  }
  // An unknown bot, a version past the last one and an id with encoded "../" all read as a missing
  // version, so the encoded path does not return gold's version 1.
  for (const char* path :
       {"/engine/v1/airdock/bots/ghost/versions/1", "/engine/v1/airdock/bots/gold/versions/9",
        "/engine/v1/airdock/bots/..%2F..%2Fbots%2Fgold/versions/1"})
    EXPECT_EQ(call("GET", path).body, error_body("not_found", "There is no such version.")) << path;
  EXPECT_EQ(call("GET", "/engine/v1/airdock/bots/ghost/versions").body, error_body("not_found", kNoBot));
}

TEST_F(AirdockApiE2e, ValidateChecksWithoutStoringAndSeesTheVault) {
  start_engine();
  EventReader events(*engine_);
  // Validation trims the name and reports missing secrets as a save does, but it writes no bots
  // folder.
  auto r = as("studio", "POST", "/engine/v1/airdock/validate", plan_json("gold", "  Gold  ").dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = json::parse(r.body);
  EXPECT_EQ(answer["plan"]["name"], "Gold");
  EXPECT_EQ(answer["missingSecrets"], json::array({"API_KEY"}));
  EXPECT_FALSE(fs::exists(airdock_ / "bots"));
  EXPECT_EQ(as("studio", "POST", "/engine/v1/airdock/validate", plan_json("gold", " ").dump()).body,
            error_body("invalid_bot", "Give the bot a name."));

  ASSERT_EQ(call("PUT", "/engine/v1/vault/API_KEY", R"({"value":"k-123"})").status, 200);
  // The vault's event is the first: validation announced nothing.
  EXPECT_EQ(events.next_of({"airdock.bots.changed", "airdock.vault.changed"}).kind, "airdock.vault.changed");
  // With API_KEY stored, the same plan has no missing secrets.
  answer = json::parse(call("POST", "/engine/v1/airdock/validate", plan_json("gold").dump()).body);
  EXPECT_EQ(answer["missingSecrets"], json::array());
}

TEST_F(AirdockApiE2e, DeleteGroundsTheBotsFlightAndRemovesTheBot) {
  // Should the flight start before the delete, this runner waits for the ground line.
  const auto runner = home_ / "runner.sh";
  std::ofstream(runner) << "#!/bin/sh\nread start\nread next\n";
  fs::permissions(runner, fs::perms::owner_all);
  start_engine({{"ZORVELLE_AIRDOCK_RUNNER", runner.string()}});
  ASSERT_EQ(call("PUT", "/engine/v1/vault/API_KEY", R"({"value":"k-123"})").status, 200);
  ASSERT_EQ(put_bot(plan_json("gold")).status, 200);
  // A knowledge document gives the bot a memory folder, which the delete must remove as well.
  ASSERT_EQ(put_doc("gold", "a.md", doc_body("x", "x")).status, 200);
  EventReader events(*engine_);
  auto flown = call("POST", "/engine/v1/airdock/bots/gold/fly");
  // Flying answers 202 with the flight's id, which is used to pick out that flight's events.
  ASSERT_EQ(flown.status, 202) << flown.body;
  const std::string flight = json::parse(flown.body)["id"];

  auto r = as("airdock", "DELETE", "/engine/v1/airdock/bots/gold");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  bool ended = false, changed = false;
  // The two events may come in either order, and the loop ends only once both the bot's removal
  // and the flight's end have been seen. Change events with a bot count other than 0 come from
  // earlier saves and are skipped, as are the flight's queued and flying updates.
  while (!ended || !changed) {
    auto e = events.next_of({"airdock.flight", "airdock.bots.changed"});
    if (e.kind == "airdock.bots.changed") {
      if (e.data["counts"]["bots"] != 0) continue;
      EXPECT_EQ(e.data["id"], "gold");
      changed = true;
    } else if (e.data["id"] == flight && e.data["status"] != "queued" && e.data["status"] != "flying") {
      EXPECT_EQ(e.data["status"], "grounded");
      ended = true;
    }
  }
  for (const char* dir : {"bots/gold", "memory/gold"}) EXPECT_FALSE(fs::exists(airdock_ / dir)) << dir;
  // A second delete finds no bot.
  EXPECT_EQ(call("DELETE", "/engine/v1/airdock/bots/gold").body, error_body("not_found", kNoBot));
}

TEST_F(AirdockApiE2e, KnowledgeDocumentsAreStoredListedAndRemoved) {
  start_engine();
  ASSERT_EQ(put_bot(plan_json("gold")).status, 200);
  EXPECT_EQ(docs("gold"), json::array());
  EventReader events(*engine_);

  auto r = put_doc("gold", "report.pdf", doc_body("%PDF-1", "h\xC3\xA9llo"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto doc = json::parse(r.body)["doc"];
  EXPECT_EQ(doc["name"], "report.pdf");
  // size counts bytes and chars counts characters. "%PDF-1" is 6 bytes, and the text is 5
  // characters because \xC3\xA9 is one two-byte UTF-8 character.
  EXPECT_EQ(doc["size"], 6);
  EXPECT_EQ(doc["chars"], 5);
  EXPECT_TRUE(doc["addedAt"].is_number_unsigned());
  // The original bytes and the extracted text are stored apart; the text goes under .text, with
  // .txt added to the name.
  const auto folder = airdock_ / "memory" / "gold" / "files" / "knowledge";
  EXPECT_EQ(read_file(folder / "report.pdf"), "%PDF-1");
  EXPECT_EQ(read_file(folder / ".text" / "report.pdf.txt"), "h\xC3\xA9llo");
  EXPECT_EQ(events.next_of({"airdock.knowledge.changed"}).data, (json{{"botId", "gold"}}));

  // A two-element array is accepted in place of the object.
  ASSERT_EQ(put_doc("gold", "cherry.md", json::array({"", "c"})).status, 200);
  ASSERT_EQ(put_doc("gold", "Banana.md", doc_body("b", "b")).status, 200);
  ASSERT_EQ(put_doc("gold", "apple.md", doc_body("a", "a")).status, 200);
  std::vector<std::string> names;
  for (const auto& d : docs("gold")) names.push_back(d["name"]);
  // Names are listed in case-insensitive order, so Banana sits between apple and cherry.
  EXPECT_EQ(names, (std::vector<std::string>{"apple.md", "Banana.md", "cherry.md", "report.pdf"}));

  // Any app may list; only the Hub and the Airdock app may write.
  EXPECT_EQ(as("studio", "GET", "/engine/v1/airdock/bots/gold/knowledge").status, 200);
  EXPECT_EQ(
      as("studio", "PUT", "/engine/v1/airdock/bots/gold/knowledge/x.md", doc_body("x", "x").dump()).body,
      error_body("airdock_only", kOnly));
  EXPECT_EQ(as("studio", "DELETE", "/engine/v1/airdock/bots/gold/knowledge/apple.md").body,
            error_body("airdock_only", kOnly));
  EXPECT_EQ(call("GET", "/engine/v1/airdock/bots/ghost/knowledge").body, error_body("not_found", kNoBot));

  EXPECT_EQ(as("airdock", "DELETE", "/engine/v1/airdock/bots/gold/knowledge/apple.md").body,
            R"({"ok":true})");
  // Deleting a document also removes its extracted text, and a second delete is a 404.
  EXPECT_FALSE(fs::exists(folder / ".text" / "apple.md.txt"));
  auto again = call("DELETE", "/engine/v1/airdock/bots/gold/knowledge/apple.md");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, error_body("not_found", kNoDoc));
}

TEST_F(AirdockApiE2e, KnowledgeRefusesBadNamesDataAndSizes) {
  start_engine();
  ASSERT_EQ(put_bot(plan_json("gold")).status, 200);
  struct Case {
    std::string name;
    json body;
    std::string message;
  };
  // Refused names are one with no stem, an extension outside PDF, text, Markdown and CSV, an
  // encoded colon and a 121-character name. Refused data are strings the engine does not take as
  // base64, the first with a line break in it. Text that is only white space is refused as
  // unreadable.
  const Case cases[] = {
      {".md", doc_body("x", "x"), kBadName},
      {"report.docx", doc_body("x", "x"), kBadName},
      {"a%3Ab.md", doc_body("x", "x"), kBadName},
      {std::string(118, 'n') + ".md", doc_body("x", "x"), kBadName},
      {"a.md", {{"data", "eHh4\neHh4"}, {"text", "x"}}, kBadDoc},
      {"a.md", {{"data", "eA"}, {"text", "x"}}, kBadDoc},
      {"a.md", {{"data", "eB=="}, {"text", "x"}}, kBadDoc},
      {"a.md", doc_body("x", "  \n  "),
       "No text could be read from this document. A scanned PDF needs text recognition first."},
      {"a.md", doc_body(std::string(20'971'521, 'x'), "x"), "A document can be at most 20 MB."},
  };
  for (const auto& c : cases) {
    auto r = put_doc("gold", c.name, c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, error_body("invalid_bot", c.message)) << c.name;
  }
  EXPECT_EQ(docs("gold"), json::array());
  // 20'971'520 bytes is exactly 20 MiB and is accepted; the table's case one byte larger was
  // refused.
  EXPECT_EQ(put_doc("gold", "a.md", doc_body(std::string(20'971'520, 'x'), "x")).status, 200);
  // A key twice is the framework's to refuse.
  EXPECT_EQ(call("PUT", "/engine/v1/airdock/bots/gold/knowledge/b.md", R"({"data":"","data":"","text":"x"})")
                .status,
            422);
  // 41'943'041 bytes is 40 MiB plus one. A body this large is refused with 413 instead of a parse
  // error.
  auto huge = call("PUT", "/engine/v1/airdock/bots/gold/knowledge/b.md", std::string(41'943'041, ' '));
  EXPECT_EQ(huge.status, 413);
}

TEST_F(AirdockApiE2e, VaultTakesValuesAndNeverGivesThemBack) {
  {
    // vault.json is filled with 197 names before the engine starts, which leaves room for three
    // more.
    json full = json::array();
    for (int k = 0; k < 197; ++k) full.push_back({{"name", "S" + std::to_string(k)}, {"updatedAt", 1}});
    fs::create_directories(airdock_);
    std::ofstream(airdock_ / "vault.json") << full.dump();
  }
  start_engine();
  EventReader events(*engine_);
  EXPECT_EQ(as("studio", "GET", "/engine/v1/vault").body, error_body("airdock_only", kOnly));
  EXPECT_EQ(as("studio", "PUT", "/engine/v1/vault/API_KEY", R"({"value":"v"})").body,
            error_body("airdock_only", kOnly));

  const std::string value = "sk-live-4f1d9c2b";
  // A one-element array is accepted in place of the object with a value member.
  auto r = as("airdock", "PUT", "/engine/v1/vault/API_KEY", json::array({value}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto info = json::parse(r.body);
  EXPECT_EQ(info["name"], "API_KEY");
  EXPECT_TRUE(info["updatedAt"].is_number_unsigned());
  EXPECT_EQ(events.next_of({"airdock.vault.changed"}).data, (json{{"name", "API_KEY"}}));
  // The value goes to the secrets file, while vault.json keeps only the name.
  EXPECT_NE(read_file(secrets_file_).find(value), std::string::npos);
  EXPECT_NE(read_file(airdock_ / "vault.json").find("\"API_KEY\""), std::string::npos);
  EXPECT_EQ(read_file(airdock_ / "vault.json").find(value), std::string::npos);

  struct Case {
    std::string name, value, message;
  };
  // 3000 three-byte characters make 9000 bytes, so with 8192 bytes accepted and 8193 refused, the
  // limit counts bytes, not characters.
  std::string wide;
  for (int k = 0; k < 3000; ++k) wide += "\xE2\x82\xAC";
  // API_KEY, A and API_KEY_2 bring the vault to 200, so NEW_ONE is refused for the limit.
  // Lowercase, a leading digit, a leading _, a hyphen and 65 characters are refused for the name.
  // 8193 bytes, the wide value and an empty value are refused for the size.
  const Case cases[] = {
      {"A", "v", ""},
      {"API_KEY_2", std::string(8192, 'v'), ""},
      {"telegram_token", "v", kSecretName},
      {"2FA_CODE", "v", kSecretName},
      {"_KEY", "v", kSecretName},
      {"MY-KEY", "v", kSecretName},
      {std::string(65, 'K'), "v", kSecretName},
      {"BIG", std::string(8193, 'v'), kSecretSize},
      {"WIDE", wide, kSecretSize},
      {"EMPTY", "", kSecretSize},
      {"NEW_ONE", "v", "The vault holds at most 200 secrets."},
  };
  for (const auto& c : cases) {
    auto put = call("PUT", "/engine/v1/vault/" + c.name, json{{"value", c.value}}.dump());
    EXPECT_EQ(put.status, c.message.empty() ? 200 : 400) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(put.body, error_body("invalid_secret", c.message)) << c.name;
    }
  }
  // Overwriting an existing name is still allowed when the vault is full.
  EXPECT_EQ(call("PUT", "/engine/v1/vault/API_KEY", R"({"value":"again"})").status, 200);
  // A body without a value is refused by the framework with 422.
  EXPECT_EQ(call("PUT", "/engine/v1/vault/API_KEY", "{}").status, 422);

  auto listed = json::parse(call("GET", "/engine/v1/vault").body)["secrets"];
  EXPECT_EQ(listed.size(), 200u);
  // A is expected first among the 200 names.
  EXPECT_EQ(listed[0]["name"], "A");
  EXPECT_EQ(call("DELETE", "/engine/v1/vault/API_KEY").body, R"({"ok":true})");
  auto gone = call("DELETE", "/engine/v1/vault/API_KEY");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, error_body("not_found", "There is no secret with this name."));
  // After the delete the value is gone from the secrets file. Neither it nor the later value
  // "again" ever appears in the engine log.
  EXPECT_EQ(read_file(secrets_file_).find(value), std::string::npos);
  EXPECT_EQ(engine_log(home_).find(value), std::string::npos);
  EXPECT_EQ(engine_log(home_).find("again"), std::string::npos);
}

}  // namespace
