#include <engine_core/host/account.hpp>

#include <gtest/gtest.h>

#include <map>

namespace {

using engine_core::account::AuthConfig;
using engine_core::account::config_value;

TEST(AuthConfig, EachValueFallsBackOrIsTrimmed) {
  struct Case {
    std::optional<std::string> raw;
    std::string want;
  } cases[] = {
      {std::nullopt, "dflt"},
      {"", "dflt"},
      {"   ", "dflt"},
      {"\xff", "dflt"},  // not UTF-8
      {"/", ""},         // blank test comes before the slashes go
      {" https://b.test// ", "https://b.test"},
      {"\xE3\x80\x80https://c.test/\t", "https://c.test"},  // Unicode white space
      {"https://d.test/a/", "https://d.test/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<unset>"));
    EXPECT_EQ(config_value(c.raw, "dflt"), c.want);
  }
}

TEST(AuthConfig, ReadsEachVariableIntoItsField) {
  std::map<std::string, std::string> env = {
      {"ZORVELLE_AUTH0_DOMAIN", "auth.test"},     {"ZORVELLE_AUTH0_CLIENT_ID", "cid"},
      {"ZORVELLE_AUTH0_AUDIENCE", "https://aud"}, {"ZORVELLE_BACKEND_URL", "https://backend/"},
      {"ZORVELLE_PORTAL_URL", "https://portal"},
  };
  auto set = AuthConfig::load_from([&](const char* n) -> std::optional<std::string> {
    auto it = env.find(n);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  });
  EXPECT_EQ(set.domain, "auth.test");
  EXPECT_EQ(set.client_id, "cid");
  EXPECT_EQ(set.audience, "https://aud");
  // The trailing slash on the backend URL is stripped, just as config_value does for a single
  // value.
  EXPECT_EQ(set.backend_url, "https://backend");
  EXPECT_EQ(set.portal_url, "https://portal");

  auto defaults = AuthConfig::load_from([](const char*) { return std::optional<std::string>(); });
  EXPECT_EQ(defaults.client_id, "Rb2kQw9TzNp4XsVd8YcLm3Hf6GjEu1Aa");
  EXPECT_EQ(defaults.backend_url, engine_core::account::kDefaultBackendUrl);
}

}  // namespace
