#pragma once
// Exchanges and brokers: bots may only read from them, never place orders.
#include <array>
#include <string_view>

namespace engine_core::airdock::trading {

// Registrable domains; a host matches one of them or any subdomain. Order is kept as sent.
extern const std::array<std::string_view, 66> DOMAINS;

bool is_trading_host(std::string_view host);

// Anything goes to other hosts; trading hosts get GET and HEAD only.
bool method_allowed(std::string_view host, std::string_view method);

}  // namespace engine_core::airdock::trading
