// phone.json: what reads, what is written, what start-up does with a file that does not
// read, and the naming rules.
#include <engine_core/phone/phone_link.hpp>

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace phone = engine_core::phone_link;
using test_support::read_file;
using test_support::write_file;

// "link-" followed by 32 lowercase hex characters, the form of a newly made link id.
const std::regex kLinkId("^link-[0-9a-f]{32}$");

TEST(PhoneSettingsFile, ReadsOnlyWholeWellFormedFiles) {
  const std::string phone = R"({"id":"dev-1234","name":"Pixel","approvedAt":5,"lastUsedAt":null})";
  struct Case {
    std::string text;
    bool reads;
  };
  // Unknown members such as "extra" and a null name still read. A negative approvedAt, a number in
  // a denied list, trailing text and a top-level array do not.
  const Case cases[] = {
      {R"({"enabled":true})", true},
      {R"({"enabled":false,"linkId":"link-x","name":null,"phones":{"u":[)" + phone +
           R"(]},"denied":{"u":["d"]},"extra":1})",
       true},
      {R"({"linkId":"link-x"})", false},                                      // "enabled" is required
      {R"({"enabled":true,"enabled":false})", false},                         // a key twice
      {R"({"enabled":true,"phones":{"u":[],"u":[]}})", false},                // an account twice
      {R"({"enabled":"yes"})", false},                                        // a wrong type
      {R"({"enabled":true,"phones":[]})", false},                             // phones as an array
      {R"({"enabled":true,"linkId":null})", false},                           // the id is text
      {R"({"enabled":true,"phones":{"u":[{"id":"d","name":"n"}]}})", false},  // no approvedAt
      {R"({"enabled":true,"phones":{"u":[{"id":"d","name":"n","approvedAt":-1}]}})", false},
      {R"({"enabled":true,"denied":{"u":[1]}})", false},
      {R"({"enabled":true} x)", false},  // text after the object
      {R"([{"enabled":true}])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(phone::parse_settings(c.text).has_value(), c.reads) << c.text;

  // A null name and a null lastUsedAt read as empty optionals. Phone is built in the order id,
  // name, approvedAt, lastUsedAt.
  auto s = phone::parse_settings(cases[1].text).value();
  EXPECT_EQ(s.link_id, "link-x");
  EXPECT_EQ(s.name, std::nullopt);
  ASSERT_EQ(s.phones.at("u").size(), 1u);
  EXPECT_EQ(s.phones.at("u")[0], (phone::Phone{"dev-1234", "Pixel", 5, std::nullopt}));
  EXPECT_EQ(s.denied.at("u"), std::vector<std::string>{"d"});
}

TEST(PhoneSettingsFile, WritesEveryMemberInOrderAndReadsItBack) {
  phone::Settings s;
  s.enabled = true;
  s.link_id = "link-0123456789abcdef0123456789abcdef";
  s.phones["a"] = {{"dev-1", "Pixel", 10, std::nullopt}, {"dev-2", "iPhone", 11, 12}};
  s.phones["b"] = {};
  s.denied["a"] = {};
  // Two-space indentation with members in a fixed order, not sorted. An empty name is written as
  // null, an empty account as an empty array, and every Phone member is written even when empty.
  EXPECT_EQ(phone::settings_text(s), R"({
  "enabled": true,
  "linkId": "link-0123456789abcdef0123456789abcdef",
  "name": null,
  "phones": {
    "a": [
      {
        "id": "dev-1",
        "name": "Pixel",
        "approvedAt": 10,
        "lastUsedAt": null
      },
      {
        "id": "dev-2",
        "name": "iPhone",
        "approvedAt": 11,
        "lastUsedAt": 12
      }
    ],
    "b": []
  },
  "denied": {
    "a": []
  }
})");
  EXPECT_EQ(phone::parse_settings(phone::settings_text(s)).value(), s);
}

// The file sits in an "engine" folder that does not exist yet, and every line load logs is
// collected in log_.
class PhoneLoadTest : public ::testing::Test {
 protected:
  ~PhoneLoadTest() override { fs::remove_all(dir_); }
  phone::Settings load() {
    return phone::load(file_, [this](std::string_view line) { log_.emplace_back(line); });
  }
  fs::path dir_ = test_support::make_temp_dir();
  fs::path file_ = dir_ / "engine" / "phone.json";
  fs::path bad_ = dir_ / "engine" / "phone.json.bad";
  std::vector<std::string> log_;
};

TEST_F(PhoneLoadTest, AMissingFileGivesFreshSettingsAndStaysMissing) {
  // A missing file gives settings that are off and empty with a fresh link id, and load neither
  // creates the file nor logs.
  auto s = load();
  EXPECT_FALSE(s.enabled);
  EXPECT_TRUE(std::regex_match(s.link_id, kLinkId)) << s.link_id;
  EXPECT_EQ(s.name, std::nullopt);
  EXPECT_TRUE(s.phones.empty());
  EXPECT_TRUE(s.denied.empty());
  EXPECT_NE(load().link_id, s.link_id);  // never written, so made anew
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(log_.empty());
}

TEST_F(PhoneLoadTest, AnEmptyOrMissingLinkIdIsReplacedAndThePhonesKept) {
  // An empty linkId and an absent one are both replaced with a fresh id. enabled and the phones
  // are kept, and the file is not set aside.
  for (std::string id : {R"(,"linkId":"")", ""}) {
    write_file(file_,
               R"({"enabled":true)" + id + R"(,"phones":{"u":[{"id":"d","name":"n","approvedAt":1}]}})");
    auto s = load();
    EXPECT_TRUE(s.enabled);
    EXPECT_TRUE(std::regex_match(s.link_id, kLinkId)) << s.link_id;
    EXPECT_EQ(s.phones.at("u").size(), 1u);
  }
  EXPECT_FALSE(fs::exists(bad_));
}

TEST_F(PhoneLoadTest, AnUnreadableFileIsKeptAsideSoTheNextSaveCannotDestroyIt) {
  write_file(bad_, "an older one");
  const std::string broken = R"({"enabled":true,"phones":[{"id":"d"}]})";
  write_file(file_, broken);
  // The file does not read, so it is moved to phone.json.2.bad because phone.json.bad is taken,
  // and the older copy is left alone. Load logs one line and returns fresh settings, and the later
  // save writes a new phone.json without touching the copy.
  auto s = load();
  EXPECT_FALSE(s.enabled);
  EXPECT_TRUE(s.phones.empty());
  const fs::path second = dir_ / "engine" / "phone.json.2.bad";
  EXPECT_EQ(read_file(bad_), "an older one");
  EXPECT_EQ(read_file(second), broken);
  EXPECT_FALSE(fs::exists(file_));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_TRUE(log_[0].starts_with("phone link: ")) << log_[0];

  s.enabled = true;
  ASSERT_EQ(phone::save(file_, s), std::nullopt);
  EXPECT_EQ(read_file(second), broken);
  EXPECT_EQ(phone::parse_settings(read_file(file_)).value(), s);
}

TEST_F(PhoneLoadTest, SaveMakesTheFolderAndReportsTheSystemsErrorText) {
  phone::Settings s;
  s.link_id = "link-1";
  ASSERT_EQ(phone::save(file_, s), std::nullopt);
  // save creates the missing engine folder and leaves the file readable and writable by its owner
  // only.
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A directory at phone.json.tmp makes the save fail with the system's error text, and the saved
  // file keeps its earlier content.
  fs::create_directories(dir_ / "engine" / "phone.json.tmp");
  s.enabled = true;
  auto err = phone::save(file_, s);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "Is a directory");
  EXPECT_FALSE(phone::parse_settings(read_file(file_)).value().enabled);
}

