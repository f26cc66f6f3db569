/*
 * Backs library items up to cloud storage. run loops for good: it calls pass, then waits for a
 * wake bell, a library.changed event (followed by a settling pause) or the end of the period. pass
 * asks the backend for usage and the cloud listing, narrows the library to uploadable items whose
 * retry time has come, and sends each one through upload_item. upload_item opens and hashes the
 * file, announces it, PUTs the file and any preview with put_blob, then commits. All progress
 * lives in state.backup->record, which is changed under backup->mu through update and announced by
 * emit_state as "library.sync" events.
 */
#include "library/library_sync.hpp"

#include "host/engine_log.hpp"
#include "host/test_seams.hpp"

#include <engine_core/common/fd.hpp>
#include <engine_core/common/files.hpp>
#include <engine_core/common/net.hpp>
#include <engine_core/packs/install.hpp>
#include <http/client.hpp>
#include <http/extract.hpp>
#include <http/json.hpp>
#include <http/url.hpp>
#include <io/blocking.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvelle_engine::library_sync {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using engine_core::library::Item;
using engine_core::library::Kind;
using nlohmann::json;

namespace {

// A listing of a very large library is a few megabytes; anything past this is not an answer.
constexpr std::size_t kBackendAnswerCap = 32u << 20;
// Previews go up whole, so they stay small.
constexpr std::size_t kMaxPreviewBytes = 2'097'152;
// The upload body is read from disk in pieces this big.
constexpr std::size_t kUploadPiece = 4096;
// Turns the minutes from retry_minutes into milliseconds for a failure's next-try time.
constexpr std::uint64_t kMinuteMs = 60'000;

// Gives the system's text for errno followed by its number, as "<text> (os error 2)".
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Upload addresses carry signed query strings: no failure text repeats one.
std::string without_query(std::string text, std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return text;
  auto query = url.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  // An empty query would match at every position, so the text is returned unchanged.
  if (query.empty()) return text;
  static constexpr std::string_view kGap = "…";
  // The search resumes past the inserted gap, so replaced text is not scanned again.
  for (auto at = text.find(query); at != std::string::npos; at = text.find(query, at + kGap.size()))
    text.replace(at, query.size(), kGap);
  return text;
}

// The lock is held only while change runs. Callers announce the new state afterwards, outside the
// lock.
template <class F>
void update(api::AppState& state, F&& change) {
  std::lock_guard g(state.backup->mu);
  change(state.backup->record);
}

void set_state(api::AppState& state, std::string_view name, std::optional<std::string> message) {
  update(state, [&](SyncState& r) {
    r.state = name;
    r.message = std::move(message);
  });
  emit_state(state);
}

// Clears the current item as well, since the pass ends here with no upload under way.
void stop_full(api::AppState& state) {
  update(state, [](SyncState& r) {
    r.state = "full";
    r.current.reset();
    r.message = std::string(kFull);
  });
  emit_state(state);
}

// Read fresh before the pass and before each upload, so turning backup off stops the pass between
// items and never in the middle of one.
bool enabled_now(const api::AppState& state) {
  std::lock_guard g(state.backup->mu);
  return state.backup->record.enabled;
}

// The items that pass the cheap tests, in order: plan kind, not in the cloud, not kept out,
// a size the plan takes.
std::vector<Item> candidates(const std::vector<Item>& all, const Usage& usage,
                             const std::map<std::string, std::string>& cloud, const SyncState& fresh) {
  std::vector<Item> out;
  for (const auto& item : all) {
    // The library kind is mapped to the plan's kind names before it is tested against the kinds
    // the plan takes.
    auto kind = plan_kind(item.kind);
    if (std::find(usage.kinds.begin(), usage.kinds.end(), kind) == usage.kinds.end()) continue;
    if (cloud.contains(item.id)) continue;
    if (fresh.excluded.contains(item.id)) continue;
    // Empty files and files over the plan's per-object limit are never offered.
    if (item.size == 0 || item.size > usage.max_object_bytes) continue;
    out.push_back(item);
  }
  return out;
}

bool regular_file(const std::string& path) {
  // stat follows links, so this only asks what the path leads to now. What is sent is checked
  // again on the opened descriptor.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct Preview {
  std::string bytes;
  std::string mime;
};

// The preview file's bytes, read from the descriptor its check was made on; none bigger than 2 MiB.
std::optional<Preview> read_preview_file(const engine_core::library::PreviewFile& file,
                                         const engine_core::library::Library& library) {
  auto bytes = library.read_outside_own(file.path, kMaxPreviewBytes);
  if (!bytes) return std::nullopt;
  return Preview{std::move(*bytes), file.mime};
}

// A video's own poster file and a brand's logo go up beside the item.
std::optional<Preview> read_preview(const Item& item, const engine_core::library::Library& library) {
  if (item.kind == Kind::video) {
    auto* file = std::get_if<engine_core::library::PreviewFile>(&item.preview);
    // A video whose preview is the video file itself gets no preview, so the whole video is not
    // sent a second time as its poster.
    if (!file || file->path == item.path) return std::nullopt;
    return read_preview_file(*file, library);
  }
  if (item.kind == Kind::brand) {
    if (auto* held = std::get_if<engine_core::library::PreviewBytes>(&item.preview)) {
      // Held bytes that are absent or over 2 MiB give no preview, and the item still goes up
      // without one.
      if (!held->bytes || held->bytes->size() > kMaxPreviewBytes) return std::nullopt;
      return Preview{*held->bytes, held->mime};
    }
    if (auto* file = std::get_if<engine_core::library::PreviewFile>(&item.preview))
      return read_preview_file(*file, library);
  }
  return std::nullopt;
}

// The item's file, open and checked once, with its hash and preview: what is hashed and sent
// is read from that one descriptor, so a link swapped in at the path later changes nothing.
struct Opened {
  std::shared_ptr<engine_core::files::Fd> fd;
  std::string sha256;
  std::optional<Preview> preview;
};

// Runs on a blocking thread. Files the engine owns are refused with a fixed message, and other
// open failures pass the library's text through. A preview that cannot be read only leaves preview
// empty.
http::Result<Opened> open_item(const Item& item, const engine_core::library::Library& library) {
  auto fd = library.open_outside_own(item.path);
  if (!fd)
    return std::unexpected(fd.error().own ? std::string("This file belongs to the engine and is not backed up.")
                                          : fd.error().text);
  auto hashed = engine_core::packs::sha256_fd_blocking(fd->get());
  if (!hashed) return std::unexpected(hashed.error());
  // The descriptor is moved into shared ownership so the streamed upload's source can keep it open
  // after this frame.
  Opened out{std::make_shared<engine_core::files::Fd>(std::move(*fd)), std::move(*hashed), std::nullopt};
  if (item.kind == Kind::video || item.kind == Kind::brand) out.preview = read_preview(item, library);
  return out;
}

// Uploads one item; the failure is the code or text the failure table reads.
asio::awaitable<http::Result<void>> upload_item(std::shared_ptr<api::AppState> state, const Item& item) {
  using Out = http::Result<void>;
  // The open, the hash and the preview read happen off the event loop through io::blocking.
  auto open_job = [&item, &state] { return open_item(item, *state->library); };
  auto opened = co_await io::blocking(open_job);
  if (!opened) co_return Out(std::unexpected(opened.error()));
  auto& preview = opened->preview;

  // ordered_json keeps the keys in the order written. The announcement names the item, its size,
  // its hash and the preview's size or null.
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  meta["sourceApp"] = item.source_app;
  meta["createdAt"] = item.created_at;
  nlohmann::ordered_json announce = nlohmann::ordered_json::object();
  announce["itemKey"] = item.id;
  announce["title"] = item.title;
  announce["mime"] = item.mime ? nlohmann::ordered_json(*item.mime) : nlohmann::ordered_json(nullptr);
  announce["size"] = item.size;
  announce["sha256"] = opened->sha256;
  if (preview) {
    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    p["size"] = preview->bytes.size();
    announce["preview"] = std::move(p);
  } else {
    announce["preview"] = nullptr;
  }
  announce["meta"] = std::move(meta);

  auto asked = backend_request(state, "POST", "/library-storage/uploads", std::move(announce));
  auto answer = co_await std::move(asked);
  if (!answer) co_return Out(std::unexpected(answer.error()));
  // Any status other than 200 or 201 becomes the code refusal_code reads from the body. pass
  // treats "quota_exceeded" specially.
  if (answer->status != 200 && answer->status != 201) co_return Out(std::unexpected(refusal_code(answer->body)));

  const json& body = answer->body;
  const json* object = body.is_object() && body.contains("object") ? &body["object"] : nullptr;
  if (!object || !object->is_object() || !object->contains("id") || !(*object)["id"].is_string())
    co_return Out(std::unexpected(std::string("upload_refused")));
  const std::string object_id = (*object)["id"].get<std::string>();
  // The id goes into the commit path through path_segment, so one that usable_object_id rejects
  // refuses the upload before anything is sent.
  if (!usable_object_id(object_id)) co_return Out(std::unexpected(std::string("upload_refused")));

  const json* upload = body.contains("upload") ? &body["upload"] : nullptr;
  // With no "upload" object in the answer, no bytes are sent and no commit is made, but the item
  // is still recorded under the returned id.
  if (upload && upload->is_object()) {
    auto file_url = upload->find("fileUrl");
    if (file_url == upload->end() || !file_url->is_string())
      co_return Out(std::unexpected(std::string("upload_refused")));
    BlobBody blob;
    // item.size is passed as the expected size, so put_blob refuses a file whose length changed
    // since the announcement.
    blob.file = BlobFile{opened->fd, item.size};
    auto put = put_blob(file_url->get<std::string>(), item.mime.value_or("application/octet-stream"),
                        std::move(blob), state->backup->timing);
    auto sent = co_await std::move(put);
    if (!sent) co_return Out(std::unexpected(sent.error()));

    auto preview_url = upload->find("previewUrl");
    // The preview goes up only when the backend gave a previewUrl and a preview was read. Either
    // one alone is skipped without failing.
    if (preview_url != upload->end() && preview_url->is_string() && preview) {
      BlobBody small;
      small.bytes = std::move(preview->bytes);
      auto put_preview =
          put_blob(preview_url->get<std::string>(), preview->mime, std::move(small), state->backup->timing);
      auto preview_sent = co_await std::move(put_preview);
      if (!preview_sent) co_return Out(std::unexpected(preview_sent.error()));
    }

    // Commit comes only after the file and any preview were stored. A non-2xx answer gives the
    // code that commit_code reads.
    auto commit = backend_request(state, "POST", "/library-storage/uploads/" + path_segment(object_id) + "/commit");
    auto committed = co_await std::move(commit);
    if (!committed) co_return Out(std::unexpected(committed.error()));
    if (committed->status != 200 && committed->status != 201)
      co_return Out(std::unexpected(commit_code(committed->body)));
  }
  // The item counts as backed up only after every step above succeeded.
  update(*state, [&](SyncState& r) { r.objects[item.id] = object_id; });
  co_return Out();
}

// The source of a streamed upload: the open file from its start, 4 KiB at a time.
std::shared_ptr<http::BodySource> file_source(std::shared_ptr<engine_core::files::Fd> fd, std::uint64_t length) {
  auto source = std::make_shared<http::BodySource>();
  source->length = length;
  source->next = [fd, length, read = std::uint64_t{0}]() mutable -> http::Result<std::string> {
    std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(kUploadPiece, length - read)), '\0');
    for (;;) {
      auto n = ::pread(fd->get(), piece.data(), piece.size(), static_cast<off_t>(read));
      // A read interrupted by a signal is tried again at the same offset.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(os_error(errno));
      // A zero read before length bytes means the file got shorter while it was being sent. The
      // upload fails and the message gives how far it got.
      if (n == 0)
        return std::unexpected(fmt::format("the file ended after {} of {} bytes", read, length));
      // A short read returns a shorter piece, and the next call continues from where it stopped.
      piece.resize(static_cast<std::size_t>(n));
      read += static_cast<std::uint64_t>(n);
      return piece;
    }
  };
  return source;
}

}  // namespace

}  // namespace zorvelle_engine::library_sync

