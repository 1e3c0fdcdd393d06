// Quarantine properties: stored with the file where the file system allows, skipped where not.
#include "platform/quarantine.hpp"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/xattr.h>

class QuarantineTest : public QObject {
  Q_OBJECT

  const QJsonObject properties{{"LSQuarantineAgentName", "Ostrane"},
                               {"LSQuarantineType", "LSQuarantineTypeWebDownload"},
                               {"LSQuarantineOriginURL", "https://h.test/ostrane/releases/1.0.0/x.dmg"}};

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
    QVERIFY(!ostrane::platform::quarantineProperties(path));
    QCOMPARE(ostrane::platform::setQuarantineProperties(path, properties), std::error_code());
    QCOMPARE(ostrane::platform::quarantineProperties(path), std::optional(properties));
    char origin[256] = {};
    const ssize_t n =
        ::getxattr(QFile::encodeName(path).constData(), "user.xdg.origin.url", origin, sizeof origin);
    QCOMPARE(QByteArray(origin, int(n)), QByteArray("https://h.test/ostrane/releases/1.0.0/x.dmg"));
  }

  void fileSystemWithoutAttributesIsSkipped() {
    // procfs keeps no user attributes (nor does tmpfs before Linux 6.6); nothing is written.
    const QString path = QStringLiteral("/proc/self/status");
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
    QCOMPARE(ostrane::platform::setQuarantineProperties(dir.filePath("missing"), properties),
             std::make_error_code(std::errc::no_such_file_or_directory));
  }
};

QTEST_GUILESS_MAIN(QuarantineTest)
#include "quarantine_test.moc"
