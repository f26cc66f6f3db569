// The vault routes, all three for the Hub and the Airdock app only. A value goes into secure
// storage and never comes back: answers, events and log lines carry names only.
#include "airdock/airdock_routes.hpp"
#include "airdock/route_support.hpp"

#include "host/strict_body.hpp"

#include <http/extract.hpp>

#include <string>
#include <utility>

namespace zorvelle_engine::airdock_api {

namespace asio = boost::asio;
namespace strict = engine_core::active_model::strict;
using nlohmann::json;

// Holds only the secret's value; the name always comes from the path.
struct SecretBody {
  std::string value;
};

// Found by the strict reader; the body may also come as [value].
strict::Status read_into(SecretBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"value"};
  auto field = [&out](std::size_t, const strict::Node& v) { return strict::read_into(out.value, v); };
  // Array form is read by position; otherwise the object must give its value under the single
  // member "value".
  if (n.type == strict::Node::Type::array)
    return strict::walk_sequence(n, std::size(known), "struct SecretBody with 1 element", field);
  return api::read_one_member(out.value, n, "value", "struct SecretBody");
}

namespace {

// Carries only the name, so listeners learn that a secret changed, not its value.
void emit_vault_changed(const api::AppState& state, const std::string& name) {
  state.events.emit("airdock.vault.changed", {{"name", name}});
}

}  // namespace

asio::awaitable<http::Response> list_secrets(std::shared_ptr<api::AppState> state, http::Request req) {
  if (auto refused = refuse_caller(caller_app(req))) co_return std::move(*refused);
  json secrets = json::array();
  // The list is read on the coroutine's own thread, not on the pool, and each entry is rendered by
  // its own to_value.
  for (const auto& info : state->airdock->vault().list()) secrets.push_back(info.to_value());
  co_return http::json_response(200, {{"secrets", std::move(secrets)}});
}

asio::awaitable<http::Response> put_secret(std::shared_ptr<api::AppState> state, http::Request req) {
  // The body is parsed before the caller check; the path name is not checked here, so the vault's
  // set decides whether the name and value are acceptable.
  auto body = api::strict_body<SecretBody>(req);
  if (!body) co_return std::move(body.error());
  if (auto refused = refuse_caller(caller_app(req))) co_return std::move(*refused);
  const std::string name(req.param("name"));
  auto store = [s = state.get(), n = &name, v = &body->value] { return s->airdock->vault().set(*n, *v); };
  auto saved = co_await on_pool(store);
  // A throwing job answers 500; a change the disk did not take answers "unsaved"; any other
  // refusal by the vault answers 400.
  if (!saved) co_return api::api_error(500, "internal", std::move(saved.error()));
  if (!*saved && (*saved).error().unsaved) co_return api::unsaved("vault", std::move((*saved).error().message));
  if (!*saved) co_return api::api_error(400, "invalid_secret", std::move((*saved).error().message));
  emit_vault_changed(*state, name);
  // The answer describes the stored entry through to_value, as the list does.
  co_return http::json_response(200, (*saved)->to_value());
}

asio::awaitable<http::Response> delete_secret(std::shared_ptr<api::AppState> state, http::Request req) {
  if (auto refused = refuse_caller(caller_app(req))) co_return std::move(*refused);
  const std::string name(req.param("name"));
  auto forget = [s = state.get(), n = &name] { return s->airdock->vault().remove(*n); };
  // Same error mapping as put_secret, except that a refusal, such as a name the vault does not
  // hold, answers 404.
  auto removed = co_await on_pool(forget);
  if (!removed) co_return api::api_error(500, "internal", std::move(removed.error()));
  if (!*removed && (*removed).error().unsaved)
    co_return api::unsaved("vault", std::move((*removed).error().message));
  if (!*removed) co_return api::api_error(404, "not_found", std::move((*removed).error().message));
  emit_vault_changed(*state, name);
  co_return http::json_response(200, {{"ok", true}});
}

}  // namespace zorvelle_engine::airdock_api
