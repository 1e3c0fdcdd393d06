/*
 * Builds a small bundle around a fixture program, starts it as a real process and checks how it is
 * found, brought forward and ended. The fixture is named by OSTRANE_FIXTURE_APP and writes what
 * happens to it into the file named by OSTRANE_FIXTURE_LOG, which the tests poll because the
 * events occur in another process. Listing goes by bundle identifier within one runtime folder,
 * while a lookup by process id is not bound to that folder. Further tests cover the privacy of the
 * control socket folder and the results of short-lived tools.
 */
#include "platform/running_applications.hpp"
#include "platform/control_socket.hpp"
#include "platform/file_system.hpp"
#include "platform/launcher.hpp"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ostrane::platform;

namespace {

const QString identifier = QStringLiteral("com.kestrova.ostrane.mac");

// A bundle whose main executable (and an engine beside it) is the fixture application.
QString makeBundle(const QString& folder) {
  // Returns an empty string on failure, which callers check before starting anything. Both
  // programs are copies of one fixture, so just their file names tell the application from the
  // engine.
  const QString app = folder + "/Ostrane.app";
  QDir().mkpath(app + "/Contents/bin");
  QFile info(app + "/Contents/Info.json");
  if (!info.open(QIODevice::WriteOnly)) return {};
  info.write(
      R"({"CFBundleIdentifier":"com.kestrova.ostrane.mac","CFBundleShortVersionString":"1.0.0","CFBundleExecutable":"Ostrane"})");
  info.close();
  const QString fixture = qEnvironmentVariable("OSTRANE_FIXTURE_APP");
  // QFile::copy also carries the permissions over, so the copies stay executable. It fails when
  // the fixture variable is unset or names no file.
  if (!QFile::copy(fixture, app + "/Contents/bin/Ostrane") ||
      !QFile::copy(fixture, app + "/Contents/bin/ostrane-engine"))
    return {};
  return app;
}

// A log that does not exist yet reads as empty, so polling can begin before the application has
// written its first line.
QByteArray log(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The kill comes first because waitpid blocks until the child has ended.
void reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

class RunningApplicationsTest : public QObject {
  Q_OBJECT
 private slots:
  void openListActivateTerminate() {
    QTemporaryDir dir;
    const QString app = makeBundle(dir.path());
    QVERIFY(!app.isEmpty());
    const QString logPath = dir.filePath("log");
    // Set before the application is opened, since a process receives its environment when it
    // starts.
    qputenv("OSTRANE_FIXTURE_LOG", QFile::encodeName(logPath));

    // A descriptor left inheritable by mistake must not reach the started application.
    const int leaked = ::open(QFile::encodeName(dir.filePath("leak")).constData(), O_CREAT | O_WRONLY, 0600);
    QVERIFY(leaked >= 0);
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const auto pid = openApplication(app);
    ::close(leaked);
    QVERIFY2(pid, qPrintable(pid ? QString() : pid.error()));

    // The engine beside it runs the same program but is no instance of the application.
    SpawnOptions helperOptions;
    const auto helper = spawn(app + "/Contents/bin/ostrane-engine", {}, helperOptions);
    QVERIFY(helper);

    std::optional<RunningApplication> found;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          // Runs again on each poll. Anything but exactly one match clears found, so an engine
          // counted as a second instance would keep the condition false until the timeout.
          const auto apps = runningApplications(identifier);
          found = apps.size() == 1 ? std::optional(apps.front()) : std::nullopt;
          return found && found->finishedLaunching();
        }(),
        10000);
    QCOMPARE(found->pid, *pid);
    // The listed path has its links resolved, so the expected one is resolved too; the temporary
    // folder may itself be reached through a link.
    QCOMPARE(found->bundlePath, resolvedPath(app).value());
    QCOMPARE(found->executableName, QStringLiteral("Ostrane"));
    QVERIFY(found->launchDate);
    // The difference is negative when the launch follows the earlier reading, hence qAbs: -2500 ms
    // passes, -3000 ms does not.
    QVERIFY(qAbs(found->launchDate->msecsTo(before)) < 3000);
    QVERIFY(!found->terminated());

    // Detached: a session of its own, standard streams on the null device, nothing else inherited.
    QCOMPARE(::getsid(*pid), *pid);
    for (int fd = 0; fd < 3; ++fd)
      QCOMPARE(QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/%2").arg(*pid).arg(fd)),
               QStringLiteral("/dev/null"));
    for (const QFileInfo& fd :
         QDir(QStringLiteral("/proc/%1/fd").arg(*pid)).entryInfoList(QDir::System | QDir::NoDotAndDotDot))
      QVERIFY(fd.symLinkTarget() != dir.filePath("leak"));

    // Opening it again brings the running instance forward instead of starting another.
    const auto again = openApplication(app);
    QVERIFY(again);
    QCOMPARE(*again, *pid);
    QTRY_VERIFY(log(logPath).contains(QByteArray::number(*pid) + " activate"));

    // This is a request to another process, so its end is polled for and not assumed on return.
    QVERIFY(found->terminate());
    QTRY_VERIFY_WITH_TIMEOUT(found->terminated(), 10000);
    QVERIFY(!found->finishedLaunching());
    // With the process gone, nothing is left to take the line, and the send has to report failure.
    QVERIFY(!sendControlLine(*pid, "activate"));
    reap(*pid);
    // The engine was started separately and is not ended by terminate() on the application.
    reap(*helper);
  }

