#pragma once
// The records of the model choice state (llm.json, model-info.json and the API forms of
// their parts), their strict reader and their fixed-shape writer.
//
// Reading: a key twice in one record fails, the later of two equal map keys wins,
// unknown keys are skipped whatever their value, an absent optional key takes its default,
// null is read only where a field is optional-or-null, and the first error fails the whole
// document. Messages follow serde's wording, since apps see them as 422 text:
//   "missing field `kind`"
//   "duplicate field `id`"
//   "unknown variant `x`, expected `openai` or `anthropic`"
//   "unknown variant `x`, expected one of `local`, `custom`, `zorvelle`"
//   "invalid type: <found>, expected <what>"
//   "invalid value: integer `4294967296`, expected u32"
// where <found> describes the JSON value: `null`, "boolean `true`", "integer `5`",
// "integer `-1`", "floating point `6.0`" (shortest digits, never an exponent, ".0" after a
// whole number), `string "abc"` (quoted with \" \\ \n \r \t escaped), "map" or "sequence";
// and <what> is "u32", "u64", "f64", "a boolean", "a string", "a sequence", "a map",
// "struct <Record>" (e.g. "struct CustomEndpoint"), "enum Source", "enum Protocol",
// "variant identifier" (a "kind" that is not a string) or "internally tagged enum Choice".
// Unsigned fields accept only integer literals: 6.0 and 1e3 are "invalid type: floating
// point ...", -1 is "invalid value: integer `-1`, expected u32". Only known keys count for
// duplicates. Text that is not JSON fails with the JSON parser's own message ("parse error
// at line 1, column 2: ..."), nesting deeper than 128 with "recursion limit exceeded".
// strict_json.hpp opens the same reader to request bodies of other shapes.
#include <engine_core/hardware/context_fit.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine_core::active_model {

template <class T>
using Result = std::expected<T, std::string>;

enum class Source { local, custom };
enum class Protocol { openai, anthropic };

std::string_view to_string(Source s);    // "local" / "custom"
std::string_view to_string(Protocol p);  // "openai" / "anthropic"

// One model choice: a local model, a saved custom endpoint, or a hosted model.
struct Choice {
  enum class Kind { local, custom, zorvelle };
  Kind kind = Kind::local;
  std::string value;  // the model name for local, the id otherwise

  static Choice local(std::string model) { return {Kind::local, std::move(model)}; }
  static Choice custom(std::string id) { return {Kind::custom, std::move(id)}; }
  static Choice zorvelle(std::string id) { return {Kind::zorvelle, std::move(id)}; }

  bool is_local() const { return kind == Kind::local; }
  bool is_custom() const { return kind == Kind::custom; }
  bool is_zorvelle() const { return kind == Kind::zorvelle; }

  // Text form "local:<model>", "custom:<id>", "zorvelle:<id>"; nothing when the text is
  // not a reference (rules.cpp).
  static std::optional<Choice> parse(std::string_view text);
  // The prefix and the value with nothing between.
  std::string text() const;

  bool operator==(const Choice&) const = default;
};

std::string_view to_string(Choice::Kind k);  // "local" / "custom" / "zorvelle"

struct AppChoice {
  Choice choice;
  std::optional<std::string> effort;
  bool operator==(const AppChoice&) const = default;
};

struct CustomEndpoint {
  std::string id;  // may read as ""; fresh ids are given after reading
  std::string base_url;
  std::string model;
  std::uint32_t context_length = 32768;
  Protocol protocol = Protocol::openai;
  std::optional<std::string> effort;
  bool in_account = false;
  bool operator==(const CustomEndpoint&) const = default;
};

struct ModelSettings {
  std::uint32_t context_length = 0;
  bool thinking = false;
  bool no_draft = false;
  bool over_limit = false;
  std::optional<std::uint32_t> reverted_from;
  bool operator==(const ModelSettings&) const = default;
};

struct ExpertSettings {
  bool enabled = false;
  Choice choice = Choice::zorvelle("claude-haiku-5-5");
  std::optional<std::string> effort;
  std::uint32_t max_calls = 6;
  double max_credits = 10.0;
  bool offered = false;

  // Expert off, the hosted "claude-haiku-5-5", no effort, 6 calls, 10.0 credits, not offered.
  static ExpertSettings default_record() { return {}; }
  bool operator==(const ExpertSettings&) const = default;
};

struct Info {
  bool can_think = false;
  std::optional<std::uint32_t> max_context;
  std::optional<context_fit::KvLayout> layout;
  std::optional<std::uint64_t> weights;
  bool operator==(const Info&) const = default;
};

// Keys compare as bytes, which is the order maps are written in.
using SettingsMap = std::map<std::string, ModelSettings>;
using AppDefaults = std::map<std::string, AppChoice>;
using InfoMap = std::map<std::string, Info>;

// The whole content of llm.json.
struct Saved {
  std::optional<std::string> active;
  SettingsMap settings;
  Source source = Source::local;
  std::optional<CustomEndpoint> custom;
  std::vector<CustomEndpoint> customs;
  std::optional<std::string> active_custom;
  AppDefaults app_defaults;
  std::optional<std::string> custom_access;
  std::vector<std::string> custom_origins;
  bool custom_any = false;
  ExpertSettings expert;
  bool operator==(const Saved&) const = default;
};

// ---- Reading -------------------------------------------------------------------------

// One record from a whole JSON text. Instantiated for Source, Protocol, Choice, AppChoice,
// CustomEndpoint, ModelSettings, ExpertSettings, Info, Saved, InfoMap and context_fit::KvLayout.
template <class T>
Result<T> read_record(std::string_view json_text);

// llm.json and model-info.json.
Result<Saved> read_saved(std::string_view json_text);
Result<InfoMap> read_model_info(std::string_view json_text);

// ---- Writing (file form: keys in record order, 2-space indentation) ---------------------

nlohmann::ordered_json to_file_json(const Choice& c);
nlohmann::ordered_json to_file_json(const AppChoice& a);
nlohmann::ordered_json to_file_json(const CustomEndpoint& e);
nlohmann::ordered_json to_file_json(const ModelSettings& s);
nlohmann::ordered_json to_file_json(const ExpertSettings& x);
nlohmann::ordered_json to_file_json(const Info& i);
nlohmann::ordered_json to_file_json(const Saved& s);
nlohmann::ordered_json to_file_json(const InfoMap& m);

// The text of llm.json / model-info.json.
std::string write_saved(const Saved& s);
std::string write_model_info(const InfoMap& m);

// ---- API forms (value trees; keys come out in byte order) -------------------------------

nlohmann::json to_api_json(const Choice& c);
nlohmann::json to_api_json(const AppChoice& a);
nlohmann::json to_api_json(const AppDefaults& m);
nlohmann::json to_api_json(const ExpertSettings& x);
// The view of a custom endpoint: never the key, "effort" null when none, "hasKey" given.
nlohmann::json endpoint_view(const CustomEndpoint& e, bool has_key);

}  // namespace engine_core::active_model
