// The model choice records: strict reading, fixed-shape writing and the API forms.
#include <engine_core/model_choice/records.hpp>
#include <engine_core/model_choice/strict_json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace body_test {

// A request body built on the same reader: a source and an optional endpoint.
struct SourceBody {
  // Value-initialised; read_into still fails when the source key is absent.
  engine_core::active_model::Source source{};
  // Stays empty when the endpoint key is absent.
  std::optional<engine_core::active_model::CustomEndpoint> endpoint;
  std::vector<std::string> tags;
};

namespace strict = engine_core::active_model::strict;

// A non-object is rejected with the struct's name in the message. walk calls the lambda with each
// key's index in known and records that index in seen; the tests below show it reports a repeated
// key. Only after the walk does require check that index 0, source, was seen. A missing source is
// therefore reported after any value error inside the object.
strict::Status read_into(SourceBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"source", "endpoint", "tags"};
  if (!n.is_object()) return strict::invalid_type(n, "struct SourceBody");
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    if (k == 0) return strict::read_into(out.source, v);
    if (k == 1) return strict::read_into(out.endpoint, v);
    // Any index other than 0 and 1 lands here, which is index 2, tags.
    return strict::read_into(out.tags, v);
  });
  if (!r) return r;
  return strict::require(known, seen, {0});
}

}  // namespace body_test

