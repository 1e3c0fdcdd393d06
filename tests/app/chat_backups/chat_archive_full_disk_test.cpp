// A chat backup store on a volume too small for the whole source keeps what fits: the rows of the
// copies that fit are committed, each with its copy, the next run goes on from there, and a run
// that finds no room at all reports it and leaves the index as it was.
//
// The volume is a small tmpfs. Mounting one needs root, or a user and mount namespace of the test's
// own (CTest runs this program under tests/support/in_mount_namespace).

#include "app/chat_backups/chat_archive_store.hpp"
#include "chat_store_fixtures.hpp"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

using namespace ostrane::chat;
using namespace fixtures;

namespace {

constexpr qint64 volumeSize = 8 << 20;

BackupSource attachmentsAt(const QString& path) {
  return BackupSource{QUrl::fromLocalFile(path), ArchiveSource::attachments, std::nullopt};
}

QString noRoom() { return QString::fromLocal8Bit(std::strerror(ENOSPC)); }

}  // namespace

class ChatArchiveFullDiskTest : public QObject {
  Q_OBJECT

  QTemporaryDir box;
  QString disk;
  QString source;

  QString root() const { return disk + "/store"; }
  QString database() const { return root() + "/index.sqlite"; }

  // A source tree beside the volume, each file with bytes of its own.
  QString tree(int count, int size) {
    const QString folder = box.filePath(QString("src-%1-%2").arg(count).arg(size));
    QByteArray block(size, '\0');
    for (int i = 0; i < count; ++i) {
      QRandomGenerator(i).fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
      writeFile(folder + QString("/%1/s%2.bin").arg(i / 100).arg(i, 5, 10, QChar('0')), block);
    }
    return folder;
  }

  // What a sound store holds: a sound index, every row's copy whole, a seen row for each entry and
  // an entry for each seen row, no copy without its row and no temporary left.
  QString soundness() const {
    if (const auto check = query(database(), "PRAGMA integrity_check");
        check != std::vector{QStringList{"ok"}})
      return "integrity: " + check[0][0];
    if (const QString mismatch = indexAgreesWithFiles(root()); !mismatch.isEmpty()) return mismatch;
    const QString entries = query(database(), "SELECT count(*) FROM entries")[0][0];
    if (query(database(), "SELECT count(*) FROM seen")[0][0] != entries)
      return "seen rows differ from entries";
    const QString orphans = query(database(),
                                  "SELECT count(*) FROM seen WHERE NOT EXISTS (SELECT 1 FROM entries "
                                  "WHERE 'attachments|' || '" +
                                      realPath(source) + "/' || entries.body = seen.path)")[0][0];
    if (orphans != "0") return orphans + " seen rows without their entry";
    const QStringList names =
        QDir(root() + "/Files").entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    if (QString::number(names.size()) != query(database(), "SELECT count(DISTINCT asset) FROM entries")[0][0])
      return "Files holds " + QString::number(names.size()) + " names: " + names.filter(".copy-").join(' ');
    return {};
  }

  QStringList keptFiles() const {
    QStringList kept;
    for (const QStringList& row : query(database(), "SELECT body FROM entries ORDER BY body")) kept << row[0];
    return kept;
  }

  // The count the run's failure text gives.
  static int failedCount(const QString& failure) {
    static const QRegularExpression count("^有 (\\d+) 项读取失败，将在下次重试。");
    const auto match = count.match(failure);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
  }

  QString backup() {
    ArchiveStore store(root());
    return failureOf([&] { store.backup(attachmentsAt(source)); });
  }

 private slots:
  // Each case gets a fresh small volume.
  void init() {
    QVERIFY(box.isValid());
    disk = box.filePath("disk");
    QVERIFY(QDir().mkpath(disk));
    QByteArray options = "size=" + QByteArray::number(volumeSize) + ",mode=0700";
    if (QByteArray(QTest::currentDataTag()) == "out of inodes") options += ",nr_inodes=160";
    if (::mount("tmpfs", QFile::encodeName(disk).constData(), "tmpfs", 0, options.constData()) != 0) {
      const int error = errno;
      disk.clear();
      if (error == EPERM)
        QSKIP(
            "mounting a tmpfs needs root, or a user and mount namespace (tests/support/in_mount_namespace)");
      QFAIL(qPrintable("cannot mount a tmpfs: " + QString::fromLocal8Bit(std::strerror(error))));
    }
  }

  void cleanup() {
    if (!disk.isEmpty()) ::umount2(QFile::encodeName(disk).constData(), MNT_DETACH);
    disk.clear();
  }

