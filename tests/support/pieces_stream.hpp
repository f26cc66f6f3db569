#pragma once
// A body of fixed pieces, then its end (or a reset connection, when told to fail).
// Header-only: only test binaries that link zhttp include it.
#include <http/message.hpp>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

class PiecesStream final : public http::BodyStream {
 public:
  explicit PiecesStream(std::vector<std::string> pieces, bool fail = false)
      : pieces_(std::move(pieces)), fail_(fail) {}
  boost::asio::awaitable<std::optional<std::string>> next() override {
    if (at_ < pieces_.size()) co_return pieces_[at_++];
    if (fail_) throw boost::system::system_error(boost::asio::error::connection_reset);
    co_return std::nullopt;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t at_ = 0;
  bool fail_;
};

}  // namespace test_support
