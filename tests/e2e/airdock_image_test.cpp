// A bot's image, black-box: the real engine against the fake backend's cloud media service
// over TLS (its answer to a job chosen by the job's prompt) and a plain server of results,
// with a signed-in user; the image lands in the real library of a temp HOME.
#include <nlohmann/json.hpp>

#include <fake_media_service.hpp>
#include <fake_sign_in.hpp>
#include <http_client.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;

// Image endpoint under test, and the studio's job queue used to fill it.
const std::string kImage = "/engine/v1/airdock/image";
const std::string kStudioJobs = "/engine/v1/studio/jobs";

// Repeats a multibyte piece to build prompts whose character count differs from their byte count.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

class AirdockImageE2e : public ::testing::Test {
 protected:
  ~AirdockImageE2e() override {
    engine_.reset();
    fs::remove_all(home_);
  }

  // Sends through engine_->call, the same caller identity the airdock flight tests log as hub.
  HttpResponse post(const json& body) { return engine_->call("POST", kImage, body.dump()); }
  // The record the studio wrote beside an answered image.
  static json record_of(const HttpResponse& answer) {
    // Swaps the answered .png path's extension for .json to reach the record written beside it.
    auto png = fs::path(json::parse(answer.body).value("path", ""));
    return json::parse(read_file(png.replace_extension(".json")));
  }

  fs::path home_ = make_temp_dir();
  FakeSignIn fake_;
  // The fake media service offers one image model, flux-test, which the job below names.
  FakeMediaService media_{fake_,
                          {{"models", {{{"id", "flux-test"}, {"kind", "image"}, {"name", "Flux Test"}}}}}};
  std::unique_ptr<RunningEngine> engine_;
};

}  // namespace

