/*
 * Serves, saves and deletes a brand's named images, and decodes the data URLs that apps send them
 * as. PUT decodes the body's data URL into bytes and a kAssetTypes extension. It then takes a
 * write lock shared by every type of that asset, saves through a temp file and removes the asset's
 * files of other types. DELETE unlinks what asset_file finds under the same lock. GET finds the
 * file the same way and opens it through the library. The disk work runs in io::blocking jobs, and
 * each write drops the library's item list and emits "library.changed".
 */
#include "brands/brand_kits.hpp"

#include "brands/asset_file.hpp"

#include "host/errors.hpp"
#include "host/strict_body.hpp"

#include <engine_core/common/files.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/host/paths.hpp>
#include <engine_core/studio/studio.hpp>
#include <http/file_body.hpp>
#include <http/router.hpp>
#include <io/blocking.hpp>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zorvelle_engine::brands_api {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace files = engine_core::files;
namespace strict = engine_core::active_model::strict;
using nlohmann::json;

namespace {

// The PUT body: a single "dataUrl" member holding the image.
struct AssetBody {
  std::string data_url;
};

// Found by the strict reader through the argument's namespace.
strict::Status read_into(AssetBody& out, const strict::Node& n) {
  return api::read_one_member(out.data_url, n, "dataUrl", "struct AssetBody");
}

// Must build the same folder as asset_file, or a saved image would not be the one GET and DELETE
// find.
fs::path assets_dir(std::string_view id) {
  return engine_core::paths::home() / "design-systems" / std::string(id) / "assets";
}

// Both route parameters are checked before any path is built from them.
bool valid_ids(const http::Request& req) {
  return engine_core::studio::plain_id(req.param("id")) && engine_core::studio::plain_id(req.param("asset"));
}

http::Response not_found() { return api::api_error_str(404, "not_found", "Asset not found."); }
http::Response invalid_image(std::string message) {
  return api::api_error(400, "invalid_image", std::move(message));
}

// Serialises the saves and deletes of one asset, whatever its type: a save removes the
// asset's files of other types.
std::string asset_lock_key(std::string_view id, std::string_view asset) {
  // The key is the asset's path without an extension. For brand "acme" and asset "logo", saving
  // logo.png and deleting logo.svg both lock ".../design-systems/acme/assets/logo".
  return (assets_dir(id) / std::string(asset)).string();
}

}  // namespace

// Example: "data:image/PNG;base64,<payload>" gives head "data:image/PNG;base64" and media type
// "image/png", so the row is png and ext "png". The payload after the first comma is then
// Base64-decoded.
std::expected<DecodedImage, std::string> decode_data_url(std::string_view data_url) {
  const auto comma = data_url.find(',');
  if (comma == std::string_view::npos) return std::unexpected("Invalid image data.");
  const std::string_view head = data_url.substr(0, comma), payload = data_url.substr(comma + 1);
  std::string_view type = head;
  while (type.starts_with("data:")) type.remove_prefix(5);
  // Only the text before the first ';' counts, lowercased, so parameters such as charset are
  // ignored.
  const std::string media_type = engine_core::text::ascii_lower(type.substr(0, type.find(';')));
  auto row = std::ranges::find(kAssetTypes, std::string_view(media_type), &AssetType::mime);
  if (row == kAssetTypes.end()) return std::unexpected("Unsupported image type.");

  DecodedImage image{std::string(row->ext), {}};
  // The ";base64" test is case-sensitive and looks at the end of the head only.
  if (head.ends_with(";base64")) {
    auto bytes = engine_core::text::decode_base64(engine_core::text::trim(payload));
    if (!bytes) return std::unexpected("Invalid image data.");
    image.bytes = std::move(*bytes);
  } else {
    image.bytes = http::percent_decode_lenient(payload);
  }
  // The limit applies to the decoded bytes, not to the encoded text. Zero bytes are refused as
  // well.
  if (image.bytes.empty() || image.bytes.size() > kAssetLimit)
    return std::unexpected("The image is empty or too large.");
  return image;
}

