// The expert settings and the per-app defaults: checked here, written through the
// serialised change of the state.
#include <engine_core/model_choice/state.hpp>
#include <engine_core/model_choice/strict_json.hpp>
#include <engine_core/common/text.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace engine_core::active_model {

namespace {

// These texts go back to the caller unchanged as the failure reason.
constexpr std::string_view kUnknownExpertChoice = "Unknown model choice. Use zorvelle:<id> or custom:<id>.";
constexpr std::string_view kLocalExpert =
    "A model on this computer cannot be the expert. Pick a Zorvelle Models model or your own endpoint.";
constexpr std::string_view kExpertEndpointGone = "This saved endpoint model no longer exists. Reload the list.";
constexpr std::string_view kCallsRange = "Calls per run must be between 1 and 50.";
constexpr std::string_view kCreditsRange = "Credits per run must be between 0.5 and 500.";
constexpr std::string_view kUnknownApp = "Unknown app.";

// Counted in bytes after trimming, so an id of 81 bytes or more is refused before any change is
// attempted.
constexpr std::size_t kAppIdMax = 80;

// A linear search with an exact byte comparison; ids are not trimmed or case-folded here.
bool is_saved(std::string_view id, const std::vector<std::string>& ids) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The ids are copied out in stored order, so apply_expert_patch can check them without seeing the
// whole record.
std::vector<std::string> ids_of(const Saved& saved) {
  std::vector<std::string> ids;
  ids.reserve(saved.customs.size());
  for (const auto& e : saved.customs) ids.push_back(e.id);
  return ids;
}

}  // namespace

// The key table and the switch cases must stay in the same order: position 5, "offered", falls to
// default. Each field is filled only when its key is present, so an absent key leaves that part of
// the patch empty and the matching setting unchanged.
std::expected<void, std::string> read_into(ExpertPatch& out, const strict::Node& n) {
  static constexpr std::array<std::string_view, 6> kKeys = {"enabled",  "choice",     "effort",
                                                            "maxCalls", "maxCredits", "offered"};
  if (!n.is_object()) return strict::invalid_type(n, "struct ExpertPatch");
  std::vector<bool> seen;
  return strict::walk(n, kKeys, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(out.enabled, v);
      case 1:
        return strict::read_into(out.choice, v);
      case 2:
        return strict::read_into(out.effort, v);
      case 3:
        return strict::read_into(out.max_calls, v);
      case 4:
        return strict::read_into(out.max_credits, v);
      default:
        return strict::read_into(out.offered, v);
    }
  });
}

// Works on a copy of current, so a patch that fails partway leaves the caller's settings
// unchanged. The checks run in field order: choice, effort, calls, credits. For example, max_calls
// 0 or 51 fails while 1 and 50 pass, and max_credits NaN or infinity fails through isfinite, while
// 0.5 passes.
Result<ExpertSettings> apply_expert_patch(ExpertSettings current, const ExpertPatch& patch,
                                          const std::vector<std::string>& custom_ids) {
  using Fail = std::unexpected<std::string>;
  if (patch.choice) {
    auto choice = Choice::parse(*patch.choice);
    if (!choice) return Fail(std::string(kUnknownExpertChoice));
    // A well-formed "local:" choice is still refused here, after parsing succeeds.
    if (choice->is_local()) return Fail(std::string(kLocalExpert));
    // An endpoint counts only if its id is among the saved ones passed in.
    if (choice->is_custom() && !is_saved(choice->value, custom_ids)) return Fail(std::string(kExpertEndpointGone));
    current.choice = std::move(*choice);
  }
  if (patch.effort) {
    auto effort = clean_session_effort(std::string_view(*patch.effort));
    if (!effort) return Fail(std::move(effort.error()));
    current.effort = std::move(*effort);
  }
  if (patch.max_calls) {
    if (*patch.max_calls < 1 || *patch.max_calls > 50) return Fail(std::string(kCallsRange));
    current.max_calls = *patch.max_calls;
  }
  if (patch.max_credits) {
    double c = *patch.max_credits;
    if (!std::isfinite(c) || c < 0.5 || c > 500) return Fail(std::string(kCreditsRange));
    current.max_credits = c;
  }
  // The two flags need no check, so a patch carrying only them always succeeds.
  if (patch.enabled) current.enabled = *patch.enabled;
  if (patch.offered) current.offered = *patch.offered;
  return current;
}

Changed<ExpertSettings> ActiveModel::set_expert(const ExpertPatch& patch) {
  // Decided on the record the change writes, so an endpoint removed meanwhile cannot
  // slip in as the expert.
  return change([&](Saved& saved) -> Result<ExpertSettings> {
    // The id list comes from the record inside the change, not from an earlier read.
    auto next = apply_expert_patch(saved.expert, patch, ids_of(saved));
    // saved.expert is assigned only when the patch passed; on failure the error is returned as is.
    if (next) saved.expert = *next;
    return next;
  });
}

// Surrounding spaces are trimmed first, so "  " counts as empty and fails with the unknown-app
// message before change runs.
Changed<void> ActiveModel::set_app_default(std::string_view app, const std::optional<AppChoice>& pick) {
  std::string id(text::trim(app));
  if (id.empty() || id.size() > kAppIdMax) return std::unexpected(ChangeError{std::string(kUnknownApp)});
  return change([&](Saved& saved) -> Result<void> {
    // A missing pick removes the app's default, and removing a default that does not exist does
    // nothing.
    if (!pick) {
      saved.app_defaults.erase(id);
      return {};
    }
    // Shares the expert's message, because an app default can point to a deleted endpoint in the
    // same way.
    if (pick->choice.is_custom() && !is_saved(pick->choice.value, ids_of(saved)))
      return std::unexpected(std::string(kExpertEndpointGone));
    // The effort is kept as the resolver will send it: trimmed, none for blank or "default".
    auto effort =
        clean_session_effort(pick->effort ? std::optional<std::string_view>(*pick->effort) : std::nullopt);
    if (!effort) return std::unexpected(std::move(effort.error()));
    // Replaces any earlier default for the same app id.
    saved.app_defaults.insert_or_assign(id, AppChoice{pick->choice, std::move(*effort)});
    return {};
  });
}

}  // namespace engine_core::active_model
