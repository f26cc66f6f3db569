#include "store_fixture.hpp"

#include <engine_core/common/time.hpp>

using namespace memory_test;
using memory::Kind;
using memory::RecallQuery;

namespace {

std::vector<std::string> ids(const memory::RecallResult& r) {
  std::vector<std::string> out;
  for (const auto& x : r.items) out.push_back(x.item.id);
  return out;
}

std::vector<std::pair<std::string, std::string>> drops(const memory::RecallResult& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& d : r.dropped) out.emplace_back(d.id, d.reason);
  return out;
}

class RecallTest : public StoreTest {
 protected:
  memory::RecallResult recall(RecallQuery q) {
    auto r = store_->recall(q);
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }
  memory::Item user_item(std::string content, int importance = 3, std::string type = "user") {
    auto n = item(std::move(type), std::move(content));
    n.importance = static_cast<std::uint8_t>(importance);
    return remember(std::move(n));
  }
};

}  // namespace

TEST(SearchTerms, WordsLowerCasedWithoutStopWordsShortWordsOrRepeats) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"How do we deploy the app?", {"deploy", "app"}},
      {"Nasıl bir İŞ için mı, MI mi?", {"i̇ş"}},
      {"Ab ab AB x 7 42 snake_case-name", {"ab", "42", "snake_case", "name"}},
      {"Größe über δοκιμή 日本", {"größe", "über", "δοκιμή", "日本"}},
      {"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14",
       {"w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9", "w10", "w11", "w12"}},
      {"the and a \"\" !!", {}},
  };
  for (const auto& [text, terms] : cases) EXPECT_EQ(memory::search_terms(text), terms) << text;
}

TEST(MatchQuery, QuotedPrefixPhrasesJoinedByOr) {
  EXPECT_EQ(memory::match_query({"deploy", "app"}), "\"deploy\"* OR \"app\"*");
  EXPECT_EQ(memory::match_query({"a\"b\""}), "\"ab\"*");
  EXPECT_EQ(memory::match_query({}), "");
}

TEST(RecallScore, MixesRelevanceImportanceFreshnessAndUse) {
  const std::int64_t now = 1'700'000'000'000;
  const std::int64_t day = 86'400'000;
  struct Case {
    double relevance;
    std::int64_t age;
    std::int64_t uses;
    double score;
  };
  const std::vector<Case> cases = {
      {1, 0, 0, 0.89}, {1, 45 * day, 0, 0.795}, {1, 0, 1000, 0.94}, {0, 0, 0, 0.24}, {1, -day, 0, 0.89}};
  for (const auto& c : cases) {
    memory::Item item;
    item.importance = 3;
    item.updated_at = now - c.age;
    item.uses = c.uses;
    EXPECT_EQ(memory::recall_score(c.relevance, item, now), c.score) << c.age << " " << c.uses;
  }
}

TEST_F(RecallTest, QueryMatchesOnlyThroughItsTermsAsPrefixes) {
  auto deploy = user_item("Deployment runs through make ship");
  auto app = user_item("The application builds with cmake");
  user_item("How we do things here");
  auto r = recall({.query = "How do we deploy the app?"});
  auto got = ids(r);
  std::sort(got.begin(), got.end());
  auto want = std::vector<std::string>{deploy.id, app.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(r.items[0].score, 0.89);
}

TEST_F(RecallTest, LimitAndBudgetBoundsAndDefaults) {
  for (int i = 0; i < 25; ++i) user_item("fact " + std::to_string(i));
  struct Case {
    std::optional<std::uint64_t> limit, budget;
    std::size_t returned;
    std::uint64_t effective_budget;
  };
  const std::vector<Case> cases = {{std::nullopt, std::nullopt, 8, 600},
                                   {0, std::nullopt, 1, 600},
                                   {100, 4000, 20, 4000},
                                   {100, 100000, 20, 4000},
                                   {100, 10, 6, 50}};
  for (const auto& c : cases) {
    auto r = recall({.limit = c.limit, .budget_tokens = c.budget});
    EXPECT_EQ(r.items.size(), c.returned);
    EXPECT_EQ(r.budget_tokens, c.effective_budget);
    EXPECT_EQ(r.used_tokens, c.returned * 8);  // "fact NN" costs ceil(7 / 4) + 6
  }
}

TEST_F(RecallTest, WalkDropsOverBudgetButGoesOnAndDropsPastTheLimit) {
  auto big = user_item(repeat("b", 200), 5);
  auto small = user_item(repeat("s", 40), 1);
  auto r = recall({.budget_tokens = 50});
  EXPECT_EQ(ids(r), std::vector<std::string>{small.id});
  EXPECT_EQ(drops(r), (std::vector<std::pair<std::string, std::string>>{{big.id, "budget"}}));
  EXPECT_EQ(r.used_tokens, 16u);

  std::vector<std::string> all;
  for (int i = 0; i < 3; ++i) all.push_back(user_item("more " + std::to_string(i), 4).id);
  auto limited = recall({.limit = 2});
  EXPECT_EQ(limited.items.size(), 2u);
  ASSERT_EQ(limited.dropped.size(), 3u);
  for (const auto& d : limited.dropped) EXPECT_EQ(d.reason, "limit");
}

TEST_F(RecallTest, KindsProjectsSupersededAndUseCounts) {
  auto project = (dir_ / "proj").string();
  fs::create_directories(project);
  auto skill = user_item("skill recipe", 3, "skill");
  auto user = user_item("user preference");
  auto old = remember(item("project", "old rule", project));
  auto fresh_item = item("project", "new rule", project);
  fresh_item.supersedes = old.id;
  auto fresh = remember(fresh_item);

  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(ids(recall({.types = {"skill"}})), std::vector<std::string>{skill.id});
  EXPECT_EQ(sorted(ids(recall({.types = {"skills"}}))), sorted({skill.id, user.id}));
  EXPECT_EQ(sorted(ids(recall({.project = "proj"}))), sorted({skill.id, user.id}));
  EXPECT_EQ(sorted(ids(recall({.project = project}))), sorted({skill.id, user.id, fresh.id}));
  EXPECT_EQ(sorted(ids(recall({.query = "rule", .project = project}))), std::vector<std::string>{fresh.id});

  const auto before = engine_core::now_ms();
  auto first = recall({.query = "preference"});
  ASSERT_EQ(first.items.size(), 1u);
  const auto uses = first.items[0].item.uses;
  auto second = recall({.query = "preference"});
  EXPECT_EQ(second.items[0].item.uses, uses + 1);
  ASSERT_TRUE(second.items[0].item.last_used_at);
  EXPECT_GE(static_cast<std::uint64_t>(*second.items[0].item.last_used_at), before);
  EXPECT_EQ(store_->get(user.id)->uses, uses + 2);
}

TEST_F(RecallTest, NothingFoundIsAnEmptyAnswer) {
  user_item("something else");
  auto r = recall({.query = "zebra"});
  EXPECT_TRUE(r.items.empty());
  EXPECT_TRUE(r.dropped.empty());
  EXPECT_EQ(r.budget_tokens, 600u);
  EXPECT_EQ(r.used_tokens, 0u);
}
