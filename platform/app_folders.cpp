#include "platform/app_folders.hpp"

#include "platform/file_system.hpp"
#include "platform/placed_file.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>

#include <cstdio>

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

QStringList setAsideUnusableSettings() {
  QStringList done;
  for (const QString& file : settingsFiles()) {
    const auto content = readPlacedFile(file, placedFileLimit, LinkPolicy::follow);
    if (content || content.error().kind == PlacedFileError::missing) continue;
    const QString aside = file + QStringLiteral(".unusable");
    const QString problem = content.error().describe(file);
    // An older file set aside is replaced: it was unusable too.
    if (::rename(QFile::encodeName(file).constData(), QFile::encodeName(aside).constData()) == 0) {
      done.append(problem + QStringLiteral("; renamed to ") + aside);
      continue;
    }
    // It cannot be moved: this run keeps its settings in a folder of its own instead.
    const QString elsewhere = cachesFolder() + QStringLiteral("/com.kestrova.ostrane.mac/settings");
    QDir().mkpath(elsewhere);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, elsewhere);
    done.append(problem + QStringLiteral("; settings of this run kept in ") + elsewhere);
    break;
  }
  return done;
}

}  // namespace ostrane::platform
