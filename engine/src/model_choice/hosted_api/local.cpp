/*
 * Forwards a JSON body unchanged to the local runtime's OpenAI-style path through the runtime's
 * shared client, and reads the model a parsed request body names.
 */
#include "model_choice/hosted_api/local.hpp"

#include <engine_core/runtime/ollama.hpp>

namespace zorvelle_engine::hosted_api {

boost::asio::awaitable<http::Result<http::ClientResponse>> post_local(std::string tail, std::string body) {
  http::ClientRequest out;
  out.method = "POST";
  out.url = engine_core::ollama::base_url() + "/v1/" + tail;
  out.headers.set("Content-Type", "application/json");
  out.body = std::move(body);
  auto res = co_await engine_core::ollama::runtime_client().send(std::move(out));
  co_return res;
}

std::optional<std::string> body_model(const std::optional<nlohmann::json>& body) {
  // A missing or unparsable body, a non-object body, or a model that is absent or not a string all
  // give nothing rather than an error.
  if (!body || !body->is_object()) return std::nullopt;
  auto it = body->find("model");
  if (it == body->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace zorvelle_engine::hosted_api
