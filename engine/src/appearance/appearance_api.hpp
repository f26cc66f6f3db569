#pragma once
// The look every app shares (theme, type face, weight): any app reads it, the Hub sets it,
// and each change is announced so the apps follow at once. The read never fails: whatever
// engine/appearance.json holds, the answer is a whole, valid appearance.
#include "host/app_state.hpp"

#include <engine_core/model_choice/strict_json.hpp>
#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace zorvelle_engine::appearance_api {

struct Appearance {
  std::string theme = "dark";
  std::string font = "manrope";
  std::string weight = "regular";
  bool saved = false;  // from a stored file, never from a request
};

// Reads `theme`, `font` and `weight` (strings where present; an array of the three is read
// in that order); other members are skipped, `saved` included.
engine_core::active_model::strict::Status read_into(Appearance& out,
                                                    const engine_core::active_model::strict::Node& n);

Appearance default_appearance();
// Every value outside its allowed list becomes its default; `saved` is kept.
Appearance normalize(Appearance a);
// The four members in their fixed order; `indent` as the file is written.
std::string appearance_json(const Appearance& a, int indent = -1);

// The stored appearance, cleaned and `saved`; the defaults when the file is missing,
// unreadable or not a whole record.
Appearance load(const std::filesystem::path& file);

boost::asio::awaitable<http::Response> get_appearance(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> put_appearance(std::shared_ptr<api::AppState> state, http::Request req);

}  // namespace zorvelle_engine::appearance_api
