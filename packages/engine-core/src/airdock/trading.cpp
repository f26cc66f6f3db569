/*
 * Recognises hosts under a fixed list of trading and exchange domains and limits requests to them
 * to GET and HEAD. is_trading_host normalises the host and matches it against DOMAINS, and
 * method_allowed consults it before looking at the method.
 */
#include <engine_core/airdock/trading.hpp>
#include <engine_core/common/text.hpp>

#include <string>

namespace engine_core::airdock::trading {

const std::array<std::string_view, 66> DOMAINS = {
    // Cryptocurrency exchanges, derivatives and decentralised exchanges.
    "binance.com", "binance.us", "coinbase.com", "kraken.com", "bitfinex.com", "bitstamp.net", "gemini.com",
    "kucoin.com", "okx.com", "bybit.com", "huobi.com", "htx.com", "gate.io", "mexc.com", "bitget.com",
    "crypto.com", "bitmex.com", "deribit.com", "bitflyer.com", "bithumb.com", "upbit.com", "poloniex.com",
    "bittrex.com", "coincheck.com", "bitvavo.com", "bitpanda.com", "luno.com", "phemex.com", "lbank.com",
    "whitebit.com", "dydx.exchange", "hyperliquid.xyz", "uniswap.org", "1inch.io", "paraswap.io",
    "pancakeswap.finance", "gmx.io", "ascendex.com", "bitmart.com", "coinex.com",
    // Stock, forex and CFD brokers and trading platforms.
    "interactivebrokers.com", "ibkr.com", "alpaca.markets", "tradier.com", "schwab.com", "tdameritrade.com",
    "etrade.com", "robinhood.com", "webull.com", "tradestation.com", "oanda.com", "fxcm.com", "ig.com",
    "saxobank.com", "etoro.com", "plus500.com", "pepperstone.com", "icmarkets.com", "tastytrade.com",
    "degiro.com", "trading212.com", "capital.com", "xtb.com", "avatrade.com", "fidelity.com",
    "tradovate.com"};

// Trims, drops trailing dots and lowercases ASCII, then matches a listed domain exactly or as a
// subdomain. For a listed d, "API." followed by d and a final dot matches, while any text glued
// directly in front of d does not, because the byte before the suffix must be a dot.
bool is_trading_host(std::string_view host) {
  host = text::trim(host);
  while (host.ends_with('.')) host.remove_suffix(1);
  const std::string h = text::ascii_lower(host);
  for (std::string_view d : DOMAINS) {
    if (h == d) return true;
    if (h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.') return true;
  }
  return false;
}

// Hosts off the list allow every method. Listed hosts allow only get and head, in any letter case,
// so "POST" is refused and "Head" is allowed.
bool method_allowed(std::string_view host, std::string_view method) {
  if (!is_trading_host(host)) return true;
  const std::string m = text::ascii_lower(method);
  return m == "get" || m == "head";
}

}  // namespace engine_core::airdock::trading
