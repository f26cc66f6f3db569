#include "host/engine_log.hpp"

#include <engine_core/common/files.hpp>
#include <engine_core/host/paths.hpp>
#include <engine_core/common/time.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvelle_engine::entry {

void engine_log(std::string_view message) {
  try {
    auto dir = engine_core::paths::engine_dir() / "logs";
    (void)engine_core::files::create_dirs(dir);
    auto file = dir / "engine.log";
    struct stat st{};
    if (::lstat(file.c_str(), &st) == 0 && static_cast<unsigned long long>(st.st_size) > kLogCap)
      ::unlink(file.c_str());
    // A link planted there would have the engine append to (and chmod) whatever it names.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      static std::atomic<bool> told{false};
      if (errno == ELOOP && !told.exchange(true))
        std::fprintf(stderr, "engine log: %s is a symbolic link; no line is written through it\n",
                     file.c_str());
      return;
    }
    ::fchmod(fd, 0600);  // one left by an older version may be readable by all
    std::string line = std::to_string(engine_core::now_ms());
    line += ' ';
    line += message;
    line += '\n';
    // One append per line: concurrent writers never interleave within a line.
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      auto n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
  } catch (...) {
    // The log must never take the caller down.
  }
}

}  // namespace zorvelle_engine::entry
