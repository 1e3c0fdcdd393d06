#pragma once

#include <QObject>
#include <QUrl>

// The user's preferences that the windows edit directly, kept in the application's settings.
class AppSettings : public QObject {
  Q_OBJECT
  Q_PROPERTY(int finderRefreshInterval READ finderRefreshInterval WRITE setFinderRefreshInterval NOTIFY
                 finderRefreshIntervalChanged)

 public:
  using QObject::QObject;

  // Seconds between Finder refreshes; the default when nothing is stored. A value another program
  // stored is returned as it is, so the picker can show that none of its choices applies.
  int finderRefreshInterval() const;
  void setFinderRefreshInterval(int seconds);

  // The folder a save dialog of the settings window starts in.
  Q_INVOKABLE QUrl downloadsFolder() const;
  // Where the folder chooser starts: the chosen folder, or the user's home folder when none is.
  Q_INVOKABLE QUrl startFolder(const QString& chosen) const;
  // The local path of a file address chosen in a dialog; empty for anything else.
  Q_INVOKABLE QString localPath(const QUrl& url) const;

 signals:
  void finderRefreshIntervalChanged();
};
