// The plan's rules: validation with normalisation, and the helpers that read a plan.
#include <engine_core/airdock/plan.hpp>
#include <engine_core/airdock/trading.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/model_choice/records.hpp>
#include <engine_core/model_choice/rules.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace engine_core::airdock::plan {

using nlohmann::json;

namespace {

// Caps checked by validate and check_steps. Triggers are counted as listed, hosts after trimming
// and duplicate removal, and steps across every nesting level together, so 60 top-level steps plus
// 41 nested ones fail.
constexpr std::size_t kMaxTriggers = 10;
constexpr std::size_t kMaxHosts = 50;
constexpr std::size_t kMaxSteps = 100;

// Wraps a message as the error alternative, so every check can return it directly as a failed
// Status or Result.
std::unexpected<std::string> fail(std::string msg) { return std::unexpected(std::move(msg)); }

// Folds only ASCII capitals and leaves other code points as they are, so name_matches treats A and
// a alike but not accented pairs.
char32_t lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }

// Changes only a-z, so a method written as post or Post is compared as POST against the supported
// list.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The character set shared by ids and event names. Capitals and spaces are rejected rather than
// folded.
bool is_lower_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// An id is 1 to 64 bytes from that set and is not trimmed here, so a caller must trim first if "
// bot " is to pass.
bool valid_id(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), is_lower_id_char);
}

