#pragma once
// POST /v1/{*path}: the one OpenAI-style inference entry. It reads the request's labels,
// checks the endpoint and the model choice, resolves the choice and hands the request
// to the local, custom-endpoint or hosted road.
#include "host/app_state.hpp"
#include "host/gate.hpp"

#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvelle_engine::api {

// A header's value when it is made of visible ASCII and tabs, trimmed of white space and
// cut to 120 characters; nothing when missing, not plain, or empty after trimming.
std::optional<std::string> header_text(const http::Headers& headers, std::string_view name);

// The labels of one inference request.
struct RequestMeta {
  std::optional<std::string> run;    // x-engine-run
  std::optional<std::string> label;  // x-engine-label
  std::optional<std::string> task;   // x-engine-task
};

enum class Endpoint { chat_completions, completions, embeddings };
// Exactly "chat/completions", "completions" or "embeddings".
std::optional<Endpoint> endpoint_of(std::string_view tail);

// Never fails: every refusal is an error answer. A forwarded answer streams on after
// this returns; its body owns what the request still holds.
boost::asio::awaitable<http::Response> inference_proxy(std::shared_ptr<AppState> state, Caller caller,
                                                       std::string tail, http::Headers headers,
                                                       std::string body);

// The route's handler: caller, path tail, headers and body from the request.
boost::asio::awaitable<http::Response> inference_route(std::shared_ptr<AppState> state, http::Request req);

// The body of a forwarded answer: the leased stream that owns the GPU grant, the
// (metered) upstream stream and the job guard. Dropping it, finished or not, ends the GPU
// job "done", lowers the job count and settles the meter, each exactly once.
class ForwardedBody final : public http::BodyStream {
 public:
  ForwardedBody(std::shared_ptr<http::BodyStream> upstream, engine_core::gpu::Ticket grant,
                std::shared_ptr<engine_core::gpu::Scheduler> gpu, lifecycle::ActivityGuard job);
  boost::asio::awaitable<std::optional<std::string>> next() override;
  bool ready() const override { return leased_->ready(); }

 private:
  std::unique_ptr<http::BodyStream> leased_;
};

}  // namespace zorvelle_engine::api
