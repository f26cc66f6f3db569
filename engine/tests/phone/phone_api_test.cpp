// The phone link's Hub routes in-process behind the real gate, on a fake clock, with
// pairing requests raised as the link task raises them: whose lists a decision changes,
// whose view it answers, and when a request has expired.
#include "host/router.hpp"
#include "phone/phone_api.hpp"

#include <engine_core/common/time.hpp>
#include <engine_core/host/account.hpp>

#include <http_client.hpp>
#include <in_process_server.hpp>
#include <in_process_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <variant>

namespace {

namespace fs = std::filesystem;
namespace core = engine_core::phone_link;
using namespace zorvelle_engine;
using nlohmann::json;
using test_support::HttpResponse;

// The fake wall clock's starting time in milliseconds. Requests expire 300,000 ms after it.
constexpr std::uint64_t kStart = 1'700'000'000'000;

class PhoneApiTest : public ::testing::Test {
 protected:
  // User-b is the signed-in account. The phone link is rebuilt on the fake clock so tests control
  // request expiry.
  PhoneApiTest() {
    // Account B is signed in on this computer.
    state_ = test_support::state_signed_in_as(home_, "user-b", "Bea");
    clock_->set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(kStart)));
    core::PhoneLink::Options options;
    options.clock = clock_;
    // A blank host name makes the view report "My computer".
    options.host_name = [] { return std::string("  "); };
    state_->phone = std::make_shared<core::PhoneLink>(state_->events, std::move(options));
    // Subscribed before any request is raised, so the consent events are caught.
    events_ = state_->events.subscribe();
    // Registers two apps. `decide` authenticates with the "hub" secret.
    for (const char* app : {"hub", "ide"})
      secrets_[app] = state_->clients.register_app(app, false).value().secret;
    server_.emplace(api::router(state_));
    state_->port = server_->port();
  }
  // Closes the event bus before the server goes.
  ~PhoneApiTest() override {
    state_->events.close();
    server_.reset();
  }

  // Posts a decision the way the Hub would, through the router's gate, with the host, the API
  // header, the hub's bearer secret and a JSON body.
  HttpResponse decide(std::string_view id, bool allow) {
    test_support::HeaderList h = {{"host", "127.0.0.1:" + std::to_string(state_->port)},
                                  {"x-engine-api", "1"},
                                  {"authorization", "Bearer " + secrets_.at("hub")},
                                  {"content-type", "application/json"}};
    return test_support::http_call(state_->port, "POST", "/engine/v1/phone/requests/" + std::string(id), h,
                                   json{{"allow", allow}}.dump());
  }
  std::vector<std::string> event_kinds() {
    std::vector<std::string> out;
    // Drains whatever has arrived without waiting, keeping only the kinds of events.
    while (auto got = events_->try_recv())
      if (auto* e = engine_core::events::event_of(*got)) out.push_back(e->kind);
    return out;
  }

  test_support::TempHome home_;
  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
  std::shared_ptr<api::AppState> state_;
  std::optional<engine_core::events::EventBus::Receiver> events_;
  std::map<std::string, std::string> secrets_;
  std::optional<test_support::InProcessServer> server_;
};

TEST_F(PhoneApiTest, ADecisionChangesTheRequestersAccountAndAnswersTheSignedInOne) {
  ASSERT_EQ(state_->phone->check_device("user-a", "dev-1", "Ada's phone"), core::DeviceAccess::Pending);
  ASSERT_EQ(state_->phone->check_device("user-b", "dev-2", "Bea's phone"), core::DeviceAccess::Pending);
  auto a_request = state_->phone->view("user-a").pending.at(0);
  // Each pairing request raises one "phone.consent" event.
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"phone.consent", "phone.consent"}));

  clock_->advance(std::chrono::milliseconds(5));
  auto r = decide(a_request.request_id, true);
  ASSERT_EQ(r.status, 200) << r.body;
  auto b_request = state_->phone->view("user-b").pending.at(0);
  // The decision changed user-a's lists, yet the reply is the signed-in user-b's view, still
  // showing b's own pending request. That request expires at `kStart + 300'000`, as it was raised
  // at `kStart`.
  EXPECT_EQ(r.body, nlohmann::ordered_json({{"enabled", false},
                                            {"connected", false},
                                            {"name", "My computer"},
                                            {"phones", json::array()},
                                            {"pending",
                                             {{{"requestId", b_request.request_id},
                                               {"deviceId", "dev-2"},
                                               {"deviceName", "Bea's phone"},
                                               {"expiresAt", kStart + 300'000}}}},
                                            {"error", nullptr}})
                        .dump());
  auto a = state_->phone->view("user-a").phones;
  ASSERT_EQ(a.size(), 1u);
  // Paired at `kStart + 5`, the time of the decision after the 5 ms advance.
  EXPECT_EQ(a[0], (core::Phone{"dev-1", "Ada's phone", kStart + 5, std::nullopt}));
  EXPECT_EQ(event_kinds(), std::vector<std::string>{"phone.changed"});
  // Once approved, the phone is allowed even when it sends an empty name.
  EXPECT_EQ(state_->phone->check_device("user-a", "dev-1", ""), core::DeviceAccess::Allowed);

  // Answered already: gone for a second answer.
  EXPECT_EQ(decide(a_request.request_id, false).status, 410);
}

TEST_F(PhoneApiTest, ARequestIsAcceptedUntilItsExpiryAndThenAnswered410) {
  state_->phone->check_device("user-b", "dev-1", "P");
  state_->phone->check_device("user-b", "dev-2", "P");
  auto pending = state_->phone->view("user-b").pending;
  event_kinds();
  // At 299,999 ms a request is still inside its window.
  clock_->advance(std::chrono::milliseconds(299'999));
  EXPECT_EQ(decide(pending[0].request_id, false).status, 200);
  // At exactly 300,000 ms the second request counts as expired and is answered with 410.
  clock_->advance(std::chrono::milliseconds(1));
  auto late = decide(pending[1].request_id, true);
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(
      late.body,
      R"({"error":{"code":"request_expired","message":"This request has expired. Ask the phone to try again."}})");
  // Only the decision that was accepted raised an event, and a denial adds no phone.
  EXPECT_EQ(event_kinds(), std::vector<std::string>{"phone.changed"});
  EXPECT_TRUE(state_->phone->view("user-b").phones.empty());
}

}  // namespace
