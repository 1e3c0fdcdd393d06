// The start-up checks: which running copy counts as an older instance, what marks the installer
// image, which installed copy is opened instead, and the real program handing over to an older
// instance or to the holder of the lock.
#include "app/update/launch_location.hpp"
#include "platform/single_instance.hpp"
#include "tests/support/squashfs_fixture.hpp"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>
#include <csignal>

using ostrane::platform::Bundle;
using ostrane::platform::RunningApplication;

namespace {

const QString bundleID = QStringLiteral("com.kestrova.ostrane.mac");

void writeBundle(const QString& app, const QString& version, const QString& identifier = bundleID,
                 const QString& program = {}) {
  QVERIFY(QDir().mkpath(app + "/Contents/bin"));
  QJsonObject info{{"CFBundleExecutable", "Ostrane"}};
  if (!identifier.isEmpty()) info["CFBundleIdentifier"] = identifier;
  if (!version.isEmpty()) info["CFBundleShortVersionString"] = version;
  QFile file(app + "/Contents/Info.json");
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(QJsonDocument(info).toJson(QJsonDocument::Compact));
  file.close();
  if (!program.isEmpty()) {
    QFile::remove(app + "/Contents/bin/Ostrane");
    QVERIFY(QFile::copy(program, app + "/Contents/bin/Ostrane"));
  }
}

RunningApplication instance(pid_t pid, std::optional<QDateTime> launched) {
  RunningApplication app;
  app.pid = pid;
  app.launchDate = launched;
  return app;
}

QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

class LaunchLocationTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  QString systemApps;
  QString userApps;

 private slots:
  void initTestCase() {
    systemApps = dir.filePath("opt");
    userApps = dir.filePath("home-apps");
    QDir().mkpath(systemApps);
    QDir().mkpath(userApps);
    qputenv("OSTRANE_TEST_SYSTEM_APPLICATIONS", QFile::encodeName(systemApps));
    qputenv("OSTRANE_TEST_USER_APPLICATIONS", QFile::encodeName(userApps));
  }

  void firstOlderInstance() {
    const QDateTime t = QDateTime::fromSecsSinceEpoch(1'800'000'000);
    const pid_t self = 500;
    // Equal dates: the lower process id is the older one.
    QCOMPARE(LaunchLocation::firstOlder({instance(400, t)}, self, t)->pid, 400);
    QVERIFY(!LaunchLocation::firstOlder({instance(600, t)}, self, t));
    // A later instance never counts; the first older one in list order wins, not the oldest.
    QVERIFY(!LaunchLocation::firstOlder({instance(100, t.addMSecs(1))}, self, t));
    QCOMPARE(LaunchLocation::firstOlder(
                 {instance(100, t.addMSecs(1)), instance(700, t.addSecs(-1)), instance(800, t.addSecs(-60))},
                 self, t)
                 ->pid,
             700);
    // No launch date: another instance counts as older, this process as the newest.
    QCOMPARE(LaunchLocation::firstOlder({instance(900, std::nullopt)}, self, t)->pid, 900);
    QCOMPARE(LaunchLocation::firstOlder({instance(900, t.addSecs(60))}, self, std::nullopt)->pid, 900);
    QVERIFY(!LaunchLocation::firstOlder({}, self, t));
  }

  void versionsCompareDigitRunsAsNumbers_data() {
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("order");
    QTest::newRow("1.10.0 > 1.9.0") << "1.10.0"
                                    << "1.9.0" << 1;
    QTest::newRow("equal") << "2.0.1"
                           << "2.0.1" << 0;
    QTest::newRow("leading zeros") << "1.02.0"
                                   << "1.2.0" << 0;
    QTest::newRow("longer is higher") << "1.2"
                                      << "1.2.1" << -1;
    QTest::newRow("big numbers") << "1.99999999999999999999"
                                 << "1.100000000000000000000" << -1;
  }

  void versionsCompareDigitRunsAsNumbers() {
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, order);
    QCOMPARE(LaunchLocation::compareVersions(a, b), order);
    QCOMPARE(LaunchLocation::compareVersions(b, a), -order);
  }