namespace {

// Expects an already lowercased name with no scheme, port or path. The character check refuses ':'
// and '/', so api.example.com:443 fails, and at least one dot is required, so localhost fails too.
bool valid_host(std::string_view h) {
  if (h.empty() || h.size() > 253 || h.front() == '.' || h.back() == '.') return false;
  if (h.find('.') == std::string_view::npos) return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// Trimmed, non-empty, distinct, ascending.
void tidy(std::vector<std::string>& list) {
  // A std::set both drops duplicates and sorts, so [" b", "a", "b", ""] becomes ["a", "b"].
  std::set<std::string> set;
  for (const auto& entry : list)
    if (auto t = text::trim(entry); !t.empty()) set.emplace(t);
  list.assign(set.begin(), set.end());
}

// Trims an optional member in place; a blank one becomes absent.
void trim_optional(std::optional<std::string>& v) {
  if (!v) return;
  std::string t(text::trim(*v));
  if (t.empty())
    v.reset();
  else
    *v = std::move(t);
}

// Returns a pointer into step.settings that is valid only while that step lives unchanged.
// nlohmann's find on a non-object yields end(), so a step whose settings are not an object reports
// every key as absent.
const json* setting(const Step& step, const char* key) {
  auto it = step.settings.find(key);
  return it == step.settings.end() ? nullptr : &*it;
}

// Any non-string value counts as empty text, so a number in place of a url or chat fails the same
// way as a missing one.
std::string string_setting(const Step& step, const char* key) {
  const json* v = setting(step, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Lets a telegram_send step use chat "reply" only when some trigger can supply a chat to reply to.
bool has_telegram_trigger(const FlightPlan& plan) {
  return std::any_of(plan.triggers.begin(), plan.triggers.end(),
                     [](const Trigger& t) { return std::holds_alternative<TelegramTrigger>(t.kind); });
}

// Absent or null passes; otherwise a non-negative integer in lo..hi.
bool optional_int_in(const json* v, std::uint64_t lo, std::uint64_t hi) {
  if (!v || v->is_null()) return true;
  // Floats fail even when they are whole, so 512.0 is refused for an image width.
  if (!v->is_number_integer()) return false;
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    return n >= lo && n <= hi;
  }
  // For an image width, 300 passes while 3000 and -5 both fail.
  auto n = v->get<std::int64_t>();
  return n >= 0 && static_cast<std::uint64_t>(n) >= lo && static_cast<std::uint64_t>(n) <= hi;
}

// Checks one trigger and rewrites its text in place (trimmed chat, command, path and event), so
// validate leaves the plan normalised. A schedule is only parsed to prove it valid, and nothing
// parsed is kept.
Status check_trigger(const FlightPlan& plan, Trigger& trigger) {
  if (auto* s = std::get_if<ScheduleTrigger>(&trigger.kind)) {
    auto r = schedule::Schedule::from_trigger(s->every, s->cron);
    if (!r) return fail(std::move(r.error()));
  } else if (auto* t = std::get_if<TelegramTrigger>(&trigger.kind)) {
    t->chat = std::string(text::trim(t->chat));
    // The chat is either the wildcard * or a chat name in id form.
    if (t->chat != "*" && !valid_id(t->chat))
      return fail("A Telegram trigger needs the name of an allowed chat, or * for any allowed chat.");
    trim_optional(t->command);
    if (t->command) {
      const std::string& c = *t->command;
      // The 33-byte limit includes the slash, which leaves up to 32 characters after it.
      bool ok = c.size() <= 33 && c.starts_with('/') && std::all_of(c.begin() + 1, c.end(), [](char ch) {
                  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                         ch == '_';
                });
      if (!ok)
        return fail("A Telegram command starts with / and uses letters, digits and _, for example /price.");
    }
  } else if (auto* f = std::get_if<FolderTrigger>(&trigger.kind)) {
    std::string_view p = text::trim(f->path);
    while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
    f->path = std::string(p);
    if (auto r = folder_allowed(f->path); !r) return r;
    trim_optional(f->pattern);
    // The pattern must be a bare file name for name_matches, so any path separator or drive colon
    // is refused.
    if (f->pattern && (f->pattern->size() > 64 || f->pattern->find_first_of("/\\:") != std::string::npos))
      return fail("A folder pattern is a file name with * or ?, for example *.pdf.");
  } else {
    // Any alternative not handled above is taken as a bot event. std::get would throw if the
    // variant held something else.
    auto& e = std::get<BotEventTrigger>(trigger.kind);
    e.event = std::string(text::trim(e.event));
    if (!valid_event(e.event))
      return fail("An event name uses lowercase letters, digits, ., - and _, for example gold.drop.");
    trim_optional(e.from);
    if (e.from) {
      if (!valid_id(*e.from)) return fail("\"from\" must be the id of another bot.");
      // Compares against plan.id, which validate has already checked before it reaches the
      // triggers.
      if (*e.from == plan.id) return fail("A bot cannot listen to its own events.");
    }
  }
  return {};
}

// Accepts an http step only when its method is supported and its literal host, after dropping a
// numeric port and lowercasing, is in permissions.hosts. validate normalises that list before
// checking steps, so both sides of the comparison are lowercase.
Status check_http(const FlightPlan& plan, const Step& step) {
  const json* m = setting(step, "method");
  // A missing or non-string method means GET.
  const std::string method = ascii_upper(m && m->is_string() ? m->get<std::string>() : std::string("GET"));
  static constexpr std::array<std::string_view, 6> kMethods = {"GET", "HEAD",  "POST",
                                                               "PUT", "PATCH", "DELETE"};
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end())
    return fail(fmt::format("Step \"{}\" uses the unsupported method {}.", step.id, method));
  const std::string url_text = string_setting(step, "url");
  std::string_view url = text::trim(url_text);
  std::string_view rest;
  if (url.starts_with("https://"))
    rest = url.substr(8);
  else if (url.starts_with("http://"))
    rest = url.substr(7);
  else
    return fail(fmt::format("Step \"{}\" needs a full http or https address.", step.id));
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Refusing templates and @ here means the host compared below is exactly the one written in the
  // url.
  if (authority.find("{{") != std::string_view::npos || authority.find('@') != std::string_view::npos)
    return fail(
        fmt::format("Step \"{}\": the host must be written out, not filled in from a template.", step.id));
  std::string_view host = authority;
  // Only a colon followed solely by digits is taken as a port, so api.example.com:8443 becomes
  // api.example.com.
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    auto digits = host.substr(colon + 1);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      host = host.substr(0, colon);
  }
  const std::string h = text::ascii_lower(host);
  const auto& hosts = plan.permissions.hosts;
  if (std::find(hosts.begin(), hosts.end(), h) == hosts.end())
    return fail(fmt::format("Step \"{}\" calls {}, which is not on the bot's allow list.", step.id, h));
  // Even a listed host is refused when trading::method_allowed rejects this method for it.
  if (!trading::method_allowed(h, method))
    return fail(
        fmt::format("Step \"{}\" sends {} to {}, a trading API. Airdock never places orders, so only GET "
                    "requests for market data can go there.",
                    step.id, method, h));
  return {};
}

// Dispatches on the exact type string. notify, memory, approval, read_page and condition need no
// setting checks here, and any other unknown type fails.
Status check_type(const FlightPlan& plan, const Step& step) {
  const std::string& type = step.type;
  if (type == "http") return check_http(plan, step);
  if (type == "emit") {
    if (!valid_event(text::trim(string_setting(step, "event"))))
      return fail(fmt::format("Step \"{}\" needs an event name like gold.drop.", step.id));
    return {};
  }
  if (type == "agent") {
    // A present, non-null model that is not a string is handed to the parser as empty text.
    if (const json* m = setting(step, "model"); m && !m->is_null()) {
      if (!active_model::Choice::parse(m->is_string() ? m->get<std::string>() : std::string()))
        return fail(fmt::format("Step \"{}\" uses an unknown model. Pick one in the step.", step.id));
    }
    // A non-string effort reaches clean_session_effort as no value, and its error message is
    // prefixed with the step id.
    if (const json* e = setting(step, "effort"); e && !e->is_null()) {
      std::optional<std::string> text;
      if (e->is_string()) text = e->get<std::string>();
      auto r =
          active_model::clean_session_effort(text ? std::optional<std::string_view>(*text) : std::nullopt);
      if (!r) return fail(fmt::format("Step \"{}\": {}", step.id, r.error()));
    }
    return {};
  }
  if (type == "image") {
    const json* p = setting(step, "prompt");
    if (!p || !p->is_string() || text::trim(p->get_ref<const std::string&>()).empty())
      return fail(fmt::format("Step \"{}\" needs a description of the image.", step.id));
    // Width and height may be omitted or null. When given, they must be whole numbers in
    // 256..2048.
    for (const char* side : {"width", "height"})
      if (!optional_int_in(setting(step, side), 256, 2048))
        return fail(
            fmt::format("Step \"{}\": the image {} must be between 256 and 2048 pixels.", step.id, side));
    return {};
  }
  if (type == "knowledge") {
    const json* q = setting(step, "query");
    if (!q || !q->is_string() || text::trim(q->get_ref<const std::string&>()).empty())
      return fail(fmt::format("Step \"{}\" needs a search query.", step.id));
    if (!optional_int_in(setting(step, "top"), 1, 10))
      return fail(fmt::format("Step \"{}\": the number of results must be between 1 and 10.", step.id));
    return {};
  }
  if (type == "telegram_send") {
    const std::string chat_text = string_setting(step, "chat");
    std::string_view chat = text::trim(chat_text);
    // "reply" is accepted without being listed when the plan has a Telegram trigger. Any other
    // chat, once trimmed, must equal an entry of the tidied allow list exactly.
    bool ok = chat == "reply" && has_telegram_trigger(plan);
    if (!ok) {
      const auto& allowed = plan.permissions.telegram;
      ok = !chat.empty() && std::find(allowed.begin(), allowed.end(), chat) != allowed.end();
    }
    if (!ok)
      return fail(
          fmt::format("Step \"{}\" sends to a Telegram chat that is not on the bot's allow list.", step.id));
    const json* photo = setting(step, "photo");
    if (photo && photo->is_string()) {
      std::string_view source = text::trim(photo->get_ref<const std::string&>());
      if (!source.empty()) {
        // The photo source may name a step at any depth, before or after this one. The first match
        // in depth-first order is checked and must have type image.
        std::optional<Step> found;
        for (const Step& top : plan.steps)
          if ((found = find_step(top, source))) break;
        if (!found || found->type != "image")
          return fail(
              fmt::format("Step \"{}\" sends a photo from \"{}\", which is not an image step in this bot.",
                          step.id, source));
      }
    }
    return {};
  }
  static constexpr std::array<std::string_view, 5> kPlain = {"notify", "memory", "approval", "read_page",
                                                             "condition"};
  if (std::find(kPlain.begin(), kPlain.end(), type) != kPlain.end()) return {};
  return fail(fmt::format("Step \"{}\" has the unknown type \"{}\".", step.id, type));
}

// Collects names from {{ secret.NAME }} placeholders, trimming spaces inside, so "Bearer {{
// secret.API_KEY }}" adds API_KEY. Other placeholders are ignored, and an unclosed {{ ends the
// scan.
void scan_secrets(std::string_view s, std::set<std::string>& out) {
  for (;;) {
    auto open = s.find("{{");
    if (open == std::string_view::npos) return;
    auto close = s.find("}}", open + 2);
    if (close == std::string_view::npos) return;
    std::string_view inner = text::trim(s.substr(open + 2, close - open - 2));
    if (inner.starts_with("secret.")) out.emplace(text::trim(inner.substr(7)));
    s.remove_prefix(close + 2);
  }
}

// Every string value at any depth; plans are depth-bounded when read, so a stack of
// pointers is only for tidiness.
void collect_secrets(const json& root, std::set<std::string>& out) {
  // Visits every string at any depth of the settings. Visiting order does not matter because
  // results go into a set.
  std::vector<const json*> stack{&root};
  while (!stack.empty()) {
    const json* v = stack.back();
    stack.pop_back();
    if (v->is_string())
      scan_secrets(v->get_ref<const std::string&>(), out);
    else if (v->is_structured())
      for (const auto& child : *v) stack.push_back(&child);
  }
}

}  // namespace

