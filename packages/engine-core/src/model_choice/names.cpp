/*
 * Compares model tags and turns a model name into a session alias that keeps only lowercase
 * letters, digits, "_", "." and "-".
 */
#include <engine_core/model_choice/active_model.hpp>

namespace engine_core::active_model {

// Equal strings match, and so does a name against the same name plus ":latest": "llama3" and
// "llama3:latest" match, "llama3:8b" and "llama3" do not.
bool same_tag(std::string_view a, std::string_view b) {
  constexpr std::string_view latest = ":latest";
  auto is_latest_of = [&](std::string_view longer, std::string_view shorter) {
    return longer.size() == shorter.size() + latest.size() && longer.starts_with(shorter) &&
           longer.ends_with(latest);
  };
  return a == b || is_latest_of(a, b) || is_latest_of(b, a);
}

// For "Llama 3!": "L" is lowercased, the space and "!" each become "-", giving "llama-3-", and
// trimming the outer dashes yields "zorvelle/s-llama-3". Dashes inside are not collapsed, so "a
// b" keeps two. UTF-8 continuation bytes are dropped.
std::string session_alias(std::string_view model) {
  std::string slug;
  slug.reserve(model.size());
  for (char c : model) {
    if (c >= 'A' && c <= 'Z')
      slug.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.')
      slug.push_back(c);
    else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)  // one "-" per character, not per byte
      slug.push_back('-');
  }
  auto first = slug.find_first_not_of('-');
  // An empty name, or one made only of replaced characters, still yields the bare prefix.
  if (first == std::string::npos) return "zorvelle/s-";
  auto last = slug.find_last_not_of('-');
  return "zorvelle/s-" + slug.substr(first, last - first + 1);
}

}  // namespace engine_core::active_model
