// The usage and price routes, black-box: the real binary with its own HOME and port.
#include <engine_core/host/clients.hpp>

#include <nlohmann/json.hpp>

#include <engine_process.hpp>
#include <http_client.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;

// The real engine executable, fixed at build time; every Engine below launches this same binary.
const fs::path kBinary = ZORVELLE_ENGINE_BIN;

// Today's date in the engine's zone, as the test reckons it; the ledger's days must agree.
std::string today_at_offset(std::chrono::hours offset) {
  // Shifting UTC now by the zone's fixed offset and flooring to whole days gives that zone's date:
  // at 11:00 UTC an offset of +14h lands at 01:00 the next day, so the next date is returned.
  auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now() + offset);
  std::chrono::year_month_day ymd(day);
  // Sixteen bytes hold the ten characters of YYYY-MM-DD and the terminator; the fields are
  // zero-padded to match the ledger's day strings.
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

// The first row carries all 13 members and must be served as stored; the second carries only six,
// so the rest must be filled in as 0 when served. Only studio has a display name.
const std::string kSeeded =
    R"({"rows":[{"day":"2026-12-09","app":"hub","model":"llama3:8b","input":120,"output":30,"requests":2,)"
    R"("estimated":1,"cacheRead":0,"cacheWrite":0,"reasoning":0,"costMicros":0,"unpriced":0,"creditMilli":0},)"
    R"({"day":"2026-12-10","app":"studio","model":"claude-sonnet-4-6","input":1000,"output":10,"requests":1}],)"
    R"("names":{"studio":"Zorvelle Studio"}})";

// One engine per test, with its own temporary HOME and free port. The constructor registers the
// two apps, seeds the ledger if asked, starts the binary and waits for its port; the destructor
// stops it before removing the home.
class Engine {
 public:
  // `seed` becomes usage/tokens.json before the engine starts.
  explicit Engine(std::optional<std::string> seed = {}, std::map<std::string, std::string> env = {})
      : home_(make_temp_dir()), port_(free_port()) {
    // Registration runs before the engine starts, so both client files and their secrets exist by
    // the time it is up.
    for (const char* app : {"hub", "studio"}) register_app(app);
    if (seed) write_file(tokens(), *seed);
    // The port reaches the engine through its environment; a caller's value for this key is
    // overwritten.
    env["ZORVELLE_ENGINE_PORT"] = std::to_string(port_);
    proc_ = std::make_unique<EngineProcess>(kBinary, std::vector<std::string>{"--stay"}, home_, env);
    // Waits until the port answers or the process exits; the second running() check makes an early
    // exit fail rather than pass.
    if (!eventually([&] { return port_open(port_) || !proc_->running(); }) || !proc_->running())
      throw std::runtime_error("engine did not start");
  }
  ~Engine() {
    // The process is stopped first so the home is not removed under a running engine; the
    // error_code overload keeps the destructor from throwing.
    proc_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  fs::path tokens() const { return home_ / ".zorvelle/engine/usage/tokens.json"; }
  const fs::path& home() const { return home_; }

  // secrets_.at throws for any app other than the two registered in the constructor.
  HeaderList as(const std::string& app) const {
    return {{"host", "127.0.0.1:" + std::to_string(port_)},
            {"x-engine-api", "1"},
            {"authorization", "Bearer " + secrets_.at(app)}};
  }
  HttpResponse call(std::string_view method, std::string_view target, const std::string& app) const {
    return http_call(port_, method, target, as(app));
  }
  // An event stream past its hello and its own arrival.
  std::unique_ptr<HttpConn> open_stream(const std::string& app) const {
    auto c = std::make_unique<HttpConn>(port_);
    c->send(request_text("GET", "/engine/v1/events", as(app)));
    if (c->read_head().status != 200) throw std::runtime_error("stream refused");
    // Skips the first frame, then reads up to this connection's own app.connected event and the
    // end of its frame, so the next read starts at the next event.
    c->read_until("\n\n");
    c->read_until("event: app.connected");
    c->read_until("\n\n");
    return c;
  }

 private:
  void register_app(const std::string& app) {
    // The engine's own command writes the client file under the same home; the secret is read back
    // from there, and value() throws if the file does not parse.
    auto r = run_engine(kBinary, {"register-client", app}, home_);
    if (r.status != 0) throw std::runtime_error("register-client failed: " + r.err);
    auto c =
        engine_core::clients::parse_client(read_file(home_ / ".zorvelle/engine/clients" / (app + ".json")));
    secrets_[app] = c.value().secret;
  }

  fs::path home_;
  unsigned short port_;
  std::map<std::string, std::string> secrets_;
  std::unique_ptr<EngineProcess> proc_;
};

// Throws if the body is not JSON, which fails the test that called it.
json body_of(const HttpResponse& r) { return json::parse(r.body); }

}  // namespace

