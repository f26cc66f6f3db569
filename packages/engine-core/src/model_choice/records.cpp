/*
 * Reads and writes the model-choice records as JSON. Each reader matches members against a fixed
 * key table through strict::walk; the table's positions line up with the switch cases. It fills a
 * local value, checks the required positions with require, and assigns to out only at the end, so
 * a failed read leaves out untouched. Writers emit the same key names: file trees use ordered_json
 * so keys keep the order they are set, and API trees use json. The name tables work in both
 * directions, since an enum value indexes them when writing and the matched index becomes the enum
 * when reading.
 */
#include <engine_core/model_choice/records.hpp>
#include <engine_core/model_choice/strict_json.hpp>

#include <string_view>
#include <utility>
#include <vector>

namespace engine_core::active_model {

namespace {

// The position of each name is the enum's numeric value, both for read_enum's cast and for
// to_string's lookup, so the order must follow the enum declarations.
constexpr std::string_view kSourceNames[] = {"local", "custom"};
constexpr std::string_view kProtocolNames[] = {"openai", "anthropic"};
constexpr std::string_view kKindNames[] = {"local", "custom", "zorvelle"};

}  // namespace

namespace strict {

namespace {

// read_variant returns the matched name's index, which becomes the enum value by a cast; out is
// written only after a match.
template <class E, std::size_t N>
Status read_enum(E& out, const Node& n, const std::string_view (&names)[N], std::string_view expected) {
  std::size_t index = 0;
  if (auto r = read_variant(index, n, names, expected); !r) return r;
  out = static_cast<E>(index);
  return {};
}

}  // namespace

Status read_into(Source& out, const Node& n) { return read_enum(out, n, kSourceNames, "enum Source"); }
Status read_into(Protocol& out, const Node& n) { return read_enum(out, n, kProtocolNames, "enum Protocol"); }

// The kind is found first by scanning every member, because its value decides which other key
// carries the text: "model" for local, "id" for the other kinds. Other members are skipped without
// error, so {"kind":"local","id":"x","model":"m"} reads as local "m". A repeated "kind" or value
// key is refused.
Status read_into(Choice& out, const Node& n) {
  if (n.type != Node::Type::object) return invalid_type(n, "internally tagged enum Choice");
  std::optional<Choice::Kind> kind;
  std::vector<std::size_t> rest;  // members other than "kind", read once the variant is known
  for (std::size_t m = 0; m < n.keys.size(); ++m) {
    if (n.keys[m] != "kind") {
      rest.push_back(m);
      continue;
    }
    // A second "kind" is an error even if both name the same kind.
    if (kind) return duplicate("kind");
    const Node& v = n.items[m];
    if (v.type != Node::Type::string) return invalid_type(v, "variant identifier");
    Choice::Kind k{};
    if (auto r = read_enum(k, v, kKindNames, "variant identifier"); !r) return r;
    kind = k;
  }
  if (!kind) return missing("kind");
  // Must agree with choice_tree, which writes "model" only for local choices.
  std::string_view field = *kind == Choice::Kind::local ? "model" : "id";
  bool seen = false;
  std::string value;
  for (std::size_t m : rest) {
    if (n.keys[m] != field) continue;
    if (seen) return duplicate(field);
    seen = true;
    if (auto r = read_into(value, n.items[m]); !r) return r;
  }
  if (!seen) return missing(field);
  out = Choice{*kind, std::move(value)};
  return {};
}

// Only "choice" is required. The effort is stored as read, without clean_session_effort.
Status read_into(AppChoice& out, const Node& n) {
  static constexpr std::string_view known[] = {"choice", "effort"};
  if (n.type != Node::Type::object) return invalid_type(n, "struct AppChoice");
  AppChoice a;
  std::vector<bool> seen;
  auto r = walk(n, known, seen, [&](std::size_t k, const Node& v) -> Status {
    if (k == 0) return read_into(a.choice, v);
    return read_into(a.effort, v);
  });
  if (!r) return r;
  // Position 0, "choice", is the only required member.
  if (auto q = require(known, seen, {0}); !q) return q;
  out = std::move(a);
  return {};
}

// Only "baseUrl" and "model" are required; an absent "id", "contextLength", "protocol", "effort"
// or "inAccount" keeps the value a default-built CustomEndpoint holds.
Status read_into(CustomEndpoint& out, const Node& n) {
  static constexpr std::string_view known[] = {"id",       "baseUrl", "model",    "contextLength",
                                               "protocol", "effort",  "inAccount"};
  if (n.type != Node::Type::object) return invalid_type(n, "struct CustomEndpoint");
  CustomEndpoint e;
  std::vector<bool> seen;
  auto r = walk(n, known, seen, [&](std::size_t k, const Node& v) -> Status {
    switch (k) {
      case 0:
        return read_into(e.id, v);
      case 1:
        return read_into(e.base_url, v);
      case 2:
        return read_into(e.model, v);
      case 3:
        return read_into(e.context_length, v);
      case 4:
        return read_into(e.protocol, v);
      case 5:
        return read_into(e.effort, v);
      default:
        return read_into(e.in_account, v);
    }
  });
  if (!r) return r;
  if (auto q = require(known, seen, {1, 2}); !q) return q;
  out = std::move(e);
  return {};
}

// "contextLength" and "thinking" must both be present; the other three are optional.
Status read_into(ModelSettings& out, const Node& n) {
  static constexpr std::string_view known[] = {"contextLength", "thinking", "noDraft", "overLimit",
                                               "revertedFrom"};
  if (n.type != Node::Type::object) return invalid_type(n, "struct ModelSettings");
  ModelSettings s;
  std::vector<bool> seen;
  auto r = walk(n, known, seen, [&](std::size_t k, const Node& v) -> Status {
    switch (k) {
      case 0:
        return read_into(s.context_length, v);
      case 1:
        return read_into(s.thinking, v);
      case 2:
        return read_into(s.no_draft, v);
      case 3:
        return read_into(s.over_limit, v);
      default:
        return read_into(s.reverted_from, v);
    }
  });
  if (!r) return r;
  if (auto q = require(known, seen, {0, 1}); !q) return q;
  out = s;
  return {};
}

// Starts from default_record, so a stored record missing keys keeps the default values for them.
// Nothing is required, and the ranges apply_expert_patch enforces are not checked here.
Status read_into(ExpertSettings& out, const Node& n) {
  static constexpr std::string_view known[] = {"enabled",  "choice",     "effort",
                                               "maxCalls", "maxCredits", "offered"};
  if (n.type != Node::Type::object) return invalid_type(n, "struct ExpertSettings");
  ExpertSettings x = ExpertSettings::default_record();
  std::vector<bool> seen;
  auto r = walk(n, known, seen, [&](std::size_t k, const Node& v) -> Status {
    switch (k) {
      case 0:
        return read_into(x.enabled, v);
      case 1:
        return read_into(x.choice, v);
      case 2:
        return read_into(x.effort, v);
      case 3:
        return read_into(x.max_calls, v);
      case 4:
        return read_into(x.max_credits, v);
      default:
        return read_into(x.offered, v);
    }
  });
  if (!r) return r;
  out = std::move(x);
  return {};
}

// All three members are required, so a partial layout fails the whole read.
Status read_into(context_fit::KvLayout& out, const Node& n) {
  static constexpr std::string_view known[] = {"fullPerToken", "swaPerToken", "swaCells"};
  if (n.type != Node::Type::object) return invalid_type(n, "struct KvLayout");
  context_fit::KvLayout l;
  std::vector<bool> seen;
  auto r = walk(n, known, seen, [&](std::size_t k, const Node& v) -> Status {
    switch (k) {
      case 0:
        return read_into(l.full_per_token, v);
      case 1:
        return read_into(l.swa_per_token, v);
      default:
        return read_into(l.swa_cells, v);
    }
  });
  if (!r) return r;
  if (auto q = require(known, seen, {0, 1, 2}); !q) return q;
  out = l;
  return {};
}

// Only "canThink" is required; missing members keep their default-built values.
Status read_into(Info& out, const Node& n) {
  static constexpr std::string_view known[] = {"canThink", "maxContext", "layout", "weights"};
  if (n.type != Node::Type::object) return invalid_type(n, "struct Info");
  Info i;
  std::vector<bool> seen;
  auto r = walk(n, known, seen, [&](std::size_t k, const Node& v) -> Status {
    switch (k) {
      case 0:
        return read_into(i.can_think, v);
      case 1:
        return read_into(i.max_context, v);
      case 2:
        return read_into(i.layout, v);
      default:
        return read_into(i.weights, v);
    }
  });
  if (!r) return r;
  if (auto q = require(known, seen, {0}); !q) return q;
  out = i;
  return {};
}

// No member is required, so "{}" reads as a default-built Saved.
Status read_into(Saved& out, const Node& n) {
  static constexpr std::string_view known[] = {"active",        "settings",     "source",      "custom",
                                               "customs",       "activeCustom", "appDefaults", "customAccess",
                                               "customOrigins", "customAny",    "expert"};
  if (n.type != Node::Type::object) return invalid_type(n, "struct Saved");
  Saved s;
  std::vector<bool> seen;
  auto r = walk(n, known, seen, [&](std::size_t k, const Node& v) -> Status {
    switch (k) {
      case 0:
        return read_into(s.active, v);
      case 1:
        return read_into(s.settings, v);
      case 2:
        return read_into(s.source, v);
      case 3:
        return read_into(s.custom, v);
      case 4:
        return read_into(s.customs, v);
      case 5:
        return read_into(s.active_custom, v);
      case 6:
        return read_into(s.app_defaults, v);
      case 7:
        return read_into(s.custom_access, v);
      case 8:
        return read_into(s.custom_origins, v);
      case 9:
        return read_into(s.custom_any, v);
      default:
        return read_into(s.expert, v);
    }
  });
  if (!r) return r;
  out = std::move(s);
  return {};
}

}  // namespace strict

namespace {

// ---- writing ----

nlohmann::ordered_json opt_text(const std::optional<std::string>& v) {
  // An empty optional is written as an explicit null rather than leaving the key out.
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

template <class T>
nlohmann::ordered_json opt_number(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// The file form (ordered_json, keys in record order) and the API form (json, keys in byte
// order) hold the same keys; only the tree type differs.
template <class J>
J choice_tree(const Choice& c) {
  // For a custom choice "ab12" this gives {"kind":"custom","id":"ab12"}, which read_into(Choice)
  // reads back.
  J j;
  j["kind"] = to_string(c.kind);
  j[c.is_local() ? "model" : "id"] = c.value;
  return j;
}

template <class J>
J app_choice_tree(const AppChoice& a) {
  J j;
  j["choice"] = choice_tree<J>(a.choice);
  // The "effort" key is left out when there is no effort, which the reader accepts because the key
  // is optional.
  if (a.effort) j["effort"] = *a.effort;
  return j;
}

template <class J>
J expert_tree(const ExpertSettings& x) {
  J j;
  j["enabled"] = x.enabled;
  j["choice"] = choice_tree<J>(x.choice);
  if (x.effort) j["effort"] = *x.effort;
  j["maxCalls"] = x.max_calls;
  j["maxCredits"] = x.max_credits;  // dumps as "10.0"; a non-finite value as null
  j["offered"] = x.offered;
  return j;
}

std::string dump_file(const nlohmann::ordered_json& j) {
  // Two-space indent, and invalid UTF-8 is replaced instead of throwing, so writing a record
  // cannot fail on bad text.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// Each to_string indexes its name table with the enum's numeric value.
std::string_view to_string(Source s) { return kSourceNames[static_cast<std::size_t>(s)]; }
std::string_view to_string(Protocol p) { return kProtocolNames[static_cast<std::size_t>(p)]; }
std::string_view to_string(Choice::Kind k) { return kKindNames[static_cast<std::size_t>(k)]; }

// custom "ab12" gives "custom:ab12", the same prefix form Choice::parse accepts.
std::string Choice::text() const { return std::string(to_string(kind)) + ":" + value; }

// The explicit instantiations below are the only types this template is compiled for; another
// record type needs a line added there.
template <class T>
Result<T> read_record(std::string_view json_text) {
  return strict::read<T>(json_text);
}

template Result<Source> read_record<Source>(std::string_view);
template Result<Protocol> read_record<Protocol>(std::string_view);
template Result<Choice> read_record<Choice>(std::string_view);
template Result<AppChoice> read_record<AppChoice>(std::string_view);
template Result<CustomEndpoint> read_record<CustomEndpoint>(std::string_view);
template Result<ModelSettings> read_record<ModelSettings>(std::string_view);
template Result<ExpertSettings> read_record<ExpertSettings>(std::string_view);
template Result<Info> read_record<Info>(std::string_view);
template Result<Saved> read_record<Saved>(std::string_view);
template Result<InfoMap> read_record<InfoMap>(std::string_view);
template Result<context_fit::KvLayout> read_record<context_fit::KvLayout>(std::string_view);

// Top-level entry points for the two stored files, the saved choice record and the model-info
// cache.
Result<Saved> read_saved(std::string_view json_text) { return read_record<Saved>(json_text); }
Result<InfoMap> read_model_info(std::string_view json_text) { return read_record<InfoMap>(json_text); }

nlohmann::ordered_json to_file_json(const Choice& c) { return choice_tree<nlohmann::ordered_json>(c); }
nlohmann::ordered_json to_file_json(const AppChoice& a) { return app_choice_tree<nlohmann::ordered_json>(a); }
nlohmann::ordered_json to_file_json(const ExpertSettings& x) {
  return expert_tree<nlohmann::ordered_json>(x);
}

nlohmann::ordered_json to_file_json(const CustomEndpoint& e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["baseUrl"] = e.base_url;
  j["model"] = e.model;
  j["contextLength"] = e.context_length;
  j["protocol"] = to_string(e.protocol);
  if (e.effort) j["effort"] = *e.effort;
  // Written only when true; on reading, an absent key keeps the default.
  if (e.in_account) j["inAccount"] = true;
  return j;
}

nlohmann::ordered_json to_file_json(const ModelSettings& s) {
  nlohmann::ordered_json j;
  j["contextLength"] = s.context_length;
  j["thinking"] = s.thinking;
  // The optional flags are left out when false, which keeps the file small, and reading them back
  // restores the same values.
  if (s.no_draft) j["noDraft"] = true;
  if (s.over_limit) j["overLimit"] = true;
  if (s.reverted_from) j["revertedFrom"] = *s.reverted_from;
  return j;
}

nlohmann::ordered_json to_file_json(const Info& i) {
  nlohmann::ordered_json j;
  j["canThink"] = i.can_think;
  j["maxContext"] = opt_number(i.max_context);
  // The layout is written in the form stored_layout produces, so it must be one that
  // read_into(KvLayout) accepts back.
  j["layout"] = context_fit::stored_layout(i.layout);
  j["weights"] = opt_number(i.weights);
  return j;
}

// Every key is always written, with null or empty containers for absent values, so the file has a
// fixed shape in the order of the reader's key table.
nlohmann::ordered_json to_file_json(const Saved& s) {
  nlohmann::ordered_json j;
  j["active"] = opt_text(s.active);
  auto& settings = j["settings"] = nlohmann::ordered_json::object();
  for (const auto& [name, value] : s.settings) settings[name] = to_file_json(value);
  j["source"] = to_string(s.source);
  j["custom"] = s.custom ? to_file_json(*s.custom) : nlohmann::ordered_json(nullptr);
  auto& customs = j["customs"] = nlohmann::ordered_json::array();
  for (const auto& e : s.customs) customs.push_back(to_file_json(e));
  j["activeCustom"] = opt_text(s.active_custom);
  auto& defaults = j["appDefaults"] = nlohmann::ordered_json::object();
  for (const auto& [app, value] : s.app_defaults) defaults[app] = to_file_json(value);
  j["customAccess"] = opt_text(s.custom_access);
  // The origin list is written as a plain array of strings.
  j["customOrigins"] = s.custom_origins;
  j["customAny"] = s.custom_any;
  j["expert"] = to_file_json(s.expert);
  return j;
}

nlohmann::ordered_json to_file_json(const InfoMap& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Model names become object keys, so two equal names cannot both appear.
  for (const auto& [name, info] : m) j[name] = to_file_json(info);
  return j;
}

std::string write_saved(const Saved& s) { return dump_file(to_file_json(s)); }
std::string write_model_info(const InfoMap& m) { return dump_file(to_file_json(m)); }

nlohmann::json to_api_json(const Choice& c) { return choice_tree<nlohmann::json>(c); }
nlohmann::json to_api_json(const AppChoice& a) { return app_choice_tree<nlohmann::json>(a); }
nlohmann::json to_api_json(const ExpertSettings& x) { return expert_tree<nlohmann::json>(x); }

// Uses json, so the API answer lists apps in byte order, not the order they were stored in.
nlohmann::json to_api_json(const AppDefaults& m) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [app, value] : m) j[app] = to_api_json(value);
  return j;
}

// Unlike the file form, "effort" is always present and may be null, and "inAccount" is always
// written. Whether a key exists is passed in as hasKey, and no key value appears here.
nlohmann::json endpoint_view(const CustomEndpoint& e, bool has_key) {
  nlohmann::json j;
  j["id"] = e.id;
  j["baseUrl"] = e.base_url;
  j["model"] = e.model;
  j["contextLength"] = e.context_length;
  j["protocol"] = to_string(e.protocol);
  j["effort"] = e.effort ? nlohmann::json(*e.effort) : nlohmann::json(nullptr);
  j["hasKey"] = has_key;
  j["inAccount"] = e.in_account;
  return j;
}

}  // namespace engine_core::active_model
