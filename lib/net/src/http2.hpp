// Internal: the HTTP/2 session, chosen by ALPN "h2" on a TLS connection.
#pragma once

#include "net/server.hpp"
#include "session_common.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <tuple>

namespace net {

// The bytes under a session. The server gives it the TLS stream; anything else (a driver fed
// from memory) can stand in for it.
class Http2Transport {
 public:
  virtual ~Http2Transport() = default;
  // Everything of the session runs on this executor.
  virtual boost::asio::any_io_executor executor() = 0;
  // Reads at least one byte, or fails (end of stream, closed).
  virtual awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(
      boost::asio::mutable_buffer buf) = 0;
  // Writes all of buf, or fails.
  virtual awaitable<boost::system::error_code> write(boost::asio::const_buffer buf) = 0;
  // Ends the connection; a pending read or write fails.
  virtual void close() = 0;
};

// keepAlive is held until the session and every one of its streams have ended.
awaitable<void> serveHttp2(std::unique_ptr<Http2Transport> transport,
                           std::shared_ptr<const ServerOptions> opts, Handler handler, std::string remote,
                           AbortHook abort, std::shared_ptr<void> keepAlive = nullptr);

awaitable<void> serveHttp2(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream,
                           std::shared_ptr<const ServerOptions> opts, Handler handler, std::string remote,
                           AbortHook abort, std::shared_ptr<void> keepAlive = nullptr);

}  // namespace net
