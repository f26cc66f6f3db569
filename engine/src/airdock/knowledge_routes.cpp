// The knowledge routes: any app may list a bot's documents; the Hub and the Airdock app add,
// replace and remove them. Listing reads every text file, so it runs on the blocking pool too.
#include "airdock/airdock_routes.hpp"
#include "airdock/route_support.hpp"

#include "host/strict_body.hpp"

#include <engine_core/airdock/knowledge.hpp>
#include <engine_core/common/text.hpp>
#include <http/extract.hpp>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zorvelle_engine::airdock_api {

namespace asio = boost::asio;
namespace kn = engine_core::airdock::knowledge;
namespace strict = engine_core::active_model::strict;
using nlohmann::json;

struct KnowledgeBody {
  std::string data;  // the document's bytes in canonical Base64
  std::string text;  // what the uploading app read out of them
};

// Found by the strict reader; the body may also come as [data, text].
strict::Status read_into(KnowledgeBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"data", "text"};
  auto field = [&out](std::size_t k, const strict::Node& v) {
    // Index 0 fills data and any other index fills text, matching the order of `known`.
    return strict::read_into(k == 0 ? out.data : out.text, v);
  };
  if (n.type == strict::Node::Type::array)
    return strict::walk_sequence(n, std::size(known), "struct KnowledgeBody with 2 elements", field);
  if (!n.is_object()) return strict::invalid_type(n, "struct KnowledgeBody");
  std::vector<bool> seen;
  if (auto r = strict::walk(n, known, seen, field); !r) return r;
  // Unlike the image body, both members are required.
  return strict::require(known, seen, {0, 1});
}

namespace {

// Emitted only after a put or remove has succeeded, so listeners never hear of a change that
// failed.
void emit_knowledge_changed(const api::AppState& state, const std::string& bot_id) {
  state.events.emit("airdock.knowledge.changed", {{"botId", bot_id}});
}

}  // namespace

asio::awaitable<http::Response> list_knowledge(std::shared_ptr<api::AppState> state, http::Request req) {
  const std::string id(req.param("id"));
  // An unknown bot gets a 404 before any file is touched.
  if (!state->airdock->exists(id)) co_return no_bot();
  auto listing = [dir = state->airdock->bot_files_dir(id)] { return kn::list(dir); };
  auto docs = co_await on_pool(listing);
  // The outer expected fails only when the pool job itself threw; that becomes a 500.
  if (!docs) co_return api::api_error(500, "internal", std::move(docs.error()));
  json out = json::array();
  for (const auto& doc : *docs) out.push_back(doc.to_value());
  co_return http::json_response(200, {{"docs", std::move(out)}});
}

asio::awaitable<http::Response> put_knowledge(std::shared_ptr<api::AppState> state, http::Request req) {
  // The body is read before the caller rule, so a malformed body is answered 400 whatever the app.
  auto body = api::strict_body<KnowledgeBody>(req);
  if (!body) co_return std::move(body.error());
  if (auto refused = refuse_caller(caller_app(req))) co_return std::move(*refused);
  const std::string id(req.param("id"));
  if (!state->airdock->exists(id)) co_return no_bot();
  auto bytes = engine_core::text::decode_base64(body->data);
  // Data that is not valid Base64 is the caller's mistake, hence a 400 and not a 500.
  if (!bytes) co_return api::api_error_str(400, "invalid_bot", "The document could not be read.");
  // The encoded copy is no longer needed once decoded; clearing it drops it while the store work
  // runs.
  body->data.clear();

  const std::string name(req.param("name"));
  // The lambda keeps pointers, not copies, to the name, bytes and text; they live in this
  // coroutine's frame, which stays alive while `on_pool` is awaited.
  auto store = [dir = state->airdock->bot_files_dir(id), n = &name, b = &*bytes, t = &body->text] {
    return kn::put(dir, *n, *b, *t);
  };
  auto stored = co_await on_pool(store);
  if (!stored) co_return api::api_error(500, "internal", std::move(stored.error()));
  // The store ran but refused the document, for example because of its name; its reason goes back
  // as a 400.
  if (!*stored) co_return api::api_error(400, "invalid_bot", std::move(stored->error()));
  emit_knowledge_changed(*state, id);
  co_return http::json_response(200, {{"doc", (*stored)->to_value()}});
}

asio::awaitable<http::Response> delete_knowledge(std::shared_ptr<api::AppState> state, http::Request req) {
  if (auto refused = refuse_caller(caller_app(req))) co_return std::move(*refused);
  const std::string id(req.param("id"));
  if (!state->airdock->exists(id)) co_return no_bot();
  // Waits for an upload to the same bot to finish.
  auto removing = [dir = state->airdock->bot_files_dir(id), name = std::string(req.param("name"))] {
    return kn::remove(dir, name);
  };
  auto removed = co_await on_pool(removing);
  if (!removed) co_return api::api_error(500, "internal", std::move(removed.error()));
  // The inner failure is taken as a missing document, so it becomes a 404 with the store's reason.
  if (!*removed) co_return api::api_error(404, "not_found", std::move(removed->error()));
  emit_knowledge_changed(*state, id);
  co_return http::json_response(200, {{"ok", true}});
}

}  // namespace zorvelle_engine::airdock_api
