#pragma once
// A scripted WebSocket peer on 127.0.0.1 standing in for the maker's relay: it accepts the
// upgrade on any path, answers each text message through a script, takes further frames
// from the test, and records every message and pong the client sends. Plain, or over TLS
// with a given certificate.
#include "test_ca.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct RelayAction {
  // close_reset: a close frame and, once the client's reply came, the connection reset.
  enum class Kind { text, binary, ping, close, drop, close_reset };
  Kind kind = Kind::text;
  std::string data;
  static RelayAction text(std::string t) { return {Kind::text, std::move(t)}; }
};

class FakeRelay {
 public:
  // Actions for a new connection, and for each text message received.
  using OnOpen = std::function<std::vector<RelayAction>()>;
  using OnText = std::function<std::vector<RelayAction>(const std::string&)>;

  FakeRelay();
  explicit FakeRelay(const IssuedCert& tls);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::string base() const;  // "http://127.0.0.1:<port>", "https://" over TLS
  void script(OnOpen on_open, OnText on_text);
  // The opening of a relay that lets the engine in: "auth:required", then "auth:ok" for the
  // token and "link:ok" for the hello.
  void script_link_ok();
  // The relay as the rest of the backend: a request that is not a WebSocket upgrade gets the
  // status and JSON body this gives for its method and target (unset: the connection closes).
  using HttpAnswer = std::function<std::pair<unsigned, std::string>(const std::string&, const std::string&)>;
  void answer_http(HttpAnswer answer);
  // Refuses the upgrade (404) while set.
  void refuse(bool on);
  // Accepts connections but never answers the upgrade while set.
  void silent(bool on);
  // Sends on the newest connection.
  void act(RelayAction action);

  std::size_t connections() const;
  std::vector<std::string> received() const;  // text messages, every connection
  std::vector<std::string> pongs() const;
  // Whether the client has closed (close frame) the newest connection.
  bool client_closed() const;
  // Waits (bounded) until `ready` holds under the relay's lock; false when it never did.
  bool wait(const std::function<bool()>& ready) const;

  struct Impl;

 private:
  explicit FakeRelay(const IssuedCert* tls);
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
