// The phone volume's rules against fake platform facilities and the scripted admin server: the
// address gate, finding a mount again, mount failures, one mount per phone, reuse and remount,
// eject, and the refresh loop. No D-Bus, no GVfs.
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include "app/engine_link/engine.hpp"
#include "tests/app/phone_volume/fake_platform.hpp"
#include "tests/app/support/engine_test_access.hpp"
#include "tests/app/support/scripted_admin_server.hpp"
#include "tests/app/support/test_clock.hpp"
#include "tests/support/await_task.hpp"

namespace {

// Thirty-two hex digits, the form the engine's route check lets through;
// anIdNotOfTheEnginesFormNeverReachesARoute uses an id of another shape and gets no request at
// all.
const QString kId = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kMountFailed14 = QStringLiteral("访达挂载失败（14）。请检查手机连接和存储访问权限。");
const QString kEjectFailed = QStringLiteral("无法推出手机卷。请关闭正在使用的文件后再试。");
const QString kWaiting = QStringLiteral("等待手机连接并允许访问存储");
const QString kPassword = QString(64, u'a');

// The port alone tells two sessions of the phone apart, so scripting 5000 and then 5001 plays a
// restarted server. QString::arg also reads the "%20" of "Pixel%208" as a place marker, number 20.
// The two calls fill the lowest markers first, %1 and then %2, and leave it alone; a third arg()
// would overwrite it and break the URL.
QByteArray accessBody(int port) {
  return QStringLiteral("{\"url\":\"http://127.0.0.1:%1/Pixel%208/\",\"password\":\"%2\"}")
      .arg(port)
      .arg(kPassword)
      .toUtf8();
}

// Turns a thrown OstraneError into its text so that it can be compared. A task that succeeds gives
// "(no error)", which makes a missing failure readable in the test output; exceptions of other
// types pass through.
QString failureOf(QCoro::Task<QString> task) {
  try {
    awaitTask(std::move(task));
  } catch (const OstraneError& e) {
    return e.error;
  }
  return QStringLiteral("(no error)");
}

}  // namespace

class PhoneVolumeTest : public QObject {
  Q_OBJECT

  FakeVolumes* volumes = nullptr;
  // Both fakes are made anew by init() and freed by cleanup(), so calls recorded by one test or
  // data row are not seen by the next.
  RecordingFileManager* files = nullptr;

  PhoneVolumeAccess access(const QString& url) { return PhoneVolumeAccess{QUrl(url), kPassword}; }

  // An engine started against the scripted server, with one online phone whose drive is available.
  struct Rig {
    // The order of these members matters: they are destroyed in reverse, so the engine goes before
    // the clock whose function it was given and before the server its admin port points to.
    ScriptedAdminServer server;
    TestClock clock;
    Engine engine;
    Device device;
    Rig() {
      engine.setClock(clock.function());
      Startup s;
      // No engine process is launched here. The startup data is put in place by hand, and its
      // admin port leads the engine's requests to the scripted server.
      s.adminPort = server.port();
      s.adminToken = QString(64, u'0');
      EngineTestAccess::setStartup(engine, s);
      device.id = kId;
      device.name = QStringLiteral("Pixel 8");
      // Being online is judged against the test clock, so the phone starts as seen just now and
      // goes offline only when a test advances the clock: 17.9 s still counts as online, 18 s does
      // not.
      device.lastSeen = clock.now();
      EngineTestAccess::setDevices(engine, {device});
      EngineTestAccess::setDriveAvailable(engine, {kId});
    }
    QByteArray drivePath() const { return "/admin/drive/" + kId.toLatin1(); }
    // Counts how often the engine was asked for the drive's address. An open asks even when the
    // volume is already mounted, so this number can exceed the number of mounts; opens that share
    // a mount in flight share the request too.
    qsizetype posts() const { return server.requestsTo(drivePath()).size(); }
    qsizetype passes() const { return server.requestsTo("/admin/drive-changes").size(); }
    // Waits for `n` more refresh passes to be asked for and to finish.
    void waitPasses(int n) {
      // The target counts from the passes already seen, so an earlier pass cannot satisfy the
      // wait. A request is noted before its answer has been acted on, hence the 200 ms afterwards.
      // The limit grows with n: 4 s for one pass, 7 s for two.
      const qsizetype target = passes() + n;
      QTRY_VERIFY_WITH_TIMEOUT(passes() >= target, 3000 * n + 1000);
      QTest::qWait(200);
    }
  };

 private slots:
  // Runs before each test function and also before each data row. The stored interval is removed
  // so that a value set by one test does not reach the next, which would otherwise not start from
  // the default of 30 s.
  void init() {
    volumes = new FakeVolumes;
    files = new RecordingFileManager;
    PhoneVolume::usePlatform(volumes, files);
    QSettings().remove(FinderRefresh::intervalKey());
  }
  void cleanup() {
    // The platform pointers are cleared before the fakes are deleted, so PhoneVolume is never left
    // pointing at freed objects. A Rig is local to its test, so its engine is already gone by now.
    PhoneVolume::usePlatform(nullptr, nullptr);
    delete volumes;
    delete files;
  }