TEST(PhoneNames, DeviceNamesAreCleaned) {
  struct Case {
    std::string raw, cleaned;
  };
  const Case cases[] = {
      {"Ada's Pixel", "Ada's Pixel"},
      {"   ", "Phone"},
      {"", "Phone"},
      {"Ada\tPixel", "AdaPixel"},                       // a tab is dropped, not a space
      {"\xc2\x85Pixel\x7f\x01", "Pixel"},               // C1, DEL and C0 controls
      {"\xe2\x80\x83 my  phone\xc2\xa0", "my  phone"},  // Unicode spaces trimmed, inner kept
      {" \n\x1b ", "Phone"},
      {std::string(70, 'x'), std::string(64, 'x')},
  };
  // Names are trimmed, control characters are removed outright, an empty result becomes "Phone",
  // and the rest is cut to 64 characters.
  for (const auto& c : cases) EXPECT_EQ(phone::clean_device_name(c.raw), c.cleaned) << c.raw;
  // 64 characters, not bytes.
  std::string umlauts;
  // Each character here is two bytes, so 70 of them are 140 bytes and the first 64 characters are
  // the first 128 bytes.
  for (int i = 0; i < 70; ++i) umlauts += "\xc3\xa4";
  EXPECT_EQ(phone::clean_device_name(umlauts), umlauts.substr(0, 128));
}

TEST(PhoneNames, TheComputerIsNamedByTheStoredNameThenTheHostName) {
  // A stored name is used as it is, even when empty. Without one the host name is used untrimmed,
  // unless it is blank, which gives "My computer".
  EXPECT_EQ(phone::display_name(std::string(""), "host"), "");
  EXPECT_EQ(phone::display_name(std::string("Desk"), "host"), "Desk");
  EXPECT_EQ(phone::display_name(std::nullopt, " host "), " host ");
  EXPECT_EQ(phone::display_name(std::nullopt, "   "), "My computer");
  EXPECT_EQ(phone::display_name(std::nullopt, ""), "My computer");
}

}  // namespace
