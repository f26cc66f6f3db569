#include <http/server.hpp>
#include <io/runtime.hpp>
#include <io/task.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct Listener::Impl {
  explicit Impl(const asio::any_io_executor& ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::expected<Listener, std::string> Listener::bind(const asio::any_io_executor& ex,
                                                    const std::string& address, std::uint16_t port) {
  auto impl = std::make_unique<Impl>(ex);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return std::unexpected(ec.message());
  tcp::endpoint ep(addr, port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return Listener(std::move(impl));
}

std::uint16_t Listener::port() const { return impl_->acceptor.local_endpoint().port(); }

namespace {

Request to_request(bhttp::request<bhttp::string_body>&& req) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& f : req) r.headers.add(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(req.body());
  return r;
}

asio::awaitable<void> session(tcp::socket socket, Handler handler) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(2 * 1024 * 1024);
    co_await bhttp::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    auto raw = parser.release();
    bool keep_alive = raw.keep_alive();
    unsigned version = raw.version();
    auto res = co_await handler(to_request(std::move(raw)));
    bhttp::response<bhttp::string_body> out;
    out.version(version);
    out.result(res.status);
    for (const auto& [n, v] : res.headers.items()) out.insert(n, v);
    out.body() = std::move(res.body);
    out.prepare_payload();
    out.keep_alive(keep_alive);
    co_await bhttp::async_write(socket, out, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep_alive) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

asio::awaitable<std::string> Listener::serve(Handler handler) {
  auto handler_ptr = std::make_shared<Handler>(std::move(handler));
  for (;;) {
    boost::system::error_code ec;
    auto socket = co_await impl_->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      // Descriptor exhaustion and aborted handshakes pass; anything else ends the loop.
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space)
        continue;
      co_return ec.message();
    }
    io::spawn(socket.get_executor(), session(std::move(socket), *handler_ptr), "http connection");
  }
}

}  // namespace http
