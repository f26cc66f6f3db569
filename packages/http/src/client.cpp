#include "connection.hpp"
#include "pool.hpp"
#include "recent_urls.hpp"

#include <io/sanitized.hpp>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace http {

namespace asio = boost::asio;

// ---- redirect policies

RedirectPolicy RedirectPolicy::none() {
  RedirectPolicy p;
  p.follows_ = false;
  return p;
}

RedirectPolicy RedirectPolicy::unchecked() {
  return checked([](const Url&, const std::vector<Url>& chain) -> Result<void> {
    if (chain.size() >= max_redirect_chain) return std::unexpected(std::string(too_many_redirects));
    return {};
  });
}

RedirectPolicy RedirectPolicy::checked(Check check) {
  RedirectPolicy p;
  p.check_ = std::move(check);
  return p;
}

Result<void> RedirectPolicy::decide(const Url& target, const std::vector<Url>& chain) const {
  if (!follows_) return std::unexpected(std::string("Redirects are not followed."));
  return check_ ? check_(target, chain) : Result<void>{};
}

// ---- trust

namespace {

// Sanitized builds (and the sanitized fakes their tests talk to) run several times slower:
// connections and whole requests get that much longer there.
constexpr int kSlowdown = io::kSanitized ? 5 : 1;

std::mutex extra_ca_mu;
std::optional<std::string> extra_ca_in_process;

std::optional<std::string> extra_ca_file() {
  std::lock_guard g(extra_ca_mu);
  return extra_ca_in_process;
}
}  // namespace

void set_extra_ca_file(std::optional<std::string> path) {
  std::lock_guard g(extra_ca_mu);
  extra_ca_in_process = std::move(path);
}

// ---- builder

ClientBuilder& ClientBuilder::connect_timeout(std::chrono::milliseconds d) {
  timeouts_.connect = d;
  return *this;
}
ClientBuilder& ClientBuilder::overall_timeout(std::chrono::milliseconds d) {
  timeouts_.overall = d;
  return *this;
}
ClientBuilder& ClientBuilder::read_stall_timeout(std::chrono::milliseconds d) {
  timeouts_.read_stall = d;
  return *this;
}
ClientBuilder& ClientBuilder::write_stall_timeout(std::chrono::milliseconds d) {
  timeouts_.write_stall = d;
  return *this;
}
ClientBuilder& ClientBuilder::redirect(RedirectPolicy policy) {
  redirect_ = std::move(policy);
  return *this;
}
ClientBuilder& ClientBuilder::resolver(Resolver resolver) {
  resolver_ = std::move(resolver);
  return *this;
}

ClientBuilder& ClientBuilder::pin(std::string host, std::vector<std::string> addresses) {
  pin_ = PinnedHost{std::move(host), std::move(addresses)};
  return *this;
}

