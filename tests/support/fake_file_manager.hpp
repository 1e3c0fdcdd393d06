#pragma once
// A stand-in for the desktop's file manager on the session bus: owns org.freedesktop.FileManager1
// on a connection of its own and records every call (method and URIs). It can refuse calls with a
// D-Bus error to show how refusals reach the user.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QMutex>
#include <QStringList>

struct FileManagerCall {
  QString method;
  QStringList uris;
  QString startupId;
};

class FakeFileManager final : public QDBusVirtualObject {
 public:
  static constexpr const char* name = "org.freedesktop.FileManager1";

  // Registers on the session bus; false when the name or the object cannot be taken.
  bool start() {
    conn_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-file-manager"));
    return conn_.isConnected() &&
           conn_.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), this) &&
           conn_.registerService(QString::fromLatin1(name));
  }
  void stop() {
    conn_.unregisterService(QString::fromLatin1(name));
    conn_.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-file-manager"));
  }
  ~FakeFileManager() override { stop(); }

  // The next calls answer this D-Bus error message (empty: answer normally).
  void refuseWith(const QString& message) {
    QMutexLocker l(&mutex_);
    refusal_ = message;
  }
  QList<FileManagerCall> calls() const {
    QMutexLocker l(&mutex_);
    return calls_;
  }

  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.freedesktop.FileManager1\">"
        "<method name=\"ShowFolders\"><arg type=\"as\" direction=\"in\"/><arg type=\"s\" "
        "direction=\"in\"/></method>"
        "<method name=\"ShowItems\"><arg type=\"as\" direction=\"in\"/><arg type=\"s\" "
        "direction=\"in\"/></method>"
        "</interface>");
  }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != QLatin1String(name)) return false;
    const QList<QVariant> args = message.arguments();
    QString refusal;
    {
      QMutexLocker l(&mutex_);
      calls_.append({message.member(), args.value(0).toStringList(), args.value(1).toString()});
      refusal = refusal_;
    }
    if (refusal.isEmpty()) connection.send(message.createReply());
    else
      connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"), refusal));
    return true;
  }

 private:
  QDBusConnection conn_{QString()};
  mutable QMutex mutex_;
  QList<FileManagerCall> calls_;
  QString refusal_;
};
