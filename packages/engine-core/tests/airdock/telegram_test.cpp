/*
 * Tests the Telegram connection record that lives in one JSON file, and alias_for, which turns
 * chat titles into short unique aliases. Each fixture test opens the record from
 * connections/telegram.json inside a fresh temporary directory. It calls connect, note_chat,
 * set_offset, set_error, decide and disconnect on one instance, then compares what get() reports
 * with what a second open() reads back. A change therefore counts only once it has been written.
 * Failed writes, a full chat list and malformed files are each shown to keep the earlier state or
 * open disconnected.
 */
#include <engine_core/airdock/telegram.hpp>

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace tg = engine_core::airdock::telegram;
using namespace test_support;
using tg::ChatState;

// Traced from the cases: the title is lower-cased, each run of other characters becomes one
// hyphen, separators at the ends are dropped and an empty result becomes chat. The base is cut to
// 40 bytes without trimming again, so 39 a's and " bc" end in a hyphen. A taken alias gets a
// suffix from -2 on, added after the cut: 45 x's with 40 x's in use give 40 x's and -2.
TEST(TelegramAlias, IsMadeFromTheTitle) {
  struct Case {
    std::string title;
    std::vector<std::string> in_use;
    std::string alias;
  };
  const Case cases[] = {
      {"Family Chat", {}, "family-chat"},
      {"  \xC3\x9Cn\xC3\xAF"
       "code!! News  ",
       {},
       "n-code-news"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x8E\x89", {}, "chat"},
      {"", {}, "chat"},
      {"Family Chat", {"family-chat", "family-chat-2"}, "family-chat-3"},
      {"Family Chat", {"family-chat-2"}, "family-chat"},
      {"ABCDEFGHIJ", {}, "abcdefghij"},
      {"\xC4\xB0stanbul", {}, "i-stanbul"},  // full lower-casing: a dotted i is i and a combining dot
      {std::string(39, 'a') + " bc", {}, std::string(39, 'a') + "-"},
      {std::string(45, 'x'), {std::string(40, 'x')}, std::string(40, 'x') + "-2"},
  };
  for (const auto& c : cases) EXPECT_EQ(tg::alias_for(c.title, c.in_use), c.alias) << c.title;
}

// Nothing here creates the connections folder, so saving has to make it.
class Telegram : public ::testing::Test {
 protected:
  // Removes the whole directory, with any .tmp or .bad file a test left.
  ~Telegram() override { fs::remove_all(dir_); }
  // A fresh instance reads the file, so it sees only what was saved.
  std::unique_ptr<tg::Telegram> open() { return tg::Telegram::at(file_); }

  fs::path dir_ = make_temp_dir();
  fs::path file_ = dir_ / "connections" / "telegram.json";
};

// A directory at the temporary path makes the save fail; connect returns the error and leaves the
// instance disconnected, so memory changes only after the file is written.
TEST_F(Telegram, AConnectionTheFileDoesNotTakeIsNotMade) {
  fs::create_directories(file_.string() + ".tmp");  // the temporary file cannot be made
  auto t = open();
  auto made = t->connect("gold_bot", "Gold");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "Could not save telegram.json: Is a directory");
  EXPECT_FALSE(t->connected());
  EXPECT_FALSE(fs::exists(file_));
}

// Reconnecting the same bot takes the new name and clears the error but keeps chats, offset and
// connectedAt; another bot starts from an empty record.
TEST_F(Telegram, ConnectKeepsChatsForTheSameBotOnly) {
  auto t = open();
  EXPECT_FALSE(t->connected());
  t->connect("gold_bot", "Gold");
  t->note_chat(1, "Family Chat", "group", "hi");
  t->set_offset(42);
  EXPECT_TRUE(t->set_error("Unauthorized"));
  const auto first = *t->get();
  t->connect("gold_bot", "Gold II");
  auto same = *t->get();
  EXPECT_EQ(same.name, "Gold II");
  EXPECT_EQ(same.chats, first.chats);
  EXPECT_EQ(same.offset, 42);
  EXPECT_EQ(same.connected_at, first.connected_at);
  EXPECT_FALSE(same.error);
  EXPECT_EQ(open()->get(), same);

  t->connect("other_bot", "Other");
  EXPECT_TRUE(t->get()->chats.empty());
  EXPECT_EQ(t->get()->offset, 0);
  // Disconnecting deletes the file rather than writing an empty record.
  t->disconnect();
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_FALSE(open()->connected());
}