namespace {

// Loading the system store parses every certificate in it: tens of milliseconds of CPU and
// a megabyte or two. It is done at the first TLS connection, not for every client (the
// runtime probe behind each status answer builds one) nor at start-up (the account builds
// one). The context is only read once built, so every connection shares it while the trust
// in force (the extra CA file, its size and time) stays the same.
struct Trust {
  std::optional<std::string> extra;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified{};
  bool operator==(const Trust&) const = default;
};

std::mutex trust_mu;
std::optional<Trust> trust_loaded;
std::shared_ptr<asio::ssl::context> trust_context;

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> detail::trust() {
  namespace ssl = asio::ssl;
  Trust trust{extra_ca_file()};
  if (trust.extra) {
    std::error_code fs_ec;
    trust.size = std::filesystem::file_size(*trust.extra, fs_ec);
    trust.modified = std::filesystem::last_write_time(*trust.extra, fs_ec);
  }
  std::lock_guard g(trust_mu);
  if (trust_context && trust_loaded == trust) return trust_context;
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  tls->set_default_verify_paths(ec);
  if (ec)
    return std::unexpected(
        fmt::format("The system certificate store could not be loaded: {}.", ec.message()));
  if (trust.extra) {
    tls->load_verify_file(*trust.extra, ec);
    if (ec)
      return std::unexpected(fmt::format("The certificate authority file {} could not be loaded: {}.",
                                         *trust.extra, ec.message()));
  }
  tls->set_verify_mode(ssl::verify_peer);
  trust_loaded = std::move(trust);
  trust_context = tls;
  return tls;
}

Result<Client> ClientBuilder::build() const {
  auto config = std::make_shared<Client::Config>();
  config->timeouts = timeouts_;
  config->redirect = redirect_;
  config->resolver = resolver_;
  config->pin = pin_;
  static std::atomic<std::uint64_t> built{0};
  config->id = ++built;
  return Client(std::move(config));
}

// ---- response

struct ClientResponse::Body {
  std::unique_ptr<detail::Connection> connection;
  std::optional<std::string> failure;       // once failed, the body stays failed
  std::optional<detail::PoolKey> pool_key;  // where the connection goes once the body is read whole
};

ClientResponse::ClientResponse(unsigned status, Headers headers, Url url, std::shared_ptr<Body> body)
    : status_(status), headers_(std::move(headers)), url_(std::move(url)), body_(std::move(body)) {}
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;
ClientResponse::~ClientResponse() = default;

asio::awaitable<Result<std::optional<std::string>>> ClientResponse::next() {
  if (body_->failure) co_return std::unexpected(*body_->failure);
  if (!body_->connection) co_return std::optional<std::string>();
  auto piece = co_await body_->connection->next();
  if (!piece) body_->failure = piece.error();
  if (piece && !*piece && body_->pool_key && body_->connection->reusable())
    detail::give_back(std::move(*body_->pool_key), std::move(body_->connection));
  if (!piece || !*piece) body_->connection.reset();  // the connection is of no more use
  co_return piece;
}

bool ClientResponse::ready() const {
  return body_->failure || !body_->connection || body_->connection->ready();
}

asio::awaitable<Result<std::string>> ClientResponse::read_all(std::size_t cap) {
  std::string all;
  for (;;) {
    auto piece = co_await next();
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece) co_return all;
    if ((*piece)->size() > cap - all.size()) {
      body_->failure = fmt::format("The response from {} is larger than {} bytes.", url_.host(), cap);
      body_->connection.reset();
      co_return std::unexpected(*body_->failure);
    }
    all += **piece;
  }
}

// ---- requests

detail::RecentUrls& detail::recent_urls() {
  thread_local RecentUrls recent;
  return recent;
}

namespace {

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port_or_default() == b.port_or_default();
}

bool carries_credentials(const Headers& headers) {
  return headers.has("Authorization") || headers.has("Cookie") || headers.has("Proxy-Authorization");
}

// Requests a server may receive twice without harm.
bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
         method == "DELETE";
}

Result<Url> http_url(std::string_view text, const Url* base, bool secret_in_address = false) {
  auto url = base ? Url::parse(text, *base) : detail::recent_urls().parse(text, secret_in_address);
  if (!url) return std::unexpected(fmt::format("Invalid address: {}", url.error()));
  if (url->scheme() != "http" && url->scheme() != "https")
    return std::unexpected(fmt::format("The address {} is not an http or https address.", url->href()));
  return url;
}

}  // namespace

const Timeouts& Client::timeouts() const { return config_->timeouts; }

asio::awaitable<Result<ClientResponse>> Client::get(std::string url) const {
  ClientRequest req;
  req.url = std::move(url);
  co_return co_await send(std::move(req));
}

