// A loopback HTTPS update server for tests: a throwaway CA and key made with openssl at start, the
// Python server in feed_server.py, and the testing-build overrides pointing the app at it.
#pragma once

#include "app/update/update_model.hpp"

#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

class LoopbackUpdateServer {
 public:
  LoopbackUpdateServer();
  ~LoopbackUpdateServer();

  // Empty on success, else what went wrong (a missing tool is a failure, not a skip).
  QString start();
  QString host() const { return host_; }

  // Routes by path, as feed_server.py reads them.
  void setPlan(const QJsonObject& plan);
  // One line per request since the last clearLog(): "GET <path> cache-control=<value>".
  QStringList requests() const;
  void clearLog();

  // A release of `bytes` at its canonical address, signed with the throwaway key.
  MacRelease release(const QString& version, const QByteArray& bytes) const;
  // Stores bytes to be served and returns the route entry serving them.
  QJsonObject fileRoute(const QByteArray& bytes, const QString& mode = QStringLiteral("normal"));
  static QByteArray feedFor(const MacRelease& release);
  static QString releasePath(const QString& version);

 private:
  QString run(const QStringList& arguments);

  QTemporaryDir dir_;
  QProcess server_;
  QString host_;
  QByteArray seed_;
  int files_ = 0;
};
