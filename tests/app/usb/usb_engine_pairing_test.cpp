// End to end at the model level: the real engine, the USB set-up, a fake adb that maps the phone's
// port onto the engine's USB listener and hands the invitation to the phone simulator, which pairs
// over USB with the ticket; the next state poll lists the phone as connected over USB.

#include <QCoroTask>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "app/engine_link/engine.hpp"
#include "tests/app/support/engine_test_access.hpp"
#include "tests/app/usb/fake_adb.hpp"
#include "tests/app/usb/log_watch.hpp"
#include "tests/support/await_task.hpp"

class USBEnginePairingTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  QProcess engineProcess;

 private slots:
  void cleanup() {
    // Closing its input ends the engine.
    engineProcess.closeWriteChannel();
    if (!engineProcess.waitForFinished(10'000)) engineProcess.kill();
    engineProcess.waitForFinished();
  }

  void simulatorPairsOverUSB() {
    engineProcess.start(QStringLiteral(OSTRANE_ENGINE), {"--root", dir.filePath("root"), "--inbox",
                                                         dir.filePath("inbox"), "--listen", "127.0.0.1:0"});
    QVERIFY(engineProcess.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(engineProcess.canReadLine(), 30'000);
    const Startup startup = decodeJson<Startup>(parseJsonValue(engineProcess.readLine()));

    Engine engine;
    EngineTestAccess::setProcess(engine, &engineProcess);
    EngineTestAccess::setStartup(engine, startup);

    FakeADB adb;
    const QStringList sim{"-s", "SIM0001"};
    const QStringList user = sim + QStringList{"shell", "am", "get-current-user"};
    adb.setScenario(scenario(
        {reply(
             {"devices", "-l"},
             "List of devices attached\nSIM0001 device usb:1-1 product:sim model:Simulator transport_id:1\n"),
         reply(user, "0\n")},
        // The phone app is not running yet: the quick restore's content call finds no provider.
        {{"reverse", true},
         {"default", QJsonObject{{"output", "Error: Could not find provider\n"}, {"exit", 1}}},
         {"phone", QJsonObject{{"name", "USB 模拟器"},
                               {"state", dir.filePath("phone.json")},
                               {"source", QStringLiteral(OSTRANE_SOURCE_DIR)}}}}));
    LogWatch log;
    awaitTask(engine.configureUSB());
    QVERIFY(engine.usbReady());
    const QString mapping = "tcp:" + QString::number(startup.port);
    const QString listener = "tcp:" + QString::number(startup.usbPort);
    QCOMPARE(adb.argLists().mid(0, 5),
             (QList<QStringList>{{"devices", "-l"},
                                 sim + QStringList{"reverse", "--list"},
                                 sim + QStringList{"reverse", mapping, listener},
                                 user,
                                 sim + QStringList{"shell", "content", "call", "--user", "0", "--uri",
                                                   "content://com.kestrova.ostrane.usb-finder", "--method",
                                                   "connect", "--arg", startup.pin, "--extra",
                                                   "port:i:" + QString::number(startup.port)}}));
    QCOMPARE(adb.argLists().value(5), (sim + QStringList{"shell", "-T", "sh"}));
    QVERIFY2(log.lines().contains("invitation android-received"), qPrintable(log.lines().join('\n')));

    // The phone app pairs in its own time; the once-a-second state poll then lists it.
    for (int i = 0; i < 60 && engine.usbDevices().isEmpty(); ++i) {
      QTest::qWait(1000);
      awaitTask(engine.refresh());
    }
    const QList<Device> wired = engine.usbDevices();
    QFile phoneLog(adb.runFolder() + "/phone.log");
    phoneLog.open(QIODevice::ReadOnly);
    QVERIFY2(wired.size() == 1, phoneLog.readAll().constData());
    QCOMPARE(wired[0].name, QStringLiteral("USB 模拟器"));
    QCOMPARE(wired[0].transport, std::optional<QString>("usb"));
    QCOMPARE(engine.usbTitle(), QStringLiteral("USB 已连接 · USB 模拟器"));
  }
};

QTEST_GUILESS_MAIN(USBEnginePairingTest)
#include "usb_engine_pairing_test.moc"
