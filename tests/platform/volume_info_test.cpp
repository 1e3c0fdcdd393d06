/*
 * Decides from mount table text whether a folder lies on a local volume that can be written. Most
 * cases pass a fixed table and a path to isLocalWritableVolumeIn, so they depend neither on real
 * mounts nor on the folders existing. The last test goes through isLocalWritableVolume, which
 * obtains the table itself, first from the system and then from a replacement reader. That reader
 * is shared state and has to be reset afterwards.
 */
#include "platform/volume_info.hpp"

#include <QtTest>

// Which folders may hold the staging files: the mount that holds a folder decides, read from the
// kernel's table.
class VolumeInfoTest : public QObject {
  Q_OBJECT

 private slots:
  void folders_data() {
    // In each row the fifth field is the mount point and the sixth the mount's options; after the
    // lone dash come the file system type, the source and the options of the super block.
    const QByteArray table =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
        "30 22 8:17 / /media/ext rw,nosuid shared:5 - exfat /dev/sdb1 rw\n"
        "31 22 8:33 / /media/ntfs rw shared:6 - fuseblk /dev/sdc1 rw\n"
        "32 22 7:0 / /media/image ro,nodev - squashfs /dev/loop0 ro\n"
        "33 22 0:40 / /mnt/share rw,relatime shared:7 - cifs //nas/share rw\n"
        "34 33 8:49 / /mnt/share/usb rw shared:8 - ext4 /dev/sdd1 rw\n"
        "35 22 0:41 / /mnt/nfs rw - nfs4 nas:/x rw\n"
        "40 22 0:35 / /run/user/1000/gvfs rw,nosuid shared:20 - fuse.gvfsd-fuse gvfsd-fuse rw\n"
        "41 22 0:42 / /mnt/remounted rw - ext4 /dev/sde1 ro\n"
        "42 22 0:43 / /media/my\\040disk rw - ext4 /dev/sdf1 rw\n"
        "43 22 0:44 / /media/ext2 rw - ext4 /dev/sdg1 rw\n";
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("usable");
    QTest::newRow("home on the root disk") << table << "/home/me/stage" << true;
    QTest::newRow("an external disk") << table << "/media/ext/stage" << true;
    // FUSE alone is no reason to refuse: fuseblk passes here, while fuse.gvfsd-fuse is refused
    // below.
    QTest::newRow("an NTFS disk through FUSE") << table << "/media/ntfs" << true;
    QTest::newRow("a read-only image") << table << "/media/image/x" << false;
    QTest::newRow("a network share") << table << "/mnt/share/a" << false;
    // The root, /mnt/share and /mnt/share/usb all contain this path. The deepest one decides, so
    // ext4 wins over the cifs share around it.
    QTest::newRow("a local disk mounted inside a share") << table << "/mnt/share/usb/a" << true;
    QTest::newRow("NFS") << table << "/mnt/nfs" << false;
    QTest::newRow("a phone volume") << table << "/run/user/1000/gvfs/dav:host=127.0.0.1,port=5/DCIM" << false;
    // The mount options say rw but the super block says ro; either one is enough to refuse.
    QTest::newRow("read-only super block") << table << "/mnt/remounted/a" << false;
    // The table writes a blank as octal 040, which must be decoded before the mount point is
    // compared with the path.
    QTest::newRow("an escaped blank") << table << "/media/my disk/a" << true;
    QTest::newRow("a prefix is no parent") << table << "/media/ext2/a" << true;
    QTest::newRow("a relative path") << table << "media/ext" << false;
    QTest::newRow("no table") << QByteArray() << "/home" << false;
    // A later mount over the same point hides the earlier one.
    QTest::newRow("mounted over") << table + "50 22 0:50 / /media/ext rw - nfs nas:/y rw\n"
                                  << "/media/ext/a" << false;
  }
  void folders() {
    QFETCH(QByteArray, table);
    QFETCH(QString, folder);
    QFETCH(bool, usable);
    QCOMPARE(ostrane::platform::isLocalWritableVolumeIn(table, folder), usable);
  }

  void theKernelTableAndItsStandIn() {
    // The second condition lets the test pass on a machine whose temporary folder is on a
    // read-only volume.
    QVERIFY(ostrane::platform::isLocalWritableVolume(QDir::tempPath()) ||
            QStorageInfo(QDir::tempPath()).isReadOnly());
    // With a single NFS mount at the root, any absolute path falls on a network share.
    ostrane::platform::setMountTableReader([] { return QByteArray("1 0 0:1 / / rw - nfs nas:/ rw\n"); });
    QVERIFY(!ostrane::platform::isLocalWritableVolume(QDir::tempPath()));
    ostrane::platform::setMountTableReader({});
  }
};

QTEST_GUILESS_MAIN(VolumeInfoTest)
#include "volume_info_test.moc"
