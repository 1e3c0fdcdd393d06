// Reading small files from paths a user or another program can place (receipts, request files,
// journals, settings): the open never blocks on a FIFO or device, only a regular file is read, a
// link is refused unless one is expected, and nothing is read past a bound.
#pragma once

#include <QByteArray>
#include <QString>

#include <expected>

namespace ostrane::platform {

enum class LinkPolicy { refuse, follow };

struct PlacedFileError {
  enum Kind { missing, link, notRegular, tooLarge, unreadable };
  Kind kind = unreadable;
  int error = 0;  // the errno of an unreadable file

  // A sentence naming the path, for logs and the installer's failure line.
  QString describe(const QString& path) const;
};

constexpr qint64 placedFileLimit = 1 << 20;

// The whole content of the regular file at path, at most limit bytes.
std::expected<QByteArray, PlacedFileError> readPlacedFile(const QString& path, qint64 limit = placedFileLimit,
                                                          LinkPolicy links = LinkPolicy::refuse);

}  // namespace ostrane::platform
