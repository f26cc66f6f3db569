#pragma once
// The handoff routes: create, list, targets, and the answers of receiver and sender; and
// the sweep task that expires what nobody answered.
#include "handoffs/table.hpp"
#include "host/app_state.hpp"

#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace zorvelle_engine::handoffs {

// The record in record order; 200 unless told otherwise.
http::Response handoff_response(const Handoff& h, unsigned status = 200);

// The end of every answer: a refusal becomes 409 "handoff_failed"; a changed record is
// announced as the "handoff" event, then answered.
using Outcome = std::expected<Handoff, std::string>;
http::Response answer_change(const api::AppState& state, Outcome outcome);

boost::asio::awaitable<http::Response> create(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> list(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> targets(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> accept(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> reject(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> complete(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> cancel(std::shared_ptr<api::AppState> state, http::Request req);

// Sleeps a sweep period, sweeps, announces the expired records; for ever.
boost::asio::awaitable<void> expiry_task(std::shared_ptr<api::AppState> state);

}  // namespace zorvelle_engine::handoffs
