// Files read from paths others can place: special files and links are refused without blocking,
// sizes are bounded, and unusable settings files are set aside before QSettings opens them.
#include "platform/placed_file.hpp"
#include "platform/app_folders.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QSettings>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

using namespace ostrane::platform;

namespace {

void put(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  QCOMPARE(file.write(bytes), bytes.size());
}

// Makes what a row names at path: "file:<bytes>", "fifo", "link:<target>", "folder", "big".
void place(const QString& path, const QString& what) {
  QDir().mkpath(QFileInfo(path).path());
  if (what.startsWith("file:")) put(path, what.mid(5).toUtf8());
  else if (what == "big") put(path, QByteArray(placedFileLimit + 1, 'x'));
  else if (what == "limit") put(path, QByteArray(placedFileLimit, 'x'));
  else if (what == "fifo") QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
  else if (what == "folder") QVERIFY(QDir().mkpath(path));
  else if (what.startsWith("link:")) QVERIFY(QFile::link(what.mid(5), path));
}

}  // namespace

class PlacedFileTest : public QObject {
  Q_OBJECT
 private slots:
  void reads_data() {
    QTest::addColumn<QString>("what");
    QTest::addColumn<bool>("follow");
    QTest::addColumn<int>("error");  // -1: read
    QTest::addColumn<qsizetype>("size");
    QTest::newRow("regular file") << "file:receipt" << false << -1 << qsizetype(7);
    QTest::newRow("empty file") << "file:" << false << -1 << qsizetype(0);
    QTest::newRow("exactly the bound") << "limit" << false << -1 << qsizetype(placedFileLimit);
    QTest::newRow("one byte over the bound")
        << "big" << false << int(PlacedFileError::tooLarge) << qsizetype(0);
    QTest::newRow("missing") << "" << false << int(PlacedFileError::missing) << qsizetype(0);
    QTest::newRow("FIFO") << "fifo" << false << int(PlacedFileError::notRegular) << qsizetype(0);
    QTest::newRow("folder") << "folder" << false << int(PlacedFileError::notRegular) << qsizetype(0);
    QTest::newRow("link to /dev/zero")
        << "link:/dev/zero" << false << int(PlacedFileError::link) << qsizetype(0);
    QTest::newRow("link to /dev/zero, links followed")
        << "link:/dev/zero" << true << int(PlacedFileError::notRegular) << qsizetype(0);
    QTest::newRow("endless /proc file, links followed")
        << "link:/proc/self/mountinfo" << true << -1 << qsizetype(-1);
  }
  void reads() {
    QFETCH(QString, what);
    QFETCH(bool, follow);
    QFETCH(int, error);
    QFETCH(qsizetype, size);
    QTemporaryDir dir;
    const QString path = dir.filePath("placed");
    if (!what.isEmpty()) place(path, what);
    if (QTest::currentTestFailed()) return;
    const auto result =
        readPlacedFile(path, placedFileLimit, follow ? LinkPolicy::follow : LinkPolicy::refuse);
    if (error < 0) {
      QVERIFY2(result, qPrintable(result ? QString() : result.error().describe(path)));
      if (size >= 0) QCOMPARE(result->size(), size);
      else QVERIFY(!result->isEmpty());  // /proc files report no size and are read all the same
    } else {
      QVERIFY(!result);
      QCOMPARE(int(result.error().kind), error);
      QVERIFY(result.error().describe(path).endsWith(path));
    }
  }

