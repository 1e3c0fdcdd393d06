#include "app/chat_backups/chat_backup_records.hpp"

#include <QDir>
#include <QJsonValue>

#include <algorithm>

#include <openssl/evp.h>

namespace ostrane::chat {

QString rawValue(ArchiveSource mode) {
  return mode == ArchiveSource::transcript ? QStringLiteral("transcript") : QStringLiteral("attachments");
}

std::optional<ArchiveSource> archiveSourceFromRaw(const QString& raw) {
  if (raw == u"attachments") return ArchiveSource::attachments;
  if (raw == u"transcript") return ArchiveSource::transcript;
  return std::nullopt;
}

QString sourceKey(ArchiveSource mode, const QString& path) { return rawValue(mode) + u'|' + path; }

QString BackupSource::id() const { return sourceKey(mode, QDir::cleanPath(url.path(QUrl::FullyDecoded))); }

QUrl BackupSource::resolved() const { return url; }

QJsonObject BackupSource::toJson() const {
  QJsonObject object{{"url", url.toString(QUrl::FullyEncoded)}, {"mode", rawValue(mode)}};
  if (bookmark) object.insert("bookmark", QString::fromLatin1(bookmark->toBase64()));
  return object;
}

std::optional<BackupSource> BackupSource::fromJson(const QJsonObject& object) {
  const QJsonValue url = object.value("url");
  const QJsonValue mode = object.value("mode");
  if (!url.isString() || !mode.isString()) return std::nullopt;
  BackupSource source;
  source.url = QUrl(url.toString(), QUrl::StrictMode);
  if (!source.url.isValid() || !source.url.isLocalFile()) return std::nullopt;
  const auto parsed = archiveSourceFromRaw(mode.toString());
  if (!parsed) return std::nullopt;
  source.mode = *parsed;
  if (object.contains("bookmark")) {
    const QJsonValue bookmark = object.value("bookmark");
    if (!bookmark.isString()) return std::nullopt;
    auto bytes = QByteArray::fromBase64Encoding(bookmark.toString().toLatin1(),
                                                QByteArray::AbortOnBase64DecodingErrors);
    if (!bytes) return std::nullopt;
    source.bookmark = *bytes;
  }
  return source;
}

QString hexDigest(const QByteArray& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  QString text;
  text.reserve(digest.size() * 2);
  for (char c : digest) {
    const auto byte = static_cast<unsigned char>(c);
    text.append(QLatin1Char(digits[byte >> 4]));
    text.append(QLatin1Char(digits[byte & 0x0f]));
  }
  return text;
}

bool isCopyName(const QString& name) {
  auto hex = [](QChar c) { return (c >= u'a' && c <= u'f') || (c >= u'0' && c <= u'9'); };
  auto alnum = [](QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'); };
  if (name.size() < 64 || !std::all_of(name.begin(), name.begin() + 64, hex)) return false;
  if (name.size() == 64) return true;
  return name[64] == u'.' && name.size() >= 66 && name.size() <= 77 &&
         std::all_of(name.begin() + 65, name.end(), alnum);
}

QByteArray digestText(const QStringList& parts) {
  static constexpr char digits[] = "0123456789abcdef";
  QByteArray out;
  out.append('[');
  bool first = true;
  for (const QString& part : parts) {
    if (!first) out.append(',');
    first = false;
    out.append('"');
    for (char c : part.toUtf8()) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '/': out.append("\\/"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out.append("\\u00");
            out.append(digits[static_cast<unsigned char>(c) >> 4]);
            out.append(digits[c & 0x0f]);
          } else {
            out.append(c);
          }
      }
    }
    out.append('"');
  }
  out.append(']');
  return out;
}

QString digest(const QStringList& parts) {
  const QByteArray text = digestText(parts);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.constData(), static_cast<size_t>(text.size()), md, &length, EVP_sha256(), nullptr);
  return hexDigest(QByteArray(reinterpret_cast<const char*>(md), static_cast<qsizetype>(length)));
}

}  // namespace ostrane::chat
