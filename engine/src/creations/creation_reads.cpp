// The read side: a collection's records newest first, one record, one stored file.
#include "creations/creations_api.hpp"

#include "host/errors.hpp"

#include <engine_core/library/library.hpp>
#include <engine_core/studio/studio.hpp>
#include <http/extract.hpp>
#include <http/file_body.hpp>
#include <http/json.hpp>
#include <io/blocking.hpp>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <utility>
#include <vector>

namespace zorvelle_engine::creations_api {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string* updated_at(const json& entry) {
  auto it = entry.find("updatedAt");
  return it != entry.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A record read as the library reads what it serves: nothing through a link that leaves the
// collection's folder, and nothing that is another name of one of the engine's own files.
std::optional<json> read_record(const engine_core::library::Library& library, const fs::path& dir,
                                const fs::path& file) {
  // Records over 16 MiB are left out: the save route stores at most 8 MiB.
  auto text = library.read_within(dir, file, engine_core::library::kMaxRecordBytes);
  if (!text) return std::nullopt;
  auto doc = http::parse_json(*text);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// A record as the listing shows it: without its versions, with their count and whether
// the preview of its own id would be served. Nothing for a file that is no listable record.
std::optional<json> listing_entry(const engine_core::library::Library& library, const fs::path& dir,
                                  const fs::path& file) {
  auto doc = read_record(library, dir, file);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto id = doc->find("id");
  if (id == doc->end() || !id->is_string() || !engine_core::studio::plain_id(id->get_ref<const std::string&>()))
    return std::nullopt;
  const std::string own_id = id->get<std::string>();
  auto versions = doc->find("versions");
  const std::size_t count = versions != doc->end() && versions->is_array() ? versions->size() : 0;
  doc->erase("versions");
  (*doc)["versionCount"] = count;
  (*doc)["hasPreview"] = library.open_within(dir, dir / (own_id + ".png")).has_value();
  return doc;
}

json scan_collection(const engine_core::library::Library& library, const fs::path& dir) {
  std::vector<json> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;  // also leaves out "<id>.json.tmp" and ".json"
    if (auto entry = listing_entry(library, dir, p)) entries.push_back(std::move(*entry));
  }
  std::ranges::stable_sort(entries, [](const json& a, const json& b) {
    const auto *x = updated_at(a), *y = updated_at(b);
    return x && (!y || *x > *y);
  });
  return json(std::move(entries));
}

struct StoredFile {
  std::string name;  // inside the collection folder
  std::string_view mime;
  bool sniffed = false;  // music and voice tracks: the type is read from their first bytes
};

// The file route's names, each only in its collections; nothing for any other name.
std::optional<StoredFile> stored_file(std::string_view collection, const std::string& id, std::string_view file) {
  if (file == "preview.png") return StoredFile{id + ".png", "image/png"};
  if (collection == "models") {
    if (file == "model.glb") return StoredFile{id + ".glb", "model/gltf-binary"};
    if (file.ends_with(".glb") && engine_core::studio::plain_id(file.substr(0, file.size() - 4)))
      return StoredFile{id + "/" + std::string(file), "model/gltf-binary"};
  }
  if (collection == "motion") {
    if (file == "video.mp4") return StoredFile{id + ".mp4", "video/mp4"};
    if (file == "music" || file == "voice")
      return StoredFile{id + "." + std::string(file), "application/octet-stream", true};
  }
  if (collection == "voices" && file == "audio.mp3") return StoredFile{id + ".mp3", "audio/mpeg"};
  return std::nullopt;
}

// The first bytes of an open file, as many as a sniff looks at; empty when it cannot be read.
std::string first_bytes(int fd) {
  std::array<char, 12> buf{};
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return std::string(buf.data(), got);
}

}  // namespace

asio::awaitable<http::Response> list_creations(std::shared_ptr<api::AppState> state, http::Request req) {
  const std::string collection(req.param("collection"));
  if (auto refused = check_collection(collection)) co_return std::move(*refused);
  auto job = [&library = *state->library, dir = studio_dir(collection)]() -> json {
    try {
      return scan_collection(library, dir);
    } catch (const std::exception&) {
      return json::array();
    }
  };
  auto items = co_await io::blocking(job);
  co_return http::json_response(200, json{{"items", std::move(items)}});
}

asio::awaitable<http::Response> get_creation(std::shared_ptr<api::AppState> state, http::Request req) {
  const std::string collection(req.param("collection")), id(req.param("id"));
  if (auto refused = check_collection(collection, id)) co_return std::move(*refused);
  auto job = [&library = *state->library, dir = studio_dir(collection), &id] {
    return read_record(library, dir, dir / (id + ".json"));
  };
  auto doc = co_await io::blocking(job);
  if (!doc) co_return api::api_error_str(404, "not_found", "This was not saved.");
  co_return http::json_response(200, *doc);
}

asio::awaitable<http::Response> get_creation_file(std::shared_ptr<api::AppState> state, http::Request req) {
  const std::string collection(req.param("collection")), id(req.param("id"));
  if (auto refused = check_collection(collection, id)) co_return std::move(*refused);
  auto stored = stored_file(collection, id, req.param("file"));
  if (!stored) co_return api::api_error_str(404, "not_found", "Unknown file.");
  // Sent from disk piece by piece, with its length: a video never sits whole in memory. Opened
  // as the library opens what it serves, and sent from that descriptor: a file the engine would
  // not serve there is not saved as far as the caller can tell.
  auto job = [&]() -> std::optional<http::Response> {
    const fs::path dir = studio_dir(collection);
    auto fd = state->library->open_within(dir, dir / stored->name);
    if (!fd) return std::nullopt;
    std::string mime(stored->mime);
    if (stored->sniffed)
      if (auto sniffed = sniff_audio_mime(first_bytes(fd->get()))) mime = *sniffed;
    auto res = http::file_response(fd->release(), std::move(mime));
    if (!res) return std::nullopt;
    return std::move(*res);
  };
  auto served = co_await io::blocking(job);
  if (!served) co_return api::api_error_str(404, "not_found", "This file is not saved.");
  co_return std::move(*served);
}

}  // namespace zorvelle_engine::creations_api
