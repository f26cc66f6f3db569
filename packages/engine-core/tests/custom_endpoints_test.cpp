// Custom endpoints: the address check against a scripted name service, the endpoint keys
// in the keychain, and the account's access answers.
#include <engine_core/active_model/address_check.hpp>
#include <engine_core/active_model/rules.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace asio = boost::asio;
namespace am = engine_core::active_model;

namespace {

// Drives one coroutine to its end on a private io_context: co_spawn with use_future hands back a
// future, ctx.run() returns once nothing is left to run, and fut.get() gives the result or
// rethrows what the coroutine threw.
template <class T>
T run(asio::awaitable<T> coro) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(coro), asio::use_future);
  ctx.run();
  return fut.get();
}

// Answers from a table and records what it was asked ("host:port").
struct ScriptedResolver {
  // Keyed by host name alone, so the port asked with never changes the answer; a host missing from
  // the table gets the "Name or service not known" error.
  std::map<std::string, am::Result<std::vector<std::string>>> answers;
  // A shared pointer so that every resolver made by fn() appends to this one list, which the tests
  // read afterwards; the answer table, by contrast, is copied into each lambda when fn() runs.
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

  am::HostResolver fn() const {
    return [answers = answers, asked = asked](const std::string& host, std::uint16_t port) {
      asked->push_back(host + ":" + std::to_string(port));
      auto it = answers.find(host);
      if (it == answers.end())
        return am::Result<std::vector<std::string>>(std::unexpected("Name or service not known"));
      return it->second;
    };
  }
};

std::string advice() { return am::normalize_base_url("https://localhost").error(); }

}  // namespace

TEST(AddressCheck, RefusesTheFirstNonPublicAddressInTheResolversOrder) {
  ScriptedResolver dns;
  dns.answers = {
      {"api.provider.com", std::vector<std::string>{"93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946"}},
      {"mixed.provider.com", std::vector<std::string>{"93.184.216.34", "10.0.0.5", "127.0.0.1"}},
      {"loop.provider.com", std::vector<std::string>{"127.0.0.1"}},
      {"mapped.provider.com", std::vector<std::string>{"::ffff:192.168.1.1"}},
      {"v6.provider.com", std::vector<std::string>{"0:0:0:0:0:0:0:1"}},
      {"empty.provider.com", std::vector<std::string>{}},
  };
  struct Case {
    const char* address;
    std::string error;  // empty: passes
  } cases[] = {
      {"https://api.provider.com/v1", ""},
      {"https://empty.provider.com", ""},
      {"https://mixed.provider.com/v1",
       "mixed.provider.com points to a local or network address (10.0.0.5). " + advice()},
      {"https://loop.provider.com",
       "loop.provider.com points to a local or network address (127.0.0.1). " + advice()},
      {"https://mapped.provider.com",
       "mapped.provider.com points to a local or network address (::ffff:192.168.1.1). " + advice()},
      {"https://v6.provider.com", "v6.provider.com points to a local or network address (::1). " + advice()},
      {"https://nowhere.provider.com", "Could not find nowhere.provider.com: Name or service not known"},
      {"http://api.provider.com", am::normalize_base_url("http://api.provider.com").error()},
      {"https://10.0.0.5/v1", am::normalize_base_url("https://10.0.0.5").error()},
      {"https://localhost", advice()},
  };
  for (const auto& c : cases) {
    auto out = run(am::check_endpoint_host(c.address, dns.fn()));
    // `out ? "" : out.error()` turns a pass into the empty string, so one comparison covers both
    // passes and refusals.
    EXPECT_EQ(out ? "" : out.error(), c.error) << c.address;
  }
  // Addresses refused by their text never reach the name service.
  for (const auto& asked : *dns.asked) {
    // Neither refused literal may show up in any host:port the resolver was asked for.
    EXPECT_EQ(asked.find("10.0.0.5"), std::string::npos);
    EXPECT_EQ(asked.find("localhost"), std::string::npos);
  }
}

TEST(AddressCheck, TypedAndNormalFormsLeadToTheSameHostPortAndAddresses) {
  ScriptedResolver dns;
  dns.answers = {{"api.provider.com", std::vector<std::string>{"93.184.216.34"}}};
  // The typed form has spaces, an upper-case host, a port and trailing slashes: base_url drops the
  // spaces and slashes but keeps the host's case, while host is lower-cased and the port comes
  // from the URL.
  auto typed = run(am::check_endpoint_host("  https://API.Provider.com:8443/v1// ", dns.fn()));
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(typed->base_url, "https://API.Provider.com:8443/v1");
  EXPECT_EQ(typed->host, "api.provider.com");
  EXPECT_EQ(typed->port, 8443);
  EXPECT_EQ(typed->addresses, std::vector<std::string>{"93.184.216.34"});
  auto again = run(am::check_endpoint_host(typed->base_url, dns.fn()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->host, typed->host);
  EXPECT_EQ(again->port, typed->port);
  auto plain = run(am::check_endpoint_host("https://api.provider.com", dns.fn()));
  ASSERT_TRUE(plain);
  // Both lookups of the typed and the normal form ask for the lower-cased host on 8443; plain
  // https with no port asks for 443.
  EXPECT_EQ(*dns.asked, (std::vector<std::string>{"api.provider.com:8443", "api.provider.com:8443",
                                                  "api.provider.com:443"}));
}
