// The phone link's gatekeeping and decisions on a fake clock: which device gets in, which
// waits for the user, what each decision leaves in phone.json, and which events go out.
#include <engine_core/phone/phone_link.hpp>

#include <temp_home.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <variant>

namespace {

namespace fs = std::filesystem;
namespace phone = engine_core::phone_link;
using nlohmann::json;
using phone::DeviceAccess;
using test_support::read_file;
using test_support::write_file;

// A fixed wall time in milliseconds, so every approvedAt, lastUsedAt and expiresAt below can be
// checked as kStart plus an offset.
constexpr std::uint64_t kStart = 1'700'000'000'000;

// Each test gets a fresh temporary folder, a fake clock and an event bus whose receiver is
// subscribed before any link exists, so no event sent by the link is missed.
class PhoneLinkTest : public ::testing::Test {
 protected:
  PhoneLinkTest() {
    clock_->set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(kStart)));
  }
  ~PhoneLinkTest() override { fs::remove_all(dir_); }

  // A link over `file_text` (none: no file).
  phone::PhoneLink& open(std::optional<std::string> file_text = std::nullopt) {
    if (file_text) write_file(file_, *file_text);
    // The file is written before the link is built. The host-name callback reads host_ on each
    // call, so a test can change host_ afterwards.
    link_.emplace(bus_, phone::PhoneLink::Options{file_, clock_, [this] { return host_; }, {}});
    return *link_;
  }
  void advance(std::uint64_t ms) { clock_->advance(std::chrono::milliseconds(ms)); }
  // The events sent since the last call, as {kind: data} pairs in order.
  std::vector<std::pair<std::string, json>> events() {
    std::vector<std::pair<std::string, json>> out;
    // Drains without blocking. Anything event_of does not turn into an event is skipped, and the
    // next call sees only later events.
    while (auto got = rx_.try_recv())
      if (auto* e = engine_core::events::event_of(*got)) out.emplace_back(e->kind, e->data);
    return out;
  }
  json file() { return json::parse(read_file(file_)); }

  fs::path dir_ = test_support::make_temp_dir();
  fs::path file_ = dir_ / "phone.json";
  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
  engine_core::events::EventBus bus_;
  engine_core::events::EventBus::Receiver rx_ = bus_.subscribe();
  std::string host_ = "desk";
  // Held in an optional so open can build the link after the test has written its file.
  std::optional<phone::PhoneLink> link_;
};

// Denials are per account: dev-1 is denied and paired in "a" but unknown in "b", where its request
// sends the one event counted below. In "a" no request is raised and lastUsedAt stays null, so a
// denied check leaves the pairing untouched.
TEST_F(PhoneLinkTest, ADeniedDeviceStaysOutEvenWhenPairedAndAsksNobody) {
  auto& link = open(R"({"enabled":true,"phones":{"a":[{"id":"dev-1","name":"P","approvedAt":1}]},)"
                    R"("denied":{"a":["dev-1"]}})");
  EXPECT_EQ(link.check_device("a", "dev-1", "P"), DeviceAccess::Denied);
  EXPECT_EQ(link.check_device("b", "dev-1", "P"), DeviceAccess::Pending);  // another account's device
  EXPECT_TRUE(link.view("a").pending.empty());
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(file()["phones"]["a"][0]["lastUsedAt"], nullptr);
}

