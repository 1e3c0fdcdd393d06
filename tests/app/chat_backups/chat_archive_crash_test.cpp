// A backup killed with SIGKILL at any moment leaves an index whose every entry has its complete
// copy, and the next run completes the backup and takes away the temporaries the killed runs left.

#include "chat_store_fixtures.hpp"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace fixtures;
using namespace ostrane::chat;

class ChatArchiveCrashTest : public QObject {
  Q_OBJECT

  QTemporaryDir box;

  static int copies(const QString& root) {
    int n = 0;
    for (const QString& name : QDir(root + "/Files").entryList(QDir::Files)) n += name.size() >= 64 ? 1 : 0;
    return n;
  }

  static int temporaries(const QString& root) {
    return int(QDir(root + "/Files").entryList({".copy-*"}, QDir::Files | QDir::Hidden).size());
  }

  // No file under a copy name holds other bytes than its name says, referenced or not.
  static QString copiesAreWhole(const QString& root) {
    for (const QString& name : QDir(root + "/Files").entryList(QDir::Files)) {
      QFile copy(root + "/Files/" + name);
      copy.open(QIODevice::ReadOnly);
      if (sha256(copy.readAll()) != name.left(64)) return name;
    }
    return {};
  }

 private slots:
  void killedRunsLeaveAConsistentStore() {
    const QString helper = QCoreApplication::applicationDirPath() + "/chat_backup_run";
    QVERIFY2(QFile::exists(helper), qPrintable(helper));
    const QString folder = box.filePath("src");
    // Copies are flushed and named in batches of up to 64 MiB: several batches, so kills land while
    // later batches are written, flushed and committed.
    constexpr int fileCount = 1600;
    QByteArray block(96 * 1024, '\0');
    for (int i = 0; i < fileCount; ++i) {
      QRandomGenerator(i).fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
      writeFile(folder + QString("/%1/f%2.bin").arg(i / 100).arg(i), block);
    }
    const QString root = box.filePath("store");
    const QStringList args{root, "attachments", folder};

    int left = 0;
    for (int threshold : {20, 600, 1100}) {
      QProcess run;
      run.start(helper, args);
      QVERIFY(run.waitForStarted());
      QElapsedTimer clock;
      clock.start();
      while (copies(root) < threshold && run.state() == QProcess::Running && clock.elapsed() < 60000)
        QTest::qWait(2);
      QVERIFY2(run.state() == QProcess::Running, "the run ended before it could be killed");
      ::kill(static_cast<pid_t>(run.processId()), SIGKILL);
      QVERIFY(run.waitForFinished());
      QCOMPARE(run.exitStatus(), QProcess::CrashExit);
      QCOMPARE(indexAgreesWithFiles(root), QString());
      QCOMPARE(copiesAreWhole(root), QString());
      left = std::max(left, temporaries(root));
    }
    QVERIFY2(left > 0, "no kill left a temporary copy behind");

    QProcess finish;
    finish.start(helper, args);
    QVERIFY(finish.waitForFinished(120000));
    QCOMPARE(finish.readAllStandardError(), QByteArray());
    QCOMPARE(finish.exitCode(), 0);
    QCOMPARE(finish.readAllStandardOutput().trimmed(),
             QByteArray("entries=") + QByteArray::number(fileCount));
    QCOMPARE(indexAgreesWithFiles(root), QString());
    QCOMPARE(copiesAreWhole(root), QString());
    QCOMPARE(copies(root), fileCount);
    QCOMPARE(temporaries(root), 0);  // the complete run took away what the killed ones left
    QCOMPARE(query(root + "/index.sqlite", "SELECT count(*) FROM seen")[0][0], QString::number(fileCount));
  }

  // A long run in another process, and short runs of an empty folder on the same store in this one
  // while it goes: the long run ends with all its entries, each with its copy.
  void shortRunsBesideALongRunLeaveItsCopies() {
    const QString helper = QCoreApplication::applicationDirPath() + "/chat_backup_run";
    const QString folder = box.filePath("many");
    constexpr int fileCount = 3000;
    for (int i = 0; i < fileCount; ++i)
      writeFile(folder + QString("/%1/f%2.txt").arg(i / 100).arg(i), QByteArray::number(i).repeated(40));
    const QString empty = box.filePath("empty");
    QVERIFY(QDir().mkpath(empty));
    const QString root = box.filePath("beside");
    ArchiveStore(root).rows();  // the store exists before the runs begin

    QProcess run;
    run.start(helper, {root, "attachments", folder});
    QVERIFY(run.waitForStarted());
    int besides = 0;
    while (!run.waitForFinished(5)) {
      ArchiveStore beside(root);
      // A short run may find the index busy with the long run's commit: only finished ones count.
      if (failureOf([&] {
            beside.backup(BackupSource{QUrl::fromLocalFile(empty), ArchiveSource::attachments, std::nullopt});
          }) == u"<no failure>")
        ++besides;
    }
    QCOMPARE(run.readAllStandardError(), QByteArray());
    QCOMPARE(run.exitCode(), 0);
    QCOMPARE(run.readAllStandardOutput().trimmed(), QByteArray("entries=") + QByteArray::number(fileCount));
    QCOMPARE(indexAgreesWithFiles(root), QString());
    qInfo("%d short runs beside the long one", besides);
  }
};

QTEST_GUILESS_MAIN(ChatArchiveCrashTest)
#include "chat_archive_crash_test.moc"
