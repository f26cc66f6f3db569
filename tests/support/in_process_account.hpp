#pragma once
// For in-process tests of engine handlers: runs one coroutine to its end on a context of its
// own, and signs an engine state in the way the browser would, through its own sign-in routes
// and the fake sign-in service it was built against (FakeSignIn accepts any code).
#include "host/account_routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace test_support {

template <class T>
T run_to_end(boost::asio::awaitable<T> coro) {
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, std::move(coro), boost::asio::use_future);
  ctx.run();
  return fut.get();
}

// Whether the account says it is signed in afterwards.
inline bool sign_in_in_process(const std::shared_ptr<zorvelle_engine::api::AppState>& state) {
  namespace api = zorvelle_engine::api;
  http::Request begin;
  begin.method = "POST";
  auto url = nlohmann::json::parse(run_to_end(api::sign_in(state, begin)).body)["url"].get<std::string>();
  auto at = url.find("&state=") + 7;
  http::Request back;
  back.query = "code=c1&state=" + url.substr(at, url.find('&', at) - at);
  run_to_end(api::auth_callback(state, back));
  return state->account.signed_in();
}

}  // namespace test_support
