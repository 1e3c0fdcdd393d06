// Internal: the HTTP/2 session, chosen by ALPN "h2" on a TLS connection.
#pragma once

#include "net/server.hpp"
#include "session_common.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace net {

awaitable<void> serveHttp2(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream,
                           std::shared_ptr<const ServerOptions> opts, Handler handler,
                           std::string remote, AbortHook abort);

}  // namespace net
