// state.json and queue.jsonl: reading, writing, the cap, loading at start-up.
#include <engine_core/analytics/analytics.hpp>

#include <engine_core/common/files.hpp>
#include <engine_core/model_choice/strict_json.hpp>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <system_error>
#include <utility>

namespace engine_core::analytics {

namespace fs = std::filesystem;
namespace strict = active_model::strict;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// k is the index into read_state's known array, so the cases must follow its order; the default
// takes index 5, userKey.
strict::Status read_state_member(StateFile& out, std::size_t k, const strict::Node& v) {
  switch (k) {
    case 0:
      return strict::read_into(out.consent, v);
    case 1:
      return strict::read_into(out.decided_at, v);
    case 2:
      return strict::read_into(out.consent_version, v);
    case 3:
      return strict::read_into(out.device_id, v);
    case 4:
      return strict::read_into(out.user_id, v);
    default:
      return strict::read_into(out.user_key, v);
  }
}

strict::Status read_state(StateFile& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"consent",  "decidedAt", "consentVersion",
                                               "deviceId", "userId",    "userKey"};
  auto member = [&out](std::size_t k, const strict::Node& v) { return read_state_member(out, k, v); };
  // A JSON array is read positionally as all six members; an object is read by name, where
  // consent, consentVersion and deviceId (indices 0, 2, 3) are required and the other three may be
  // absent.
  if (n.type == strict::Node::Type::array)
    return strict::walk_sequence(n, std::size(known), "struct StateFile with 6 elements", member);
  if (!n.is_object()) return strict::invalid_type(n, "struct StateFile");
  std::vector<bool> seen;
  if (auto r = strict::walk(n, known, seen, member); !r) return r;
  return strict::require(known, seen, {0, 2, 3});
}

strict::Status read_properties(json& out, const strict::Node& n) {
  if (!n.is_object()) return strict::invalid_type(n, "a map");
  out = strict::to_json(n);
  return {};
}

strict::Status read_event(Event& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"event", "properties"};
  auto member = [&out](std::size_t k, const strict::Node& v) {
    // Index 0 is event and anything else is properties; both are required in object form, and
    // properties must be a JSON object.
    return k == 0 ? strict::read_into(out.event, v) : read_properties(out.properties, v);
  };
  if (n.type == strict::Node::Type::array)
    return strict::walk_sequence(n, std::size(known), "struct Event with 2 elements", member);
  if (!n.is_object()) return strict::invalid_type(n, "struct Event");
  std::vector<bool> seen;
  if (auto r = strict::walk(n, known, seen, member); !r) return r;
  return strict::require(known, seen, {0, 1});
}

