/*
 * Parses JSON text into a plain Node tree and supplies the error messages and typed readers that
 * strict decoders build on. parse drives the nlohmann SAX parser into TreeBuilder. TreeBuilder
 * appends each value to the innermost open container, keeps object keys in order beside their
 * values, and stops at a depth limit. to_json turns a tree back into nlohmann::json, the message
 * helpers produce text such as "invalid type: integer `5`, expected a string", and read_into and
 * read_variant check a node's type and range before copying its value out.
 */
#include <engine_core/model_choice/strict_json.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace engine_core::active_model::strict {

namespace {

// Default limit on how many arrays and objects may be open at once.
constexpr std::size_t kMaxDepth = 128;

Node make(Node::Type t) {
  Node n;
  n.type = t;
  return n;
}

// SAX callbacks that build the tree. When any callback returns false, parsing stops and `error`
// says why.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Node root;
  std::string error;
  std::size_t max_depth = kMaxDepth;

  bool null() override { return place(Node{}); }
  bool boolean(bool v) override {
    Node n = make(Node::Type::boolean);
    n.b = v;
    return place(std::move(n));
  }
  // Non-negative signed integers are stored as uinteger, so 5 gets the same type whichever
  // callback delivers it. Only negative numbers become sinteger.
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
  // The key is held until its value arrives. add then pushes it onto keys next to the value in
  // items, so both vectors stay the same length.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  // Closing only drops the container's pointer, because the node already sits inside its parent.
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Node::Type::array); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  // Drops the bracketed id prefix from nlohmann's message, so "[json.exception.parse_error.101]
  // parse error ..." becomes "parse error ...".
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
    if (top->type == Node::Type::object) top->keys.push_back(std::move(key_));
    top->items.push_back(std::move(n));
    return &top->items.back();
  }
  bool place(Node n) {
    add(std::move(n));
    return true;
  }
  bool open(Node::Type t) {
    // Counts the containers already open. With max_depth 128, a 128th nested container opens and a
    // 129th fails.
    if (stack_.size() >= max_depth) {
      error = "recursion limit exceeded";
      return false;
    }
    stack_.push_back(add(make(t)));
    return true;
  }
};

Result<Node> parse_impl(std::string_view text, std::size_t max_depth) {
  TreeBuilder builder;
  builder.max_depth = max_depth;
  // Strict mode makes any text after the value an error. Comments are not accepted.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::json::input_format_t::json, true, false);
  // If a handler stopped the parse without setting a message, "syntax error" is reported instead.
  if (!ok) return Unexpected(builder.error.empty() ? std::string("syntax error") : builder.error);
  return std::move(builder.root);
}

// A double as Rust's Display writes it: plain digits, ".0" after a whole number.
std::string float_text(double d) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  // If to_chars fails, std::to_string supplies the text. NaN and the infinities never get the ".0"
  // suffix.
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

}  // namespace

// Parses with the default depth limit; the second overload takes its own limit.
Result<Node> parse(std::string_view text) { return parse_impl(text, kMaxDepth); }
Result<Node> parse(std::string_view text, std::size_t max_depth) { return parse_impl(text, max_depth); }

// Object keys are set through operator[], so a repeated key keeps its last value.
nlohmann::json to_json(const Node& n) {
  switch (n.type) {
    case Node::Type::null:
      return nullptr;
    case Node::Type::boolean:
      return n.b;
    case Node::Type::uinteger:
      return n.u;
    case Node::Type::sinteger:
      return n.i;
    case Node::Type::floating:
      return n.d;
    case Node::Type::string:
      return n.s;
    case Node::Type::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const Node& item : n.items) out.push_back(to_json(item));
      return out;
    }
    case Node::Type::object: {
      nlohmann::json out = nlohmann::json::object();
      for (std::size_t k = 0; k < n.keys.size(); ++k) out[n.keys[k]] = to_json(n.items[k]);
      return out;
    }
  }
  return nullptr;
}

