// phone.json: reading, writing, loading at start-up; the small naming rules.
#include <engine_core/phone/phone_link.hpp>

#include <engine_core/common/files.hpp>
#include <engine_core/common/random.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/model_choice/strict_json.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <system_error>

namespace engine_core::phone_link {

namespace fs = std::filesystem;
namespace strict = active_model::strict;
using nlohmann::ordered_json;

namespace {

// The callback's index k is the position of the matched key in `known`, so cases 0 to 2 read "id",
// "name" and "approvedAt", and the default branch reads "lastUsedAt".
strict::Status read_phone(Phone& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"id", "name", "approvedAt", "lastUsedAt"};
  if (!n.is_object()) return strict::invalid_type(n, "struct Phone");
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(out.id, v);
      case 1:
        return strict::read_into(out.name, v);
      case 2:
        return strict::read_into(out.approved_at, v);
      default:
        return strict::read_into(out.last_used_at, v);
    }
  });
  if (!r) return r;
  // Only indexes 0 to 2 are required, so a phone without "lastUsedAt" is accepted and that field
  // keeps its default.
  return strict::require(known, seen, {0, 1, 2});
}

// An object of lists keyed by account; an account named twice is an error, not last-wins.
template <class T, class ReadItem>
strict::Status read_accounts(std::map<std::string, std::vector<T>>& out, const strict::Node& n,
                             ReadItem&& read_item) {
  if (!n.is_object()) return strict::invalid_type(n, "a map");
  // Cleared first, so a reused map holds only this document's accounts. On failure it may still
  // hold the accounts read before the bad one.
  out.clear();
  for (std::size_t m = 0; m < n.keys.size(); ++m) {
    const strict::Node& list = n.items[m];
    if (list.type != strict::Node::Type::array) return strict::invalid_type(list, "a sequence");
    // Items are default-constructed and then filled in place. The first bad item ends the whole
    // map with that item's status.
    std::vector<T> items(list.items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
      if (auto r = read_item(items[i], list.items[i]); !r) return r;
    // If the same account key appears twice, for example "a" and "a", emplace reports false and
    // the read fails with duplicate instead of overwriting the first list.
    if (!out.emplace(n.keys[m], std::move(items)).second) return strict::duplicate(n.keys[m]);
  }
  return {};
}

// Only "enabled" (index 0) is required. "phones" holds lists of phone objects per account, and
// "denied" (the default branch) holds lists of plain strings per account.
strict::Status read_settings(Settings& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"enabled", "linkId", "name", "phones", "denied"};
  if (!n.is_object()) return strict::invalid_type(n, "struct Settings");
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(out.enabled, v);
      case 1:
        return strict::read_into(out.link_id, v);
      case 2:
        return strict::read_into(out.name, v);
      case 3:
        return read_accounts(out.phones, v, read_phone);
      default:
        return read_accounts(out.denied, v, [](std::string& s, const strict::Node& item) {
          return strict::read_into(s, item);
        });
    }
  });
  if (!r) return r;
  return strict::require(known, seen, {0});
}

}  // namespace

