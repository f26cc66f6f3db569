/*
 * Maps a numeric HTTP status to Beast's reason phrase, or a fixed placeholder for codes Beast does
 * not know.
 */
#include <http/status.hpp>

#include <boost/beast/http/status.hpp>

namespace http {

std::string_view reason_phrase(unsigned status) {
  namespace bh = boost::beast::http;
  auto code = bh::int_to_status(status);
  if (code == bh::status::unknown) return "<unknown status code>";
  auto text = bh::obsolete_reason(code);
  return {text.data(), text.size()};
}

}  // namespace http
