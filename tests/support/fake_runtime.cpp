/*
 * Installs a copy of the fake runtime program into a folder, feeds it a scenario file, and reads
 * back the JSON-lines reports it writes beside itself. Construction and destruction both wait for
 * the runtime port to become bindable, so consecutive tests do not collide on it. Destruction also
 * kills whatever the fake left running.
 */
#include "fake_runtime.hpp"

#include "engine_process.hpp"
#include "http_client.hpp"
#include "temp_home.hpp"

#include <engine_core/host/process.hpp>

#include <arpa/inet.h>
#include <fstream>
#include <stdexcept>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path fake_ollama_program() { return FAKE_OLLAMA_BIN; }

// The state letter is the field just after the command name's closing parenthesis. The name can
// itself contain ')', hence rfind. A read with no ')' or too short a line counts as not alive.
bool process_alive(int pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

namespace {

// A missing file yields an empty vector. Blank lines are skipped. A line that is not JSON becomes
// a discarded value instead of throwing.
std::vector<json> read_lines(const fs::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
  return out;
}

}  // namespace

// The port check comes before any file is touched, so a taken port throws without leaving a copy
// behind.
FakeRuntime::FakeRuntime(fs::path folder, const json& scenario, bool in_bin) : folder_(std::move(folder)) {
  if (!runtime_port_free())
    throw std::runtime_error("the runtime port " + std::to_string(runtime_port()) + " stays taken");
  auto dir = in_bin ? folder_ / "bin" : folder_;
  fs::create_directories(dir);
  program_ = dir / "ollama";
  // Overwriting lets a test reuse a folder that already holds an earlier copy.
  fs::copy_file(fake_ollama_program(), program_, fs::copy_options::overwrite_existing);
  set_scenario(scenario);
}

// Processes under the folder are killed first. Then every reported child is killed, since a child
// may have left the folder. Waiting for the port keeps the next test from starting against a port
// still held. Its result is ignored here.
FakeRuntime::~FakeRuntime() {
  engine_core::process::kill_under(folder_);
  for (const auto& s : starts())
    if (s.contains("child") && s["child"].is_number()) ::kill(s["child"].get<int>(), SIGKILL);
  runtime_port_free();
}

void FakeRuntime::set_scenario(const json& scenario) {
  // Whole or not at all: the running fake reads it for every request.
  auto file = program_.parent_path() / "fake-scenario.json";
  // Writing beside the target and renaming within the same directory replaces the file in one
  // step. A concurrent reader opens either the old scenario or the new one.
  write_file(file.string() + ".tmp", scenario.dump());
  std::filesystem::rename(file.string() + ".tmp", file);
}

std::vector<json> FakeRuntime::starts() const {
  return read_lines(program_.parent_path() / "fake-starts.jsonl");
}

std::vector<json> FakeRuntime::requests() const {
  return read_lines(program_.parent_path() / "fake-requests.jsonl");
}

namespace {

// Binds as the fake runtime does (address reuse on), then lets go.
bool runtime_port_bindable() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(runtime_port());
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Retries the bind check until it succeeds or 90 s pass.
bool runtime_port_free() { return eventually(runtime_port_bindable, std::chrono::seconds(90)); }

// The reply is discarded. A fake not running makes the connect throw.
void release_fake() { http_call(runtime_port(), "POST", "/fake/release", {{"host", "127.0.0.1"}}); }

}  // namespace test_support