// Works in two stages: strict::parse builds the node tree, then read_settings maps it onto
// Settings. An error from either stage is passed on unchanged.
Result<Settings> parse_settings(std::string_view text) {
  auto tree = strict::parse(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  Settings out;
  if (auto r = read_settings(out, *tree); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Uses the same four keys that read_phone knows. An empty last_used_at is written as JSON null.
ordered_json phone_json(const Phone& p) {
  ordered_json o = ordered_json::object();
  o["id"] = p.id;
  o["name"] = p.name;
  o["approvedAt"] = p.approved_at;
  o["lastUsedAt"] = p.last_used_at ? ordered_json(*p.last_used_at) : ordered_json(nullptr);
  return o;
}

// ordered_json keeps insertion order, so keys come out as enabled, linkId, name, phones, denied.
// Because phones and denied are std::map, accounts come out sorted by key.
std::string settings_text(const Settings& s) {
  ordered_json o = ordered_json::object();
  o["enabled"] = s.enabled;
  o["linkId"] = s.link_id;
  o["name"] = s.name ? ordered_json(*s.name) : ordered_json(nullptr);
  ordered_json phones = ordered_json::object();
  for (const auto& [user, list] : s.phones) {
    ordered_json items = ordered_json::array();
    for (const auto& p : list) items.push_back(phone_json(p));
    phones[user] = std::move(items);
  }
  o["phones"] = std::move(phones);
  ordered_json denied = ordered_json::object();
  for (const auto& [user, list] : s.denied) denied[user] = list;
  o["denied"] = std::move(denied);
  // Writes with a two-space indent and leaves non-ASCII text unescaped. Invalid UTF-8 in any
  // string is replaced instead of throwing, so producing the text does not fail on a bad name.
  return o.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::string new_link_id() { return "link-" + random::uuid_v4_hex(); }

std::string clean_device_name(std::string_view raw) {
  // Well-formed first, so a C1 control is always the pair C2 80..9F.
  std::string valid = text::lossy_utf8(raw);
  std::string kept;
  kept.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    auto c = static_cast<unsigned char>(valid[i]);
    // Drops C0 controls and DEL, one byte each.
    if (c < 0x20 || c == 0x7f) continue;
    // In well-formed UTF-8, a C1 control is a 0xC2 lead followed by 0x80..0x9F. Both bytes are
    // skipped, which is why i is advanced once more.
    if (c == 0xc2 && i + 1 < valid.size()) {
      auto next = static_cast<unsigned char>(valid[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        ++i;
        continue;
      }
    }
    kept.push_back(valid[i]);
  }
  // Trimming runs after filtering, so spaces exposed by a removed control also go. The result is
  // then cut to kMaxDeviceNameChars code points. Input such as "\t\t" ends empty and becomes
  // "Phone".
  auto cut = text::first_code_points(text::trim(kept), kMaxDeviceNameChars);
  return cut.empty() ? std::string("Phone") : std::string(cut);
}

// A stored name is returned even when it is empty. The host name is only tested after trimming and
// is returned untrimmed.
std::string display_name(const std::optional<std::string>& stored, std::string_view host_name) {
  if (stored) return *stored;
  if (!text::trim(host_name).empty()) return std::string(host_name);
  return "My computer";
}

Settings load(const fs::path& file, const Log& log) {
  Settings settings;
  std::error_code ec;
  // symlink_status counts a dangling link as present. If the status call itself fails, the file
  // counts as absent and fresh settings are used.
  bool present = fs::symlink_status(file, ec).type() != fs::file_type::not_found && !ec;
  if (present) {
    std::optional<Settings> read;
    // Kept when read_regular yields nothing; a parse failure replaces it with the parser's error
    // text.
    std::string why = "it could not be read";
    if (auto text = files::read_regular(file, kMaxFileBytes)) {
      auto parsed = parse_settings(*text);
      if (parsed)
        read = std::move(*parsed);
      else
        why = parsed.error();
    }
    if (read) {
      settings = std::move(*read);
    } else {
      // The next save would replace it, losing every pairing and denial: keep it aside.
      fs::path kept_as;
      // Returns an error text on failure; on success kept_as receives the new location.
      auto err = files::set_aside_bad(file, &kept_as);
      if (log) {
        log(err ? fmt::format("phone link: {} is unreadable ({}) and could not be set aside ({}); "
                              "using fresh settings, and none is saved until it can be",
                              file.string(), why, *err)
                : fmt::format("phone link: {} is unreadable ({}); kept it as {} and used fresh settings",
                              file.string(), why, kept_as.string()));
      }
    }
  }
  // Runs for loaded settings as well as fresh ones, so a file with an empty linkId gets a new id.
  // That id is only in memory until the next save.
  if (settings.link_id.empty()) settings.link_id = new_link_id();
  return settings;
}

std::optional<std::string> save(const fs::path& file, const Settings& settings) {
  (void)files::create_dirs(file.parent_path());  // a failure shows in the write
  // write_atomic returns an error text on failure, which is passed on as is; nullopt means the
  // file was written.
  if (auto failed = files::write_atomic(file, settings_text(settings))) return *failed;
  return std::nullopt;
}

}  // namespace engine_core::phone_link
