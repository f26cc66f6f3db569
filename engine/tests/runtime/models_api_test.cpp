// The model routes' use of the model choice, given the choice directly.
#include "runtime/models_api.hpp"

#include <engine_core/common/time.hpp>

#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace zorvelle_engine;
using engine_core::ollama::LocalModel;
using nlohmann::json;

// Builds a LocalModel with only the three fields the cases vary; a vram left empty is what the
// expected tables show as null.
LocalModel model(std::string name, bool loaded = false, std::optional<std::uint64_t> vram = std::nullopt) {
  LocalModel m;
  m.name = std::move(name);
  m.loaded = loaded;
  m.vram = vram;
  return m;
}

// Reduces model_entries output to a map from name to [active, loaded, vram, inCatalog], so each
// case compares just these four fields, while any extra listed entry still shows up as a mismatch.
json flags(const json& entries) {
  json out = json::object();
  for (const auto& e : entries)
    out[e["name"].get<std::string>()] = {e["active"], e["loaded"], e["vram"], e["inCatalog"]};
  return out;
}

// In the first case the active "qwen" matches the listed "qwen:latest", which then takes loaded
// and vram 99 from the loaded "zorvelle/active", and no "zorvelle/" name appears among the
// expected entries. In the third case, with nothing active, "qwen" borrows from neither the alias
// nor the loaded "zorvelle/s-qwen".
TEST(ModelEntries, TheActiveModelShowsLoadedThroughItsAlias) {
  // Catalog membership is any name starting with "qwen", so "gemma" reports inCatalog false.
  auto in_catalog = [](std::string_view name) { return name.starts_with("qwen"); };
  struct Case {
    const char* name;
    std::vector<LocalModel> models;
    std::optional<std::string> active;
    json expected;  // name -> [active, loaded, vram, inCatalog]
  } cases[] = {
      {"alias in memory",
       {model("qwen:latest"), model("zorvelle/active", true, 99), model("gemma", true, 5)},
       "qwen",
       {{"qwen:latest", {true, true, 99, true}}, {"gemma", {false, true, 5, false}}}},
      {"alias on disk only",
       {model("qwen"), model("zorvelle/active:latest")},
       "qwen:latest",
       {{"qwen", {true, false, nullptr, true}}}},
      {"no active model",
       {model("qwen"), model("zorvelle/active", true, 99), model("zorvelle/s-qwen", true, 1)},
       std::nullopt,
       {{"qwen", {false, false, nullptr, true}}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(flags(api::model_entries(c.models, c.active, in_catalog)), c.expected) << c.name;
}

// The targets are the name itself, then a "zorvelle/s-" name derived from it ("Qwen:latest" gives
// "zorvelle/s-qwen-latest"), and "zorvelle/active" only when the model matches the active one;
// here "Qwen:latest" matches "Qwen", while another active model or none adds no alias.
TEST(UnloadTargets, TheActiveAliasOnlyForTheActiveModel) {
  using V = std::vector<std::string>;
  EXPECT_EQ(api::unload_targets("Qwen:latest", "Qwen"),
            (V{"Qwen:latest", "zorvelle/s-qwen-latest", "zorvelle/active"}));
  EXPECT_EQ(api::unload_targets("qwen", "gemma"), (V{"qwen", "zorvelle/s-qwen"}));
  EXPECT_EQ(api::unload_targets("qwen", std::nullopt), (V{"qwen", "zorvelle/s-qwen"}));
}

TEST(DeletedActiveModel, IsForgottenAndAnnounced) {
  test_support::TempHome home;
  auto state =
      std::make_shared<api::AppState>(home.data_root() / "engine" / "clients",
                                      lifecycle::Lifecycle::create(std::nullopt), engine_core::now_ms(), 0);
  // One receiver serves every case, so a stray event left by one case would show up in a later
  // one.
  auto events = state->events.subscribe();
  struct Case {
    const char* deleted;
    std::optional<std::string> active;
    bool changed;
  } cases[] = {{"qwen:latest", "qwen", true}, {"gemma", "qwen", false}, {"qwen", std::nullopt, false}};
  for (const auto& c : cases) {
    std::vector<std::string> forgotten;
    // The forget callback records what the code asked to forget, and the coroutine's result is the
    // data the test expects on llm.changed.
    api::ModelChoice choice{c.active, [&](std::string_view n) { forgotten.emplace_back(n); },
                            []() -> asio::awaitable<json> {
                              co_return json{{"active", nullptr}};
                            }};
    asio::io_context ctx;
    asio::co_spawn(ctx, api::settle_deleted_active(state, c.deleted, choice), asio::detached);
    ctx.run();
    EXPECT_EQ(forgotten, c.changed ? std::vector<std::string>{c.deleted} : std::vector<std::string>{})
        << c.deleted;
    auto e = events.try_recv();
    EXPECT_EQ(e.has_value(), c.changed) << c.deleted;
    if (c.changed && e) {
      auto* ev = engine_core::events::event_of(*e);
      ASSERT_NE(ev, nullptr);
      EXPECT_EQ(ev->kind, "llm.changed");
      EXPECT_EQ(ev->data, (json{{"active", nullptr}}));
    }
  }
}

}  // namespace
