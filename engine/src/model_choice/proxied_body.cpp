/*
 * Hands an upstream answer's body to the client piece by piece through ProxiedBody::next, letting
 * an optional observer see each piece first. On the body's end or an upstream failure, end drops
 * the response and releases the job. plain_header_value admits only tab and visible ASCII.
 */
#include "model_choice/proxied_body.hpp"

#include <stdexcept>

namespace zorvelle_engine::api {

bool plain_header_value(std::string_view v) {
  for (char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

boost::asio::awaitable<std::optional<std::string>> ProxiedBody::next() {
  // After end, res_ is empty, so every later call returns nullopt.
  if (!res_) co_return std::nullopt;
  auto piece = co_await res_->next();
  if (!piece) {
    // end runs before the throw, so the job is released even when the body fails.
    end();
    // Cutting the answer short tells the client the body is incomplete.
    throw std::runtime_error(source_ + ": " + piece.error());
  }
  if (!*piece) {
    end();
    co_return std::nullopt;
  }
  if (observe_) observe_(**piece);
  co_return std::move(**piece);
}

void ProxiedBody::end() {
  res_.reset();
  job_.release();
}

}  // namespace zorvelle_engine::api
