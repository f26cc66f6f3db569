#pragma once
// The image of a bot's image step: made through the studio's queue as a job of the Airdock
// app, answered with the library item the job left once it exists.
#include "host/app_state.hpp"
#include "studio/jobs.hpp"

#include <engine_core/library/item.hpp>
#include <engine_core/model_choice/strict_json.hpp>
#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace zorvelle_engine::airdock_api {

struct ImageBody {
  std::string prompt;
  std::optional<std::uint32_t> width, height;
  std::optional<std::string> bot_name;
};

// Found by the strict reader; the body may also come as an array of its four values.
engine_core::active_model::strict::Status read_into(ImageBody& out,
                                                    const engine_core::active_model::strict::Node& n);

// The studio job for the body, or the answer to a description that is blank.
std::expected<studio_api::JobRequest, http::Response> image_job_request(const ImageBody& body);

// The answer to a job that ended; `item` is the library's item of the job's first id.
http::Response ended_image_answer(const studio_api::Job& job,
                                  const std::optional<engine_core::library::Item>& item);

// POST /engine/v1/airdock/image: waits, with no limit of its own, for the job to end.
boost::asio::awaitable<http::Response> bot_image(std::shared_ptr<api::AppState> state, http::Request req);

}  // namespace zorvelle_engine::airdock_api