namespace zorvelle_engine {
// Keeps the default timing except for the upload stall time, which the test seam may shorten.
library_sync::Timing api::backup_timing() {
  library_sync::Timing t;
  if (auto stall = test_seams::get().backup_stall) t.blob_stall = *stall;
  return t;
}
}  // namespace zorvelle_engine

namespace zorvelle_engine::library_sync {

// A whole copy of the record, taken under the lock, so callers can read it without holding
// backup->mu.
SyncState snapshot(const api::AppState& state) {
  std::lock_guard g(state.backup->mu);
  return state.backup->record;
}

std::optional<std::string> object_id(const api::AppState& state, std::string_view item) {
  std::lock_guard g(state.backup->mu);
  const auto& objects = state.backup->record.objects;
  auto it = objects.find(std::string(item));
  if (it == objects.end()) return std::nullopt;
  return it->second;
}

namespace {
// The status built under the lock, without copying the maps a snapshot would.
nlohmann::ordered_json status_now(const api::AppState& state) {
  std::lock_guard g(state.backup->mu);
  return status_json(state.backup->record);
}
}  // namespace

void emit_state(const api::AppState& state) {
  state.events.emit("library.sync", json(status_now(state)));
}

// The replace error handler puts replacement characters in place of invalid UTF-8 (from titles,
// say) rather than letting dump throw.
http::Response status_response(const SyncState& snap) {
  return http::Response::json(200, status_json(snap).dump(-1, ' ', false, json::error_handler_t::replace));
}

asio::awaitable<http::Result<BackendAnswer>> backend_request(std::shared_ptr<api::AppState> state,
                                                             std::string method, std::string path,
                                                             std::optional<nlohmann::ordered_json> body) {
  using Out = http::Result<BackendAnswer>;
  // A missing session is reported as the code "signed_out", which pass matches. A token failure
  // passes its own text through.
  auto token = co_await state->account.access_token();
  if (token.kind == engine_core::account::AccessToken::Kind::no_session)
    co_return Out(std::unexpected(std::string("signed_out")));
  if (token.kind == engine_core::account::AccessToken::Kind::failed) co_return Out(std::unexpected(token.text));

  // The token is the backend's alone: the client never follows a redirect with it, so a
  // 3xx comes back as the answer.
  auto client = http::Client::builder().overall_timeout(state->backup->timing.backend).build();
  // The overall timeout bounds the whole call, both connecting and reading the answer.
  if (!client) co_return Out(std::unexpected("Could not reach Zorvelle: " + client.error()));
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = state->account.config().backend_base() + path;
  req.headers.set("Authorization", "Bearer " + token.text);
  if (body) {
    req.headers.set("Content-Type", "application/json");
    req.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  auto send = client->send(std::move(req));
  auto res = co_await std::move(send);
  if (!res) co_return Out(std::unexpected("Could not reach Zorvelle: " + res.error()));
  // The answer is read up to 32 MiB. The status is returned as it came, with no check here.
  auto read = res->read_all(kBackendAnswerCap);
  auto text = co_await std::move(read);
  if (!text) co_return Out(std::unexpected("Could not reach Zorvelle: " + text.error()));
  auto parsed = http::parse_json(*text);
  // A body that is not JSON becomes null, so callers that look for objects fall into their refusal
  // paths.
  co_return BackendAnswer{res->status(), parsed.is_discarded() ? json(nullptr) : std::move(parsed)};
}

asio::awaitable<void> refresh_usage(std::shared_ptr<api::AppState> state) {
  auto asked = backend_request(state, "GET", "/library-storage/usage");
  auto answer = co_await std::move(asked);
  // A failed or non-200 answer leaves the recorded usage as it was. Each count is updated only if
  // the answer carries it.
  if (!answer || answer->status != 200) co_return;
  update(*state, [&](SyncState& r) {
    if (auto used = byte_count(answer->body, "usedBytes")) r.used_bytes = *used;
    if (auto limit = byte_count(answer->body, "limitBytes")) r.limit_bytes = *limit;
  });
  emit_state(*state);
}

asio::awaitable<http::Result<void>> put_blob(std::string url, std::string content_type, BlobBody body,
                                             Timing timing) {
  using Out = http::Result<void>;
  // Every failure text built here goes through without_query, so client errors that echo the
  // signed address never show its query.
  auto failed = [&url](std::string why) { return Out(std::unexpected(without_query("Upload failed: " + why, url))); };
  auto parsed = http::Url::parse(url);
  // Only http and https addresses are sent.
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https"))
    co_return failed("the upload address is not an http or https address.");

  http::ClientRequest req;
  req.method = "PUT";
  req.url = url;
  req.headers.set("x-ms-blob-type", "BlockBlob");
  req.headers.set("x-ms-version", "2021-08-06");
  req.headers.set("Content-Type", std::move(content_type));
  if (body.file) {
    auto& fd = body.file->fd;
    // The descriptor itself is checked with fstat, so its type and size are those of the file
    // actually opened, not of whatever the path points to now.
    if (!fd || fd->get() < 0) co_return Out(std::unexpected(std::string("Nothing to upload.")));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) co_return Out(std::unexpected(os_error(errno)));
    if (!S_ISREG(st.st_mode)) co_return Out(std::unexpected(std::string("Not a regular file.")));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (body.file->expected_size && *body.file->expected_size != size)
      co_return failed(fmt::format("the file is {} bytes now, not the {} announced.", size,
                                   *body.file->expected_size));
    // The stream's length is the size measured just now, which has already been matched against
    // the announced size.
    req.source = file_source(std::move(fd), size);
  } else if (body.bytes) {
    req.body = std::move(*body.bytes);
  } else {
    co_return Out(std::unexpected(std::string("Nothing to upload.")));
  }

  // No overall limit (files run to gigabytes), but a store that takes or says nothing for
  // the stall time fails the upload instead of holding the pass for good.
  auto client = engine_core::net::client_builder("Cloud backup upload")
                    .redirect(http::RedirectPolicy::none())
                    .connect_timeout(timing.blob_stall)
                    .read_stall_timeout(timing.blob_stall)
                    .write_stall_timeout(timing.blob_stall)
                    .build();
  if (!client) co_return failed(client.error());
  auto send = client->send(std::move(req));
  auto res = co_await std::move(send);
  if (!res) co_return failed(res.error());
  // This message carries only the status, never the address.
  if (res->status() < 200 || res->status() > 299)
    co_return Out(std::unexpected(fmt::format("Upload failed (HTTP {}).", res->status())));
  co_return Out();
}

asio::awaitable<void> pass(std::shared_ptr<api::AppState> state) {
  auto& backup = *state->backup;
  // A disabled backup does nothing and leaves the recorded state untouched.
  if (!enabled_now(*state)) co_return;
  if (!state->account.signed_in()) {
    set_state(*state, "signed_out", std::string(kSignedOut));
    co_return;
  }

  auto ask_usage = backend_request(state, "GET", "/library-storage/usage");
  auto usage_answer = co_await std::move(ask_usage);
  if (!usage_answer) {
    if (usage_answer.error() == "signed_out")
      set_state(*state, "signed_out", std::string(kSignedOut));
    else
      set_state(*state, "error", usage_answer.error());
    co_return;
  }
  // A 503 means the service is unavailable; any other non-200 status is shown as an error with its
  // number.
  if (usage_answer->status == 503) {
    set_state(*state, "unavailable", std::string(kUnavailable));
    co_return;
  }
  if (usage_answer->status != 200) {
    set_state(*state, "error", fmt::format("Cloud backup failed (HTTP {}).", usage_answer->status));
    co_return;
  }

  auto ask_listing = backend_request(state, "GET", "/library-storage/objects");
  auto listing_answer = co_await std::move(ask_listing);
  // A failed listing ends the pass quietly, leaving the state from before.
  if (!listing_answer || listing_answer->status != 200) co_return;
  auto cloud = read_listing(listing_answer->body);
  auto usage = read_usage(usage_answer->body);

  engine_core::library::Snapshot all;
  // An exception while listing leaves all empty, and kNone stands in for it below.
  try {
    auto job = [lib = state->library] { return lib->all(); };
    auto listed = co_await io::blocking(job);
    all = std::move(listed);
  } catch (const std::exception&) {
    // An unreadable library backs nothing up this time.
  }
  static const std::vector<Item> kNone;

  // Taken once, this copy supplies the exclusions and the attempt counts from before the pass.
  auto fresh = snapshot(*state);
  const std::uint64_t now = backup.now_ms();
  auto maybe = candidates(all ? *all : kNone, usage, cloud, fresh);
  // Items are moved out of maybe, which is not used after this job.
  auto stat_job = [&maybe, &state] {
    std::vector<Item> kept;
    for (auto& item : maybe)
      if (regular_file(item.path) && !state->library->own_file(item.path)) kept.push_back(std::move(item));
    return kept;
  };
  auto eligible = co_await io::blocking(stat_job);
  // due_items decides, from the recorded failures and the time now, which eligible items are tried
  // in this pass.
  auto due = due_items(eligible, fresh.failures, now);

  std::set<std::string> eligible_ids;
  for (const auto& item : eligible) eligible_ids.insert(item.id);
  update(*state, [&](SyncState& r) {
    // Failures of items no longer eligible are dropped, for example items now in the cloud, kept
    // out, or gone from disk.
    std::erase_if(r.failures, [&](const auto& f) { return !eligible_ids.contains(f.first); });
    r.failed = r.failures.size();
    r.plan = usage.plan;
    r.used_bytes = usage.used_bytes;
    r.limit_bytes = usage.limit_bytes;
    r.kinds = usage.kinds;
    r.max_object_bytes = usage.max_object_bytes;
    // The cloud listing replaces the recorded objects whole.
    r.objects = cloud;
    r.backed_up = cloud.size();
    r.waiting = due.size();
    r.state = due.empty() ? "idle" : "syncing";
    r.message.reset();
  });
  emit_state(*state);

  if (due.empty()) {
    update(*state, [&](SyncState& r) { r.last_sync_at = now; });
    emit_state(*state);
    co_return;
  }

  // The engine does not stop for idleness while items go up; released however this ends.
  auto job = state->lifecycle->start_job();
  std::uint64_t used = usage.used_bytes;
  for (std::size_t i = 0; i < due.size(); ++i) {
    const auto& item = due[i];
    if (!enabled_now(*state)) break;
    // Written so the subtraction cannot wrap: the second test runs only when size <= limit. With
    // limit 100 and used 90, a 20-byte item gives 90 > 80, so backup stops as full.
    if (item.size > usage.limit_bytes || used > usage.limit_bytes - item.size) {
      stop_full(*state);
      co_return;
    }
    update(*state, [&](SyncState& r) { r.current = item.title; });
    emit_state(*state);

    auto upload = upload_item(state, item);
    auto uploaded = co_await std::move(upload);
    // Counts the items after this one, whatever this one's outcome.
    const std::uint64_t left = due.size() - i - 1;
    if (uploaded) {
      used += item.size;
      update(*state, [&](SyncState& r) {
        r.used_bytes = used;
        ++r.backed_up;
        r.waiting = left;
        r.failures.erase(item.id);
        r.failed = r.failures.size();
      });
      emit_state(*state);
      continue;
    }
    const std::string& code = uploaded.error();
    // A full quota stops the whole pass, since later items would be refused too.
    if (code == "quota_exceeded") {
      stop_full(*state);
      co_return;
    }
    auto before = fresh.failures.find(item.id);
    const std::uint32_t attempt =
        before == fresh.failures.end() ? 1 : std::max<std::uint32_t>(before->second.attempt + 1, before->second.attempt);
    const auto minutes = retry_minutes(attempt);
    entry::engine_log(
        fmt::format("library backup: {} failed: {} (attempt {}, next in {} min)", item.id, code, attempt, minutes));
    // The next try is due minutes*60000 ms from now. For 5 minutes that is 300000 ms after this
    // failure.
    Failure failure{failure_message(code), backup.now_ms() + minutes * kMinuteMs, attempt};
    update(*state, [&](SyncState& r) {
      r.failures[item.id] = failure;
      r.failed = r.failures.size();
      r.waiting = left;
    });
    emit_state(*state);
  }

  // A pass that ended because backup was turned off also reaches here and shows idle.
  update(*state, [&](SyncState& r) {
    r.current.reset();
    r.state = "idle";
    r.message.reset();
    r.last_sync_at = backup.now_ms();
  });
  emit_state(*state);
  // Usage is asked for again so the shown bytes match the backend after the uploads.
  co_await refresh_usage(state);
}

asio::awaitable<void> run(std::shared_ptr<api::AppState> state) {
  // The subscription is made once, before the loop, so events that come during a pass wait for the
  // next look.
  auto events = state->events.subscribe({"library.changed"});
  auto ex = co_await asio::this_coro::executor;
  const auto& timing = state->backup->timing;
  auto& wake = state->backup->wake;
  for (;;) {
    try {
      co_await pass(state);
    } catch (const boost::system::system_error& e) {
      // Cancellation is rethrown so it ends run. Any other failure is logged, and the loop waits
      // and tries again.
      if (e.code() == asio::error::operation_aborted) throw;
      entry::engine_log(fmt::format("library backup: the pass stopped: {}", e.what()));
    } catch (const std::exception& e) {
      entry::engine_log(fmt::format("library backup: the pass stopped: {}", e.what()));
    }
    // The deadline is fixed once per round, so events that do not start a pass do not push it
    // back.
    const auto deadline = asio::steady_timer::clock_type::now() + timing.period;
    // Each source is looked at without taking from it, then taken from: nothing is lost to
    // whichever wait ended first.
    bool again = false;
    while (!again) {
      // A wake bell starts the next pass at once.
      if (wake.take()) break;
      if (auto item = events.try_recv()) {
        // A closed event stream ends run for good.
        if (std::holds_alternative<io::Closed>(*item)) co_return;
        auto* event = engine_core::events::event_of(*item);
        if (event && event->kind == "library.changed") {
          asio::steady_timer settle(ex, timing.after_change);
          boost::system::error_code ec;
          // The pause lets a burst of changes settle before the pass. Its error is ignored and the
          // pass follows either way.
          co_await settle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          again = true;
        }
        continue;  // other events and lag reports: wait on with the same deadline
      }
      // Once the period is over, the next pass starts.
      if (asio::steady_timer::clock_type::now() >= deadline) break;
      auto bell = wake.bell().wait();
      auto bus = events.ready_until(deadline);
      // These waits only report that something is ready; the next round of the loop takes from the
      // sources.
      co_await (std::move(bell) || std::move(bus));
    }
  }
}

}  // namespace zorvelle_engine::library_sync
