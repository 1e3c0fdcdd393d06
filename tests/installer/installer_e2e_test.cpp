// The installer end to end: signed test bundles of a small stand-in application, a squashfs image
// and a signed release, with ostrane-update run from inside the installed bundle against a running
// old version.
#include "app/update/install_journal.hpp"
#include "platform/code_identity.hpp"
#include "platform/control_socket.hpp"
#include "platform/crypto.hpp"
#include "platform/launcher.hpp"
#include "platform/mount_table.hpp"
#include "platform/placed_file.hpp"
#include "platform/running_applications.hpp"
#include "platform/single_instance.hpp"

#include "tests/support/squashfs_fixture.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>

using namespace ostrane::platform;
using ostrane::testing::ReadOnlyMount;

namespace {

const QString bundleID = QStringLiteral("com.kestrova.ostrane.mac");
const QString host = QStringLiteral("updates.test");
const QString notConfirmed =
    QStringLiteral("macOS 未确认新版岚舟已启动。若系统要求验证，请在「系统设置 → 隐私与安全性」查看提示。");
const QString restored = QStringLiteral(" 已恢复原版本。可在设置中重新检查更新。");
const QString replaceFailed = QStringLiteral("无法替换岚舟，请检查安装位置的写入权限后重试。");

void put(const QString& path, const QByteArray& bytes, QFile::Permissions permissions = {}) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
  file.close();
  if (permissions) QVERIFY(file.setPermissions(permissions));
}

