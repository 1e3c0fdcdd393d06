// The update vocabulary shared by the desktop app and the installer: the feed document, one
// installer image, the chosen release, the install receipt and the error both programs throw.
// Plain values; no network code, so the installer links it without Qt Network.
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <vector>

// The one error value of the updater and the installer: a complete user-visible sentence.
// Anything else that goes wrong (files, JSON, processes) is reported with its own description.
class UpdateFailure : public std::exception {
 public:
  explicit UpdateFailure(QString message) : message_(std::move(message)), utf8_(message_.toUtf8()) {}
  const QString& message() const { return message_; }
  QString errorDescription() const { return message_; }
  const char* what() const noexcept override { return utf8_.constData(); }

 private:
  QString message_;
  QByteArray utf8_;
};

struct UpdateAsset {
  QString platform;
  QString name;
  std::int64_t size = 0;
  // Kept as the feed wrote it: the release rules compare it character for character, and QUrl
  // would lower-case the host.
  QString url;
  QString sha256;
  std::optional<QString> updateSignature;

  bool operator==(const UpdateAsset&) const = default;
};

struct MacRelease {
  QString version;
  UpdateAsset asset;

  bool operator==(const MacRelease&) const = default;

  static QString bundleID();
  // <user caches>/com.kestrova.ostrane.mac/updates; computing it creates nothing.
  static QString directory();

  // The number that orders versions a.b.c; throws UpdateFailure "版本信息无效".
  static std::int64_t versionNumber(const QString& version);
  // Base64 of the maker's Ed25519 public key (a build setting).
  static QString signingPublicKey();

  // The release rules; throws UpdateFailure with the text of the first rule that fails.
  void validate(bool requireSignature = false) const;
  // The exact bytes the maker's signature covers.
  QByteArray signedText() const;
  // Checks the image at `path` against the asset's size and SHA-256 without following a link.
  // Throws UpdateFailure on a mismatch and std::system_error when the file cannot be examined.
  void verifyArchive(const QString& path) const;
};

struct AppUpdateManifest {
  QString version;
  std::vector<UpdateAsset> assets;

  // The validated release newer than `runningVersion`, or none. Throws UpdateFailure.
  std::optional<MacRelease> update(const QString& runningVersion) const;
};

struct UpdateReceipt {
  QString message;
  QString archiveName;

  bool operator==(const UpdateReceipt&) const = default;
};

// JSON forms. Decoding is strict (required keys, exact types, a valid URL) and ignores unknown keys;
// the error is the reader's description. Encoding is compact and leaves out an absent signature.
std::expected<AppUpdateManifest, QString> decodeManifest(const QByteArray& json);
std::expected<MacRelease, QString> decodeRelease(const QByteArray& json);
std::expected<UpdateReceipt, QString> decodeReceipt(const QByteArray& json);
QByteArray encodeAsset(const UpdateAsset& asset);
QByteArray encodeRelease(const MacRelease& release);
QByteArray encodeReceipt(const UpdateReceipt& receipt);
