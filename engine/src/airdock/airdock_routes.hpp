#pragma once
// The Airdock API's reading and editing routes: the overview, bots and their versions, plan
// checks, bots' knowledge documents and the bot secrets' vault. Writing routes are for the
// Hub and the Airdock app; secret values go in and never come back out.
#include "host/app_state.hpp"

#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace zorvelle_engine::airdock_api {

// A plan of a hundred steps fits easily; a document travels as Base64 beside its text.
inline constexpr std::size_t kPlanBodyLimit = 1'048'576;
inline constexpr std::size_t kKnowledgeBodyLimit = 41'943'040;

boost::asio::awaitable<http::Response> airdock_overview(std::shared_ptr<api::AppState> state,
                                                        http::Request req);
boost::asio::awaitable<http::Response> list_bots(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> get_bot(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> put_bot(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> delete_bot(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> validate_plan(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> list_versions(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> get_version(std::shared_ptr<api::AppState> state, http::Request req);

boost::asio::awaitable<http::Response> list_knowledge(std::shared_ptr<api::AppState> state,
                                                      http::Request req);
boost::asio::awaitable<http::Response> put_knowledge(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> delete_knowledge(std::shared_ptr<api::AppState> state,
                                                        http::Request req);

boost::asio::awaitable<http::Response> list_secrets(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> put_secret(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> delete_secret(std::shared_ptr<api::AppState> state, http::Request req);

}  // namespace zorvelle_engine::airdock_api
