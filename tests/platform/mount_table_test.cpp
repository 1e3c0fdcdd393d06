/*
 * Checks the mount point lookup first on a made-up table passed in as bytes, where each escape and
 * edge case can be set exactly, and then on the running system's own table.
 */
#include "platform/mount_table.hpp"

#include <QtTest>

// Mount points read from the kernel's table, with its octal escapes.
class MountTableTest : public QObject {
  Q_OBJECT

 private slots:
  void mountPoints_data() {
    // The fifth field is the mount point. "\\040" in this source is a backslash and 040 in the
    // table, octal for 32, a blank; 134 is octal for 92, the backslash itself.
    const QByteArray table =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 0:35 / /run/user/1000/gvfs rw,nosuid shared:20 - fuse.gvfsd-fuse gvfsd-fuse rw\n"
        "41 22 0:36 / /media/my\\040phone rw - fuse x rw\n"
        "42 22 0:37 / /mnt/back\\134slash rw - tmpfs t rw\n";
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("mounted");
    QTest::newRow("root") << table << "/" << true;
    QTest::newRow("exact") << table << "/run/user/1000/gvfs" << true;
    QTest::newRow("trailing slash") << table << "/run/user/1000/gvfs/" << true;
    // Only the mount point itself counts, not a path inside the volume.
    QTest::newRow("a folder below") << table << "/run/user/1000/gvfs/dav:host=x" << false;
    QTest::newRow("a blank, escaped") << table << "/media/my phone" << true;
    QTest::newRow("the escape itself is no path") << table << "/media/my\\040phone" << false;
    QTest::newRow("a backslash, escaped") << table << "/mnt/back\\slash" << true;
    QTest::newRow("empty path") << table << "" << false;
    QTest::newRow("empty table") << QByteArray() << "/" << false;
  }
  void mountPoints() {
    QFETCH(QByteArray, table);
    QFETCH(QString, path);
    QFETCH(bool, mounted);
    QCOMPARE(ostrane::platform::isMountPointIn(table, path), mounted);
  }

  void theRealTableHoldsTheRoot() {
    QVERIFY(ostrane::platform::isMountPoint(QStringLiteral("/")));
    // A path that does not exist is simply not a mount point.
    QVERIFY(!ostrane::platform::isMountPoint(QStringLiteral("/no/such/place")));
  }
};

QTEST_GUILESS_MAIN(MountTableTest)
#include "mount_table_test.moc"
