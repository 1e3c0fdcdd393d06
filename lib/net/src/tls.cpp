/*
 * Builds a server's TLS context from a DER certificate and its private key, accepting TLS 1.3 and
 * up. A step that fails ends the build with an error text made from OpenSSL's error queue. The
 * caller's protocol names are kept in the context in wire form, and the ALPN callback reads them
 * from there during handshakes.
 */
#include "tls_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace net {

namespace {
std::string opensslError(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  // Drops the errors still queued on this thread, so that a later failure does not report them as
  // its own cause.
  ERR_clear_error();
  return std::string(what) + ": " + buf;
}

// Picks the first of the server's protocols that the client offers; without a match the
// handshake goes on without ALPN (HTTP/1.1).
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  auto* ctx = static_cast<TlsContext*>(arg);
  const auto& ours = ctx->alpnWire;
  for (std::size_t i = 0; i < ours.size(); i += 1 + static_cast<unsigned char>(ours[i])) {
    auto len = static_cast<unsigned char>(ours[i]);
    // Both lists have the same form. A client offering h2 and http/1.1 sends 12 bytes, with the
    // length bytes at 0 and 3.
    for (unsigned int j = 0; j < inlen; j += 1 + in[j]) {
      if (in[j] == len && j + 1 + len <= inlen &&
          std::equal(ours.data() + i + 1, ours.data() + i + 1 + len, in + j + 1)) {
        *out = in + j + 1;
        *outlen = len;
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}
}  // namespace

std::expected<std::shared_ptr<TlsContext>, std::string> makeTlsContext(const std::string& certDer,
                                                                       const std::string& keyDer,
                                                                       std::vector<std::string> alpn) {
  auto ctx = std::make_shared<TlsContext>();
  SSL_CTX* native = ctx->ssl.native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1)
    return std::unexpected(opensslError("tls version"));

  auto* p = reinterpret_cast<const unsigned char*>(certDer.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certDer.size()));
  if (!cert) return std::unexpected(opensslError("certificate"));
  int ok = SSL_CTX_use_certificate(native, cert);
  // The context took its own reference, so this one is released whether or not the call succeeded.
  X509_free(cert);
  if (ok != 1) return std::unexpected(opensslError("certificate"));

  auto* k = reinterpret_cast<const unsigned char*>(keyDer.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(keyDer.size()));
  if (!key) return std::unexpected(opensslError("private key"));
  ok = SSL_CTX_use_PrivateKey(native, key);
  EVP_PKEY_free(key);
  if (ok != 1 || SSL_CTX_check_private_key(native) != 1) return std::unexpected(opensslError("private key"));

  for (auto& proto : alpn) {
    ctx->alpnWire += static_cast<char>(proto.size());
    ctx->alpnWire += proto;
  }
  // The callback gets a plain pointer, so the TlsContext must outlive the handshakes made with its
  // SSL_CTX.
  if (!ctx->alpnWire.empty()) SSL_CTX_set_alpn_select_cb(native, selectAlpn, ctx.get());
  return ctx;
}

}  // namespace net