// Answers 400 for bad ids, 404 when no file is found or it is one of the engine's own files, 500
// when the open fails otherwise, and the file itself otherwise.
asio::awaitable<http::Response> get_asset(std::shared_ptr<api::AppState> state, http::Request req) {
  if (!valid_ids(req)) co_return invalid_id();
  const std::string id(req.param("id")), asset(req.param("asset"));
  // Served from disk piece by piece: whatever lies in the folder, an answer holds one piece.
  // Opened as the library opens what it serves: a link or hard link planted among the assets
  // must not hand out the engine's own files.
  auto job = [&]() -> std::optional<std::expected<http::Response, std::string>> {
    auto found = asset_file(id, asset);
    if (!found) return std::nullopt;
    auto fd = state->library->open_outside_own(found->path);
    if (!fd) {
      // An engine file reached through a link among the assets answers as if the asset were
      // absent.
      if (fd.error().own) return std::nullopt;
      return std::unexpected(std::move(fd.error().text));
    }
    // The descriptor is released to the response, which then owns it.
    return http::file_response(fd->release(), std::string(found->mime));
  };
  auto served = co_await io::blocking(job);
  if (!served) co_return not_found();
  if (!*served) co_return api::api_error(500, "read_failed", std::move(served->error()));
  http::Response res = std::move(**served);
  // No scripts or outside loads are allowed, only inline styles, so an SVG served here cannot run
  // code in the app that opens it.
  res.headers.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  // Only the caller's own cache may keep the image, for 3600 seconds.
  res.headers.set("Cache-Control", "private, max-age=3600");
  co_return res;
}

// The body is read before the ids are checked, so a malformed body answers first. Answers 400 for
// a bad image, the unsaved error when the write fails, and {"ext": ...} on success.
asio::awaitable<http::Response> put_asset(std::shared_ptr<api::AppState> state, http::Request req) {
  auto body = api::strict_body<AssetBody>(req);
  if (!body) co_return std::move(body.error());
  if (!valid_ids(req)) co_return invalid_id();
  const std::string id(req.param("id")), asset(req.param("asset"));
  auto image = decode_data_url(body->data_url);
  if (!image) co_return invalid_image(std::move(image.error()));
  // Swapping with an empty string frees the data URL's memory before the lock wait; clear() would
  // keep the capacity. Only the decoded bytes stay.
  std::string().swap(body->data_url);

  // `held` stays in scope until the handler returns, so the lock covers the whole blocking job.
  auto held = co_await state->write_locks.lock(asset_lock_key(id, asset));
  auto job = [&]() -> std::optional<std::string> {
    const fs::path dir = assets_dir(id);
    const fs::path file = dir / (asset + "." + image->ext);
    auto tmp = file;
    tmp += ".tmp";
    // The new image is in place before the old one goes: a failed save loses nothing.
    if (auto failed = files::save_whole(file, tmp, image->bytes))
      return "Could not save the image: " + *failed;
    // Without this step, saving logo.svg over an older logo.png would leave the png found first,
    // since asset_file tries png before svg. A file that is missing or cannot be removed is not an
    // error.
    for (const auto& t : kAssetTypes) {
      if (t.ext == image->ext) continue;
      std::error_code ignored;
      fs::remove(dir / (asset + "." + std::string(t.ext)), ignored);
    }
    // Announced right after the write, so an app that hangs up meanwhile cannot lose it.
    state->library->invalidate();
    state->events.emit("library.changed", json::object());
    return std::nullopt;
  };
  auto failed = co_await io::blocking(job);
  if (failed) co_return api::unsaved("brands", std::move(*failed));
  // The chosen extension is returned so the app knows which type was stored.
  co_return http::json_response(200, json{{"ext", image->ext}});
}

// Answers 404 when no file is found and 500 when unlinking fails.
asio::awaitable<http::Response> delete_asset(std::shared_ptr<api::AppState> state, http::Request req) {
  if (!valid_ids(req)) co_return invalid_id();
  const std::string id(req.param("id")), asset(req.param("asset"));
  auto held = co_await state->write_locks.lock(asset_lock_key(id, asset));
  auto job = [&]() -> std::expected<bool, std::string> {
    // Only the first file asset_file finds is unlinked, which is normally the only one, because a
    // save removes the other types.
    auto found = asset_file(id, asset);
    if (!found) return false;
    // unlink removes a link itself, never its target.
    if (::unlink(found->path.c_str()) != 0) return std::unexpected(files::os_error_text(errno));
    state->library->invalidate();
    state->events.emit("library.changed", json::object());
    return true;
  };
  auto deleted = co_await io::blocking(job);
  if (!deleted) co_return api::api_error(500, "delete_failed", std::move(deleted.error()));
  if (!*deleted) co_return not_found();
  co_return http::json_response(200, json{{"deleted", true}});
}

}  // namespace zorvelle_engine::brands_api