namespace {

using namespace engine_core::active_model;
namespace cf = engine_core::context_fit;

// Reads text as T, expects it to fail, and returns the message. On an unexpected success the
// EXPECT records the failure and an empty string comes back, so the caller's comparison fails as
// well.
template <class T>
std::string error_of(std::string_view text) {
  auto r = read_record<T>(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error();
}

// Only baseUrl and model are required. The rest default to an empty id, contextLength 32768,
// openai, no effort and not in account. The file form always writes id, baseUrl, model,
// contextLength and protocol, but leaves out effort and inAccount at their defaults. A fully set
// endpoint writes all seven keys and reads back equal.
TEST(ActiveModelRecords, EndpointDefaultsAndShortWriteBack) {
  auto e = read_record<CustomEndpoint>(R"({"baseUrl":"https://api.example.com/v1","model":"m"})");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->id, "");
  EXPECT_EQ(e->context_length, 32768u);
  EXPECT_EQ(e->protocol, Protocol::openai);
  EXPECT_EQ(e->effort, std::nullopt);
  EXPECT_FALSE(e->in_account);
  EXPECT_EQ(
      to_file_json(*e).dump(),
      R"({"id":"","baseUrl":"https://api.example.com/v1","model":"m","contextLength":32768,"protocol":"openai"})");

  CustomEndpoint full{"abc", "https://x.example.org", "m2", 4096, Protocol::anthropic, "high", true};
  EXPECT_EQ(to_file_json(full).dump(),
            R"({"id":"abc","baseUrl":"https://x.example.org","model":"m2","contextLength":4096,)"
            R"("protocol":"anthropic","effort":"high","inAccount":true})");
  EXPECT_EQ(read_record<CustomEndpoint>(to_file_json(full).dump()).value(), full);
}

// Integers written as floats, such as 6.0 or 1e3, are type errors rather than being converted, and
// 1e3 is shown as 1000.0. Integers outside u32, such as -1 or 4294967296, are value errors
// instead. The string "5" is not coerced, and variant names are matched case by case.
TEST(ActiveModelRecords, ErrorMessages) {
  struct Case {
    const char* json;
    const char* message;
  } endpoint_cases[] = {
      {R"({"baseUrl":"https://a"})", "missing field `model`"},
      {R"({"model":"m"})", "missing field `baseUrl`"},
      {R"({"model":"m","baseUrl":"b","model":"n"})", "duplicate field `model`"},
      {R"({"baseUrl":"b","model":"m","protocol":"OpenAI"})",
       "unknown variant `OpenAI`, expected `openai` or `anthropic`"},
      {R"({"baseUrl":"b","model":"m","contextLength":null})", "invalid type: null, expected u32"},
      {R"({"baseUrl":"b","model":"m","contextLength":6.0})",
       "invalid type: floating point `6.0`, expected u32"},
      {R"({"baseUrl":"b","model":"m","contextLength":1e3})",
       "invalid type: floating point `1000.0`, expected u32"},
      {R"({"baseUrl":"b","model":"m","contextLength":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"baseUrl":"b","model":"m","contextLength":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"baseUrl":"b","model":"m","contextLength":"5"})", "invalid type: string \"5\", expected u32"},
      {R"({"baseUrl":"b","model":"m","inAccount":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"baseUrl":true,"model":"m"})", "invalid type: boolean `true`, expected a string"},
      {R"({"baseUrl":[],"model":"m"})", "invalid type: sequence, expected a string"},
      {R"({"baseUrl":{},"model":"m"})", "invalid type: map, expected a string"},
      {R"({"baseUrl":"b","model":"m","protocol":1.5})",
       "invalid type: floating point `1.5`, expected enum Protocol"},
      {R"("text")", "invalid type: string \"text\", expected struct CustomEndpoint"},
      {R"({"baseUrl":"a\"b\n","model":"m","id":7})", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : endpoint_cases) EXPECT_EQ(error_of<CustomEndpoint>(c.json), c.message) << c.json;

  // Escapes in a string value decode to the real characters.
  EXPECT_EQ(read_record<CustomEndpoint>(R"({"baseUrl":"b","model":"m","id":"a\"\n\t"})")->id, "a\"\n\t");
  EXPECT_EQ(error_of<Protocol>(R"("Anthropic")"),
            "unknown variant `Anthropic`, expected `openai` or `anthropic`");
  EXPECT_EQ(error_of<Source>(R"("Local")"), "unknown variant `Local`, expected `local` or `custom`");
  // An unknown variant is quoted back with its own quote escaped.
  EXPECT_EQ(error_of<Choice>(R"({"kind":"x\"y","id":"a"})"),
            "unknown variant `x\"y`, expected one of `local`, `custom`, `zorvelle`");
  EXPECT_EQ(error_of<ModelSettings>(R"({"contextLength":8192,"thinking":"yes"})"),
            "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(error_of<ExpertSettings>(R"({"maxCredits":"10"})"), "invalid type: string \"10\", expected f64");
  // -5 fits an integer but not u64, so it is a value error. 18446744073709551616 is too large for
  // any integer and is read as floating point, so it becomes a type error.
  EXPECT_EQ(error_of<Info>(R"({"canThink":true,"weights":-5})"), "invalid value: integer `-5`, expected u64");
  EXPECT_EQ(error_of<Info>(R"({"canThink":true,"weights":18446744073709551616})"),
            "invalid type: floating point `18446744073709551616.0`, expected u64");
}

TEST(ActiveModelRecords, ReadErrorsKeepTheWordsOfEachValue) {
  struct Case {
    const char* value;
    const char* found;
  } cases[] = {
      {"null", "null"},
      {"1", "integer `1`"},
      {"0", "integer `0`"},
      {"-12", "integer `-12`"},
      {"0.5", "floating point `0.5`"},
      {"-2e0", "floating point `-2.0`"},
      {"\"tab\\there\\u0001\\\\\"", "string \"tab\\there\\u{1}\\\\\""},
      {"[1]", "sequence"},
      {"{\"a\":1}", "map"},
  };
  for (const auto& c : cases) {
    std::string doc = std::string(R"({"enabled":)") + c.value + "}";
    EXPECT_EQ(error_of<ExpertSettings>(doc), std::string("invalid type: ") + c.found + ", expected a boolean")
        << doc;
  }
  // A null inside the nested expert object is reported with the inner field's type, u32 for
  // maxCalls.
  EXPECT_EQ(error_of<Saved>(R"({"customAny":false,"expert":{"enabled":false,"maxCalls":null}})"),
            "invalid type: null, expected u32");
  std::string found = error_of<Choice>("false");
  EXPECT_EQ(found, "invalid type: boolean `false`, expected internally tagged enum Choice");
}

// Errors are reported in key order. With source first, its bad variant is the message; with
// customs first, its null wins instead. A duplicate active is found before the null of a later
// customs.
TEST(ActiveModelRecords, FirstErrorInDocumentOrderWins) {
  EXPECT_EQ(error_of<Saved>(R"({"source":"far","customs":null})"),
            "unknown variant `far`, expected `local` or `custom`");
  EXPECT_EQ(error_of<Saved>(R"({"customs":null,"source":"far"})"), "invalid type: null, expected a sequence");
  EXPECT_EQ(error_of<Saved>(R"({"active":"a","active":"b","customs":null})"), "duplicate field `active`");
  // A missing field is found when its object ends, after the errors inside it.
  EXPECT_EQ(error_of<CustomEndpoint>(R"({"contextLength":-1})"), "invalid value: integer `-1`, expected u32");
}

// Choice is tagged by kind, and keys may come in any order. Unknown keys such as extra are skipped
// whatever their value. Local needs model and does not accept id in its place, while custom and
// zorvelle need a string id. A non-string kind is rejected as not a variant identifier.
TEST(ActiveModelRecords, ChoiceObjectForm) {
  auto c = read_record<Choice>(R"({"id":"ep1","kind":"custom","extra":[1,{"x":null}]})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(*c, Choice::custom("ep1"));

  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"kind":"local"})", "missing field `model`"},
      {R"({"kind":"local","id":"x"})", "missing field `model`"},
      {R"({"model":"m"})", "missing field `kind`"},
      {R"({"kind":"hosted","id":"x"})",
       "unknown variant `hosted`, expected one of `local`, `custom`, `zorvelle`"},
      {R"({"kind":"Local","model":"x"})",
       "unknown variant `Local`, expected one of `local`, `custom`, `zorvelle`"},
      {R"({"kind":"local","kind":"local","model":"m"})", "duplicate field `kind`"},
      {R"({"kind":"zorvelle","id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"kind":5,"id":"a"})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"kind":"custom","id":null})", "invalid type: null, expected a string"},
      {R"("local:llama3")", "invalid type: string \"local:llama3\", expected internally tagged enum Choice"},
      {"null", "invalid type: null, expected internally tagged enum Choice"},
      {"7", "invalid type: integer `7`, expected internally tagged enum Choice"},
  };
  for (const auto& k : cases) EXPECT_EQ(error_of<Choice>(k.json), k.message) << k.json;

  // Only the variant's own field counts: another variant's field twice is skipped.
  EXPECT_EQ(read_record<Choice>(R"({"kind":"local","id":1,"id":2,"model":"m"})").value(), Choice::local("m"));
  // The file form writes kind first, then only the chosen variant's own field.
  EXPECT_EQ(to_file_json(Choice::local("llama3:8b")).dump(), R"({"kind":"local","model":"llama3:8b"})");
  EXPECT_EQ(to_file_json(Choice::zorvelle("z1")).dump(), R"({"kind":"zorvelle","id":"z1"})");
}

