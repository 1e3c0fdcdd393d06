#include "platform/app_folders.hpp"

#include "platform/file_system.hpp"
#include "platform/placed_file.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>

#include <cstdio>
#include <optional>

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

QStringList settingsFiles() {
  const QString config = firstOr(QStandardPaths::GenericConfigLocation, QStringLiteral(".config"));
  const QString organization = QCoreApplication::organizationName();
  return {config + QLatin1Char('/') + organization + QLatin1Char('/') + QCoreApplication::applicationName() +
              QStringLiteral(".conf"),
          config + QLatin1Char('/') + organization + QStringLiteral(".conf")};
}

namespace {
// Why QSettings could not use `file` (or its lock), or nothing when it can.
std::optional<QString> unusable(const QString& file, LinkPolicy links) {
  const auto content = readPlacedFile(file, placedFileLimit, links);
  if (content || content.error().kind == PlacedFileError::missing) return std::nullopt;
  return content.error().describe(file);
}
}  // namespace

QStringList setAsideUnusableSettings() {
  QStringList done;
  QStringList files;
  // QSettings takes "<file>.lock" with QLockFile before it writes, and waits without end on one it
  // cannot read or remove; to remove a stale one it takes "<file>.lock.rmlock" the same way. Qt
  // makes both plain files, so a link there is set aside as well.
  for (const QString& file : settingsFiles())
    files << file << file + QStringLiteral(".lock") << file + QStringLiteral(".lock.rmlock");
  for (const QString& file : files) {
    const bool lock = file.endsWith(QStringLiteral("lock"));
    const auto problem = unusable(file, lock ? LinkPolicy::refuse : LinkPolicy::follow);
    if (!problem) continue;
    const QString aside = file + QStringLiteral(".unusable");
    // An older file set aside is replaced: it was unusable too.
    if (::rename(QFile::encodeName(file).constData(), QFile::encodeName(aside).constData()) == 0) {
      done.append(*problem + QStringLiteral("; renamed to ") + aside);
      continue;
    }
    // It cannot be moved: this run keeps its settings in a folder of its own instead.
    const QString elsewhere = cachesFolder() + QStringLiteral("/com.kestrova.ostrane.mac/settings");
    QDir().mkpath(elsewhere);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, elsewhere);
    done.append(*problem + QStringLiteral("; settings of this run kept in ") + elsewhere);
    break;
  }
  return done;
}

}  // namespace ostrane::platform
