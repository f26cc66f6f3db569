// The phone's model list over crafted picker lists and LLM states: what each entry keeps,
// who the Hub's default is, and when saved endpoints are shown at all.
#include <engine_core/phone/model_list.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using engine_core::phone_link::model_list;
using nlohmann::json;

// Two local models (the second the Hub's default, without "vision") and two endpoints.
json picker() {
  // The third local entry is a bare string, so the list must still give it an entry. The first
  // endpoint carries id, baseUrl, protocol and effort, which the tests below expect never to reach
  // the phone. Beta has no "model" and no "vision", and "appDefaults" names a different choice for
  // the Hub and for mobile.
  return {{"local",
           {{{"choice", "local:a"},
             {"model", "a"},
             {"name", "Alpha"},
             {"vision", true},
             {"contextLength", 8192},
             {"thinking", false},
             {"loaded", true},
             {"hubDefault", false}},
            {{"choice", "local:b"}, {"name", "Beta"}, {"contextLength", 4096}, {"loaded", false}, {"hubDefault", true}},
            "not an object"}},
          {"custom",
           {{{"choice", "custom:c1"},
             {"id", "c1"},
             {"model", "gpt-x"},
             {"baseUrl", "https://llm.example.com/v1"},
             {"protocol", "openai"},
             {"effort", "low"},
             {"contextLength", 128000}},
            {{"choice", "custom:c2"}, {"id", "c2"}, {"model", "claude-y"}, {"baseUrl", "https://b.example.com"}}}},
          {"hosted", {{{"id", "h1"}}}},
          {"appDefaults", {{"hub", "local:a"}, {"mobile", "custom:c2"}}},
          {"efforts", {"off", "low"}}};
}

// A Hub state on a local model whose "b" matches no entry's "name", so a Hub name taken from the
// flagged entry can be told apart from one taken from the state.
const json kLocalSource = {{"source", "local"}, {"model", "b"}, {"custom", nullptr}};
// The endpoint id "c2" is what marks custom:c2 as the Hub's default in the endpoint list, and its
// model "claude-y" becomes the Hub's name.
const json kCustomSource = {{"source", "custom"}, {"model", "b"}, {"custom", {{"id", "c2"}, {"model", "claude-y"}}}};

TEST(PhoneModelList, LocalEntriesKeepSixMembersAndAMissingOneIsNull) {
  // Each entry keeps six members and "model" and "thinking" are dropped. The bare string entry
  // gives null for every member except hubDefault, which is false rather than null.
  auto list = model_list(picker(), "approved", kLocalSource);
  EXPECT_EQ(list["local"], (json{{{"choice", "local:a"},
                                  {"contextLength", 8192},
                                  {"hubDefault", false},
                                  {"loaded", true},
                                  {"name", "Alpha"},
                                  {"vision", true}},
                                 {{"choice", "local:b"},
                                  {"contextLength", 4096},
                                  {"hubDefault", true},
                                  {"loaded", false},
                                  {"name", "Beta"},
                                  {"vision", nullptr}},
                                 {{"choice", nullptr},
                                  {"contextLength", nullptr},
                                  {"hubDefault", false},
                                  {"loaded", nullptr},
                                  {"name", nullptr},
                                  {"vision", nullptr}}}));
  // The Hub's name is Beta, the name of the entry flagged hubDefault, not the state's model "b".
  EXPECT_EQ(list["hub"], (json{{"name", "Beta"}, {"source", "local"}}));
  EXPECT_EQ(list["hosted"], picker()["hosted"]);
  EXPECT_EQ(list["efforts"], picker()["efforts"]);
  // appDefault is taken from the "mobile" member of appDefaults, not from the "hub" one.
  EXPECT_EQ(list["appDefault"], "custom:c2");
  // Keys in byte order: the phone link writes objects that way.
  EXPECT_EQ(list.dump().substr(0, 30), R"({"appDefault":"custom:c2","cus)");
}

