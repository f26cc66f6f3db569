// The library routes: list, read, register and delete, with the item object they share.
#include "handoffs/library_api.hpp"

#include "host/errors.hpp"
#include "host/gate.hpp"
#include "host/settings.hpp"
#include "host/strict_body.hpp"
#include "library/library_sync.hpp"

#include <http/extract.hpp>
#include <io/blocking.hpp>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include <sys/stat.h>

namespace zorvelle_engine::handoffs {

namespace asio = boost::asio;
namespace strict = engine_core::active_model::strict;
using engine_core::library::Item;
using engine_core::library::Kind;
using nlohmann::json;
using nlohmann::ordered_json;

// Only "path" (index 0) must appear; "title", "previewPath" and "meta" may be absent and keep
// their defaults. A field that fails to read stops the walk, and that failure is returned before
// the required check runs.
strict::Status read_into(RegisterBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"path", "title", "previewPath", "meta"};
  if (!n.is_object()) return strict::invalid_type(n, "struct RegisterBody");
  // Records which of the known keys the walk met, so the required check below can tell a missing
  // "path".
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(out.path, v);
      case 1:
        return strict::read_into(out.title, v);
      case 2:
        return strict::read_into(out.preview_path, v);
      // Index 3 is "meta", taken whole as JSON of any type with no further checks.
      default:
        out.meta = strict::to_json(v);
        return {};
    }
  });
  if (!r) return r;
  return strict::require(known, seen, {0});
}

