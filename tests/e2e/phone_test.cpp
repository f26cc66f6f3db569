// The phone link routes black-box: the real binary with a fresh HOME, the Hub and the IDE
// registered, a fake sign-in service for the account.
#include <engine_core/host/clients.hpp>
#include <platform/host_name.hpp>

#include <nlohmann/json.hpp>

#include <engine_process.hpp>
#include <fake_sign_in.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;
using nlohmann::ordered_json;

// Each test gets a fresh temporary home with the IDE registered as a client. Engines are started
// on demand, so a test can stop one and start another over the same home to see what was saved to
// disk.
class PhoneE2eTest : public ::testing::Test {
 protected:
  // Registers the IDE through the binary's own register-client command, then reads the IDE's
  // secret back from the client file that command wrote. A failed registration throws, so no test
  // runs without a usable IDE identity.
  PhoneE2eTest() {
    auto r = run_engine(ZORVELLE_ENGINE_BIN, {"register-client", "ide"}, home_);
    if (r.status != 0) throw std::runtime_error("register-client failed: " + r.err);
    ide_secret_ = engine_core::clients::parse_client(read_file(home_ / ".zorvelle/engine/clients/ide.json"))
                      .value()
                      .secret;
  }
  // Tests hold their engines in local unique_ptrs, which are destroyed before this fixture. So no
  // engine is still running when the home is removed.
  ~PhoneE2eTest() override { fs::remove_all(home_); }

  // Every call launches a new engine over the same home. It passes the fake sign-in service's
  // environment, so the account routes reach the fake.
  std::unique_ptr<RunningEngine> start() {
    return std::make_unique<RunningEngine>(home_, fake_.engine_env());
  }
  // Calls with the IDE's bearer secret instead of the Hub's; this is how the tests reach the
  // hub_only refusals. The content type is only sent with a body, and the caller can override it
  // to provoke a 415.
  HttpResponse as_ide(const RunningEngine& e, std::string_view method, std::string_view target,
                      std::string_view body = {}, std::string_view type = "application/json") const {
    HeaderList h = {{"host", "127.0.0.1:" + std::to_string(e.port())},
                    {"x-engine-api", "1"},
                    {"authorization", "Bearer " + ide_secret_}};
    if (!body.empty()) h.emplace_back("content-type", type);
    return http_call(e.port(), method, target, h, body);
  }
  // Read as ordered_json so the order of the members on disk can be checked.
  ordered_json file() const { return ordered_json::parse(read_file(file_)); }
  // Uses EXPECT rather than ASSERT, so a wrong status is reported with its body and the parse
  // still runs. A non-JSON body then throws.
  static json view(const HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }

  FakeSignIn fake_;
  // home_ is declared before file_ and so is initialised first, which file_ depends on.
  fs::path home_ = make_temp_dir();
  fs::path file_ = home_ / ".zorvelle/engine/phone.json";
  std::string ide_secret_;
};

// A well-formed id is "link-" and 32 lowercase hex digits. Ids seeded elsewhere, such as "link-1",
// do not match, so a match after a save shows the engine wrote the id.
const std::regex kLinkId("^link-[0-9a-f]{32}$");

