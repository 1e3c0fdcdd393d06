/*
 * Checks what an Engine works out from its fields, without a process or a server. EngineTestAccess
 * writes the fields directly, and the results are read through the public getters or as Qt
 * properties. A Startup value makes the engine count as running, and without one no phone is
 * connected. Ages are measured against a test clock, which the engine has to share with the
 * devices built here, so tests that depend on an age install it first.
 */
#include "app/engine_link/engine.hpp"

#include "tests/app/support/engine_test_access.hpp"
#include "tests/app/support/test_clock.hpp"

#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

// A fresh Engine, and the values derived from its fields: the selected device, the USB devices and
// title, and each device's connection.
class EngineFieldsTest : public QObject {
  Q_OBJECT

  TestClock clock_;

  // Builds a device last heard from secondsAgo before the test clock's present. The age is
  // converted to milliseconds, so 17.9 stays 17900 ms and is not cut to 17 s, and a negative age
  // puts the time in the future.
  Device dev(const QString& id, const QString& name, double secondsAgo,
             std::optional<QString> transport) const {
    Device d;
    d.id = id;
    d.name = name;
    d.lastSeen = clock_.now().addMSecs(-qint64(secondsAgo * 1000));
    d.transport = std::move(transport);
    return d;
  }

 private slots:
  void freshObject() {
    Engine e;
    QVERIFY(e.devices().isEmpty());
    QVERIFY(!e.selection() && !e.startup() && !e.error() && !e.lastPairing());
    QCOMPARE(e.usbMessage(), QStringLiteral("连接数据线后会自动检测"));
    QCOMPARE(e.usbTitle(), QStringLiteral("连接数据线后会自动检测"));
    QCOMPARE(e.finderCacheFolder(), QString());
    QVERIFY(!e.changingCache() && !e.usbReady() && !e.usbChecking() && !e.staging());
    // Only an upper limit is checked: before the first summary the time lies so far back that a
    // real one is always later.
    QVERIFY(e.lastFinderSummary() < QDateTime(QDate(1000, 1, 1), QTime(0, 0), Qt::UTC));
    QCOMPARE(e.refreshSequence(), 0);
    QCOMPARE(e.inbox(),
             QStandardPaths::writableLocation(QStandardPaths::DownloadLocation) + QStringLiteral("/Ostrane"));
    QVERIFY(e.releasePage().scheme() == QLatin1String("https"));
  }

  // The selection holds an id, and the selected device is found by looking that id up in the list.
  // It can therefore change without the selection being touched.
  void selectedDeviceFollowsTheList() {
    Engine e;
    e.setClock(clock_.function());
    EngineTestAccess::setDevices(e, {dev("a", "A", 1, "wifi")});
    // Attached after the first list is set, so only the two later steps are counted: selecting
    // "a", and the list that no longer contains it.
    QSignalSpy changed(&e, &Engine::selectedDeviceChanged);
    e.setSelection(QStringLiteral("a"));
    QCOMPARE(e.selectedDevice()->id, QStringLiteral("a"));
    EngineTestAccess::setDevices(e, {dev("b", "B", 1, "wifi")});
    QVERIFY(!e.selectedDevice());
    QCOMPARE(changed.count(), 2);
  }

  void usbDevicesAndTitle() {
    Engine e;
    e.setClock(clock_.function());
    // Has to be set for a device to count as connected at all; the values inside it play no part
    // in these checks.
    EngineTestAccess::setStartup(e, Startup{QStringLiteral("pin"), 1, 2, 3, QStringLiteral("t")});
    // Only A and B can count as USB devices: W is on wifi, and C was last seen 30 s ago, beyond
    // the 18 s after which a phone is offline.
    EngineTestAccess::setDevices(e, {dev("1", "A", 1, "usb"), dev("2", "W", 1, "wifi"),
                                     dev("3", "B", 2, "usb"), dev("4", "C", 30, "usb")});
    // USB is not ready yet, so even the recent USB phones are left out and the title falls back to
    // the message.
    QVERIFY(e.usbDevices().isEmpty());
    QCOMPARE(e.usbTitle(), e.usbMessage());
    EngineTestAccess::setUsbMessage(e, QStringLiteral("未找到 adb"));
    QCOMPARE(e.usbTitle(), QStringLiteral("未找到 adb"));
    EngineTestAccess::setUsbReady(e, true);
    QCOMPARE(e.usbDevices().size(), 2);
    // The names appear in the order of the device list.
    QCOMPARE(e.usbTitle(), QStringLiteral("USB 已连接 · A、B"));
    // No phone is connected through an engine that has stopped.
    EngineTestAccess::setStartup(e, std::nullopt);
    QVERIFY(e.usbDevices().isEmpty());
    EngineTestAccess::setStartup(e, Startup{QStringLiteral("pin"), 1, 2, 3, QStringLiteral("t")});
    // A and B are now 61 s and 62 s old and no longer connected, but USB is still ready, so the
    // title says that it is waiting for a phone instead of showing the message.
    clock_.advance(60);
    QCOMPARE(e.usbTitle(), QStringLiteral("已识别数据线，等待 Android 岚舟连接"));
  }

