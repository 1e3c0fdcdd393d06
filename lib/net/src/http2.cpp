#include "http2.hpp"

namespace net {

// HTTP/2 is not offered by ALPN yet; a session that negotiated it anyway is closed.
awaitable<void> serveHttp2(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream,
                           std::shared_ptr<const ServerOptions>, Handler, std::string) {
  boost::system::error_code ignored;
  stream.lowest_layer().close(ignored);
  co_return;
}

}  // namespace net
