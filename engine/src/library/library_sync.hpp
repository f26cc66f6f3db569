#pragma once
// Cloud backup of the library: the background task and its passes, the authorised backend
// request and the usage refresh (the library routes use them too), the blob upload, and
// the routes that read the status and let the Hub steer the backup.
#include "host/app_state.hpp"
#include "library/sync_state.hpp"

#include <engine_core/common/fd.hpp>
#include <http/message.hpp>
#include <http/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvelle_engine::library_sync {

// A copy of the whole record, taken under the lock.
SyncState snapshot(const api::AppState& state);
// The cloud object id the record holds for the item.
std::optional<std::string> object_id(const api::AppState& state, std::string_view item);
// Publishes the status as "library.sync".
void emit_state(const api::AppState& state);
// 200 with the status object of `snap`.
http::Response status_response(const SyncState& snap);

struct BackendAnswer {
  unsigned status = 0;
  nlohmann::json body;  // null when the answer is not JSON
};

// `method` to the backend's base address + `path` with the account's token, and `body` as
// JSON when given, within the backend time limit. Any status is an answer; the failure is "signed_out" without a
// session, the sign-in's own text when no token came, or "Could not reach Zorvelle: {}".
boost::asio::awaitable<http::Result<BackendAnswer>> backend_request(std::shared_ptr<api::AppState> state,
                                                                    std::string method, std::string path,
                                                                    std::optional<nlohmann::ordered_json> body = {});

// Re-reads the usage; on a 200 takes its byte counts and publishes "library.sync".
boost::asio::awaitable<void> refresh_usage(std::shared_ptr<api::AppState> state);

// What put_blob sends: a file streamed from disk (failing when its size is not
// `expected_size`, if given) or bytes held in memory.
struct BlobFile {
  std::shared_ptr<engine_core::files::Fd> fd;  // open; sent from its start
  std::optional<std::uint64_t> expected_size;
};
struct BlobBody {
  std::optional<BlobFile> file;
  std::optional<std::string> bytes;
};

// PUT of a block blob to `url`, without the account's token. Failures are "Upload failed:
// {}" and "Upload failed (HTTP {}).", never holding the address's query.
boost::asio::awaitable<http::Result<void>> put_blob(std::string url, std::string content_type, BlobBody body,
                                                    Timing timing);

// One pass: plan, cloud listing, what is due, then the uploads one at a time. Every
// outcome ends up in the record.
boost::asio::awaitable<void> pass(std::shared_ptr<api::AppState> state);
// The task: a pass now, then after each wake-up, 5 s after "library.changed", and 120 s
// after the last one; ends with the event bus.
boost::asio::awaitable<void> run(std::shared_ptr<api::AppState> state);

// Routes: reading for every app, changes for the Hub.
boost::asio::awaitable<http::Response> get_status(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> set_enabled(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> sync_now(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> include(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> remove(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> clear(std::shared_ptr<api::AppState> state, http::Request req);

}  // namespace zorvelle_engine::library_sync
