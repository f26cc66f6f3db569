#include <http/json.hpp>

#include "utf8.hpp"

namespace http {

bool json_nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::optional<std::string> byte_order_mark_fault(std::string_view text) {
  if (!text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  return "syntax error at line 1, column 1: byte-order mark";
}

nlohmann::json parse_json(std::string_view text) {
  if (!json_nesting_within(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, false);
}

namespace {

using nlohmann::json;

// Follows the parse and builds only the wanted member of the top-level object.
class MemberPicker final : public nlohmann::json_sax<json> {
 public:
  explicit MemberPicker(std::string_view key) : key_(key) {}
  json take() { return std::move(found_); }

  bool null() override { return add([] { return json(); }); }
  bool boolean(bool v) override { return add([v] { return json(v); }); }
  bool number_integer(number_integer_t v) override { return add([v] { return json(v); }); }
  bool number_unsigned(number_unsigned_t v) override { return add([v] { return json(v); }); }
  bool number_float(number_float_t v, const string_t&) override { return add([v] { return json(v); }); }
  // The lexer's own buffer: taken only for a value that is kept.
  bool string(string_t& v) override { return add([&v] { return json(std::move(v)); }); }
  bool binary(binary_t& v) override { return add([&v] { return json::binary(std::move(v)); }); }
  bool start_object(std::size_t) override { return open([] { return json::object(); }); }
  bool start_array(std::size_t) override { return open([] { return json::array(); }); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (!building_.empty())
      key_text_ = k;
    else if (depth_ == 1)  // only the top-level object's keys are at this depth
      wanted_ = k == key_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // The next value is part of the member: the member itself or inside it. Nothing else is
  // even made.
  bool keeps() const { return !building_.empty() || (depth_ == 1 && wanted_); }

  // Where a kept value goes: into the member being built, or as the member itself.
  json* place(json value) {
    if (!building_.empty()) {
      json& parent = *building_.back();
      if (parent.is_array()) {
        parent.push_back(std::move(value));
        return &parent.back();
      }
      json& slot = parent[key_text_];
      slot = std::move(value);
      return &slot;
    }
    wanted_ = false;
    found_ = std::move(value);
    return &found_;
  }
  template <class Make>
  bool add(Make&& make) {
    if (keeps()) place(make());
    return true;
  }
  template <class Make>
  bool open(Make&& make) {
    if (keeps()) building_.push_back(place(make()));
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (!building_.empty()) building_.pop_back();
    return true;
  }

  std::string_view key_;
  json found_;
  std::vector<json*> building_;  // the open arrays and objects of the member, innermost last
  std::string key_text_;
  std::size_t depth_ = 0;
  bool wanted_ = false;
};

}  // namespace

json json_member(std::string_view text, std::string_view key) {
  if (!json_nesting_within(text)) return json();
  MemberPicker picker(key);
  if (!json::sax_parse(text, &picker, json::input_format_t::json, true)) return json();
  return picker.take();
}

}  // namespace http

namespace http {

std::expected<nlohmann::json, std::string> parse_json_or_fault(std::string_view text) {
  if (!json_nesting_within(text))
    return std::unexpected("syntax error: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // A syntax error, and as much a number out of range ("1e999"): the text is not a value.
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its description.
    if (auto cut = what.find("] "); what.starts_with("[json.exception.") && cut != std::string::npos)
      what.erase(0, cut + 2);
    // The description quotes the bytes last read, which may be any bytes the client sent.
    if (auto quote = what.find("; last read: "); quote != std::string::npos && !detail::valid_utf8(what))
      what.erase(quote);
    return std::unexpected(std::move(what));
  }
}

}  // namespace http
