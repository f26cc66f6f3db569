/*
 * Tests the price table and cost rules: lookup_key turns model names from platforms and providers
 * into table keys and reports any Bedrock region prefix; PRICES is checked for size, uniqueness
 * and self-lookup; is_bedrock_host decides which base URLs count as Bedrock; cost_micros combines
 * all three with usage counts into a cost in micros, or nullopt for unknown models. Each table
 * names its expectations case by case.
 */
#include <engine_core/usage/prices.hpp>

#include <gtest/gtest.h>

#include <set>

namespace prices = engine_core::prices;
using engine_core::usage::Counts;

namespace {
// A regional Bedrock runtime endpoint that is_bedrock_host accepts, and an OpenAI base used where
// no Bedrock surcharge should apply.
const char* kBedrock = "https://bedrock-runtime.us-east-1.amazonaws.com";
const char* kOpenAi = "https://api.openai.com/v1";
}  // namespace

// Region is nullopt or the prefix with its dot. Names are trimmed and lowercased and any
// "custom:.../" part is dropped. A tag after ":" is dropped, and when the tag is all digits a
// trailing "-N" or "-vN" goes too: "model-3:7" gives "model", but "model-v:1" keeps "-v".
TEST(Prices, LookupKeyNormalisesPlatformAndProviderSpellings) {
  struct Case {
    const char* model;
    const char* key;
    std::optional<std::string> region;
  } cases[] = {
      {"us.anthropic.claude-sonnet-4-6-v1:0", "claude-sonnet-4-6", "us."},
      {"claude-haiku-4-5-20251001", "claude-haiku-4-5", std::nullopt},
      {"custom:team/Claude-Opus-4-7", "claude-opus-4-7", std::nullopt},
      {"qwen.qwen3-coder-30b-a3b-v1:0", "qwen3-coder-30b-a3b", std::nullopt},
      {"moonshotai.kimi-k2.5", "kimi-k2.5", std::nullopt},
      {"global.anthropic.claude-opus-4-7", "claude-opus-4-7", "global."},
      {"deepseek.v3.2-v1:0", "deepseek-v3.2", std::nullopt},
      {"openai.gpt-oss-120b-1:0", "gpt-oss-120b", std::nullopt},
      {"us-gov.anthropic.claude-sonnet-4-6-v1:0", "claude-sonnet-4-6", "us-gov."},
      {"  GPT-6-Astra\t", "gpt-6-astra", std::nullopt},
      {"llama3:8b", "llama3", std::nullopt},
      {"gpt-6-astra-2026-05-01", "gpt-6-astra-2026-05-01", std::nullopt},
      {"model-3:latest", "model-3", std::nullopt},  // the tag is not numeric: the "-3" stays
      {"model-3:7", "model", std::nullopt},
      {"model-v:1", "model-v", std::nullopt},
  };
  for (const auto& c : cases) {
    auto k = prices::lookup_key(c.model);
    EXPECT_EQ(k.key, c.key) << c.model;
    EXPECT_EQ(k.region, c.region) << c.model;
  }
}

TEST(Prices, TableHas38UniqueRowsEachReachableByItsOwnId) {
  std::set<std::string_view> ids;
  for (const auto& p : prices::PRICES) {
    // insert().second is false on a duplicate. Looking up each id gives itself, so ids are already
    // in normal form.
    EXPECT_TRUE(ids.insert(p.id).second) << p.id;
    EXPECT_EQ(prices::lookup_key(p.id).key, p.id);
    EXPECT_GT(p.input, 0);
    EXPECT_FALSE(p.source.empty());
  }
  EXPECT_EQ(ids.size(), 38u);
}

// Only https URLs whose host is a Bedrock runtime or mantle endpoint pass, in any case; plain
// "bedrock.", a look-alike suffix and a URL without a scheme fail.
TEST(Prices, BedrockHosts) {
  struct Case {
    const char* url;
    bool bedrock;
  } cases[] = {
      {"https://bedrock-runtime.us-east-1.amazonaws.com", true},
      {"https://BEDROCK-runtime.eu-west-1.AmazonAWS.com/v1/", true},
      {"https://bedrock-mantle.us-east-1.api.aws/v1", true},
      {"https://bedrock.us-east-1.amazonaws.com", false},
      {"https://runtime.bedrock-x.amazonaws.com", false},
      {"https://bedrock-runtime.us-east-1.amazonaws.com.example.com", false},
      {"https://api.anthropic.com", false},
      {"bedrock-runtime.us-east-1.amazonaws.com", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(prices::is_bedrock_host(c.url), c.bedrock) << c.url;
}

// From the shown cases, claude-sonnet-4-6 input costs 3 micros a token (1,000,000 input gives
// 3,000,000), so the first case's 100,000 output tokens make up the other 1,500,000. One input
// token gives 3, not 0. The Bedrock regional and unprefixed profiles come to 3,300,000 (10% more),
// while the same prefix on the OpenAI host stays at 3,000,000. Unknown models give nullopt, and
// UINT64_MAX output saturates instead of wrapping.
TEST(Prices, CostOfAReply) {
  struct Case {
    const char* model;
    const char* base;
    Counts counts;
    std::optional<std::uint64_t> micros;
  } cases[] = {
      {"claude-sonnet-4-6", kOpenAi, {.input = 1'000'000, .output = 100'000}, 4'500'000},
      {"claude-sonnet-4-6",
       kOpenAi,
       {.input = 100'000, .output = 2'000, .cache_read = 80'000, .cache_write = 10'000},
       121'500},
      // Long context only above the threshold, and it lifts the cache prices by the same ratio.
      {"claude-haiku-5-5", kOpenAi, {.input = 150'000, .output = 1'000, .cache_read = 50'000}, 55'000},
      {"claude-haiku-5-5", kOpenAi, {.input = 100'000, .output = 1'000, .cache_read = 50'000}, 6'000},
      // No cache prices: cached input costs the (long-context) input price.
      {"gpt-6-astra", kOpenAi, {.input = 300'000, .output = 1'000, .cache_read = 100'000}, 6'075'000},
      // Bedrock's regional profiles cost 10% more; global ones and other hosts do not.
      {"us.anthropic.claude-sonnet-4-6-v1:0", kBedrock, {.input = 1'000'000}, 3'300'000},
      {"global.anthropic.claude-sonnet-4-6-v1:0", kBedrock, {.input = 1'000'000}, 3'000'000},
      {"anthropic.claude-sonnet-4-6-v1:0", kBedrock, {.input = 1'000'000}, 3'300'000},
      {"openai.gpt-oss-120b-1:0", kBedrock, {.input = 1'000'000}, 150'000},
      {"us.anthropic.claude-sonnet-4-6-v1:0", kOpenAi, {.input = 1'000'000}, 3'000'000},
      {"gpt-6-astra-2026-05-01", kOpenAi, {.input = 1'000}, std::nullopt},
      {"llama3:8b", kOpenAi, {.input = 1'000}, std::nullopt},
      {"claude-sonnet-4-6", kOpenAi, {.input = 1}, 3},
      // Counts that break the invariants are split without underflow.
      {"claude-sonnet-4-6", kOpenAi, {.input = 10, .cache_read = 8, .cache_write = 8}, 10},
      {"claude-sonnet-4-6", kOpenAi, {.output = UINT64_MAX}, UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(prices::cost_micros(c.model, c.base, c.counts), c.micros) << c.model;
}
