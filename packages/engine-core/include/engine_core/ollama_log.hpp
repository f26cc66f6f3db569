#pragma once
// The local runtime's own output, `<engine dir>/logs/ollama.log`.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>

namespace engine_core::ollama {

std::filesystem::path server_log_path();

// The whole log as text (invalid UTF-8 replaced by U+FFFD), read on the blocking
// pool; empty when it cannot be read.
boost::asio::awaitable<std::string> server_log();

}  // namespace engine_core::ollama
