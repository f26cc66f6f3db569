#pragma once
// Brand kits: one JSON document per brand under design-systems/, kept as the apps send it,
// named images beside it, and pictures fetched from the web as data URLs. Every app may use
// these routes. Each write drops the library's item list and announces "library.changed".
#include "host/app_state.hpp"

#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvelle_engine::brands_api {

inline constexpr std::size_t kBrandBodyLimit = 8 * 1024 * 1024;    // PUT /brands/{id}
inline constexpr std::size_t kAssetBodyLimit = 10 * 1024 * 1024;   // PUT /brands/{id}/assets/{asset}
inline constexpr std::size_t kBrandTextLimit = 4 * 1024 * 1024;    // a brand file as written
inline constexpr std::size_t kDownloadLimit = 2 * 1024 * 1024;     // a fetched image
inline constexpr std::size_t kAssetLimit = 6 * 1024 * 1024;        // a saved brand image
inline constexpr std::chrono::seconds kFetchLimit{15};             // a fetch, redirects and body included
inline constexpr unsigned kMaxRedirects = 10;

// 400 "invalid_id": a brand id or image name that is not 1 to 64 ASCII letters, digits or "-".
http::Response invalid_id();

// The media type a fetched image is labelled with: the Content-Type's type when it is
// visible ASCII and names an image, else "image/png".
std::string fetched_media_type(std::optional<std::string_view> content_type);

// A host no image may come from, by its text alone (brackets allowed): localhost and names
// under .localhost or .local, and IP addresses that are not public (an IPv6 form that carries
// an IPv4 address judged by it, the IPv4-compatible one refused).
bool local_network_host(std::string_view host);

struct DecodedImage {
  std::string ext;  // from kAssetTypes
  std::string bytes;
};

// A data URL ("data:" optional) of a type in the image type table: Base64 when the head
// ends in ";base64", percent-encoded otherwise. Fails with the answer's message.
std::expected<DecodedImage, std::string> decode_data_url(std::string_view data_url);

boost::asio::awaitable<http::Response> list_brands(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> get_brand(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> put_brand(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> fetch_image(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> get_asset(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> put_asset(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> delete_asset(std::shared_ptr<api::AppState> state, http::Request req);

}  // namespace zorvelle_engine::brands_api
