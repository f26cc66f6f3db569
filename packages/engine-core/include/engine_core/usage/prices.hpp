#pragma once
// Built-in list prices of cloud models, and the cost of one custom-endpoint reply.
#include <engine_core/usage/usage.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace engine_core::prices {

struct LongContext {
  std::uint64_t threshold;  // applies when the input count is above it
  double input;
  double output;
};

// One table row; prices are US dollars per million tokens.
struct Price {
  std::string_view id;  // lower case, without platform or provider prefix, version or date
  std::string_view provider;
  std::string_view name;
  std::string_view source;  // the public pricing page the row comes from
  double input;
  double output;
  std::optional<double> cache_read;   // absent: cache reads cost `input`
  std::optional<double> cache_write;  // absent: cache writes cost `input`
  std::optional<LongContext> long_context;
  std::optional<std::string_view> note;
};

extern const std::array<Price, 38> PRICES;

inline constexpr std::string_view kAsOf = "2026-10-27";
// Regional inference profiles on Amazon Bedrock cost this much more.
inline constexpr double kBedrockRegional = 1.1;

struct Key {
  std::string key;
  std::optional<std::string> region;  // "global.", "us-gov.", "us.", "eu.", "apac.", "jp." or "au."
};

// Maps a model name as apps and platforms spell it onto a table id.
Key lookup_key(std::string_view model);

// Whether a base URL points at Amazon Bedrock.
bool is_bedrock_host(std::string_view base_url);

const Price* find(std::string_view key);

// Cost in millionths of a US dollar; nothing when the model is not in the table.
std::optional<std::uint64_t> cost_micros(std::string_view model, std::string_view base_url,
                                         const usage::Counts& counts);

}  // namespace engine_core::prices
