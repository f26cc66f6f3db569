// The small decisions of the gateway link: how a finished image job reads to the app, whose
// ledger row a chat goes to, which process counts as the Hub, and where the Hub is found.
#include "gateway/consent_watcher.hpp"
#include "gateway/relays.hpp"

#include "host/app_state.hpp"

#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace zorvelle_engine;

// A job in state "done" yields no failure. A failed job maps to the app's own code and sentence. A
// cancelled job gets a fixed sentence, whatever its code and error say. "insufficient_credits"
// becomes "quota_exceeded", and the backend's sentence is passed through. An error with neither
// code nor text falls back to "image_failed" with a generic sentence.
TEST(GatewayRelays, FinishedImageJobsReadAsTheAppSeesThem) {
  struct Case {
    std::string state;
    std::optional<std::string> code, error;
    std::optional<std::string> want_code, want_message;
  };
  const Case cases[] = {
      {"done", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"cancelled", "x", "Stopped.", "image_failed", "The image was cancelled on this computer."},
      {"error", "insufficient_credits", "Not enough credits for this. Top up to keep going.", "quota_exceeded",
       "Not enough credits for this. Top up to keep going."},
      {"error", std::nullopt, std::nullopt, "image_failed", "The image could not be made."},
  };
  for (const auto& c : cases) {
    studio_api::Job job;
    job.state = c.state;
    job.code = c.code;
    job.error = c.error;
    // The detail is the backend's fields; the app gets the sentence, never the object.
    job.detail = nlohmann::json{{"balance", 0}};
    auto failure = gateway_link::image_job_failure(job);
    // Asserting first means want_code and want_message are only dereferenced below when both sides
    // agree that a failure exists.
    ASSERT_EQ(failure.has_value(), c.want_code.has_value()) << c.state;
    if (!failure) continue;
    EXPECT_EQ(failure->code, *c.want_code) << c.state;
    EXPECT_EQ(failure->message, *c.want_message) << c.state;
  }
}

// The empty weak_ptr stands for an app state that is already gone, so the relay has nothing to ask
// and must still close the app's stream with an Error reply.
TEST(GatewayRelays, ARelayThatEndsWithoutAnAnswerEndsTheAppsStreamWithAnError) {
  boost::asio::io_context ctx;
  auto [sender, receiver] = gateway_link::core::ReplyChannel::make();
  // The gateway's own copy, which keeps the channel open whatever the relay does.
  auto table_copy = sender;
  std::weak_ptr<api::AppState> gone;
  auto task = gateway_link::spawn_chat_relay(ctx.get_executor(), gone, "web-app", "Writer",
                                             nlohmann::json::object(), std::move(sender));
  // Nothing else is queued on the context, so run() returns once the relay task has done all its
  // work.
  ctx.run();
  ASSERT_TRUE(task.finished());
  // The test's copy is released only after the relay has finished, so the reply read below can
  // only have come from the relay itself.
  table_copy = {};
  auto got = boost::asio::co_spawn(ctx, receiver.recv(), boost::asio::use_future);
  // run() returned for lack of work, which leaves the context stopped; restart() is required
  // before it can run the receive.
  ctx.restart();
  ctx.run();
  auto reply = got.get();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->kind, gateway_link::core::ChatReply::Kind::Error);
  EXPECT_EQ(reply->code, "llm_unavailable");
  EXPECT_EQ(reply->message, "Zorvelle Engine is stopping.");
}

// A caller named "phone:..." is metered on the single row "mobile" and its display name is
// dropped. Any other caller gets "app:" before its id and keeps its name. "phonebook" shows that
// only the full "phone:" prefix, colon included, counts as a phone.
TEST(GatewayRelays, PhonesAreMeteredAsMobileWithoutAName) {
  EXPECT_EQ(gateway_link::usage_app("web-app", "Writer"),
            (std::pair<std::string, std::optional<std::string>>{"app:web-app", "Writer"}));
  EXPECT_EQ(gateway_link::usage_app("phone:p1", "Ada's phone"),
            (std::pair<std::string, std::optional<std::string>>{"mobile", std::nullopt}));
  EXPECT_EQ(gateway_link::usage_app("phonebook", "Phone Book").first, "app:phonebook");
}

