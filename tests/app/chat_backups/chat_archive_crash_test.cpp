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
};

QTEST_GUILESS_MAIN(ChatArchiveCrashTest)
#include "chat_archive_crash_test.moc"
