// Serves the custom-endpoint road in-process for the interoperability suite: one Anthropic
// Messages endpoint (a TLS fake replaying hand-made streams three bytes at a time) behind
// the custom-endpoint proxy. Prints "port <n>", then serves until its input closes.
//
// The endpoint answers a request whose text holds "fail mid-stream" with a stream that
// breaks off with an "error" event, anything else with two parallel tool calls.
#include <anthropic_transcripts.hpp>
#include <custom_road_front.hpp>
#include <in_process_server.hpp>
#include <temp_home.hpp>
#include <test_ca.hpp>

#include <engine_core/common/time.hpp>
#include <http/client.hpp>

#include <iostream>

int main() {
  using namespace test_support;
  TempHome home;
  TestCa ca;
  http::set_extra_ca_file(ca.ca_file().string());
  const std::string name = "anthropic.fake-endpoint.net";
  FakeHttpServer anthropic(ca.issue({name}));
  TestNames names;
  names.name(name, "93.184.216.34", anthropic);

  auto tools = anthropic_transcript(ZORVELLE_ANTHROPIC_TRANSCRIPTS, "parallel_tools.sse");
  auto broken = anthropic_transcript(ZORVELLE_ANTHROPIC_TRANSCRIPTS, "midstream_error.sse");
  anthropic.route("POST", "/v1/messages", [tools, broken](const FakeRequest& r) {
    const auto& text = r.body.find("fail mid-stream") != std::string::npos ? broken : tools;
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < text.size(); i += 3) pieces.push_back(text.substr(i, 3));
    return FakeResponse::stream(std::move(pieces)).header("content-type", "text/event-stream");
  });

  CustomFront front;
  front.state = std::make_shared<zorvelle_engine::api::AppState>(
      home.data_root() / "engine" / "clients", zorvelle_engine::lifecycle::Lifecycle::create(std::nullopt),
      engine_core::now_ms(), 0);
  front.endpoints = {
      {"anth", {custom_endpoint(anthropic.url("/", name), true, "claude-opus-5", std::nullopt), "k"}}};
  InProcessServer server([f = &front](http::Request req) { return custom_front(f, std::move(req)); });
  std::cout << "port " << server.port() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
