/*
 * Serves a bot's image request by turning a strictly read body into a studio image job, waiting
 * for that job, and answering with the library item it produced. `read_into` accepts the body as
 * an object or as a four-element array. `image_job_request` trims the description, caps its length
 * and clamps both sides. `bot_image` applies the caller rule, awaits the job, then looks up the
 * job's first item on the blocking pool. `ended_image_answer` maps the job's final state to an
 * HTTP answer.
 */
#include "airdock/image_route.hpp"

#include "airdock/airdock_api.hpp"
#include "airdock/route_support.hpp"
#include "host/errors.hpp"
#include "host/gate.hpp"
#include "host/strict_body.hpp"
#include "studio/studio_api.hpp"

#include <engine_core/common/text.hpp>
#include <http/extract.hpp>
#include <io/blocking.hpp>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvelle_engine::airdock_api {

namespace asio = boost::asio;
namespace strict = engine_core::active_model::strict;
namespace text = engine_core::text;
using nlohmann::json;

// The switch cases follow the order of `known`, so reordering one without the other reads values
// into the wrong fields.
strict::Status read_into(ImageBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"prompt", "width", "height", "botName"};
  auto field = [&out](std::size_t k, const strict::Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(out.prompt, v);
      case 1:
        return strict::read_into(out.width, v);
      case 2:
        return strict::read_into(out.height, v);
      default:
        return strict::read_into(out.bot_name, v);
    }
  };
  if (n.type == strict::Node::Type::array)
    return strict::walk_sequence(n, std::size(known), "struct ImageBody with 4 elements", field);
  if (!n.is_object()) return strict::invalid_type(n, "struct ImageBody");
  std::vector<bool> seen;
  if (auto r = strict::walk(n, known, seen, field); !r) return r;
  // Only index 0, the prompt, is required; width, height and botName may be missing and stay empty
  // optionals.
  return strict::require(known, seen, {0});
}

namespace {

constexpr std::size_t kPromptChars = 4000;
constexpr std::size_t kMessageChars = 200;
// `side` turns a wish of 100 into 256 and 5000 into 2048, and a missing one into 1024.
constexpr std::uint32_t kSmallestSide = 256, kLargestSide = 2048, kDefaultSide = 1024;

std::uint32_t side(const std::optional<std::uint32_t>& wished) {
  return wished ? std::clamp(*wished, kSmallestSide, kLargestSide) : kDefaultSide;
}

json meta_member(const engine_core::library::Item& item, const char* name) {
  // A missing or non-object meta gives null, so the answer still carries height and width members.
  if (!item.meta.is_object()) return nullptr;
  auto it = item.meta.find(name);
  return it == item.meta.end() ? json(nullptr) : *it;
}

}  // namespace

std::expected<studio_api::JobRequest, http::Response> image_job_request(const ImageBody& body) {
  // Trimming comes before the 4000 code point cut, so a prompt of only spaces ends up empty and
  // gets the 400 below.
  const auto prompt = text::first_code_points(text::trim(body.prompt), kPromptChars);
  if (prompt.empty())
    return std::unexpected(api::api_error_str(400, "invalid_bot", "The image needs a description."));
  studio_api::JobRequest request;
  request.kind = "image";
  request.prompt = std::string(prompt);
  request.width = side(body.width);
  request.height = side(body.height);
  request.count = 1;
  if (body.bot_name) {
    const auto name = text::trim(*body.bot_name);
    // For example, bot "Ava" with prompt "a cat" gives the message "Ava: a cat", clipped to 200
    // characters; a blank bot name leaves the message unset.
    if (!name.empty()) request.message = clip_chars(std::string(name) + ": " + request.prompt, kMessageChars);
  }
  return request;
}

http::Response ended_image_answer(const studio_api::Job& job,
                                  const std::optional<engine_core::library::Item>& item) {
  if (job.state == "done") {
    // A finished job that listed no item, or whose item lookup came back empty, is still a
    // server-side failure, not the caller's.
    if (job.items.empty() || !item)
      return api::api_error_str(500, "image_failed", "The image was made but could not be read.");
    json answer{{"height", meta_member(*item, "height")},
                {"id", item->id},
                {"path", item->path},
                {"width", meta_member(*item, "width")}};
    return http::json_response(200, answer);
  }
  if (job.state == "cancelled")
    return api::api_error_str(409, "image_failed", "The image was cancelled on this computer.");
  // A blank error says nothing to the user either.
  const bool has_error = job.error && !text::trim(*job.error).empty();
  // Every other end state becomes 409, with the code `image_error_code` derives from the job's
  // code.
  return api::api_error(409, studio_api::image_error_code(job.code),
                        has_error ? *job.error : std::string("The image could not be made."));
}

asio::awaitable<http::Response> bot_image(std::shared_ptr<api::AppState> state, http::Request req) {
  auto body = api::strict_body<ImageBody>(req);
  if (!body) co_return std::move(body.error());
  // The body is read before the caller is checked, so a malformed body gets its 400 even from an
  // app that would be refused.
  if (auto refused = refuse_caller(caller_app(req))) co_return std::move(*refused);
  auto request = image_job_request(*body);
  if (!request) co_return std::move(request.error());

  // The job is the studio's: a caller that goes away only stops this wait.
  auto making = studio_api::make_image(state, "airdock", std::move(*request));
  auto made = co_await std::move(making);
  // The studio could not take or finish the job at all; its reason text is passed through.
  if (!made) co_return api::api_error(503, "image_failed", std::move(made.error()));

  std::optional<engine_core::library::Item> item;
  if (made->state == "done" && !made->items.empty()) {
    // Only the first item id is looked up; a job with several items answers with the first.
    auto lookup = [library = state->library, id = made->items.front()] { return library->get(id); };
    try {
      item = co_await io::blocking(lookup);
    } catch (const boost::system::system_error& e) {
      // Rethrowing lets cancellation end the coroutine instead of turning it into a 500 answer.
      if (e.code() == asio::error::operation_aborted) throw;  // the caller went away
      co_return api::api_error(500, "internal", e.what());
    } catch (const std::exception& e) {
      co_return api::api_error(500, "internal", e.what());
    }
  }
  co_return ended_image_answer(*made, item);
}

}  // namespace zorvelle_engine::airdock_api
