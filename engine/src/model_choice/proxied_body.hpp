#pragma once
// An upstream answer's body handed on to the app piece by piece, holding the request's
// job until the body is over.
#include "host/lifecycle.hpp"

#include <http/client.hpp>
#include <http/message.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorvelle_engine::api {

// Visible ASCII and tabs: anything else is not passed on as a header value.
bool plain_header_value(std::string_view v);

// Releases the job once: at the end of the body, on a failure, or when the app leaves and
// the stream is dropped, which also closes the upstream connection without draining it.
// A failure cuts the app's answer short, prefixed with `source` ("runtime proxy").
// `observe`, when set, sees every piece before it is handed on.
class ProxiedBody final : public http::BodyStream {
 public:
  using Observer = std::function<void(std::string_view)>;
  ProxiedBody(http::ClientResponse res, lifecycle::ActivityGuard job, std::string source,
              Observer observe = {})
      : res_(std::move(res)),
        job_(std::move(job)),
        source_(std::move(source)),
        observe_(std::move(observe)) {}

  boost::asio::awaitable<std::optional<std::string>> next() override;
  bool ready() const override { return !res_ || res_->ready(); }

 private:
  void end();
  std::optional<http::ClientResponse> res_;
  lifecycle::ActivityGuard job_;
  std::string source_;
  Observer observe_;
};

}  // namespace zorvelle_engine::api
