/*
 * Loads the key and certificate stored under a root folder, or makes and stores them when there
 * are none yet. A new pair goes through OpenSSL objects to DER strings, then as base64 into
 * identity.json, and is handed out only once that write has succeeded. A stored pair is decoded
 * back to the same DER bytes, so the pin stays equal across restarts. Both paths end by parsing
 * the private key, so a key OpenSSL cannot read fails here.
 */
#include "engine/tls_identity.hpp"

#include "engine/json.hpp"
#include "engine/store_files.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <memory>

namespace ostrane {

namespace {

// Reports the oldest queued OpenSSL error, then empties the queue so that leftovers cannot turn up
// in a later, unrelated message.
Error sslError(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return makeError(std::string(what) + ": " + buf);
}

template <class T, void (*Free)(T*)>
struct deleter {
  void operator()(T* p) const { Free(p); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, deleter<EVP_PKEY, EVP_PKEY_free>>;
using x509Ptr = std::unique_ptr<X509, deleter<X509, X509_free>>;
using bnPtr = std::unique_ptr<BIGNUM, deleter<BIGNUM, BN_free>>;

Result<tlsIdentity> createIdentity() {
  pkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(sslError("generate key"));

  unsigned char serialBytes[16];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) return fail(sslError("serial number"));
  bnPtr serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
  x509Ptr cert(X509_new());
  if (!serial || !cert) return fail(sslError("certificate"));
  // X.509 versions count from zero, so 2 means v3, which the extensions below require.
  X509_set_version(cert.get(), 2);
  if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    return fail(sslError("serial number"));

  // Valid from an hour ago (phones with a slow clock) for ten calendar years.
  std::time_t now = std::time(nullptr);
  std::tm until{};
  gmtime_r(&now, &until);
  // timegm normalises a day the target year lacks: 29 February 2028 becomes 1 March 2038.
  until.tm_year += 10;
  std::time_t notAfter = timegm(&until);
  if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -3600, &now) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter))
    return fail(sslError("validity"));

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Ostrane"), -1,
                             -1, 0);
  // Issuer equals subject because the certificate is signed with its own key.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] :
       {std::pair{NID_key_usage, "critical,digitalSignature"}, std::pair{NID_ext_key_usage, "serverAuth"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return fail(sslError("certificate extension"));
    // X509_add_ext stores a copy, so ext is still ours to free.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return fail(sslError("sign certificate"));

  tlsIdentity id;
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return fail(sslError("encode certificate"));
  id.cert.assign(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);

  std::unique_ptr<PKCS8_PRIV_KEY_INFO, deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>> p8(
      EVP_PKEY2PKCS8(key.get()));
  if (!p8) return fail(sslError("encode key"));
  // With a null pointer i2d allocates the buffer itself; left unreset, der would make it write
  // into the memory just freed.
  der = nullptr;
  len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  if (len <= 0) return fail(sslError("encode key"));
  id.key.assign(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);
  return id;
}

}  // namespace

std::string tlsIdentity::pin() const { return digest(cert); }

Result<tlsIdentity> loadIdentity(const std::string& root) {
  std::string path = root + "/identity.json";
  tlsIdentity id;
  auto doc = readJSON(path);
  if (!doc) {
    // Only a missing file leads to a new identity. Any other read error is returned, since
    // replacing the certificate would change the pin that phones hold.
    if (!doc.error().isErrno(ENOENT)) return fail(doc.error());
    auto made = createIdentity();
    if (!made) return made;
    jsonWriter w;
    w.beginObject().key("Cert").bytes(made->cert).key("Key").bytes(made->key).endObject();
    if (auto st = writeJSON(path, w.finish()); !st) return fail(st.error());
    id = std::move(*made);
  } else {
    std::string cert64, key64;
    std::vector<fieldRef> fields{{"Cert", &cert64}, {"Key", &key64}};
    if (auto st = decodeFields(*doc, fields, false); !st)
      return fail(makeError("identity.json: " + st.error().text));
    auto cert = base64Decode(cert64);
    auto key = base64Decode(key64);
    if (!cert || !key) return fail(makeError("identity.json: illegal base64 data"));
    id.cert = std::move(*cert);
    id.key = std::move(*key);
  }
  // d2i advances the pointer it is given, so it gets this separate one.
  auto* p = reinterpret_cast<const unsigned char*>(id.key.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(id.key.size())));
  if (!p8) return fail(sslError("identity.json: private key"));
  pkeyPtr parsed(EVP_PKCS82PKEY(p8.get()));
  if (!parsed) return fail(sslError("identity.json: private key"));
  return id;
}

}  // namespace ostrane
