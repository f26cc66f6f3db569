// The writing side of custom endpoints and of the account's access to them. Every change
// runs as one serialised decision on the latest record; keychain items are written inside
// it, after every check, so a refused save leaves the record, the file and the keychain as
// they were.
#include <engine_core/model_choice/custom_texts.hpp>
#include <engine_core/model_choice/state.hpp>
#include <engine_core/common/text.hpp>

#include <platform/secret_store.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace engine_core::active_model {

namespace {

constexpr std::string_view kNoModel = "Enter the model name the endpoint expects.";
constexpr std::string_view kNoStore = "Windows Credential Manager is not available.";
constexpr std::string_view kNoActive = "Set up the custom endpoint first.";
// A model name may be at most this many bytes after trimming.
constexpr std::size_t kModelMax = 200;
// Context lengths outside kContextMin..kContextMax are clamped, not refused.
constexpr std::uint32_t kContextMin = 4096;
constexpr std::uint32_t kContextMax = 1048576;
// Effort names are matched exactly after trimming, so "High" is refused.
constexpr std::array<std::string_view, 5> kEndpointEfforts = {"low", "medium", "high", "xhigh", "max"};

// The pointer points into s.customs and holds only until that vector changes.
CustomEndpoint* find(Saved& s, std::string_view id) {
  auto it = std::ranges::find(s.customs, id, &CustomEndpoint::id);
  return it == s.customs.end() ? nullptr : &*it;
}

// Deleting never fails the operation; a failure other than a missing item is written to
// the engine log so that a key left behind can be found.
void delete_key(const ActiveModel& state, const std::string& account) {
  auto gone = state.secrets().remove(std::string(kKeyService), account);
  if (!gone && gone.error() != platform::kNoSecretEntry)
    state.log(fmt::format("llm: could not delete the endpoint key {} from secure storage: {}", account,
                          gone.error()));
}

void delete_keys(const ActiveModel& state, const std::vector<std::string>& accounts) {
  for (const auto& account : accounts) delete_key(state, account);
}

// The active endpoint no longer counts once the access does not cover it.
void fall_back_when_not_allowed(Saved& s) {
  // Switches to the local source when the active endpoint is gone or the access no longer covers
  // its URL.
  if (s.source != Source::custom) return;
  const CustomEndpoint* active = s.active_custom ? find(s, *s.active_custom) : nullptr;
  if (!active || !access_allows(s, active->base_url)) s.source = Source::local;
}

}  // namespace

