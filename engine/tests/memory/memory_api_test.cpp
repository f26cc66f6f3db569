/*
 * These tests exercise the memory API's HTTP pieces without a server. strict_body turns a request
 * into a NewItem, RecallQuery or Patch, or into an error whose status tells the failure apart.
 * memory_enabled reads the on/off switch from the settings file. item_json and recall_json produce
 * exact key-ordered bodies. error_answer maps an error code to a status. Requests are built by a
 * local helper that sets only the method, content type and body.
 */
#include "host/strict_body.hpp"
#include "memory/memory_api.hpp"

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace memory = engine_core::memory;
namespace memory_api = zorvelle_engine::memory_api;
using nlohmann::json;

namespace {

// Builds a bare POST with only a content type and body, which is all strict_body looks at here.
// The type defaults to JSON, so each case changes only what it tests.
http::Request json_request(std::string body, std::string type = "application/json") {
  http::Request req;
  req.method = "POST";
  req.headers.set("content-type", std::move(type));
  req.body = std::move(body);
  return req;
}

}  // namespace

// Statuses by kind of failure. A wrong content type gives 415 and broken JSON gives 400.
// Well-formed JSON of the wrong shape gives 422: importance outside whole numbers 0 to 255, a
// repeated key, a null type, tags that are not an array, non-string content, or a top-level array.
TEST(RememberBody, StrictReaderRefusesBeforeAnythingElse) {
  const std::vector<std::tuple<std::string, std::string, unsigned>> refused = {
      {R"({"type":"project","importance":-1})", "application/json", 422},
      {R"({"type":"project","importance":256})", "application/json", 422},
      {R"({"type":"project","importance":2.5})", "application/json", 422},
      {R"({"type":"project","type":"user"})", "application/json", 422},
      {R"({"type":null})", "application/json", 422},
      {R"({"tags":"a"})", "application/json", 422},
      {R"({"content":5})", "application/json", 422},
      {R"([])", "application/json", 422},
      {R"({"type":)", "application/json", 400},
      {R"({"type":"project"})", "text/plain", 415},
  };
  for (const auto& [body, type, status] : refused) {
    auto r = zorvelle_engine::api::strict_body<memory::NewItem>(json_request(body, type));
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().status, status) << body;
  }
  // Fields that read: 255 is the top accepted importance, a null project reads as absent, and
  // unknown keys such as "unknown" are ignored.
  auto read = zorvelle_engine::api::strict_body<memory::NewItem>(json_request(
      R"({"type":"rule","content":"c","project":null,"tags":["a"],"importance":255,"app":"other",)"
      R"("run":"r","agent":null,"supersedes":"abc","unknown":[1,2]})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->type, "rule");
  EXPECT_EQ(read->importance, 255);
  EXPECT_EQ(read->project, std::nullopt);
  EXPECT_EQ(read->tags, (std::vector<std::string>{"a"}));
  EXPECT_EQ(read->app, "other");
  EXPECT_EQ(read->supersedes, "abc");
  // Every field is optional, so "{}" reads, with importance left unset.
  auto empty = zorvelle_engine::api::strict_body<memory::NewItem>(json_request("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->importance, std::nullopt);
}

// The switch is off only when the file is a single JSON object whose "enabled" is boolean false,
// with nothing after it but whitespace. A missing file, non-JSON text, trailing text, a null or
// string value, a repeated key, or a bare false all leave memory on.
TEST(MemorySwitch, OnUnlessTheFileSaysOff) {
  test_support::TempHome home;
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true},
      {"{\n  \"enabled\": false\n}", false},
      {R"({"enabled":false,"other":1})", false},
      {R"({"enabled":true})", true},
      {"{}", true},
      {"not json", true},
      {R"({"enabled":false}x)", true},
      {R"({"enabled":null})", true},
      {R"({"enabled":"false"})", true},
      {R"({"enabled":false,"enabled":false})", true},
      {"false", true},
      {"{\"enabled\":false}  \n", false},
  };
  for (const auto& [content, on] : cases) {
    // Removing first gives the no-file case a clean start. remove just returns false when there is
    // nothing to delete.
    std::filesystem::remove(memory_api::settings_path());
    if (content) test_support::write_file(memory_api::settings_path(), *content);
    EXPECT_EQ(memory_api::memory_enabled(), on) << content.value_or("(no file)");
  }
  std::filesystem::remove(memory_api::settings_path());
  // A directory where the file should be cannot be read as a file, and that also counts as on.
  std::filesystem::create_directory(memory_api::settings_path());
  EXPECT_TRUE(memory_api::memory_enabled());
}

// Every one of the sixteen keys is always present, in a fixed order. Unset optional fields come
// out null, tags defaults to an empty array and uses to 0. Kind::skill is written as
// "type":"skill".
TEST(ItemJson, SixteenKeysInOrderWithNulls) {
  memory::Item item;
  item.id = "abcdef012345";
  item.kind = memory::Kind::skill;
  item.scope = "user";
  item.content = "c";
  item.importance = 4;
  item.created_at = 1;
  item.updated_at = 2;
  EXPECT_EQ(
      memory_api::item_json(item).body,
      R"({"id":"abcdef012345","type":"skill","scope":"user","project":null,"content":"c","tags":[],)"
      R"("app":null,"run":null,"agent":null,"importance":4,"createdAt":1,"updatedAt":2,"lastUsedAt":null,)"
      R"("uses":0,"supersedes":null,"supersededBy":null})");
}

// not_found maps to 404, invalid_request to 400, and both storage and file to 500. The body nests
// the code and the message under "error".
TEST(MemoryErrors, StatusFollowsTheCode) {
  const std::vector<std::pair<std::string, unsigned>> cases = {
      {"not_found", 404}, {"invalid_request", 400}, {"storage", 500}, {"file", 500}};
  for (const auto& [code, status] : cases) {
    auto r = memory_api::error_answer({"m", code});
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(json::parse(r.body), (json{{"error", {{"code", code}, {"message", "m"}}}}));
  }
}

// Recall refusals are all 422 for bad shapes: a negative limit, types that are not an array of
// strings, a repeated key, or a fractional budgetTokens. Broken JSON gives 400.
TEST(RecallAndPatchBodies, StrictReaderRefusesOtherShapes) {
  const std::vector<std::pair<std::string, unsigned>> recall_refused = {
      {R"({"limit":-1})", 422},         {R"({"types":"skill"})", 422},
      {R"({"types":[1]})", 422},        {R"({"query":"a","query":"b"})", 422},
      {R"({"budgetTokens":1.5})", 422}, {R"({"query":)", 400},
  };
  for (const auto& [body, status] : recall_refused) {
    auto r = zorvelle_engine::api::strict_body<memory::RecallQuery>(json_request(body));
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().status, status) << body;
  }
  // A null limit reads as absent, 0 is a valid budget, and unknown keys are ignored.
  auto recall = zorvelle_engine::api::strict_body<memory::RecallQuery>(
      json_request(R"({"limit":null,"budgetTokens":0,"project":null,"other":{}})"));
  ASSERT_TRUE(recall);
  EXPECT_EQ(recall->limit, std::nullopt);
  EXPECT_EQ(recall->budget_tokens, 0u);

  // Patch refusals: importance above 255 or below 0, a null tag, a repeated key, or a non-string
  // type.
  for (const std::string body : {R"({"importance":300})", R"({"importance":-1})", R"({"tags":[null]})",
                                 R"({"content":"a","content":"b"})", R"({"type":5})"}) {
    auto r = zorvelle_engine::api::strict_body<memory::Patch>(json_request(body));
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().status, 422u) << body;
  }
  // A null content or null tags reads the same as leaving it out, so null cannot clear a field
  // through this reader. "id" is not a Patch field and is ignored.
  auto patch = zorvelle_engine::api::strict_body<memory::Patch>(
      json_request(R"({"content":null,"type":"skill","tags":null,"importance":9,"id":"x"})"));
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->content, std::nullopt);
  EXPECT_EQ(patch->tags, std::nullopt);
  EXPECT_EQ(patch->type, "skill");
  EXPECT_EQ(patch->importance, 9);
}

// Each recalled item is written like item_json, with "score" added after supersededBy. 0.895 must
// print as 0.895, not as a longer double expansion. The dropped list and the two token counts
// close the object.
TEST(RecallJson, ScoreFollowsTheItemKeysInShortestForm) {
  memory::RecallResult result;
  memory::Item item;
  item.id = "i";
  item.scope = "user";
  result.items.push_back({item, 0.895});
  result.dropped.push_back({"d", "budget"});
  result.budget_tokens = 600;
  result.used_tokens = 7;
  auto text = memory_api::recall_json(result);
  EXPECT_NE(text.find(R"("supersededBy":null,"score":0.895}],"dropped":[{"id":"d","reason":"budget"}],)"
                      R"("budgetTokens":600,"usedTokens":7})"),
            std::string::npos)
      << text;
  // An empty result still writes all four keys, with empty arrays and zero counts.
  EXPECT_EQ(memory_api::recall_json({}), R"({"items":[],"dropped":[],"budgetTokens":0,"usedTokens":0})");
}
