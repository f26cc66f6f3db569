/*
 * Fetches one web page for reading. fetch parses the address and then loops once per hop. For each
 * hop, client_for checks the host and builds a client that neither follows redirects nor reaches
 * other addresses. fetch then sends the request and follows 3xx answers itself, so every redirect
 * target goes through the same checks. For a 2xx answer with a readable Content-Type, read_body
 * reads the body up to kBodyLimit; the bytes are then made valid UTF-8, converted from HTML when
 * they look like HTML, and cut to kTextLimit code points. Each failure becomes a Refusal that
 * carries a short code and a sentence for the user.
 */
#include <engine_core/web_fetch/web_fetch.hpp>

#include <engine_core/common/net.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/model_choice/address_check.hpp>

#include <http/client.hpp>
#include <http/status.hpp>
#include <http/url.hpp>
#include <io/blocking.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace engine_core::web_fetch {

namespace asio = boost::asio;

namespace {

using Failed = std::unexpected<Refusal>;

// Used by the local-name and literal-address refusals; the refusal for a name that resolves to a
// local address has its own sentence.
constexpr std::string_view kLocalNetwork = "Pages on this computer or the local network cannot be read.";

// The code is a short tag such as "blocked" or "fetch_failed"; the message is the sentence the
// user sees.
Failed refuse(std::string_view code, std::string message) {
  return Failed(Refusal{std::string(code), std::move(message)});
}

// Visible ASCII, the space and tab: a header value that is text as sent.
bool header_text(std::string_view v) {
  // DEL (0x7F) and every byte from 0x80 up fail the test, so callers treat a header holding such
  // bytes as absent. An empty value passes.
  return std::ranges::all_of(v, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// Tests one hop's address and builds the client that may reach it, pinned to exactly the
// addresses that passed when the host is a name.
asio::awaitable<std::expected<http::Client, Refusal>> client_for(const http::Url& url,
                                                                 const HostResolver& resolver) {
  // The host policy judges the whole address before the scheme or host is looked at, and its own
  // message is passed through.
  if (auto allowed = net::check(url.href(), kPurpose); !allowed) co_return refuse("blocked", allowed.error());
  if (url.scheme() != "http" && url.scheme() != "https")
    co_return refuse("blocked_address", "Only http and https pages can be read.");
  if (url.host().empty()) co_return refuse("invalid_url", "This address has no host.");
  std::string_view host = url.host();
  while (host.ends_with('.')) host.remove_suffix(1);
  // Tested without its trailing dots; the connection below still goes only to the tested
  // addresses, whatever the name with dots would resolve to.
  const std::string name = text::ascii_lower(host);
  // Names that is_local_name flags are refused before any lookup, so no resolver is ever asked
  // about them.
  if (is_local_name(name)) co_return refuse("blocked_address", std::string(kLocalNetwork));

  auto builder = http::Client::builder();
  // Redirects are off so that fetch sees each 3xx and sends the next hop back through this
  // function. The timeout bounds the whole request.
  builder.redirect(http::RedirectPolicy::none()).overall_timeout(kRequestLimit);
  // A literal address needs no lookup: it is judged directly and used as written.
  if (is_ip_address(name)) {
    if (!is_public(name)) co_return refuse("blocked_address", std::string(kLocalNetwork));
  } else {
    const std::uint16_t port = url.port_or_default();
    // The lambda keeps pointers to locals of this coroutine. They live in its frame, which
    // outlasts the awaited lookup.
    const std::string* looked_up = &name;
    const HostResolver* custom = &resolver;
    auto lookup = [looked_up, port, custom]() -> std::expected<std::vector<std::string>, std::string> {
      // A resolver that tests as set replaces the system lookup.
      if (*custom) return (*custom)(*looked_up, port);
      return active_model::system_resolve(*looked_up, port);
    };
    auto found = co_await io::blocking(lookup);
    // A lookup error and an empty answer are both fetch_failed rather than blocked, since neither
    // says where the host points.
    if (!found) co_return refuse("fetch_failed", fmt::format("Could not find {}: {}", name, found.error()));
    if (found->empty()) co_return refuse("fetch_failed", fmt::format("Could not find {}.", name));
    // One non-public address refuses the whole host rather than being filtered out, so a name that
    // mixes public and local addresses is never read.
    for (const auto& ip : *found)
      if (!is_public(ip))
        co_return refuse("blocked_address",
                         "This address points to this computer or the local network, so it cannot be read.");
    builder.pin(url.host(), std::move(*found));
  }
  auto client = builder.build();
  if (!client) co_return refuse("fetch_failed", client.error());
  co_return std::move(*client);
}

// At most kBodyLimit bytes of the body; reading stops at the first byte past it.
asio::awaitable<std::expected<std::pair<std::string, bool>, Refusal>> read_body(http::ClientResponse& res) {
  std::string body;
  for (;;) {
    auto piece = co_await res.next();
    if (!piece) co_return refuse("fetch_failed", piece.error());
    // An empty optional marks the end of the body. The pair's bool is false here because nothing
    // was cut.
    if (!*piece) co_return std::pair{std::move(body), false};
    const std::string& bytes = **piece;
    // body never grows past kBodyLimit, so room cannot wrap. Say the limit were 10 with 8 bytes
    // held: a 5-byte piece appends 2 and returns truncated. A piece that exactly fills the room is
    // kept whole and reading goes on, so the next non-empty piece ends the read with nothing
    // added.
    const std::size_t room = kBodyLimit - body.size();
    if (bytes.size() > room) {
      body.append(bytes, 0, room);
      co_return std::pair{std::move(body), true};
    }
    body += bytes;
  }
}

}  // namespace

asio::awaitable<std::expected<Page, Refusal>> fetch(std::string address, FetchOptions options) {
  // An unparsable address is refused before any network work.
  auto parsed = http::Url::parse(text::trim(address));
  if (!parsed) co_return refuse("invalid_url", "This is not a valid web address.");
  http::Url current = std::move(*parsed);
  unsigned redirects = 0;
  for (;;) {
    // Every hop, the first one included, gets a fresh check and a fresh client, so a redirect
    // cannot skip the address tests.
    auto client = co_await client_for(current, options.resolver);
    if (!client) co_return Failed(std::move(client.error()));
    http::ClientRequest request;
    request.url = current.href();
    request.headers.set("Accept", std::string(kAccept));
    request.headers.set("User-Agent", std::string(kUserAgent));
    auto sent = co_await client->send(std::move(request));
    if (!sent) co_return refuse("fetch_failed", fmt::format("The page did not answer: {}", sent.error()));
    http::ClientResponse& res = *sent;
    const unsigned status = res.status();

    if (status >= 300 && status <= 399) {
      auto location = res.headers().get("Location");
      // A 3xx is followed only when it has a Location of plain header text. Without one, it falls
      // to the status check below and is refused as a non-2xx answer.
      if (location && header_text(*location)) {
        // The count is incremented before the test: if kMaxRedirects were 5, the fifth redirect
        // would be followed and the sixth refused.
        if (++redirects > kMaxRedirects)
          co_return refuse("fetch_failed", "The page redirected too many times.");
        // The Location is resolved against the current address, so a relative one such as "/next"
        // keeps the current scheme and host.
        auto next = http::Url::parse(*location, current);
        if (!next) co_return refuse("fetch_failed", "The page redirected to an invalid address.");
        current = std::move(*next);
        continue;
      }
    }
    if (status < 200 || status > 299)
      co_return refuse("fetch_failed",
                       fmt::format("The page answered {} {}.", status, http::reason_phrase(status)));

    // Judged before a byte of the body is read: a page that is not text is never downloaded.
    auto type = res.headers().get("Content-Type");
    Page page;
    page.url = current.href();
    // A missing or non-text Content-Type becomes the empty string, and readable decides on that.
    page.content_type = type && header_text(*type) ? std::string(*type) : std::string();
    if (!readable(page.content_type))
      co_return refuse("not_text", fmt::format("This is not a text page ({}).", page.content_type));

    auto body = co_await read_body(res);
    if (!body) co_return Failed(std::move(body.error()));
    page.truncated = body->second;
    // Invalid UTF-8 is repaired rather than refused. The raw bytes are freed at once, since only
    // the text is used from here on.
    std::string text = text::lossy_utf8_by_subpart(body->first);
    std::string().swap(body->first);
    if (is_html(page.content_type, text)) {
      auto converted = html_to_text(text);
      page.title = std::move(converted.title);
      text = std::move(converted.text);
    }
    // The limit counts code points, so kept ends on a character boundary. truncated can come from
    // this limit or from the body limit.
    const auto kept = text::first_code_points(text, kTextLimit);
    if (kept.size() < text.size()) {
      page.truncated = true;
      text.resize(kept.size());
    }
    page.text = std::move(text);
    co_return page;
  }
}

}  // namespace engine_core::web_fetch
