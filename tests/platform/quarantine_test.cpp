// Quarantine properties: stored with the file where the file system allows, skipped where not.
#include "platform/quarantine.hpp"

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sys/mount.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

// Each test works on a file in a temporary folder of its own, so attributes left by one cannot
// reach another. A stored value, a skipped file system and a refused path are told apart by the
// returned error code together with a read back.
class QuarantineTest : public QObject {
  Q_OBJECT

  const QJsonObject properties{{"LSQuarantineAgentName", "Ostrane"},
                               {"LSQuarantineType", "LSQuarantineTypeWebDownload"},
                               {"LSQuarantineOriginURL", "https://h.test/ostrane/releases/1.0.0/x.dmg"}};

  // Ends the whole program when the file cannot be made: QVERIFY returns without a value, so it
  // cannot stand in a function that returns a path.
  static QString touch(const QTemporaryDir& dir, const char* name) {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) qFatal("cannot create %s", qPrintable(path));
    return path;
  }

 private slots:
  void storedAndReadBack() {
    QTemporaryDir dir;  // the build machine's temporary folder keeps user attributes
    QVERIFY(dir.isValid());
    const QString path = touch(dir, "image.dmg");
    // The new file must start with no properties, or the read back below could pass without a
    // write.
    QVERIFY(!ostrane::platform::quarantineProperties(path));
    QCOMPARE(ostrane::platform::setQuarantineProperties(path, properties), std::error_code());
    QCOMPARE(ostrane::platform::quarantineProperties(path), std::optional(properties));
    char origin[256] = {};
    // The value carries no terminating zero, so n gives its length. If the call fails, n is -1 and
    // QByteArray measures the zeroed buffer instead, which yields an empty string and a plain
    // mismatch.
    const ssize_t n =
        ::getxattr(QFile::encodeName(path).constData(), "user.xdg.origin.url", origin, sizeof origin);
    QCOMPARE(QByteArray(origin, int(n)), QByteArray("https://h.test/ostrane/releases/1.0.0/x.dmg"));
  }

  void fileSystemWithoutAttributesIsSkipped() {
    // ramfs keeps no user attributes; nothing is written. Mounting it needs root or a mount
    // namespace of the test's own (CTest runs this case once more in one).
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray mountPoint = QFile::encodeName(dir.path());
    if (::mount("none", mountPoint.constData(), "ramfs", 0, "mode=0700") != 0) {
      if (errno == EPERM) QSKIP("mounting a ramfs needs root or a mount namespace (unshare -rm)");
      QFAIL(qPrintable(QStringLiteral("cannot mount a ramfs: ") +
                       QString::fromLocal8Bit(std::strerror(errno))));
    }
    // Declared after dir and so destroyed before it: the mount has to be gone before QTemporaryDir
    // removes the folder underneath.
    const auto unmount = qScopeGuard([&] { ::umount2(mountPoint.constData(), MNT_DETACH); });
    const QString path = dir.filePath("image.dmg");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // Proves that this mount refuses user attributes, so the success expected below means a skip
    // and not a write.
    QCOMPARE(::setxattr(QFile::encodeName(path).constData(), "user.probe", "1", 1, 0), -1);
    QCOMPARE(errno, EOPNOTSUPP);
    QCOMPARE(ostrane::platform::setQuarantineProperties(path, properties), std::error_code());
    QVERIFY(!ostrane::platform::quarantineProperties(path));
  }

  void linkIsNotFollowed() {
    QTemporaryDir dir;
    const QString target = touch(dir, "target");
    QVERIFY(QFile::link(target, dir.filePath("link")));
    QCOMPARE(ostrane::platform::setQuarantineProperties(dir.filePath("link"), properties),
             std::make_error_code(std::errc::too_many_symbolic_link_levels));
    QVERIFY(!ostrane::platform::quarantineProperties(target));
    // A path that does not exist is reported as an error, unlike a file system without attributes.
    QCOMPARE(ostrane::platform::setQuarantineProperties(dir.filePath("missing"), properties),
             std::make_error_code(std::errc::no_such_file_or_directory));
  }
};

QTEST_GUILESS_MAIN(QuarantineTest)
#include "quarantine_test.moc"
