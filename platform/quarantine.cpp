/*
 * Keeps a JSON object in an extended attribute of a file and reads it back. Writing also copies
 * the origin URL, when there is one, to a second attribute; reading uses the first alone. Both
 * directions open the item the same way and work on the descriptor.
 */
#include "platform/quarantine.hpp"

#include <QFile>
#include <QJsonDocument>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <cerrno>

namespace ostrane::platform {
namespace {

// Our own record of the properties, and the common name file managers show as the origin.
constexpr const char* propertiesAttribute = "user.ostrane.quarantine";
constexpr const char* originAttribute = "user.xdg.origin.url";

int openItem(const QString& path) {
  // A link as the last part of the path makes the open fail, and a FIFO does not block it.
  // Read-only is enough, even for setting attributes.
  return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

bool unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

}  // namespace

std::error_code setQuarantineProperties(const QString& path, const QJsonObject& properties) {
  const int fd = openItem(path);
  if (fd < 0) return {errno, std::generic_category()};
  const QByteArray json = QJsonDocument(properties).toJson(QJsonDocument::Compact);
  std::error_code result;
  if (::fsetxattr(fd, propertiesAttribute, json.constData(), std::size_t(json.size()), 0) != 0) {
    // Without attribute support the result stays success, and the origin is not tried.
    if (!unsupported(errno)) result = {errno, std::generic_category()};
  } else if (const QByteArray origin = properties.value("LSQuarantineOriginURL").toString().toUtf8();
             !origin.isEmpty() &&
             ::fsetxattr(fd, originAttribute, origin.constData(), std::size_t(origin.size()), 0) != 0) {
    // The properties written just before stay on the file when only the origin fails.
    result = {errno, std::generic_category()};
  }
  ::close(fd);
  return result;
}

std::optional<QJsonObject> quarantineProperties(const QString& path) {
  const int fd = openItem(path);
  if (fd < 0) return std::nullopt;
  QByteArray value(65536, Qt::Uninitialized);
  // A value larger than the buffer makes this call fail, and so reads as none.
  const ssize_t n = ::fgetxattr(fd, propertiesAttribute, value.data(), std::size_t(value.size()));
  ::close(fd);
  if (n < 0) return std::nullopt;
  // Bytes past n were never initialized and must not reach the parser.
  value.truncate(n);
  const QJsonDocument document = QJsonDocument::fromJson(value);
  if (!document.isObject()) return std::nullopt;
  return document.object();
}

}  // namespace ostrane::platform
