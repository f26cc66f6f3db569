#pragma once
// The memory routes' black-box fixture: a fresh HOME with the Hub and a second app ("ide")
// registered, a project folder, and the real engine once started.
#include <engine_core/host/clients.hpp>

#include <engine_process.hpp>
#include <http_client.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace memory_e2e {

class MemoryApps : public ::testing::Test {
 protected:
  MemoryApps() : home_(test_support::make_temp_dir()) {
    auto r = test_support::run_engine(ZORVELLE_ENGINE_BIN, {"register-client", "ide"}, home_);
    if (r.status != 0) throw std::runtime_error("register-client failed: " + r.err);
    ide_secret_ = engine_core::clients::parse_client(
                      test_support::read_file(home_ / ".zorvelle/engine/clients/ide.json"))
                      .value()
                      .secret;
    std::filesystem::create_directories(home_ / "work" / "app");
    project_ = (home_ / "work" / "app").string();
  }
  ~MemoryApps() override {
    engine_.reset();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  void start(std::map<std::string, std::string> env = {}) {
    engine_ = std::make_unique<test_support::RunningEngine>(home_, std::move(env));
  }

  test_support::HttpResponse as_ide(std::string_view method, std::string_view target, std::string_view body,
                                    std::string_view type = "application/json") const {
    test_support::HeaderList h = {{"host", "127.0.0.1:" + std::to_string(engine_->port())},
                                  {"x-engine-api", "1"},
                                  {"authorization", "Bearer " + ide_secret_},
                                  {"content-type", std::string(type)}};
    return test_support::http_call(engine_->port(), method, target, h, body);
  }
  test_support::HttpResponse remember(const nlohmann::json& body) const {
    return as_ide("POST", "/engine/v1/memory/remember", body.dump());
  }
  nlohmann::json remembered(const nlohmann::json& body) const {
    auto r = remember(body);
    if (r.status != 200)
      throw std::runtime_error("remember answered " + std::to_string(r.status) + ": " + r.body);
    return nlohmann::json::parse(r.body);
  }

  std::filesystem::path home_;
  std::string ide_secret_;
  std::string project_;
  std::unique_ptr<test_support::RunningEngine> engine_;
};

// Dates the file's last change a day back: a save the person finished a while ago, which the
// engine takes in at its next look instead of waiting for it to settle (an hour at most here).
inline void settled(const std::filesystem::path& file) {
  const auto back = std::chrono::system_clock::now() - std::chrono::hours(24);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(back.time_since_epoch()).count();
  const struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  if (::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("could not date " + file.string());
}

// A whole save of `text`, finished a while ago.
inline void saved(const std::filesystem::path& file, const std::string& text) {
  test_support::write_file(file, text);
  settled(file);
}

}  // namespace memory_e2e
