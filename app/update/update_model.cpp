/*
 * Turns manifests, releases and receipts from JSON into values and back, and picks the release to
 * offer from a manifest. The public decoders hand a reader to decode, which parses the text and
 * turns a DecodeError thrown by the helpers into the error of a std::expected. Decoding checks
 * shape only: keys, types and a well-formed address. The rules on content are in
 * MacRelease::validate, which update calls but decodeRelease does not, so its callers must
 * validate the result themselves.
 */
#include "app/update/update_model.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QStandardPaths>

#include <limits>

namespace {

// Thrown inside the decoders only; the public functions turn it into an expected error.
struct DecodeError {
  QString description;
};

// Being noreturn, it lets a function such as integer end in a call to it without returning a
// value.
[[noreturn]] void fail(const QString& description) { throw DecodeError{description}; }

// A valid document whose top level is a list is refused too, since the readers look up keys.
QJsonObject parseObject(const QByteArray& json) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError) fail(error.errorString());
  if (!document.isObject()) fail(QStringLiteral("expected a JSON object"));
  return document.object();
}

// A key holding null counts as present; the type checks of the callers then refuse it.
QJsonValue required(const QJsonObject& object, const QString& key) {
  const auto it = object.constFind(key);
  if (it == object.constEnd()) fail(QStringLiteral("missing key \"%1\"").arg(key));
  return it.value();
}

QString text(const QJsonObject& object, const QString& key) {
  const QJsonValue value = required(object, key);
  if (!value.isString()) fail(QStringLiteral("\"%1\" is not text").arg(key));
  return value.toString();
}

std::int64_t integer(const QJsonObject& object, const QString& key) {
  const QJsonValue value = required(object, key);
  // isDouble() covers every JSON number; toInteger refuses a fraction or a value beyond 64 bits.
  constexpr auto sentinel = std::numeric_limits<qint64>::min();
  // toInteger gives back its default on failure, so one call cannot tell a failure from a number
  // equal to that default. A second call with 0 settles it: for 1.5 the results are the sentinel
  // and then 0, so it fails; for the smallest 64-bit number both are that number, so it is
  // returned.
  if (value.isDouble()) {
    const qint64 n = value.toInteger(sentinel);
    if (n != sentinel || value.toInteger(0) == sentinel) return n;
  }
  fail(QStringLiteral("\"%1\" is not a whole number").arg(key));
}

QJsonObject objectAt(const QJsonValue& value, const QString& what) {
  if (!value.isObject()) fail(QStringLiteral("%1 is not an object").arg(what));
  return value.toObject();
}

// Unknown keys are ignored, so a feed may carry more than is read here.
UpdateAsset readAsset(const QJsonObject& object) {
  UpdateAsset asset;
  asset.platform = text(object, QStringLiteral("platform"));
  asset.name = text(object, QStringLiteral("name"));
  asset.size = integer(object, QStringLiteral("size"));
  asset.url = text(object, QStringLiteral("url"));
  if (asset.url.isEmpty() || !QUrl(asset.url, QUrl::StrictMode).isValid())
    fail(QStringLiteral("\"url\" is not a valid URL"));
  asset.sha256 = text(object, QStringLiteral("sha256"));
  // An absent key and an explicit null both mean unsigned, which validate may refuse later. Any
  // other type is an error, so a malformed signature is not mistaken for a missing one.
  const QJsonValue signature = object.value(QStringLiteral("updateSignature"));
  if (signature.isString()) asset.updateSignature = signature.toString();
  else if (!signature.isNull() && !signature.isUndefined())
    fail(QStringLiteral("\"updateSignature\" is not text"));
  return asset;
}

QJsonObject assetObject(const UpdateAsset& asset) {
  QJsonObject object{
      {QStringLiteral("platform"), asset.platform}, {QStringLiteral("name"), asset.name},
      {QStringLiteral("size"), qint64(asset.size)}, {QStringLiteral("url"), asset.url},
      {QStringLiteral("sha256"), asset.sha256},
  };
  // An unsigned asset is written without the key, which readAsset reads back as no signature.
  if (asset.updateSignature) object.insert(QStringLiteral("updateSignature"), *asset.updateSignature);
  return object;
}

QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// The result type follows from what the reader returns. Only DecodeError is caught; other
// exceptions pass through to the caller.
template <typename Read>
auto decode(const QByteArray& json, Read read) -> std::expected<decltype(read(QJsonObject())), QString> {
  try {
    return read(parseObject(json));
  } catch (const DecodeError& error) {
    return std::unexpected(error.description);
  }
}

}  // namespace

QString MacRelease::bundleID() { return QStringLiteral("com.kestrova.ostrane.mac"); }

// Only computes the path; the download creates the folder. The generic cache location does not
// depend on the application's name, so another program of the same user arrives at the same
// folder.
QString MacRelease::directory() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
         QStringLiteral("/com.kestrova.ostrane.mac/updates");
}

// Gives none when the running version is equal or newer, before looking at the assets: running
// 1.10.0 against an offered 1.9.5 compares 100100000 with 100090005. Otherwise it returns a
// release that passed validate, or throws UpdateFailure, also when either version is malformed.
std::optional<MacRelease> AppUpdateManifest::update(const QString& runningVersion) const {
  // The feed's own version is examined first, so a bad feed fails the same way on every install.
  const std::int64_t offered = MacRelease::versionNumber(version);
  const std::int64_t running = MacRelease::versionNumber(runningVersion);
  if (running >= offered) return std::nullopt;

  // Points into the manifest's own list; the asset is copied into the release below.
  const UpdateAsset* mac = nullptr;
  int count = 0;
  for (const UpdateAsset& asset : assets) {
    if (asset.platform == QLatin1String("macos")) {
      mac = &asset;
      ++count;
    }
  }
  // Two Mac assets are refused like none, since nothing here could choose between them.
  if (count != 1) throw UpdateFailure(QStringLiteral("未找到 Mac 安装包"));

  MacRelease release{version, *mac};
  release.validate(true);
  return release;
}

std::expected<AppUpdateManifest, QString> decodeManifest(const QByteArray& json) {
  return decode(json, [](const QJsonObject& object) {
    AppUpdateManifest manifest;
    manifest.version = text(object, QStringLiteral("version"));
    const QJsonValue assets = required(object, QStringLiteral("assets"));
    if (!assets.isArray()) fail(QStringLiteral("\"assets\" is not a list"));
    // One malformed entry fails the whole manifest, even when it is for another platform.
    for (const QJsonValue& asset : assets.toArray())
      manifest.assets.push_back(readAsset(objectAt(asset, QStringLiteral("an asset"))));
    return manifest;
  });
}

// Also reads back the form the updater keeps for its view, which is why installNow validates again
// after decoding.
std::expected<MacRelease, QString> decodeRelease(const QByteArray& json) {
  return decode(json, [](const QJsonObject& object) {
    MacRelease release;
    release.version = text(object, QStringLiteral("version"));
    release.asset =
        readAsset(objectAt(required(object, QStringLiteral("asset")), QStringLiteral("\"asset\"")));
    return release;
  });
}

// Both keys must be present as text; the updater leaves a receipt that fails here in its place.
std::expected<UpdateReceipt, QString> decodeReceipt(const QByteArray& json) {
  return decode(json, [](const QJsonObject& object) {
    return UpdateReceipt{text(object, QStringLiteral("message")),
                         text(object, QStringLiteral("archiveName"))};
  });
}

QByteArray encodeAsset(const UpdateAsset& asset) { return compact(assetObject(asset)); }

// Serves both as the request file for the installer and as the source of the view's copy, so its
// keys must stay those decodeRelease reads.
QByteArray encodeRelease(const MacRelease& release) {
  return compact(QJsonObject{{QStringLiteral("version"), release.version},
                             {QStringLiteral("asset"), assetObject(release.asset)}});
}

QByteArray encodeReceipt(const UpdateReceipt& receipt) {
  return compact(QJsonObject{{QStringLiteral("message"), receipt.message},
                             {QStringLiteral("archiveName"), receipt.archiveName}});
}