TEST_F(PhoneE2eTest, AFreshEngineShowsTheLinkOffAndTheSwitchSavesAndAnnouncesEveryTime) {
  std::string link_id;
  {
    auto e = start();
    auto got = as_ide(*e, "GET", "/engine/v1/phone");
    ASSERT_EQ(got.status, 200);
    // A fresh engine shows the link off under the machine's host name, with empty lists and a null
    // error.
    EXPECT_EQ(got.body, ordered_json({{"enabled", false},
                                      {"connected", false},
                                      {"name", platform::host_name()},
                                      {"phones", json::array()},
                                      {"pending", json::array()},
                                      {"error", nullptr}})
                            .dump());
    // Reading the state writes nothing; the file only appears once a change is saved.
    EXPECT_FALSE(fs::exists(file_));

    EventReader events(*e);
    // The file is deleted before each of two rounds. Enabling an already enabled link still
    // rewrites the file and still announces phone.changed, so a change that alters nothing in
    // memory is not skipped.
    for (int round = 0; round < 2; ++round) {
      fs::remove(file_);
      auto on = view(e->call("POST", "/engine/v1/phone/enabled", R"({"enabled":true})"));
      EXPECT_EQ(on["enabled"], true);
      // The announcement carries an empty object; the new state comes only in the response.
      EXPECT_EQ(events.next_of({"phone.changed"}).data, json::object());
      auto f = file();
      std::vector<std::string> members;
      for (auto& [k, v] : f.items()) members.push_back(k);
      // The member order on disk is fixed: enabled, linkId, name, phones, denied. A saved name is
      // null until one is set.
      EXPECT_EQ(members, (std::vector<std::string>{"enabled", "linkId", "name", "phones", "denied"}));
      EXPECT_EQ(f["enabled"], true);
      EXPECT_EQ(f["name"], nullptr);
      EXPECT_EQ(f["phones"], json::object());
      EXPECT_EQ(f["denied"], json::object());
      // Only the last round's id is kept, for the comparison after the restart.
      link_id = f["linkId"].get<std::string>();
      EXPECT_TRUE(std::regex_match(link_id, kLinkId)) << link_id;
    }
  }
  auto e = start();
  // The second engine reads the saved switch back as on.
  EXPECT_EQ(view(as_ide(*e, "GET", "/engine/v1/phone"))["enabled"], true);
  view(e->call("POST", "/engine/v1/phone/enabled", R"({"enabled":false})"));
  // Turning the link off keeps the link id; only the switch changes.
  EXPECT_EQ(file()["linkId"], link_id);
  EXPECT_EQ(file()["enabled"], false);
}

