/*
 * Reads and writes the active-model records as JSON, under strict rules. Text is first parsed
 * through a SAX handler into a Node tree that keeps every occurrence of an object key and whether
 * a number was written as a negative integer, a non-negative integer or a float. Overloads of
 * read_into then fill each record from that tree: walk matches known keys in document order and
 * rejects repeats, and require names the first absent required key. Errors come back as single
 * texts such as "invalid type: integer `5`, expected a string". The to_file_json writers produce
 * key-ordered JSON for the files, and to_api_json and endpoint_view produce plain JSON for API
 * answers.
 */
#include <engine_core/active_model/records.hpp>

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace engine_core::active_model {

namespace {

using Status = std::expected<void, std::string>;
using Unexpected = std::unexpected<std::string>;

// The parsed document with what the reader needs and nlohmann's trees drop: every
// occurrence of a key, and whether a number was written as an integer.
struct Node {
  // Only the member matching type is meaningful. i is filled only for negative integers, and every
  // non-negative integer lands in u.
  enum class Type : std::uint8_t { null, boolean, uinteger, sinteger, floating, string, array, object };
  Type type = Type::null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  std::string s;
  std::vector<Node> items;        // array elements, or object values
  std::vector<std::string> keys;  // object keys, parallel to items
};

// open refuses a 129th nested container, so deep input fails rather than growing the stack without
// bound.
constexpr std::size_t kMaxDepth = 128;

Node make(Node::Type t) {
  Node n;
  n.type = t;
  return n;
}

// Builds a Node tree from the parser's events. stack_ holds the containers still open; each scalar
// or new container is appended to the top one, or becomes root when none is open.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Node root;
  std::string error;

  bool null() override { return place(Node{}); }
  bool boolean(bool v) override {
    Node n = make(Node::Type::boolean);
    n.b = v;
    return place(std::move(n));
  }
  // The sign chooses the type, whichever event the parser used. That is how the unsigned readers
  // can answer "invalid value" for -1 but "invalid type" for 1.5.
  bool number_integer(number_integer_t v) override {
    Node n;
    if (v >= 0) {
      n.type = Node::Type::uinteger;
      n.u = static_cast<std::uint64_t>(v);
    } else {
      n.type = Node::Type::sinteger;
      n.i = v;
    }
    return place(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n = make(Node::Type::uinteger);
    n.u = v;
    return place(std::move(n));
  }
  // A number written with a fraction or exponent, even 1.0, stays floating, so the integer readers
  // reject it.
  bool number_float(number_float_t v, const string_t&) override {
    Node n = make(Node::Type::floating);
    n.d = v;
    return place(std::move(n));
  }
  bool string(string_t& v) override {
    Node n = make(Node::Type::string);
    n.s = std::move(v);
    return place(std::move(n));
  }
  bool binary(binary_t&) override { return place(Node{}); }  // never produced by text JSON
  bool start_object(std::size_t) override { return open(Node::Type::object); }
  // The key is held only until the next value is placed; add moves it into the parent's keys.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Node::Type::array); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  // Returning false stops the parse. The bracketed nlohmann prefix is cut, so
  // "[json.exception.parse_error.101] parse error at …" is kept as "parse error at …".
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    if (what.starts_with('[')) {
      auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    error = std::string(what);
    return false;
  }

 private:
  std::vector<Node*> stack_;
  std::string key_;

  // A container's own address stays valid while it is open: its parent only grows once
  // the container has closed.
  Node* add(Node n) {
    if (stack_.empty()) {
      root = std::move(n);
      return &root;
    }
    Node* top = stack_.back();
    // Keys are pushed only for objects, and each key together with its value, so keys[m] always
    // belongs to items[m].
    if (top->type == Node::Type::object) top->keys.push_back(std::move(key_));
    top->items.push_back(std::move(n));
    return &top->items.back();
  }
  bool place(Node n) {
    add(std::move(n));
    return true;
  }
  // The depth is checked before anything is added, so a refused container leaves no node behind,
  // and its message reaches parse_tree.
  bool open(Node::Type t) {
    if (stack_.size() >= kMaxDepth) {
      error = "recursion limit exceeded";
      return false;
    }
    stack_.push_back(add(make(t)));
    return true;
  }
};

// The strict flag makes trailing text after the value an error. Comments are not accepted.
Result<Node> parse_tree(std::string_view text) {
  TreeBuilder builder;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::json::input_format_t::json, true, false);
  // Falls back to a fixed text when the builder recorded no message of its own.
  if (!ok) return Unexpected(builder.error.empty() ? std::string("syntax error") : builder.error);
  return std::move(builder.root);
}

// ---- messages ----

// A double as Rust's Display writes it: plain digits, ".0" after a whole number.
std::string float_text(double d) {
  // The fixed format never uses an exponent, and 400 bytes hold the longest double written this
  // way. Examples: 2.5 gives "2.5", 3 gives "3.0" and 1e20 gives "100000000000000000000.0". inf
  // and nan get no ".0".
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out = ec == std::errc{} ? std::string(buf, end) : std::to_string(d);
  if (std::isfinite(d) && out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u{";
          if (u >= 0x10) out += hex[u >> 4];
          out += hex[u & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Arrays are called "sequence" and objects "map" in every message.
std::string describe(const Node& n) {
  switch (n.type) {
    case Node::Type::null:
      return "null";
    case Node::Type::boolean:
      return n.b ? "boolean `true`" : "boolean `false`";
    case Node::Type::uinteger:
      return "integer `" + std::to_string(n.u) + "`";
    case Node::Type::sinteger:
      return "integer `" + std::to_string(n.i) + "`";
    case Node::Type::floating:
      return "floating point `" + float_text(n.d) + "`";
    case Node::Type::string:
      return "string " + debug_quoted(n.s);
    case Node::Type::array:
      return "sequence";
    case Node::Type::object:
      return "map";
  }
  // Reached only for a type outside the enum.
  return "null";
}

Unexpected invalid_type(const Node& n, std::string_view expected) {
  return Unexpected("invalid type: " + describe(n) + ", expected " + std::string(expected));
}
Unexpected invalid_value(const Node& n, std::string_view expected) {
  return Unexpected("invalid value: " + describe(n) + ", expected " + std::string(expected));
}
Unexpected missing(std::string_view key) { return Unexpected("missing field `" + std::string(key) + "`"); }
Unexpected duplicate(std::string_view key) {
  return Unexpected("duplicate field `" + std::string(key) + "`");
}

// Two names read as "`openai` or `anthropic`", and any other count as "one of `local`, `custom`,
// `zorvelle`".
Unexpected unknown_variant(std::string_view found, std::span<const std::string_view> allowed) {
  std::string msg = "unknown variant `" + std::string(found) + "`, expected ";
  if (allowed.size() == 2) {
    msg += "`" + std::string(allowed[0]) + "` or `" + std::string(allowed[1]) + "`";
  } else {
    msg += "one of ";
    for (std::size_t k = 0; k < allowed.size(); ++k) {
      if (k) msg += ", ";
      msg += "`" + std::string(allowed[k]) + "`";
    }
  }
  return Unexpected(std::move(msg));
}

// ---- one object's members in document order ----

// Calls `on_field(index, value)` for each known key in the order met; a known key met
// twice fails; unknown keys are skipped.
template <class F>
Status walk(const Node& obj, std::span<const std::string_view> known, std::vector<bool>& seen, F&& on_field) {
  // seen is resized and cleared here, so the caller's vector needs no setup, and afterwards it
  // tells require which keys were met.
  seen.assign(known.size(), false);
  for (std::size_t m = 0; m < obj.keys.size(); ++m) {
    for (std::size_t k = 0; k < known.size(); ++k) {
      if (obj.keys[m] != known[k]) continue;
      // Duplicates are caught only among known keys; an unknown key may appear any number of
      // times.
      if (seen[k]) return duplicate(known[k]);
      seen[k] = true;
      // The first failing field ends the walk, so later keys, duplicates among them, are not
      // checked and missing keys are not reported.
      if (auto r = on_field(k, obj.items[m]); !r) return r;
      break;
    }
  }
  return {};
}

// The first required key (in table order) that was not seen.
Status require(std::span<const std::string_view> known, const std::vector<bool>& seen,
               std::initializer_list<std::size_t> required) {
  // Because walk runs first, its type or duplicate errors outrank a missing field. For
  // CustomEndpoint with both baseUrl and model absent, the message names baseUrl.
  for (std::size_t k : required)
    if (!seen[k]) return missing(known[k]);
  return {};
}

// ---- values ----

Status read_into(std::string& out, const Node& n) {
  if (n.type != Node::Type::string) return invalid_type(n, "a string");
  out = n.s;
  return {};
}

Status read_into(bool& out, const Node& n) {
  if (n.type != Node::Type::boolean) return invalid_type(n, "a boolean");
  out = n.b;
  return {};
}

// A negative integer is the wrong value and anything else the wrong type. For example, -1 gives
// "invalid value: integer `-1`, expected u64" and 1.0 gives "invalid type: floating point `1.0`,
// expected u64".
Status read_into(std::uint64_t& out, const Node& n) {
  if (n.type == Node::Type::sinteger) return invalid_value(n, "u64");
  if (n.type != Node::Type::uinteger) return invalid_type(n, "u64");
  out = n.u;
  return {};
}

Status read_into(std::uint32_t& out, const Node& n) {
  if (n.type == Node::Type::sinteger) return invalid_value(n, "u32");
  if (n.type != Node::Type::uinteger) return invalid_type(n, "u32");
  // For example, 4294967296 is an unsigned integer but too large, so it is an invalid value rather
  // than an invalid type.
  if (n.u > std::numeric_limits<std::uint32_t>::max()) return invalid_value(n, "u32");
  out = static_cast<std::uint32_t>(n.u);
  return {};
}

// Integers of either sign are accepted and converted; a u64 above 2^53 may round.
Status read_into(double& out, const Node& n) {
  switch (n.type) {
    case Node::Type::uinteger:
      out = static_cast<double>(n.u);
      return {};
    case Node::Type::sinteger:
      out = static_cast<double>(n.i);
      return {};
    case Node::Type::floating:
      out = n.d;
      return {};
    default:
      return invalid_type(n, "f64");
  }
}

// read_enum and to_string both treat the position in these tables as the enum value, so the order
// must stay in step with the enums.
constexpr std::string_view kSourceNames[] = {"local", "custom"};
constexpr std::string_view kProtocolNames[] = {"openai", "anthropic"};
constexpr std::string_view kKindNames[] = {"local", "custom", "zorvelle"};

template <class E, std::size_t N>
Status read_enum(E& out, const Node& n, const std::string_view (&names)[N], std::string_view expected) {
  if (n.type != Node::Type::string) return invalid_type(n, expected);
  for (std::size_t k = 0; k < N; ++k)
    if (n.s == names[k]) {
      out = static_cast<E>(k);
      return {};
    }
  return unknown_variant(n.s, names);
}

Status read_into(Source& out, const Node& n) { return read_enum(out, n, kSourceNames, "enum Source"); }
Status read_into(Protocol& out, const Node& n) { return read_enum(out, n, kProtocolNames, "enum Protocol"); }

// null clears the field. Any other value must read as T, and on failure out is left as it was.
template <class T>
Status read_into(std::optional<T>& out, const Node& n) {
  if (n.type == Node::Type::null) {
    out.reset();
    return {};
  }
  T value{};
  if (auto r = read_into(value, n); !r) return r;
  out = std::move(value);
  return {};
}

// On failure out keeps the elements read so far. The record readers discard the whole record then,
// so nothing partial escapes.
template <class T>
Status read_into(std::vector<T>& out, const Node& n) {
  if (n.type != Node::Type::array) return invalid_type(n, "a sequence");
  out.clear();
  out.reserve(n.items.size());
  for (const Node& item : n.items) {
    T value{};
    if (auto r = read_into(value, item); !r) return r;
    out.push_back(std::move(value));
  }
  return {};
}

// Unlike record fields, repeated map keys are accepted. Entries are stored in the map's own order,
// not document order.
template <class T>
Status read_into(std::map<std::string, T>& out, const Node& n) {
  if (n.type != Node::Type::object) return invalid_type(n, "a map");
  out.clear();
  for (std::size_t m = 0; m < n.keys.size(); ++m) {
    T value{};
    if (auto r = read_into(value, n.items[m]); !r) return r;
    out.insert_or_assign(n.keys[m], std::move(value));  // the later entry wins
  }
  return {};
}

// The "kind" key chooses which other key carries the value: "model" for local, "id" otherwise. For
// example, {"id":"a1","kind":"custom"} gives Choice{custom, "a1"}. kind can come after the other
// keys, so those are collected first and read once kind is known. Keys other than the chosen one
// are ignored.
Status read_into(Choice& out, const Node& n) {
  if (n.type != Node::Type::object) return invalid_type(n, "internally tagged enum Choice");
  std::optional<Choice::Kind> kind;
  std::vector<std::size_t> rest;  // members other than "kind", read once the variant is known
  for (std::size_t m = 0; m < n.keys.size(); ++m) {
    if (n.keys[m] != "kind") {
      rest.push_back(m);
      continue;
    }
    if (kind) return duplicate("kind");
    const Node& v = n.items[m];
    if (v.type != Node::Type::string) return invalid_type(v, "variant identifier");
    Choice::Kind k{};
    if (auto r = read_enum(k, v, kKindNames, "variant identifier"); !r) return r;
    kind = k;
  }
  if (!kind) return missing("kind");
  // Only the chosen key is looked for, so a local choice that has only "id" fails with missing
  // field `model`.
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

Status read_into(AppChoice& out, const Node& n) {
  static constexpr std::string_view known[] = {"choice", "effort"};
  if (n.type != Node::Type::object) return invalid_type(n, "struct AppChoice");
  // choice is required; effort may be absent or null.
  AppChoice a;
  std::vector<bool> seen;
  auto r = walk(n, known, seen, [&](std::size_t k, const Node& v) -> Status {
    if (k == 0) return read_into(a.choice, v);
    return read_into(a.effort, v);
  });
  if (!r) return r;
  if (auto q = require(known, seen, {0}); !q) return q;
  out = std::move(a);
  return {};
}

Status read_into(CustomEndpoint& out, const Node& n) {
  static constexpr std::string_view known[] = {"id",       "baseUrl", "model",    "contextLength",
                                               "protocol", "effort",  "inAccount"};
  if (n.type != Node::Type::object) return invalid_type(n, "struct CustomEndpoint");
  // Only baseUrl and model are required. The other fields keep whatever a default-constructed
  // CustomEndpoint holds when absent.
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
  // contextLength and thinking are required; noDraft, overLimit and revertedFrom may be left out.
  if (auto q = require(known, seen, {0, 1}); !q) return q;
  out = s;
  return {};
}

Status read_into(ExpertSettings& out, const Node& n) {
  static constexpr std::string_view known[] = {"enabled",  "choice",     "effort",
                                               "maxCalls", "maxCredits", "offered"};
  if (n.type != Node::Type::object) return invalid_type(n, "struct ExpertSettings");
  // Starting from default_record makes every key optional; absent keys keep their default values.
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
  // All three counts are required.
  if (auto q = require(known, seen, {0, 1, 2}); !q) return q;
  out = l;
  return {};
}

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
  // Only canThink is required; maxContext, layout and weights may be absent.
  if (auto q = require(known, seen, {0}); !q) return q;
  out = i;
  return {};
}

Status read_into(Saved& out, const Node& n) {
  static constexpr std::string_view known[] = {"active",        "settings",     "source",      "custom",
                                               "customs",       "activeCustom", "appDefaults", "customAccess",
                                               "customOrigins", "customAny",    "expert"};
  if (n.type != Node::Type::object) return invalid_type(n, "struct Saved");
  // No key is required here, so an empty object reads as a default Saved.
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

// ---- writing ----

nlohmann::ordered_json opt_text(const std::optional<std::string>& v) {
  // An unset value is written as null, so the key is always present, unlike the optional fields
  // that are left out.
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

template <class T>
nlohmann::ordered_json opt_number(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Two-space indent with non-ASCII kept as UTF-8; invalid UTF-8 is replaced with U+FFFD instead of
// throwing.
std::string dump_file(const nlohmann::ordered_json& j) {
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// These are the inverses of read_enum, by position in the same tables.
std::string_view to_string(Source s) { return kSourceNames[static_cast<std::size_t>(s)]; }
std::string_view to_string(Protocol p) { return kProtocolNames[static_cast<std::size_t>(p)]; }
std::string_view to_string(Choice::Kind k) { return kKindNames[static_cast<std::size_t>(k)]; }

// For example, kind custom with value "a1" gives "custom:a1".
std::string Choice::text() const { return std::string(to_string(kind)) + ":" + value; }

// Returns either the parse error or the first reading error, never both. Only the types
// instantiated below can be linked from other files.
template <class T>
Result<T> read_record(std::string_view json_text) {
  auto tree = parse_tree(json_text);
  if (!tree) return Unexpected(std::move(tree.error()));
  T out{};
  if (auto r = read_into(out, *tree); !r) return Unexpected(std::move(r.error()));
  return out;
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

Result<Saved> read_saved(std::string_view json_text) { return read_record<Saved>(json_text); }
Result<InfoMap> read_model_info(std::string_view json_text) { return read_record<InfoMap>(json_text); }

// Uses the same key rule as the reader, so a local choice writes "model" and the others write
// "id".
nlohmann::ordered_json to_file_json(const Choice& c) {
  nlohmann::ordered_json j;
  j["kind"] = to_string(c.kind);
  j[c.is_local() ? "model" : "id"] = c.value;
  return j;
}

nlohmann::ordered_json to_file_json(const AppChoice& a) {
  nlohmann::ordered_json j;
  j["choice"] = to_file_json(a.choice);
  if (a.effort) j["effort"] = *a.effort;
  return j;
}

// effort is written only when set and inAccount only when true; the reader accepts both being
// absent.
nlohmann::ordered_json to_file_json(const CustomEndpoint& e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["baseUrl"] = e.base_url;
  j["model"] = e.model;
  j["contextLength"] = e.context_length;
  j["protocol"] = to_string(e.protocol);
  if (e.effort) j["effort"] = *e.effort;
  if (e.in_account) j["inAccount"] = true;
  return j;
}

nlohmann::ordered_json to_file_json(const ModelSettings& s) {
  nlohmann::ordered_json j;
  j["contextLength"] = s.context_length;
  j["thinking"] = s.thinking;
  // The flags appear only when true, which keeps files short; reading treats their absence like
  // false only if that is the ModelSettings default.
  if (s.no_draft) j["noDraft"] = true;
  if (s.over_limit) j["overLimit"] = true;
  if (s.reverted_from) j["revertedFrom"] = *s.reverted_from;
  return j;
}

nlohmann::ordered_json to_file_json(const ExpertSettings& x) {
  nlohmann::ordered_json j;
  j["enabled"] = x.enabled;
  j["choice"] = to_file_json(x.choice);
  if (x.effort) j["effort"] = *x.effort;
  j["maxCalls"] = x.max_calls;
  j["maxCredits"] = x.max_credits;  // dumps as "10.0"; a non-finite value as null
  j["offered"] = x.offered;
  return j;
}

nlohmann::ordered_json to_file_json(const Info& i) {
  nlohmann::ordered_json j;
  j["canThink"] = i.can_think;
  j["maxContext"] = opt_number(i.max_context);
  // The layout is written through context_fit::stored_layout, while maxContext and weights become
  // null when unset.
  j["layout"] = context_fit::stored_layout(i.layout);
  j["weights"] = opt_number(i.weights);
  return j;
}

// Every key is always written, in the same order as the reader's known table. The maps' entries
// follow each map's iteration order.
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
  j["customOrigins"] = s.custom_origins;
  j["customAny"] = s.custom_any;
  j["expert"] = to_file_json(s.expert);
  return j;
}

nlohmann::ordered_json to_file_json(const InfoMap& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [name, info] : m) j[name] = to_file_json(info);
  return j;
}

std::string write_saved(const Saved& s) { return dump_file(to_file_json(s)); }
std::string write_model_info(const InfoMap& m) { return dump_file(to_file_json(m)); }

// The API forms use plain nlohmann::json, whose objects keep keys sorted, so these dump in
// alphabetical order rather than file order.
nlohmann::json to_api_json(const Choice& c) {
  nlohmann::json j;
  j["kind"] = to_string(c.kind);
  j[c.is_local() ? "model" : "id"] = c.value;
  return j;
}

nlohmann::json to_api_json(const AppChoice& a) {
  nlohmann::json j;
  j["choice"] = to_api_json(a.choice);
  if (a.effort) j["effort"] = *a.effort;
  return j;
}

nlohmann::json to_api_json(const AppDefaults& m) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [app, value] : m) j[app] = to_api_json(value);
  return j;
}

nlohmann::json to_api_json(const ExpertSettings& x) {
  nlohmann::json j;
  j["enabled"] = x.enabled;
  j["choice"] = to_api_json(x.choice);
  if (x.effort) j["effort"] = *x.effort;
  j["maxCalls"] = x.max_calls;
  j["maxCredits"] = x.max_credits;
  j["offered"] = x.offered;
  return j;
}

// Unlike the file form, effort is always present (null when unset) and inAccount is always
// written. hasKey reports whether a key exists without including it.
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
