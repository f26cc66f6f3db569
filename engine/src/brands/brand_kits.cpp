/*
 * Implements the brand routes: listing, reading and saving one JSON document per brand in the
 * design-systems folder, and fetching a web image as a data URL. Reads go through the library's
 * read_within with links refused. A save checks the body, dumps it with two-space indent, caps the
 * size and writes through a temp file under a per-file lock. fetch_image follows redirects itself.
 * Each hop gets a client from client_for, which refuses local hosts and pins the resolved public
 * addresses, and one deadline covers every hop and the body.
 */
#include "brands/brand_kits.hpp"

#include "host/errors.hpp"
#include "host/strict_body.hpp"

#include <engine_core/common/encode.hpp>
#include <engine_core/common/files.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/host/paths.hpp>
#include <engine_core/library/library.hpp>
#include <engine_core/model_choice/address_check.hpp>
#include <engine_core/model_choice/rules.hpp>
#include <engine_core/studio/studio.hpp>
#include <engine_core/web_fetch/web_fetch.hpp>
#include <http/client.hpp>
#include <http/extract.hpp>
#include <http/json.hpp>
#include <http/url.hpp>
#include <io/blocking.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zorvelle_engine::brands_api {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace files = engine_core::files;
using nlohmann::json;

namespace {

fs::path brands_dir() { return engine_core::paths::home() / "design-systems"; }

http::Response not_saved() { return api::api_error_str(404, "not_found", "This brand is not saved."); }

// A brand document from its file; discarded when it is missing, unreadable or not JSON, and
// when it is a link or another name of one of the engine's own files (read as the library
// reads what it serves). The engine writes at most kBrandTextLimit bytes: far larger files
// are not read.
json read_document(const engine_core::library::Library& library, const fs::path& file) {
  // Reading is bounded by kMaxRecordBytes, and Links::none rejects links.
  auto text = library.read_within(brands_dir(), file, engine_core::library::kMaxRecordBytes,
                                  engine_core::library::Links::none);
  // A discarded value is the failure signal: get_brand answers 404 and list_documents skips the
  // file.
  if (!text) return json(json::value_t::discarded);
  return http::parse_json(*text);
}

// A brand that does not read is not listed: a save under its id would otherwise replace it
// unseen.
bool readable_json(std::string_view text) { return !http::parse_json(text).is_discarded(); }

// The pointer points into `doc`, so it is valid only while `doc` lives. It is null when the member
// is missing or not a string.
const std::string* updated_at(const json& doc) {
  auto it = doc.find("updatedAt");
  return it != doc.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Every listable brand document, newest `updatedAt` first, undated ones last; the folder's
// order otherwise.
json list_documents(const engine_core::library::Library& library) {
  std::vector<json> docs;
  std::error_code ec;
  // A missing or unreadable folder, or an error while iterating, ends the loop quietly with what
  // was gathered so far.
  fs::directory_iterator it(brands_dir(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;  // also leaves out "<id>.json.tmp" and ".json"
    json doc = read_document(library, p);
    if (!doc.is_object()) continue;
    auto id = doc.find("id");
    // The document's own "id" member is checked, not the file name.
    if (id == doc.end() || !id->is_string() || !engine_core::studio::plain_id(id->get_ref<const std::string&>())) continue;
    docs.push_back(std::move(doc));
  }
  std::ranges::stable_sort(docs, [](const json& a, const json& b) {
    const auto *x = updated_at(a), *y = updated_at(b);
    // A dated document comes before an undated one. Two dated ones compare as plain strings, the
    // larger first, and stable_sort keeps folder order among ties.
    return x && (!y || *x > *y);
  });
  return json{{"brands", std::move(docs)}};
}

// Strips all leading '[' and all trailing ']', so "[::1]" becomes "::1".
std::string_view without_brackets(std::string_view host) {
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return host;
}

// Visible ASCII and the tab: a header value that reads as text.
bool visible_ascii(std::string_view v) {
  // An empty value passes, because all_of is true for an empty range.
  return std::ranges::all_of(v, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7F);
  });
}

// Failures on the remote side answer 502 "fetch_failed".
http::Response fetch_failed(std::string message) { return api::api_error(502, "fetch_failed", std::move(message)); }
http::Response could_not_download(std::string_view why) {
  return fetch_failed(fmt::format("Could not download the image: {}", why));
}
http::Response too_large() { return fetch_failed("The image is too large."); }
http::Response local_network() {
  return api::api_error_str(400, "invalid_url", "Local network images cannot be downloaded.");
}

// Tests one hop's address, the first or a redirect's, and builds the client that may reach
// it: a name must resolve to public addresses only, and the connection goes to exactly
// those, so neither a redirect nor a second lookup leads into the local network.
asio::awaitable<std::expected<http::Client, http::Response>> client_for(const http::Url& url) {
  using Refused = std::unexpected<http::Response>;
  // Each hop is checked here, so a redirect to another scheme is refused like a first address.
  if (url.scheme() != "http" && url.scheme() != "https")
    co_return Refused(api::api_error_str(400, "invalid_url", "Only http and https images can be downloaded."));
  if (url.host().empty()) co_return Refused(api::api_error_str(400, "invalid_url", "Invalid image address."));
  // The host text is judged first, so localhost and non-public IP literals are refused without any
  // lookup.
  if (local_network_host(url.host())) co_return Refused(local_network());

  auto builder = http::Client::builder();
  // Redirects are not followed by the client; fetch_image brings each hop back through client_for.
  builder.redirect(http::RedirectPolicy::none());
  if (url.host_kind() == http::Url::HostKind::domain) {
    const std::string* host = &url.host();
    const std::uint16_t port = url.port_or_default();
    // The pointer is into `url`, which outlives the awaited lookup.
    auto lookup = [host, port] { return engine_core::active_model::system_resolve(*host, port); };
    auto found = co_await io::blocking(lookup);
    if (!found) co_return Refused(could_not_download(fmt::format("Could not find {}: {}", *host, found.error())));
    if (found->empty()) co_return Refused(could_not_download(fmt::format("Could not find {}.", *host)));
    // One non-public address refuses the whole host, even when the others are public.
    for (const auto& ip : *found)
      if (!engine_core::web_fetch::is_public(ip)) co_return Refused(local_network());
    // The connection may use only the addresses just checked, so a second lookup cannot switch to
    // a local one.
    builder.pin(url.host(), std::move(*found));
  }
  auto client = builder.build();
  if (!client) co_return Refused(fetch_failed(client.error()));
  co_return std::move(*client);
}

// Only these codes are followed; any other 3xx, such as 300 or 304, falls through to the non-2xx
// failure.
bool followed_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::uint64_t> declared_length(const http::ClientResponse& res) {
  auto text = res.headers().get("Content-Length");
  if (!text) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  // Trailing characters or a value beyond 64 bits give no length; the body is still capped while
  // it is read.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

}  // namespace

http::Response invalid_id() { return api::api_error_str(400, "invalid_id", "Invalid brand id."); }

// "Image/SVG+XML; charset=utf-8" gives "image/svg+xml", while "text/html", a missing header or a
// value with control bytes gives "image/png".
std::string fetched_media_type(std::optional<std::string_view> content_type) {
  if (!content_type || !visible_ascii(*content_type)) return "image/png";
  auto type = engine_core::text::ascii_lower(engine_core::text::trim(content_type->substr(0, content_type->find(';'))));
  return type.starts_with("image/") ? type : "image/png";
}

// "[::1]" becomes "::1", which holds a ':', so it is judged as an IP literal. "LOCALHOST." becomes
// "localhost". A name like "example.com" returns false and is left to the lookup in client_for.
bool local_network_host(std::string_view host) {
  std::string name = engine_core::text::ascii_lower(without_brackets(host));
  // "localhost." is localhost.
  while (name.ends_with('.')) name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost") || name.ends_with(".local")) return true;
  // A ':' or a string of only digits and dots marks an IP literal; an empty name counts as
  // neither.
  const bool ip_literal = name.find(':') != std::string::npos ||
                          (!name.empty() && std::ranges::all_of(name, [](char c) {
                            return (c >= '0' && c <= '9') || c == '.';
                          }));
  return ip_literal && !engine_core::web_fetch::is_public(name);
}

asio::awaitable<http::Response> list_brands(std::shared_ptr<api::AppState> state, http::Request) {
  // Any exception while listing gives an empty list instead of an error.
  auto job = [&library = *state->library]() -> json {
    try {
      return list_documents(library);
    } catch (const std::exception&) {
      return json{{"brands", json::array()}};
    }
  };
  auto listed = co_await io::blocking(job);
  co_return http::json_response(200, listed);
}

asio::awaitable<http::Response> get_brand(std::shared_ptr<api::AppState> state, http::Request req) {
  const std::string id(req.param("id"));
  // The id is checked before it is joined into a path.
  if (!engine_core::studio::plain_id(id)) co_return invalid_id();
  auto job = [&library = *state->library, &id] {
    return read_document(library, brands_dir() / (id + ".json"));
  };
  auto doc = co_await io::blocking(job);
  if (doc.is_discarded()) co_return not_saved();
  co_return http::json_response(200, doc);
}

asio::awaitable<http::Response> put_brand(std::shared_ptr<api::AppState> state, http::Request req) {
  auto body = http::json_body(req);
  if (!body) co_return std::move(body.error());
  const std::string id(req.param("id"));
  if (!engine_core::studio::plain_id(id)) co_return invalid_id();
  const json& doc = *body;
  // For a body that is not an object, every member lookup yields end(), so the checks below refuse
  // it.
  auto member = [&doc](const char* name) { return doc.is_object() ? doc.find(name) : doc.end(); };
  auto body_id = member("id");
  // The body's id must equal the route's id exactly, or the answer is 400 "invalid_id".
  if (body_id == doc.end() || !body_id->is_string() || body_id->get_ref<const std::string&>() != id)
    co_return invalid_id();
  auto name = member("name"), colors = member("colors");
  // The name must be non-blank after trimming and colors must be an object. Other members are kept
  // as sent.
  if (name == doc.end() || !name->is_string() || engine_core::text::trim(name->get_ref<const std::string&>()).empty() ||
      colors == doc.end() || !colors->is_object())
    co_return api::api_error_str(400, "invalid_brand", "A brand needs a name and colors.");

  // Invalid UTF-8 is replaced rather than thrown on. The limit applies to this indented text, not
  // to the request body.
  const std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);
  if (text.size() > kBrandTextLimit)
    co_return api::api_error_str(413, "too_large", "This brand is too large to save.");