// The refresh needs strictly more than 60,000 ms since the stored use: at kStart + 60,000 the
// value stays, at kStart + 60,001 it moves, and the view shows the saved value. Allowed checks
// send no events.
TEST_F(PhoneLinkTest, APairedPhoneRefreshesItsLastUseAtMostOnceAMinute) {
  auto& link = open(R"({"enabled":true,"phones":{"a":[{"id":"dev-1","name":"P","approvedAt":1}]}})");
  auto last_used = [this] { return file()["phones"]["a"][0]["lastUsedAt"]; };
  EXPECT_EQ(link.check_device("a", "dev-1", ""), DeviceAccess::Allowed);
  EXPECT_EQ(last_used(), kStart);  // null is always refreshed
  advance(60'000);
  EXPECT_EQ(link.check_device("a", "dev-1", ""), DeviceAccess::Allowed);
  EXPECT_EQ(last_used(), kStart);
  advance(1);
  EXPECT_EQ(link.check_device("a", "dev-1", ""), DeviceAccess::Allowed);
  EXPECT_EQ(last_used(), kStart + 60'001);
  EXPECT_EQ(link.view("a").phones[0].last_used_at, kStart + 60'001);
  EXPECT_TRUE(events().empty());
}

TEST_F(PhoneLinkTest, ANewDeviceRaisesOneRequestPerAccount) {
  auto& link = open();
  // While a request for this device and account is open, a second check adds no request and sends
  // no event. The name is cleaned by trimming the spaces and dropping the tab.
  EXPECT_EQ(link.check_device("a", "dev-1", " Ada\tPhone "), DeviceAccess::Pending);
  EXPECT_EQ(link.check_device("a", "dev-1", "again"), DeviceAccess::Pending);
  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  auto pending = link.view("a").pending;
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(sent[0].first, "phone.consent");
  // expiresAt is kStart + 300,000, five minutes on, and requestId is the pending entry's own id.
  EXPECT_EQ(sent[0].second, (json{{"deviceName", "AdaPhone"},
                                  {"expiresAt", kStart + 300'000},
                                  {"requestId", pending[0].request_id}}));
  // Request ids are 32 lowercase hex characters.
  EXPECT_EQ(pending[0].request_id.size(), 32u);
  EXPECT_EQ(pending[0].request_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(pending[0].device_id, "dev-1");

  // The same device in another account raises its own request and event. A view without an account
  // shows no requests.
  EXPECT_EQ(link.check_device("b", "dev-1", "P"), DeviceAccess::Pending);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(link.view("b").pending.size(), 1u);
  EXPECT_EQ(link.view("a").pending.size(), 1u);
  EXPECT_TRUE(link.view(std::nullopt).pending.empty());
  EXPECT_FALSE(fs::exists(file_));  // requests live in memory only
}

TEST_F(PhoneLinkTest, ASixthRequestDropsTheOldest) {
  auto& link = open();
  // Five requests are kept per account, so the sixth pushes out dev-1, the oldest, and the order
  // runs from oldest to newest.
  for (int i = 1; i <= 6; ++i) {
    link.check_device("a", "dev-" + std::to_string(i), "P");
    advance(1);
  }
  auto pending = link.view("a").pending;
  ASSERT_EQ(pending.size(), 5u);
  EXPECT_EQ(pending.front().device_id, "dev-2");
  EXPECT_EQ(pending.back().device_id, "dev-6");
}

TEST_F(PhoneLinkTest, ARequestLastsFiveMinutes) {
  auto& link = open();
  link.check_device("a", "dev-1", "P");
  auto id = link.view("a").pending.at(0).request_id;
  // Expiry falls at exactly 300,000 ms: at 299,999 the request still shows, one more millisecond
  // removes it, and deciding its id then reports expired.
  advance(299'999);
  EXPECT_EQ(link.view("a").pending.size(), 1u);
  advance(1);
  EXPECT_TRUE(link.view("a").pending.empty());
  EXPECT_EQ(link.decide(id, true).outcome, phone::Decided::Outcome::expired);
  // Drains the first request's event, so the count below covers only the new request.
  events();
  // The next call of the same device asks again.
  EXPECT_EQ(link.check_device("a", "dev-1", "P"), DeviceAccess::Pending);
  EXPECT_NE(link.view("a").pending.at(0).request_id, id);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(PhoneLinkTest, AllowingPairsTheDeviceOnceAtTheEndAndLiftsItsDenial) {
  auto& link = open(R"({"enabled":true,"phones":{"a":[{"id":"dev-1","name":"Old","approvedAt":1},)"
                    R"({"id":"dev-2","name":"Two","approvedAt":2}]},"denied":{"a":["dev-1"]}})");
  // A denied device asks nobody; removing the denial lets it ask.
  ASSERT_EQ(link.remove_device("a", "dev-1"), std::nullopt);
  EXPECT_EQ(link.check_device("a", "dev-1", "New"), DeviceAccess::Pending);
  advance(10);
  auto id = link.view("a").pending.at(0).request_id;
  // Removing dev-1 also dropped its old pairing, so after approval the file lists dev-2 first and
  // dev-1 at the end. dev-1 carries the new request's name and kStart + 10, the time of the
  // decision, and every pairing is written with lastUsedAt.
  EXPECT_EQ(link.decide(id, true).outcome, phone::Decided::Outcome::done);
  EXPECT_EQ(file()["phones"]["a"],
            json::parse(R"([{"id":"dev-2","name":"Two","approvedAt":2,"lastUsedAt":null},
    {"id":"dev-1","name":"New","approvedAt":1700000000010,"lastUsedAt":null}])"));
  // The account's denial list stays as an empty array instead of being removed.
  EXPECT_EQ(file()["denied"]["a"], json::array());
  EXPECT_EQ(link.decide(id, true).outcome, phone::Decided::Outcome::expired);  // answered already
  EXPECT_EQ(link.check_device("a", "dev-1", "New"), DeviceAccess::Allowed);
}

TEST_F(PhoneLinkTest, DenyingRecordsTheDeviceOnceForTheRequestsOwnAccount) {
  auto& link = open(R"({"enabled":true,"phones":{"a":[{"id":"dev-1","name":"P","approvedAt":1}]}})");
  // An ASSERT inside the lambda returns only from the lambda, so a failure there does not end the
  // test.
  auto deny = [&](const char* user, const char* device) {
    ASSERT_EQ(link.check_device(user, device, "P"), DeviceAccess::Pending);
    auto id = link.view(user).pending.at(0).request_id;
    ASSERT_EQ(link.decide(id, false).outcome, phone::Decided::Outcome::done);
  };
  deny("a", "dev-2");
  // dev-1 is paired in "a" but unknown in "b", so it can be asked about and denied there.
  deny("b", "dev-1");
  // The same device asks again once its denial is lifted; denying it again keeps one entry.
  ASSERT_EQ(link.remove_device("b", "dev-1"), std::nullopt);
  deny("b", "dev-1");
  auto f = file();
  // Each denial lands only in the request's own account. The second denial of dev-1 in "b" adds no
  // second entry, and denying adds no pairing.
  EXPECT_EQ(f["denied"], json::parse(R"({"a":["dev-2"],"b":["dev-1"]})"));
  EXPECT_EQ(f["phones"]["a"].size(), 1u);
  EXPECT_EQ(link.check_device("a", "dev-2", "P"), DeviceAccess::Denied);
  EXPECT_EQ(link.check_device("b", "dev-1", "P"), DeviceAccess::Denied);
  EXPECT_EQ(link.check_device("a", "dev-1", "P"), DeviceAccess::Allowed);
}

// Turning the link on keeps open requests. Turning it off drops them in every account, and turning
// it on again does not restore them.
TEST_F(PhoneLinkTest, SwitchingOffDropsEveryAccountsRequests) {
  auto& link = open();
  link.check_device("a", "dev-1", "P");
  link.check_device("b", "dev-2", "P");
  ASSERT_EQ(link.set_enabled(true), std::nullopt);
  EXPECT_EQ(link.view("a").pending.size(), 1u);
  ASSERT_EQ(link.set_enabled(false), std::nullopt);
  ASSERT_EQ(link.set_enabled(true), std::nullopt);
  EXPECT_TRUE(link.view("a").pending.empty());
  EXPECT_TRUE(link.view("b").pending.empty());
}

TEST_F(PhoneLinkTest, AFailedSaveChangesNothing) {
  auto& link = open();
  link.check_device("a", "dev-1", "P");
  auto id = link.view("a").pending.at(0).request_id;
  // A directory where the temporary file would go makes every save fail with the system's text for
  // that error.
  fs::create_directories(dir_ / "phone.json.tmp");
  const std::string failure = "Is a directory";
  EXPECT_EQ(link.set_enabled(true), failure);
  // The failed save leaves the link off. The failed approval pairs nothing and keeps the request
  // open under the same id.
  EXPECT_FALSE(link.enabled());
  auto decided = link.decide(id, true);
  EXPECT_EQ(decided.outcome, phone::Decided::Outcome::save_failed);
  EXPECT_EQ(decided.error, failure);
  EXPECT_TRUE(link.view("a").phones.empty());
  ASSERT_EQ(link.view("a").pending.size(), 1u);  // still waiting for an answer
  EXPECT_EQ(link.view("a").pending[0].request_id, id);
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(PhoneLinkTest, TheStatusIsAnnouncedOnlyWhenItChanges) {
  auto& link = open();
  struct Step {
    bool connected;
    std::optional<std::string> error;
    bool announced;
  };
  // Only a change of connected or of the error counts, including one error text replacing another.
  // The first step matches the link's state before any call, so it sends nothing.
  const Step steps[] = {
      {false, std::nullopt, false}, {false, std::nullopt, false}, {true, std::nullopt, true},
      {true, std::nullopt, false},  {false, "refused", true},     {false, "refused", false},
      {false, "timed out", true},   {false, std::nullopt, true},
  };
  for (const auto& s : steps) {
    link.set_status(s.connected, s.error);
    auto sent = events();
    EXPECT_EQ(sent.size(), s.announced ? 1u : 0u) << s.connected << " " << s.error.value_or("none");
    if (!sent.empty()) {
      // A change is announced as phone.changed with an empty object, and the view carries the
      // status itself.
      EXPECT_EQ(sent[0], (std::pair<std::string, json>("phone.changed", json::object())));
    }
    auto v = link.view(std::nullopt);
    EXPECT_EQ(v.connected, s.connected);
    EXPECT_EQ(v.error, s.error);
  }
}

TEST_F(PhoneLinkTest, TheViewShowsOneAccountAndNamesTheComputer) {
  auto& link =
      open(R"({"enabled":true,"linkId":"link-1","phones":{"a":[{"id":"d2","name":"B","approvedAt":2},)"
           R"({"id":"d1","name":"A","approvedAt":1}],"b":[{"id":"d3","name":"C","approvedAt":3}]}})");
  auto a = link.view("a");
  ASSERT_EQ(a.phones.size(), 2u);
  // Phones are shown in file order, d2 before d1, not ordered by approvedAt.
  EXPECT_EQ(a.phones[0].id, "d2");
  EXPECT_EQ(a.phones[1].id, "d1");
  EXPECT_TRUE(link.view("nobody").phones.empty());
  auto out = link.view(std::nullopt);
  EXPECT_TRUE(out.phones.empty());
  EXPECT_TRUE(out.enabled);
  // With no stored name the view uses the host name. A host name of only whitespace falls back to
  // "My computer", and the host name is read again on each view.
  EXPECT_EQ(out.name, "desk");
  host_ = " \t";
  EXPECT_EQ(link.view(std::nullopt).name, "My computer");
  EXPECT_EQ(link.link_id(), "link-1");
}

}  // namespace
