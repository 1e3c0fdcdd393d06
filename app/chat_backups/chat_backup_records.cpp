/*
 * Converts backup sources to and from JSON, checks copy names, and computes the SHA-256 values of
 * string lists. Both hashing routes write the list as JSON text through appendDigestPart:
 * digestText with digest for Qt strings, digestUtf8 with appendHex for UTF-8 bytes. They must stay
 * byte for byte alike, or the same parts would give different ids. Parsing is strict, and anything
 * malformed yields an empty optional instead of a partly filled value.
 */
#include "app/chat_backups/chat_backup_records.hpp"

#include <QDir>
#include <QJsonValue>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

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

// Cleaning the path makes /data/a/ and /data/a give the same id, for example
// "attachments|/data/a".
QString BackupSource::id() const { return sourceKey(mode, QDir::cleanPath(url.path(QUrl::FullyDecoded))); }

QUrl BackupSource::resolved() const { return url; }

QJsonObject BackupSource::toJson() const {
  QJsonObject object{{"url", url.toString(QUrl::FullyEncoded)}, {"mode", rawValue(mode)}};
  if (bookmark) object.insert("bookmark", QString::fromLatin1(bookmark->toBase64()));
  return object;
}

// Refuses the whole object when the URL, the mode or a bookmark that is present is malformed. A
// missing bookmark is fine and stays unset.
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
    // Stops at the first bad character, where lenient decoding would skip it and return altered
    // bytes.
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
    // char may be signed, and a negative value would index outside the digits. Byte 0xAF gives
    // "af".
    const auto byte = static_cast<unsigned char>(c);
    text.append(QLatin1Char(digits[byte >> 4]));
    text.append(QLatin1Char(digits[byte & 0x0f]));
  }
  return text;
}

bool isCopyName(const QString& name) {
  auto hex = [](QChar c) { return (c >= u'a' && c <= u'f') || (c >= u'0' && c <= u'9'); };
  auto alnum = [](QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'); };
  // The length is tested first, because the range of 64 characters must exist before it is read.
  if (name.size() < 64 || !std::all_of(name.begin(), name.begin() + 64, hex)) return false;
  if (name.size() == 64) return true;
  // 66 is 64 digits, the dot and one character; 77 is the same with twelve.
  return name[64] == u'.' && name.size() >= 66 && name.size() <= 77 &&
         std::all_of(name.begin() + 65, name.end(), alnum);
}

namespace {

// One part of the digest text: a JSON string of the part's UTF-8 bytes.
template <typename Out>
void appendDigestPart(Out& out, std::string_view part) {
  static constexpr char digits[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // bytes copied as they are come in runs
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    // The unsigned cast lets UTF-8 bytes from 0x80 up pass as ordinary text; as signed values they
    // would look like control characters.
    if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\' && c != '/') continue;
    const char* escape = nullptr;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '/': escape = "\\/"; break;
      case '\b': escape = "\\b"; break;
      case '\f': escape = "\\f"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      default: break;
    }
    // Writes the plain bytes gathered since the last escape, then starts the next run after this
    // character.
    out.append(part.data() + run, i - run);
    run = i + 1;
    if (escape) {
      out.append(escape, std::strlen(escape));
    } else {
      const char code[] = {'\\', 'u', '0', '0', digits[static_cast<unsigned char>(c) >> 4], digits[c & 0x0f]};
      out.append(code, sizeof code);
    }
  }
  out.append(part.data() + run, part.size() - run);
  out.push_back('"');
}

}  // namespace

// The parts a/b and c become ["a\/b","c"], and an empty list becomes []. The quotes and commas
// keep the lists (ab) and (a, b) apart.
QByteArray digestText(const QStringList& parts) {
  QByteArray out;
  out.append('[');
  for (qsizetype i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(',');
    const QByteArray utf8 = parts[i].toUtf8();
    appendDigestPart(out, std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
  }
  out.append(']');
  return out;
}

RawDigest digestUtf8(std::span<const std::string_view> parts) {
  // Each thread reuses its own buffer, so repeated calls seldom allocate. The assign below drops
  // the text of the previous call.
  thread_local std::string text;
  text.assign(1, '[');
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) text.push_back(',');
    first = false;
    appendDigestPart(text, part);
  }
  text.push_back(']');
  // One context and one fetched method for the whole run: a message hashes twice.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // A context holds the state of a running hash, so threads cannot share one. It is freed when its
  // thread ends.
  thread_local const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(),
                                                                                EVP_MD_CTX_free);
  if (!sha256 || !context) throw std::runtime_error("SHA-256 is not available");
  RawDigest md{};
  // Initialising again resets the context, which makes it reusable even after a failed call.
  if (EVP_DigestInit_ex(context.get(), sha256, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), md.data(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return md;
}

void appendHex(std::string& out, const RawDigest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  // Existing text is kept and the digits go after it. The pointer is taken only after the resize,
  // which may move the buffer.
  const std::size_t at = out.size();
  out.resize(at + 2 * digest.size());
  char* p = out.data() + at;
  for (unsigned char byte : digest) {
    *p++ = digits[byte >> 4];
    *p++ = digits[byte & 0x0f];
  }
}

QString digest(const QStringList& parts) {
  const QByteArray text = digestText(parts);
  // The buffer fits the largest digest OpenSSL has; length tells how much was written, 32 bytes
  // here, which gives 64 hex digits.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.constData(), static_cast<size_t>(text.size()), md, &length, EVP_sha256(), nullptr);
  return hexDigest(QByteArray(reinterpret_cast<const char*>(md), static_cast<qsizetype>(length)));
}

}  // namespace ostrane::chat
