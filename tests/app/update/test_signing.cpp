/*
 * Turns a raw Ed25519 seed into Base64 text through OpenSSL's EVP interface: either the public key
 * or a signature over a message. Both paths rebuild the key object from the seed on each call, so
 * no key is kept between calls. Ed25519 uses no randomness when signing, so the same seed and
 * message give the same text, which lets tests compare against fixed values. OpenSSL errors on
 * these paths become std::runtime_error.
 */
#include "tests/app/update/test_signing.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace testsigning {
namespace {

std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> privateKey(const QByteArray& seed) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(seed.constData()),
                                   std::size_t(seed.size())),
      &EVP_PKEY_free);
  if (!key) throw std::runtime_error("bad Ed25519 seed");
  return key;
}

}  // namespace

QString publicKey(const QByteArray& seed) {
  auto key = privateKey(seed);
  unsigned char raw[32];
  std::size_t length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key.get(), raw, &length) != 1) throw std::runtime_error("no public key");
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(raw), qsizetype(length)).toBase64());
}

QString sign(const QByteArray& seed, const QByteArray& message) {
  auto key = privateKey(seed);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  // Ed25519 hashes internally, so the digest argument must stay null, and OpenSSL offers it only
  // through the one-shot EVP_DigestSign, not through update and final calls.
  if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature, &length,
                     reinterpret_cast<const unsigned char*>(message.constData()),
                     std::size_t(message.size())) != 1)
    throw std::runtime_error("signing failed");
  return QString::fromLatin1(
      QByteArray(reinterpret_cast<const char*>(signature), qsizetype(length)).toBase64());
}

QByteArray randomSeed() {
  QByteArray seed(32, Qt::Uninitialized);
  RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), 32);
  return seed;
}

}  // namespace testsigning