// contextLength and thinking are both required. noDraft and overLimit default to false and
// revertedFrom to empty, and a null revertedFrom reads as empty. The file form leaves all three
// out at their defaults and writes them when set, and that form reads back equal.
TEST(ActiveModelRecords, ModelSettings) {
  EXPECT_EQ(error_of<ModelSettings>(R"({"contextLength":8192})"), "missing field `thinking`");
  EXPECT_EQ(error_of<ModelSettings>(R"({"thinking":true})"), "missing field `contextLength`");
  auto s = read_record<ModelSettings>(R"({"thinking":true,"contextLength":8192,"revertedFrom":null})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, (ModelSettings{8192, true, false, false, std::nullopt}));
  EXPECT_EQ(to_file_json(*s).dump(), R"({"contextLength":8192,"thinking":true})");
  ModelSettings all{65536, false, true, true, 131072};
  EXPECT_EQ(
      to_file_json(all).dump(),
      R"({"contextLength":65536,"thinking":false,"noDraft":true,"overLimit":true,"revertedFrom":131072})");
  EXPECT_EQ(read_record<ModelSettings>(to_file_json(all).dump()).value(), all);
}

// An empty object reads as the default Saved, including the default expert record. write_saved
// still emits every key in a fixed order with two-space indentation, nulls included, and the text
// reads back equal.
TEST(ActiveModelRecords, EmptySavedRoundTrip) {
  auto s = read_saved("{}");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, Saved{});
  EXPECT_EQ(s->expert, ExpertSettings::default_record());
  EXPECT_EQ(write_saved(*s), R"({
  "active": null,
  "settings": {},
  "source": "local",
  "custom": null,
  "customs": [],
  "activeCustom": null,
  "appDefaults": {},
  "customAccess": null,
  "customOrigins": [],
  "customAny": false,
  "expert": {
    "enabled": false,
    "choice": {
      "kind": "zorvelle",
      "id": "claude-haiku-5-5"
    },
    "maxCalls": 6,
    "maxCredits": 10.0,
    "offered": false
  }
})");
  EXPECT_EQ(read_saved(write_saved(*s)).value(), *s);
}