// Checks run in this order: access approved, URL well-formed, URL allowed, model name present.
// With an id, that endpoint is edited and an unknown id fails. With no id and add false, the
// active endpoint is edited. Otherwise a new endpoint is made. Returns the id that was saved.
Changed<std::string> ActiveModel::set_custom(std::optional<std::string> id, bool add, CustomFields fields) {
  return change([&](Saved& s) -> Result<std::string> {
    if (s.custom_access != "approved") return std::unexpected(std::string(kNeedsAccess));
    auto base = normalize_base_url(fields.base_url);
    if (!base) return std::unexpected(base.error());
    if (!access_allows(s, *base)) return std::unexpected(std::string(kNotApproved));
    auto model = text::trim(fields.model);
    if (model.empty() || model.size() > kModelMax) return std::unexpected(std::string(kNoModel));

    const CustomEndpoint* edited = nullptr;
    if (id) {
      edited = find(s, *id);
      if (!edited) return std::unexpected(std::string(kEndpointGone));
    } else if (!add && s.active_custom) {
      edited = find(s, *s.active_custom);
    }

    // A field left out keeps the edited endpoint's value. A new endpoint defaults to the OpenAI
    // protocol and to no effort.
    Protocol protocol = fields.protocol ? *fields.protocol : edited ? edited->protocol : Protocol::openai;
    std::optional<std::string> effort = edited ? edited->effort : std::nullopt;
    if (fields.effort) {
      auto wanted = text::trim(*fields.effort);
      // An effort that trims to empty clears the effort instead of being refused.
      if (wanted.empty())
        effort.reset();
      else if (std::ranges::find(kEndpointEfforts, wanted) != kEndpointEfforts.end())
        effort = std::string(wanted);
      else
        return std::unexpected(
            fmt::format("Unknown effort level: {}. Use low, medium, high, xhigh or max.", wanted));
    }

    std::optional<std::string> key;
    std::optional<std::string> entry;
    // With no api_key field, the stored key is left as it is. The keychain entry name comes from
    // the normalized base URL.
    if (fields.api_key) {
      entry = endpoint_key_entry(*base);
      if (!entry) return std::unexpected(std::string(kNoStore));
      key = std::string(text::trim(*fields.api_key));
      if (has_control_character(*key))
        return std::unexpected(std::string(kKeyControl) + " Paste the key again without it.");
    }
    // Every check passed: only now is the keychain touched.
    if (key && !key->empty()) {
      auto stored = secrets().set(std::string(kKeyService), *entry, *key);
      if (!stored) return std::unexpected(fmt::format("Could not store the API key: {}", stored.error()));
    } else if (key) {
      delete_key(*this, *entry);
    }

    CustomEndpoint endpoint;
    endpoint.id = edited ? edited->id : new_endpoint_id();
    endpoint.base_url = *base;
    endpoint.model = std::string(model);
    // Example: 2048 becomes 4096, 2000000 becomes 1048576, and a missing value gives
    // kDefaultContextLength.
    endpoint.context_length = fields.context_length
                                  ? std::clamp(*fields.context_length, kContextMin, kContextMax)
                                  : kDefaultContextLength;
    endpoint.protocol = protocol;
    endpoint.effort = std::move(effort);
    // A new endpoint starts outside the account; an edit keeps the edited endpoint's setting.
    endpoint.in_account = edited ? edited->in_account : false;

    std::string saved_id = endpoint.id;
    // Searched again by id, so an edit replaces the endpoint in its own place in the list.
    if (auto* slot = find(s, saved_id))
      *slot = std::move(endpoint);
    else
      s.customs.push_back(std::move(endpoint));
    // The first saved endpoint becomes the active one, but the source is not switched; use_custom
    // or set_source does that.
    if (!s.active_custom) s.active_custom = saved_id;
    return saved_id;
  });
}

Changed<void> ActiveModel::use_custom(std::string_view id) {
  return change([&](Saved& s) -> Result<void> {
    if (s.custom_access != "approved") return std::unexpected(std::string(kNeedsAccess));
    const CustomEndpoint* endpoint = find(s, id);
    if (!endpoint) return std::unexpected(std::string(kEndpointGone));
    if (!access_allows(s, endpoint->base_url)) return std::unexpected(std::string(kNotApproved));
    s.active_custom = std::string(id);
    // Makes the endpoint active and switches the source in one decision, after the same access
    // checks as set_custom.
    s.source = Source::custom;
    return {};
  });
}

Changed<void> ActiveModel::set_source(Source source) {
  return change([&](Saved& s) -> Result<void> {
    // Only the custom source has conditions; switching to local always succeeds.
    if (source == Source::custom) {
      if (s.custom_access != "approved") return std::unexpected(std::string(kNeedsAccess));
      const CustomEndpoint* active = s.active_custom ? find(s, *s.active_custom) : nullptr;
      if (!active) return std::unexpected(std::string(kNoActive));
      if (!access_allows(s, active->base_url)) return std::unexpected(std::string(kNotApproved));
    }
    s.source = source;
    return {};
  });
}

// Keys go only once llm.json no longer names their endpoints: a removal that cannot be
// written leaves the endpoint with its key.
Changed<void> ActiveModel::remove_custom(std::string_view id) {
  std::vector<std::string> keys;
  return saved(update(
      [&](Saved& s) {
        const CustomEndpoint* removed = find(s, id);
        if (!removed) return false;
        auto origin = origin_of(removed->base_url);
        // The key entry is deleted only when no other endpoint shares the removed endpoint's
        // origin. Two endpoints on one origin with different paths keep the key until the last of
        // them goes.
        bool shared = std::ranges::any_of(s.customs, [&](const CustomEndpoint& e) {
          return e.id != id && origin_of(e.base_url) == origin;
        });
        if (!shared)
          if (auto entry = endpoint_key_entry(removed->base_url)) keys.push_back(std::move(*entry));
        std::erase_if(s.customs, [&](const CustomEndpoint& e) { return e.id == id; });
        s.custom.reset();
        if (s.active_custom == id) s.active_custom.reset();
        // Removing the last endpoint falls back to the local source.
        if (s.customs.empty()) s.source = Source::local;
        return true;
      },
      [&] { delete_keys(*this, keys); }));
}

