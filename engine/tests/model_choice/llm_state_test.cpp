// The shape of the LLM state for each kind of model choice, built against a fake runtime
// that must not be asked anything while the runtime counts as stopped.
#include "model_choice/llm_api/state.hpp"

#include <platform/secret_store.hpp>

#include <fake_http_server.hpp>
#include <fake_runtime.hpp>
#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
namespace am = engine_core::active_model;
using nlohmann::json;
using zorvelle_engine::llm_api::llm_state_from;

const std::string kModel = "qwen3.5:0.8b";  // in the built-in catalog

// A custom endpoint with id e1 and no key of its own. It never sets a protocol, yet the expected
// view carries "openai".
am::CustomEndpoint endpoint() {
  am::CustomEndpoint e;
  e.id = "e1";
  e.base_url = "https://api.example.com/v1";
  e.model = "gpt-x";
  e.context_length = 65536;
  return e;
}

// The built state, plus how many requests the fake runtime received while it was built.
struct Built {
  json state;
  std::size_t runtime_requests = 0;
};

// Builds the state of `saved` with the runtime counted as stopped.
Built build(const am::Saved& saved, std::optional<std::string> shared_key = std::nullopt) {
  // Every build gets a fresh home and a fresh fake runtime on the runtime port. Counting that
  // server's requests shows whether building the state asked the runtime anything.
  test_support::TempHome home;
  test_support::FakeHttpServer runtime(test_support::runtime_port());
  auto secrets = std::make_shared<platform::MemorySecretStore>();
  // The shared key is stored under the key service and shared account, even when it is empty. The
  // result of set is ignored.
  if (shared_key)
    (void)secrets->set(std::string(am::kKeyService), std::string(am::kSharedKeyAccount), *shared_key);
  am::Options options;
  options.dir = home.path();
  options.runtime_log = home.path() / "ollama.log";
  options.secrets = secrets;
  // The empty InfoMap leaves nothing cached about the model, which is why the local block has no
  // facts and no fit.
  auto model = std::make_shared<am::ActiveModel>(options, saved, am::InfoMap{});
  auto builtin = engine_core::catalog::parse_catalog(engine_core::catalog::builtin_catalog_text()).value();
  std::shared_ptr<engine_core::catalog::CatalogStore> catalog =
      engine_core::catalog::CatalogStore::with(builtin, std::nullopt, home.path() / "catalog.json");
  asio::io_context ctx;
  auto done = asio::co_spawn(ctx, llm_state_from(model, catalog, false), asio::use_future);
  ctx.run();
  // Requests are counted after the coroutine has finished and while the fake runtime is still
  // alive.
  return {done.get(), runtime.requests().size()};
}

// All three saved choices go through the same build. A custom source with no endpoint falls back
// to the local shape, but "source" stays "custom".
TEST(LlmState, ShapeFollowsTheChoice) {
  am::Saved none;

  am::Saved custom_on;
  custom_on.active = kModel;
  custom_on.source = am::Source::custom;
  custom_on.customs = {endpoint()};
  custom_on.active_custom = "e1";
  am::normalize_customs(custom_on);

  am::Saved custom_without;
  custom_without.active = kModel;
  custom_without.source = am::Source::custom;

  // The expected view of endpoint e1. It appears both as "custom" and as the single entry of
  // "customs".
  const json view = {{"id", "e1"},           {"baseUrl", "https://api.example.com/v1"},
                     {"model", "gpt-x"},     {"contextLength", 65536},
                     {"protocol", "openai"}, {"effort", nullptr},
                     {"hasKey", false},      {"inAccount", false}};
  // Stopped, with nothing cached: no facts, no fit, and the defaults of a model without an entry.
  const json local = {{"model", kModel},   {"contextLength", 32768}, {"savedContextLength", 32768},
                      {"thinking", false}, {"canThink", false},      {"maxContext", nullptr},
                      {"fit", nullptr},    {"overLimit", false},     {"revertedFrom", nullptr}};
  // With an endpoint active, the top-level model and contextLength come from the endpoint (gpt-x,
  // 65536), while "local" still holds the local block.
  json with_custom = {{"model", "gpt-x"},
                      {"contextLength", 65536},
                      {"thinking", false},
                      {"canThink", false},
                      {"maxContext", nullptr},
                      {"effort", nullptr},
                      {"source", "custom"},
                      {"alias", "zorvelle/active"},
                      {"local", local},
                      {"custom", view},
                      {"customs", {view}},
                      {"activeCustom", "e1"},
                      {"appDefaults", json::object()},
                      {"customAccess", nullptr},
                      {"inCatalog", true}};
  // The top level repeats the local fields and adds the common keys, with "local" nested as well.
  json local_copy = local;
  local_copy.update({{"source", "custom"},
                     {"alias", "zorvelle/active"},
                     {"local", local},
                     {"custom", nullptr},
                     {"customs", json::array()},
                     {"activeCustom", nullptr},
                     {"appDefaults", json::object()},
                     {"customAccess", nullptr},
                     {"inCatalog", true}});

  struct Case {
    const char* name;
    am::Saved saved;
    json expected;
  };
  // With no active model, "local" shrinks to a null model, and the top level has no contextLength
  // and no inCatalog.
  for (const auto& c : std::vector<Case>{
           {"no active model",
            none,
            {{"model", nullptr},
             {"source", "local"},
             {"alias", "zorvelle/active"},
             {"local", {{"model", nullptr}}},
             {"custom", nullptr},
             {"customs", json::array()},
             {"activeCustom", nullptr},
             {"appDefaults", json::object()},
             {"customAccess", nullptr}}},
           {"custom source with an endpoint", custom_on, with_custom},
           {"custom source without one", custom_without, local_copy},
       }) {
    auto built = build(c.saved);
    EXPECT_EQ(built.state, c.expected) << c.name << "\n" << built.state.dump(2);
    // None of the three cases may send a request to the runtime.
    EXPECT_EQ(built.runtime_requests, 0u) << c.name << ": a stopped runtime is not asked";
  }
}

// hasKey follows whether the shared entry holds a non-empty key: "sk-shared-secret" gives true and
// "" gives false. This holds for both the endpoint list and the active endpoint.
TEST(LlmState, HasKeyComesFromTheSharedEntryAndNeverTheKey) {
  am::Saved saved;
  saved.customs = {endpoint()};
  am::normalize_customs(saved);
  for (const auto& [stored, has] :
       std::vector<std::pair<std::string, bool>>{{"sk-shared-secret", true}, {"", false}}) {
    auto state = build(saved, stored).state;
    EXPECT_EQ(state["customs"][0]["hasKey"], has) << stored;
    EXPECT_EQ(state["custom"]["hasKey"], has) << stored;
    // find of an empty string matches at position 0 of any dump, so the leak check runs only for a
    // real key.
    if (!stored.empty()) {
      EXPECT_EQ(state.dump().find(stored), std::string::npos);
    }
  }
}

}  // namespace
