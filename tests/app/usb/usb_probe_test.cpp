// Finding and running adb, and the USB probe that lists devices and maps their port, against a fake
// adb whose answers come from a scenario.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "app/engine_link/engine.hpp"
#include "app/usb/adb_tool.hpp"
#include "tests/app/usb/fake_adb.hpp"
#include "tests/app/usb/log_watch.hpp"

namespace {

// Checks how adb is chosen and run, and how the probe turns its device list into port mappings,
// messages and log lines. The first tests call the search and the runner directly with small
// scripts or made-up environments. The probe rows then set up a fake USB device tree and a
// scenario of adb replies, call installUSBMapping once and compare targets, error text, log and
// the exact order of commands. The device tree and the fake adb are shared state, so a probe test
// has to set both before its call.
const QString P = QStringLiteral("tcp:48267");
// P is the phone's side and M the computer's side. adb reverse takes them in that order, and its
// listing prints them in that order after the transport name.
const QString M = QStringLiteral("tcp:40001");
const QString header = QStringLiteral("List of devices attached\n");
const QString noPhone = QStringLiteral("ADB 尚未识别手机。请使用支持数据的线，解锁手机并开启 USB 调试。");
const QString phoneUnopened = QStringLiteral(
    "Mac 已识别 USB 调试接口，ADB 未能打开。请检查手机授权，并退出其他占用 Android USB 的软件后重试。");
const QString authorize = QStringLiteral("请解锁 Android，并在 USB 调试授权提示中点击「允许」。");
// Besides an empty device list, this line is also expected when the only listed device is in a
// state that has no counter, as in the row about missing permissions.
const QString counts0 =
    QStringLiteral("adb device=0 offline=0 unauthorized=0 recovery=0 sideload=0 bootloader=0 connecting=0");

// The two ports must stay equal to the numbers in P and M, because the expected mapping commands
// are built from those constants.
Startup startup() {
  Startup s;
  s.pin = QString(64, QLatin1Char('a'));
  s.port = 48267;
  s.usbPort = 40001;
  return s;
}

QStringList sel(const QString& serial) { return {QStringLiteral("-s"), serial}; }
// The selection comes first because adb reads -s and -d only ahead of the subcommand. It is taken
// by value, so the caller's list stays as it was.
QStringList cmd(QStringList selection, const QStringList& rest) { return selection + rest; }
QStringList listing(const QStringList& selection) { return cmd(selection, {"reverse", "--list"}); }
QStringList mapping(const QStringList& selection) { return cmd(selection, {"reverse", P, M}); }
const QStringList devices{"devices", "-l"};

QString writeScript(const QString& path, const QByteArray& body, bool executable = true) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(path));
  file.write("#!/bin/sh\n" + body + "\n");
  // Closing writes out the buffered text and ends the write access; a file still open for writing
  // may be refused when it is started.
  file.close();
  // The permissions are set outright, so a script written with executable = false lacks the
  // execute bit whatever the defaults are. The tests use that as an adb that exists but cannot
  // start.
  file.setPermissions(executable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                 : QFile::ReadOwner | QFile::WriteOwner);
  return path;
}

// A folder laid out like the kernel's USB device list with `count` debugging interfaces; none: no folder.
void useInterfaces(const QTemporaryDir& dir, std::optional<int> count) {
  // The count is part of the folder name, so a row with one interface never sees the second folder
  // left by a row with two. Without a count the path ends in usb-none, which is not created.
  const QString root = dir.filePath(QStringLiteral("usb-") + (count ? QString::number(*count) : "none"));
  if (count) {
    QDir().mkpath(root);
    for (int i = 0; i < *count; ++i) {
      // For a count of 2 this gives 1-1:1.0 and 1-2:1.0, one folder per interface.
      const QString folder = root + QStringLiteral("/1-%1:1.0").arg(i + 1);
      QDir().mkpath(folder);
      for (auto [name, value] :
           {std::pair{"bInterfaceClass", "ff"}, {"bInterfaceSubClass", "42"}, {"bInterfaceProtocol", "01"}}) {
        QFile f(folder + QLatin1Char('/') + QLatin1String(name));
        if (!f.open(QIODevice::WriteOnly)) qFatal("fixture");
        f.write(QByteArray(value) + "\n");
      }
    }
  }
  // Also set when no folder was made: the missing root is what leads to adb-interfaces=unknown.
  // The setting lasts until the next call, so every probe test has to choose its own.
  USBHardware::setDevicesRoot(root);
}

}  // namespace

