#pragma once
// The one preconfigured client for release checks (the model catalog download).
#include <http/client.hpp>
#include <http/result.hpp>

#include <chrono>

namespace engine_core::release {

inline constexpr std::chrono::seconds connect_timeout{10};

// The guard's builder for "Release check" with a 10-second connection time-out and no
// other; the HTTP client's error text when it cannot be built.
http::Result<http::Client> http();

}  // namespace engine_core::release
