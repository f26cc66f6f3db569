// The notification switches and the setup state as read from their files: a whole record
// or the defaults, never a part of one.
#include "notify/notify_api.hpp"
#include "setup/setup_api.hpp"

#include <engine_core/common/time.hpp>

#include <in_process_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace zorvelle_engine;

// The default switches, in the key order prefs_json writes them.
const std::string kDefaults =
    R"({"enabled":true,"questions":true,"finished":true,"problems":true,"updates":true,"whenFocused":false})";

// Every test gets its own temp folder, removed when the fixture is destroyed. with() overwrites
// the same settings file and returns its path.
class SettingsFiles : public ::testing::Test {
 protected:
  ~SettingsFiles() override { fs::remove_all(dir_); }
  fs::path with(const std::string& text) const {
    test_support::write_file(file_, text);
    return file_;
  }
  fs::path dir_ = test_support::make_temp_dir();
  fs::path file_ = dir_ / "settings.json";
};

// Known keys must hold booleans; missing ones take their defaults and unknown keys like "other"
// are ignored. Truncated text, a duplicate key, a non-boolean value, trailing text, a non-object,
// an empty file or a missing file all give the full defaults, never a partly read record.
TEST_F(SettingsFiles, NotificationsReadWholeOrAsDefaults) {
  struct Case {
    std::string file;
    std::string read;
  };
  const Case cases[] = {
      {R"({"enabled":false})",
       R"({"enabled":false,"questions":true,"finished":true,"problems":true,"updates":true,"whenFocused":false})"},
      {R"({"whenFocused":true,"updates":false,"other":[1]})",
       R"({"enabled":true,"questions":true,"finished":true,"problems":true,"updates":false,"whenFocused":true})"},
      {R"({"enabled":false,"questions":)", kDefaults},
      {R"({"enabled":false,"enabled":false})", kDefaults},
      {R"({"enabled":false,"updates":1})", kDefaults},
      {R"({"enabled":false} x)", kDefaults},
      {R"([false])", kDefaults},
      {"", kDefaults},
  };
  for (const auto& c : cases)
    EXPECT_EQ(notify_api::prefs_json(notify_api::load(with(c.file))), c.read) << c.file;
  EXPECT_EQ(notify_api::prefs_json(notify_api::load(dir_ / "missing.json")), kDefaults);
}

// With an indent of 2, the keys keep the same order as the compact form.
TEST_F(SettingsFiles, TheNotificationsFileIsIndentedInItsOrder) {
  notify_api::NotificationPrefs p;
  p.when_focused = true;
  EXPECT_EQ(notify_api::prefs_json(p, 2),
            "{\n  \"enabled\": true,\n  \"questions\": true,\n  \"finished\": true,\n  \"problems\": true,\n"
            "  \"updates\": true,\n  \"whenFocused\": true\n}");
}

// "done" must be a boolean and "path" any string, kept even when unknown like "weird". "at" must
// be a non-negative integer or null, and missing keys are filled in. Duplicate keys, a negative or
// fractional "at", a non-string path, or truncated text all give the empty state.
TEST_F(SettingsFiles, SetupReadsWholeOrAsDefaultsAndKeepsAnyStoredPath) {
  const std::string empty = R"({"done":false,"path":null,"at":null})";
  struct Case {
    std::string file;
    std::string read;
  };
  const Case cases[] = {
      {R"({"done":true,"path":"weird","at":5})", R"({"done":true,"path":"weird","at":5})"},
      {R"({"at":7,"done":true})", R"({"done":true,"path":null,"at":7})"},
      {R"({"done":true,"path":"local","at":null,"x":1})", R"({"done":true,"path":"local","at":null})"},
      {R"({"done":true,"path":"local")", empty},
      {R"({"done":true,"done":true})", empty},
      {R"({"done":true,"at":-1})", empty},
      {R"({"done":true,"at":1.5})", empty},
      {R"({"done":true,"path":5})", empty},
  };
  for (const auto& c : cases)
    EXPECT_EQ(setup_api::state_json(setup_api::load(with(c.file))), c.read) << c.file;
  EXPECT_EQ(setup_api::state_json(setup_api::load(dir_ / "missing.json")), empty);
}

// A JSON request as the hub would send it, with caller "hub".
http::Request from_hub(std::string method, std::string body) {
  http::Request r;
  r.method = std::move(method);
  r.headers.set("content-type", "application/json");
  r.body = std::move(body);
  r.caller = "hub";
  return r;
}

// The subscription is taken before any save, so every event announced by the saves below is queued
// on it.
TEST(SettingsSaves, TheEngineFolderIsMadeWhenMissingAndAFailedSaveSaysWhyAndAnnouncesNothing) {
  test_support::TempHome home;
  auto state =
      std::make_shared<api::AppState>(home.data_root() / "engine" / "clients",
                                      lifecycle::Lifecycle::create(std::nullopt), engine_core::now_ms(), 0);
  const auto engine_dir = home.data_root() / "engine";
  auto events = state->events.subscribe();
  // The engine folder is removed before each save, which shows that both saves recreate it.
  fs::remove_all(engine_dir);
  auto put =
      test_support::run_to_end(notify_api::put_notifications(state, from_hub("PUT", R"({"updates":false})")));
  EXPECT_EQ(put.status, 200u) << put.body;
  EXPECT_EQ(notify_api::load(engine_dir / "notifications.json").updates, false);
  fs::remove_all(engine_dir);
  auto done = test_support::run_to_end(setup_api::setup_done(state, from_hub("POST", R"({"path":"api"})")));
  EXPECT_EQ(done.status, 200u) << done.body;
  EXPECT_EQ(setup_api::load(engine_dir / "setup.json").path, "api");

  // A file where the engine folder should be: nothing can be saved.
  fs::remove_all(engine_dir);
  // A plain file at the folder's path makes creating the folder fail, so both saves must fail.
  test_support::write_file(engine_dir, "not a folder");
  std::vector<http::Response> failed;
  failed.push_back(test_support::run_to_end(notify_api::put_notifications(state, from_hub("PUT", "{}"))));
  failed.push_back(test_support::run_to_end(setup_api::setup_done(state, from_hub("POST", "{}"))));
  for (const auto& r : failed) {
    EXPECT_EQ(r.status, 500u);
    auto error = nlohmann::json::parse(r.body)["error"];
    EXPECT_EQ(error["code"], "save_failed");
    EXPECT_FALSE(error["message"].get<std::string>().empty());
  }
  // The queued events are drained. Only the first successful notification save announces
  // something: the successful setup save and both failed saves add no event.
  std::vector<std::string> kinds;
  while (auto item = events.try_recv())
    if (auto* e = engine_core::events::event_of(*item)) kinds.push_back(e->kind);
  EXPECT_EQ(kinds, std::vector<std::string>{"notifications.changed"});
}

}  // namespace
