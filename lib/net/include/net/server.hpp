// Listeners and the HTTP server loop (HTTP/1.1 over plain TCP or TLS 1.3; HTTP/2 when the TLS
// context offers "h2"). One task per connection; per-connection time-outs close the connection.
#pragma once

#include "net/http.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace net {

struct TlsContext;  // opaque; see tls.hpp

struct ServerOptions {
  using ms = std::chrono::milliseconds;
  ms headerTimeout{5000};  // request line and headers
  ms requestTimeout{0};    // whole request including body, from the start of reading; 0: none
  ms writeTimeout{0};      // the answer, from the end of the headers; 0: none
  ms idleTimeout{60000};   // a kept-alive connection without a new request
  std::size_t headerLimit = 1 << 20;
  // Connections of one listener still in their handshake (plain HTTP: that have sent nothing
  // yet). Past this the one that has waited longest is closed.
  std::size_t handshakeLimit = 512;
  std::optional<std::uint64_t> bodyLimit;  // limit for every request's body
  std::map<std::string, std::string> marks;
  std::shared_ptr<TlsContext> tls;  // null: plain HTTP
};

class Listener {
 public:
  // host "" listens on every interface (IPv6 dual stack, IPv4 if IPv6 is missing).
  static std::expected<std::unique_ptr<Listener>, std::string> open(boost::asio::io_context& io,
                                                                    const std::string& host,
                                                                    std::uint16_t port);
  // Parses "host:port" (":48267", "127.0.0.1:0", "[::1]:80").
  static std::expected<std::unique_ptr<Listener>, std::string> openAddress(boost::asio::io_context& io,
                                                                           const std::string& address);
  virtual ~Listener() = default;
  virtual std::uint16_t port() const = 0;
  virtual void close() = 0;
  // After close(): waits until every connection it accepted has ended, HTTP/2 streams included,
  // so that what their handlers use may go. False when some still run after limit. Called from a
  // thread that serves no connection.
  virtual bool waitClosed(std::chrono::milliseconds limit) = 0;
  // Accepts until closed; each connection is served on its own strand.
  // Returns the error that stopped accepting (empty after close()).
  virtual awaitable<std::string> serve(Handler handler, ServerOptions options) = 0;
};

}  // namespace net