Changed<void> ActiveModel::clear_custom() {
  // The shared key account is cleared along with each endpoint's entry. A repeated entry only
  // deletes again, and a missing item is not logged.
  std::vector<std::string> keys{std::string(kSharedKeyAccount)};
  return saved(update(
      [&](Saved& s) {
        for (const auto& e : s.customs)
          if (auto entry = endpoint_key_entry(e.base_url)) keys.push_back(std::move(*entry));
        s.customs.clear();
        s.custom.reset();
        s.active_custom.reset();
        s.source = Source::local;
        return true;
      },
      [&] { delete_keys(*this, keys); }));
}

// Reads the account's answer. With no answer, status is empty, any is false and no origins are
// kept. An answer that is not an object gives any true. Without a boolean "anyEndpoint", any is
// true only when "endpoints" is absent. Example:
// {"status":"approved","endpoints":[{"status":"approved","origin":"o"}]} gives any false and
// origins ["o"].
void ActiveModel::set_custom_access(const std::optional<nlohmann::json>& answer) {
  std::optional<std::string> status;
  bool any = false;
  std::vector<std::string> origins;
  if (answer) {
    const auto& a = *answer;
    bool object = a.is_object();
    if (object) {
      if (auto it = a.find("status"); it != a.end() && it->is_string()) status = it->get<std::string>();
    }
    auto any_it = object ? a.find("anyEndpoint") : a.end();
    auto endpoints = object ? a.find("endpoints") : a.end();
    if (object && any_it != a.end() && any_it->is_boolean())
      any = any_it->get<bool>();
    else
      any = !object || endpoints == a.end();
    if (object && endpoints != a.end() && endpoints->is_array())
      for (const auto& e : *endpoints) {
        if (!e.is_object()) continue;
        auto st = e.find("status");
        auto origin = e.find("origin");
        // Only entries whose status is exactly "approved" and whose origin is a string count; the
        // others are skipped.
        if (st != e.end() && *st == "approved" && origin != e.end() && origin->is_string())
          origins.push_back(origin->get<std::string>());
      }
  }
  // The account's answer holds even when llm.json cannot be written: a withdrawn access ends now.
  correct([&](Saved& s) {
    s.custom_access = status;
    s.custom_any = any;
    s.custom_origins = origins;
    // Applied in the same correction, so an endpoint that lost its access stops being the active
    // source.
    fall_back_when_not_allowed(s);
    return true;
  });
}

bool ActiveModel::may_use_custom(std::string_view app, const std::optional<Choice>& choice) const {
  // An explicit choice comes first, then the app's default, then the overall source.
  if (choice) return choice->is_custom();
  auto defaults = app_defaults();
  if (auto it = defaults.find(std::string(app)); it != defaults.end()) return it->second.choice.is_custom();
  return source() == Source::custom;
}

// A copy of the endpoint with its key, or an empty key when none is stored; an unknown id gives
// nullopt.
std::optional<AccountCopy> ActiveModel::account_copy(std::string_view id) const {
  auto all = customs();
  auto it = std::ranges::find(all, id, &CustomEndpoint::id);
  if (it == all.end()) return std::nullopt;
  // Read with no lock held.
  return AccountCopy{*it, key_for(it->base_url).value_or("")};
}

Changed<void> ActiveModel::set_in_account(std::string_view id, bool in_account) {
  return saved(update([&](Saved& s) {
    // An unknown id changes nothing and still counts as an update.
    if (auto* e = find(s, id)) e->in_account = in_account;
    return true;
  }));
}

}  // namespace engine_core::active_model
