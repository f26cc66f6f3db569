// Uploads one large file through the cloud backup's blob PUT (library_sync::put_blob) to a
// loopback sink that reads and drops the body, and prints the throughput and how far the
// process's resident memory rose above its idle level. The file is streamed from disk, so
// the rise stays flat whatever the size.
//
//   bench_backup_upload [MiB]      (default: 1024)
#include "proc_status.hpp"
#include "library/library_sync.hpp"

#include <engine_core/common/fd.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// One connection: reads the head, drops Content-Length bytes of body, answers 201.
void sink(int listen_fd) {
  int fd = ::accept(listen_fd, nullptr, nullptr);
  if (fd < 0) return;
  std::string head;
  char buf[64 * 1024];
  std::size_t body_start = std::string::npos;
  while (body_start == std::string::npos) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
    body_start = head.find("\r\n\r\n");
  }
  auto at = head.find("Content-Length: ");
  if (at == std::string::npos) at = head.find("content-length: ");
  std::uint64_t length = std::strtoull(head.c_str() + at + 16, nullptr, 10);
  std::uint64_t got = head.size() - (body_start + 4);
  while (got < length) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  const char answer[] = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)::write(fd, answer, sizeof answer - 1);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const auto file = fs::temp_directory_path() / "zorvelle-backup-bench.bin";
  {
    // Real bytes on disk, not a hole, so the page cache is read as in use.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, 'z');
    for (std::uint64_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }

  int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd, 4) != 0 ||
      ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "cannot listen\n");
    return 1;
  }
  std::thread server([listen_fd] { sink(listen_fd); });

  const long idle_kib = bench_proc::status_kib("VmRSS:");
  const auto url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/blob?sig=x";
  zorvelle_engine::library_sync::BlobBody body;
  int file_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (file_fd < 0) {
    std::fprintf(stderr, "cannot open %s\n", file.c_str());
    return 1;
  }
  body.file = zorvelle_engine::library_sync::BlobFile{std::make_shared<engine_core::files::Fd>(file_fd), mib << 20};
  asio::io_context ctx;
  const auto started = std::chrono::steady_clock::now();
  auto done = asio::co_spawn(
      ctx, zorvelle_engine::library_sync::put_blob(url, "application/octet-stream", std::move(body), {}),
      asio::use_future);
  ctx.run();
  auto result = done.get();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  server.join();
  ::close(listen_fd);
  fs::remove(file);
  if (!result) {
    std::fprintf(stderr, "upload failed: %s\n", result.error().c_str());
    return 1;
  }
  const long peak_kib = bench_proc::status_kib("VmHWM:");
  std::printf("| %llu MiB | %.0f MiB/s | idle %.1f MiB | peak %.1f MiB | rise %.1f MiB |\n",
              static_cast<unsigned long long>(mib), static_cast<double>(mib) / secs, idle_kib / 1024.0,
              peak_kib / 1024.0, (peak_kib - idle_kib) / 1024.0);
  return peak_kib - idle_kib <= 16 * 1024 ? 0 : 1;
}