  void connections_data() {
    QTest::addColumn<double>("secondsAgo");
    QTest::addColumn<QVariant>("transport");
    QTest::addColumn<bool>("usbReady");
    QTest::addColumn<bool>("running");
    QTest::addColumn<DeviceConnection>("expected");
    // The limit is exclusive: at exactly 18 s the phone is already offline, at 17.9 s it is not.
    QTest::newRow("18 s: offline") << 18.0 << QVariant("wifi") << true << true << DeviceConnection::offline;
    QTest::newRow("17.9 s wifi") << 17.9 << QVariant("wifi") << false << true << DeviceConnection::wifi;
    QTest::newRow("usb, ready") << 17.9 << QVariant("usb") << true << true << DeviceConnection::usb;
    // The same phone as in the row before, but the phone's own report of USB is not enough: until
    // the USB side is ready too, the connection counts as being verified.
    QTest::newRow("usb, not ready") << 17.9 << QVariant("usb") << false << true
                                    << DeviceConnection::verifying;
    QTest::newRow("no transport") << 1.0 << QVariant() << true << true << DeviceConnection::verifying;
    QTest::newRow("another transport")
        << 1.0 << QVariant("bluetooth") << true << true << DeviceConnection::verifying;
    // A phone whose time is ahead of the clock has a negative age, which counts as recent and not
    // as offline.
    QTest::newRow("seen in the future")
        << -100.0 << QVariant("wifi") << false << true << DeviceConnection::wifi;
    // A stopped engine speaks for no phone, however recently it heard from it.
    QTest::newRow("engine stopped") << 1.0 << QVariant("wifi") << true << false << DeviceConnection::offline;
  }
  void connections() {
    QFETCH(double, secondsAgo);
    QFETCH(QVariant, transport);
    QFETCH(bool, usbReady);
    QFETCH(bool, running);
    QFETCH(DeviceConnection, expected);
    Engine e;
    e.setClock(clock_.function());
    if (running)
      EngineTestAccess::setStartup(e, Startup{QStringLiteral("pin"), 1, 2, 3, QStringLiteral("t")});
    EngineTestAccess::setUsbReady(e, usbReady);
    // An invalid QVariant in the table stands for a device without a transport. The device goes
    // straight to connection() and is never put in the engine's list.
    const Device d = dev("a", "A", secondsAgo,
                         transport.isValid() ? std::optional<QString>(transport.toString()) : std::nullopt);
    QCOMPARE(e.connection(d), expected);
  }

  // Goes through property names and QVariant, as a QML view does, so a renamed property or a type
  // that does not convert fails here although the C++ getters still work.
  void viewsReadTheFields() {
    Engine e;
    e.setClock(clock_.function());
    EngineTestAccess::setDevices(e, {dev("a", "A", 1, "wifi")});
    QCOMPARE(e.property("devices").toList().size(), 1);
    QCOMPARE(e.property("devices").toList().first().value<Device>().name, QStringLiteral("A"));
    // setProperty() returns false for an undeclared property or a value that it cannot convert, so
    // its result is checked as well as the field.
    QVERIFY(e.setProperty("selection", QStringLiteral("a")));
    QCOMPARE(e.selection(), std::optional<QString>("a"));
    // An invalid QVariant clears the optional value, which is how a view deselects the device or,
    // below, dismisses an error.
    QVERIFY(e.setProperty("selection", QVariant()));
    QVERIFY(!e.selection());
    QVERIFY(e.setProperty("error", QStringLiteral("x")));
    QVERIFY(e.setProperty("error", QVariant()));
    QVERIFY(!e.error());
    QVERIFY(!e.property("hasStartup").toBool());
  }
};

QTEST_GUILESS_MAIN(EngineFieldsTest)
#include "engine_fields_test.moc"
