#pragma once
// The library as the apps see it: list and search, one item, register a file, delete an
// item with its cloud copy; and the media addresses that let a web view load an item's
// file or preview without the app's secret, good for this run of the engine only.
#include "host/app_state.hpp"

#include <engine_core/library/item.hpp>
#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvelle_engine::handoffs {

// The list's query; absent keys filter nothing.
struct ListQuery {
  std::optional<engine_core::library::Kind> kind;
  std::optional<std::string> app;
  std::optional<std::string> q;
  std::uint64_t offset = 0;
  std::uint64_t limit = 200;  // at most kMaxPage
};
inline constexpr std::uint64_t kMaxPage = 1000;

// The query of GET /engine/v1/library, or the plain-text 400 that refuses it (an unknown
// kind, a limit or offset that is not an unsigned integer, a key given twice).
std::expected<ListQuery, http::Response> read_list_query(const http::Request& req);

struct RegisterBody {
  std::string path;
  std::string title;
  std::optional<std::string> preview_path;
  nlohmann::json meta;
};

// The item as the apps get it: its fields, where its file and preview load from, and how it
// stands in the cloud backup. Asks the file system whether the file is there.
nlohmann::ordered_json library_item_json(const api::AppState& state, const engine_core::library::Item& item);

// 32 lower-case hex digits that only this run can make for (id, variant).
std::string media_token(const api::AppState& state, std::string_view id, std::string_view variant);
// "/engine/v1/media/<token>/<id with ':' as %3A>/<variant>".
std::string media_url(const api::AppState& state, std::string_view id, std::string_view variant);

boost::asio::awaitable<http::Response> list_library(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> get_library_item(std::shared_ptr<api::AppState> state,
                                                        http::Request req);
boost::asio::awaitable<http::Response> register_library_item(std::shared_ptr<api::AppState> state,
                                                             http::Request req);
boost::asio::awaitable<http::Response> delete_library_item(std::shared_ptr<api::AppState> state,
                                                           http::Request req);
// GET /engine/v1/media/{token}/{id}/{variant}: the bytes, or 404 with an empty body.
boost::asio::awaitable<http::Response> serve_media(std::shared_ptr<api::AppState> state, http::Request req);

}  // namespace zorvelle_engine::handoffs
