// The USB set-up with Debian's own adb and no phone attached. adb's server runs on a port of its
// own, writes its log and keys into the test's folders, and is stopped at the end (the application
// never stops it).

#include <QCoroTask>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include "app/engine_link/engine.hpp"
#include "app/usb/adb_tool.hpp"
#include "platform/usb_interfaces.hpp"
#include "tests/app/support/engine_test_access.hpp"
#include "tests/app/usb/log_watch.hpp"
#include "tests/support/await_task.hpp"

namespace {

quint16 freePort() {
  QTcpServer server;
  if (!server.listen(QHostAddress::LocalHost, 0)) qFatal("no free port");
  return server.serverPort();
}

bool serverAnswers(quint16 port) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  return socket.waitForConnected(500);
}

}  // namespace

class USBRealADBTest : public QObject {
  Q_OBJECT

  quint16 port = 0;

 private slots:
  void initTestCase() {
    QVERIFY2(QFileInfo(QStringLiteral("/usr/bin/adb")).isExecutable(),
             "Debian's adb package is not installed");
    qunsetenv("ANDROID_HOME");
    qunsetenv("ANDROID_SDK_ROOT");
    port = freePort();
    qputenv("ANDROID_ADB_SERVER_PORT", QByteArray::number(port));
    // adb's server log goes to $TMPDIR, its keys below $HOME (both private to this test).
    qputenv("TMPDIR", qgetenv("HOME"));
  }

  void noPhone() {
    Engine engine;
    Startup s;
    s.pin = QString(64, QLatin1Char('e'));
    s.port = 48267;
    s.usbPort = 40001;
    s.adminPort = 1;  // no ticket is ever asked for
    s.adminToken = QString(64, QLatin1Char('f'));
    EngineTestAccess::setStartup(engine, s);
    LogWatch log;
    const QString message = QStringLiteral("ADB 尚未识别手机。请使用支持数据的线，解锁手机并开启 USB 调试。");
    try {
      awaitTask(engine.configureUSB());
      QFAIL("the set-up succeeded without a phone");
    } catch (const OstraneError& e) {
      QCOMPARE(e.error, message);
    }
    QCOMPARE(engine.usbReady(), false);
    QCOMPARE(engine.usbMessage(), message);
    const std::optional<int> interfaces = ostrane::platform::countAndroidDebugInterfaces();
    QVERIFY2(!interfaces || *interfaces == 0,
             "an Android phone with USB debugging is attached to this machine");
    QCOMPARE(log.lines(),
             (QStringList{
                 "hardware adb-interfaces=" + (interfaces ? QStringLiteral("0") : QStringLiteral("unknown")),
                 "adb device=0 offline=0 unauthorized=0 recovery=0 sideload=0 bootloader=0 connecting=0",
                 "reverse no-usb-target"}));
    QVERIFY(serverAnswers(port));
  }

  void cleanupTestCase() {
    QProcess::execute(QStringLiteral("/usr/bin/adb"), {QStringLiteral("kill-server")});
    QTRY_VERIFY_WITH_TIMEOUT(!serverAnswers(port), 5000);
  }
};

QTEST_GUILESS_MAIN(USBRealADBTest)
#include "usb_real_adb_test.moc"
