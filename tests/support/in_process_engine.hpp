#pragma once
// Driving engine code inside the test process: a coroutine run to its end on a context of
// its own, and the sign-in flow through the account routes against a fake sign-in service.
// Header-only: only test binaries that link engine_lib include it.
#include "fake_sign_in.hpp"
#include "run_to_end.hpp"
#include "temp_home.hpp"
#include "host/account_routes.hpp"
#include "host/app_state.hpp"

#include <engine_core/common/time.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace test_support {

// An engine state with its files under `home` and its account at `fake` (sign-in service
// and backend). The caller trusts the fake's CA and installs a secret store.
inline std::shared_ptr<zorvelle_engine::api::AppState> state_with_account_at(const FakeSignIn& fake,
                                                                             const TempHome& home) {
  engine_core::account::AuthConfig auth{fake.domain(), "cid", "https://api.test", fake.backend() + "/",
                                        "https://portal.test"};
  return std::make_shared<zorvelle_engine::api::AppState>(
      home.data_root() / "engine" / "clients", zorvelle_engine::lifecycle::Lifecycle::create(std::nullopt),
      engine_core::now_ms(), 4321, auth,
      engine_core::account::Account::Options{home.path() / "account.json", nullptr});
}

// An engine state with its files under `home`, signed in on this computer as `user` (no
// sign-in service: the account file is written as a finished sign-in leaves it).
inline std::shared_ptr<zorvelle_engine::api::AppState> state_signed_in_as(const TempHome& home,
                                                                          std::string user,
                                                                          std::string name) {
  engine_core::account::Stored signed_in;
  signed_in.profile =
      engine_core::account::Profile{std::move(user), std::move(name), std::nullopt, std::nullopt};
  write_file(home.data_root() / "engine" / "account.json", engine_core::account::stored_text(signed_in));
  return std::make_shared<zorvelle_engine::api::AppState>(
      home.data_root() / "engine" / "clients", zorvelle_engine::lifecycle::Lifecycle::create(std::nullopt),
      engine_core::now_ms(), 0);
}

// Begins a sign-in and answers its callback with code "c1", as the browser would; whether
// the account is signed in afterwards.
inline bool sign_in_in_process(const std::shared_ptr<zorvelle_engine::api::AppState>& state) {
  http::Request begin;
  begin.method = "POST";
  auto url = nlohmann::json::parse(run_to_end(zorvelle_engine::api::sign_in(state, begin)).body)["url"]
                 .get<std::string>();
  auto at = url.find("&state=") + 7;
  http::Request back;
  back.query = "code=c1&state=" + url.substr(at, url.find('&', at) - at);
  run_to_end(zorvelle_engine::api::auth_callback(state, back));
  return state->account.signed_in();
}

}  // namespace test_support
