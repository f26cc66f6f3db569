/*
 * Checks and normalizes user input for model choices: choice references, effort words, endpoint
 * base URLs and page origins. It also rewrites request bodies to the chosen model and reasoning
 * level. Each check reports failure through an empty optional or an unexpected message and does
 * not throw. The URL messages share example_tail, so each one ends with the same example address.
 * normalize_base_url relies on is_local_name and web_fetch::is_ip_address for its host rules, and
 * Choice::parse and clean_session_effort are the checks that apply_expert_patch and
 * set_app_default run.
 */
#include <engine_core/model_choice/rules.hpp>
#include <engine_core/common/random.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/web_fetch/web_fetch.hpp>

#include <http/url.hpp>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace engine_core::active_model {

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string example_tail() { return fmt::format("for example {}.", kExampleBaseUrl); }
std::string not_a_url() {
  return fmt::format("Enter the full address of an OpenAI-compatible API, {}", example_tail());
}
std::string not_https() { return fmt::format("The address must start with https://, {}", example_tail()); }
std::string has_credentials() {
  return "Remove the user name and password from the address. Put the key in API key.";
}
std::string local_address() {
  return fmt::format(
      "Local and network addresses (localhost, 127.0.0.1, 192.168.x.x, .local) are not allowed. Use the "
      "provider's https address, {}",
      example_tail());
}
std::string ip_address() {
  return fmt::format("Use the provider's web address, not an IP address. {}", local_address());
}

// Credentials show in the serialised URL as a non-empty user info before "@".
bool carries_credentials(const http::Url& url) {
  std::string_view href = url.href();
  auto start = href.find("//");
  if (start == std::string_view::npos) return false;
  href.remove_prefix(start + 2);
  href = href.substr(0, href.find_first_of("/?#"));
  auto at = href.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view info = href.substr(0, at);
  return !info.empty() && info != ":";
}

}  // namespace