// seen and count are shared through the recursion, so step ids must be unique across the whole
// plan and the step cap counts nested steps. Each step is checked before its children, and the
// first failure stops everything.
Status check_steps(const FlightPlan& plan, const std::vector<Step>& steps, std::set<std::string>& seen,
                   std::size_t& count) {
  for (const Step& step : steps) {
    if (++count > kMaxSteps) return fail(fmt::format("A bot can have at most {} steps.", kMaxSteps));
    if (!valid_id(step.id)) return fail(fmt::format("\"{}\" is not a valid step id.", step.id));
    if (!seen.insert(step.id).second) return fail(fmt::format("Two steps use the id \"{}\".", step.id));
    if (auto r = check_type(plan, step); !r) return r;
    if (auto r = check_steps(plan, nested_steps(step), seen, count); !r) return r;
  }
  return {};
}

// Rebuilds child steps from the then, else and steps arrays, in that order. Each object item with
// a string id and type becomes a Step whose settings are its other keys, so
// {"id":"a","type":"notify","text":"hi"} gives step a of type notify with settings {"text":"hi"}.
// Other items are skipped, and each call copies the subtree.
std::vector<Step> nested_steps(const Step& step) {
  std::vector<Step> out;
  for (const char* key : {"then", "else", "steps"}) {
    const json* list = setting(step, key);
    if (!list || !list->is_array()) continue;
    for (const json& item : *list) {
      if (!item.is_object()) continue;
      auto id = item.find("id");
      auto type = item.find("type");
      if (id == item.end() || type == item.end() || !id->is_string() || !type->is_string()) continue;
      Step s{id->get<std::string>(), type->get<std::string>(), json::object()};
      for (const auto& [k, v] : item.items())
        if (k != "id" && k != "type") s.settings[k] = v;
      out.push_back(std::move(s));
    }
  }
  return out;
}

