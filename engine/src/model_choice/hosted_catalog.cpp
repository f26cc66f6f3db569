/*
 * Fetches the hosted model catalog from the backend and keeps it in a cache. fetch answers the
 * cached value while it is fresh; otherwise it downloads through ask, which normalises the answer
 * with from_answer, and stores the result with a freshness deadline that is long after a success
 * and short after a failure. The cache mutex is taken once to check and once to store, and is not
 * held during the download, so concurrent callers that find the cache stale each make their own
 * request and the last to finish wins.
 */
#include "model_choice/hosted_catalog.hpp"

#include <http/json.hpp>
#include <http/client.hpp>

namespace zorvelle_engine::hosted_catalog {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The catalog answer is small; anything larger is not one.
constexpr std::size_t kAnswerCap = 4 * 1024 * 1024;

asio::awaitable<std::optional<json>> ask(std::string url, std::chrono::milliseconds bound) {
  // A plain download that carries no credential: it may follow redirects.
  auto client =
      http::Client::builder().overall_timeout(bound).redirect(http::RedirectPolicy::unchecked()).build();
  if (!client) co_return std::nullopt;
  auto res = co_await client->get(std::move(url));
  // A transport failure, a status outside 2xx, an over-long body or invalid JSON all count as no
  // answer, which makes fetch keep the old catalog.
  if (!res || res->status() < 200 || res->status() > 299) co_return std::nullopt;
  auto text = co_await res->read_all(kAnswerCap);
  if (!text) co_return std::nullopt;
  auto value = http::parse_json(*text);
  if (value.is_discarded()) co_return std::nullopt;
  co_return from_answer(value);
}

}  // namespace

std::optional<json> entry(const json& element) {
  if (!element.is_object()) return std::nullopt;
  auto id = element.find("id");
  if (id == element.end() || !id->is_string()) return std::nullopt;
  json out = element;
  // The backend's object is kept whole, so any extra members it sends reach the app unchanged.
  out["choice"] = "zorvelle:" + id->get<std::string>();
  return out;
}

json from_answer(const json& answer) {
  auto models = json::array();
  bool open = false;
  if (answer.is_object()) {
    if (auto list = answer.find("models"); list != answer.end() && list->is_array())
      for (const auto& element : *list)
        if (auto e = entry(element)) models.push_back(std::move(*e));
    if (auto o = answer.find("open"); o != answer.end() && o->is_boolean()) open = o->get<bool>();
  }
  return json{{"models", std::move(models)}, {"open", open}};
}

asio::awaitable<json> fetch(Cache& cache, const platform::Clock& clock, std::string backend,
                            std::chrono::milliseconds bound) {
  {
    std::lock_guard g(cache.mu);
    // The steady clock is compared, so changes to the wall clock neither extend nor cut freshness.
    if (cache.entry && clock.steady_now() < cache.entry->fresh_until) co_return cache.entry->value;
  }
  while (!backend.empty() && backend.back() == '/') backend.pop_back();
  auto fetched = co_await ask(backend + "/models/hosted", bound);

  std::lock_guard g(cache.mu);
  auto now = clock.steady_now();
  if (fetched) {
    cache.entry = Cache::Entry{*fetched, now + kFreshAfterSuccess};
    co_return std::move(*fetched);
  }
  // A failure keeps the last good catalog in use, whatever its age.
  json kept = cache.entry ? cache.entry->value : json{{"models", json::array()}, {"open", false}};
  // A failure also sets a deadline, so the next minute of calls answers from the cache without
  // asking the backend again.
  cache.entry = Cache::Entry{kept, now + kFreshAfterFailure};
  co_return kept;
}

}  // namespace zorvelle_engine::hosted_catalog
