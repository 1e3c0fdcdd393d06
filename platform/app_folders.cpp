#include "platform/app_folders.hpp"

#include <QDir>
#include <QStandardPaths>

namespace ostrane::platform {

namespace {
QString firstOr(QStandardPaths::StandardLocation location, const QString& fallback) {
  const QString path = QStandardPaths::writableLocation(location);
  return path.isEmpty() ? QDir::home().filePath(fallback) : path;
}
}  // namespace

// $XDG_DATA_HOME/Ostrane, not AppDataLocation, which would add the application's name again.
QString applicationSupportFolder() {
  return QDir(firstOr(QStandardPaths::GenericDataLocation, QStringLiteral(".local/share")))
      .filePath(QStringLiteral("Ostrane"));
}

QString downloadsFolder() { return firstOr(QStandardPaths::DownloadLocation, QStringLiteral("Downloads")); }

QString cachesFolder() { return firstOr(QStandardPaths::GenericCacheLocation, QStringLiteral(".cache")); }

}  // namespace ostrane::platform