TEST_F(AirdockImageE2e, ABotsImageIsAStudioJobOfTheAirdockAnsweredWithItsLibraryItem) {
  auto env = fake_.engine_env();
  // A 20 ms studio poll keeps the job waits in this test short.
  env["ZORVELLE_TEST_STUDIO_POLL_MS"] = "20";
  engine_ = std::make_unique<RunningEngine>(home_, env);
  ASSERT_TRUE(sign_in(*engine_));

  // Another app is refused, but a body that is not JSON is refused before that.
  const auto studio = register_client(home_, "studio");
  auto refused = engine_->call_as(studio, "POST", kImage, R"({"prompt":"a red fox"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, error_body("airdock_only", "Only Zorvelle Airdock and the Hub can do this."));
  auto malformed = engine_->call_as(studio, "POST", kImage, R"({"prompt":)");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.body.find("airdock_only"), std::string::npos) << malformed.body;

  // Spaces, a tab and an ideographic space count as blank, so the request is refused before any
  // media job is sent.
  auto blank = post({{"prompt", " \t\u3000 "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, error_body("invalid_bot", "The image needs a description."));
  EXPECT_TRUE(fake_.requests("/media/jobs").empty());

  // The Hub's call is the Airdock's job; the size answered is the image's, not the one asked.
  auto made = post({{"prompt", "  a red fox "}});
  ASSERT_EQ(made.status, 200) << made.body;
  auto answer = json::parse(made.body);
  // The body starts with height, so keys come out in sorted order, and the id starts with image:.
  EXPECT_EQ(made.body.find(R"({"height":1,"id":"image:)"), 0u) << made.body;
  EXPECT_EQ(answer["width"], 1);
  const fs::path png = answer["path"].get<std::string>();
  EXPECT_EQ(png.extension(), ".png");
  EXPECT_TRUE(fs::is_regular_file(png));
  EXPECT_TRUE(png.string().starts_with((home_ / ".zorvelle").string() + "/")) << png;
  // The file stem is the id minus its six-character image: prefix.
  EXPECT_EQ(png.stem().string(), answer["id"].get<std::string>().substr(6));
  auto job = media_.sent("a red fox");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->headers.get("x-zorvelle-app"), "airdock");
  // The prompt reaches the job trimmed, and with no size asked, the job asks 1024 by 1024.
  EXPECT_EQ(json::parse(job->body), json({{"model", "flux-test"},
                                          {"prompt", "a red fox"},
                                          {"count", 1},
                                          {"width", 1024},
                                          {"height", 1024}}));
  auto record = record_of(made);
  EXPECT_EQ(record["app"], "airdock");
  EXPECT_FALSE(record.contains("message"));

  struct Size {
    json width, height;
    int sent_width, sent_height;
  } sizes[] = {
      {100, 4000, 256, 2048}, {4000, 100, 2048, 256}, {0, nullptr, 256, 1024}, {nullptr, 0, 1024, 256}};
  for (int i = 0; i < 4; ++i) {
    const auto prompt = "size " + std::to_string(i);
    auto res = post({{"prompt", prompt}, {"width", sizes[i].width}, {"height", sizes[i].height}});
    ASSERT_EQ(res.status, 200) << prompt << res.body;
    auto body = json::parse(media_.sent(prompt).value().body);
    EXPECT_EQ(body["width"], sizes[i].sent_width) << prompt;
    EXPECT_EQ(body["height"], sizes[i].sent_height) << prompt;
  }

  // Characters, not bytes: the prompt keeps its first 4,000, the message its first 200.
  ASSERT_EQ(post({{"prompt", " " + repeat("ü", 5000)}}).status, 200);
  // The leading space is trimmed and 5000 ü are cut to 4000 characters.
  EXPECT_EQ(json::parse(media_.sent("ü").value().body)["prompt"], repeat("ü", 4000));
  struct Message {
    json bot_name;
    std::string prompt;
    std::optional<std::string> message;
  } messages[] = {
      {" Weekly digest ", "a fox in snow", "Weekly digest: a fox in snow"},
      {"   ", "a fox at night", std::nullopt},
      {repeat("ö", 48), repeat("ß", 200), repeat("ö", 48) + ": " + repeat("ß", 150) + "…"},
  };
  for (const auto& m : messages) {
    auto res = post({{"botName", m.bot_name}, {"prompt", m.prompt}});
    ASSERT_EQ(res.status, 200) << m.prompt << res.body;
    auto rec = record_of(res);
    EXPECT_EQ(rec.contains("message") ? std::optional(rec["message"].get<std::string>()) : std::nullopt,
              m.message);
  }

  struct Outcome {
    std::string prompt;
    unsigned status;
    std::string body;
  } outcomes[] = {
      {"refuse", 409, error_body("quota_exceeded", "Not enough credits for this. Top up to keep going.")},
      {"fail", 409, error_body("image_failed", "The job failed. It was not charged.")},
  };
  for (const auto& o : outcomes) {
    auto res = post({{"prompt", o.prompt}});
    EXPECT_EQ(res.status, o.status) << o.prompt;
    EXPECT_EQ(res.body, o.body) << o.prompt;
  }

  // Four jobs run for ever and twenty wait: the studio's queue refuses one more.
  EventReader events(*engine_);
  auto queue = [&](int i) {
    auto res = engine_->call("POST", kStudioJobs,
                             json{{"kind", "image"}, {"prompt", "hold " + std::to_string(i)}}.dump());
    ASSERT_EQ(res.status, 202) << res.body;
  };
  for (int i = 0; i < 4; ++i) queue(i);
  // Waits until all four held jobs report starting before queueing twenty more.
  for (int started = 0; started < 4;)
    if (events.next_of({"studio.job"}).data["state"] == "starting") ++started;
  for (int i = 4; i < 24; ++i) queue(i);
  auto full = post({{"prompt", "one too many"}});
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, error_body("image_failed", "Too many images are waiting. Try again in a moment."));
  // The full queue answers 503, and no media job is ever sent for that prompt.
  EXPECT_FALSE(media_.sent("one too many"));
}