TEST(PhoneModelList, EndpointsOnlyWithApprovedAccessAndNeverTheirAddressOrId) {
  struct Case {
    std::optional<std::string> access;
    std::size_t endpoints;
  };
  // Access must equal "approved" byte for byte. No access, another word, other letter case or a
  // trailing space all hide every endpoint.
  const Case cases[] = {{std::nullopt, 0}, {"pending", 0}, {"Approved", 0}, {"approved ", 0}, {"approved", 2}};
  for (const auto& c : cases) {
    auto list = model_list(picker(), c.access, kCustomSource);
    ASSERT_EQ(list["custom"].size(), c.endpoints) << c.access.value_or("none");
  }
  auto list = model_list(picker(), "approved", kCustomSource);
  // Each endpoint keeps only choice, contextLength, hubDefault and model. c2 has no contextLength,
  // so it is null, and it is the Hub's default because the state's endpoint id is c2.
  EXPECT_EQ(list["custom"], (json{{{"choice", "custom:c1"}, {"contextLength", 128000}, {"hubDefault", false}, {"model", "gpt-x"}},
                                  {{"choice", "custom:c2"}, {"contextLength", nullptr}, {"hubDefault", true}, {"model", "claude-y"}}}));
  const auto text = list["custom"].dump();
  // The search runs over the whole dumped array, so a hidden member would be caught under any key.
  for (const char* hidden : {"baseUrl", "example.com", "protocol", "\"id\"", "effort\""})
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
}

TEST(PhoneModelList, TheHubsDefaultFollowsItsSource) {
  struct Case {
    std::string name;
    json picker;
    json state;
    json hub;
    std::vector<bool> local_defaults;
  };
  json unmarked = picker();
  unmarked["local"][1]["hubDefault"] = "true";  // only the boolean counts
  json nameless = picker();
  nameless["local"][1].erase("name");
  // A custom source names the endpoint's model, or null without an endpoint, and marks no local
  // entry. With no entry flagged, the name falls back to the state's model, and an empty state
  // still reports source "local". A flagged entry without a name gives null rather than falling
  // back.
  const std::vector<Case> cases = {
      {"custom source: no local default", picker(), kCustomSource, {{"name", "claude-y"}, {"source", "custom"}},
       {false, false, false}},
      {"custom source without an endpoint", picker(), {{"source", "custom"}, {"custom", nullptr}},
       {{"name", nullptr}, {"source", "custom"}}, {false, false, false}},
      {"no local default: the state's model", unmarked, kLocalSource, {{"name", "b"}, {"source", "local"}},
       {false, false, false}},
      {"no local default and no model", unmarked, json::object(), {{"name", nullptr}, {"source", "local"}},
       {false, false, false}},
      {"the default's name even when null", nameless, kLocalSource, {{"name", nullptr}, {"source", "local"}},
       {false, true, false}},
  };
  for (const auto& c : cases) {
    auto list = model_list(c.picker, "approved", c.state);
    EXPECT_EQ(list["hub"], c.hub) << c.name;
    std::vector<bool> defaults;
    // get<bool> throws on a non-boolean, so this also checks that every entry, the bare string one
    // included, carries a real boolean.
    for (const auto& e : list["local"]) defaults.push_back(e["hubDefault"].get<bool>());
    EXPECT_EQ(defaults, c.local_defaults) << c.name;
  }
  // With the Hub on an endpoint of another id, no endpoint is its default.
  json other = kCustomSource;
  // c9 matches no endpoint id, so even custom:c2 must lose its mark.
  other["custom"]["id"] = "c9";
  const auto list = model_list(picker(), "approved", other);
  for (const auto& e : list["custom"]) EXPECT_EQ(e["hubDefault"], false);
}

TEST(PhoneModelList, AnEmptyOrMistypedPickerGivesEmptyArraysAndNulls) {
  // A null picker, an empty one, and one whose members have the wrong types, each with a null
  // state, all give empty arrays, nulls and a nameless Hub on the local source.
  for (const json& p : {json(nullptr), json::object(), json{{"local", 1}, {"custom", "x"}, {"appDefaults", {1}}}}) {
    EXPECT_EQ(model_list(p, "approved", nullptr),
              (json{{"appDefault", nullptr},
                    {"custom", json::array()},
                    {"efforts", nullptr},
                    {"hosted", nullptr},
                    {"hub", {{"name", nullptr}, {"source", "local"}}},
                    {"local", json::array()}}))
        << p;
  }
  json no_mobile = picker();
  no_mobile["appDefaults"].erase("mobile");
  // Without a mobile default appDefault is null, here with no access given at all.
  EXPECT_EQ(model_list(no_mobile, std::nullopt, kLocalSource)["appDefault"], nullptr);
}

}  // namespace