TEST_F(PhoneE2eTest, OnlyTheHubChangesAnythingAndBadBodiesAreRefusedFirst) {
  // The file is seeded so the checks below can prove, byte for byte, that no refused request
  // rewrote it.
  const std::string seeded = R"({"enabled":false,"linkId":"link-00000000000000000000000000000000",)"
                             R"("name":null,"phones":{},"denied":{}})";
  write_file(file_, seeded);
  auto e = start();
  struct Case {
    std::string method, target, body, type;
    int status;
  };
  // Every case comes from the IDE. A well-formed body gets 403 hub_only. A body that does not
  // parse (400), has the wrong content type (415) or does not fit the route (422) is refused
  // before the caller is checked. A route's misfits include a wrong type, a repeated member and a
  // missing member.
  const Case cases[] = {
      {"POST", "/engine/v1/phone/enabled", R"({"enabled":true})", "application/json", 403},
      {"POST", "/engine/v1/phone/requests/abc", R"({"allow":true})", "application/json", 403},
      {"DELETE", "/engine/v1/phone/devices/dev-1", "", "", 403},  // signed out, still the caller first
      {"POST", "/engine/v1/phone/enabled", "not json", "application/json", 400},
      {"POST", "/engine/v1/phone/requests/abc", "{", "application/json", 400},
      {"POST", "/engine/v1/phone/enabled", R"({"enabled":true})", "text/plain", 415},
      {"POST", "/engine/v1/phone/enabled", R"({"enabled":"yes"})", "application/json", 422},
      {"POST", "/engine/v1/phone/enabled", R"({"enabled":true,"enabled":false})", "application/json", 422},
      {"POST", "/engine/v1/phone/requests/abc", R"({"allow":true,"allow":true})", "application/json", 422},
      {"POST", "/engine/v1/phone/requests/abc", R"({})", "application/json", 422},
  };
  for (const auto& c : cases) {
    auto r = as_ide(*e, c.method, c.target, c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    // The 403 answers are JSON error bodies, while the body-level refusals answer in plain text.
    if (c.status == 403) {
      EXPECT_EQ(r.body, error_body("hub_only", "Only Zorvelle Hub can do this."));
    } else {
      EXPECT_TRUE(r.header("content-type").value_or("").starts_with("text/plain")) << r.body;
    }
  }
  EXPECT_EQ(read_file(file_), seeded);

  // From the Hub, a request id the engine has no record of answers 410 request_expired, and the
  // seeded file stays as it was.
  auto expired = e->call("POST", "/engine/v1/phone/requests/abc", R"({"allow":true})");
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(expired.body,
            error_body("request_expired", "This request has expired. Ask the phone to try again."));
  EXPECT_EQ(read_file(file_), seeded);
}

TEST_F(PhoneE2eTest, EachAccountSeesAndRemovesOnlyItsOwnPhones) {
  const std::string mine = R"([{"id":"dev-b","name":"B","approvedAt":2,"lastUsedAt":null},)"
                           R"({"id":"dev-a","name":"A","approvedAt":1,"lastUsedAt":7}])";
  // Two accounts share one file, and both deny the id dev-a. That shared id lets the deletion
  // below show that only the signed-in account's lists change.
  write_file(file_, R"({"enabled":true,"linkId":"link-1","name":"Desk","phones":{"auth0|ada":)" + mine +
                        R"(,"auth0|bob":[{"id":"dev-c","name":"C","approvedAt":3,"lastUsedAt":null}]},)"
                        R"("denied":{"auth0|ada":["dev-a","dev-x"],"auth0|bob":["dev-a"]}})");
  auto e = start();
  auto out = view(as_ide(*e, "GET", "/engine/v1/phone"));
  // Signed out, the view keeps the saved name and switch but shows no account's phones.
  EXPECT_EQ(out,
            json::parse(
                R"({"enabled":true,"connected":false,"name":"Desk","phones":[],"pending":[],"error":null})"));
  // The Hub is the caller, so the caller check passes. Deleting while signed out then answers 409
  // signed_out.
  auto signed_out = e->call("DELETE", "/engine/v1/phone/devices/dev-a");
  EXPECT_EQ(signed_out.status, 409);
  EXPECT_EQ(signed_out.body, error_body("signed_out", "Sign in first."));

  ASSERT_TRUE(sign_in(*e));
  // Once signed in, the first account's phones come back in the file's order, dev-b before dev-a,
  // not sorted by id or by approval time.
  EXPECT_EQ(view(as_ide(*e, "GET", "/engine/v1/phone"))["phones"], json::parse(mine));

  EventReader events(*e);
  auto removed = view(e->call("DELETE", "/engine/v1/phone/devices/dev-a"));
  auto kept = json::parse(mine);
  // Index 1 of the list is dev-a, so erasing it leaves only dev-b.
  kept.erase(1);
  EXPECT_EQ(removed["phones"], kept);
  EXPECT_EQ(events.next_of({"phone.changed"}).data, json::object());
  // Removing dev-a also drops it from this account's denied list. The other account's phone, and
  // its denied entry for the same id, stay.
  auto f = file();
  EXPECT_EQ(f["phones"]["auth0|ada"].size(), 1u);
  EXPECT_EQ(f["denied"]["auth0|ada"], json::array({"dev-x"}));
  EXPECT_EQ(f["phones"]["auth0|bob"].size(), 1u);
  EXPECT_EQ(f["denied"]["auth0|bob"], json::array({"dev-a"}));

  // With the file gone, deleting an id never seen still answers 200 and still announces. The file
  // is then written again from the engine's memory, with this account's remaining phone in it.
  fs::remove(file_);
  view(e->call("DELETE", "/engine/v1/phone/devices/never-seen"));
  EXPECT_EQ(events.next_of({"phone.changed"}).data, json::object());
  EXPECT_EQ(file()["phones"]["auth0|ada"].size(), 1u);
}

TEST_F(PhoneE2eTest, FilesThatDoNotFullyReadAreHandledAtStartUp) {
  struct Case {
    std::string text;
    bool phones_kept;
    bool set_aside;
  };
  const std::string phones = R"({"auth0|ada":[{"id":"dev-a","name":"A","approvedAt":1}]})";
  // A file lacking only a link id is kept, phones and switch included, and gets a new id on the
  // next save. A file without the switch, or with phones as an array, is set aside and the engine
  // starts from defaults.
  const Case cases[] = {
      {R"({"enabled":true,"phones":)" + phones + "}", true, false},     // no link id
      {R"({"linkId":"link-1","phones":)" + phones + "}", false, true},  // no switch
      {R"({"enabled":true,"linkId":"link-1","phones":[]})", false, true},
  };
  for (const auto& c : cases) {
    // Removes a set-aside file left by an earlier case, so the existence check reflects only this
    // case.
    fs::remove_all(home_ / ".zorvelle/engine/phone.json.bad");
    write_file(file_, c.text);
    auto e = start();
    ASSERT_TRUE(sign_in(*e));
    auto out = view(as_ide(*e, "GET", "/engine/v1/phone"));
    EXPECT_EQ(out["phones"].size(), c.phones_kept ? 1u : 0u) << c.text;
    // The kept file is the only one that starts enabled; the third case's true switch is lost
    // along with the rest of the file.
    EXPECT_EQ(out["enabled"], c.phones_kept) << c.text;
    fs::path bad = file_.string() + ".bad";
    EXPECT_EQ(fs::exists(bad), c.set_aside) << c.text;
    // Enabling forces a save, and the saved file carries a well-formed link id whether the old
    // file was kept or set aside.
    view(e->call("POST", "/engine/v1/phone/enabled", R"({"enabled":true})"));
    auto f = file();
    EXPECT_TRUE(std::regex_match(f["linkId"].get<std::string>(), kLinkId)) << c.text;
    EXPECT_EQ(f["phones"].size(), c.phones_kept ? 1u : 0u) << c.text;
    if (c.set_aside) {
      // The set-aside copy holds the original bytes unchanged, and the engine log reports the
      // event under the "phone link: " prefix.
      EXPECT_EQ(read_file(bad), c.text);
      EXPECT_NE(read_file(home_ / ".zorvelle/engine/logs/engine.log").find("phone link: "),
                std::string::npos);
    }
  }
}

TEST_F(PhoneE2eTest, AFailedSaveAnswers500AndChangesNothing) {
  auto e = start();
  // Answered once start-up, which clears leftovers at temporary names, is over.
  EXPECT_EQ(view(as_ide(*e, "GET", "/engine/v1/phone"))["enabled"], false);
  // A directory at the temporary name that the save writes through makes the save fail. The
  // system's "Is a directory" text is passed through both in the 500 body and in the log.
  fs::create_directories(home_ / ".zorvelle/engine/phone.json.tmp");
  EventReader events(*e);
  auto failed = e->call("POST", "/engine/v1/phone/enabled", R"({"enabled":true})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, error_body("save_failed", "Is a directory"));
  EXPECT_NE(read_file(home_ / ".zorvelle/engine/logs/engine.log")
                .find("phone link: Could not save the phone link settings: Is a directory"),
            std::string::npos);
  // In memory the switch stays off and phone.json never appears: a failed save leaves the state as
  // it was.
  EXPECT_EQ(view(as_ide(*e, "GET", "/engine/v1/phone"))["enabled"], false);
  EXPECT_FALSE(fs::exists(file_));
  // No announcement for the failed change: the next event is a later one of another kind.
  ASSERT_EQ(e->call("POST", "/engine/v1/teams/assign", R"({"teamId":"starter"})").status, 200);
  // Waiting for either kind and getting teams.changed shows that no phone.changed was queued
  // before it.
  EXPECT_EQ(events.next_of({"phone.changed", "teams.changed"}).kind, "teams.changed");
}

}  // namespace