  // --- The platform layer's rules ------------------------------------------------------------------

  void addressGate_data() {
    QTest::addColumn<QString>("url");
    QTest::newRow("https") << "https://127.0.0.1:5000/Pixel/";
    QTest::newRow("localhost") << "http://localhost:5000/Pixel/";
    QTest::newRow("another host") << "http://192.0.2.1:5000/Pixel/";
    QTest::newRow("IPv6 loopback") << "http://[::1]:5000/Pixel/";
    QTest::newRow("no port") << "http://127.0.0.1/Pixel/";
    QTest::newRow("user") << "http://ostrane@127.0.0.1:5000/Pixel/";
    QTest::newRow("user and password") << "http://u:p@127.0.0.1:5000/Pixel/";
  }
  void addressGate() {
    QFETCH(QString, url);
    QCOMPARE(failureOf(PhoneVolume::mount(access(url))), QStringLiteral("手机卷地址无效"));
    // The refusal has to come before the platform is asked, so that the password is not handed
    // over for an address that fails the gate.
    QVERIFY(volumes->mountCalls.isEmpty());
  }

  void mountPassesCredentialsOnlyToThePlatform() {
    const QString path = awaitTask(PhoneVolume::mount(access("http://127.0.0.1:5000/Pixel%208/")));
    // The folder for the server's root equals the one for /Pixel%208/ on the same port. The tests
    // below rely on this and name a volume by its port alone.
    QCOMPARE(path, volumes->folderFor(QUrl("http://127.0.0.1:5000/")));
    QCOMPARE(volumes->mountCalls.size(), 1);
    QCOMPARE(volumes->mountCalls[0].user, QStringLiteral("ostrane"));
    QCOMPARE(volumes->mountCalls[0].password, kPassword);
    // User name and password travel as separate arguments. The URL must stay free of them, because
    // it is also what gets kept and compared as the volume's source.
    QVERIFY(volumes->mountCalls[0].server.userInfo().isEmpty());
  }

