#pragma once
// Engine state signed in for in-process engine tests (they link the engine library), through the account routes and a fake
// sign-in service that accepts any code.
#include "host/account_routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace test_support {

// Runs `coro` and whatever it starts to the end on a context of its own.
template <class T>
T run_to_end(boost::asio::awaitable<T> coro) {
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, std::move(coro), boost::asio::use_future);
  ctx.run();
  return fut.get();
}

// Begins a sign-in and answers its callback, as the browser would.
inline void sign_in(const std::shared_ptr<zorvelle_engine::api::AppState>& state) {
  namespace api = zorvelle_engine::api;
  http::Request begin;
  begin.method = "POST";
  auto url = nlohmann::json::parse(run_to_end(api::sign_in(state, begin)).body)["url"].get<std::string>();
  auto at = url.find("&state=") + 7;
  http::Request back;
  back.query = "code=c1&state=" + url.substr(at, url.find('&', at) - at);
  run_to_end(api::auth_callback(state, back));
  ASSERT_TRUE(state->account.signed_in());
}

}  // namespace test_support
