#pragma once
// The user's notification switches: every app reads them, the Hub changes them, and each
// change is announced so the apps follow it at once.
#include "host/app_state.hpp"

#include <engine_core/model_choice/strict_json.hpp>
#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace zorvelle_engine::notify_api {

struct NotificationPrefs {
  bool enabled = true;
  bool questions = true;
  bool finished = true;
  bool problems = true;
  bool updates = true;
  bool when_focused = false;
};

// A missing member keeps its default, other names are ignored; a member twice or of the
// wrong type fails.
engine_core::active_model::strict::Status read_into(NotificationPrefs& out,
                                                    const engine_core::active_model::strict::Node& n);

// The six members in their fixed order; `indent` as the file is written.
std::string prefs_json(const NotificationPrefs& prefs, int indent = -1);

// <engine dir>/notifications.json, all defaults when it is missing or not a whole record.
NotificationPrefs load(const std::filesystem::path& file);

boost::asio::awaitable<http::Response> get_notifications(std::shared_ptr<api::AppState> state,
                                                         http::Request req);
boost::asio::awaitable<http::Response> put_notifications(std::shared_ptr<api::AppState> state,
                                                         http::Request req);

}  // namespace zorvelle_engine::notify_api
