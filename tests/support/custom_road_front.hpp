#pragma once
// Stands in for the inference proxy's custom-endpoint road: POST /v1/<tail> with
// "x-engine-model: custom:<id>" goes to the custom-endpoint proxy with that endpoint.
// Also routes endpoint names to loopback fakes through the HTTP client's test seams.
// Header-only: for test binaries that link engine_lib, test_support_http and
// test_support_seams.
#include "anthropic/custom_proxy.hpp"

#include <fake_http_server.hpp>
#include <seams_from_environment.hpp>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace test_support {

struct CustomEndpointFixture {
  engine_core::active_model::CustomEndpoint target;
  std::optional<std::string> key;
};

inline engine_core::active_model::CustomEndpoint custom_endpoint(std::string base_url, bool anthropic,
                                                                 std::string model,
                                                                 std::optional<std::string> effort) {
  engine_core::active_model::CustomEndpoint e;
  e.id = "e";
  e.base_url = std::move(base_url);
  e.protocol = anthropic ? engine_core::active_model::Protocol::anthropic
                         : engine_core::active_model::Protocol::openai;
  e.model = std::move(model);
  e.effort = std::move(effort);
  return e;
}

struct CustomFront {
  std::shared_ptr<zorvelle_engine::api::AppState> state;
  std::map<std::string, CustomEndpointFixture> endpoints;
};

inline boost::asio::awaitable<http::Response> custom_front(CustomFront* f, http::Request req) {
  constexpr std::string_view prefix = "custom:";
  auto choice = std::string(req.headers.get("x-engine-model").value_or(""));
  auto it = choice.starts_with(prefix) ? f->endpoints.find(choice.substr(prefix.size())) : f->endpoints.end();
  if (it == f->endpoints.end() || !req.path.starts_with("/v1/"))
    co_return http::Response::text(400, "bad test request");
  if (req.read_body) {
    auto read = req.read_body(1 << 20);
    auto body = co_await std::move(read);
    if (!body) co_return http::Response::text(400, "unreadable body");
    req.body = std::move(*body);
  }
  std::optional<std::string> run;
  if (auto r = req.headers.get("x-engine-run")) run = std::string(*r);
  auto proxied =
      zorvelle_engine::api::proxy_custom_endpoint("hub", run, std::nullopt, std::nullopt, it->second.key,
                                                  f->state, req.path.substr(4), it->second.target, req.body);
  co_return co_await std::move(proxied);
}

// What endpoint names resolve to and which loopback port each address dials instead.
class TestNames {
 public:
  TestNames() { install_test_seams_from_environment(); }
  ~TestNames() {
    remove_name_seams();
    ::unsetenv(kHostsVariable);
    ::unsetenv(kDialVariable);
  }
  // `host` resolves to `ips` ("a" or "first>later"); the first address dials `fake`.
  void name(const std::string& host, const std::string& ips, const FakeHttpServer& fake) {
    hosts_ += host + "=" + ips + ";";
    ::setenv(kHostsVariable, hosts_.c_str(), 1);
    dial(ips.substr(0, ips.find('>')), fake.port(), fake);
  }
  // `ip`:`port` dials `fake` instead.
  void dial(const std::string& ip, std::uint16_t port, const FakeHttpServer& fake) {
    dials_ += ip + ":" + std::to_string(port) + "=127.0.0.1:" + std::to_string(fake.port()) + ";";
    ::setenv(kDialVariable, dials_.c_str(), 1);
  }

 private:
  std::string hosts_, dials_;
};

}  // namespace test_support