  void installedCopyToOpen_data() {
    QTest::addColumn<QString>("systemCopy");  // "version[/identifier]", or empty for none
    QTest::addColumn<QString>("userCopy");
    QTest::addColumn<QString>("opened");  // "system", "user" or ""
    QTest::newRow("newer by number") << "1.10.0"
                                     << ""
                                     << "system";
    QTest::newRow("the same version") << "1.9.0"
                                      << ""
                                      << "system";
    QTest::newRow("older") << "1.8.9"
                           << ""
                           << "";
    QTest::newRow("another identifier") << "2.0.0/com.example.other"
                                        << ""
                                        << "";
    QTest::newRow("no version") << "/"
                                << ""
                                << "";
    QTest::newRow("user copy when the system one is older") << "1.0.0"
                                                            << "1.9.0"
                                                            << "user";
    QTest::newRow("both qualify: system first") << "1.9.0"
                                                << "1.9.0"
                                                << "system";
  }

  void installedCopyToOpen() {
    QFETCH(QString, systemCopy);
    QFETCH(QString, userCopy);
    QFETCH(QString, opened);
    for (const QString& folder : {systemApps, userApps}) QDir(folder + "/Ostrane.app").removeRecursively();
    auto place = [](const QString& folder, const QString& copy) {
      if (copy.isEmpty()) return;
      const QString version = copy.section('/', 0, 0);
      const QString identifier = copy.contains('/') ? copy.section('/', 1) : bundleID;
      writeBundle(folder + "/Ostrane.app", version, identifier.isEmpty() ? bundleID : identifier);
    };
    place(systemApps, systemCopy);
    place(userApps, userCopy);
    writeBundle(dir.filePath("image/Ostrane.app"), "1.9.0");
    const auto running = Bundle::open(dir.filePath("image/Ostrane.app"));
    QVERIFY(running);
    const auto copy = LaunchLocation::installedCopy(*running);
    const QString expected = opened.isEmpty()                    ? QString()
                             : opened == QLatin1String("system") ? systemApps + "/Ostrane.app"
                                                                 : userApps + "/Ostrane.app";
    QCOMPARE(copy.value_or(QString()), expected);
  }

  // Read-only volumes come from squashfs images mounted with squashfuse.
  void installerImageIsTheRootOfAReadOnlyVolumeWithTheLink() {
    if (!ostrane::testing::fuseUsable()) QSKIP("/dev/fuse is unusable here");
    const QString tree = dir.filePath("tree");
    writeBundle(tree + "/Ostrane.app", "1.0.0");
    writeBundle(tree + "/sub/Ostrane.app", "1.0.0");
    QVERIFY(QFile::link(systemApps, tree + "/Applications"));
    QVERIFY(QFile::link(systemApps, tree + "/sub/Applications"));
    const QString slashTree = dir.filePath("slash");
    writeBundle(slashTree + "/Ostrane.app", "1.0.0");
    QVERIFY(QFile::link(systemApps + "/", slashTree + "/Applications"));
    QVERIFY(ostrane::testing::makeSquashfs(tree, dir.filePath("image.sqfs")));
    QVERIFY(ostrane::testing::makeSquashfs(slashTree, dir.filePath("slash.sqfs")));
    ostrane::testing::ReadOnlyMount mount(dir.filePath("image.sqfs"), dir.filePath("mnt"));
    ostrane::testing::ReadOnlyMount slash(dir.filePath("slash.sqfs"), dir.filePath("mnt-slash"));
    QVERIFY(mount.mounted() && slash.mounted());

    QVERIFY(LaunchLocation::installationRequired(dir.filePath("mnt/Ostrane.app")));
    // Not at the volume's root.
    QVERIFY(!LaunchLocation::installationRequired(dir.filePath("mnt/sub/Ostrane.app")));
    // The link's text must be exactly the applications folder.
    QVERIFY(!LaunchLocation::installationRequired(dir.filePath("mnt-slash/Ostrane.app")));
    // The same layout on a writable volume.
    QVERIFY(!LaunchLocation::installationRequired(tree + "/Ostrane.app"));

    // "打开访达" shows the image the running copy came from, or the first mounted one.
    const auto onImage = Bundle::open(dir.filePath("mnt/Ostrane.app"));
    QCOMPARE(LaunchLocation::installerWindowFolder(*onImage), dir.filePath("mnt"));
    writeBundle(dir.filePath("plain/Ostrane.app"), "1.0.0");
    const auto elsewhere = Bundle::open(dir.filePath("plain/Ostrane.app"));
    QCOMPARE(LaunchLocation::installerWindowFolder(*elsewhere), dir.filePath("mnt"));

    // A running copy on the image is no other instance; one elsewhere is, and so is one whose
    // bundle is unknown. Another executable name, an ended process or this process is not.
    QProcess sleeper;
    sleeper.start("/bin/sleep", {"30"});
    QVERIFY(sleeper.waitForStarted());
    auto running = ostrane::platform::runningApplication(pid_t(sleeper.processId()));
    QVERIFY(running);
    running->executableName = "Ostrane";
    auto fromImage = *running;
    fromImage.bundlePath = dir.filePath("mnt/Ostrane.app");
    auto installed = *running;
    installed.bundlePath = tree + "/Ostrane.app";
    auto unknown = *running;
    unknown.bundlePath.clear();
    auto otherName = *running;
    otherName.executableName = "ostrane-engine";
    auto self = *ostrane::platform::runningApplication(::getpid());
    self.executableName = "Ostrane";
    const auto others = LaunchLocation::otherInstances({fromImage, installed, unknown, otherName, self},
                                                       ::getpid(), QStringLiteral("Ostrane"));
    QCOMPARE(int(others.size()), 2);
    QCOMPARE(others[0].bundlePath, installed.bundlePath);
    QVERIFY(others[1].bundlePath.isEmpty());
    sleeper.kill();
    sleeper.waitForFinished();
    QVERIFY(LaunchLocation::otherInstances({installed}, ::getpid(), QStringLiteral("Ostrane")).empty());

    // No image mounted: the system applications folder.
    const auto otherProduct = Bundle::open(dir.filePath("mnt-slash/Ostrane.app"));
    QVERIFY(otherProduct);
    mount.unmount();
    QCOMPARE(LaunchLocation::installerWindowFolder(*otherProduct), systemApps);
  }

