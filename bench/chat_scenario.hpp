#pragma once
// The fake local runtime's chat answers for the benchmarks: a short whole answer, and a
// streamed one of `chunks` pieces with a usage chunk; the active model loaded already, as it
// is while an app chats, and requests served side by side on four threads, as a real runtime
// does. No request reports (the runs send many thousands).
#include <nlohmann/json.hpp>

#include <string>

namespace bench {

inline nlohmann::json chat_scenario(const std::string& model, unsigned chunks) {
  using nlohmann::json;
  json completion = {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"model", model},
      {"choices", json::array({{{"index", 0},
                                {"message", {{"role", "assistant"}, {"content", "Hello! How can I help?"}}},
                                {"finish_reason", "stop"}}})},
      {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 7}, {"total_tokens", 19}}}};
  json pieces = json::array();
  for (unsigned i = 0; i < chunks; ++i)
    pieces.push_back("data: " +
                     json{{"id", "chatcmpl-1"},
                          {"object", "chat.completion.chunk"},
                          {"choices", json::array({{{"index", 0}, {"delta", {{"content", "word "}}}}})}}
                         .dump() +
                     "\n\n");
  pieces.push_back("data: " +
                   json{{"id", "chatcmpl-1"},
                        {"object", "chat.completion.chunk"},
                        {"choices", json::array()},
                        {"usage", {{"prompt_tokens", 12}, {"completion_tokens", chunks}}}}
                       .dump() +
                   "\n\n");
  pieces.push_back("data: [DONE]\n\n");
  json entry = {{"name", model}, {"model", model}, {"size", 1'200'000'000}, {"digest", "0123"}};
  return {{"quiet", true},
          {"threads", 4},
          {"tags", {{"models", json::array({entry})}}},
          {"loaded", json::array({{{"name", "zorvelle/active"}, {"size_vram", 1'200'000'000}}})},
          {"routes",
           {{"POST /v1/chat/completions",
             {{"body", completion}, {"stream", {{"content_type", "text/event-stream"}, {"chunks", pieces}}}}}}}};
}

}  // namespace bench