// Map entries are written in byte order of their keys, so "B" comes before "b" and "alpha" before
// "zeta", whatever the insertion order. Lists keep the order they were given in.
TEST(ActiveModelRecords, SavedFullRoundTripAndMapOrder) {
  Saved s;
  s.active = "qwen3:8b";
  s.settings["b"] = {8192, true, false, false, std::nullopt};
  s.settings["B"] = {4096, false, false, false, std::nullopt};
  s.source = Source::custom;
  CustomEndpoint e{"0123456789ab", "https://api.example.com/v1", "gpt", 65536, Protocol::openai, "low", true};
  s.custom = e;
  s.customs = {e,
               CustomEndpoint{"x", "https://y.example.com", "claude", 32768, Protocol::anthropic, {}, false}};
  s.active_custom = "0123456789ab";
  s.app_defaults["zeta"] = {Choice::local("llama3"), std::nullopt};
  s.app_defaults["alpha"] = {Choice::zorvelle("h"), "max"};
  s.custom_access = "approved";
  s.custom_origins = {"https://api.example.com", "https://a.example.com"};
  s.custom_any = true;
  s.expert.enabled = true;
  s.expert.max_credits = 2.5;
  std::string text = write_saved(s);
  auto back = read_saved(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  EXPECT_LT(text.find("\"B\""), text.find("\"b\""));
  EXPECT_LT(text.find("\"alpha\""), text.find("\"zeta\""));
  EXPECT_LT(text.find("\"https://api.example.com\""),
            text.find("\"https://a.example.com\""));  // list order kept
}

// Lists, maps, customAny, source and expert refuse null. active, custom, activeCustom and
// customAccess take null, and an unknown key is skipped. A repeated settings key keeps its last
// value, which has contextLength 2.
TEST(ActiveModelRecords, SavedNullsAndMaps) {
  for (const char* doc :
       {R"({"customs":null})", R"({"settings":null})", R"({"customAny":null})", R"({"expert":null})",
        R"({"source":null})", R"({"appDefaults":null})", R"({"customOrigins":null})"})
    EXPECT_FALSE(read_saved(doc)) << doc;
  auto s = read_saved(R"({"active":null,"custom":null,"activeCustom":null,"customAccess":null,"unknown":null,
    "settings":{"m":{"contextLength":1,"thinking":false},"m":{"contextLength":2,"thinking":true}}})");
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->settings.size(), 1u);
  EXPECT_EQ(s->settings.at("m"), (ModelSettings{2, true, false, false, std::nullopt}));
  // A custom copy with an empty list still reads; the list is rebuilt elsewhere.
  auto c = read_saved(R"({"custom":{"baseUrl":"https://a.example.com","model":"m"},"customs":[]})");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->custom);
  EXPECT_EQ(c->custom->model, "m");
  // Any error anywhere fails the whole document.
  EXPECT_EQ(read_saved(R"({"customs":[{"baseUrl":"https://a"}],"active":"m"})").error(),
            "missing field `model`");
  EXPECT_EQ(read_saved(R"({"appDefaults":{"a":{"choice":{"kind":"local","model":"m"},"effort":"low"},)"
                       R"("b":{"effort":null}}})")
                .error(),
            "missing field `choice`");
}

// An unknown key may repeat and hold any nested value without a duplicate-field error.
TEST(ActiveModelRecords, UnknownKeysAreSkippedWhateverTheirValue) {
  auto s = read_saved(R"({"future":{"deep":[1,2,{"x":null}]},"future":-1.5e300,"customAny":true})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->custom_any);
}

// Missing fields take the default record's values, so only enabled differs from the default. An
// integer 10 is accepted for the f64 maxCredits and written back as 10.0. 0.1 is written as 0.1,
// infinity and NaN become null in both forms, and 1e21 reads back exactly.
TEST(ActiveModelRecords, Expert) {
  auto x = read_record<ExpertSettings>(R"({"enabled":true})");
  ASSERT_TRUE(x);
  ExpertSettings want = ExpertSettings::default_record();
  want.enabled = true;
  EXPECT_EQ(*x, want);

  EXPECT_EQ(error_of<ExpertSettings>(R"({"maxCalls":6.0})"),
            "invalid type: floating point `6.0`, expected u32");
  auto ten = read_record<ExpertSettings>(R"({"maxCredits":10})");
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->max_credits, 10.0);
  EXPECT_NE(to_file_json(*ten).dump().find("\"maxCredits\":10.0"), std::string::npos);

  ExpertSettings odd;
  odd.max_credits = 0.1;
  EXPECT_NE(to_file_json(odd).dump().find("\"maxCredits\":0.1,"), std::string::npos);
  odd.max_credits = std::numeric_limits<double>::infinity();
  EXPECT_NE(to_file_json(odd).dump().find("\"maxCredits\":null"), std::string::npos);
  odd.max_credits = std::nan("");
  EXPECT_NE(to_api_json(odd).dump().find("\"maxCredits\":null"), std::string::npos);
  odd.max_credits = 1e21;
  EXPECT_EQ(read_record<ExpertSettings>(to_file_json(odd).dump())->max_credits, 1e21);
}

// Only canThink is required; maxContext, layout and weights may be null or absent. Layout keys may
// come in any order, with unknown ones skipped, but all three are required. The writer emits every
// key with nulls, and layout fields are written in a fixed order: fullPerToken, swaPerToken,
// swaCells.
TEST(ActiveModelRecords, ModelInfo) {
  EXPECT_EQ(read_model_info(R"({"a":{"canThink":true},"b":{"maxContext":8}})").error(),
            "missing field `canThink`");
  auto m = read_model_info(R"({"a":{"canThink":false,"layout":null,"weights":null},
    "b":{"canThink":true,"maxContext":131072,"layout":{"swaCells":3,"fullPerToken":1,"x":0,"swaPerToken":2},
         "weights":5000000000}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->at("a"), (Info{false, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(m->at("b"), (Info{true, 131072, cf::KvLayout{1, 2, 3}, 5000000000ull}));
  EXPECT_EQ(write_model_info(*m), R"({
  "a": {
    "canThink": false,
    "maxContext": null,
    "layout": null,
    "weights": null
  },
  "b": {
    "canThink": true,
    "maxContext": 131072,
    "layout": {
      "fullPerToken": 1,
      "swaPerToken": 2,
      "swaCells": 3
    },
    "weights": 5000000000
  }
})");
  // An empty map is written as "{}" with no line breaks.
  EXPECT_EQ(write_model_info({}), "{}");
  EXPECT_EQ(read_model_info(R"({"a":{"canThink":true,"layout":{"fullPerToken":1,"swaPerToken":2}}})").error(),
            "missing field `swaCells`");
  EXPECT_EQ(
      read_model_info(R"({"a":{"canThink":true,"layout":{"fullPerToken":1,"fullPerToken":1}}})").error(),
      "duplicate field `fullPerToken`");
  EXPECT_EQ(read_model_info("[]").error(), "invalid type: sequence, expected a map");
}

// An empty string, an unclosed object, a trailing comma, trailing text and an invalid UTF-8 byte
// each fail with a non-empty message. Nesting 100000 arrays deep fails with the recursion message
// even under a skipped unknown key. 100 levels read fine.
TEST(ActiveModelRecords, NotJsonAndDeepNesting) {
  for (const char* bad : {"", "{", "{\"a\":1,}", "{} x", "{\"active\":\"\xff\"}"}) {
    auto r = read_saved(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_FALSE(r.error().empty());
  }
  std::string deep = R"({"unknown":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(read_saved(deep).error(), "recursion limit exceeded");
  std::string fine = R"({"unknown":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(read_saved(fine));
}

// The SourceBody reader plugged into strict::read gives the same messages as the records: bad
// variants, missing and duplicate fields, errors from the nested endpoint, and a wrong element
// type inside tags.
TEST(ActiveModelRecords, RequestBodiesShareTheReader) {
  using body_test::SourceBody;
  auto ok =
      strict::read<SourceBody>(R"({"tags":["a"],"source":"custom","endpoint":{"baseUrl":"b","model":"m"}})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->source, Source::custom);
  EXPECT_EQ(ok->endpoint->model, "m");
  EXPECT_EQ(strict::read<SourceBody>(R"({"source":"remote"})").error(),
            "unknown variant `remote`, expected `local` or `custom`");
  EXPECT_EQ(strict::read<SourceBody>(R"({"tags":[]})").error(), "missing field `source`");
  EXPECT_EQ(strict::read<SourceBody>(R"({"source":"local","source":"local"})").error(),
            "duplicate field `source`");
  EXPECT_EQ(strict::read<SourceBody>(R"({"source":"local","endpoint":{"model":"m"}})").error(),
            "missing field `baseUrl`");
  EXPECT_EQ(strict::read<SourceBody>(R"({"source":"local","tags":[1]})").error(),
            "invalid type: integer `1`, expected a string");
}

// API forms write keys in alphabetical order, so a choice's id comes before kind, and an unset
// app-default effort is left out. endpoint_view always has eight keys: effort appears as null when
// unset, and hasKey comes from its second argument. The file form leaves effort out.
TEST(ActiveModelRecords, ApiForms) {
  AppDefaults d;
  d["b"] = {Choice::local("m"), std::nullopt};
  d["a"] = {Choice::custom("c1"), "low"};
  EXPECT_EQ(
      to_api_json(d).dump(),
      R"({"a":{"choice":{"id":"c1","kind":"custom"},"effort":"low"},"b":{"choice":{"kind":"local","model":"m"}}})");
  EXPECT_EQ(to_api_json(ExpertSettings::default_record()).dump(),
            R"({"choice":{"id":"claude-haiku-5-5","kind":"zorvelle"},"enabled":false,"maxCalls":6,)"
            R"("maxCredits":10.0,"offered":false})");
  CustomEndpoint e{"i", "https://a.example.com", "m", 32768, Protocol::openai, {}, false};
  auto view = endpoint_view(e, true);
  EXPECT_TRUE(view.contains("effort"));
  EXPECT_TRUE(view["effort"].is_null());
  EXPECT_EQ(view["hasKey"], true);
  EXPECT_EQ(view["inAccount"], false);
  EXPECT_EQ(view.size(), 8u);
  EXPECT_FALSE(to_file_json(e).contains("effort"));
}

}  // namespace
