// The store as the app uses it: requests run one at a time on one worker thread, never the main
// thread, and failures come back as texts.

#include "app/chat_backups/chat_archive.hpp"
#include "chat_store_fixtures.hpp"
#include "tests/app/support/time_scale.hpp"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <qcoro/qcorotask.h>

#include <fcntl.h>

#include <atomic>
#include <memory>

using namespace ostrane::chat;
using namespace fixtures;

// Each test keeps its stores and sources in subfolders of its own inside one temporary folder, so
// no test sees another's entries. The hook handed to the store stands in for openat, which lets a
// test slow the store down, count its opens and note the thread it runs on.
class ChatArchiveWorkerTest : public QObject {
  Q_OBJECT

  QTemporaryDir box;

 private slots:
  void standardRootIsInTheDataFolder() {
    QCOMPARE(ChatArchive::standardRoot(),
             QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Ostrane/ChatBackups");
    ChatArchive archive;
    QVERIFY(!QFile::exists(archive.root()));  // nothing on disk before the first request
  }

  // Quitting the app ends the store: a backup in progress stops at its next file instead of holding
  // the exit until the whole folder is done; what it recorded stays and the next run does the rest.
  void destroyingTheArchiveStopsARunningBackup() {
    const QString folder = box.filePath("many");
    constexpr int total = 200;
    // Names run from 000.txt to 199.txt and each holds its own number, so the final count of 200
    // does not depend on how files with equal content are treated.
    for (int i = 0; i < total; ++i)
      writeFile(folder + QString("/%1.txt").arg(i, 3, 10, QChar('0')), QByteArray::number(i));
    // Atomic because the hook increments it on the worker while the test thread polls it.
    std::atomic<int> opens{0};
    // Sleeping 20 ms per open stretches 200 files to at least 4 seconds, which leaves time to
    // destroy the store midway.
    auto archive = std::make_unique<ChatArchive>(box.filePath("stopped"),
                                                 StoreHooks{[&](int dirfd, const char* path, int flags) {
                                                   ++opens;
                                                   QThread::msleep(20);
                                                   return ::openat(dirfd, path, flags);
                                                 }});
    const BackupSource source{QUrl::fromLocalFile(folder), ArchiveSource::attachments, std::nullopt};
    auto running = archive->backup(source);
    // Waiting for three opens proves the backup is under way before the store is destroyed.
    QTRY_VERIFY_WITH_TIMEOUT(opens.load() >= 3, static_cast<int>(5000 * timeScale()));
    archive.reset();
    const int opened = opens.load();
    QVERIFY2(opened < total, qPrintable(QString("the backup ran on to file %1").arg(opened)));
    // The names start with a dot, so without QDir::Hidden the list would be empty even if partial
    // copies were left behind.
    QVERIFY(QDir(box.filePath("stopped/Files")).entryList({".copy-*"}, QDir::Files | QDir::Hidden).isEmpty());
    const QString index = box.filePath("stopped/index.sqlite");
    const auto recorded = query(index, "SELECT count(*) FROM entries")[0][0].toInt();
    // Both tables must agree after the stop: a file is recorded in both or in neither. The file
    // being opened at that moment may be missing from both, hence recorded <= opened.
    QCOMPARE(query(index, "SELECT count(*) FROM seen")[0][0].toInt(), recorded);
    QVERIFY(recorded <= opened);

    ChatArchive next(box.filePath("stopped"));
    // The lambda has a name because its coroutine reads the captures through it and would dangle
    // if it were a temporary. A failure of either request yields -1, which cannot match 200.
    auto again = [&]() -> QCoro::Task<int> {
      auto done = co_await next.backup(source);
      auto rows = co_await next.rows();
      co_return done&& rows ? static_cast<int>(rows->size()) : -1;
    };
    QCOMPARE(QCoro::waitFor(again()), total);
  }

  void requestsRunInOrderOnOneWorkerThread() {
    const QString folder = box.filePath("src");
    writeFile(folder + "/a.pdf", "one");
    writeFile(folder + "/b.pdf", "two");
    // Neither container needs a lock: the worker writes during the backup, and the coroutine
    // appends only after the rows request queued behind it has finished.
    QSet<QThread*> threads;
    QStringList events;
    ChatArchive archive(box.filePath("store"), StoreHooks{[&](int dirfd, const char* path, int flags) {
                          threads.insert(QThread::currentThread());
                          // The pause comes before the append, so a rows request running alongside
                          // the backup would get its event in first.
                          QThread::msleep(100);
                          events.append(QString("open %1").arg(path));
                          return ::openat(dirfd, path, flags);
                        }});
    const BackupSource source{QUrl::fromLocalFile(folder), ArchiveSource::attachments, std::nullopt};

    bool backedUp = false;
    auto both = [&]() -> QCoro::Task<void> {
      // Both requests are started before either is awaited. Awaiting rows first still gives 2,
      // because the backup ahead of it has already recorded both files.
      auto backup = archive.backup(source);
      auto rows = archive.rows();  // queued behind the backup
      auto listed = co_await rows;
      events.append(QString("rows %1").arg(listed ? listed->size() : -1));
      auto done = co_await backup;
      backedUp = done.has_value();
    };
    QCoro::waitFor(both());
    QVERIFY(backedUp);
    QCOMPARE(events, QStringList({"open a.pdf", "open b.pdf", "rows 2"}));
    QCOMPARE(threads.size(), 1);
    QVERIFY(!threads.contains(QThread::currentThread()));
  }

  void failuresComeBackAsTexts() {
    const QString root = box.filePath("store2");
    ChatArchive archive(root);
    // The source is the store's own root, which is refused through the error value rather than an
    // exception.
    const auto refused = QCoro::waitFor(
        archive.backup(BackupSource{QUrl::fromLocalFile(root), ArchiveSource::attachments, std::nullopt}));
    QVERIFY(!refused);
    QCOMPARE(refused.error(), QStringLiteral("请选择微信附件目录或聊天导出目录"));
    // Removing an id the store does not hold counts as success, and the empty list after it shows
    // the refused backup recorded nothing.
    QVERIFY(QCoro::waitFor(archive.removeCopies({"nothing"})).has_value());
    QVERIFY(QCoro::waitFor(archive.rows())->empty());
  }
};

QTEST_GUILESS_MAIN(ChatArchiveWorkerTest)
#include "chat_archive_worker_test.moc"