using Rules = QList<QJsonObject>;
using ArgLists = QList<QStringList>;
// The test table stores its cells by meta-type, so addColumn and QFETCH need this type to be known
// to Qt.
Q_DECLARE_METATYPE(std::optional<int>)

class USBProbeTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  FakeADB adb;

 private slots:
  void candidatesInOrder_data() {
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QStringList>("expected");
    // The fixed places, checked after the SDK variables and before PATH. The third one lies below
    // the home folder, which the test gives as /h.
    const QStringList tail{"/opt/homebrew/bin/adb", "/usr/local/bin/adb",
                           "/h/Library/Android/sdk/platform-tools/adb", "/usr/bin/adb"};
    // PATH has four entries here, but only two give candidates: the relative one and the empty one
    // are dropped. The slash at the end of /y/ must not be doubled.
    QTest::newRow("SDK variables first, PATH last")
        << QStringList{"ANDROID_HOME=/a", "ANDROID_SDK_ROOT=/b", "PATH=/x/bin:relative::/y/"}
        << QStringList{"/a/platform-tools/adb", "/b/platform-tools/adb"} + tail +
               QStringList{"/x/bin/adb", "/y/adb"};
    // An empty value is not the same as an unset variable: it still yields a candidate, whose path
    // then starts at the root.
    QTest::newRow("a variable set empty still counts")
        << QStringList{"ANDROID_HOME="} << QStringList{"/platform-tools/adb"} + tail;
    QTest::newRow("nothing set") << QStringList{} << tail;
  }
  void candidatesInOrder() {
    QFETCH(QStringList, environment);
    QFETCH(QStringList, expected);
    // A new QProcessEnvironment is empty, so the variables of the machine running the test have no
    // influence.
    QProcessEnvironment env;
    // Splits at the first equals sign only, so "ANDROID_HOME=" becomes a name with an empty value.
    for (const QString& pair : environment) env.insert(pair.section('=', 0, 0), pair.section('=', 1));
    QCOMPARE(adbCandidates(env, QStringLiteral("/h")), expected);
  }

  void firstExecutableCandidateWins() {
    QDir(dir.path()).mkpath("sdk/platform-tools");  // a folder without adb
    const QString plain = writeScript(dir.filePath("plain-adb"), "exit 0", false);
    const QString good = writeScript(dir.filePath("good-adb"), "exit 0");
    const QString later = writeScript(dir.filePath("later-adb"), "exit 0");
    // The candidates are a missing file, a folder, a file without the execute bit and two usable
    // scripts. A folder normally has execute permission too, so a check of that bit alone would
    // pick it. Of the two usable scripts the earlier one must win.
    QCOMPARE(locateADB({dir.filePath("sdk/platform-tools/adb"), dir.filePath("sdk"), plain, good, later}),
             good);
  }

  // This test looks at the real file system. It needs adb installed at /usr/bin/adb and none at
  // the Homebrew or /usr/local places, which come earlier in the order.
  void debiansAdbIsFoundAfterTheSDKPlaces() {
    QProcessEnvironment env;
    env.insert("ANDROID_HOME", dir.filePath("no-sdk"));
    env.insert("PATH", "/usr/bin:/bin");
    QCOMPARE(locateADB(adbCandidates(env, dir.path())), QStringLiteral("/usr/bin/adb"));
  }

  void noAdbAnywhere() {
    LogWatch log;
    try {
      // Neither path is an executable file, whether or not an earlier test has already made the
      // sdk folder.
      locateADB({dir.filePath("none"), dir.filePath("sdk")});
      QFAIL("no error");
    } catch (const OstraneError& e) {
      QCOMPARE(e.error, QStringLiteral("Mac 尚未安装 Android Platform-Tools"));
    }
    QCOMPARE(log.lines(), QStringList{"adb executable-missing"});
  }

  void runnerThatCannotStart() {
    LogWatch log;
    try {
      // The file exists but has no execute permission, so the start itself fails. That is an
      // exception, unlike a command that runs and ends with a bad status.
      Engine::runADB(writeScript(dir.filePath("broken-adb"), "exit 0", false), {"devices"});
      QFAIL("no error");
    } catch (const OstraneError& e) {
      QCOMPARE(e.error, QStringLiteral("无法运行 Android Platform-Tools 中的 adb，请重新安装后重试。"));
    }
    QCOMPARE(log.lines(), QStringList{"adb-command cannot-launch"});
  }

  void runnerDecodesOutputAndPassesInput() {
    // printf turns \377 into a byte that is not valid UTF-8, which has to become U+FFFD in the
    // output. cat reads until its input ends, so the runner must close standard input after
    // writing or the script would hang. Exit status 3 is returned in the result, not thrown.
    const QString echo = writeScript(dir.filePath("echo-adb"), "printf 'a\\377b|'; cat; exit 3");
    const ADBRun run = Engine::runADB(echo, {}, QStringLiteral("第一行\n"));
    QCOMPARE(run.status, 3);
    QCOMPARE(run.output, QStringLiteral("a\uFFFDb|第一行\n"));
  }

  void hangingAdbIsEndedByTheWatchdog() {
    // The sleep of 30 seconds is twice the upper time limit checked below, so the test can pass
    // only if the runner ends the command early.
    adb.setScenario(
        scenario({QJsonObject{{"args", QJsonArray{"devices", "-l"}}, {"exec", QJsonArray{"sleep", "30"}}}}));
    QElapsedTimer clock;
    clock.start();
    const ADBRun run = Engine::runADB(adb.program(), devices);
    const qint64 took = clock.elapsed();
    QCOMPARE(run.status, 15);  // SIGTERM
    // Accepts 10 to just under 15 seconds. The lower bound shows that the command was not ended
    // too soon, and it makes this test take at least 10 seconds.
    QVERIFY2(took >= 10'000 && took < 12'000 + 3'000, qPrintable(QString::number(took)));
  }

  // An empty error means the probe returns its targets; otherwise it throws that text and targets
  // stays empty. The calls column fixes the order of commands, not just the set.
  void probe_data() {
    QTest::addColumn<std::optional<int>>("interfaces");
    QTest::addColumn<Rules>("rules");
    QTest::addColumn<ArgLists>("targets");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<ArgLists>("calls");

    const QString pixel = QStringLiteral(
        "R58M123        device usb:1-1 product:panther model:Pixel_7 device:panther transport_id:1\n");
    // The probe falls back to -d, adb's own choice of the single USB device, when the list names
    // no device on USB.
    const QStringList a = sel("R58M123"), b = sel("R58M456"), d{"-d"};
    const QString noDevices = QStringLiteral("adb: error: no devices found\n");

    // The listing already shows P followed by M, so no mapping command may follow.
    QTest::newRow("one phone already mapped")
        << std::optional<int>(1)
        << Rules{reply(devices, header + pixel + "\n"), reply(listing(a), "UsbFfs " + P + " " + M + "\n")}
        << ArgLists{a} << QString()
        << QStringList{"hardware adb-interfaces=1",
                       "adb device=1 offline=0 unauthorized=0 recovery=0 sideload=0 bootloader=0 "
                       "connecting=0",
                       "reverse mapping-ready"}
        << ArgLists{devices, listing(a)};
    QTest::newRow("one phone mapped now")
        << std::optional<int>(1)
        << Rules{reply(devices, header + pixel), reply(listing(a), ""), reply(mapping(a), "")} << ArgLists{a}
        << QString()
        << QStringList{"hardware adb-interfaces=1",
                       "adb device=1 offline=0 unauthorized=0 recovery=0 sideload=0 bootloader=0 "
                       "connecting=0",
                       "reverse mapping-created"}
        << ArgLists{devices, listing(a), mapping(a)};
    // Three near misses: the ports swapped, a different computer port, and a line that is too
    // short. None may count as the mapping, so it is created.
    QTest::newRow("sides reversed or other ports are no mapping")
        << std::optional<int>(1)
        << Rules{reply(devices, header + pixel),
                 reply(listing(a), "UsbFfs " + M + " " + P + "\nUsbFfs " + P + " tcp:40002\n" + P + "\n"),
                 reply(mapping(a), "")}
        << ArgLists{a} << QString()
        << QStringList{"hardware adb-interfaces=1",
                       "adb device=1 offline=0 unauthorized=0 recovery=0 sideload=0 bootloader=0 "
                       "connecting=0",
                       "reverse mapping-created"}
        << ArgLists{devices, listing(a), mapping(a)};
    // The output shows the right mapping, but exit status 1 makes it worthless and the mapping is
    // created anyway. The row also shows that an interface count of 0 does not stop the probe.
    QTest::newRow("a failed listing is a missing mapping")
        << std::optional<int>(0)
        << Rules{reply(devices, header + pixel), reply(listing(a), "UsbFfs " + P + " " + M + "\n", 1),
                 reply(mapping(a), "")}
        << ArgLists{a} << QString()
        << QStringList{"hardware adb-interfaces=0",
                       "adb device=1 offline=0 unauthorized=0 recovery=0 sideload=0 bootloader=0 "
                       "connecting=0",
                       "reverse mapping-created"}
        << ArgLists{devices, listing(a), mapping(a)};
    // Even with an empty list, -d is still tried, and its failure gives the reason. As no
    // interface is known either, the message asks for cable, unlocking and USB debugging.
    QTest::newRow("no device and no interface")
        << std::optional<int>()
        << Rules{reply(devices, header + "\n"), reply(listing(d), "error: no devices found\n", 1),
                 reply(mapping(d), noDevices, 1)}
        << ArgLists{} << noPhone
        << QStringList{"hardware adb-interfaces=unknown", counts0, "reverse no-usb-target"}
        << ArgLists{devices, listing(d), mapping(d)};
    // adb answers as in the row before, but the system sees one debugging interface. That count
    // alone changes the message, from no phone found to a phone that adb could not open.
    QTest::newRow("an interface that adb does not list")
        << std::optional<int>(1)
        << Rules{reply(devices, header), reply(listing(d), "", 1), reply(mapping(d), noDevices, 1)}
        << ArgLists{} << phoneUnopened
        << QStringList{"hardware adb-interfaces=1", counts0, "reverse no-usb-target"}
        << ArgLists{devices, listing(d), mapping(d)};
    // A phone that is not ready is still addressed by its serial and tried. The error text from
    // the mapping command, which has a second line here, decides the message.
    QTest::newRow("unauthorized phone")
        << std::optional<int>(1)
        << Rules{reply(devices, header + "R58M456 unauthorized usb:1-2 transport_id:2\n"),
                 reply(listing(b), "error: device unauthorized.\n", 1),
                 reply(mapping(b),
                       "adb: error: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n",
                       1)}
        << ArgLists{} << authorize
        << QStringList{"hardware adb-interfaces=1",
                       "adb device=0 offline=0 unauthorized=1 recovery=0 sideload=0 bootloader=0 "
                       "connecting=0",
                       "reverse authorization-pending"}
        << ArgLists{devices, listing(b), mapping(b)};
    QTest::newRow("offline phone") << std::optional<int>(1)
                                   << Rules{reply(devices, header + "R58M456 offline usb:1-2\r\n"),
                                            reply(listing(b), "", 1),
                                            reply(mapping(b), "adb: error: device offline\n", 1)}
                                   << ArgLists{}
                                   << QStringLiteral("Android 尚未就绪，请解锁手机并重新插拔数据线。")
                                   << QStringList{"hardware adb-interfaces=1",
                                                  "adb device=0 offline=1 unauthorized=0 recovery=0 "
                                                  "sideload=0 bootloader=0 connecting=0",
                                                  "reverse device-offline"}
                                   << ArgLists{devices, listing(b), mapping(b)};
    // The emulator counts as device=1 but has no usb: field, so it is no target and the probe
    // falls back to -d.
    QTest::newRow("several devices behind -d")
        << std::optional<int>(2)
        << Rules{reply(devices, header + "emulator-5554 device\n"), reply(listing(d), "", 1),
                 reply(mapping(d), "adb: error: more than one device/emulator\n", 1)}
        << ArgLists{} << QStringLiteral("ADB 同时发现多个 USB 设备。请暂时仅保留要连接的手机。")
        << QStringList{"hardware adb-interfaces=2",
                       "adb device=1 offline=0 unauthorized=0 recovery=0 sideload=0 bootloader=0 "
                       "connecting=0",
                       "reverse ambiguous-target"}
        << ArgLists{devices, listing(d), mapping(d)};
    // The state is several words long and has no counter, so all counts stay 0. The usb: field
    // further on still makes the device a target, and its unrecognised error ends in the general
    // message with the exit status.
    QTest::newRow("no permission for the USB device")
        << std::optional<int>(1)
        << Rules{reply(devices,
                       header +
                           "0123ABC no permissions (user in plugdev group; are your udev rules wrong?); see "
                           "[http://developer.android.com/tools/device.html] usb:1-1 transport_id:1\n"),
                 reply(listing(sel("0123ABC")), "error: insufficient permissions for device\n", 1),
                 reply(mapping(sel("0123ABC")),
                       "adb: error: insufficient permissions for device: user in plugdev group; are your "
                       "udev rules "
                       "wrong?\n",
                       1)}
        << ArgLists{} << QStringLiteral("ADB 无法建立 USB 端口转发。请重新检测并在设置中导出 USB 诊断日志。")
        << QStringList{"hardware adb-interfaces=1", counts0, "reverse failed exit=1"}
        << ArgLists{devices, listing(sel("0123ABC")), mapping(sel("0123ABC"))};
    // One mapped phone is enough for success: the failure of the second is logged but not thrown.
    // Each phone is finished before the next one starts, in the order of the list.
    QTest::newRow("two phones, one mapped and one unauthorized")
        << std::optional<int>(2)
        << Rules{reply(devices, header + pixel + "R58M456 unauthorized usb:1-2 transport_id:2\n"),
                 reply(listing(a), "UsbFfs " + P + " " + M + "\n"), reply(listing(b), "", 1),
                 reply(mapping(b), "adb: error: device unauthorized.\n", 1)}
        << ArgLists{a} << QString()
        << QStringList{"hardware adb-interfaces=2",
                       "adb device=1 offline=0 unauthorized=1 recovery=0 sideload=0 bootloader=0 "
                       "connecting=0",
                       "reverse mapping-ready", "reverse authorization-pending"}
        << ArgLists{devices, listing(a), listing(b), mapping(b)};
    // The unauthorized phone comes first and the vanished one last. Not found must not replace the
    // earlier, more useful message, though both reasons are logged.
    QTest::newRow("the last failure's text wins over a vanished device")
        << std::optional<int>(0)
        << Rules{reply(devices, header + "R58M456 unauthorized usb:1-2\nR58M123 device usb:1-1\n"),
                 reply(listing(b), "", 1), reply(mapping(b), "adb: error: device unauthorized.\n", 1),
                 reply(listing(a), "", 1), reply(mapping(a), "adb: error: device 'R58M123' not found\n", 1)}
        << ArgLists{} << authorize
        << QStringList{"hardware adb-interfaces=0",
                       "adb device=1 offline=0 unauthorized=1 recovery=0 sideload=0 bootloader=0 "
                       "connecting=0",
                       "reverse authorization-pending", "reverse no-usb-target"}
        << ArgLists{devices, listing(b), mapping(b), listing(a), mapping(a)};
    // The address has no usb: field, so -d is used, although the counter shows device=1. The
    // answers end in CRLF, which must not spoil the match of the last port.
    QTest::newRow("network devices are no targets")
        << std::optional<int>(0)
        << Rules{reply(devices,
                       header + "192.168.1.5:5555 device product:x model:y device:z transport_id:3\r\n"),
                 reply(listing(d), "UsbFfs " + P + " " + M + "\r\n")}
        << ArgLists{d} << QString()
        << QStringList{"hardware adb-interfaces=0",
                       "adb device=1 offline=0 unauthorized=0 recovery=0 sideload=0 bootloader=0 "
                       "connecting=0",
                       "reverse mapping-ready"}
        << ArgLists{devices, listing(d)};
    // Without a device list there is nothing to choose from, so no further command may run, not
    // even the attempt with -d.
    QTest::newRow("the device listing fails")
        << std::optional<int>(0) << Rules{reply(devices, "* cannot start server\n", 1)} << ArgLists{}
        << QStringLiteral("Mac 无法启动 ADB 服务。请检查 Android Platform-Tools 后重新检测。")
        << QStringList{"hardware adb-interfaces=0", "adb inventory-failed exit=1"} << ArgLists{devices};
  }
  void probe() {
    QFETCH(std::optional<int>, interfaces);
    QFETCH(Rules, rules);
    QFETCH(ArgLists, targets);
    QFETCH(QString, error);
    QFETCH(QStringList, log);
    QFETCH(ArgLists, calls);

    useInterfaces(dir, interfaces);
    adb.reset();
    adb.setScenario(scenario(rules));
    LogWatch watch;
    // Stays empty when nothing is thrown, which is what the rows for a successful probe expect in
    // their error column.
    QString thrown;
    QList<USBTarget> mapped;
    try {
      mapped = Engine::installUSBMapping(startup());
    } catch (const OstraneError& e) {
      thrown = e.error;
    }
    QCOMPARE(thrown, error);
    ArgLists mappedArgs;
    for (const USBTarget& t : mapped) {
      // A target carries the program along with its arguments, so that later commands can use the
      // same adb.
      QCOMPARE(t.adb, adb.program());
      mappedArgs << t.arguments;
    }
    QCOMPARE(mappedArgs, targets);
    QCOMPARE(watch.lines(), log);
    QCOMPARE(adb.argLists(), calls);
    // The probe's commands must be started with no input at all, which the fake records
    // differently from an empty text.
    for (const ADBCall& c : adb.calls()) QCOMPARE(c.stdin, std::nullopt);
  }

  void adbThatStopsStartingEndsTheProbeAtOnce() {
    // The first phone is mapped, then adb can no longer be started: that error, not a partial result.
    useInterfaces(dir, 1);
    adb.reset();
    QJsonObject made = reply(mapping(sel("A1")), "");
    // Makes the fake unusable once it has answered this mapping command, so the next start, the
    // listing for B2, is the one that fails.
    made.insert("disable", true);
    adb.setScenario(scenario({reply(devices, header + "A1 device usb:1-1\nB2 device usb:1-2\n"),
                              reply(listing(sel("A1")), ""), made}));
    LogWatch watch;
    try {
      Engine::installUSBMapping(startup());
      QFAIL("no error");
    } catch (const OstraneError& e) {
      QCOMPARE(e.error, QStringLiteral("无法运行 Android Platform-Tools 中的 adb，请重新安装后重试。"));
    }
    QCOMPARE(
        watch.lines(),
        (QStringList{"hardware adb-interfaces=1",
                     "adb device=2 offline=0 unauthorized=0 recovery=0 sideload=0 bootloader=0 connecting=0",
                     "reverse mapping-created", "adb-command cannot-launch"}));
    // The listing for B2 is missing because a program that never started cannot record its call;
    // only the log shows the attempt.
    QCOMPARE(adb.argLists(), (ArgLists{devices, listing(sel("A1")), mapping(sel("A1"))}));
  }
};

// Runs the tests under a core application without a GUI, so no display is needed. The .moc include
// has to follow because a Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(USBProbeTest)
#include "usb_probe_test.moc"
