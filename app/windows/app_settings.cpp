/*
 * Reads and writes the Finder refresh interval in the application's default QSettings store, and
 * converts between local paths and the file addresses that dialogs use.
 */
#include "app/windows/app_settings.hpp"

#include "app/phone_volume/phone_volume.hpp"
#include "platform/app_folders.hpp"

#include <QDir>
#include <QSettings>

int AppSettings::finderRefreshInterval() const {
  bool ok = false;
  const int seconds = QSettings().value(FinderRefresh::intervalKey()).toInt(&ok);
  return ok ? seconds : FinderRefresh::defaultInterval;
}

void AppSettings::setFinderRefreshInterval(int seconds) {
  // An absent key also reads as 0, so without the contains() test a first choice of 0 would pass
  // for unchanged and not be stored.
  if (QSettings().value(FinderRefresh::intervalKey()).toInt() == seconds &&
      QSettings().contains(FinderRefresh::intervalKey()))
    return;
  QSettings().setValue(FinderRefresh::intervalKey(), seconds);
  emit finderRefreshIntervalChanged();
}

QUrl AppSettings::downloadsFolder() const {
  return QUrl::fromLocalFile(ostrane::platform::downloadsFolder());
}

QUrl AppSettings::startFolder(const QString& chosen) const {
  return QUrl::fromLocalFile(chosen.isEmpty() ? QDir::homePath() : chosen);
}

QString AppSettings::localPath(const QUrl& url) const {
  return url.isLocalFile() ? url.toLocalFile() : QString();
}