  // Another session of the same user (another runtime folder) has instances of its own.
  void instanceOfAnotherSessionIsNotListed() {
    QTemporaryDir dir;
    const QString app = makeBundle(dir.path());
    QVERIFY(!app.isEmpty());
    const QString logPath = dir.filePath("log");
    QVERIFY(QDir().mkpath(dir.filePath("run")));
    QProcess other;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Changes the child's environment alone; the test process keeps its own runtime folder and so
    // looks from the other session.
    env.insert("XDG_RUNTIME_DIR", dir.filePath("run"));
    env.insert("OSTRANE_FIXTURE_LOG", logPath);
    other.setProcessEnvironment(env);
    other.start(app + "/Contents/bin/Ostrane");
    QVERIFY(other.waitForStarted());
    // Waits until the application has reported its start, so that its absence from the list below
    // cannot come from looking too early.
    QTRY_VERIFY_WITH_TIMEOUT(log(logPath).contains("started"), 10000);
    QVERIFY(runningApplication(pid_t(other.processId())));
    for (const auto& found : runningApplications(identifier)) QVERIFY(found.pid != pid_t(other.processId()));
    other.kill();
    other.waitForFinished();
  }

  void socketFolderIsPrivate() {
    const QString folder = controlSocketFolder();
    QVERIFY(!folder.isEmpty());
    QCOMPARE(folder, qEnvironmentVariable("XDG_RUNTIME_DIR") + "/ostrane");
    QCOMPARE(controlSocketPath(42), folder + "/app-42.sock");
    // A folder others can enter is not used.
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    QVERIFY(controlSocketFolder().isEmpty());
    // The folder outlives this test and is used by the control sockets, so its private mode is put
    // back.
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
  }

  void processOfAnotherProgramIsNoInstance() {
    const auto self = runningApplication(::getpid());
    QVERIFY(self);
    // The test program is a live process outside any bundle: it is found by id but carries no
    // identifier. Process id 0 yields nothing at all.
    QVERIFY(!self->bundleIdentifier);
    QVERIFY(!runningApplication(0));
  }

  void toolsRunToTheirEnd_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");  // -2: cannot start
    QTest::newRow("success") << "/bin/sh" << QStringList{"-c", "exit 0"} << 0;
    QTest::newRow("failure") << "/bin/sh" << QStringList{"-c", "echo noise; echo more >&2; exit 3"} << 3;
    // The shell sends signal 9 to itself, so there is no exit code and the result is -1.
    QTest::newRow("signal") << "/bin/sh" << QStringList{"-c", "kill -9 $$"} << -1;
    QTest::newRow("missing") << "/nonexistent/tool" << QStringList{} << -2;
    // A bare name is refused although a search of PATH could find sh.
    QTest::newRow("relative") << "sh" << QStringList{"-c", "exit 0"} << -2;
  }
  void toolsRunToTheirEnd() {
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    const auto result = runTool(program, arguments);
    // -2 is a marker of this table and not a result of runTool, which returns an error text in
    // that case.
    if (status == -2) {
      QVERIFY(!result);
      QVERIFY(!result.error().isEmpty());
    } else {
      QVERIFY(result);
      QCOMPARE(*result, status);
    }
  }
};

QTEST_GUILESS_MAIN(RunningApplicationsTest)
#include "running_applications_test.moc"