// The file lists members in a fixed order with two-space indentation and leaves out firstText when
// there is none.
TEST_F(Telegram, TheFileKeepsItsOrderAndOmissions) {
  auto t = open();
  t->connect("gold_bot", "Gold");
  t->note_chat(-100, "Team", "supergroup", std::nullopt);
  const auto seen = t->get()->chats[0].seen_at;
  const auto at = t->get()->connected_at;
  EXPECT_EQ(
      read_file(file_),
      "{\n  \"username\": \"gold_bot\",\n  \"name\": \"Gold\",\n  \"connectedAt\": " + std::to_string(at) +
          ",\n  \"offset\": 0,\n  \"chats\": [\n    {\n      \"id\": -100,\n      \"alias\": \"team\",\n"
          "      \"title\": \"Team\",\n      \"kind\": \"supergroup\",\n      \"state\": \"pending\",\n"
          "      \"seenAt\": " +
          std::to_string(seen) + "\n    }\n  ]\n}");
  // The value's dump() puts keys in byte order, chats and alias first, unlike the file's fixed
  // order.
  EXPECT_EQ(t->get()->to_value().dump().substr(0, 30), R"({"chats":[{"alias":"team","id")");
}

// Alias, kind and first text are set when a chat is first noted; later notes change only a
// non-empty title.
TEST_F(Telegram, NotedChatsGetAliasesFirstTextsAndKeepThem) {
  auto t = open();
  // While disconnected a chat is reported as ignored and nothing is written.
  EXPECT_EQ(t->note_chat(1, "Family Chat", "group", "hi").chat.state, ChatState::ignored);  // not connected
  EXPECT_FALSE(fs::exists(file_));
  t->connect("gold_bot", "Gold");
  std::string long_text;
  // 250 two-byte sequences make 500 bytes; 400 are kept, an even count, so no sequence is split
  // here.
  for (int k = 0; k < 250; ++k) long_text += "\xC3\xA9";
  auto a = t->note_chat(1, "Family Chat", "group", long_text);
  EXPECT_TRUE(a.is_new);
  EXPECT_EQ(a.chat.alias, "family-chat");
  EXPECT_EQ(a.chat.first_text, std::string(long_text, 0, 400));
  // An empty text is kept as empty, not absent, and chat 2 takes family-chat-2.
  EXPECT_EQ(t->note_chat(2, "Family Chat", "group", "").chat.first_text, "");
  auto c = t->note_chat(3, "Family Chat", "group", std::nullopt);
  EXPECT_EQ(c.chat.alias, "family-chat-3");
  EXPECT_FALSE(c.chat.first_text);

  auto again = t->note_chat(1, "Renamed", "private", "later");
  EXPECT_FALSE(again.is_new);
  EXPECT_EQ(again.chat.title, "Renamed");
  EXPECT_EQ(again.chat.alias, "family-chat");
  EXPECT_EQ(again.chat.kind, "group");
  EXPECT_EQ(again.chat.first_text, a.chat.first_text);
  EXPECT_EQ(t->note_chat(1, "", "group", "x").chat.title, "Renamed");
}

// At 200 chats a newcomer is refused as ignored with an empty alias and the file stays byte for
// byte. Once chats 2 and 4 are ignored, the first of them, id 2, is dropped, so index 2 holds id 3
// and the newcomer goes last.
TEST_F(Telegram, TwoHundredChatsMakeRoomOnlyByDroppingTheFirstIgnoredOne) {
  auto t = open();
  t->connect("gold_bot", "Gold");
  for (int k = 0; k < 200; ++k) t->note_chat(k, "C", "group", std::nullopt);
  const std::string full = read_file(file_);
  auto refused = t->note_chat(500, "New", "group", "hi");
  EXPECT_FALSE(refused.is_new);
  EXPECT_EQ(refused.chat.state, ChatState::ignored);
  EXPECT_EQ(refused.chat.alias, "");
  EXPECT_EQ(read_file(file_), full);

  ASSERT_TRUE(t->decide(2, ChatState::ignored, std::nullopt));
  ASSERT_TRUE(t->decide(4, ChatState::ignored, std::nullopt));
  auto made_room = t->note_chat(500, "New", "group", "hi");
  EXPECT_TRUE(made_room.is_new);
  const auto chats = t->get()->chats;
  ASSERT_EQ(chats.size(), 200u);
  EXPECT_EQ(chats[2].id, 3);
  EXPECT_EQ(chats[3].id, 4);
  EXPECT_EQ(chats.back().id, 500);
}