  // A settings file QSettings would block on, or read without end, is renamed aside before any
  // QSettings opens it; usable files and links to them stay as they are.
  void unusableSettingsAreSetAside_data() {
    QTest::addColumn<QString>("what");
    QTest::addColumn<bool>("setAside");
    QTest::newRow("FIFO") << "fifo" << true;
    QTest::newRow("link to /dev/zero") << "link:/dev/zero" << true;
    QTest::newRow("larger than 1 MiB") << "big" << true;
    QTest::newRow("usable file") << "file:[General]\nkey=kept\n" << false;
    QTest::newRow("link to a usable file") << "link:real.conf" << false;
  }
  void unusableSettingsAreSetAside() {
    QFETCH(QString, what);
    QFETCH(bool, setAside);
    QCoreApplication::setOrganizationName("Ostrane");
    QCoreApplication::setApplicationName("Ostrane");
    const QString file = settingsFiles().first();
    QVERIFY(file.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME") + "/"));
    QCOMPARE(QFileInfo(file).fileName(), QStringLiteral("Ostrane.conf"));
    put(QFileInfo(file).path() + "/real.conf", "[General]\nkey=kept\n");
    place(file, what);
    if (QTest::currentTestFailed()) return;

    const QStringList done = setAsideUnusableSettings();
    QCOMPARE(done.size(), setAside ? 1 : 0);
    struct stat st {};
    if (setAside) {
      QVERIFY(::lstat(QFile::encodeName(file + ".unusable").constData(), &st) == 0);
      QVERIFY(!QFile::exists(file));
      // What QSettings reads now is its defaults, at once.
      QCOMPARE(QSettings().value("key", "default").toString(), QStringLiteral("default"));
    } else {
      QCOMPARE(QSettings().value("key").toString(), QStringLiteral("kept"));
    }
    QDir(QFileInfo(file).path()).removeRecursively();
  }

  // QSettings takes "<file>.lock" itself before writing: a FIFO there blocked the start, a folder or
  // a link nobody can remove made it wait for ever, a link to /dev/zero read without end. Such a
  // lock is set aside, and a write then ends at once; a plain lock file left by a crash stays. Qt
  // takes "<file>.lock.rmlock" the same way to remove a stale lock: it is checked as well.
  void unusableSettingsLocksAreSetAside_data() {
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("rmlock");
    QTest::addColumn<bool>("setAside");
    // A pid above any pid_max, on this host: Qt finds the lock stale and takes it over.
    const QString crashed = "file:2147483000\nOstrane\n" + QSysInfo::machineHostName() + "\n";
    QTest::newRow("FIFO") << "fifo"
                          << "" << true;
    QTest::newRow("folder") << "folder"
                            << "" << true;
    QTest::newRow("link to /dev/zero") << "link:/dev/zero"
                                       << "" << true;
    QTest::newRow("link to nothing") << "link:/nonexistent/ostrane.lock"
                                     << "" << true;
    QTest::newRow("lock left by a crash") << crashed << "" << false;
    QTest::newRow("lock left by a crash, FIFO beside it") << crashed << "fifo" << true;
  }
  void unusableSettingsLocksAreSetAside() {
    QFETCH(QString, what);
    QFETCH(QString, rmlock);
    QFETCH(bool, setAside);
    QCoreApplication::setOrganizationName("Ostrane");
    QCoreApplication::setApplicationName("Ostrane");
    const QString file = settingsFiles().first();
    const QString lock = file + ".lock";
    const auto cleanUp = qScopeGuard([&] { QDir(QFileInfo(file).path()).removeRecursively(); });
    QVERIFY(lock.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME") + "/"));
    place(lock, what);
    if (!rmlock.isEmpty()) place(lock + ".rmlock", rmlock);
    if (QTest::currentTestFailed()) return;
    const QStringList done = setAsideUnusableSettings();
    QCOMPARE(done.size(), setAside ? 1 : 0);
    struct stat st {};
    const QString aside = (rmlock.isEmpty() ? lock : lock + ".rmlock") + ".unusable";
    QCOMPARE(::lstat(QFile::encodeName(aside).constData(), &st) == 0, setAside);

    // The write QSettings makes at the first change, in a child so a hang cannot stop the test.
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
      QSettings settings;
      settings.setValue("key", "written");
      settings.sync();
      ::_exit(settings.status() == QSettings::NoError ? 0 : 1);
    }
    int status = -1;
    QElapsedTimer waited;
    waited.start();
    while (::waitpid(child, &status, WNOHANG) == 0 && waited.elapsed() < 20000) QTest::qSleep(20);
    if (waited.elapsed() >= 20000) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      QFAIL("QSettings still waits on its lock file");
    }
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    QCOMPARE(QSettings().value("key").toString(), QStringLiteral("written"));
  }
};

QTEST_GUILESS_MAIN(PlacedFileTest)
#include "placed_file_test.moc"
