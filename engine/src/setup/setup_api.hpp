#pragma once
// Whether the Hub's first-run setup is done, which path it took and when: every app reads
// it, only the Hub marks it done or clears it.
#include "host/app_state.hpp"

#include <engine_core/model_choice/strict_json.hpp>
#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zorvelle_engine::setup_api {

struct SetupState {
  bool done = false;
  std::optional<std::string> path;  // as stored, whatever word it holds
  std::optional<std::uint64_t> at;  // Unix milliseconds
};

struct DoneBody {
  std::optional<std::string> path;
};

engine_core::active_model::strict::Status read_into(SetupState& out,
                                                    const engine_core::active_model::strict::Node& n);
engine_core::active_model::strict::Status read_into(DoneBody& out,
                                                    const engine_core::active_model::strict::Node& n);

// The three members in their fixed order, null where absent; `indent` as the file is written.
std::string state_json(const SetupState& state, int indent = -1);

// <engine dir>/setup.json, the defaults when it is missing or not a whole record.
SetupState load(const std::filesystem::path& file);

boost::asio::awaitable<http::Response> get_setup(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> setup_done(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> reset_setup(std::shared_ptr<api::AppState> state, http::Request req);

}  // namespace zorvelle_engine::setup_api
