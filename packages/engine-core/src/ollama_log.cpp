/*
 * Locates the runtime's server log under the engine directory and reads it on a blocking pool,
 * returning lossy UTF-8 text, or empty text if the read fails.
 */
#include <engine_core/ollama_log.hpp>

#include <engine_core/files.hpp>
#include <engine_core/paths.hpp>
#include <engine_core/text.hpp>
#include <io/blocking.hpp>

namespace engine_core::ollama {

std::filesystem::path server_log_path() { return paths::engine_dir() / "logs" / "ollama.log"; }

boost::asio::awaitable<std::string> server_log() {
  co_return co_await io::blocking([] {
    auto raw = files::read_text(server_log_path());
    return raw ? text::lossy_utf8(*raw) : std::string{};
  });
}

}  // namespace engine_core::ollama
