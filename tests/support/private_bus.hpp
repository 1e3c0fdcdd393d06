#pragma once
// A private D-Bus session bus for one test program: started before the program's first D-Bus use,
// stopped (with the GVfs daemons it activated) when the object goes. Call it from initTestCase.
#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QtTest>

class PrivateBus {
 public:
  // Fails the test when dbus-daemon is missing or does not start.
  bool start() {
    const QString daemon = QStringLiteral("/usr/bin/dbus-daemon");
    if (!QFile::exists(daemon)) {
      qWarning("dbus-daemon is not installed");
      return false;
    }
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
      qWarning("the test needs a private XDG_RUNTIME_DIR");
      return false;
    }
    proc_.setProgram(daemon);
    proc_.setArguments(
        {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc_.start();
    if (!proc_.waitForStarted(5000)) return false;
    QByteArray line;
    while (!line.contains('\n') && proc_.waitForReadyRead(5000)) line += proc_.readAllStandardOutput();
    address_ = line.trimmed();
    if (address_.isEmpty()) return false;
    qputenv("DBUS_SESSION_BUS_ADDRESS", address_);
    return true;
  }
  QByteArray address() const { return address_; }
  ~PrivateBus() {
    if (proc_.state() != QProcess::NotRunning) {
      proc_.terminate();
      if (!proc_.waitForFinished(5000)) proc_.kill();
      proc_.waitForFinished(2000);
    }
  }

 private:
  QProcess proc_;
  QByteArray address_;
};