namespace {

constexpr std::string_view kNotInLibrary = "This item is not in the library.";

// Built once from kind_name for Kind values 0 to 8. read_list_query turns a name's position back
// into a Kind with a cast, so a position must equal that Kind's numeric value.
const std::array<std::string_view, 9>& kind_names() {
  static const std::array<std::string_view, 9> names = [] {
    std::array<std::string_view, 9> out{};
    for (std::size_t k = 0; k < out.size(); ++k)
      out[k] = engine_core::library::kind_name(static_cast<Kind>(k));
    return out;
  }();
  return names;
}

// The plain-text 400 for a query that does not read; the caller supplies the reason after the
// fixed prefix.
http::Response query_refusal(const std::string& why) {
  return http::Response::text(400, "Failed to deserialize query string: " + why);
}

// stat follows symbolic links; a missing path, a directory or a failed stat all count as false.
bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Why the backup has not taken the item, when it counts: nothing, or (issue, error).
std::optional<std::pair<std::string_view, ordered_json>> cloud_issue(const library_sync::SyncState& r,
                                                                     const Item& item) {
  // The checks run in order, and the first match decides. Example: the item's plan kind is chosen,
  // max_object_bytes is 100, the item is 150 bytes and a failure is recorded; the answer is
  // "too_large", not "failed". A max_object_bytes of 0 sets no size limit.
  if (!r.enabled || r.kinds.empty() || item.size == 0 || item.kind == Kind::app) return std::nullopt;
  if (r.objects.contains(item.id) || r.excluded.contains(item.id)) return std::nullopt;
  if (std::find(r.kinds.begin(), r.kinds.end(), library_sync::plan_kind(item.kind)) == r.kinds.end())
    return std::pair{std::string_view("plan"), ordered_json(nullptr)};
  if (r.max_object_bytes != 0 && item.size > r.max_object_bytes)
    return std::pair{std::string_view("too_large"), ordered_json(nullptr)};
  if (auto failure = r.failures.find(item.id); failure != r.failures.end())
    return std::pair{std::string_view("failed"), ordered_json(failure->second.message)};
  return std::pair{std::string_view("waiting"), ordered_json(nullptr)};
}

// A blocking job's value, or nothing when it threw. A cancelled wait unwinds.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> attempt(F& job) {
  // Cancellation is rethrown so the awaiting route unwinds. Any other system_error or
  // std::exception becomes nullopt. The job is taken by reference, so the caller's job must
  // outlive the wait.
  try {
    co_return co_await io::blocking(job);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

// Compact, non-ASCII characters kept as they are, and invalid UTF-8 replaced instead of making the
// dump throw.
std::string dump(const ordered_json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// query_fields admits only these five keys, and its refusal is passed on unchanged.
std::expected<ListQuery, http::Response> read_list_query(const http::Request& req) {
  auto fields = http::query_fields(req, {"kind", "app", "q", "offset", "limit"});
  if (!fields) return std::unexpected(std::move(fields.error()));
  ListQuery out;
  if (auto it = fields->find("kind"); it != fields->end()) {
    const auto& names = kind_names();
    auto at = std::find(names.begin(), names.end(), it->second);
    if (at == names.end())
      return std::unexpected(query_refusal(strict::unknown_variant(it->second, names).error()));
    out.kind = static_cast<Kind>(at - names.begin());
  }
  if (auto it = fields->find("app"); it != fields->end()) out.app = it->second;
  if (auto it = fields->find("q"); it != fields->end()) out.q = it->second;
  // Each pair points into out, so one loop parses both numbers. The first bad one refuses the
  // whole query and names its key.
  for (auto [key, into] : {std::pair{"offset", &out.offset}, std::pair{"limit", &out.limit}}) {
    auto it = fields->find(key);
    if (it == fields->end()) continue;
    auto n = settings::parse_unsigned(it->second, UINT64_MAX);
    if (!n) return std::unexpected(query_refusal(fmt::format("`{}` must be an unsigned integer", key)));
    *into = *n;
  }
  // The limit is clamped after parsing, so limit=5000 becomes 1000. A limit of 0 is kept and
  // yields an empty page that still reports the total.
  out.limit = std::min(out.limit, kMaxPage);
  return out;
}

// The file's presence is checked on every call, so a file removed after registering loses its
// fileUrl. The preview URL depends only on has_preview.
ordered_json library_item_json(const api::AppState& state, const Item& item) {
  auto j = engine_core::library::item_json(item);
  if (item.has_preview) j["previewUrl"] = media_url(state, item.id, "preview");
  if (regular_file(item.path)) j["fileUrl"] = media_url(state, item.id, "file");
  j["backedUp"] = library_sync::object_id(state, item.id).has_value();
  {
    // backup->mu guards the backup record and is held only for each read of it.
    std::lock_guard g(state.backup->mu);
    j["cloudExcluded"] = state.backup->record.excluded.contains(item.id);
  }
  std::optional<std::pair<std::string_view, ordered_json>> issue;
  {
    std::lock_guard g(state.backup->mu);
    issue = cloud_issue(state.backup->record, item);
  }
  // cloudIssue and cloudError are set together or not at all; cloudError is null except for
  // "failed", where it carries the recorded message.
  if (issue) {
    j["cloudIssue"] = issue->first;
    j["cloudError"] = std::move(issue->second);
  }
  return j;
}

// The full filtered listing is fetched, then sliced. Example: 250 matches, offset 200, limit 100
// give end = min(250, 300) = 250, so 50 items and total 250. An offset at or past the total gives
// no items. offset + limit cannot overflow, because offset is below total and limit is at most
// kMaxPage.
asio::awaitable<http::Response> list_library(std::shared_ptr<api::AppState> state, http::Request req) {
  auto query = read_list_query(req);
  if (!query) co_return std::move(query.error());
  // The page's item objects are made on the pool too: each asks the file system.
  auto job = [state, query = std::move(*query)] {
    auto listing = state->library->list(query.kind, query.app, query.q);
    const std::uint64_t total = listing.items.size();
    auto items = ordered_json::array();
    if (query.limit > 0 && query.offset < total) {
      auto end = std::min(total, query.offset + query.limit);
      for (auto i = query.offset; i < end; ++i) items.push_back(library_item_json(*state, *listing.items[i]));
    }
    ordered_json out;
    out["items"] = std::move(items);
    out["total"] = total;
    return dump(out);
  };
  // If the job threw, the answer is still 200, with an empty page and a total of 0.
  auto page = co_await attempt(job);
  co_return http::Response::json(200, page ? std::move(*page) : std::string(R"({"items":[],"total":0})"));
}

asio::awaitable<http::Response> get_library_item(std::shared_ptr<api::AppState> state, http::Request req) {
  auto job = [state, id = std::string(req.param("id"))]() -> std::optional<std::string> {
    auto item = state->library->get(id);
    if (!item) return std::nullopt;
    return dump(library_item_json(*state, *item));
  };
  auto found = co_await attempt(job);
  // A job that threw and an id that is not in the library give the same 404.
  if (!found || !*found) co_return api::api_error_str(404, "not_found", kNotInLibrary);
  co_return http::Response::json(200, std::move(**found));
}

asio::awaitable<http::Response> register_library_item(std::shared_ptr<api::AppState> state,
                                                      http::Request req) {
  auto body = api::strict_body<RegisterBody>(req);
  if (!body) co_return std::move(body.error());
  auto caller = api::caller_of(req);
  // A request that reaches this route without a calling app attached is answered with 500, not
  // 400.
  if (!caller) co_return http::Response::text(500, "Missing request extension: the calling app");
  struct Added {
    std::string id;
    std::string object;
  };
  // The item is registered under the caller's app. Its JSON is built inside the job because
  // library_item_json asks the file system.
  auto job = [state, body = std::move(*body),
              app = caller->app]() -> std::expected<Added, engine_core::library::EditError> {
    auto item = state->library->register_file(body.title, body.path, app, body.preview_path, body.meta);
    if (!item) return std::unexpected(std::move(item.error()));
    return Added{item->id, dump(library_item_json(*state, *item))};
  };
  // io::blocking is awaited directly, so an exception from the job is not caught here.
  auto added = co_await io::blocking(job);
  // An edit error marked unsaved is checked first and takes the unsaved answer; any other edit
  // error is a 400.
  if (!added && added.error().unsaved) co_return api::unsaved("library", std::move(added.error().message));
  if (!added) co_return api::api_error(400, "invalid_item", std::move(added.error().message));
  // Announced only after a successful register, with the new item's id.
  state->events.emit("library.changed", json{{"id", added->id}});
  co_return http::Response::json(200, std::move(added->object));
}

// The steps run in order: drop the item's backup bookkeeping, try the cloud delete, then delete
// locally. The local delete runs whatever the cloud answer was.
asio::awaitable<http::Response> delete_library_item(std::shared_ptr<api::AppState> state, http::Request req) {
  const std::string id(req.param("id"));
  {
    auto& b = *state->backup;
    std::lock_guard g(b.mu);
    auto& r = b.record;
    r.failures.erase(id);
    // The failed counter is recomputed from the map, so a missing id leaves it accurate.
    r.failed = r.failures.size();
    // Settings are written only when an exclusion was actually removed, and the save result is
    // discarded.
    if (r.excluded.erase(id) > 0) (void)library_sync::save_settings(r, b.file);
  }
  // The cloud copy goes first; without an answer (signed out, no network) the local delete
  // still goes ahead.
  if (auto cloud = library_sync::object_id(*state, id)) {
    auto asked = library_sync::backend_request(
        state, "DELETE", "/library-storage/objects/" + library_sync::path_segment(*cloud));
    auto answer = co_await std::move(asked);
    // Without a successful answer, the record keeps the object entry and the backed-up count.
    if (answer) {
      {
        std::lock_guard g(state->backup->mu);
        auto& r = state->backup->record;
        r.objects.erase(id);
        // Guarded so the count never wraps below zero.
        if (r.backed_up > 0) --r.backed_up;
      }
      library_sync::emit_state(*state);
      // Usage is refreshed after the new state is announced, and is awaited before the local
      // delete.
      auto refresh = library_sync::refresh_usage(state);
      co_await std::move(refresh);
    }
  }
  // Only the library pointer is captured, not the whole state.
  auto job = [library = state->library, id] { return library->delete_item(id); };
  auto deleted = co_await io::blocking(job);
  if (!deleted && deleted.error().unsaved) co_return api::unsaved("library", std::move(deleted.error().message));
  // Any edit error that is not unsaved is reported as 404 "delete_failed".
  if (!deleted) co_return api::api_error(404, "delete_failed", std::move(deleted.error().message));
  state->events.emit("library.changed", json{{"id", id}, {"deleted", true}});
  co_return http::json_response(200, {{"deleted", true}});
}

}  // namespace zorvelle_engine::handoffs
