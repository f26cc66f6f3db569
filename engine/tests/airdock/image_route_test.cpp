// A bot's image: the body the route reads, and the answer to each way a job can end.
#include "airdock/image_route.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace {

using namespace zorvelle_engine;
using airdock_api::ImageBody;
using nlohmann::json;
namespace strict = engine_core::active_model::strict;

// Builds the expected error body, {"error":{"code":…,"message":…}}, as compact JSON, so each case
// can compare the answer's body string exactly.
std::string error_body(std::string_view code, std::string_view message) {
  return json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

// The object form takes named fields and ignores an unknown key such as "x". The array form is
// positional: prompt, width, height, botName, and all four must be present. A missing or
// non-string prompt, a repeated key, a negative or fractional width, or a bare string is refused.
TEST(AirdockImageBody, ReadsAnObjectOrAnArrayOfItsFourValuesAndRefusesTheRest) {
  auto object =
      strict::read<ImageBody>(R"({"botName":"Digest","prompt":"a fox","width":300,"height":null,"x":1})");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->prompt, "a fox");
  EXPECT_EQ(object->width, 300u);
  EXPECT_FALSE(object->height);
  EXPECT_EQ(object->bot_name, "Digest");

  auto array = strict::read<ImageBody>(R"(["a fox",300,null,"Digest"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->prompt, object->prompt);
  EXPECT_EQ(array->width, object->width);
  EXPECT_EQ(array->bot_name, object->bot_name);

  for (const char* refused :
       {R"({"width":300})", R"({"prompt":"a","prompt":"b"})", R"({"prompt":"a","width":-1})",
        R"({"prompt":"a","width":1.5})", R"({"prompt":"a","height":4294967296})", R"({"prompt":7})",
        R"(["a fox",300,null])", R"("a fox")"})
    EXPECT_FALSE(strict::read<ImageBody>(refused)) << refused;
  // 4294967295 is accepted while 4294967296 above is refused, so height must fit an unsigned
  // 32-bit value.
  EXPECT_TRUE(strict::read<ImageBody>(R"({"prompt":"a","height":4294967295})"));
}

// Only the meta varies between items, because the answer takes width and height from it and the id
// and path from the item itself.
engine_core::library::Item image_item(json meta) {
  engine_core::library::Item item;
  item.id = "image:abc";
  item.kind = engine_core::library::Kind::image;
  item.path = "/home/me/.zorvelle/images/2026-12-12/abc.png";
  item.meta = std::move(meta);
  return item;
}

// A job already in its final state, with the optional item ids and error code and message that the
// answer reads.
studio_api::Job ended(std::string state, std::vector<std::string> items = {},
                      std::optional<std::string> code = std::nullopt,
                      std::optional<std::string> error = std::nullopt) {
  studio_api::Job job;
  job.state = std::move(state);
  job.items = std::move(items);
  job.code = std::move(code);
  job.error = std::move(error);
  return job;
}

// A finished job is answered from its first item only. Here "image:abc" wins over "image:def", and
// the prompt in meta is dropped. Missing meta fields become null. A job with no items, or no
// stored item, gets 500. Cancellation and errors get 409. Three error codes map to their own
// answers, and any other code gets "image_failed". A missing or blank message is replaced by the
// general one.
TEST(AirdockImageAnswer, EachEndOfTheJobHasItsAnswer) {
  const auto item = image_item({{"width", 1}, {"height", 1}, {"prompt", "a fox"}});
  const std::string unread = error_body("image_failed", "The image was made but could not be read.");
  struct Case {
    studio_api::Job job;
    std::optional<engine_core::library::Item> item;
    unsigned status;
    std::string body;
  } cases[] = {
      {ended("done", {"image:abc", "image:def"}), item, 200,
       R"({"height":1,"id":"image:abc","path":"/home/me/.zorvelle/images/2026-12-12/abc.png","width":1})"},
      {ended("done", {"image:abc"}), image_item({{"height", 768}}), 200,
       R"({"height":768,"id":"image:abc","path":"/home/me/.zorvelle/images/2026-12-12/abc.png","width":null})"},
      {ended("done"), item, 500, unread},
      {ended("done", {"image:gone"}), std::nullopt, 500, unread},
      {ended("cancelled"), std::nullopt, 409,
       error_body("image_failed", "The image was cancelled on this computer.")},
      {ended("error", {}, "insufficient_credits", "Not enough credits."), std::nullopt, 409,
       error_body("quota_exceeded", "Not enough credits.")},
      {ended("error", {}, "media_paused", "Paused."), std::nullopt, 409,
       error_body("image_unavailable", "Paused.")},
      {ended("error", {}, "sign_in_required", "Sign in."), std::nullopt, 409,
       error_body("sign_in_required", "Sign in.")},
      {ended("error"), std::nullopt, 409, error_body("image_failed", "The image could not be made.")},
      {ended("error", {}, "odd", " \n"), std::nullopt, 409,
       error_body("image_failed", "The image could not be made.")},
  };
  for (const auto& c : cases) {
    // c.item is whatever the library lookup of the job's first item would give; nullopt means no
    // such item.
    auto answer = airdock_api::ended_image_answer(c.job, c.item);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.body);
  }
}

}  // namespace
