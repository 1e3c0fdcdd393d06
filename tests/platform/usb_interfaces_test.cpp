// Counting Android debugging interfaces in a sysfs-like folder.

#include "platform/usb_interfaces.hpp"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using ostrane::platform::countAndroidDebugInterfaces;

namespace {

// Each entry: folder name, then class, subclass and protocol ("-" leaves that file out).
void makeTree(const QString& root, const QStringList& entries) {
  // "1-1:1.0 ff 42 01" makes the folder 1-1:1.0 with three files holding ff, 42 and 01. A bare
  // "usb1" has one part, so the inner loop ends at once and the folder stays empty.
  for (const QString& entry : entries) {
    const QStringList parts = entry.split(QLatin1Char(' '));
    const QString folder = root + QLatin1Char('/') + parts[0];
    QDir().mkpath(folder);
    const char* names[] = {"bInterfaceClass", "bInterfaceSubClass", "bInterfaceProtocol"};
    for (int i = 0; i < 3 && i + 1 < parts.size(); ++i) {
      // Skips the file but still advances i, so a value after the dash goes to its own attribute.
      if (parts[i + 1] == QLatin1String("-")) continue;
      QFile file(folder + QLatin1Char('/') + QLatin1String(names[i]));
      if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write fixture");
      // The line break imitates sysfs, so the counting code has to cope with it.
      file.write(parts[i + 1].toLatin1() + "\n");
    }
  }
}

}  // namespace

// Runs the counter on folders built by makeTree, so no USB device is needed. The result is
// optional: zero means the folder was read and held no match, while no value means it could not be
// read.
class USBInterfacesTest : public QObject {
  Q_OBJECT

 private slots:
  void count_data() {
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<int>("expected");
    QTest::newRow("nothing attached") << QStringList{"usb1", "usb2"} << 0;
    // Of the two interfaces just ff 42 01 counts, and the device folder 1-1 without attributes
    // adds nothing, so the result is 1.
    QTest::newRow("a phone with USB debugging")
        << QStringList{"usb1", "1-1", "1-1:1.0 ff 42 01", "1-1:1.1 06 01 01"} << 1;
    QTest::newRow("two phones") << QStringList{"1-1:1.0 ff 42 01", "2-3:1.2 ff 42 01"} << 2;
    // The first, second and fourth entries each differ from ff 42 01 in a single value, so all
    // three values have to be compared.
    QTest::newRow("near misses are not counted")
        << QStringList{"1-1:1.0 ff 42 03", "1-1:1.1 ff 43 01", "1-1:1.2 08 06 50", "1-1:1.3 fe 42 01"} << 0;
    // Three entries are unusable: no protocol, no subclass, and a protocol that is no hexadecimal
    // number. The intact fourth is still counted, so one bad entry neither stops the count nor
    // makes it unknown.
    QTest::newRow("a missing or garbled attribute skips that interface")
        << QStringList{"1-1:1.0 ff 42 -", "1-1:1.1 ff - 01", "1-1:1.2 ff 42 zz", "1-2:1.0 ff 42 01"} << 1;
  }
  void count() {
    QFETCH(QStringList, entries);
    QFETCH(int, expected);
    QTemporaryDir dir;
    makeTree(dir.path(), entries);
    QCOMPARE(countAndroidDebugInterfaces(dir.path()), std::optional<int>(expected));
  }

  void linkedFoldersAreFollowed() {
    // sysfs lists devices as links into the device tree.
    QTemporaryDir dir;
    makeTree(dir.path() + "/devices", {"1-1:1.0 ff 42 01"});
    QDir().mkpath(dir.path() + "/bus");
    QVERIFY(QFile::link(dir.path() + "/devices/1-1:1.0", dir.path() + "/bus/1-1:1.0"));
    // The bus folder holds nothing but the link, so a count of 1 requires going through it.
    QCOMPARE(countAndroidDebugInterfaces(dir.path() + "/bus"), std::optional<int>(1));
  }

  void unreadableRootIsUnknown() {
    QTemporaryDir dir;
    QCOMPARE(countAndroidDebugInterfaces(dir.path() + "/no-such-bus"), std::nullopt);
  }
};

QTEST_GUILESS_MAIN(USBInterfacesTest)
#include "usb_interfaces_test.moc"
