// TLS 1.3 server contexts built from a DER certificate and a PKCS#8 DER key.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace net {

struct TlsContext;

// alpn: protocols offered, in order of preference ("h2", "http/1.1").
std::expected<std::shared_ptr<TlsContext>, std::string> makeTlsContext(const std::string& certDer,
                                                                       const std::string& keyDer,
                                                                       std::vector<std::string> alpn);

}  // namespace net
