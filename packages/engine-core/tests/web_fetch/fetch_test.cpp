// What decides a fetch before any connection: the outgoing-host guard and the name service
// (scripted here; the pages themselves are read in the black-box tests).
#include <engine_core/common/net.hpp>
#include <engine_core/web_fetch/web_fetch.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace {

namespace asio = boost::asio;
using namespace engine_core::web_fetch;

// Runs one fetch coroutine to the end on its own io_context; get() rethrows anything the coroutine
// threw.
std::expected<Page, Refusal> run(std::string url, FetchOptions options) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, fetch(std::move(url), std::move(options)), asio::use_future);
  ctx.run();
  return fut.get();
}

TEST(WebFetch, TheGuardAndTheNameServiceDecideFirst) {
  // Shared, so every copy of the resolver records into one list.
  auto asked = std::make_shared<std::vector<std::string>>();
  FetchOptions options;
  options.resolver = [asked](const std::string& host,
                             std::uint16_t port) -> std::expected<std::vector<std::string>, std::string> {
    asked->push_back(host + ":" + std::to_string(port));
    if (host == "empty.example") return std::vector<std::string>{};
    return std::unexpected(std::string("no such name"));
  };
  // Asked for the name without its trailing dots, with the address's port.
  auto empty = run("http://Empty.Example.:8080/x", options);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, "fetch_failed");
  EXPECT_EQ(empty.error().message, "Could not find empty.example.");
  // The https default port 443 is passed, and the resolver's message is appended.
  auto unknown = run("https://nowhere.example/", options);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Could not find nowhere.example: no such name");
  EXPECT_EQ(*asked, (std::vector<std::string>{"empty.example:8080", "nowhere.example:443"}));

  // The policy is process-wide, so it is cleared before any assertion can stop the test.
  engine_core::net::set_host_policy([](std::string_view host) { return host != "denied.example"; });
  auto denied = run("https://denied.example/", options);
  engine_core::net::set_host_policy({});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, "blocked");
  EXPECT_EQ(denied.error().message,
            "This app does not connect to denied.example. The connection was blocked.");
  // Still two lookups: the denied host never reached the resolver.
  EXPECT_EQ(asked->size(), 2u) << "a guarded host is never looked up";
}

}  // namespace
