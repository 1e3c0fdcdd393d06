// Test helpers for read-only volumes: squashfs images built with mksquashfs and mounted with
// squashfuse. Tests that need a mount skip when the FUSE device is unusable.
#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

namespace ostrane::testing {

// Runs a tool and waits; true on exit status 0. A missing tool fails the test that needs it.
inline bool runQuietly(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, arguments);
  if (!process.waitForStarted()) {
    qWarning("%s could not be started", qPrintable(program));
    return false;
  }
  process.waitForFinished(120000);
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    qWarning("%s failed: %s", qPrintable(program), process.readAll().constData());
    return false;
  }
  return true;
}

// Uncompressed: tests favour speed over size.
inline bool makeSquashfs(const QString& folder, const QString& image, const QStringList& extra = {}) {
  return runQuietly(QStringLiteral("/usr/bin/mksquashfs"),
                    QStringList{folder, image, QStringLiteral("-noappend"), QStringLiteral("-quiet"),
                                QStringLiteral("-no-progress"), QStringLiteral("-noI"),
                                QStringLiteral("-noD"), QStringLiteral("-noF"), QStringLiteral("-noX")} +
                        extra);
}

// True when a squashfs image can really be mounted here (the device may open where mounting is
// still refused). Tried once per test program.
inline bool fuseUsable() {
  static const bool usable = [] {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    const QString base = QDir::temp().filePath(QStringLiteral("ostrane-fuse-probe-%1").arg(::getpid()));
    QDir().mkpath(base + QStringLiteral("/src"));
    QDir().mkpath(base + QStringLiteral("/mnt"));
    bool mounted = false;
    if (makeSquashfs(base + QStringLiteral("/src"), base + QStringLiteral("/image"))) {
      QProcess mount;
      mount.start(QStringLiteral("/usr/bin/squashfuse"),
                  {QStringLiteral("-o"), QStringLiteral("ro"), base + QStringLiteral("/image"),
                   base + QStringLiteral("/mnt")});
      mounted =
          mount.waitForFinished(30000) && mount.exitStatus() == QProcess::NormalExit && mount.exitCode() == 0;
      if (mounted)
        runQuietly(QStringLiteral("/usr/bin/fusermount3"),
                   {QStringLiteral("-u"), base + QStringLiteral("/mnt")});
    }
    QDir(base).removeRecursively();
    return mounted;
  }();
  return usable;
}

// A read-only squashfuse mount that is unmounted when it goes out of scope.
class ReadOnlyMount {
 public:
  ReadOnlyMount(const QString& image, const QString& mountPoint) : m_point(mountPoint) {
    QDir().mkpath(mountPoint);
    m_mounted = runQuietly(QStringLiteral("/usr/bin/squashfuse"),
                           {QStringLiteral("-o"), QStringLiteral("ro"), image, mountPoint});
  }
  ~ReadOnlyMount() { unmount(); }
  ReadOnlyMount(const ReadOnlyMount&) = delete;
  ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;
  bool mounted() const { return m_mounted; }
  // A program that has just ended may still hold the volume for a moment; if it stays busy, it is
  // detached lazily so that the folder holding the mount point can still be removed.
  void unmount() {
    if (!m_mounted) return;
    m_mounted = false;
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (runQuietly(QStringLiteral("/usr/bin/fusermount3"), {QStringLiteral("-u"), m_point})) return;
      QTest::qWait(250);
    }
    runQuietly(QStringLiteral("/usr/bin/fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), m_point});
  }

 private:
  QString m_point;
  bool m_mounted = false;
};

}  // namespace ostrane::testing