// The prefixes are matched case-sensitively after the whole text is trimmed. For "local:" and
// "custom:", the length limit applies to the text after the prefix before it is trimmed, while for
// "zorvelle:" it applies to the trimmed id. Only the last kind also limits its characters to ASCII
// letters, digits, "-", "." and "_".
std::optional<Choice> Choice::parse(std::string_view raw) {
  std::string_view t = text::trim(raw);
  if (t.starts_with("local:")) {
    std::string_view rest = t.substr(6);
    std::string_view name = text::trim(rest);
    if (rest.size() > kLocalRefMax || name.empty()) return std::nullopt;
    return Choice::local(std::string(name));
  }
  if (t.starts_with("custom:")) {
    std::string_view rest = t.substr(7);
    std::string_view id = text::trim(rest);
    if (rest.size() > kCustomRefMax || id.empty()) return std::nullopt;
    return Choice::custom(std::string(id));
  }
  if (t.starts_with("zorvelle:")) {
    std::string_view id = text::trim(t.substr(9));
    if (id.empty() || id.size() > kZorvelleIdMax) return std::nullopt;
    bool allowed =
        std::ranges::all_of(id, [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
    if (!allowed) return std::nullopt;
    return Choice::zorvelle(std::string(id));
  }
  return std::nullopt;
}

// A missing value, a blank one or "default" all give no effort, with no error. The words are
// compared case-sensitively after trimming, so " high " is kept as "high" but "High" is refused.
Result<std::optional<std::string>> clean_session_effort(std::optional<std::string_view> value) {
  if (!value) return std::optional<std::string>{};
  std::string_view t = text::trim(*value);
  if (t.empty() || t == "default") return std::optional<std::string>{};
  static constexpr std::string_view words[] = {"off", "low", "medium", "high", "xhigh", "max"};
  if (std::ranges::find(words, t) != std::end(words)) return std::optional<std::string>(std::string(t));
  return std::unexpected(fmt::format("Unknown effort: {}. Use off, low, medium, high, xhigh or max.", t));
}

// Any "chat_template_kwargs" member is always removed, and only its enable_thinking false turns
// reasoning off. Effort "xhigh" or "max" maps to "high", and "off", no effort or thinking off map
// to "none". For example, effort "medium" with enable_thinking false gives "none".
void apply_profile_to(nlohmann::json& body, std::string_view model, std::optional<std::string_view> effort) {
  if (!body.is_object()) return;
  body["model"] = model;
  bool thinking = true;
  if (auto kw = body.find("chat_template_kwargs"); kw != body.end()) {
    if (kw->is_object()) {
      auto flag = kw->find("enable_thinking");
      if (flag != kw->end() && flag->is_boolean() && !flag->get<bool>()) thinking = false;
    }
    body.erase(kw);
  }
  std::string_view level = "none";
  if (effort && *effort != "off" && thinking)
    level = (*effort == "max" || *effort == "xhigh") ? "high" : *effort;
  body["reasoning_effort"] = level;
}

// Only 5xx answers qualify, and then only when the body contains one of these phrases exactly, in
// the same case.
bool is_load_failure(std::uint16_t status, std::string_view body) {
  if (status < 500) return false;
  static constexpr std::string_view signs[] = {"llama-server",   "error loading model",
                                               "failed to load", "runner process has terminated",
                                               "out of memory",  "unable to allocate"};
  return std::ranges::any_of(signs,
                             [&](std::string_view s) { return body.find(s) != std::string_view::npos; });
}

Result<std::string> normalize_base_url(std::string_view text) {
  std::string_view t = text::trim(text);
  while (t.ends_with('/')) t.remove_suffix(1);
  auto url = http::Url::parse(t);
  if (!url) return std::unexpected(not_a_url());
  if (url->scheme() != "https") return std::unexpected(not_https());
  if (carries_credentials(*url)) return std::unexpected(has_credentials());
  if (url->host().empty()) return std::unexpected(not_a_url());
  auto kind = url->host_kind();
  if (kind == http::Url::HostKind::ipv4 || kind == http::Url::HostKind::ipv6 ||
      web_fetch::is_ip_address(url->host()))
    return std::unexpected(ip_address());
  if (is_local_name(url->host())) return std::unexpected(local_address());
  return std::string(t);
}

// A host made only of dots, or a single label such as "intranet", counts as local. Otherwise the
// last label is lowercased and checked against the list, so "api.Example." is local through
// "example".
bool is_local_name(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return true;
  std::string name(host);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return true;
  std::string_view last = std::string_view(name).substr(dot + 1);
  static constexpr std::string_view local_tlds[] = {
      "lan",     "home",    "corp",     "test",     "arpa",      "local",      "private",
      "invalid", "example", "internal", "intranet", "localhost", "localdomain"};
  return std::ranges::find(local_tlds, last) != std::end(local_tlds);
}

// Non-network schemes and hostless URLs give the string "null", while text that does not parse
// gives no value at all.
std::optional<std::string> origin_of(std::string_view text) {
  auto url = http::Url::parse(text::trim(text));
  if (!url) return std::nullopt;
  const std::string& scheme = url->scheme();
  if (scheme == "blob") {
    // A blob URL's origin is that of the URL it wraps, when that is http(s).
    std::string_view inner = url->href();
    // Drops the five characters of "blob:" from the href to reach the wrapped URL.
    inner.remove_prefix(5);
    auto wrapped = http::Url::parse(inner);
    // The origin of a wrapped http(s) URL is computed by the same function, which recurses once.
    if (wrapped && (wrapped->scheme() == "http" || wrapped->scheme() == "https")) return origin_of(inner);
    return "null";
  }
  static constexpr std::string_view network[] = {"http", "https", "ws", "wss", "ftp"};
  if (std::ranges::find(network, scheme) == std::end(network) || url->host().empty()) return "null";
  std::string out = fmt::format("{}://{}", scheme, url->host());
  // The port is added only when url->port() returns one.
  if (auto port = url->port()) out += fmt::format(":{}", *port);
  return out;
}

// Ids are the first 12 characters of the random hex UUID.
std::string new_endpoint_id() { return random::uuid_v4_hex().substr(0, 12); }

}  // namespace engine_core::active_model