  // The real program started while an older instance of this product runs: it brings that one to
  // the front and ends with 0; while only the lock is held it ends without activating anything.
  void theProgramHandsOver() {
    const QString log = dir.filePath("instances.log");
    qputenv("OSTRANE_FIXTURE_LOG", QFile::encodeName(log));
    const QString program = qEnvironmentVariable("OSTRANE_PROGRAM");
    auto runProgram = [&] {
      QProcess second;
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert("QT_QPA_PLATFORM", "offscreen");
      second.setProcessEnvironment(env);
      second.start(program);
      if (!second.waitForFinished(20000)) {
        second.kill();
        second.waitForFinished();
        return -1;
      }
      return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -2;
    };

    auto [result, lock] = ostrane::platform::InstanceLock::tryAcquire(LaunchLocation::lockPath());
    QCOMPARE(result, ostrane::platform::InstanceLock::Result::acquired);
    // Exclusive, also against another open file of the same process.
    QCOMPARE(ostrane::platform::InstanceLock::tryAcquire(LaunchLocation::lockPath()).first,
             ostrane::platform::InstanceLock::Result::held);
    QCOMPARE(runProgram(), 0);
    QCOMPARE(readAll(log), QByteArray());

    // An older instance of the product: a stand-in that records what it is asked.
    const QString older = dir.filePath("older/Ostrane.app");
    writeBundle(older, "1.0.0", bundleID, qEnvironmentVariable("OSTRANE_FIXTURE_APP"));
    QProcess first;
    first.start(older + "/Contents/bin/Ostrane");
    QVERIFY(first.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(readAll(log).contains("started"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(
        ostrane::platform::runningApplication(pid_t(first.processId()))->finishedLaunching(), 10000);
    lock.reset();  // the older instance hands over even without the lock held
    QCOMPARE(runProgram(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(readAll(log).contains(QByteArray::number(first.processId()) + " activate"),
                             5000);
    ::kill(pid_t(first.processId()), SIGTERM);
    QVERIFY(first.waitForFinished(10000));
  }
};

QTEST_GUILESS_MAIN(LaunchLocationTest)
#include "launch_location_test.moc"
