// Session aliases: a picked local model served beside the active one under its own
// alias, created once with the model's settings until the next invalidation.
#include <engine_core/model_choice/state.hpp>
#include <engine_core/runtime/ollama.hpp>

#include <http/client.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace engine_core::active_model {

namespace {

// A refusal's text is short; only its "error" or the text itself is shown.
constexpr std::size_t kRefusalCap = 1024 * 1024;

}  // namespace

boost::asio::awaitable<Result<void>> ActiveModel::prepare_alias(std::string model, std::string alias) {
  if (is_applied_for(alias)) co_return Result<void>{};
  // The guard releases the lock on every way out, also when the waiting request is dropped.
  auto guard = co_await prepare_lock.lock();
  if (is_applied_for(alias)) co_return Result<void>{};
  // Taken before the settings are read: an invalidation meanwhile keeps the alias unprepared.
  auto generation = applied_generation();
  auto facts = model_info(*this, model);
  (void)co_await std::move(facts);
  refresh_gpu();
  auto settings = settings_for(model);

  nlohmann::json parameters = {{"num_ctx", settings.context_length}};
  if (settings.no_draft) parameters["draft_num_predict"] = 0;
  nlohmann::json body = {
      {"from", model}, {"model", alias}, {"parameters", std::move(parameters)}, {"stream", false}};

  auto client = http::Client::builder().build();
  if (!client) co_return std::unexpected(fmt::format("Could not prepare {}: {}", model, client.error()));
  http::ClientRequest req;
  req.method = "POST";
  req.url = ollama::base_url() + "/api/create";
  req.timeouts.overall = limits().create;
  req.headers.set("Content-Type", "application/json");
  req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto sending = client->send(std::move(req));
  auto res = co_await std::move(sending);
  if (!res) co_return std::unexpected(fmt::format("Could not prepare {}: {}", model, res.error()));
  if (res->status() >= 200 && res->status() <= 299) {
    add_applied_alias_if(std::move(alias), generation);
    co_return Result<void>{};
  }
  auto text = co_await res->read_all(kRefusalCap);
  std::string answer = text ? std::move(*text) : std::string();
  auto reason = ollama::error_of(answer).value_or(answer);
  co_return std::unexpected(fmt::format("Could not prepare {}: {}", model, reason));
}

}  // namespace engine_core::active_model