// "time" as a non-negative JSON integer; anything else counts as 0.
std::uint64_t event_time(const Event& e) {
  auto it = e.properties.find("time");
  if (it == e.properties.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

void remove_file(const fs::path& p) {
  std::error_code ec;
  // Errors, such as a file that does not exist, are swallowed through the error_code overload.
  fs::remove(p, ec);
}

}  // namespace

std::string insert_id(const Event& e) {
  auto it = e.properties.find("$insert_id");
  // A missing or non-string $insert_id gives an empty string.
  return it != e.properties.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::expected<StateFile, std::string> parse_state(std::string_view text) {
  auto tree = strict::parse(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  StateFile out;
  if (auto r = read_state(out, *tree); !r) return std::unexpected(std::move(r.error()));
  return out;
}

std::string state_text(const StateFile& s) {
  // Empty optionals are written as JSON null, so every key is always present.
  auto or_null = [](const auto& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  ordered_json o = ordered_json::object();
  o["consent"] = s.consent;
  o["decidedAt"] = or_null(s.decided_at);
  o["consentVersion"] = s.consent_version;
  o["deviceId"] = s.device_id;
  o["userId"] = or_null(s.user_id);
  o["userKey"] = or_null(s.user_key);
  return o.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// Serializes {"event":...,"properties":null}, cuts the trailing "null}" and splices in the
// properties dump, so event comes before properties: for event "x" the head
// {"event":"x","properties":null} becomes {"event":"x","properties": and then gets the properties
// and a closing brace.
std::string Event::write_json() const {
  ordered_json o = ordered_json::object();
  o["event"] = event;
  o["properties"] = nullptr;
  auto head = o.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  // nlohmann::json keeps the properties' keys in byte order; the outer order is ours.
  head.resize(head.size() - std::string_view("null}").size());
  return head + properties.dump(-1, ' ', false, json::error_handler_t::replace) + "}";
}

std::expected<Event, std::string> parse_event(std::string_view line) {
  auto tree = strict::parse(line);
  if (!tree) return std::unexpected(std::move(tree.error()));
  Event out;
  if (auto r = read_event(out, *tree); !r) return std::unexpected(std::move(r.error()));
  return out;
}

std::vector<Event> read_queue_lines(std::string_view text) {
  std::vector<Event> out;
  // A final line without a newline is still read; a trailing \r is dropped, and lines that
  // parse_event rejects are skipped silently.
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto e = parse_event(line)) out.push_back(std::move(*e));
  }
  return out;
}

std::uint64_t Analytics::now_ms() const { return platform::unix_ms(clock->wall_now()); }

StateFile Analytics::state_file() const {
  return StateFile{consent, decided_at, consent_version, device_id, user_id, user_key};
}

void Analytics::enqueue(Event event, std::uint64_t now) {
  // The line is serialized before the event is moved into the queue.
  auto line = event.write_json() + "\n";
  queue.push_back(std::move(event));
  // If capping dropped events, the file on disk still holds them, so the whole queue is rewritten
  // instead of appended to.
  if (cap_queue(*this, now)) {
    save_queue(*this);
    return;
  }
  auto path = dir / "queue.jsonl";
  // O_APPEND adds the line at the end, O_NOFOLLOW refuses a symlink as the last path component,
  // and a newly created file gets mode 0600.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::string_view left = line;
  // Partial writes resume where they stopped and EINTR retries; any other error or a zero-byte
  // write ends the loop, leaving the event only in memory.
  while (!left.empty()) {
    auto n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

Analytics load(const fs::path& dir, std::shared_ptr<const platform::Clock> clock) {
  (void)files::create_dirs(dir);
  Analytics a;
  a.dir = dir;
  a.clock = std::move(clock);
  StateFile s;
  // When read_regular or parse_state fails, s keeps its default values.
  if (auto text = files::read_regular(dir / "state.json", kMaxStateFileBytes))
    if (auto parsed = parse_state(*text)) s = std::move(*parsed);
  a.consent = std::move(s.consent);
  a.decided_at = s.decided_at;
  a.consent_version = s.consent_version;
  a.device_id = std::move(s.device_id);
  a.user_id = std::move(s.user_id);
  a.user_key = std::move(s.user_key);
  // Without consent the queue is not loaded and its file is deleted; with it, the loaded queue is
  // capped at once and saved only if that dropped something.
  if (a.granted()) {
    if (auto text = files::read_regular(dir / "queue.jsonl", kMaxQueueFileBytes))
      for (auto& e : read_queue_lines(*text)) a.queue.push_back(std::move(e));
    if (cap_queue(a, a.now_ms())) save_queue(a);
  } else {
    remove_file(dir / "queue.jsonl");
  }
  return a;
}

void write_atomic(const fs::path& path, std::string_view data) {
  auto tmp = path;
  // The temporary file sits beside the target with extension tmp, e.g. queue.jsonl gives
  // queue.tmp; write failures are ignored.
  tmp.replace_extension("tmp");
  (void)files::write_atomic_via(path, tmp, data);
}

void save_state(const Analytics& a) { write_atomic(a.dir / "state.json", state_text(a.state_file())); }

void save_queue(const Analytics& a) {
  std::string text;
  for (const auto& e : a.queue) {
    text += e.write_json();
    text += '\n';
  }
  write_atomic(a.dir / "queue.jsonl", text);
}

// Age first, then count. cutoff is 0 while now <= kMaxAgeMs, which removes nothing by age;
// otherwise events older than kMaxAgeMs go, including those whose time is missing or invalid,
// because event_time gives them 0. Then only the last kMaxQueued remain. Returns whether the queue
// changed.
bool cap_queue(Analytics& a, std::uint64_t now) {
  const auto before = a.queue.size();
  const std::uint64_t cutoff = now > kMaxAgeMs ? now - kMaxAgeMs : 0;
  std::erase_if(a.queue, [cutoff](const Event& e) { return event_time(e) < cutoff; });
  if (a.queue.size() > kMaxQueued) a.queue.erase(a.queue.begin(), a.queue.end() - kMaxQueued);
  return a.queue.size() != before;
}

void remove_batch(Analytics& a, const std::vector<std::string>& ids, bool sent) {
  auto matches = [&ids](const Event& e) { return std::ranges::find(ids, insert_id(e)) != ids.end(); };
  // stable_partition keeps unmatched events in their order at the front; kept points at the first
  // matched one.
  auto kept =
      std::stable_partition(a.queue.begin(), a.queue.end(), [&](const Event& e) { return !matches(e); });
  if (sent) {
    // Sent events move to recently_sent, whose oldest entries are dropped past kMaxRecentlySent;
    // matched events that were not sent are simply discarded.
    for (auto it = kept; it != a.queue.end(); ++it) a.recently_sent.push_back(std::move(*it));
    while (a.recently_sent.size() > kMaxRecentlySent) a.recently_sent.pop_front();
  }
  a.queue.erase(kept, a.queue.end());
  // The file is rewritten even when no event matched.
  save_queue(a);
}

std::shared_ptr<AnalyticsState> AnalyticsState::open(const fs::path& dir,
                                                     std::shared_ptr<const platform::Clock> clock) {
  auto state = std::make_shared<AnalyticsState>();
  state->data = load(dir, std::move(clock));
  return state;
}

}  // namespace engine_core::analytics
