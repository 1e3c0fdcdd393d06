#pragma once
// Runs tests/support/phone_drive_peer.py: the real engine (loopback only) with a simulated phone
// serving a folder as its drive. See that script for its protocol.
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class DrivePeer {
 public:
  // Fails (returns false) when python3, the engine or the script is missing.
  bool start(const QString& name = QStringLiteral("Pixel 8")) {
    const QString engine = qEnvironmentVariable("OSTRANE_ENGINE");
    if (engine.isEmpty() || !QFile::exists(engine)) {
      qWarning("OSTRANE_ENGINE does not name the engine program");
      return false;
    }
    proc_.setProgram(QStringLiteral("/usr/bin/python3"));
    proc_.setArguments(
        {QStringLiteral(OSTRANE_SOURCE_DIR "/tests/support/phone_drive_peer.py"), work_.path(), name});
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc_.start();
    if (!proc_.waitForStarted(5000)) return false;
    first_ = readLine(60000);
    return !first_.isEmpty();
  }
  ~DrivePeer() {
    if (proc_.state() != QProcess::NotRunning) {
      proc_.closeWriteChannel();
      if (!proc_.waitForFinished(30000)) proc_.kill();
      proc_.waitForFinished(5000);
    }
  }
  // The running peer: it holds the engine, so it stands for the engine's process where an Engine
  // object needs one (the state poll only runs while that process runs).
  QProcess* process() { return &proc_; }
  QJsonObject startup() const { return first_.value(QStringLiteral("startup")).toObject(); }
  QString device() const { return first_.value(QStringLiteral("device")).toString(); }
  QString name() const { return first_.value(QStringLiteral("name")).toString(); }
  QString folder() const { return first_.value(QStringLiteral("folder")).toString(); }
  QString engineStderr() const {
    QFile f(work_.filePath(QStringLiteral("engine.stderr")));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  // One command; its JSON answer (empty on failure).
  QJsonObject command(const QByteArray& cmd) {
    proc_.write(cmd + '\n');
    return readLine(30000);
  }

 private:
  QJsonObject readLine(int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!proc_.canReadLine() && t.elapsed() < timeoutMs && proc_.state() == QProcess::Running)
      proc_.waitForReadyRead(200);
    if (!proc_.canReadLine()) return {};
    return QJsonDocument::fromJson(proc_.readLine()).object();
  }
  QTemporaryDir work_;
  QProcess proc_;
  QJsonObject first_;
};

// GVfs's FUSE view needs a usable /dev/fuse; where there is none, GVfs tests skip with a message.
inline bool fuseUsable() {
  QFile f(QStringLiteral("/dev/fuse"));
  return f.open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}
