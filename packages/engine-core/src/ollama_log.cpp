#include <engine_core/ollama_log.hpp>

#include <engine_core/files.hpp>
#include <engine_core/paths.hpp>
#include <io/blocking.hpp>

#include "lossy_utf8.hpp"

namespace engine_core::ollama {

std::filesystem::path server_log_path() { return paths::engine_dir() / "logs" / "ollama.log"; }

boost::asio::awaitable<std::string> server_log() {
  co_return co_await io::blocking([] {
    auto text = files::read_text(server_log_path());
    return text ? detail::lossy_utf8(*text) : std::string{};
  });
}

}  // namespace engine_core::ollama