// Searches depth first, parent before children, and returns a copy of the first step with the id.
std::optional<Step> find_step(const Step& step, std::string_view id) {
  if (step.id == id) return step;
  for (const Step& child : nested_steps(step))
    if (auto found = find_step(child, id)) return found;
  return std::nullopt;
}

// True when the step or any step nested below it has type telegram_send.
bool step_uses_telegram_send(const Step& step) {
  if (step.type == "telegram_send") return true;
  for (const Step& child : nested_steps(step))
    if (step_uses_telegram_send(child)) return true;
  return false;
}

// Only top-level ids and types are scanned directly. Nested steps live inside settings as JSON, so
// their ids, types and values are reached by collect_secrets.
std::set<std::string> secret_refs(const FlightPlan& plan) {
  std::set<std::string> out;
  for (const Step& step : plan.steps) {
    scan_secrets(step.id, out);
    scan_secrets(step.type, out);
    collect_secrets(step.settings, out);
  }
  return out;
}

// A secret name starts with a capital and continues with capitals, digits and _, up to 64 bytes.
// API_KEY passes, while api_key and _KEY fail.
bool valid_secret_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() < 'A' || name.front() > 'Z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Event names add . to the id characters but may not start or end with it, so gold.drop passes and
// .gold fails.
bool valid_event(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.' || name.back() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_lower_id_char(c) || c == '.'; });
}