// Checks run in this order: connected, alias form, alias used by another chat, then chat
// existence, so id 9 gets the alias errors first. An alias is 1 to 64 lowercase letters, digits, -
// or _; chat 1 may take its own alias again, and no alias keeps the current one.
TEST_F(Telegram, DecideChecksInItsOrder) {
  auto t = open();
  auto off = t->decide(1, ChatState::allowed, std::string("x"));
  EXPECT_EQ(off.error(), "Telegram is not connected.");
  t->connect("gold_bot", "Gold");
  t->note_chat(1, "Family", "group", std::nullopt);
  t->note_chat(2, "Work", "group", std::nullopt);
  const std::string bad_alias = "The chat name may only use lowercase letters, digits, - and _.";
  struct Case {
    std::int64_t id;
    std::optional<std::string> alias;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {9, std::string("Bad"), bad_alias},
      {9, std::string(""), bad_alias},
      {9, std::string(65, 'a'), bad_alias},
      {9, std::string("work"), "Another chat already uses this name."},
      {1, std::string("work"), "Another chat already uses this name."},
      {9, std::nullopt, "There is no such chat."},
      {9, std::string("fresh"), "There is no such chat."},
      {1, std::string("family"), ""},
      {1, std::string(64, 'a'), ""},
  };
  for (const auto& c : cases) {
    auto r = t->decide(c.id, ChatState::allowed, c.alias);
    if (c.error.empty())
      EXPECT_TRUE(r) << c.id;
    else
      EXPECT_EQ(r.error(), c.error) << c.id;
  }
  // allowed finds a chat by alias only once its state is allowed; chat 2 is still pending.
  EXPECT_FALSE(t->allowed("work"));  // pending
  ASSERT_TRUE(t->decide(2, ChatState::allowed, std::nullopt));
  EXPECT_EQ(t->allowed("work")->id, 2);
}

// set_error returns whether the stored error changed, and false while disconnected.
TEST_F(Telegram, SetErrorReportsChanges) {
  auto t = open();
  EXPECT_FALSE(t->set_error("x"));
  t->connect("gold_bot", "Gold");
  EXPECT_TRUE(t->set_error("Conflict"));
  EXPECT_FALSE(t->set_error("Conflict"));
  EXPECT_TRUE(t->set_error(std::nullopt));
  EXPECT_FALSE(t->set_error(std::nullopt));
}

// Each malformed text (no seenAt, a repeated key, a string offset, an unknown state, an array) is
// renamed to .bad and the record opens disconnected.
TEST_F(Telegram, AMalformedFileIsSetAsideAndOpensNotConnected) {
  const std::string lacks_seen_at =
      R"({"username":"b","chats":[{"id":1,"alias":"a","title":"t","kind":"k","state":"allowed"}]})";
  const std::string cases[] = {
      lacks_seen_at,
      R"({"username":"b","username":"c"})",
      R"({"offset":"1"})",
      R"({"chats":[{"id":1,"alias":"a","title":"t","kind":"k","state":"maybe","seenAt":1}]})",
      "[]",
  };
  for (const auto& text : cases) {
    write_file(file_, text);
    auto t = open();
    EXPECT_FALSE(t->connected()) << text;
    EXPECT_FALSE(fs::exists(file_)) << text;
    EXPECT_EQ(read_file(file_.string() + ".bad"), text);
    // Removed so the next case's .bad holds only its own text.
    fs::remove(file_.string() + ".bad");
  }
  // Unknown members are ignored, and missing name and offset read as empty and 0.
  write_file(file_, R"({"username":"b","extra":1})");
  auto partial = open()->get();
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->name, "");
  EXPECT_EQ(partial->offset, 0);
}

}  // namespace