QByteArray read(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString versionAt(const QString& bundle) {
  return QJsonDocument::fromJson(read(bundle + "/Contents/Info.json"))["CFBundleShortVersionString"]
      .toString();
}

struct BundleSpec {
  QString version;
  QByteArray behaviour;      // "silent": never opens its control socket
  bool tamper = false;       // one byte changed after signing
  bool otherSigner = false;  // signed by a key of another maker
  QString identifier = bundleID;
};

// UnlistedEntry: a large sparse file the bundle's signed list does not name. EntryBeside: a large
// sparse file at the image's top, beside the bundle.
enum class ImageKind { Bundle, NotAnImage, NoApplication, ChangedAfterRelease, UnlistedEntry, EntryBeside };

// What a file the installer writes reads as (links refused): empty when it is missing or unusable.
QString receiptMessage(const QString& updates) {
  const auto bytes = readPlacedFile(updates + "/install-result.json");
  return bytes ? QJsonDocument::fromJson(*bytes)["message"].toString() : QString();
}

// Puts something other than a fresh receipt where the installer writes one: a folder, a FIFO, a
// link to a FIFO or to an older receipt, or an older receipt itself.
void placeAtReceipt(const QString& scratch, const QString& updates, const QString& kind) {
  const QString path = updates + "/install-result.json";
  const QByteArray older = R"({"message":"earlier","archiveName":"Ostrane-0.9.0-mac.dmg"})";
  if (kind == "folder") put(path + "/inside", older);
  else if (kind == "FIFO") QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
  else if (kind == "older receipt") put(path, older);
  else if (kind == "link to a FIFO") {
    QCOMPARE(::mkfifo(QFile::encodeName(scratch + "/special").constData(), 0600), 0);
    QVERIFY(QFile::link(scratch + "/special", path));
  } else if (kind == "link to an older receipt") {
    put(scratch + "/older.json", older);
    QVERIFY(QFile::link(scratch + "/older.json", path));
  }
}

// The receipt of the swap back from 1.0.1: a plain file, whatever was at its name before.
void checkRollbackReceipt(const QString& updates) {
  const auto bytes = readPlacedFile(updates + "/install-result.json");
  QVERIFY2(bytes, bytes ? "" : qPrintable(bytes.error().describe("install-result.json")));
  const auto receipt = QJsonDocument::fromJson(*bytes).object();
  QCOMPARE(receipt["message"].toString(), notConfirmed + restored);
  QCOMPARE(receipt["archiveName"].toString(), QStringLiteral("Ostrane-1.0.1-mac.dmg"));
}

class Harness {
 public:
  Harness()
      : codeKey(*Ed25519Key::generate()),
        otherKey(*Ed25519Key::generate()),
        updateKey(*Ed25519Key::generate()) {
    apps = dir.filePath("apps");
    systemApps = dir.filePath("opt");
    updates = qEnvironmentVariable("XDG_CACHE_HOME") + "/com.kestrova.ostrane.mac/updates";
    log = dir.filePath("app.log");
    QDir().mkpath(apps);
    QDir().mkpath(systemApps);
    QDir(updates).removeRecursively();
    QDir().mkpath(updates);
    qputenv("OSTRANE_FIXTURE_LOG", QFile::encodeName(log));
    qputenv("OSTRANE_TEST_UPDATE_HOST", host.toUtf8());
    qputenv("OSTRANE_TEST_UPDATE_PUBKEY", updateKey.publicKey().toBase64());
    qputenv("OSTRANE_TEST_SYSTEM_APPLICATIONS", QFile::encodeName(systemApps));
    qputenv("OSTRANE_TEST_INSTALLER_WAIT_FACTOR", "0.1");
  }
  ~Harness() {
    endStartedPrograms();
    for (QProcess* process : old) {
      process->kill();
      process->waitForFinished();
      delete process;
    }
    qunsetenv("OSTRANE_TEST_IMAGE_EXTRACT");
    QDir(updates).removeRecursively();
    // An installer killed while its image was mounted leaves the mount to the next run; when a test
    // stops before that run, the mount is undone here (only those below this test's own folder).
    for (const QString& point : mountPoints())
      if (point.startsWith(dir.path() + "/") && !point.startsWith(dir.filePath("readonly")))
        ostrane::testing::runQuietly("/usr/bin/fusermount3", {"-u", "-z", point});
  }

  // A signed bundle at folder/Ostrane.app.
  QString makeBundle(const QString& folder, const BundleSpec& spec) {
    const QString app = folder + "/Ostrane.app";
    const auto exec = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                      QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    put(app + "/Contents/Info.json", QJsonDocument(QJsonObject{{"CFBundleIdentifier", spec.identifier},
                                                               {"CFBundleShortVersionString", spec.version},
                                                               {"CFBundleExecutable", "Ostrane"}})
                                         .toJson(QJsonDocument::Compact));
    QDir().mkpath(app + "/Contents/bin");
    if (!QFile::copy(qEnvironmentVariable("OSTRANE_FIXTURE_APP"), app + "/Contents/bin/Ostrane") ||
        !QFile::copy(qEnvironmentVariable("OSTRANE_INSTALLER"), app + "/Contents/bin/ostrane-update"))
      return {};
    put(app + "/Contents/bin/ostrane-engine", "#!/bin/sh\nexit 0\n", exec);
    put(app + "/Contents/Resources/behaviour", spec.behaviour + "\n");
    if (!signBundle(app, spec.otherSigner ? otherKey : codeKey)) return {};
    if (spec.tamper) put(app + "/Contents/Resources/behaviour", spec.behaviour + "!");
    return app;
  }

  // The installer image of a bundle in the updates folder, and its request file (signed unless
  // told otherwise, named by a UUID in requestFolder, the updates folder by default).
  void makeRelease(const BundleSpec& spec, const QString& releaseVersion, ImageKind kind = ImageKind::Bundle,
                   bool sign = true, QString requestFolder = {}, QString requestName = {}) {
    const QString root = dir.filePath("image-" + QUuid::createUuid().toString(QUuid::WithoutBraces));
    if (kind == ImageKind::NoApplication) put(root + "/Other.app/Contents/Info.json", "{}");
    else QVERIFY(!makeBundle(root, spec).isEmpty());
    if (kind == ImageKind::UnlistedEntry) {
      QFile extra(root + "/Ostrane.app/Contents/Resources/extra");
      QVERIFY(extra.open(QIODevice::WriteOnly) && extra.resize(qint64(256) << 20));
    }
    if (kind == ImageKind::EntryBeside) {
      QFile extra(root + "/extra");
      QVERIFY(extra.open(QIODevice::WriteOnly) && extra.resize(qint64(256) << 20));
    }
    QVERIFY(QFile::link(systemApps, root + "/Applications"));
    image = updates + "/Ostrane-" + releaseVersion + "-mac.dmg";
    if (kind == ImageKind::NotAnImage) put(image, QByteArray(4096, 'x'));
    else QVERIFY(ostrane::testing::makeSquashfs(root, image, imageOptions));
    QByteArray bytes = read(image);
    const QString sha =
        QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    const QByteArray signedText = "Ostrane macOS update v1\n" + releaseVersion.toUtf8() + "\n" +
                                  QByteArray::number(bytes.size()) + "\n" + sha.toUtf8() + "\n";
    const QString name = "Ostrane-" + releaseVersion + "-mac.dmg";
    QJsonObject asset{{"platform", "macos"},
                      {"name", name},
                      {"size", bytes.size()},
                      {"url", "https://" + host + "/ostrane/releases/" + releaseVersion + "/" + name},
                      {"sha256", sha}};
    if (sign) asset["updateSignature"] = QString::fromLatin1(updateKey.sign(signedText).toBase64());
    if (kind == ImageKind::ChangedAfterRelease) {
      bytes[bytes.size() - 1] = char(bytes.back() ^ 1);
      put(image, bytes);
    }
    request = (requestFolder.isEmpty() ? updates : requestFolder) + "/" +
              (requestName.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + ".json"
                                     : requestName);
    put(request, QJsonDocument(QJsonObject{{"version", releaseVersion}, {"asset", asset}}).toJson());
  }

  // Process ids of the copies of a version the fixture log says were started, in order.
  QList<pid_t> startedPids(const QByteArray& version) {
    QList<pid_t> pids;
    for (const QByteArray& line : read(log).split('\n'))
      if (line.endsWith(" started " + version)) pids.append(pid_t(line.split(' ').first().toInt()));
    return pids;
  }

  // Starts the old version and waits until it has finished launching.
  QProcess* startOld(const QString& bundle) {
    auto* process = new QProcess;
    old.push_back(process);
    process->start(bundle + "/Contents/bin/Ostrane", {});
    if (!process->waitForStarted()) return nullptr;
    const pid_t pid = pid_t(process->processId());
    for (int i = 0; i < 100 && !controlSocketAccepts(pid); ++i) QTest::qWait(50);
    return controlSocketAccepts(pid) ? process : nullptr;
  }

  void runInstaller(const QString& current, const QString& pid, const QString& program = {}) {
    installer.start(program.isEmpty() ? current + "/Contents/bin/ostrane-update" : program,
                    {current, image, request, pid});
    QVERIFY(installer.waitForStarted());
  }

  // The old version at `current` running, and the installer (with the environment given to
  // `installer`) started against it and past "ready": the old version's process, or nullptr.
  QProcess* installerReady(const QString& current) {
    QProcess* process = startOld(current);
    if (!process) return nullptr;
    installer.start(current + "/Contents/bin/ostrane-update",
                    {current, image, request, QString::number(process->processId())});
    if (!installer.waitForStarted() || firstLine() != QLatin1String("ready")) return nullptr;
    return process;
  }

  // The application quits, as it does once it has read "ready".
  static bool quit(QProcess* app) {
    return sendControlLine(pid_t(app->processId()), "terminate") && app->waitForFinished(10000);
  }

  // The installer started next is killed at that step.
  void killInstallerAt(const QString& step) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("OSTRANE_TEST_INSTALLER_KILL_AT", step);
    installer.setProcessEnvironment(environment);
  }

  // What an installer does first, the recovery, its request long gone.
  bool runRecovery(const QString& current) {
    QProcess next;
    next.start(qEnvironmentVariable("OSTRANE_INSTALLER"),
               {current, image, dir.filePath("missing.json"), "99999"});
    return next.waitForFinished(120000);
  }

  // A version runs from `bundle` again, started afresh (not the process that quit).
  bool runsAgain(const QString& bundle, pid_t quit) {
    const auto app = waitForInstanceAt(bundle);
    return app && app->pid != quit;
  }

  QString firstLine() {
    for (int i = 0; i < 600 && !installer.canReadLine() && installer.state() == QProcess::Running; ++i)
      installer.waitForReadyRead(100);
    return QString::fromUtf8(installer.readLine()).chopped(0).trimmed();
  }

  int finish() {
    if (!installer.waitForFinished(120000)) return -100;
    return installer.exitStatus() == QProcess::NormalExit ? installer.exitCode() : -99;
  }

  // A finished-launching instance running from bundle, other than the given process.
  std::optional<RunningApplication> instanceAt(const QString& bundle) {
    for (const auto& app : runningApplications(bundleID))
      if (app.bundlePath == bundle && app.finishedLaunching()) return app;
    return std::nullopt;
  }

  std::optional<RunningApplication> waitForInstanceAt(const QString& bundle) {
    for (int i = 0; i < 200; ++i) {
      if (auto app = instanceAt(bundle)) return app;
      QTest::qWait(50);
    }
    return std::nullopt;
  }

  QStringList workingFolders(const QString& folder) {
    return QDir(folder).entryList({".ostrane-update-*"}, QDir::AllEntries | QDir::Hidden);
  }

  // Version 1.0.0 on a read-only volume (mounted until the harness ends); empty when it fails.
  QString readOnlyCopy() {
    const QString source = dir.filePath("readonly-src");
    if (makeBundle(source, {"1.0.0", "", false, false}).isEmpty() ||
        !ostrane::testing::makeSquashfs(source, dir.filePath("readonly.img")))
      return {};
    readOnly = std::make_unique<ReadOnlyMount>(dir.filePath("readonly.img"), dir.filePath("readonly"));
    return readOnly->mounted() ? dir.filePath("readonly/Ostrane.app") : QString();
  }

  // Ends every copy the installer started and waits until none runs any more, so that the volume
  // they ran from can be unmounted. They are not our children: a zombie counts as gone.
  void endStartedPrograms() {
    const QList<pid_t> pids = startedPids();
    const QByteArray ownLog = QFile::encodeName(log);
    const auto stillRunning = [&](pid_t pid) { return running(pid, ownLog); };
    for (int sig : {SIGTERM, SIGKILL}) {
      // Only our own copies: the id of one that ended may already be another program's.
      for (pid_t pid : pids)
        if (stillRunning(pid)) ::kill(pid, sig);
      for (int i = 0; i < 300 && std::ranges::any_of(pids, stillRunning); ++i) QTest::qWait(50);
    }
  }

  // Whether a copy started for the harness whose log is `fixtureLog` (the current one by default)
  // still runs. Process ids come around again quickly on a busy machine, so the id alone could name
  // another program by the time it is looked at: the copy is known by the log its environment names.
  static bool running(pid_t pid, const QByteArray& fixtureLog = qgetenv("OSTRANE_FIXTURE_LOG")) {
    if (::kill(pid, 0) != 0) return false;
    const QByteArray stat = read(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    if (close >= 0 && stat.mid(close + 2, 1) == "Z") return false;
    return read(QStringLiteral("/proc/%1/environ").arg(pid))
        .split('\0')
        .contains("OSTRANE_FIXTURE_LOG=" + fixtureLog);
  }

  QList<pid_t> startedPids() {
    QList<pid_t> pids;
    for (const QByteArray& line : read(log).split('\n'))
      if (line.contains(" started ")) pids.append(pid_t(line.split(' ').first().toInt()));
    return pids;
  }

  QTemporaryDir dir;
  Ed25519Key codeKey, otherKey, updateKey;
  QString apps, systemApps, updates, log, image, request;
  QStringList imageOptions;  // for mksquashfs
  QProcess installer;
  std::vector<QProcess*> old;
  std::unique_ptr<ReadOnlyMount> readOnly;  // unmounted before the folder holding it goes
};

}  // namespace

