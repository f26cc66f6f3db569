#include <engine_core/mcp/logs.hpp>
#include <engine_core/mcp/message_log.hpp>

#include "json_text.hpp"

#include <fmt/format.h>

#include <deque>
#include <map>

namespace engine_core::mcp {

using nlohmann::json;

namespace {

using json_text::compact;
using json_text::string_member;

// A head one byte longer than the log keeps is still cut by it, and its rest counted.
constexpr std::size_t kHeadBytes = kLogTextBytes + 1;
// The text of a JSON string that decodes to at least kHeadBytes: an escape of up to 6 bytes
// gives at least one byte, and a pair of 12 gives four.
constexpr std::size_t kStringText = 6 * kHeadBytes + 12;
// Longer numbers are written by no server: the head ends before one.
constexpr std::size_t kScalarText = 4096;

// What reading a message's text may cost, in bytes walked: a few times its length (each
// level of nesting walks its part again, so a few big levels are read whole) and the head's
// decoding. A text decoded costs a kilobyte more than its length, so that many small ones
// cost as much as a long one.
constexpr std::size_t kDecodeCost = 1024;
struct Work {
  std::size_t left;
  bool take(std::size_t bytes) {
    if (bytes > left) return false;
    left -= bytes;
    return true;
  }
  bool decode(std::string_view text) { return take(text.size() + kDecodeCost); }
};

// Keeps the head of what a serialiser writes and counts the rest: a big value is never
// written out whole for a log line.
class HeadOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit HeadOutput(LogText& out) : out_(out) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t n) override {
    std::size_t room = kHeadBytes > kept_ ? kHeadBytes - kept_ : 0;
    std::size_t keep = std::min(room, n);
    out_.text.append(s, keep);
    kept_ += keep;
    out_.dropped += n - keep;
  }

 private:
  LogText& out_;
  std::size_t kept_ = 0;
};

// Whether the JSON string whose text is `token` is `word` (as far as the work allows).
bool names(std::string_view token, std::string_view word, Work& work) {
  if (token.size() < word.size() + 2 || token.size() > 6 * word.size() + 2 || token.front() != '"')
    return false;
  if (token.find('\\') == std::string_view::npos)
    return token.back() == '"' && token.substr(1, token.size() - 2) == word;
  if (!work.decode(token)) return false;
  auto j = json::parse(token, nullptr, false);
  return j.is_string() && j.get_ref<const std::string&>() == word;
}

// A JSON string's value from its text, decoded no further than any log line shows it.
struct StringHead {
  std::string value;
  std::size_t taken = 0;  // bytes of the text between the quotes that were decoded
  bool cut = false;       // the value goes on past them
};
std::optional<StringHead> string_head(std::string_view token) {
  if (token.size() < 2 || token.front() != '"') return std::nullopt;
  if (token.size() <= kStringText) {
    auto j = json::parse(token, nullptr, false);
    if (!j.is_string()) return std::nullopt;
    return StringHead{std::move(j.get_ref<std::string&>()), token.size() - 2, false};
  }
  // Cut back to where a character or an escape (a pair of them for one character) ends.
  std::string_view body = token.substr(1, kStringText);
  std::string text;
  for (std::size_t back = 0; back < 12; ++back) {
    text.assign(1, '"').append(body.substr(0, body.size() - back)).push_back('"');
    auto j = json::parse(text, nullptr, false);
    if (j.is_string()) return StringHead{std::move(j.get_ref<std::string&>()), body.size() - back, true};
  }
  return std::nullopt;
}

// Writes a value's compact JSON text from its text, as the serialiser writes the built value
// (an object's members in byte order of their names, the last of a name given twice), until
// the head is full or the work is spent.
class HeadWriter {
 public:
  HeadWriter(std::string& out, Work& work) : out_(out), work_(work) {}

  // How much of `v` (a trimmed value's text) was written: all of it, or less when the head
  // is full or the writer stopped.
  std::size_t value(std::string_view v) {
    if (full()) return 0;
    switch (v.front()) {
      case '"':
        return string(v);
      case '[':
        return array(v);
      case '{':
        return object(v);
      default:
        return scalar(v);
    }
  }

 private:
  // Full, or stopped by a text it cannot write or by the work's bound: it writes no more.
  bool full() const { return stopped_ || out_.size() >= kHeadBytes; }
  std::size_t stop() {
    stopped_ = true;
    return 0;
  }

  std::size_t string(std::string_view v) {
    if (!work_.decode(v.substr(0, kStringText))) return stop();
    auto head = string_head(v);
    if (!head) return stop();
    std::string quoted = compact(json(std::move(head->value)));
    if (head->cut) quoted.pop_back();  // its closing quote lies past the head
    out_ += quoted;
    return head->cut ? 1 + head->taken : v.size();
  }

  std::size_t scalar(std::string_view v) {
    if (v.size() > kScalarText || !work_.decode(v)) return stop();
    auto j = json::parse(v, nullptr, false);
    if (j.is_discarded() || j.is_structured()) return stop();
    out_ += compact(j);
    return v.size();
  }

  std::size_t array(std::string_view v) {
    out_ += '[';
    std::size_t used = 1, walked = 0;
    bool whole =
        json_text::each_item(v, [&](std::string_view, std::string_view item, std::size_t, std::size_t at) {
          if (full()) return false;
          // Its items are walked until the head is full: what was walked to find this one counts.
          if (!work_.take(at + item.size() - walked)) {
            stop();
            return false;
          }
          walked = at + item.size();
          if (used > 1) out_ += ',';
          std::size_t wrote = value(item);
          used = at + wrote;
          return wrote == item.size();
        });
    if (!whole || full()) return used;
    out_ += ']';
    return v.size();
  }