  const fs::path file = brands_dir() / (id + ".json");
  auto tmp = file;
  tmp += ".tmp";
  // The lock key is the brand file's path.
  auto held = co_await state->write_locks.lock(file.string());
  auto job = [&]() -> std::optional<std::string> {
    // An existing file is handed to set_aside_unreadable, with readable_json as its test, before
    // the new text replaces it.
    files::set_aside_unreadable(file, engine_core::library::kMaxRecordBytes, readable_json);
    if (auto failed = files::save_whole(file, tmp, text)) return "Could not save the brand: " + *failed;
    // Announced right after the write, so an app that hangs up meanwhile cannot lose it.
    state->library->invalidate();
    state->events.emit("library.changed", json::object());
    return std::nullopt;
  };
  auto failed = co_await io::blocking(job);
  if (failed) co_return api::unsaved("brands", std::move(*failed));
  // The document is echoed back as received.
  co_return http::json_response(200, doc);
}

asio::awaitable<http::Response> fetch_image(std::shared_ptr<api::AppState>, http::Request req) {
  auto body = api::strict_body<api::FetchBody>(req);
  if (!body) co_return std::move(body.error());
  auto parsed = http::Url::parse(engine_core::text::trim(body->url));
  if (!parsed) co_return api::api_error_str(400, "invalid_url", "Invalid image address.");

  // One deadline of kFetchLimit covers every hop and the body.
  const auto deadline = std::chrono::steady_clock::now() + kFetchLimit;
  http::Url current = std::move(*parsed);
  for (unsigned redirects = 0;;) {
    auto client = co_await client_for(current);
    if (!client) co_return std::move(client.error());
    // Rounding up keeps a fraction of a millisecond from reading as zero: 0.4 ms left becomes 1
    // ms, so only a deadline already passed ends the fetch.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return could_not_download(fmt::format("The request to {} timed out.", current.host()));
    http::ClientRequest request;
    request.url = current.href();
    request.timeouts.overall = left;
    auto sent = co_await client->send(std::move(request));
    if (!sent) co_return could_not_download(sent.error());
    http::ClientResponse& res = *sent;
    const unsigned status = res.status();

    if (followed_redirect(status)) {
      // A 3xx without a usable Location is the answer, as it came.
      auto location = res.headers().get("Location");
      std::optional<http::Url> next;
      // Location must be visible ASCII and is resolved against the current URL, so a relative
      // target works.
      if (location && visible_ascii(*location))
        if (auto target = http::Url::parse(*location, current)) next = std::move(*target);
      if (next) {
        // The counter rises only when a redirect is followed. With kMaxRedirects at 10, the
        // eleventh redirect fails.
        if (++redirects > kMaxRedirects) co_return could_not_download(http::too_many_redirects);
        current = std::move(*next);
        continue;
      }
    }
    // A 3xx without a usable Location also ends here, reported with its status.
    if (status < 200 || status > 299)
      co_return fetch_failed(fmt::format("Could not download the image (HTTP {}).", status));

    const std::string type = fetched_media_type(res.headers().get("Content-Type"));
    // A Content-Length over the limit is refused before any body is read.
    if (auto length = declared_length(res); length && *length > kDownloadLimit) co_return too_large();
    std::string bytes;
    for (;;) {
      auto piece = co_await res.next();
      if (!piece) co_return could_not_download(piece.error());
      if (!*piece) break;
      // Comparing the piece with the room left cannot overflow. A body of exactly kDownloadLimit
      // bytes is accepted.
      if ((*piece)->size() > kDownloadLimit - bytes.size()) co_return too_large();
      bytes += **piece;
    }
    co_return http::json_response(
        200, json{{"dataUrl", fmt::format("data:{};base64,{}", type, engine_core::text::encode_base64(bytes))}});
  }
}

}  // namespace zorvelle_engine::brands_api
