/*
 * Wraps OpenSSL's digest and Ed25519 handles in owning types and adds a Base64 decoder that
 * accepts one spelling per value. A hash takes its data through add calls, then one finish. A key
 * is loaded from PEM or generated, and its raw public half and signatures have the 32 and 64 byte
 * sizes that ed25519Verify requires.
 */
#include "platform/crypto.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace ostrane::platform {

struct Sha256::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : m_state(std::make_unique<State>()) {
  EVP_DigestInit_ex(m_state->context, EVP_sha256(), nullptr);
}

// Defined here because unique_ptr needs the complete State to delete it.
Sha256::~Sha256() = default;

void Sha256::add(const char* data, qsizetype size) { EVP_DigestUpdate(m_state->context, data, size_t(size)); }

// Ends the digest without starting a new one, so each object hashes a single message.
QByteArray Sha256::finish() {
  QByteArray digest(32, Qt::Uninitialized);
  unsigned int length = 0;
  EVP_DigestFinal_ex(m_state->context, reinterpret_cast<unsigned char*>(digest.data()), &length);
  return digest;
}

QByteArray Sha256::of(const QByteArray& bytes) {
  Sha256 hash;
  hash.add(bytes);
  return hash.finish();
}

// Decodes, then encodes again and compares: "QR==" carries the byte "A", whose encoding is "QQ==",
// so it is refused.
std::optional<QByteArray> decodeBase64Strict(const QByteArray& text) {
  if (text.isEmpty() || text.size() % 4 != 0) return std::nullopt;
  auto result = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
  if (!result) return std::nullopt;
  // Only the canonical encoding passes: no blanks, no line breaks, no stray bits before the padding.
  if (result.decoded.toBase64() != text) return std::nullopt;
  return result.decoded;
}

bool ed25519Verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature) {
  // OpenSSL is told fixed lengths below, so a shorter array would be read past its end.
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.constData()), 32);
  if (!key) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Ed25519 hashes internally, hence the null digest. Failures may return 0 or a negative value,
  // so only 1 counts as success.
  bool good = context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.constData()), 64,
                               reinterpret_cast<const unsigned char*>(message.constData()),
                               size_t(message.size())) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return good;
}

std::optional<Ed25519Key> Ed25519Key::fromPem(const QByteArray& pem) {
  BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
  if (!bio) return std::nullopt;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return std::nullopt;
  // PEM can hold other key types, such as RSA. No Ed25519Key owns the handle yet, so it is freed
  // here.
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return std::nullopt;
  }
  return Ed25519Key(key);
}

std::optional<Ed25519Key> Ed25519Key::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) return std::nullopt;
  return Ed25519Key(key);
}

Ed25519Key::~Ed25519Key() { EVP_PKEY_free(static_cast<EVP_PKEY*>(m_key)); }

// Clearing the source leaves one owner; freeing null does nothing.
Ed25519Key::Ed25519Key(Ed25519Key&& other) noexcept : m_key(other.m_key) { other.m_key = nullptr; }

QByteArray Ed25519Key::publicKey() const {
  QByteArray raw(32, Qt::Uninitialized);
  size_t length = 32;
  if (EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(m_key), reinterpret_cast<unsigned char*>(raw.data()),
                                  &length) != 1 ||
      length != 32)
    return {};
  return raw;
}

QByteArray Ed25519Key::sign(const QByteArray& message) const {
  QByteArray signature(64, Qt::Uninitialized);
  // Goes in as the buffer's capacity and comes back as the bytes written.
  size_t length = 64;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool good =
      context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(m_key)) == 1 &&
      EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.constData()),
                     size_t(message.size())) == 1 &&
      length == 64;
  EVP_MD_CTX_free(context);
  return good ? signature : QByteArray();
}

QByteArray Ed25519Key::pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  QByteArray out;
  // No cipher is passed, so the private key is written unencrypted.
  if (PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(m_key), nullptr, nullptr, 0, nullptr, nullptr) ==
      1) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // Copies the text, since data points into memory that BIO_free releases.
    out = QByteArray(data, size);
  }
  BIO_free(bio);
  return out;
}

}  // namespace ostrane::platform
