// Internal: the TLS context shared by the listeners' sessions.
#pragma once

#include "net/tls.hpp"

#include <boost/asio/ssl/context.hpp>

namespace net {

struct TlsContext {
  boost::asio::ssl::context ssl{boost::asio::ssl::context::tls_server};
  std::string alpnWire;  // length-prefixed protocol list, server preference order
};

}  // namespace net
