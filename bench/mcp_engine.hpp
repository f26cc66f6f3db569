#pragma once
// The real engine for the MCP benches: a temporary HOME with `servers` in mcp.json, the Hub
// registered, the engine on a free port with `--stay`; stopped with SIGINT and the HOME
// removed at the end.
#include <engine_process.hpp>
#include <http_client.hpp>
#include <temp_home.hpp>

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace bench {

class McpEngine {
 public:
  McpEngine(const std::string& home_prefix, const nlohmann::json& servers,
            std::map<std::string, std::string> env = {})
      : home_(test_support::make_temp_dir(home_prefix)), port_(test_support::free_port()) {
    test_support::write_file(home_ / ".zorvelle" / "mcp.json",
                             nlohmann::json{{"mcpServers", servers}}.dump());
    auto reg = test_support::run_engine(ZORVELLE_ENGINE_BIN, {"register-client", "hub"}, home_);
    if (reg.status != 0) throw std::runtime_error("register-client failed: " + reg.err);
    const auto secret = nlohmann::json::parse(test_support::read_file(home_ / ".zorvelle/engine/clients/hub.json"))
                            .at("secret")
                            .get<std::string>();
    env["ZORVELLE_ENGINE_PORT"] = std::to_string(port_);
    process_ = std::make_unique<test_support::EngineProcess>(ZORVELLE_ENGINE_BIN, std::vector<std::string>{"--stay"},
                                                             home_, env);
    if (!test_support::eventually([&] { return test_support::port_open(port_); }))
      throw std::runtime_error("the engine did not start");
    headers_ = {{"host", "127.0.0.1:" + std::to_string(port_)},
                {"x-engine-api", "1"},
                {"authorization", "Bearer " + secret}};
  }
  ~McpEngine() {
    process_->signal(SIGINT);
    process_->wait();
    std::filesystem::remove_all(home_);
  }
  McpEngine(const McpEngine&) = delete;
  McpEngine& operator=(const McpEngine&) = delete;

  unsigned short port() const { return port_; }
  int pid() const { return process_->pid(); }
  // The Hub's headers: host, API version and its secret.
  const test_support::HeaderList& headers() const { return headers_; }

 private:
  std::filesystem::path home_;
  unsigned short port_;
  test_support::HeaderList headers_;
  std::unique_ptr<test_support::EngineProcess> process_;
};

}  // namespace bench
