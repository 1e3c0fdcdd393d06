#pragma once
// Plain values shared by the chat backup store, its model and its screen, and the two hashing rules
// the store's identifiers and copy names rest on. No SQLite here: the update checks use hexDigest too.

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrane::chat {

// One backed-up item: one row of the index's entries table.
struct ArchiveItem {
  QString id;  // 64 lowercase hex digits
  QString account;
  QString chat;
  QString sender;
  QString kind;
  QString name;
  QString text;
  QString asset;  // copy name in Files, or "" without a copy
  QString month;  // "YYYY-MM" or ""
  QString senderID;
  QString chatID;
  std::optional<QDateTime> sent;
  QDateTime saved;
  std::int64_t size = 0;

  bool operator==(const ArchiveItem&) const = default;
};

enum class ArchiveSource { attachments, transcript };

QString rawValue(ArchiveSource mode);
// Any text but the two raw values is refused.
std::optional<ArchiveSource> archiveSourceFromRaw(const QString& raw);

// One source folder chosen by the user.
struct BackupSource {
  QUrl url;
  ArchiveSource mode = ArchiveSource::attachments;
  std::optional<QByteArray> bookmark;

  // mode, "|", the folder's path: also the form of a processed file's key in the index.
  QString id() const;
  // The folder to read. Linux has no bookmarks to resolve: the stored URL is the folder.
  QUrl resolved() const;

  QJsonObject toJson() const;
  static std::optional<BackupSource> fromJson(const QJsonObject& object);

  bool operator==(const BackupSource&) const = default;
};

// The key form "<mode>|<path>" shared by sources and processed files.
QString sourceKey(ArchiveSource mode, const QString& path);

// Lowercase hexadecimal text of a digest, two digits per byte in byte order.
QString hexDigest(const QByteArray& digest);

// SHA-256 of the list written as a compact JSON array (solidus escaped, other non-ASCII as raw
// UTF-8). This text is part of the stored format: every existing id depends on it.
QString digest(const QStringList& parts);

// A name the store itself gives a copy: 64 lowercase hex digits, then "." and 1 to 12 of a-z and 0-9.
// Anything else in Files was not made by the store and is never deleted or opened as a copy.
bool isCopyName(const QString& name);

// The JSON array text that digest hashes.
QByteArray digestText(const QStringList& parts);

// digest of parts given as UTF-8 bytes, as the 32 bytes of the SHA-256, for callers that keep their
// text in UTF-8; appendHex writes its text form.
using RawDigest = std::array<unsigned char, 32>;
RawDigest digestUtf8(std::span<const std::string_view> parts);
inline RawDigest digestUtf8(std::initializer_list<std::string_view> parts) {
  return digestUtf8(std::span<const std::string_view>(parts.begin(), parts.size()));
}
void appendHex(std::string& out, const RawDigest& digest);

}  // namespace ostrane::chat
