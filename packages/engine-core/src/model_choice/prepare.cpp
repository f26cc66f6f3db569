// Preparing the runtime's alias of the active model, and the facts of local models.
#include <http/json.hpp>
#include <engine_core/model_choice/state.hpp>
#include <engine_core/runtime/ollama.hpp>

#include <http/client.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace engine_core::active_model {

namespace {

// Runtime answers read here are small JSON documents.
constexpr std::size_t kAnswerCap = 8 * 1024 * 1024;

// One call to the runtime, bounded as a whole: a hung runtime must not keep a
// preparation (and the lock it holds) waiting for ever.
boost::asio::awaitable<http::Result<http::ClientResponse>> call(std::string_view method,
                                                                std::string_view path,
                                                                std::optional<nlohmann::json> body,
                                                                std::chrono::milliseconds limit) {
  auto client = http::Client::builder().build();
  if (!client) co_return std::unexpected(client.error());
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = ollama::base_url() + std::string(path);
  req.timeouts.overall = limit;
  if (body) {
    req.headers.set("Content-Type", "application/json");
    req.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  auto res = co_await client->send(std::move(req));
  co_return res;
}

boost::asio::awaitable<std::optional<nlohmann::json>> json_of(http::ClientResponse& res) {
  auto text = co_await res.read_all(kAnswerCap);
  if (!text) co_return std::nullopt;
  auto value = http::parse_json(*text);
  if (value.is_discarded()) co_return std::nullopt;
  co_return value;
}

bool is_whole(const nlohmann::json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// "model_info": the first key in byte order ending with ".context_length" decides.
std::optional<std::uint32_t> max_context_of(const nlohmann::json& show) {
  auto info = show.find("model_info");
  if (info == show.end() || !info->is_object()) return std::nullopt;
  for (const auto& [key, value] : info->items()) {
    if (!std::string_view(key).ends_with(".context_length")) continue;
    if (!is_whole(value)) return std::nullopt;
    auto n = value.get<std::uint64_t>();
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
  }
  return std::nullopt;
}

bool can_think_of(const nlohmann::json& show) {
  auto caps = show.find("capabilities");
  if (caps == show.end() || !caps->is_array()) return false;
  for (const auto& c : *caps)
    if (c.is_string() && c.get<std::string>() == "thinking") return true;
  return false;
}

std::optional<std::uint64_t> weights_of(const nlohmann::json& tags, std::string_view name) {
  auto models = tags.find("models");
  if (models == tags.end() || !models->is_array()) return std::nullopt;
  for (const auto& m : *models) {
    if (!m.is_object()) continue;
    auto n = m.find("name");
    if (n == m.end() || !n->is_string() || !same_tag(n->get<std::string>(), name)) continue;
    auto size = m.find("size");
    if (size != m.end() && is_whole(*size)) return size->get<std::uint64_t>();
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<Info> model_info(ActiveModel& state, std::string name) {
  if (auto cached = state.cached_info(name)) co_return *cached;
  const auto& limits = state.limits();
  nlohmann::json show_body = {{"model", name}};
  auto asked = call("POST", "/api/show", std::move(show_body), limits.show);
  auto show = co_await std::move(asked);
  if (!show) co_return Info{};
  auto facts = co_await json_of(*show);
  // Only a 2xx answer says anything lasting: an error (model not pulled yet, runtime
  // busy) is asked again next time instead of being remembered as "no facts".
  if (!facts || !facts->is_object() || show->status() < 200 || show->status() > 299) co_return Info{};

  Info info;
  info.can_think = can_think_of(*facts);
  info.max_context = max_context_of(*facts);
  if (auto mi = facts->find("model_info"); mi != facts->end() && mi->is_object())
    info.layout = context_fit::KvLayout::from_model_info(*mi);
  auto listing = call("GET", "/api/tags", std::nullopt, limits.tags);
  auto tags = co_await std::move(listing);
  if (tags) {
    auto listed = co_await json_of(*tags);
    if (listed) info.weights = weights_of(*listed, name);
  }
  state.remember_info(name, info);
  co_return info;
}

boost::asio::awaitable<Result<void>> ActiveModel::apply() {
  if (applied()) co_return Result<void>{};
  // Waiting here is cancelled with the request that waits.
  auto guard = co_await prepare_lock.lock();
  if (applied()) co_return Result<void>{};
  // Taken before what is prepared is read, so a change meanwhile keeps the alias unprepared.
  auto generation = applied_generation();
  auto name = active();
  if (!name) co_return Result<void>{};
  auto facts = model_info(*this, *name);
  (void)co_await std::move(facts);
  refresh_gpu();
  auto settings = settings_for(*name);

  nlohmann::json unload = {{"model", kActiveAlias}, {"keep_alive", 0}};
  auto unloading = call("POST", "/api/generate", std::move(unload), limits().unload);
  (void)co_await std::move(unloading);

  nlohmann::json parameters = {{"num_ctx", settings.context_length}};
  if (settings.no_draft) parameters["draft_num_predict"] = 0;
  nlohmann::json create = {
      {"model", kActiveAlias}, {"from", *name}, {"parameters", std::move(parameters)}, {"stream", false}};
  auto creating = call("POST", "/api/create", std::move(create), limits().create);
  auto res = co_await std::move(creating);
  if (!res) co_return std::unexpected(fmt::format("Could not prepare {}: {}", *name, res.error()));
  if (res->status() < 200 || res->status() > 299) {
    auto text = co_await res->read_all(kAnswerCap);
    std::string body = text ? std::move(*text) : std::string();
    auto detail = ollama::error_of(body).value_or(body);
    co_return std::unexpected(fmt::format("Could not prepare {}: {}", *name, detail));
  }
  mark_applied_if(generation);
  co_return Result<void>{};
}

}  // namespace engine_core::active_model