TEST(UsageApi, ServesTheSeededLedgerToAnyApp) {
  Engine e(kSeeded);
  for (const char* app : {"hub", "studio"}) {
    auto r = e.call("GET", "/engine/v1/usage", app);
    ASSERT_EQ(r.status, 200) << r.body;
    auto view = body_of(r);
    EXPECT_EQ(view.at("keepDays"), 731);
    EXPECT_EQ(view.at("names"), (json{{"studio", "Zorvelle Studio"}}));
    // Row 0 was stored complete, so it must come back unchanged.
    auto stored = json::parse(kSeeded).at("rows");
    ASSERT_EQ(view.at("rows").size(), 2u);
    EXPECT_EQ(view.at("rows")[0], stored[0]);
    // Members missing from the file are served as 0: every row has all 13.
    EXPECT_EQ(view.at("rows")[1].size(), 13u);
    // costMicros is absent from the second stored row, so 0 is the filled-in value.
    EXPECT_EQ(view.at("rows")[1].at("costMicros"), 0);
    EXPECT_EQ(view.at("rows")[1].at("input"), 1000);
  }
  // Reading changes nothing.
  EXPECT_EQ(read_file(e.tokens()), kSeeded);
}

TEST(UsageApi, DaysFollowTheTimeZoneInTz) {
  // 26 hours apart, so the two zones never share a date.
  struct Case {
    const char* tz;
    std::chrono::hours offset;
  } cases[] = {{"Pacific/Kiritimati", std::chrono::hours(14)}, {"Etc/GMT+12", std::chrono::hours(-12)}};
  for (const auto& c : cases) {
    Engine e({}, {{"TZ", c.tz}});
    // Dates are taken on both sides of the request, so a midnight passing during it still gives a
    // match.
    auto before = today_at_offset(c.offset);
    auto today = body_of(e.call("GET", "/engine/v1/usage", "studio")).at("today").get<std::string>();
    auto after = today_at_offset(c.offset);
    EXPECT_TRUE(today == before || today == after) << c.tz << ": " << today << " vs " << before;
  }
}

TEST(UsageApi, OnlyTheHubClearsAndTheFileIsWrittenAtOnce) {
  Engine e(kSeeded);
  // studio is refused; afterwards the ledger is still served in full and the file is byte-for-byte
  // the seed.
  auto refused = e.call("DELETE", "/engine/v1/usage", "studio");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":{"code":"hub_only","message":"Only Zorvelle Hub can do this."}})");
  EXPECT_EQ(body_of(e.call("GET", "/engine/v1/usage", "hub")).at("rows").size(), 2u);
  EXPECT_EQ(read_file(e.tokens()), kSeeded);

  // Opened as studio before the hub's clear, so a non-hub app must receive the change event.
  auto stream = e.open_stream("studio");
  auto cleared = e.call("DELETE", "/engine/v1/usage", "hub");
  ASSERT_EQ(cleared.status, 200);
  auto view = body_of(cleared);
  EXPECT_EQ(view.at("rows"), json::array());
  EXPECT_EQ(view.at("names"), json::object());
  EXPECT_EQ(view.at("keepDays"), 731);
  // The cleared file is written as this exact compact text.
  EXPECT_EQ(read_file(e.tokens()), R"({"rows":[],"names":{}})");

  // The next frame on the stream must be the change event, with an empty data object.
  auto frame = stream->read_until("\n\n");
  ASSERT_TRUE(frame.starts_with("event: usage.changed\ndata: ")) << frame;
  auto event = json::parse(frame.substr(frame.find("data: ") + 6));
  EXPECT_EQ(event.at("data"), json::object());
}

TEST(UsageApi, AnUnreadableLedgerIsKeptAsBad) {
  const std::string corrupt =
      R"({"rows":[{"day":"2026-12-10","app":"hub","model":"m","input":1,"output":1}]})";
  // The engine moves this file aside to tokens.json.bad, serves an empty ledger and logs the new
  // name.
  Engine e(corrupt);
  auto view = body_of(e.call("GET", "/engine/v1/usage", "hub"));
  EXPECT_EQ(view.at("rows"), json::array());
  EXPECT_EQ(read_file(fs::path(e.tokens().string() + ".bad")), corrupt);
  EXPECT_FALSE(fs::exists(e.tokens()));
  EXPECT_NE(engine_log(e.home()).find("tokens.json.bad"), std::string::npos);

  // The next write starts the new ledger and leaves the old one alone.
  ASSERT_EQ(e.call("DELETE", "/engine/v1/usage", "hub").status, 200);
  EXPECT_EQ(read_file(e.tokens()), R"({"rows":[],"names":{}})");
  EXPECT_EQ(read_file(fs::path(e.tokens().string() + ".bad")), corrupt);
}

TEST(PricesApi, PublishesTheBuiltInTable) {
  Engine e;
  auto r = e.call("GET", "/engine/v1/prices", "studio");
  ASSERT_EQ(r.status, 200);
  auto list = body_of(r);
  EXPECT_EQ(list.at("asOf"), "2026-10-27");
  EXPECT_EQ(list.at("bedrockRegional"), 1.1);
  ASSERT_EQ(list.at("prices").size(), 38u);
  // Returns a null value when no entry has the id, so the .at call after it throws and fails the
  // test.
  auto row = [&](std::string_view id) {
    for (const auto& p : list.at("prices"))
      if (p.at("id") == id) return p;
    return json();
  };
  EXPECT_EQ(row("claude-haiku-5-5").at("longContext"),
            (json{{"threshold", 100000}, {"input", 0.5}, {"output", 2.5}}));
  auto lite = row("gemini-3.5-flash-lite");
  // These members must be present and null: at() would throw if they were missing.
  EXPECT_EQ(lite.at("cacheRead"), nullptr);
  EXPECT_EQ(lite.at("longContext"), nullptr);
  EXPECT_EQ(lite.at("note"), nullptr);
  EXPECT_EQ(lite.at("input"), 0.3);
}
