/*
 * Checks the price list that usage_api builds: its metadata, its rows in fixed order, and how each
 * row looks. Members a row lacks are still present as null rather than left out. Prices are always
 * floating-point numbers, while a long-context threshold stays an integer.
 */
#include "usage/usage_api.hpp"

#include <gtest/gtest.h>

using nlohmann::json;
using zorvelle_engine::usage_api::price_list;

namespace {
// Finds a row by id, or throws with that id so a failed lookup names the missing row.
const json& row(const json& list, std::string_view id) {
  for (const auto& r : list.at("prices"))
    if (r.at("id") == id) return r;
  throw std::runtime_error("no row " + std::string(id));
}
}  // namespace

TEST(PriceList, PublishesTheTableInOrderWithNullsWhereAbsent) {
  auto list = price_list();
  EXPECT_EQ(list.at("asOf"), "2026-10-27");
  EXPECT_EQ(list.at("bedrockRegional"), 1.1);
  const auto& prices = list.at("prices");
  // There are 38 rows, with fixed first and last entries, so order is part of what is published.
  ASSERT_EQ(prices.size(), 38u);
  EXPECT_EQ(prices.front().at("id"), "claude-fable-5-1");
  EXPECT_EQ(prices.back().at("id"), "gpt-oss-120b");

  EXPECT_EQ(row(list, "claude-haiku-5-5"),
            json::parse(R"({"id":"claude-haiku-5-5","provider":"Anthropic","name":"Claude Haiku 5.5",
              "input":0.1,"output":0.5,"cacheRead":0.01,"cacheWrite":0.125,
              "longContext":{"threshold":100000,"input":0.5,"output":2.5},
              "source":"https://www.anthropic.com/pricing",
              "note":"Prompts up to 100K tokens. Longer prompts cost $0.50 in / $2.50 out."})"));
  const auto& lite = row(list, "gemini-3.5-flash-lite");
  // Absent cache, long-context and note members appear as null, never omitted.
  EXPECT_EQ(lite.at("cacheRead"), nullptr);
  EXPECT_EQ(lite.at("cacheWrite"), nullptr);
  EXPECT_EQ(lite.at("longContext"), nullptr);
  EXPECT_EQ(lite.at("note"), nullptr);

  // Prices are floating-point numbers even when whole; the threshold is an integer.
  const auto& fable = prices.front();
  // A dump of "10.0" rather than "10" shows the price is stored as a float.
  EXPECT_EQ(fable.at("input").dump(), "10.0");
  EXPECT_TRUE(row(list, "grok-4.7").at("longContext").at("threshold").is_number_integer());
}