// Accepts a folder only if it is an absolute path (a drive letter, a UNC share or a leading /)
// with at least one folder below the root. No level may carry a protected name, and the top level
// may not be a system directory.
Status folder_allowed(std::string_view path) {
  std::string copy = text::ascii_lower(path);
  std::replace(copy.begin(), copy.end(), '/', '\\');
  // This is measured on the original path, because after replacement /x and \x look the same.
  const bool from_root = path.starts_with('/');
  const bool full =
      (copy.size() >= 3 && copy[1] == ':' && copy[2] == '\\') || copy.starts_with("\\\\") || from_root;
  if (!full) return fail("Write the folder's full path, for example C:\\Users\\you\\Documents\\Inbox.");
  std::vector<std::string_view> pieces;
  std::string_view rest = copy;
  while (!rest.empty()) {
    auto at = rest.find('\\');
    if (auto piece = rest.substr(0, at); !piece.empty()) pieces.push_back(piece);
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  if (pieces.size() < 2) return fail("Pick a folder, not a whole drive.");
  static constexpr std::array<std::string_view, 9> kPieces = {
      "..", ".ssh", ".aws", ".kube", ".gnupg", ".azure", ".docker", "appdata", ".zorvelle"};
  static constexpr std::array<std::string_view, 12> kTops = {"etc",
                                                             "usr",
                                                             "bin",
                                                             "sbin",
                                                             "system",
                                                             "windows",
                                                             "library",
                                                             "programdata",
                                                             "$recycle.bin",
                                                             "program files",
                                                             "program files (x86)",
                                                             "system volume information"};
  const std::string system_msg(kNotWatched);
  for (std::string_view piece : pieces)
    if (std::find(kPieces.begin(), kPieces.end(), piece) != kPieces.end()) return fail(system_msg);
  // The top-level name is the first piece under / but the second on a drive or share, where the
  // first piece is c: or the server. For example, C:\Windows\Temp is refused on windows.
  std::string_view top = from_root ? pieces[0] : pieces[1];
  if (std::find(kTops.begin(), kTops.end(), top) != kTops.end()) return fail(system_msg);
  return {};
}

// Two pointers with one backtrack point: linear in practice and never exponential.
bool name_matches(std::string_view pattern_text, std::string_view name_text) {
  // Works on code points, so ? matches one character even when it takes several UTF-8 bytes.
  const std::u32string p = text::code_points(pattern_text);
  const std::u32string n = text::code_points(name_text);
  std::size_t i = 0, j = 0, star = std::u32string::npos, mark = 0;
  while (j < n.size()) {
    if (i < p.size() && p[i] != U'*' && (p[i] == U'?' || lower(p[i]) == lower(n[j]))) {
      ++i;
      ++j;
    } else if (i < p.size() && p[i] == U'*') {
      // Remember the star and the name position where its match began, which starts as zero
      // characters.
      star = i++;
      mark = j;
    } else if (star != std::u32string::npos) {
      // On a mismatch after a star, that star swallows one more character and matching retries.
      // For *.pdf against a.PDF, the match fails at a, retries from ., then matches .PDF
      // case-insensitively.
      i = star + 1;
      j = ++mark;
    } else {
      return false;
    }
  }
  while (i < p.size() && p[i] == U'*') ++i;
  // Trailing stars match an empty rest, so report* matches report.
  return i == p.size();
}

// Normalises the plan in place and stops at the first problem, so a failed call can leave earlier
// parts already rewritten. Order matters: the id is checked before triggers compare against it,
// and hosts and Telegram chats are normalised before steps are checked against them.
Status FlightPlan::validate() {
  // Name and description are trimmed and cut to 80 and 2000 code points, so a blank name is caught
  // just below.
  name = std::string(text::first_code_points(text::trim(name), 80));
  description = std::string(text::first_code_points(text::trim(description), 2000));
  if (!valid_id(id)) return fail("The bot id may only use lowercase letters, digits, - and _ (at most 64).");
  if (name.empty()) return fail("Give the bot a name.");
  if (triggers.size() > kMaxTriggers)
    return fail(fmt::format("A bot can have at most {} triggers.", kMaxTriggers));
  for (Trigger& t : triggers)
    if (auto r = check_trigger(*this, t); !r) return r;
  std::set<std::string> hosts;
  for (const std::string& entry : permissions.hosts) {
    // Each host is trimmed and lowercased before validation, and the error quotes the normalised
    // form.
    std::string h = text::ascii_lower(text::trim(entry));
    if (!valid_host(h))
      return fail(
          fmt::format("\"{}\" is not a host name. Write only the host, for example api.example.com.", h));
    hosts.insert(std::move(h));
  }
  // The cap applies after duplicates collapse, so a host listed twice counts once.
  if (hosts.size() > kMaxHosts) return fail(fmt::format("A bot can reach at most {} hosts.", kMaxHosts));
  permissions.hosts.assign(hosts.begin(), hosts.end());
  tidy(permissions.telegram);
  tidy(permissions.mcp_tools);
  if (limits.flights_per_day < 1 || limits.flights_per_day > 1440)
    return fail("Flights per day must be between 1 and 1440.");
  if (limits.tokens_per_flight < 1000 || limits.tokens_per_flight > 500000)
    return fail("Tokens per flight must be between 1,000 and 500,000.");
  if (limits.timeout_sec < 10 || limits.timeout_sec > 3600)
    return fail("The flight timeout must be between 10 seconds and 1 hour.");
  std::set<std::string> seen;
  std::size_t count = 0;
  if (auto r = check_steps(*this, steps, seen, count); !r) return r;
  // The error prints the placeholder form: with fmt's doubled braces, a bad name key is shown as
  // {{secret.key}}.
  for (const std::string& secret : secret_refs(*this))
    if (!valid_secret_name(secret))
      return fail(
          fmt::format("\"{{{{secret.{}}}}}\" is not a valid secret name. Use capitals, digits and _, for "
                      "example API_KEY.",
                      secret));
  return {};
}

// Lists each folder trigger's path with its pattern, where a missing pattern means *.
std::vector<std::pair<std::string, std::string>> FlightPlan::folders() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Trigger& t : triggers)
    if (const auto* f = std::get_if<FolderTrigger>(&t.kind))
      out.emplace_back(f->path, f->pattern.value_or("*"));
  return out;
}

// True on the first Telegram trigger whose chat is * or equals chat and whose command, if any,
// matches the message's first word ignoring case. The /price@MyBot form also needs the part after
// @ to equal bot_username ignoring case, so "/Price@mybot 5" matches command /price for MyBot.
bool FlightPlan::telegram_match(std::string_view chat, std::string_view message,
                                std::string_view bot_username) const {
  for (const Trigger& t : triggers) {
    const auto* tg = std::get_if<TelegramTrigger>(&t.kind);
    if (!tg || (tg->chat != "*" && tg->chat != chat)) continue;
    if (!tg->command) return true;
    auto word = text::first_word(message);
    // A message without a word cannot match a command trigger, but later triggers are still tried.
    if (!word) continue;
    if (auto at = word->find('@'); at != std::string_view::npos) {
      if (text::ascii_iequals(word->substr(0, at), *tg->command) &&
          text::ascii_iequals(word->substr(at + 1), bot_username))
        return true;
    } else if (text::ascii_iequals(*word, *tg->command)) {
      return true;
    }
  }
  return false;
}

}  // namespace engine_core::airdock::plan