  // The tree is about twice the volume: the first run keeps what fits and counts the rest as
  // failures; the second keeps all of that and goes on where room is left. With small files the
  // index's log is what runs out of room first.
  void keepsWhatFitsAndGoesOnFromThere_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("share");  // kept files fill at least 1/share of the volume
    QTest::addColumn<QString>("failure");
    QTest::newRow("30 KiB files") << 480 << 30 * 1024 << 2 << noRoom();
    QTest::newRow("2 KiB files") << 5000 << 2 * 1024 << 4 << noRoom();
    // A volume of few inodes: there is room for bytes, but no copy can be created.
    QTest::newRow("out of inodes") << 480 << 2 * 1024 << 64 << QStringLiteral("无法创建备份副本");
  }
  void keepsWhatFitsAndGoesOnFromThere() {
    QFETCH(int, count);
    QFETCH(int, size);
    QFETCH(int, share);
    QFETCH(QString, failure);
    source = tree(count, size);
    QStringList kept;
    for (int run = 1; run <= 2; ++run) {
      const QString text = backup();
      QVERIFY2(text.endsWith(" · " + failure), qPrintable(text));
      QCOMPARE(soundness(), QString());
      const QStringList now = keptFiles();
      for (const QString& name : kept) QVERIFY2(now.contains(name), qPrintable(name + " was lost"));
      // Every file is either kept or counted as a failure to retry.
      QCOMPARE(failedCount(text), count - int(now.size()));
      kept = now;
      qInfo("run %d kept %d of %d files", run, int(kept.size()), count);
    }
    QVERIFY2(qint64(kept.size()) * size >= volumeSize / share, qPrintable(QString::number(kept.size())));
  }

  // A volume without any room: the run reports the failure and the index stays as it was.
  void noRoomAtAllLeavesTheIndexAsItWas() {
    source = tree(40, 30 * 1024);
    QCOMPARE(backup(), QStringLiteral("<no failure>"));
    const std::vector<QStringList> before = query(database(), "SELECT * FROM entries ORDER BY id");
    QCOMPARE(before.size(), 40u);
    writeFile(source + "/new/late.bin", QByteArray(30 * 1024, 'n'));
    const QByteArray filler = QFile::encodeName(disk + "/filler");
    {
      const int fd = ::open(filler.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      QVERIFY(fd >= 0);
      const QByteArray block(4096, 'f');
      while (::write(fd, block.constData(), static_cast<size_t>(block.size())) >= 0) {
      }
      QCOMPARE(errno, ENOSPC);
      ::close(fd);
    }
    const QString failure = backup();
    QVERIFY2(failure != "<no failure>", "a run on a full volume reported nothing");
    ::unlink(filler.constData());
    QCOMPARE(query(database(), "SELECT * FROM entries ORDER BY id"), before);
    QCOMPARE(soundness(), QString());
    // With room again, the next run goes on.
    QCOMPARE(backup(), QStringLiteral("<no failure>"));
    QCOMPARE(keptFiles().size(), 41);
  }

  // Another run holds the store and has placed the copies of the same files for rows it has not
  // committed yet; this run finds them in place, and its rows find no room. It gives none of those
  // copies back to make room: the other run may still name them.
  void copiesAnotherRunMayStillCommitAreNotGivenBack() {
    // Files deep under long folder names: their rows take more room than their copies.
    constexpr int count = 40;
    source = box.filePath("same");
    QString deep = source;
    for (int level = 0; level < 12; ++level) deep += '/' + QString(240, QChar('a' + level));
    QStringList copies;
    for (int i = 0; i < count; ++i) {
      const QByteArray bytes = "file " + QByteArray::number(i);
      writeFile(deep + QString("/f%1.txt").arg(i), bytes);
      copies << sha256(bytes) + ".txt";
    }
    ArchiveStore(root()).rows();
    const QString files = root() + "/Files/";
    for (int i = 0; i < count; ++i) writeFile(files + copies[i], "file " + QByteArray::number(i));
    const int held = ::open(QFile::encodeName(files).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(held >= 0);
    QCOMPARE(::flock(held, LOCK_SH), 0);
    // Room for the copies being written, not for the rows.
    const QByteArray filler = QFile::encodeName(disk + "/filler");
    const int fd = ::open(filler.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(fd >= 0);
    const QByteArray block(4096, 'f');
    while (::write(fd, block.constData(), static_cast<size_t>(block.size())) >= 0) {
    }
    ::close(fd);
    QCOMPARE(::truncate(filler.constData(), QFileInfo(filler).size() - (200 << 10)), 0);

    const QString text = backup();
    QStringList gone;
    for (const QString& copy : copies)
      if (!QFile::exists(files + copy)) gone << copy;
    ::close(held);
    QCOMPARE(failedCount(text), count);
    QCOMPARE(gone, QStringList());
    QCOMPARE(indexAgreesWithFiles(root()), QString());

    // Alone and with room again, the next run keeps them all.
    ::unlink(filler.constData());
    QCOMPARE(backup(), QStringLiteral("<no failure>"));
    QCOMPARE(soundness(), QString());
    QCOMPARE(keptFiles().size(), count);
  }
};

QTEST_GUILESS_MAIN(ChatArchiveFullDiskTest)
#include "chat_archive_full_disk_test.moc"