class InstallerEndToEndTest : public QObject {
  Q_OBJECT
 private slots:
  // Entry beside the bundle: only the bundle comes out of the image; the installer may write no
  // file larger than 64 MiB, so a 256 MiB entry beside it must never be written.
  void installsInPlace_data() {
    QTest::addColumn<bool>("extract");
    QTest::addColumn<bool>("entryBeside");
    QTest::newRow("mounted image") << false << false;
    QTest::newRow("extracted image") << true << false;
    QTest::newRow("extracted image, large entry beside the bundle") << true << true;
  }
  void installsInPlace() {
    QFETCH(bool, extract);
    QFETCH(bool, entryBeside);
    if (!extract && !ostrane::testing::fuseUsable())
      QSKIP("/dev/fuse is not usable here: the mounted-image path cannot run");
    Harness h;
    if (extract) qputenv("OSTRANE_TEST_IMAGE_EXTRACT", "1");
    const QString current = h.makeBundle(h.apps, {"1.0.0", "", false, false});
    h.makeRelease({"1.0.1", "", false, false}, "1.0.1",
                  entryBeside ? ImageKind::EntryBeside : ImageKind::Bundle);
    if (entryBeside) {
      h.installer.setChildProcessModifier([] {
        const rlimit limit{rlim_t(64) << 20, rlim_t(64) << 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      });
    }
    QProcess* old = h.startOld(current);
    QVERIFY(old);
    if (extract) {
      // Relative paths count from the installer's folder; "." and a trailing "/" are tidied.
      h.installer.setWorkingDirectory(h.dir.path());
      h.installer.start(current + "/Contents/bin/ostrane-update",
                        {"./apps/./Ostrane.app/", QDir(h.dir.path()).relativeFilePath(h.image),
                         QDir(h.dir.path()).relativeFilePath(h.request), QString::number(old->processId())});
      QVERIFY(h.installer.waitForStarted());
    } else {
      h.runInstaller(current, QString::number(old->processId()));
    }
    QCOMPARE(h.firstLine(), QStringLiteral("ready"));
    // The application quits once it has read "ready".
    QVERIFY(sendControlLine(pid_t(old->processId()), "terminate"));
    QVERIFY(old->waitForFinished(10000));

    QCOMPARE(h.finish(), 0);
    QCOMPARE(h.installer.readAll(), QByteArray());
    QCOMPARE(versionAt(current), QStringLiteral("1.0.1"));
    const auto running = h.waitForInstanceAt(current);
    QVERIFY(running);
    QCOMPARE(runningCodeHash(running->pid), codeDirectoryHash(current));
    QVERIFY(verifyBundle(current));
    QCOMPARE(h.workingFolders(h.apps), QStringList());
    QVERIFY(!QFile::exists(h.image));
    QVERIFY(!QFile::exists(h.request));
    QVERIFY(!QFile::exists(h.updates + "/install-result.json"));
  }

  // The current copy lies on a read-only volume, so the system applications folder is the target.
  void installsIntoApplicationsFolder_data() {
    QTest::addColumn<bool>("occupyTarget");
    QTest::addColumn<bool>("olderCopy");
    QTest::newRow("empty target") << false << false;
    QTest::newRow("older copy there") << false << true;
    QTest::newRow("item created before the swap") << true << false;
  }
  void installsIntoApplicationsFolder() {
    QFETCH(bool, occupyTarget);
    QFETCH(bool, olderCopy);
    if (!ostrane::testing::fuseUsable())
      QSKIP("/dev/fuse is not usable here: no read-only volume for the current copy");
    Harness h;
    const QString current = h.readOnlyCopy();
    QVERIFY(!current.isEmpty());
    const QString target = h.systemApps + "/Ostrane.app";
    if (olderCopy) QVERIFY(!h.makeBundle(h.systemApps, {"0.9.0", "", false, false}).isEmpty());
    h.makeRelease({"1.0.1", "", false, false}, "1.0.1");
    QProcess* old = h.startOld(current);
    QVERIFY(old);
    h.runInstaller(current, QString::number(old->processId()));
    QCOMPARE(h.firstLine(), QStringLiteral("ready"));
    if (occupyTarget) put(target + "/mine", "keep");
    QVERIFY(sendControlLine(pid_t(old->processId()), "terminate"));
    QVERIFY(old->waitForFinished(10000));

    if (!occupyTarget) {
      QCOMPARE(h.finish(), 0);
      QCOMPARE(versionAt(target), QStringLiteral("1.0.1"));
      QVERIFY(verifyBundle(target));
      QVERIFY(h.waitForInstanceAt(target));
      QVERIFY(!QFile::exists(h.image));
    } else {
      QCOMPARE(h.finish(), 1);
      // Nothing was overwritten; the old version was reopened from where it lies.
      QCOMPARE(read(target + "/mine"), QByteArray("keep"));
      const auto receipt = QJsonDocument::fromJson(read(h.updates + "/install-result.json")).object();
      QCOMPARE(receipt["message"].toString(), replaceFailed);
      QCOMPARE(receipt["archiveName"].toString(), QStringLiteral("Ostrane-1.0.1-mac.dmg"));
      QVERIFY(h.waitForInstanceAt(current));
      QVERIFY(QFile::exists(h.image));
    }
    QCOMPARE(h.workingFolders(h.systemApps), QStringList());
  }

  // The new version never opens its control socket: it is rolled back, and the instance the
  // installer started is ended (even one that ignores SIGTERM) before the old one is reopened.
  // A receipt is a new file renamed over whatever is at its name: a link to a special file there
  // does not eat it. (The link leads to a FIFO of the test's own: a writer that followed a link to
  // /dev/zero would replace the machine's /dev/zero when the tests run as root.)
  // Whatever is at the receipt's name, the receipt replaces it.
  void unconfirmedLaunchRollsBack_data() {
    QTest::addColumn<QByteArray>("behaviour");
    QTest::addColumn<QString>("atReceipt");
    QTest::newRow("quits on SIGTERM") << QByteArray("silent") << QString();
    QTest::newRow("ignores SIGTERM") << QByteArray("deaf") << QString();
    for (const char* kind : {"link to a FIFO", "folder", "FIFO", "link to an older receipt", "older receipt"})
      QTest::newRow(qPrintable(QStringLiteral("receipt's name: ") + kind)) << QByteArray("silent") << kind;
  }
  void unconfirmedLaunchRollsBack() {
    QFETCH(QByteArray, behaviour);
    QFETCH(QString, atReceipt);
    Harness h;
    placeAtReceipt(h.dir.path(), h.updates, atReceipt);
    const QString current = h.makeBundle(h.apps, {"1.0.0", "", false, false});
    h.makeRelease({"1.0.1", behaviour, false, false}, "1.0.1");
    QProcess* old = h.startOld(current);
    QVERIFY(old);
    const pid_t oldPid = pid_t(old->processId());
    h.runInstaller(current, QString::number(oldPid));
    QCOMPARE(h.firstLine(), QStringLiteral("ready"));
    QVERIFY(sendControlLine(oldPid, "terminate"));
    QVERIFY(old->waitForFinished(10000));

    QCOMPARE(h.finish(), 1);
    QCOMPARE(versionAt(current), QStringLiteral("1.0.0"));
    QVERIFY(verifyBundle(current));
    checkRollbackReceipt(h.updates);
    if (QTest::currentTestFailed()) return;
    // The old version runs again, started afresh by the installer.
    const auto reopened = h.waitForInstanceAt(current);
    QVERIFY(reopened);
    QVERIFY(reopened->pid != oldPid);
    QCOMPARE(h.workingFolders(h.apps), QStringList());
    QVERIFY(QFile::exists(h.image));
    const QList<pid_t> unconfirmed = h.startedPids("1.0.1");
    QCOMPARE(unconfirmed.size(), 1);
    QVERIFY2(!Harness::running(unconfirmed.first()), "the unconfirmed new version still runs");
    if (behaviour == "silent") {
      // It had quit before the old version started again.
      const QByteArray log = read(h.log);
      const qsizetype quit = log.indexOf(QByteArray::number(unconfirmed.first()) + " quit");
      QVERIFY(quit >= 0);
      QVERIFY(quit < log.indexOf(QByteArray::number(reopened->pid) + " started 1.0.0"));
    }
  }

  // The next installer puts right what a killed one left (its mount and working folder) under the
  // lock it holds itself, then installs.
  void nextInstallerPutsRightAKilledOne() {
    Harness h;
    const QString current = h.makeBundle(h.apps, {"1.0.0", "", false, false});
    h.makeRelease({"1.0.1", "", false, false}, "1.0.1");
    QProcess* old = h.startOld(current);
    QVERIFY(old);
    const QString pid = QString::number(old->processId());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("OSTRANE_TEST_INSTALLER_KILL_AT", "mounted");
    h.installer.setProcessEnvironment(environment);
    h.runInstaller(current, pid);
    QVERIFY(h.installer.waitForFinished(120000));
    QCOMPARE(h.installer.exitStatus(), QProcess::CrashExit);
    QCOMPARE(h.workingFolders(h.apps).size(), 1);

    h.makeRelease({"1.0.1", "", false, false}, "1.0.1");
    h.installer.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    h.runInstaller(current, pid);
    QCOMPARE(h.firstLine(), QStringLiteral("ready"));
    QVERIFY(sendControlLine(pid_t(old->processId()), "terminate"));
    QVERIFY(old->waitForFinished(10000));
    QCOMPARE(h.finish(), 0);
    QCOMPARE(versionAt(current), QStringLiteral("1.0.1"));
    QVERIFY(h.waitForInstanceAt(current));
    QCOMPARE(h.workingFolders(h.apps), QStringList());
    QVERIFY(!read("/proc/self/mountinfo").contains(h.apps.toUtf8()));
    QVERIFY(!QFile::exists(h.updates + "/install-journal.json"));
  }

  // A second installer, while one runs (holds the lock), leaves everything alone.
  void secondInstallerIsRefused() {
    Harness h;
    const QString current = h.makeBundle(h.apps, {"1.0.0", "", false, false});
    h.makeRelease({"1.0.1", "", false, false}, "1.0.1");
    const auto held = InstanceLock::acquire(h.updates + "/install.lock");
    QVERIFY(held);
    h.runInstaller(current, QString::number(::getpid()));
    QCOMPARE(h.firstLine(), QStringLiteral("已有一个岚舟更新正在安装。"));
    QCOMPARE(h.finish(), 1);
    QCOMPARE(versionAt(current), QStringLiteral("1.0.0"));
    QCOMPARE(h.workingFolders(h.apps), QStringList());
    QVERIFY(QFile::exists(h.request));
    QVERIFY(QFile::exists(h.image));
  }

  // A request file another program put there is refused without blocking or reading on, and said
  // in Chinese first, then in the system's words.
  void requestThatIsNoFile_data() {
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("line");
    const QString sentence = QStringLiteral("无法读取岚舟的更新请求。");
    QTest::newRow("FIFO") << "fifo" << sentence + "not a regular file: ";
    QTest::newRow("folder") << "folder" << sentence + "not a regular file: ";
    QTest::newRow("link to /dev/zero") << "zero" << sentence + "a link where a file is expected: ";
  }
  void requestThatIsNoFile() {
    QFETCH(QString, what);
    QFETCH(QString, line);
    Harness h;
    const QString current = h.makeBundle(h.apps, {"1.0.0", "", false, false});
    h.makeRelease({"1.0.1", "", false, false}, "1.0.1");
    QVERIFY(QFile::remove(h.request));
    if (what == "fifo") QCOMPARE(::mkfifo(QFile::encodeName(h.request).constData(), 0600), 0);
    else if (what == "folder") QVERIFY(QDir().mkdir(h.request));
    else QVERIFY(QFile::link("/dev/zero", h.request));
    h.runInstaller(current, QString::number(::getpid()));
    QCOMPARE(h.firstLine(), line + h.request);
    QCOMPARE(h.finish(), 1);
    QCOMPARE(h.workingFolders(h.apps), QStringList());
  }

  // The installer is killed (SIGKILL) at each step; the next run puts things right: working folders
  // the record names are removed (mounts first), an unconfirmed swap is rolled back with a receipt
  // and its instance ended (a swap that never happened leaves no receipt), a new version that runs
  // and finished launching is kept. A hidden folder the record does not name (say, one a failed
  // swap back left) is never touched.
  void interruptedInstallation_data() {
    QTest::addColumn<QString>("step");
    QTest::addColumn<QByteArray>("behaviour");
    QTest::addColumn<bool>("extract");
    QTest::addColumn<QString>("version");  // at the current location afterwards
    QTest::addColumn<bool>("receipt");     // the rollback receipt is written
    const QString old = "1.0.0", fresh = "1.0.1";
    QTest::newRow("working folder recorded, not made") << "recorded" << QByteArray() << false << old << false;
    QTest::newRow("image mounted") << "mounted" << QByteArray() << false << old << false;
    QTest::newRow("image extracted") << "mounted" << QByteArray() << true << old << false;
    QTest::newRow("bundle staged") << "staged" << QByteArray() << false << old << false;
    QTest::newRow("swap recorded, not made") << "swap recorded" << QByteArray() << false << old << false;
    QTest::newRow("swapped, nothing started") << "swapped" << QByteArray() << false << old << true;
    QTest::newRow("new version starting, never confirms")
        << "launched" << QByteArray("silent") << false << old << true;
    QTest::newRow("new version starting, ignores SIGTERM")
        << "launched" << QByteArray("deaf") << false << old << true;
    QTest::newRow("new version finished launching") << "launched" << QByteArray() << false << fresh << false;
    QTest::newRow("confirmed") << "confirmed" << QByteArray() << false << fresh << false;
    QTest::newRow("swapped back") << "rolled back" << QByteArray("silent") << false << old << true;
  }
  void interruptedInstallation() {
    QFETCH(QString, step);
    QFETCH(QByteArray, behaviour);
    QFETCH(bool, extract);
    QFETCH(QString, version);
    QFETCH(bool, receipt);
    if (!extract && step == "mounted" && !ostrane::testing::fuseUsable())
      QSKIP("/dev/fuse is not usable here: the mounted-image path cannot run");
    Harness h;
    if (extract) qputenv("OSTRANE_TEST_IMAGE_EXTRACT", "1");
    const QString current = h.makeBundle(h.apps, {"1.0.0", "", false, false});
    h.makeRelease({"1.0.1", behaviour, false, false}, "1.0.1");
    put(h.apps + "/.ostrane-update-kept00/Ostrane.app/only-copy", "old");
    QProcess* old = h.startOld(current);
    QVERIFY(old);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("OSTRANE_TEST_INSTALLER_KILL_AT", step);
    h.installer.setProcessEnvironment(environment);
    h.runInstaller(current, QString::number(old->processId()));
    const bool beforeReady = step == "recorded" || step == "mounted" || step == "staged";
    if (!beforeReady) {
      QCOMPARE(h.firstLine(), QStringLiteral("ready"));
      QVERIFY(sendControlLine(pid_t(old->processId()), "terminate"));
      QVERIFY(old->waitForFinished(10000));
    }
    QVERIFY(h.installer.waitForFinished(120000));
    QCOMPARE(h.installer.exitStatus(), QProcess::CrashExit);
    QVERIFY(QFile::exists(h.updates + "/install-journal.json"));
    if (step == "mounted" && !extract) QVERIFY(read("/proc/self/mountinfo").contains(h.apps.toUtf8()));
    const QList<pid_t> started = h.startedPids("1.0.1");
    if (step == "launched" && behaviour.isEmpty()) QVERIFY(h.waitForInstanceAt(current));

    // Nothing happens while an installer holds the lock.
    {
      const auto held = InstanceLock::acquire(h.updates + "/install.lock");
      QVERIFY(held);
      recoverInterruptedInstall();
      QVERIFY(QFile::exists(h.updates + "/install-journal.json"));
    }
    recoverInterruptedInstall();

    QVERIFY(!QFile::exists(h.updates + "/install-journal.json"));
    QCOMPARE(versionAt(current), version);
    QVERIFY(verifyBundle(current));
    QCOMPARE(h.workingFolders(h.apps), QStringList{".ostrane-update-kept00"});
    QCOMPARE(read(h.apps + "/.ostrane-update-kept00/Ostrane.app/only-copy"), QByteArray("old"));
    QVERIFY(!read("/proc/self/mountinfo").contains(h.apps.toUtf8()));
    const auto written = QJsonDocument::fromJson(read(h.updates + "/install-result.json")).object();
    QCOMPARE(written["message"].toString(), receipt ? notConfirmed + restored : QString());
    QCOMPARE(QFile::exists(h.image), version == "1.0.0");
    // An unconfirmed new version no longer runs; a confirmed one does.
    for (const pid_t pid : started) QCOMPARE(Harness::running(pid), version == "1.0.1");
  }

  // Refusals of the system applications folder as the target (the current copy is read-only).
  void applicationsFolderRefusals_data() {
    QTest::addColumn<QString>("existing");  // what lies at the target
    QTest::addColumn<QString>("line");
    const QString kept = QStringLiteral("应用程序文件夹中的岚舟无法替换。请从该位置打开岚舟。");
    QTest::newRow("same version there") << "1.0.1" << kept;
    QTest::newRow("newer version there") << "2.0.0" << kept;
    QTest::newRow("another product there") << "other" << kept;
    QTest::newRow("malformed version there") << "1.0"
                                             << "版本信息无效";
    QTest::newRow("older copy running there") << "running"
                                              << "请先退出应用程序文件夹中正在运行的岚舟。";
    QTest::newRow("older copy of another signer") << "signer"
                                                  << "更新包中的应用与当前岚舟不匹配";
    QTest::newRow("folder read-only") << "readonly"
                                      << "缺少「应用程序」文件夹的写入权限，请允许写入后重试。";
    QTest::newRow("target through a link") << "link"
                                           << "缺少「应用程序」文件夹的写入权限，请允许写入后重试。";
  }
  void applicationsFolderRefusals() {
    QFETCH(QString, existing);
    QFETCH(QString, line);
    if (!ostrane::testing::fuseUsable())
      QSKIP("/dev/fuse is not usable here: no read-only volume for the current copy");
    Harness h;
    const QString current = h.readOnlyCopy();
    QVERIFY(!current.isEmpty());
    const QString target = h.systemApps + "/Ostrane.app";
    QProcess* running = nullptr;
    if (existing == "other")
      QVERIFY(!h.makeBundle(h.systemApps, {"0.9.0", "", false, false, "com.example.other"}).isEmpty());
    else if (existing == "signer") QVERIFY(!h.makeBundle(h.systemApps, {"0.9.0", "", false, true}).isEmpty());
    else if (existing == "running")
      running = h.startOld(h.makeBundle(h.systemApps, {"0.9.0", "", false, false}));
    else if (existing == "readonly")
      qputenv("OSTRANE_TEST_SYSTEM_APPLICATIONS", QFile::encodeName(h.dir.filePath("readonly")));
    else if (existing == "link") {
      QVERIFY(!h.makeBundle(h.dir.filePath("elsewhere"), {"0.9.0", "", false, false}).isEmpty());
      QVERIFY(QFile::link(h.dir.filePath("elsewhere/Ostrane.app"), target));
    } else QVERIFY(!h.makeBundle(h.systemApps, {existing, "", false, false}).isEmpty());
    if (existing == "running") QVERIFY(running);
    const QByteArray before = read(target + "/Contents/_CodeSignature/CodeResources.json");
    h.makeRelease({"1.0.1", "", false, false}, "1.0.1");
    h.runInstaller(current, QString::number(::getpid()));
    QCOMPARE(h.firstLine(), line);
    QCOMPARE(h.finish(), 1);
    QCOMPARE(read(target + "/Contents/_CodeSignature/CodeResources.json"), before);
    QCOMPARE(h.workingFolders(h.systemApps), QStringList());
    if (running) {
      QVERIFY(sendControlLine(pid_t(running->processId()), "terminate"));
      QVERIFY(running->waitForFinished(10000));
    }
    qputenv("OSTRANE_TEST_SYSTEM_APPLICATIONS", QFile::encodeName(h.systemApps));
  }

  // The application still runs when the wait ends: nothing moves and no receipt is left. When
  // nobody reads any more (the pipe is closed), the last line must not kill the installer.
  void applicationThatDoesNotQuit_data() {
    QTest::addColumn<bool>("pipeClosed");
    QTest::newRow("still read") << false;
    QTest::newRow("pipe closed after ready") << true;
  }
  void applicationThatDoesNotQuit() {
    QFETCH(bool, pipeClosed);
    Harness h;
    const QString current = h.makeBundle(h.apps, {"1.0.0", "", false, false});
    h.makeRelease({"1.0.1", "", false, false}, "1.0.1");
    if (!pipeClosed) {
      h.runInstaller(current, QString::number(::getpid()));
      QCOMPARE(h.firstLine(), QStringLiteral("ready"));
      QCOMPARE(h.firstLine(), QStringLiteral("岚舟尚未退出，更新已取消。"));
      QCOMPARE(h.finish(), 1);
    } else {
      // Read "ready", then close our end of the pipe as a quitting application does.
      int pipe[2];
      QCOMPARE(::pipe2(pipe, O_CLOEXEC), 0);
      SpawnOptions options;
      options.standardOutput = pipe[1];
      const auto pid = spawn(current + "/Contents/bin/ostrane-update",
                             {current, h.image, h.request, QString::number(::getpid())}, options);
      ::close(pipe[1]);
      QVERIFY(pid);
      char ready[6] = {};
      QCOMPARE(::read(pipe[0], ready, 6), ssize_t(6));
      QCOMPARE(QByteArray(ready, 6), QByteArray("ready\n"));
      ::close(pipe[0]);
      int status = 0;
      QCOMPARE(::waitpid(*pid, &status, 0), *pid);
      QVERIFY2(WIFEXITED(status), "the installer was killed by a signal");
      QCOMPARE(WEXITSTATUS(status), 1);
    }
    QCOMPARE(versionAt(current), QStringLiteral("1.0.0"));
    QCOMPARE(h.workingFolders(h.apps), QStringList());
    QVERIFY(!QFile::exists(h.updates + "/install-result.json"));
    QVERIFY(QFile::exists(h.image));
  }

  // The request file is consumed when the application made it (a UUID name in the updates folder),
  // even when its release then fails; any other file is left alone.
  void requestFileConsumption_data() {
    QTest::addColumn<QString>("folder");  // "updates", "elsewhere", "link"
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("removed");
    QTest::newRow("UUID in the updates folder") << "updates"
                                                << "" << true;
    QTest::newRow("lower-case UUID") << "updates"
                                     << "0f8fad5b-d9cb-469f-a165-70867728950e.json" << true;
    QTest::newRow("other name in the updates folder") << "updates"
                                                      << "request.json" << false;
    QTest::newRow("UUID in another folder") << "elsewhere"
                                            << "" << false;
    QTest::newRow("updates folder through a link") << "link"
                                                   << "" << true;
  }
  void requestFileConsumption() {
    QFETCH(QString, folder);
    QFETCH(QString, name);
    QFETCH(bool, removed);
    Harness h;
    const QString current = h.makeBundle(h.apps, {"1.0.0", "", false, false});
    QString requestFolder = h.updates;
    if (folder == "elsewhere") {
      requestFolder = h.dir.filePath("elsewhere");
      QDir().mkpath(requestFolder);
    } else if (folder == "link") {
      requestFolder = h.dir.filePath("updates-link");
      QVERIFY(QFile::link(h.updates, requestFolder));
    }
    h.makeRelease({"1.0.1", "", false, false}, "1.0.1", ImageKind::Bundle, false, requestFolder, name);
    h.runInstaller(current, QString::number(::getpid()));
    QCOMPARE(h.firstLine(), QStringLiteral("此版本未签发应用内安装授权"));
    QCOMPARE(h.finish(), 1);
    QCOMPARE(QFile::exists(h.request), !removed);
  }

  // Failures before "ready": the application keeps running and its bundle is untouched.
  void refusals_data() {
    QTest::addColumn<QString>("imageVersion");
    QTest::addColumn<bool>("tamper");
    QTest::addColumn<bool>("otherSigner");
    QTest::addColumn<QString>("pid");
    QTest::addColumn<bool>("installerOutside");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("extract");
    QTest::addColumn<bool>("sign");
    QTest::newRow("version mismatch")
        << "1.0.2" << false << false << "" << false << "更新包中的应用与当前岚舟不匹配"
        << int(ImageKind::Bundle) << false << true;
    QTest::newRow("version text differs")
        << "1.0.01" << false << false << "" << false << "更新包中的应用与当前岚舟不匹配"
        << int(ImageKind::Bundle) << false << true;
    QTest::newRow("another signer") << "1.0.1" << false << true << "" << false
                                    << "更新包中的应用与当前岚舟不匹配" << int(ImageKind::Bundle) << false
                                    << true;
    QTest::newRow("one changed byte")
        << "1.0.1" << true << false << "" << false << "无法验证新版本的 macOS 代码签名"
        << int(ImageKind::Bundle) << false << true;
    QTest::newRow("one changed byte, extracted")
        << "1.0.1" << true << false << "" << false << "无法验证新版本的 macOS 代码签名"
        << int(ImageKind::Bundle) << true << true;
    QTest::newRow("process id 1") << "1.0.1" << false << false << "1" << false << "更新请求无效"
                                  << int(ImageKind::Bundle) << false << true;
    QTest::newRow("process id not a number") << "1.0.1" << false << false << "12a" << false << "更新请求无效"
                                             << int(ImageKind::Bundle) << false << true;
    QTest::newRow("process id too large") << "1.0.1" << false << false << "2147483648" << false
                                          << "更新请求无效" << int(ImageKind::Bundle) << false << true;
    QTest::newRow("installer outside the bundle")
        << "1.0.1" << false << false << "" << true << "当前安装位置无法更新，请从「应用程序」打开岚舟后重试。"
        << int(ImageKind::Bundle) << false << true;
    const QString unopenable = QStringLiteral("无法打开 Mac 更新包");
    const QString uncopyable = QStringLiteral("无法准备岚舟更新");
    for (const bool extract : {false, true}) {
      const char* how = extract ? ", extracted" : ", mounted";
      QTest::newRow(qPrintable(QString("not an image") + how))
          << "1.0.1" << false << false << "" << false << unopenable << int(ImageKind::NotAnImage) << extract
          << true;
      QTest::newRow(qPrintable(QString("no application in the image") + how))
          << "1.0.1" << false << false << "" << false << uncopyable << int(ImageKind::NoApplication)
          << extract << true;
    }
    QTest::newRow("unsigned release")
        << "1.0.1" << false << false << "" << false << "此版本未签发应用内安装授权" << int(ImageKind::Bundle)
        << false << false;
    for (const bool extract : {false, true})
      QTest::newRow(extract ? "unlisted entry, extracted" : "unlisted entry, mounted")
          << "1.0.1" << false << false << "" << false << "无法验证新版本的 macOS 代码签名"
          << int(ImageKind::UnlistedEntry) << extract << true;
    QTest::newRow("image changed after the release")
        << "1.0.1" << false << false << "" << false << "Mac 安装包校验失败，请重新下载"
        << int(ImageKind::ChangedAfterRelease) << false << true;
  }

  void refusals() {
    QFETCH(QString, imageVersion);
    QFETCH(bool, tamper);
    QFETCH(bool, otherSigner);
    QFETCH(QString, pid);
    QFETCH(bool, installerOutside);
    QFETCH(QString, line);
    QFETCH(int, kind);
    QFETCH(bool, extract);
    QFETCH(bool, sign);
    if (!extract && kind != int(ImageKind::Bundle) && !ostrane::testing::fuseUsable())
      QSKIP("/dev/fuse is not usable here: the mounted-image path cannot run");
    Harness h;
    if (extract) qputenv("OSTRANE_TEST_IMAGE_EXTRACT", "1");
    const QString current = h.makeBundle(h.apps, {"1.0.0", "", false, false});
    const QByteArray before = read(current + "/Contents/_CodeSignature/CodeResources.json");
    h.makeRelease({imageVersion, "", tamper, otherSigner}, "1.0.1", ImageKind(kind), sign);
    QString program;
    if (installerOutside) {
      program = h.dir.filePath("ostrane-update");
      QVERIFY(QFile::copy(current + "/Contents/bin/ostrane-update", program));
    }
    h.runInstaller(current, pid.isEmpty() ? QString::number(::getpid()) : pid, program);
    QCOMPARE(h.firstLine(), line);
    QCOMPARE(h.finish(), 1);
    QCOMPARE(h.installer.readAll(), QByteArray());
    QCOMPARE(read(current + "/Contents/_CodeSignature/CodeResources.json"), before);
    QVERIFY(verifyBundle(current));
    QCOMPARE(h.workingFolders(h.apps), QStringList());
    QVERIFY(QFile::exists(h.image));
    QVERIFY(!QFile::exists(h.updates + "/install-result.json"));
    // Only mounts of this test's own folders count: another run may have an image mounted.
    QVERIFY(!read("/proc/self/mountinfo").contains(h.apps.toUtf8()));
    // A request refused for its arguments was never read, so it stays.
    QCOMPARE(QFile::exists(h.request), !pid.isEmpty());
  }

  // A cache cleaner deletes install.lock while an installer holds it: a second installer is still
  // refused and touches nothing, and the first one installs.
  void deletedLockIsStillHeld() {
    Harness h;
    const QString current = h.makeBundle(h.apps, {"1.0.0", "", false, false});
    h.makeRelease({"1.0.1", "", false, false}, "1.0.1");
    QProcess* old = h.startOld(current);
    QVERIFY(old);
    // The first installer waits up to 30 s for the application to quit.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("OSTRANE_TEST_INSTALLER_WAIT_FACTOR", "1");
    h.installer.setProcessEnvironment(environment);
    h.runInstaller(current, QString::number(old->processId()));
    QCOMPARE(h.firstLine(), QStringLiteral("ready"));
    const QStringList working = h.workingFolders(h.apps);
    QCOMPARE(working.size(), 1);
    QVERIFY(QFile::remove(h.updates + "/install.lock"));

    QProcess second;
    second.start(current + "/Contents/bin/ostrane-update",
                 {current, h.image, h.request, QString::number(old->processId())});
    QVERIFY(second.waitForFinished(60000));
    QCOMPARE(QString::fromUtf8(second.readAllStandardOutput()).trimmed(),
             QStringLiteral("已有一个岚舟更新正在安装。"));
    QCOMPARE(h.workingFolders(h.apps), working);

    QVERIFY(sendControlLine(pid_t(old->processId()), "terminate"));
    QVERIFY(old->waitForFinished(10000));
    QCOMPARE(h.finish(), 0);
    QCOMPARE(versionAt(current), QStringLiteral("1.0.1"));
    QVERIFY(verifyBundle(current));
    QCOMPARE(h.startedPids("1.0.1").size(), 1);
    QVERIFY(h.waitForInstanceAt(current));
    QCOMPARE(h.workingFolders(h.apps), QStringList());
    QVERIFY(!QFile::exists(h.updates + "/install-result.json"));
  }

  // A folder or a link at the lock's name, or a folder at the record's, is set aside: installations
  // go on, and so does the recovery of one killed before it could swap back. A link is never
  // followed.
  void unusableLockOrRecord_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    // The installer was killed while the new version started; the recovery is the next installer's
    // or the application's at its start.
    QTest::addColumn<QString>("recovery");
    QTest::newRow("folder at the lock") << "install.lock"
                                        << "folder" << QString();
    QTest::newRow("link at the lock") << "install.lock"
                                      << "link" << QString();
    QTest::newRow("folder at the record") << "install-journal.json"
                                          << "folder" << QString();
    QTest::newRow("folder at the lock, installer's recovery") << "install.lock"
                                                              << "folder"
                                                              << "installer";
    QTest::newRow("link at the lock, installer's recovery") << "install.lock"
                                                            << "link"
                                                            << "installer";
    QTest::newRow("folder at the lock, application's recovery") << "install.lock"
                                                                << "folder"
                                                                << "application";
  }
  void unusableLockOrRecord() {
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, recovery);
    const bool killed = !recovery.isEmpty();
    Harness h;
    const QString current = h.makeBundle(h.apps, {"1.0.0", "", false, false});
    h.makeRelease({"1.0.1", killed ? "silent" : "", false, false}, "1.0.1");
    const QString path = h.updates + "/" + name;
    const auto obstruct = [&] {
      QFile::remove(path);
      if (kind == "folder") put(path + "/inside", "x");
      else QVERIFY(QFile::link(h.dir.filePath("elsewhere.lock"), path));
    };
    if (killed) h.killInstallerAt("launched");
    else obstruct();
    QProcess* old = h.installerReady(current);
    QVERIFY(old);
    QVERIFY(Harness::quit(old));
    if (killed) {
      QVERIFY(h.installer.waitForFinished(120000));
      QCOMPARE(h.installer.exitStatus(), QProcess::CrashExit);
      QCOMPARE(versionAt(current), QStringLiteral("1.0.1"));
      obstruct();
      if (recovery == "application") recoverInterruptedInstall();
      else QVERIFY(h.runRecovery(current));
      QCOMPARE(versionAt(current), QStringLiteral("1.0.0"));
      QCOMPARE(receiptMessage(h.updates), notConfirmed + restored);
      for (const pid_t pid : h.startedPids("1.0.1")) QVERIFY(!Harness::running(pid));
    } else {
      QCOMPARE(h.finish(), 0);
      QCOMPARE(versionAt(current), QStringLiteral("1.0.1"));
      QVERIFY(h.waitForInstanceAt(current));
    }
    QVERIFY(verifyBundle(current));
    QCOMPARE(h.workingFolders(h.apps), QStringList());
    QVERIFY(!QFile::exists(h.updates + "/install-journal.json"));
    QVERIFY(!QFile::exists(h.dir.filePath("elsewhere.lock")));
    QVERIFY(QFileInfo::exists(path + ".unusable") || QFileInfo(path + ".unusable").isSymLink());
  }

  // The recovery that swaps back a version that never confirmed writes its receipt over whatever is
  // at the name, an older receipt included.
  void recoveryReplacesReceipt_data() {
    QTest::addColumn<QString>("atReceipt");
    for (const char* kind : {"folder", "FIFO", "link to a FIFO", "link to an older receipt", "older receipt"})
      QTest::newRow(kind) << kind;
  }
  void recoveryReplacesReceipt() {
    QFETCH(QString, atReceipt);
    Harness h;
    const QString current = h.makeBundle(h.apps, {"1.0.0", "", false, false});
    h.makeRelease({"1.0.1", "silent", false, false}, "1.0.1");
    h.killInstallerAt("launched");
    QProcess* old = h.installerReady(current);
    QVERIFY(old);
    QVERIFY(Harness::quit(old));
    QVERIFY(h.installer.waitForFinished(120000));
    QCOMPARE(h.installer.exitStatus(), QProcess::CrashExit);
    placeAtReceipt(h.dir.path(), h.updates, atReceipt);
    QVERIFY(h.runRecovery(current));
    QCOMPARE(versionAt(current), QStringLiteral("1.0.0"));
    QVERIFY(verifyBundle(current));
    checkRollbackReceipt(h.updates);
    if (QTest::currentTestFailed()) return;
    QCOMPARE(h.workingFolders(h.apps), QStringList());
    QVERIFY(!QFile::exists(h.updates + "/install-journal.json"));
  }

  // The updates folder goes while the application quits for the update (as a cache cleaner removes
  // it), right after "ready" or while the new version starts and never confirms. Once the
  // application has quit, every failure ends with the installed version running again. A folder
  // that comes back serves as before (a swap back is recorded and its receipt written there); a
  // file in its place makes the record unwritable, so nothing is swapped and 1.0.0 is opened again.
  void updatesFolderGone_data() {
    QTest::addColumn<QByteArray>("behaviour");  // of the new version
    QTest::addColumn<bool>("fileInPlace");
    QTest::addColumn<QString>("version");
    QTest::newRow("after ready") << QByteArray() << false << "1.0.1";
    QTest::newRow("after ready, a file in its place") << QByteArray() << true << "1.0.0";
    QTest::newRow("while the new version starts") << QByteArray("silent") << false << "1.0.0";
  }
  void updatesFolderGone() {
    QFETCH(QByteArray, behaviour);
    QFETCH(bool, fileInPlace);
    QFETCH(QString, version);
    Harness h;
    const auto cleanUp = qScopeGuard([&] { QFile::remove(h.updates); });
    const QString current = h.makeBundle(h.apps, {"1.0.0", "", false, false});
    h.makeRelease({"1.0.1", behaviour, false, false}, "1.0.1");
    QProcess* old = h.installerReady(current);
    QVERIFY(old);
    const pid_t oldPid = pid_t(old->processId());
    const bool starting = !behaviour.isEmpty();
    if (!starting) {
      QVERIFY(QDir(h.updates).removeRecursively());
      if (fileInPlace) put(h.updates, "not a folder");
    }
    QVERIFY(Harness::quit(old));
    if (starting) {
      QTRY_VERIFY_WITH_TIMEOUT(h.startedPids("1.0.1").size() == 1, 10000);
      QVERIFY(QDir(h.updates).removeRecursively());
    }
    QCOMPARE(h.finish(), version == "1.0.1" ? 0 : 1);
    QCOMPARE(versionAt(current), version);
    QVERIFY(verifyBundle(current));
    QVERIFY2(h.runsAgain(current, oldPid), "no version runs");
    QCOMPARE(h.startedPids("1.0.1").size(), fileInPlace ? 0 : 1);
    QCOMPARE(receiptMessage(h.updates), starting ? notConfirmed + restored : QString());
    QCOMPARE(h.workingFolders(h.apps), QStringList());
    QVERIFY(!QFile::exists(h.updates + "/install-journal.json"));
  }

  // The cache volume fills after "ready": the record cannot be written, nothing is swapped, and the
  // installed version is opened again. The updates folder is a small tmpfs of the installer's own
  // mount namespace, filled through /proc/<pid>/root.
  void fullCacheVolumeAfterReady() {
    QVERIFY2(QFile::exists("/usr/bin/unshare"), "unshare is missing");
    Harness h;
    // In a user namespace of an ordinary user only root is mapped: the image's files are root's.
    h.imageOptions = QStringList{"-all-root"};
    const QString current = h.makeBundle(h.apps, {"1.0.0", "", false, false});
    h.makeRelease({"1.0.1", "", false, false}, "1.0.1");
    QProcess* old = h.startOld(current);
    QVERIFY(old);
    const pid_t oldPid = pid_t(old->processId());
    // The tmpfs holds the image and the request with a little room to spare.
    const QString size = QString::number((QFileInfo(h.image).size() >> 10) + 512) + "k";
    const QString script = QStringLiteral(
        "set -e; cp -a \"$1\"/. \"$2\"; mount -t tmpfs -o size=$3 tmpfs \"$1\"; cp -a \"$2\"/. \"$1\"; "
        "shift 3; exec \"$@\"");
    const QString saved = h.dir.filePath("updates-copy");
    QVERIFY(QDir().mkpath(saved));
    h.installer.start("/usr/bin/unshare", {"-rm", "/bin/sh", "-c", script, "sh", h.updates, saved, size,
                                           current + "/Contents/bin/ostrane-update", current, h.image,
                                           h.request, QString::number(oldPid)});
    QVERIFY(h.installer.waitForStarted());
    const QString line = h.firstLine();
    if (line.isEmpty() && h.finish() != 0 &&
        QString::fromUtf8(h.installer.readAllStandardError()).contains("unshare"))
      QSKIP("no mount namespace can be made here");
    QCOMPARE(line, QStringLiteral("ready"));
    // Filled from outside, as another program would.
    QFile filler(QStringLiteral("/proc/%1/root%2/filler").arg(h.installer.processId()).arg(h.updates));
    QVERIFY2(filler.open(QIODevice::WriteOnly), qPrintable(filler.errorString()));
    const QByteArray block(64 << 10, 'x');
    while (filler.write(block) == block.size() && filler.flush()) {
    }
    filler.close();
    QVERIFY(Harness::quit(old));
    QCOMPARE(h.finish(), 1);
    const QString failure = h.firstLine();
    QVERIFY2(failure.endsWith("No space left on device: " + h.updates + "/install-journal.json"),
             qPrintable(failure));
    QCOMPARE(versionAt(current), QStringLiteral("1.0.0"));
    QVERIFY(verifyBundle(current));
    QVERIFY2(h.runsAgain(current, oldPid), "no version runs");
    QCOMPARE(h.workingFolders(h.apps), QStringList());
  }

  // The updates folder is removed while installer A waits after "ready", and installer B takes the
  // lock in the new one: A notices before it changes anything, leaves the installation to B, and
  // ends once B has ended.
  void lockLostWithUpdatesFolder() {
    Harness h;
    const QString current = h.makeBundle(h.apps, {"1.0.0", "", false, false});
    h.makeRelease({"1.0.1", "", false, false}, "1.0.1");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("OSTRANE_TEST_INSTALLER_WAIT_FACTOR", "1");  // A waits up to 30 s
    h.installer.setProcessEnvironment(environment);
    QProcess* old = h.installerReady(current);
    QVERIFY(old);
    QVERIFY(QDir(h.updates).removeRecursively());
    QVERIFY(QDir().mkpath(h.updates));
    h.makeRelease({"1.0.1", "", false, false}, "1.0.1");
    QProcess second;
    second.setProcessEnvironment(environment);
    second.start(current + "/Contents/bin/ostrane-update",
                 {current, h.image, h.request, QString::number(old->processId())});
    QVERIFY(second.waitForStarted());
    for (int i = 0; i < 600 && !second.canReadLine() && second.state() == QProcess::Running; ++i)
      second.waitForReadyRead(100);
    QCOMPARE(QString::fromUtf8(second.readLine()).trimmed(), QStringLiteral("ready"));

    QVERIFY(Harness::quit(old));
    QVERIFY(second.waitForFinished(120000));
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(h.finish(), 1);
    QCOMPARE(h.firstLine(), QStringLiteral("已有一个岚舟更新正在安装。"));
    QCOMPARE(versionAt(current), QStringLiteral("1.0.1"));
    QVERIFY(verifyBundle(current));
    QCOMPARE(h.startedPids("1.0.1").size(), 1);
    QVERIFY(h.waitForInstanceAt(current));
    QCOMPARE(h.startedPids("1.0.0").size(), 1);  // the old one only: not opened again
    QCOMPARE(h.workingFolders(h.apps), QStringList());
    QVERIFY(!QFile::exists(h.updates + "/install-journal.json"));
    QVERIFY(!QFile::exists(h.updates + "/install-result.json"));
  }

  // Two kills in a row: the installer at a step, then the recovery that follows (strace ends it
  // with SIGKILL just before its when-th call of a system call: 0 stands for the last removal of the
  // working folder), then one more recovery after any new version has quit. Whatever the kills, the
  // target holds a bundle that verifies, the receipt tells which, and nothing is left behind.
  // "damage" deletes a file of the old copy (as a cut-short removal would) before the last run: an
  // incomplete old copy is never swapped back.
  void twoKills_data() {
    QTest::addColumn<QString>("step");
    QTest::addColumn<QByteArray>("behaviour");
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("when");
    QTest::addColumn<bool>("damage");
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("receipt");
    const QString old = "1.0.0", fresh = "1.0.1";
    const QByteArray normal, silent = "silent";
    QTest::newRow("launched; old copy's removal cut at its start")
        << "launched" << normal << "unlinkat" << 1 << false << fresh << false;
    QTest::newRow("launched; old copy's removal cut halfway")
        << "launched" << normal << "unlinkat" << 8 << false << fresh << false;
    QTest::newRow("launched; old copy gone, its folder not")
        << "launched" << normal << "unlinkat" << 0 << false << fresh << false;
    QTest::newRow("launched; record of the launch cut")
        << "launched" << normal << "rename" << 1 << false << old << true;
    QTest::newRow("launched, quit; old copy incomplete")
        << "launched" << normal << "" << 0 << true << fresh << false;
    QTest::newRow("confirmed; old copy's removal cut")
        << "confirmed" << normal << "unlinkat" << 3 << false << fresh << false;
    QTest::newRow("swap recorded, not made; new copy's removal cut")
        << "swap recorded" << normal << "unlinkat" << 3 << false << old << false;
    QTest::newRow("swapped; swap back's record cut")
        << "swapped" << normal << "rename" << 1 << false << old << true;
    QTest::newRow("swapped; receipt cut") << "swapped" << normal << "rename" << 2 << false << old << true;
    QTest::newRow("swapped; new copy's removal cut")
        << "swapped" << normal << "unlinkat" << 3 << false << old << true;
    QTest::newRow("never confirms; new copy's removal cut")
        << "launched" << silent << "unlinkat" << 5 << false << old << true;
    QTest::newRow("swapped back; new copy's removal cut")
        << "rolled back" << silent << "unlinkat" << 3 << false << old << true;
  }
  void twoKills() {
    QFETCH(QString, step);
    QFETCH(QByteArray, behaviour);
    QFETCH(QString, call);
    QFETCH(int, when);
    QFETCH(bool, damage);
    QFETCH(QString, version);
    QFETCH(bool, receipt);
    QVERIFY2(QFile::exists("/usr/bin/strace"), "strace is missing (scripts/setup --test installs it)");
    Harness h;
    const QString current = h.makeBundle(h.apps, {"1.0.0", "", false, false});
    h.makeRelease({"1.0.1", behaviour, false, false}, "1.0.1");
    QProcess* old = h.startOld(current);
    QVERIFY(old);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("OSTRANE_TEST_INSTALLER_KILL_AT", step);
    h.installer.setProcessEnvironment(environment);
    h.runInstaller(current, QString::number(old->processId()));
    QCOMPARE(h.firstLine(), QStringLiteral("ready"));
    QVERIFY(sendControlLine(pid_t(old->processId()), "terminate"));
    QVERIFY(old->waitForFinished(10000));
    QVERIFY(h.installer.waitForFinished(120000));
    QCOMPARE(h.installer.exitStatus(), QProcess::CrashExit);
    if (behaviour.isEmpty() && (step == "launched" || step == "confirmed"))
      QVERIFY(h.waitForInstanceAt(current));
    const QStringList working = h.workingFolders(h.apps);
    QCOMPARE(working.size(), 1);

    // The recovery is what an installer does first: its request is long gone.
    const QString installer = qEnvironmentVariable("OSTRANE_INSTALLER");
    const QStringList recovery{current, h.image, h.dir.filePath("missing.json"), "99999"};
    if (!call.isEmpty()) {
      if (when == 0) {
        // One removal per entry, the folder itself last.
        when = 1;
        for (QDirIterator it(h.apps + "/" + working.first(),
                             QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                             QDirIterator::Subdirectories);
             it.hasNext(); it.next())
          ++when;
      }
      QProcess first;
      first.start("/usr/bin/strace",
                  QStringList{"-qq", "-o", "/dev/null", "-e",
                              "inject=" + call + ":signal=KILL:when=" + QString::number(when), installer} +
                      recovery);
      QVERIFY(first.waitForFinished(120000));
      QVERIFY2(first.exitStatus() == QProcess::CrashExit || first.exitCode() == 128 + SIGKILL,
               "the recovery was not killed");
    }
    h.endStartedPrograms();
    if (damage) QVERIFY(QFile::remove(h.apps + "/" + working.first() + "/Ostrane.app/Contents/Info.json"));
    QProcess second;
    second.start(installer, recovery);
    QVERIFY(second.waitForFinished(120000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);

    QCOMPARE(versionAt(current), version);
    const auto verified = verifyBundle(current);
    QVERIFY2(verified, verified ? "" : qPrintable(verified.error()));
    QCOMPARE(receiptMessage(h.updates), receipt ? notConfirmed + restored : QString());
    QCOMPARE(h.workingFolders(h.apps), QStringList());
    QVERIFY(!QFile::exists(h.updates + "/install-journal.json"));
    QCOMPARE(QDir(h.updates).entryList({"*.tmp-*"}, QDir::AllEntries | QDir::Hidden | QDir::System),
             QStringList());
    QVERIFY(!read("/proc/self/mountinfo").contains(h.apps.toUtf8()));
  }
};

QTEST_GUILESS_MAIN(InstallerEndToEndTest)
#include "installer_e2e_test.moc"
