// Media addresses: an item's file or preview for a web view, without the app's secret.
// The token binds the address to the item, the variant and this run's key.
#include "handoffs/library_api.hpp"

#include <engine_core/common/random.hpp>
#include <http/file_body.hpp>
#include <http/router.hpp>
#include <io/blocking.hpp>

#include <algorithm>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace zorvelle_engine::handoffs {

namespace asio = boost::asio;

namespace {

// Every failure looks the same: nothing tells a wrong token from a missing item.
http::Response nothing() { return http::Response::empty(404); }

// No control character but tab.
bool header_value_ok(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
  });
}

void media_headers(http::Response& res, const std::string& mime) {
  if (header_value_ok(mime)) res.headers.set("content-type", mime);
  res.headers.set("cache-control", "private, max-age=3600");
  res.headers.set("content-security-policy", "default-src 'none'; style-src 'unsafe-inline'; img-src data:");
}

// The answer for a verified address; nothing for an unknown item or variant, or a file that
// does not open. Files are streamed from disk, previews are small and held whole.
std::optional<http::Response> media_answer(const engine_core::library::Library& library,
                                           const std::string& id, const std::string& variant) {
  if (variant == "file") {
    auto file = library.file(id);
    if (!file) return std::nullopt;
    // Served from the descriptor the check was made on, never opened again by path.
    auto res = http::file_response(file->fd.release());
    if (!res) return std::nullopt;
    media_headers(*res, file->mime);
    return std::move(*res);
  }
  if (variant == "preview") {
    auto preview = library.preview(id);
    if (!preview) return std::nullopt;
    http::Response res;
    res.body = std::move(preview->bytes);
    media_headers(res, preview->mime);
    return res;
  }
  return std::nullopt;
}

}  // namespace

std::string media_token(const api::AppState& state, std::string_view id, std::string_view variant) {
  std::string data;
  data.reserve(state.media_key.size() + id.size() + 1 + variant.size());
  data.append(reinterpret_cast<const char*>(state.media_key.data()), state.media_key.size());
  data.append(id);
  data.push_back('\0');
  data.append(variant);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  OPENSSL_cleanse(data.data(), state.media_key.size());
  return engine_core::random::hex(md, 16);
}

std::string media_url(const api::AppState& state, std::string_view id, std::string_view variant) {
  std::string escaped;
  escaped.reserve(id.size() + 8);
  for (char c : id) {
    if (c == ':')
      escaped += "%3A";
    else
      escaped.push_back(c);
  }
  return "/engine/v1/media/" + media_token(state, id, variant) + "/" + escaped + "/" + std::string(variant);
}

asio::awaitable<http::Response> serve_media(std::shared_ptr<api::AppState> state, http::Request req) {
  // The parameters come as written: an address that does not decode fails like any other.
  auto token = http::percent_decode(req.param("token"));
  auto id = http::percent_decode(req.param("id"));
  auto variant = http::percent_decode(req.param("variant"));
  if (!token || !id || !variant) co_return nothing();
  // Every byte is compared, so the time taken tells nothing of where a guess went wrong.
  auto expected = media_token(*state, *id, *variant);
  if (token->size() != expected.size() ||
      CRYPTO_memcmp(token->data(), expected.data(), expected.size()) != 0)
    co_return nothing();
  auto job = [library = state->library, id = std::move(*id),
              variant = std::move(*variant)]() -> std::optional<http::Response> {
    try {
      return media_answer(*library, id, variant);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  auto answer = co_await io::blocking(job);
  co_return answer ? std::move(*answer) : nothing();
}

}  // namespace zorvelle_engine::handoffs
