/*
 * Checks that configureUSB refuses to probe before a startup is set, that a call made during a
 * probe joins it and shares its outcome, and that a repair is present once scheduled. The cases
 * pass a counting coroutine to setUSBSetup and plant a Startup through EngineTestAccess, so the
 * probing case needs neither adb nor an engine process.
 */
#include "app/engine_link/engine.hpp"

#include "tests/app/support/engine_test_access.hpp"
#include "tests/app/support/run_sync.hpp"

#include <QCoroTimer>
#include <QtTest>

// The USB set-up as the windows call it: one probe at a time, its outcome in the published fields.
class ConfigureUSBTest : public QObject {
  Q_OBJECT

  static QString failureOf(QCoro::Task<> task) {
    // An empty result means success; an exception other than OstraneError passes through to the
    // caller.
    try {
      runSync(std::move(task));
      return {};
    } catch (const OstraneError& e) {
      return e.error;
    }
  }

 private slots:
  void needsARunningEngine() {
    Engine e;
    int probes = 0;
    e.setUSBSetup([&probes](Engine&) -> QCoro::Task<QList<USBTarget>> {
      ++probes;
      co_return QList<USBTarget>{};
    });
    QCOMPARE(failureOf(e.configureUSB()), QStringLiteral("传输引擎尚未启动"));
    QCOMPARE(probes, 0);
    QVERIFY(!e.usbChecking());
  }

  void twoCallsShareOneProbe_data() {
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("success") << true;
    QTest::newRow("failure") << false;
  }
  void twoCallsShareOneProbe() {
    QFETCH(bool, succeeds);
    Engine e;
    EngineTestAccess::setStartup(e, Startup{QStringLiteral("p"), 1, 2, 3, QStringLiteral("t")});
    int probes = 0;
    e.setUSBSetup([&probes, succeeds](Engine&) -> QCoro::Task<QList<USBTarget>> {
      ++probes;
      // The 200 ms wait keeps the first probe suspended while the second call arrives. A probe
      // that finished at once would leave nothing to join.
      QTimer timer;
      timer.start(200);
      co_await timer;
      if (!succeeds) throw OstraneError(QStringLiteral("请在手机上允许 USB 调试"));
      co_return QList<USBTarget>{
          USBTarget{QStringLiteral("/usr/bin/adb"), {QStringLiteral("-s"), QStringLiteral("X")}}};
    });
    QSignalSpy checking(&e, &Engine::usbCheckingChanged);
    auto first = e.configureUSB();
    // A QCoro task runs up to its first suspension when called, so the flag is up before anything
    // waits on first.
    QVERIFY(e.usbChecking());
    auto second = e.configureUSB();
    const QString a = failureOf(std::move(first)), b = failureOf(std::move(second));
    QCOMPARE(probes, 1);
    QCOMPARE(a, b);
    QVERIFY(!e.usbChecking());
    // One change to true and one back to false; the joined call adds none.
    QCOMPARE(checking.count(), 2);
    QVERIFY(!EngineTestAccess::hasUsbProbe(e));
    QCOMPARE(e.usbReady(), succeeds);
    if (succeeds) {
      QVERIFY(a.isEmpty());
      QCOMPARE(e.usbMessage(), QStringLiteral("连接数据线后会自动检测"));
    } else {
      QCOMPARE(a, QStringLiteral("请在手机上允许 USB 调试"));
      QCOMPARE(e.usbMessage(), a);
    }
    // A later call runs a new probe.
    failureOf(e.configureUSB());
    QCOMPARE(probes, 2);
  }

  void theRepairLoopStartsOnce() {
    Engine e;
    QVERIFY(!EngineTestAccess::hasUsbRepair(e));
    e.scheduleUSBRepair();
    e.scheduleUSBRepair();
    QVERIFY(EngineTestAccess::hasUsbRepair(e));
  }
};

QTEST_GUILESS_MAIN(ConfigureUSBTest)
#include "configure_usb_test.moc"