// Matching ignores letter case but is otherwise exact: an extra or missing character, a space for
// the dash, a leading character, the empty string and non-ASCII bytes inside the name are all
// refused.
TEST(GatewayWatcher, OnlyTheHubsWholeNameCounts) {
  struct Case {
    std::string name;
    bool hub;
  };
  const Case cases[] = {{"zorvelle-hub", true},   {"ZORVELLE-HUB", true},   {"Zorvelle-Hub", true},
                        {"zorvelle-hub2", false}, {"zorvelle-hu", false},   {"zorvelle hub", false},
                        {"xzorvelle-hub", false}, {"", false},              {"zorvelle-h\xc3\xbc" "b", false}};
  for (const auto& c : cases) EXPECT_EQ(gateway_link::is_hub_name(c.name), c.hub) << c.name;
}

// take(screen) grants a launch the first time a screen asks, then refuses that screen for 30 s
// counted from its last granted start. For example, a start at 0 is refused at 29 999 ms, granted
// again at 30 000 ms, and refused right after that, because the window restarts at 30 000.
TEST(GatewayWatcher, TheHubIsStartedOncePerScreenWhileItsLastStartIsRecent) {
  using namespace std::chrono_literals;
  auto clock = std::make_shared<platform::FakeClock>();
  gateway_link::HubLaunches launches(clock);
  EXPECT_TRUE(launches.take("connected"));
  // Nine more asks at the same instant are all refused; repeats do not pile up into extra
  // launches.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(launches.take("connected")) << i;
  EXPECT_TRUE(launches.take("settings")) << "a phone's request is not held back by a page's";
  // The clock now stands 1 ms short of 30 s after the first "connected" start, which is still
  // inside its window.
  clock->advance(29'999ms);
  EXPECT_FALSE(launches.take("connected"));
  clock->advance(1ms);
  EXPECT_TRUE(launches.take("connected"));
  EXPECT_FALSE(launches.take("connected")) << "counted from the latest start";
}

// Creates the parent folders, writes the file and then sets its permission bits, so the lookups
// below can tell an executable from a plain file; the chmod result is not checked.
void write(const fs::path& p, const std::string& text, unsigned mode = 0644) {
  fs::create_directories(p.parent_path());
  test_support::write_file(p, text);
  ::chmod(p.c_str(), mode);
}

// hub_executable looks in the installed application roots first, then in the engine's own folder,
// and gives nullopt when neither holds a runnable program.
TEST(GatewayWatcher, TheInstalledHubComesBeforeOneBesideTheEngine) {
  test_support::TempHome home;
  auto apps = home.path() / "Applications";
  auto engine = home.path() / "bin";
  fs::create_directories(engine);
  EXPECT_EQ(gateway_link::hub_executable({apps}, engine), std::nullopt);

  fs::create_directories(engine / "zorvelle-hub");  // a folder is not a program
  EXPECT_EQ(gateway_link::hub_executable({apps}, engine), std::nullopt);
  fs::remove(engine / "zorvelle-hub");
  // At mode 0755 the same path is a regular executable file, so it is now found.
  write(engine / "zorvelle-hub", "#!/bin/sh\n", 0755);
  EXPECT_EQ(gateway_link::hub_executable({apps}, engine), engine / "zorvelle-hub");

  // The bundle's Info.plist names its executable under Contents/MacOS. Once that file exists, the
  // installed copy is returned ahead of the one beside the engine.
  auto bundle = apps / "Zorvelle Hub.app" / "Contents";
  write(bundle / "Info.plist", "<key>CFBundleExecutable</key><string>hub</string>");
  write(bundle / "MacOS" / "hub", "#!/bin/sh\n", 0755);
  EXPECT_EQ(gateway_link::hub_executable({apps}, engine), bundle / "MacOS" / "hub");
}

// open_hub logs one line per failure. With no path it reports that the Hub is not installed. A
// path to a file that is not a program yields the "could not open" line, with the reason after the
// colon.
TEST(GatewayWatcher, OpeningTheHubSaysWhatWentWrong) {
  test_support::TempHome home;
  std::vector<std::string> lines;
  auto log = [&](std::string_view l) { lines.emplace_back(l); };
  gateway_link::open_hub("connected", std::nullopt, log);
  auto not_a_program = home.path() / "hub.txt";
  write(not_a_program, "text", 0644);
  gateway_link::open_hub("connected", not_a_program, log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "gateway: a consent request is waiting but the Hub is not installed");
  // Only the prefix is checked; the reason that follows is not pinned down.
  EXPECT_TRUE(lines[1].starts_with("gateway: could not open the Hub for a consent request: ")) << lines[1];
}

}  // namespace