// Describes the value for error messages. Numbers appear in backticks, strings are quoted and
// escaped, and arrays and objects are named only by their kind.
std::string describe(const Node& n) {
  switch (n.type) {
    case Node::Type::null:
      return "null";
    case Node::Type::boolean:
      return n.b ? "boolean `true`" : "boolean `false`";
    case Node::Type::uinteger:
      return fmt::format("integer `{}`", n.u);
    case Node::Type::sinteger:
      return fmt::format("integer `{}`", n.i);
    case Node::Type::floating:
      return fmt::format("floating point `{}`", float_text(n.d));
    case Node::Type::string:
      return fmt::format("string {}", debug_quoted(n.s));
    case Node::Type::array:
      return "sequence";
    case Node::Type::object:
      return "map";
  }
  return "null";
}

Unexpected invalid_type(const Node& n, std::string_view expected) {
  return Unexpected(fmt::format("invalid type: {}, expected {}", describe(n), expected));
}
Unexpected invalid_value(const Node& n, std::string_view expected) {
  return Unexpected(fmt::format("invalid value: {}, expected {}", describe(n), expected));
}
Unexpected missing(std::string_view key) { return Unexpected(fmt::format("missing field `{}`", key)); }
Unexpected duplicate(std::string_view key) { return Unexpected(fmt::format("duplicate field `{}`", key)); }

// Two names read "`a` or `b`". Any other count reads "one of `a`, `b`, `c`".
Unexpected unknown_variant(std::string_view found, std::span<const std::string_view> allowed) {
  std::string msg = fmt::format("unknown variant `{}`, expected ", found);
  if (allowed.size() == 2) {
    msg += fmt::format("`{}` or `{}`", allowed[0], allowed[1]);
  } else {
    msg += "one of ";
    for (std::size_t k = 0; k < allowed.size(); ++k) {
      if (k) msg += ", ";
      msg += fmt::format("`{}`", allowed[k]);
    }
  }
  return Unexpected(std::move(msg));
}

Unexpected invalid_length(std::size_t length, std::string_view expected) {
  return Unexpected(fmt::format("invalid length {}, expected {}", length, expected));
}

// seen is indexed the same way as known. The first required index that was not seen is reported as
// a missing field.
Status require(std::span<const std::string_view> known, const std::vector<bool>& seen,
               std::initializer_list<std::size_t> required) {
  for (std::size_t k : required)
    if (!seen[k]) return missing(known[k]);
  return {};
}

// On success, index is the position of the matching name. A node that is not a string gives a type
// error, and an unknown string lists the allowed variants.
Status read_variant(std::size_t& index, const Node& n, std::span<const std::string_view> names,
                    std::string_view expected) {
  if (n.type != Node::Type::string) return invalid_type(n, expected);
  for (std::size_t k = 0; k < names.size(); ++k)
    if (n.s == names[k]) {
      index = k;
      return {};
    }
  return unknown_variant(n.s, names);
}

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

Status read_into(std::uint64_t& out, const Node& n) {
  // A negative integer is the wrong value rather than the wrong type, so the message says "invalid
  // value".
  if (n.type == Node::Type::sinteger) return invalid_value(n, "u64");
  if (n.type != Node::Type::uinteger) return invalid_type(n, "u64");
  out = n.u;
  return {};
}

Status read_into(std::int64_t& out, const Node& n) {
  if (n.type == Node::Type::sinteger) {
    out = n.i;
    return {};
  }
  if (n.type != Node::Type::uinteger) return invalid_type(n, "i64");
  // Values above the i64 maximum, such as 9223372036854775808, are rejected rather than wrapped.
  if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return invalid_value(n, "i64");
  out = static_cast<std::int64_t>(n.u);
  return {};
}

Status read_into(std::uint32_t& out, const Node& n) {
  if (n.type == Node::Type::sinteger) return invalid_value(n, "u32");
  if (n.type != Node::Type::uinteger) return invalid_type(n, "u32");
  // Example: 4294967296 is rejected and 4294967295 is read.
  if (n.u > std::numeric_limits<std::uint32_t>::max()) return invalid_value(n, "u32");
  out = static_cast<std::uint32_t>(n.u);
  return {};
}

// Integers are accepted and converted, and very large u64 values may round.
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

}  // namespace engine_core::active_model::strict