  // A result counts as mounted in two cases: code 0 together with a folder, or code 17 when the
  // server is found in the list of mounts. Every other row must give the failure text with the
  // number in it, so code 0 without a folder reads （0） and -5 keeps its sign.
  void mountResults_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("withPath");
    QTest::addColumn<bool>("alreadyListed");
    QTest::addColumn<QString>("failure");  // empty: answers the mount point
    QTest::newRow("mounted") << 0 << true << false << "";
    QTest::newRow("mounted without a folder")
        << 0 << false << false << "访达挂载失败（0）。请检查手机连接和存储访问权限。";
    QTest::newRow("already mounted and listed") << 17 << true << true << "";
    QTest::newRow("already mounted, not listed")
        << 17 << true << false << "访达挂载失败（17）。请检查手机连接和存储访问权限。";
    QTest::newRow("wrong password") << 14 << true << false << kMountFailed14;
    QTest::newRow("negative number") << -5 << true << false
                                     << "访达挂载失败（-5）。请检查手机连接和存储访问权限。";
  }
  void mountResults() {
    QFETCH(int, code);
    QFETCH(bool, withPath);
    QFETCH(bool, alreadyListed);
    QFETCH(QString, failure);
    const QUrl server("http://127.0.0.1:5000/Pixel%208/");
    volumes->mountCode = code;
    volumes->mountWithoutPath = !withPath;
    // The listed address carries a user name and a plain space, while the one asked for has no
    // user and "%20". Code 17 therefore leads to this entry only if the lookup compares servers
    // rather than URL strings.
    if (alreadyListed)
      volumes->table.append(
          {QStringLiteral("/run/gvfs/pixel"), QUrl("http://ostrane@127.0.0.1:5000/Pixel 8/")});
    if (failure.isEmpty()) {
      const QString path = awaitTask(PhoneVolume::mount(access(server.toString())));
      QCOMPARE(path, alreadyListed ? QStringLiteral("/run/gvfs/pixel") : volumes->folderFor(server));
    } else {
      QCOMPARE(failureOf(PhoneVolume::mount(access(server.toString()))), failure);
    }
  }

  // Two addresses mean the same server when scheme, host, port and decoded path agree; the user
  // name is left out of the comparison. The port matters most in practice, since a restarted
  // session differs from the old one by its port.
  void existingMount_data() {
    QTest::addColumn<QString>("listed");
    QTest::addColumn<QString>("asked");
    QTest::addColumn<bool>("found");
    QTest::newRow("same server") << "http://127.0.0.1:5000/Pixel%208/"
                                 << "http://127.0.0.1:5000/Pixel%208/" << true;
    QTest::newRow("user ignored") << "http://ostrane@127.0.0.1:5000/Pixel%208/"
                                  << "http://127.0.0.1:5000/Pixel%208/" << true;
    QTest::newRow("escaping differs") << "http://127.0.0.1:5000/%E5%B0%8F%E7%B1%B3%20%E6%89%8B%E6%9C%BA/"
                                      << "http://127.0.0.1:5000/小米 手机/" << true;
    QTest::newRow("another port") << "http://127.0.0.1:5001/Pixel%208/"
                                  << "http://127.0.0.1:5000/Pixel%208/" << false;
    QTest::newRow("another path") << "http://127.0.0.1:5000/Pixel%209/"
                                  << "http://127.0.0.1:5000/Pixel%208/" << false;
    QTest::newRow("another scheme") << "https://127.0.0.1:5000/Pixel%208/"
                                    << "http://127.0.0.1:5000/Pixel%208/" << false;
  }
  void existingMount() {
    QFETCH(QString, listed);
    QFETCH(QString, asked);
    QFETCH(bool, found);
    // An unrelated mount stands first in the list, so a lookup that simply took the first entry
    // would fail the rows that expect a match.
    volumes->table.append({QStringLiteral("/run/other"), QUrl("http://127.0.0.1:7/x/")});
    volumes->table.append({QStringLiteral("/run/gvfs/phone"), QUrl(listed)});
    const auto m = PhoneVolume::existingMount(QUrl(asked));
    QCOMPARE(m.has_value(), found);
    if (found) QCOMPARE(*m, QStringLiteral("/run/gvfs/phone"));
  }

  void isMounted_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("mounted");
    QTest::newRow("the mount point") << "/run/gvfs/phone" << true;
    QTest::newRow("with a trailing slash") << "/run/gvfs/phone/" << true;
    // Paths are compared after cleaning: "/run/gvfs/x/../phone/." becomes "/run/gvfs/phone". The
    // match is then exact, so a folder inside the volume or its parent does not count as mounted.
    QTest::newRow("with dot components") << "/run/gvfs/x/../phone/." << true;
    QTest::newRow("a folder inside") << "/run/gvfs/phone/DCIM" << false;
    QTest::newRow("its parent") << "/run/gvfs" << false;
    QTest::newRow("empty") << "" << false;
  }
  void isMounted() {
    QFETCH(QString, path);
    QFETCH(bool, mounted);
    volumes->table.append({QStringLiteral("/run/gvfs/phone"), QUrl("http://127.0.0.1:5000/Pixel/")});
    QCOMPARE(PhoneVolume::isMounted(path), mounted);
  }

  void eject() {
    // Not a mount point: nothing to do, and no error.
    awaitTask(PhoneVolume::eject(QStringLiteral("/run/gvfs/none")));
    QVERIFY(volumes->unmountCalls.isEmpty());

    volumes->table.append({QStringLiteral("/run/gvfs/phone"), QUrl("http://127.0.0.1:5000/Pixel/")});
    volumes->unmountCode = 16;
    // A refused unmount has to surface as an exception and leave the volume listed; the engine
    // relies on that to keep its entries after a failed eject.
    QVERIFY_THROWS_EXCEPTION(OstraneError, awaitTask(PhoneVolume::eject(QStringLiteral("/run/gvfs/phone/"))));
    QVERIFY(PhoneVolume::isMounted(QStringLiteral("/run/gvfs/phone")));
    volumes->unmountCode = 0;
    awaitTask(PhoneVolume::eject(QStringLiteral("/run/gvfs/phone/")));
    // Both ejects were given the path with a trailing slash, yet the calls are recorded without
    // it. The list holds two entries because the refused attempt is recorded too.
    QCOMPARE(volumes->unmountCalls, (QStringList{"/run/gvfs/phone", "/run/gvfs/phone"}));
    QVERIFY(!PhoneVolume::isMounted(QStringLiteral("/run/gvfs/phone")));
  }

  // Only offered choices are taken from the settings: 10, 20 and 60 come back as stored, while 0,
  // 15 and text that is no number fall back to 30. Numbers stored as text must work because an INI
  // settings file gives its values back as strings.
  void interval_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("seconds");
    QTest::newRow("none") << QVariant() << 30;
    QTest::newRow("0") << QVariant(0) << 30;
    QTest::newRow("15") << QVariant(15) << 30;
    QTest::newRow("30") << QVariant(30) << 30;
    QTest::newRow("text") << QVariant("ten") << 30;
    QTest::newRow("10") << QVariant(10) << 10;
    QTest::newRow("20") << QVariant(20) << 20;
    QTest::newRow("60") << QVariant(60) << 60;
    QTest::newRow("60 as text (a settings file)") << QVariant("60") << 60;
  }
  void interval() {
    QFETCH(QVariant, stored);
    QFETCH(int, seconds);
    // An invalid QVariant stands for a key that was never written, so nothing is stored for that
    // row and the default is read.
    if (stored.isValid()) QSettings().setValue(FinderRefresh::intervalKey(), stored);
    QCOMPARE(FinderRefresh::interval(), seconds);
  }

  // --- Opening and ejecting on the engine ----------------------------------------------------------

  void twoQuickOpensShareOneMount() {
    Rig r;
    r.server.json("POST", r.drivePath(), accessBody(5000));
    r.server.json("GET", "/admin/drive-changes", "{}");
    QSignalSpy mounting(&r.engine, &Engine::mountingDevicesChanged);
    // A QCoro task starts running when it is called, not when it is awaited. Both opens are
    // therefore under way before either finishes, and the phone is already listed as mounting on
    // the next line.
    auto first = r.engine.openPhoneVolume(r.device);
    auto second = r.engine.openPhoneVolume(r.device);
    QCOMPARE(r.engine.mountingDevices(), QSet<QString>{kId});
    awaitTask(std::move(first));
    awaitTask(std::move(second));
    QCOMPARE(r.posts(), 1);
    QCOMPARE(volumes->mountCalls.size(), 1);
    const QString path = volumes->folderFor(QUrl("http://127.0.0.1:5000/"));
    QCOMPARE(r.engine.driveRoots(), (QMap<QString, QString>{{kId, path}}));
    QCOMPARE(EngineTestAccess::driveSources(r.engine).value(kId), QUrl("http://127.0.0.1:5000/Pixel%208/"));
    // The mount is shared but the showing is not: each caller opens the folder once the common
    // mount is done, so the same path appears twice.
    QCOMPARE(files->shown, (QStringList{path, path}));
    QVERIFY(r.engine.mountingDevices().isEmpty());
    QVERIFY(!EngineTestAccess::hasMount(r.engine, kId));
    QCOMPARE(mounting.count(), 2);  // in, then out: once
    QVERIFY(EngineTestAccess::hasFinderRefresh(r.engine));
  }

  void aFailedMountFailsEveryCallerAndLeavesNothingBehind() {
    Rig r;
    r.server.json("POST", r.drivePath(), accessBody(5000));
    volumes->mountCode = 14;
    // The first caller takes the mount task itself and sees the exception; the second goes through
    // openPhoneVolume, which catches it and puts the text into error(). Both must get the outcome
    // of the one mount attempt.
    auto first = EngineTestAccess::mountPhone(r.engine, r.device);
    auto second = r.engine.openPhoneVolume(r.device);
    QCOMPARE(failureOf(std::move(first)), kMountFailed14);
    awaitTask(std::move(second));
    QCOMPARE(r.engine.error(), std::optional<QString>(kMountFailed14));
    QCOMPARE(volumes->mountCalls.size(), 1);
    QVERIFY(r.engine.driveRoots().isEmpty());
    QVERIFY(r.engine.mountingDevices().isEmpty());
    // The shared mount must be forgotten after a failure. If it stayed, the next open would join
    // the finished, failed attempt instead of mounting again.
    QVERIFY(!EngineTestAccess::hasMount(r.engine, kId));
    QVERIFY(!EngineTestAccess::hasFinderRefresh(r.engine));
    // The next open mounts again.
    volumes->mountCode = 0;
    awaitTask(r.engine.openPhoneVolume(r.device));
    QCOMPARE(volumes->mountCalls.size(), 2);
    QCOMPARE(r.engine.error(), std::nullopt);
  }

  void openingAMountedPhoneAgainOnlyShowsIt() {
    Rig r;
    r.server.json("POST", r.drivePath(), accessBody(5000));
    r.server.json("GET", "/admin/drive-changes", "{}");
    awaitTask(r.engine.openPhoneVolume(r.device));
    awaitTask(r.engine.openPhoneVolume(r.device));
    // The second open still asks for the address, since that is how a changed server is noticed.
    // The answer names port 5000 again, so the existing volume is reused. One scripted answer
    // serves both requests.
    QCOMPARE(r.posts(), 2);
    QCOMPARE(volumes->mountCalls.size(), 1);
    QVERIFY(volumes->unmountCalls.isEmpty());
    QCOMPARE(files->shown.size(), 2);
  }

  void aNewServerReplacesTheOldVolume() {
    Rig r;
    r.server.json("POST", r.drivePath(), accessBody(5000));
    // Scripted answers are used in order, so the first open gets port 5000 and the second gets
    // 5001, which makes the recorded volume out of date.
    r.server.json("POST", r.drivePath(), accessBody(5001));
    r.server.json("GET", "/admin/drive-changes", "{}");
    awaitTask(r.engine.openPhoneVolume(r.device));
    const QString old = volumes->folderFor(QUrl("http://127.0.0.1:5000/"));
    awaitTask(r.engine.openPhoneVolume(r.device));
    const QString now = volumes->folderFor(QUrl("http://127.0.0.1:5001/"));
    QCOMPARE(volumes->unmountCalls, QStringList{old});
    QCOMPARE(volumes->mountCalls.size(), 2);
    QCOMPARE(r.engine.driveRoots().value(kId), now);
    QCOMPARE(EngineTestAccess::driveSources(r.engine).value(kId), QUrl("http://127.0.0.1:5001/Pixel%208/"));
    QCOMPARE(r.engine.error(), std::nullopt);
  }

  void anOldVolumeThatWillNotEjectKeepsItsEntries() {
    Rig r;
    r.server.json("POST", r.drivePath(), accessBody(5000));
    r.server.json("POST", r.drivePath(), accessBody(5001));
    r.server.json("GET", "/admin/drive-changes", "{}");
    awaitTask(r.engine.openPhoneVolume(r.device));
    const QString old = volumes->folderFor(QUrl("http://127.0.0.1:5000/"));
    volumes->unmountCode = 16;
    awaitTask(r.engine.openPhoneVolume(r.device));
    // The old server still runs here, so its volume may be in use. The open then fails with the
    // eject text and mounts nothing, and both entries go on describing the volume that is still
    // there.
    QCOMPARE(r.engine.error(), std::optional<QString>(kEjectFailed));
    QCOMPARE(volumes->mountCalls.size(), 1);
    QCOMPARE(r.engine.driveRoots().value(kId), old);
    QCOMPARE(EngineTestAccess::driveSources(r.engine).value(kId), QUrl("http://127.0.0.1:5000/Pixel%208/"));
  }

  // The drive session restarted: the old volume's server has ended, and its unmount is refused (or
  // raced by the refresh loop's). The open still mounts the new server; the dead volume goes at a
  // later pass of the loop, once it lets go.
  void aDeadOldVolumeNeverFailsAnOpen() {
    Rig r;
    r.server.json("POST", r.drivePath(), accessBody(5000));
    r.server.json("POST", r.drivePath(), accessBody(5001));
    r.server.json("GET", "/admin/drive-changes", "{}");
    awaitTask(r.engine.openPhoneVolume(r.device));
    const QString old = volumes->folderFor(QUrl("http://127.0.0.1:5000/"));
    const QString now = volumes->folderFor(QUrl("http://127.0.0.1:5001/"));
    // This is the one difference from the test above: the server on port 5000 no longer answers.
    // With the same refusal, code 16, the open must now succeed, because a volume without a server
    // is of no use to anyone.
    volumes->endedPorts.insert(5000);
    volumes->unmountCode = 16;
    awaitTask(r.engine.openPhoneVolume(r.device));
    QCOMPARE(r.engine.error(), std::nullopt);
    QCOMPARE(volumes->mountCalls.size(), 2);
    QCOMPARE(r.engine.driveRoots().value(kId), now);
    QCOMPARE(EngineTestAccess::driveSources(r.engine).value(kId), QUrl("http://127.0.0.1:5001/Pixel%208/"));
    QCOMPARE(files->shown.last(), now);

    r.waitPasses(1);
    // At least two attempts on the old volume are expected, one made by the open and one by the
    // loop's pass. Both were refused, so the old and the new volume are listed side by side.
    QVERIFY(volumes->unmountCalls.count(old) >= 2);
    QCOMPARE(volumes->table.size(), 2);
    volumes->unmountCode = 0;
    QTRY_COMPARE_WITH_TIMEOUT(volumes->table.size(), 1, 6000);
    QCOMPARE(volumes->table.first().path, now);
    QCOMPARE(r.engine.driveRoots().value(kId), now);
    // The answer "{}" leaves this phone out in every pass, but the server on 5001 still runs, so
    // the loop must not touch the new volume.
    QVERIFY(!volumes->unmountCalls.contains(now));
  }

  // At quit the volumes this run mounted go, a mount in flight included once it is done; another
  // program's mount, or one left from an earlier run, stays. A volume that will not go, or an
  // unmount that hangs, holds the quit up for the limit at most.
  void atQuitThisRunsVolumesGo() {
    Rig r;
    r.server.json("POST", r.drivePath(), accessBody(5000));
    r.server.json("GET", "/admin/drive-changes", "{}");
    volumes->table.append({QStringLiteral("/elsewhere/other"), QUrl("http://127.0.0.1:5009/Pixel%208/"), {}});
    // This entry carries the application's own user name and must still survive the quit. What
    // goes is decided by what this run mounted, not by the user name.
    volumes->table.append({QStringLiteral("/elsewhere/earlier"), QUrl("http://127.0.0.1:4000/Pixel%208/"),
                           PhoneVolume::userName()});
    // The delay keeps the mount unfinished when the quit begins. The quit has to wait for it and
    // then unmount the result; finishing within 2.5 s shows that it did not simply run into its 3
    // s limit.
    volumes->delay = std::chrono::milliseconds(300);
    auto opening = r.engine.openPhoneVolume(r.device);
    QVERIFY(r.engine.mountingDevices().contains(kId));
    QElapsedTimer t;
    t.start();
    r.engine.unmountVolumesAtQuit(std::chrono::seconds(3));
    QVERIFY2(t.elapsed() < 2500, qPrintable(QString::number(t.elapsed())));
    awaitTask(std::move(opening));
    QCOMPARE(volumes->unmountCalls, QStringList{volumes->folderFor(QUrl("http://127.0.0.1:5000/"))});
    QCOMPARE(volumes->table.size(), 2);
    QVERIFY(r.engine.driveRoots().isEmpty());

    // Refused: it stays, and the quit goes on at once.
    r.server.json("POST", r.drivePath(), accessBody(5000));
    awaitTask(r.engine.openPhoneVolume(r.device));
    volumes->unmountCode = 16;
    t.restart();
    r.engine.unmountVolumesAtQuit(std::chrono::seconds(3));
    QVERIFY2(t.elapsed() < 2500, qPrintable(QString::number(t.elapsed())));
    // The two foreign entries plus this run's own volume, which refused to go. A refusal is an
    // answer, so the quit does not use up its limit waiting.
    QCOMPARE(volumes->table.size(), 3);

    // An unmount that does not answer: the quit waits for the limit, no longer.
    volumes->unmountCode = 0;
    volumes->delay = std::chrono::milliseconds(4000);
    t.restart();
    r.engine.unmountVolumesAtQuit(std::chrono::milliseconds(1000));
    // The unmount takes 4 s against a limit of 1 s. The lower bound shows that the quit really
    // waited, with 100 ms of slack for timers; the upper one shows that it gave up before the
    // unmount was done.
    QVERIFY2(t.elapsed() >= 900 && t.elapsed() < 3000, qPrintable(QString::number(t.elapsed())));
    // (Let the late unmount finish before the fakes go.)
    QTRY_COMPARE_WITH_TIMEOUT(volumes->table.size(), 2, 8000);
  }

  // Status 0 marks rows that the engine must refuse by itself, without sending a request. In the
  // other rows the phone passes the gate and the server refuses, so one request is expected.
  void gateAndEngineRefusals_data() {
    QTest::addColumn<bool>("available");
    QTest::addColumn<double>("seenAgo");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("shown");
    QTest::newRow("drive not available") << false << 0.0 << 0 << kWaiting;
    QTest::newRow("seen 18 s ago") << true << 18.0 << 0 << kWaiting;
    // At 17.9 s the phone is just inside the 18 s limit, so the request goes out and the server's
    // refusal is shown instead of the waiting text.
    QTest::newRow("no drive session (409)")
        << true << 17.9 << 409 << "请在 Android 岚舟中允许访问手机存储，并保持连接。";
    QTest::newRow("unknown device (404)") << true << 0.0 << 404 << "找不到任务或设备";
    QTest::newRow("bad name (400)") << true << 0.0 << 400 << "无效的传输请求";
  }
  void gateAndEngineRefusals() {
    QFETCH(bool, available);
    QFETCH(double, seenAgo);
    QFETCH(int, status);
    QFETCH(QString, shown);
    Rig r;
    if (!available) EngineTestAccess::setDriveAvailable(r.engine, {});
    r.clock.advance(seenAgo);
    if (status) {
      ScriptedAdminServer::Answer a;
      a.status = status;
      a.body = "{\"error\":\"" + shown.toUtf8() + "\"}\n";
      r.server.script("POST", r.drivePath(), a);
    }
    awaitTask(r.engine.openPhoneVolume(r.device));
    QCOMPARE(r.engine.error(), std::optional<QString>(shown));
    QCOMPARE(r.posts(), status ? 1 : 0);
    QVERIFY(volumes->mountCalls.isEmpty());
    QVERIFY(r.engine.mountingDevices().isEmpty());
  }

  void anIdNotOfTheEnginesFormNeverReachesARoute() {
    Rig r;
    Device odd = r.device;
    // Put into the drive route, this id would give /admin/drive/../finder-history/clear, which
    // resolves to /admin/finder-history/clear, quite another request. It is marked as available
    // below, so that the check of its form is what stops it and not the availability gate.
    odd.id = QStringLiteral("../finder-history/clear");
    EngineTestAccess::setDriveAvailable(r.engine, {odd.id});
    awaitTask(r.engine.openPhoneVolume(odd));
    QVERIFY(r.server.requests().isEmpty());
    QCOMPARE(r.engine.error(), std::optional<QString>(QStringLiteral("找不到任务或设备")));
  }

  void errorTextOnOpenAndEject() {
    Rig r;
    r.server.json("POST", r.drivePath(), accessBody(5000));
    r.server.json("GET", "/admin/drive-changes", "{}");
    // The file manager refuses: its text is shown.
    files->refusal = QStringLiteral("No folder window today");
    // The mount itself succeeded and only the showing failed, so the volume stays and the next
    // open can simply show it.
    awaitTask(r.engine.openPhoneVolume(r.device));
    QCOMPARE(r.engine.error(), std::optional<QString>(QStringLiteral("No folder window today")));
    // A successful open clears an earlier error.
    files->refusal.clear();
    awaitTask(r.engine.openPhoneVolume(r.device));
    QCOMPARE(r.engine.error(), std::nullopt);

    // A failed eject keeps the entries and says so; a successful one keeps an earlier error.
    volumes->unmountCode = 16;
    awaitTask(r.engine.ejectPhoneVolume(r.device));
    QCOMPARE(r.engine.error(), std::optional<QString>(kEjectFailed));
    QCOMPARE(r.engine.driveRoots().size(), 1);
    QCOMPARE(EngineTestAccess::driveSources(r.engine).size(), 1);
    volumes->unmountCode = 0;
    awaitTask(r.engine.ejectPhoneVolume(r.device));
    // The error is still the one from the failed eject: ejecting successfully does not clear it,
    // unlike a successful open.
    QCOMPARE(r.engine.error(), std::optional<QString>(kEjectFailed));
    QVERIFY(r.engine.driveRoots().isEmpty());
    QVERIFY(EngineTestAccess::driveSources(r.engine).isEmpty());
    QVERIFY(volumes->table.isEmpty());
  }

  void ejectWithoutAnEntryDoesNothing() {
    Rig r;
    r.server.json("POST", r.drivePath(), accessBody(5000));
    r.server.json("GET", "/admin/drive-changes", "{}");
    awaitTask(r.engine.ejectPhoneVolume(r.device));
    // Also while the first mount is still in flight.
    auto opening = r.engine.openPhoneVolume(r.device);
    // The phone gets its entry only when the mount is done, so this eject finds nothing to take
    // down. It must neither cancel the mount nor undo it afterwards.
    awaitTask(r.engine.ejectPhoneVolume(r.device));
    awaitTask(std::move(opening));
    QVERIFY(volumes->unmountCalls.isEmpty());
    QCOMPARE(r.engine.driveRoots().size(), 1);
  }

  // --- The refresh loop -----------------------------------------------------------------------------

  void refreshesWhenTheCounterMovesOrTheIntervalPasses() {
    // Ten seconds instead of the default 30. The interval is measured on the test clock, which
    // moves only by advance(), while the passes themselves run in real time.
    QSettings().setValue(FinderRefresh::intervalKey(), 10);
    Rig r;
    r.server.json("POST", r.drivePath(), accessBody(5000));
    r.server.json("GET", "/admin/drive-changes", ("{\"" + kId + "\":1}").toUtf8());
    awaitTask(r.engine.openPhoneVolume(r.device));
    const QString path = r.engine.driveRoots().value(kId);

    r.waitPasses(1);  // the first pass after a mount refreshes it
    QCOMPARE(files->refreshed, QStringList{path});
    r.clock.advance(9);
    r.waitPasses(1);  // same counter, 9 s: not yet
    QCOMPARE(files->refreshed.size(), 1);
    r.clock.advance(1);
    // 9 s + 1 s reaches the interval of 10 s exactly, so the bound is inclusive. The counter is
    // still 1, which leaves the elapsed time as the only reason to refresh.
    r.waitPasses(1);  // 10 s: due
    QCOMPARE(files->refreshed.size(), 2);

    r.server.json("GET", "/admin/drive-changes", ("{\"" + kId + "\":2}").toUtf8());
    // The test clock has not moved since the last refresh, so only the step from 1 to 2 can cause
    // this one. The second pass sees 2 again and must not add another.
    r.waitPasses(2);  // the counter moved: refreshed at once
    QCOMPARE(files->refreshed.size(), 3);

    // Missing from an answer (session not seen lately): forgotten, so refreshed when it is back.
    r.server.json("GET", "/admin/drive-changes", "{}");
    r.server.json("GET", "/admin/drive-changes", ("{\"" + kId + "\":2}").toUtf8());
    // The passes read "{}", then 2, then 2 again. The counter equals the last one seen before the
    // gap, so the fourth refresh happens only because the missing answer erased it.
    r.waitPasses(3);
    QCOMPARE(files->refreshed.size(), 4);
    QVERIFY(!files->overlapped);
  }

  void aVolumeUnmountedElsewhereIsDroppedAndTheLoopEnds() {
    Rig r;
    r.server.json("POST", r.drivePath(), accessBody(5000));
    r.server.json("GET", "/admin/drive-changes", ("{\"" + kId + "\":1}").toUtf8());
    awaitTask(r.engine.openPhoneVolume(r.device));
    r.waitPasses(1);
    QVERIFY(EngineTestAccess::hasFinderRefresh(r.engine));

    // The volume leaves the list without an unmount call, as when it is ejected outside the
    // application. The next pass drops the entries and signals once; the pass after that finds no
    // volumes and ends the loop.
    volumes->drop(r.engine.driveRoots().value(kId));
    QSignalSpy roots(&r.engine, &Engine::driveRootsChanged);
    r.waitPasses(1);
    QVERIFY(r.engine.driveRoots().isEmpty());
    QCOMPARE(roots.count(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!EngineTestAccess::hasFinderRefresh(r.engine), 3000);
    const qsizetype passes = r.passes();

    // A later mount starts a new loop, whose first pass refreshes.
    awaitTask(r.engine.openPhoneVolume(r.device));
    QVERIFY(EngineTestAccess::hasFinderRefresh(r.engine));
    r.waitPasses(1);
    // Exactly one more pass shows that a single loop is running and that the old one did not carry
    // on beside it. The counter is still 1, so the second refresh proves that the new loop starts
    // without the old loop's memory.
    QCOMPARE(r.passes(), passes + 1);
    QCOMPARE(files->refreshed.size(), 2);
  }

  // A phone missing from the answer has no mounted session: its volume goes once its server has
  // ended (the session restarted), and stays while the server runs (the phone was only quiet).
  void aVolumeWhoseServerEndedIsUnmounted() {
    Rig r;
    r.server.json("POST", r.drivePath(), accessBody(5000));
    r.server.json("POST", r.drivePath(), accessBody(5001));
    r.server.json("GET", "/admin/drive-changes", "{}");
    awaitTask(r.engine.openPhoneVolume(r.device));
    const QString old = volumes->folderFor(QUrl("http://127.0.0.1:5000/"));
    // Two passes without the phone in the answer change nothing while its server still runs.
    // Absence alone is not enough to unmount; the ended server below is what decides it.
    r.waitPasses(2);
    QCOMPARE(r.engine.driveRoots().value(kId), old);
    QVERIFY(volumes->unmountCalls.isEmpty());

    volumes->endedPorts.insert(5000);
    QTRY_COMPARE_WITH_TIMEOUT(volumes->unmountCalls, QStringList{old}, 6000);
    QTRY_VERIFY(r.engine.driveRoots().isEmpty());
    QVERIFY(!EngineTestAccess::driveSources(r.engine).contains(kId));
    // The next open mounts the new server, with nothing more to eject.
    awaitTask(r.engine.openPhoneVolume(r.device));
    QCOMPARE(r.engine.error(), std::nullopt);
    QCOMPARE(r.engine.driveRoots().value(kId), volumes->folderFor(QUrl("http://127.0.0.1:5001/")));
    // Still the single unmount made by the loop: the entries were already gone, so the open had no
    // old volume to eject.
    QCOMPARE(volumes->unmountCalls.size(), 1);
  }

  void withTheEngineStoppedPassesAreSkipped() {
    Rig r;
    r.server.json("POST", r.drivePath(), accessBody(5000));
    awaitTask(r.engine.openPhoneVolume(r.device));
    EngineTestAccess::setStartup(r.engine, std::nullopt);
    // Long enough for two wake-ups of the loop, 2 s apart. Without startup data it must send
    // nothing and refresh nothing, but it keeps the volume and goes on running, ready for the
    // engine to come back.
    QTest::qWait(4500);
    QVERIFY(r.server.requestsTo("/admin/drive-changes").isEmpty());
    QVERIFY(files->refreshed.isEmpty());
    QCOMPARE(r.engine.driveRoots().size(), 1);
    QVERIFY(EngineTestAccess::hasFinderRefresh(r.engine));
    // Ejecting the last volume ends the loop at its next pass.
    awaitTask(r.engine.ejectPhoneVolume(r.device));
    QTRY_VERIFY_WITH_TIMEOUT(!EngineTestAccess::hasFinderRefresh(r.engine), 3000);
  }

  void theLoopHoldsTheEngineWeakly() {
    // The rig lives on the heap so that the engine can be destroyed in the middle of the test,
    // while its loop is still sleeping.
    auto r = std::make_unique<Rig>();
    r->server.json("POST", r->drivePath(), accessBody(5000));
    r->server.json("GET", "/admin/drive-changes", "{}");
    awaitTask(r->engine.openPhoneVolume(r->device));
    r.reset();
    // The wait outlasts the loop's 2 s pause, so the wake-up happens within this test. There is
    // nothing to compare: touching the destroyed engine would show as a crash or a memory
    // checker's report.
    QTest::qWait(2500);  // the loop wakes, finds no engine and ends without touching it
  }
};

// Runs on a QCoreApplication, which supplies the event loop that tasks, timers and sockets need,
// without requiring a display.
QTEST_GUILESS_MAIN(PhoneVolumeTest)
#include "phone_volume_test.moc"
