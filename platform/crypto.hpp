// SHA-256 and Ed25519 on OpenSSL, and strict Base64.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace ostrane::platform {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(const char* data, qsizetype size);
  void add(const QByteArray& bytes) { add(bytes.constData(), bytes.size()); }
  QByteArray finish();  // 32 bytes

  static QByteArray of(const QByteArray& bytes);

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// Standard Base64 with padding and nothing else (no blanks, no line breaks); none otherwise.
std::optional<QByteArray> decodeBase64Strict(const QByteArray& text);

// True when signature (64 bytes) verifies over message with the raw 32-byte public key.
bool ed25519Verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature);

// A private Ed25519 key read from PEM (as "openssl genpkey -algorithm ed25519" writes it).
class Ed25519Key {
 public:
  static std::optional<Ed25519Key> fromPem(const QByteArray& pem);
  static std::optional<Ed25519Key> generate();
  ~Ed25519Key();
  Ed25519Key(Ed25519Key&& other) noexcept;
  Ed25519Key& operator=(Ed25519Key&& other) = delete;
  QByteArray publicKey() const;                      // raw 32 bytes
  QByteArray sign(const QByteArray& message) const;  // 64 bytes, empty on failure
  QByteArray pem() const;

 private:
  explicit Ed25519Key(void* key) : m_key(key) {}
  void* m_key = nullptr;
};

}  // namespace ostrane::platform