  struct Member {
    std::string_view key, value;
    std::size_t item_at = 0, value_at = 0;
  };
  std::size_t object(std::string_view v) {
    if (!work_.take(v.size())) return stop();
    // Only the first names in byte order, as many as could be written in what is left of the
    // head (each member takes at least 4 bytes and a comma), are kept while the text is read.
    // A plain name is compared as it lies in the text; an escaped one once decoded (as far
    // as any line shows it).
    const std::size_t cap = (kHeadBytes - out_.size()) / 4 + 1;
    std::map<std::string_view, Member> first;
    std::deque<std::string> decoded;
    bool named = json_text::each_item(
        v, [&](std::string_view key, std::string_view value, std::size_t item_at, std::size_t value_at) {
          if (key.size() < 2 || key.front() != '"' || key.back() != '"') return false;
          std::string_view name = key.substr(1, key.size() - 2);
          if (name.find('\\') != std::string_view::npos) {
            if (!work_.decode(key.substr(0, kStringText))) return false;
            auto head = string_head(key);
            if (!head) return false;
            name = decoded.emplace_back(std::move(head->value));
          }
          Member m{key, value, item_at, value_at};
          if (auto it = first.find(name); it != first.end()) {
            it->second = m;  // the last of a name given twice
          } else if (first.size() < cap) {
            first.emplace(name, m);
          } else if (auto last = std::prev(first.end()); name < last->first) {
            // Takes the place of the last kept name, in the same node.
            auto node = first.extract(last);
            node.key() = name;
            node.mapped() = m;
            first.insert(std::move(node));
          }
          return true;
        });
    if (!named) return stop();
    out_ += '{';
    std::size_t used = 1;
    bool whole = true;
    for (const auto& named_member : first) {
      const Member& m = named_member.second;
      if (full()) {
        whole = false;
        break;
      }
      if (used > 1) {
        out_ += ',';
        ++used;
      }
      if (string(m.key) < m.key.size()) {
        whole = false;
        break;
      }
      out_ += ':';
      std::size_t wrote = value(m.value);
      used += m.value_at - m.item_at + wrote;
      if (wrote < m.value.size()) {
        whole = false;
        break;
      }
    }
    if (!whole || full()) return used;
    out_ += '}';
    return v.size();
  }

  std::string& out_;
  Work& work_;
  bool stopped_ = false;
};

}  // namespace

LogText log_head(std::string_view text, std::string_view prefix) {
  std::size_t keep = std::min(text.size(), kHeadBytes);
  LogText out{std::string(prefix), text.size() - keep};
  out.text.append(text.substr(0, keep));
  return out;
}

LogText message_log(const json& msg) {
  const json* p = nullptr;
  if (auto it = msg.find("params"); it != msg.end() && it->is_object()) p = &*it;
  std::string level = p ? string_member(*p, "level").value_or("info") : "info";
  std::string prefix = fmt::format("[{}] ", level);
  if (!p) return {prefix};
  auto d = p->find("data");
  if (d == p->end()) return {prefix};
  if (d->is_string()) return log_head(d->get_ref<const std::string&>(), prefix);
  LogText out{prefix};
  nlohmann::detail::serializer<json> writer(std::make_shared<HeadOutput>(out), ' ',
                                            json::error_handler_t::replace);
  writer.dump(*d, false, false, 0);
  return out;
}

std::optional<LogText> message_log_of_text(std::string_view line) {
  line = json_text::trim_blanks(line);
  if (line.empty() || line.front() != '{') return std::nullopt;
  // The last of a name given twice counts, as in the built message.
  Work work{4 * line.size() + 2 * kHeadBytes * kDecodeCost};
  std::optional<std::string_view> method, params, level, data;
  bool id = false;
  json_text::each_item(line, [&](std::string_view key, std::string_view value, std::size_t, std::size_t) {
    if (names(key, "method", work))
      method = value;
    else if (names(key, "params", work))
      params = value;
    else if (names(key, "id", work))
      id = true;
    return true;
  });
  if (id || !method || !names(*method, "notifications/message", work)) return std::nullopt;
  if (params && params->front() == '{')
    json_text::each_item(*params,
                         [&](std::string_view key, std::string_view value, std::size_t, std::size_t) {
                           if (names(key, "level", work))
                             level = value;
                           else if (names(key, "data", work))
                             data = value;
                           return true;
                         });
  LogText out{"["};
  std::optional<StringHead> named;
  if (level && level->front() == '"') named = string_head(*level);
  if (named && named->cut) {
    // A level longer than the head: the rest of it, "] " and the data are left out.
    out.text += named->value;
    out.dropped = level->size() - 2 - named->taken + 2;
    if (data) out.dropped += data->front() == '"' ? data->size() - 2 : data->size();
    return out;
  }
  out.text += named ? named->value : "info";
  out.text += "] ";
  if (!data) return out;
  if (data->front() == '"') {
    // A string as it is: its quotes are no part of the line.
    auto head = string_head(*data);
    if (!head) {
      out.dropped = data->size();
      return out;
    }
    out.text += head->value;
    out.dropped = data->size() - 2 - head->taken;
    return out;
  }
  HeadWriter writer(out.text, work);
  out.dropped = data->size() - writer.value(*data);
  return out;
}

}  // namespace engine_core::mcp
