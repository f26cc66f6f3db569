#pragma once
// The strict record reader behind records.hpp, for request bodies that need the same rules
// and messages (see records.hpp for both). A body type gets a reader by defining, in its own
// namespace,
//   strict::Status read_into(MyBody& out, const strict::Node& n)
// with `walk` and `require`, and is then read with `strict::read<MyBody>(text)`.
#include <engine_core/model_choice/records.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine_core::active_model::strict {

using Status = std::expected<void, std::string>;
using Unexpected = std::unexpected<std::string>;

// A parsed document that keeps what nlohmann's trees drop: every occurrence of a key, and
// whether a number was written as an integer.
struct Node {
  enum class Type : std::uint8_t { null, boolean, uinteger, sinteger, floating, string, array, object };
  Type type = Type::null;
  bool b = false;
  std::uint64_t u = 0;  // uinteger
  std::int64_t i = 0;   // sinteger (negative only)
  double d = 0;         // floating
  std::string s;
  std::vector<Node> items;        // array elements, or object values
  std::vector<std::string> keys;  // object keys, parallel to items

  bool is_object() const { return type == Type::object; }
};

// Parses JSON text on nlohmann's SAX interface; nesting deeper than 128 fails.
Result<Node> parse(std::string_view text);
// The same with another nesting bound.
Result<Node> parse(std::string_view text, std::size_t max_depth);

// The tree as a plain JSON value; of a key given twice the later one wins.
nlohmann::json to_json(const Node& n);

// The words for a value in messages: "null", "integer `5`", "string \"a\"", "map", ...
std::string describe(const Node& n);

Unexpected invalid_type(const Node& n, std::string_view expected);
Unexpected invalid_value(const Node& n, std::string_view expected);
Unexpected missing(std::string_view key);
Unexpected duplicate(std::string_view key);
Unexpected unknown_variant(std::string_view found, std::span<const std::string_view> allowed);
Unexpected invalid_length(std::size_t length, std::string_view expected);

// Calls `on_field(index, value)` for each known key in document order; a known key met twice
// fails; unknown keys are skipped. `seen` tells afterwards which keys were there.
template <class F>
Status walk(const Node& obj, std::span<const std::string_view> known, std::vector<bool>& seen, F&& on_field) {
  seen.assign(known.size(), false);
  for (std::size_t m = 0; m < obj.keys.size(); ++m) {
    for (std::size_t k = 0; k < known.size(); ++k) {
      if (obj.keys[m] != known[k]) continue;
      if (seen[k]) return duplicate(known[k]);
      seen[k] = true;
      if (auto r = on_field(k, obj.items[m]); !r) return r;
      break;
    }
  }
  return {};
}

// A record written as an array of its members' values in member order: exactly `count`
// values, each handed to `on_field(index, value)`.
template <class F>
Status walk_sequence(const Node& arr, std::size_t count, std::string_view expected, F&& on_field) {
  if (arr.items.size() != count) return invalid_length(arr.items.size(), expected);
  for (std::size_t k = 0; k < count; ++k)
    if (auto r = on_field(k, arr.items[k]); !r) return r;
  return {};
}

// The first required key, in the order given, that was not seen.
Status require(std::span<const std::string_view> known, const std::vector<bool>& seen,
               std::initializer_list<std::size_t> required);

// A string that must be one of `names` exactly; gives its index.
Status read_variant(std::size_t& index, const Node& n, std::span<const std::string_view> names,
                    std::string_view expected);

Status read_into(std::string& out, const Node& n);
Status read_into(bool& out, const Node& n);
Status read_into(std::uint32_t& out, const Node& n);
Status read_into(std::uint64_t& out, const Node& n);
Status read_into(std::int64_t& out, const Node& n);
Status read_into(double& out, const Node& n);
Status read_into(Source& out, const Node& n);
Status read_into(Protocol& out, const Node& n);
Status read_into(Choice& out, const Node& n);
Status read_into(AppChoice& out, const Node& n);
Status read_into(CustomEndpoint& out, const Node& n);
Status read_into(ModelSettings& out, const Node& n);
Status read_into(ExpertSettings& out, const Node& n);
Status read_into(context_fit::KvLayout& out, const Node& n);
Status read_into(Info& out, const Node& n);
Status read_into(Saved& out, const Node& n);

// Null is none; anything else is read as T.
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

// The later of two equal keys wins.
template <class T>
Status read_into(std::map<std::string, T>& out, const Node& n) {
  if (n.type != Node::Type::object) return invalid_type(n, "a map");
  out.clear();
  for (std::size_t m = 0; m < n.keys.size(); ++m) {
    T value{};
    if (auto r = read_into(value, n.items[m]); !r) return r;
    out.insert_or_assign(n.keys[m], std::move(value));
  }
  return {};
}

// One value of type T from a whole JSON text.
template <class T>
Result<T> read(std::string_view json_text) {
  auto tree = parse(json_text);
  if (!tree) return Unexpected(std::move(tree.error()));
  T out{};
  if (auto r = read_into(out, *tree); !r) return Unexpected(std::move(r.error()));
  return out;
}

}  // namespace engine_core::active_model::strict
