// The two save routes: a creation's record, then each of its files, one request per file.
#include "creations/creations_api.hpp"

#include "host/errors.hpp"

#include <engine_core/common/files.hpp>
#include <engine_core/library/library.hpp>
#include <http/extract.hpp>
#include <http/json.hpp>
#include <http/router.hpp>
#include <io/blocking.hpp>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <exception>
#include <utility>

namespace zorvelle_engine::creations_api {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

http::Response save_failed(std::string_view why) {
  return api::unsaved("creations", "Could not save: " + std::string(why));
}
http::Response file_too_large() { return api::api_error_str(413, "too_large", "The file is empty or too large."); }

std::optional<std::uint64_t> declared_length(const http::Request& req) {
  auto text = req.headers.get("content-length");
  if (!text) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

// Runs a save's last step on the blocking pool; once it has succeeded the library is told
// there, so an app that hangs up meanwhile cannot lose the announcement.
template <class Save>
asio::awaitable<std::optional<std::string>> save_and_announce(const std::shared_ptr<api::AppState>& state,
                                                              Save save) {
  auto job = [&]() -> std::optional<std::string> {
    try {
      if (auto failed = save()) return failed;
      state->library->invalidate();
      state->events.emit("library.changed", json::object());
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  co_return co_await io::blocking(job);
}

}  // namespace

asio::awaitable<http::Response> put_creation(std::shared_ptr<api::AppState> state, http::Request req) {
  auto body = http::json_body(req);
  if (!body) co_return std::move(body.error());
  const std::string collection(req.param("collection")), id(req.param("id"));
  if (auto refused = check_collection(collection, id)) co_return std::move(*refused);
  const json& doc = *body;
  auto body_id = doc.is_object() ? doc.find("id") : doc.end();
  if (body_id == doc.end() || !body_id->is_string() || body_id->get_ref<const std::string&>() != id)
    co_return api::api_error_str(400, "invalid_id", "The id does not match.");
  // Stored compact with every object's keys in order, whatever layout the app sent.
  const std::string text = http::dump_json(doc);
  if (text.size() > kRecordLimit) co_return api::api_error_str(413, "too_large", "This is too large to save.");

  const fs::path file = studio_dir(collection) / (id + ".json");
  auto held = co_await state->write_locks.lock(file.string());
  auto failed = co_await save_and_announce(state, [&] {
    // A record that does not read is not listed: kept aside, not replaced unseen.
    engine_core::files::set_aside_unreadable(
        file, engine_core::library::kMaxRecordBytes,
        [](std::string_view t) { return !http::parse_json(t).is_discarded(); });
    return write_atomic(file, text);
  });
  if (failed) co_return save_failed(*failed);
  co_return http::json_response(200, json{{"saved", true}});
}

asio::awaitable<http::Response> put_creation_file(std::shared_ptr<api::AppState> state, http::Request req) {
  // The body arrives piece by piece; its start is enough for every test before the write.
  std::string pending;
  bool ended = false;
  while (!ended && pending.size() < kHeadBytes) {
    auto piece = co_await req.read_piece(kFileBodyLimit);
    if (!piece) co_return http::body_error_response(piece.error());
    ended = piece->empty();
    pending += *piece;
  }
  const std::string collection(req.param("collection")), id(req.param("id")), file(req.param("file"));
  if (auto refused = check_collection(collection, id)) co_return std::move(*refused);
  auto slot = resolve_slot(collection, file, pending);
  if (!slot) co_return std::move(slot.error());

  std::uint64_t total = pending.size();
  const auto declared = declared_length(req);
  if (total > slot->limit || (declared && *declared > slot->limit)) co_return file_too_large();
  // Reads the next piece into `pending`, counting it against the slot's limit.
  auto next_piece = [&]() -> asio::awaitable<std::optional<http::Response>> {
    auto piece = co_await req.read_piece(kFileBodyLimit);
    if (!piece) co_return http::body_error_response(piece.error());
    ended = piece->empty();
    total += piece->size();
    if (total > slot->limit) co_return file_too_large();
    pending = std::move(*piece);
    co_return std::nullopt;
  };

  const fs::path dir = studio_dir(collection);
  const fs::path record = dir / (id + ".json");
  auto has_record = [&] { return regular_file(record); };
  if (!co_await io::blocking(has_record)) {
    // A body of unknown length is counted to its end (and dropped), so that one over the
    // limit is still told so first.
    while (!declared && !ended)
      if (auto refused = co_await next_piece()) co_return std::move(*refused);
    co_return api::api_error_str(404, "not_found", "Save the record first.");
  }

  const fs::path target = dir / (id + "." + std::string(slot->ext));
  // Two saves of one file would share its temporary file.
  auto held = co_await state->write_locks.lock(target.string());
  auto open = [&] { return PieceWrite::open(target); };
  auto opened = co_await io::blocking(open);
  if (!opened) co_return save_failed(opened.error());
  // Unfinished, it removes its temporary file: a refused or broken upload leaves nothing.
  std::unique_ptr<PieceWrite> writer = std::move(*opened);
  for (;;) {
    if (!pending.empty()) {
      auto append = [&] { return writer->append(pending); };
      if (auto failed = co_await io::blocking(append)) co_return save_failed(*failed);
    }
    if (ended) break;
    if (auto refused = co_await next_piece()) co_return std::move(*refused);
  }
  auto failed = co_await save_and_announce(state, [&] { return writer->finish(); });
  if (failed) co_return save_failed(*failed);
  co_return http::json_response(200, json{{"saved", true}});
}

}  // namespace zorvelle_engine::creations_api