asio::awaitable<Result<ClientResponse>> Client::send(ClientRequest request) const {
  auto config = config_;  // the client may go away while the request runs
  auto url = http_url(request.url, nullptr, request.secret_in_address);
  if (!url) co_return std::unexpected(url.error());
  // A line break in a header would let its text forge further headers or a second request.
  for (const auto& [name, value] : request.headers.items())
    if ((name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      co_return std::unexpected(fmt::format("The header {} holds a line break.", name));

  const auto& t = request.timeouts;
  detail::Limits limits;
  limits.connect = t.connect ? t.connect : config->timeouts.connect;
  if (limits.connect) *limits.connect *= kSlowdown;
  limits.read_stall = t.read_stall ? t.read_stall : config->timeouts.read_stall;
  limits.write_stall = t.write_stall ? t.write_stall : config->timeouts.write_stall;
  if (auto overall = t.overall ? t.overall : config->timeouts.overall)
    limits.deadline = detail::Clock::now() + *overall * kSlowdown;

  std::vector<Url> chain{*url};
  std::string method = request.method;
  std::string body = std::move(request.body);
  auto source = std::move(request.source);
  Headers headers = std::move(request.headers);
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Only plain connections are kept; one kept is only ever reused by the client that made
    // it, for the same host and port, so its pin and name lookup still hold.
    std::optional<detail::PoolKey> key;
    if (!url->is_https()) key = detail::PoolKey{config->id, url->host(), url->port_or_default()};
    std::unique_ptr<detail::Connection> conn;
    // A streamed body is read once: on a fresh connection, so it never needs a second go.
    if (key && !source) conn = detail::take_idle(ex, *key, idempotent(method));
    bool reused = conn != nullptr;
    if (reused) {
      conn->reuse(*url, limits);
    } else {
      auto opened = co_await detail::open(*url, *config, limits);
      if (!opened) co_return std::unexpected(opened.error());
      conn = std::move(*opened);
    }
    auto head = co_await conn->exchange(method, *url, headers, body, source.get());
    // The server may close an idle connection just as it is reused. Once more on a fresh one,
    // when the server cannot have acted on the request: nothing of it went out, or it may be
    // repeated and nothing came back.
    if (!head && reused &&
        (conn->reached() == detail::Reached::nothing_sent ||
         (conn->reached() == detail::Reached::nothing_answered && idempotent(method)))) {
      auto opened = co_await detail::open(*url, *config, limits);
      if (!opened) co_return std::unexpected(opened.error());
      conn = std::move(*opened);
      auto again = co_await conn->exchange(method, *url, headers, body, nullptr);
      head = std::move(again);
    }
    if (!head) co_return std::unexpected(head.error());

    auto answer = [&] {
      auto b = std::make_shared<ClientResponse::Body>();
      b->connection = std::move(conn);
      b->pool_key = std::move(key);
      return ClientResponse(head->status, std::move(head->headers), std::move(*url), std::move(b));
    };
    auto location = head->headers.get("Location");
    if (!is_redirect(head->status) || !location || !config->redirect.follows() || source) co_return answer();

    // A request that carries a credential never follows: the answer is the 3xx itself.
    if (carries_credentials(headers)) co_return answer();
    auto target = http_url(*location, &*url);
    if (!target) co_return std::unexpected(target.error());

    // 301/302 turn a POST into a GET, 303 turns anything but HEAD into one; the body goes.
    unsigned s = head->status;
    bool drops_body =
        (s == 303 && method != "HEAD" && method != "GET") || ((s == 301 || s == 302) && method == "POST");
    // A body is never sent on to another origin (it may hold what only this one may see).
    if (!drops_body && !body.empty() && !same_origin(*url, *target)) co_return answer();
    if (auto allowed = config->redirect.decide(*target, chain); !allowed)
      co_return std::unexpected(allowed.error());
    if (drops_body) {
      method = "GET";
      body.clear();
      for (auto name : {"Content-Length", "Content-Type", "Transfer-Encoding", "Content-Encoding"})
        headers.remove(name);
    }

    chain.push_back(*target);
    url = std::move(target);
  }
}

}  // namespace http
