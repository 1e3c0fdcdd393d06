/*
 * Checks the file system helpers against real folders, links, mounts and processes instead of
 * mocks. Each test that needs files builds its own temporary folder, so the tests share no state
 * and can run in any order. Small marker files show which folder ended up under which name, and
 * failures are compared with the system's error numbers. The volume flush and the read-only mount
 * depend on the machine, and their tests skip where it lacks the support.
 */
#include "platform/file_system.hpp"

#include "tests/support/squashfs_fixture.hpp"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ostrane::platform;

namespace {

// Creates the parent folders too. QVERIFY here returns from this helper only: the test is marked
// as failed but its body runs on.
void put(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

// An unreadable file reads as empty, so callers compare with content that is not empty.
QByteArray contents(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

class FileSystemTest : public QObject {
  Q_OBJECT
 private slots:
  void exchangeSwapsTwoFolders() {
    QTemporaryDir dir;
    put(dir.filePath("a/marker"), "a");
    put(dir.filePath("b/marker"), "b");
    QVERIFY(renameExchange(dir.filePath("a"), dir.filePath("b")));
    QCOMPARE(contents(dir.filePath("a/marker")), QByteArray("b"));
    QCOMPARE(contents(dir.filePath("b/marker")), QByteArray("a"));
    // With one side missing nothing moves.
    const auto missing = renameExchange(dir.filePath("a"), dir.filePath("c"));
    QVERIFY(!missing);
    QCOMPARE(missing.error(), ENOENT);
    // Still "b" from the successful exchange above, so the failed one changed nothing.
    QCOMPARE(contents(dir.filePath("a/marker")), QByteArray("b"));
  }

  void exclusiveRenameNeverOverwrites() {
    QTemporaryDir dir;
    put(dir.filePath("new/marker"), "new");
    put(dir.filePath("old/marker"), "old");
    const auto refused = renameNoReplace(dir.filePath("new"), dir.filePath("old"));
    QVERIFY(!refused);
    QCOMPARE(refused.error(), EEXIST);
    QCOMPARE(contents(dir.filePath("old/marker")), QByteArray("old"));
    // Nothing exists under the name "empty": this is the case of a free target, not of an empty
    // folder.
    QVERIFY(renameNoReplace(dir.filePath("new"), dir.filePath("empty")));
    QCOMPARE(contents(dir.filePath("empty/marker")), QByteArray("new"));
    QVERIFY(!QFile::exists(dir.filePath("new")));
  }

  void workingFolderIsPrivateAndBeside() {
    QTemporaryDir dir;
    QStringList recorded;
    // Refusing a path that already exists proves the order: record first, create second. An
    // interruption between the two steps then leaves a recorded name without a folder, never a
    // folder that no record mentions.
    const auto record = [&](const QString& path) {
      if (QFileInfo::exists(path)) return false;  // recorded only before it exists
      recorded << path;
      return true;
    };
    const auto folder = makeWorkingFolder(dir.path(), record);
    QVERIFY(folder);
    QCOMPARE(recorded, QStringList{*folder});
    QCOMPARE(QFileInfo(*folder).path(), dir.path());
    QVERIFY(QFileInfo(*folder).fileName().startsWith(".ostrane-update-"));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(*folder).constData(), &st), 0);
    // The mask 07777 covers the setuid, setgid and sticky bits as well, so the mode has to be
    // exactly 0700.
    QCOMPARE(int(st.st_mode & 07777), 0700);
    QVERIFY(!makeWorkingFolder(dir.filePath("missing"), record));
    // A record that cannot be written makes no folder.
    const auto refused = makeWorkingFolder(dir.path(), [](const QString&) { return false; });
    QVERIFY(!refused);
    // The one entry is the folder made by the first call. Its name starts with a dot, so without
    // QDir::Hidden the count would be 0.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 1);
  }

  void removeTreeCopesWithReadOnlyFoldersAndKeepsLinkTargets() {
    QTemporaryDir dir;
    put(dir.filePath("outside"), "keep");
    put(dir.filePath("tree/a/b/file"), "x");
    put(dir.filePath("tree/locked/file"), "x");
    ::symlink(QFile::encodeName(dir.filePath("outside")).constData(),
              QFile::encodeName(dir.filePath("tree/a/link")).constData());
    ::symlink(QFile::encodeName(dir.path()).constData(),
              QFile::encodeName(dir.filePath("tree/up")).constData());
    ::chmod(QFile::encodeName(dir.filePath("tree/a/b")).constData(), 0555);
    ::chmod(QFile::encodeName(dir.filePath("tree/a")).constData(), 0555);
    ::chmod(QFile::encodeName(dir.filePath("tree/locked")).constData(), 0);
    // For an ordinary user, entries cannot be removed from a 0555 folder, and a folder with mode 0
    // cannot even be listed, so the removal has to regain access first. The links must go as
    // links: "up" leads back to the temporary folder that holds the tree, and "link" leads to a
    // file outside the tree.
    QVERIFY(removeTree(dir.filePath("tree")));
    QVERIFY(!QFileInfo::exists(dir.filePath("tree")));
    QCOMPARE(contents(dir.filePath("outside")), QByteArray("keep"));
    QVERIFY(removeTree(dir.filePath("tree")));  // already gone
  }

  // A whole-volume flush answers the system's error, and tells a system whose flush cannot report
  // writeback errors apart, so that its caller flushes file by file there.
  void volumeFlushAnswersErrors() {
    QTemporaryDir dir;
    const int fd = ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    // The result is kept and the descriptor closed before any check, because a failing check or a
    // skip returns at once.
    const auto flushed = syncFileSystem(fd);
    ::close(fd);
    if (!flushed && flushed.error() == ENOSYS) QSKIP("this system's syncfs reports no writeback errors");
    QVERIFY(flushed);
    // Comes after the skip, since a system that answers ENOSYS need not report EBADF for a bad
    // descriptor.
    const auto bad = syncFileSystem(-1);
    QVERIFY(!bad);
    QCOMPARE(bad.error(), EBADF);
  }

  void readOnlyVolumes() {
    QTemporaryDir dir;
    QCOMPARE(volumeReadOnly(dir.path()), std::optional<bool>(false));
    // This tests for an empty optional, not for the value false: a missing path has no answer,
    // whereas a writable volume answers false as above.
    QVERIFY(!volumeReadOnly(dir.filePath("missing")));
    QVERIFY(volumeRoot(dir.path()));
    if (!ostrane::testing::fuseUsable()) QSKIP("/dev/fuse is not usable here: no read-only mount to examine");
    put(dir.filePath("src/folder/file"), "x");
    QVERIFY(ostrane::testing::makeSquashfs(dir.filePath("src"), dir.filePath("image")));
    // A blank in the mount point is escaped in the mount table.
    const QString point = dir.filePath("mount point");
    // Declared after dir, so it is destroyed before the temporary folder that contains its mount
    // point.
    ostrane::testing::ReadOnlyMount mount(dir.filePath("image"), point);
    QVERIFY(mount.mounted());
    QCOMPARE(volumeReadOnly(point + "/folder"), std::optional<bool>(true));
    QCOMPARE(volumeRoot(point + "/folder"), std::optional<QString>(point));
    QVERIFY(mountedVolumes().contains(point));
    // Clean-up never descends into another volume.
    QVERIFY(!removeTree(dir.path()));
    QVERIFY(QFile::exists(point + "/folder/file"));
  }

  void linkDestinationIsTheStoredText() {
    QTemporaryDir dir;
    QVERIFY(QFile::link("/opt/", dir.filePath("slash")));
    ::symlink("../x", QFile::encodeName(dir.filePath("relative")).constData());
    put(dir.filePath("file"), "x");
    // The closing slash and the relative form must survive; a cleaned or resolved path would give
    // "/opt" or something absolute.
    QCOMPARE(linkDestination(dir.filePath("slash")), std::optional<QString>("/opt/"));
    QCOMPARE(linkDestination(dir.filePath("relative")), std::optional<QString>("../x"));
    QVERIFY(!linkDestination(dir.filePath("file")));
    QVERIFY(!linkDestination(dir.filePath("missing")));
  }

  void bootTimeAgreesWithTheKernel() {
    QFile stat("/proc/stat");
    QVERIFY(stat.open(QIODevice::ReadOnly));
    qint64 btime = -1;
    // Reads everything at once, since files in /proc report a size of 0. "btime " is six
    // characters, hence mid(6); if no such line is found, btime stays -1 and the next check fails.
    for (const QByteArray& line : stat.readAll().split('\n'))
      if (line.startsWith("btime ")) btime = line.mid(6).trimmed().toLongLong();
    QVERIFY(btime > 0);
    // /proc/stat has whole seconds; ours is finer but must agree with it.
    QVERIFY(qAbs(bootTime().toMSecsSinceEpoch() - btime * 1000) <= 1500);
  }

  void processExistence() {
    QVERIFY(processExists(::getpid()));
    // To kill(), 0 and -1 mean groups of processes rather than a single one, so passing them
    // straight on could succeed and look like a living process.
    QVERIFY(!processExists(0));
    QVERIFY(!processExists(-1));
    // A child that has exited but is not reaped yet (a zombie) has ended.
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    // _exit ends the child without running the exit handlers it inherited from the test program.
    if (child == 0) ::_exit(0);
    siginfo_t info{};
    // Waiting for WEXITED removes the race with the child's exit, and WNOWAIT leaves it a zombie.
    // A zombie still accepts signal 0, so a plain kill(pid, 0) would call it alive.
    QCOMPARE(::waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT), 0);  // exited, still unreaped
    QVERIFY(!processExists(child));
    // Reaps the child, and by succeeding shows that it was still unreaped during the check above.
    QCOMPARE(::waitpid(child, nullptr, 0), child);
  }

  // A file replaced by a new one renamed over its name: whatever was there is replaced, never
  // written through, and nothing else is left in the folder.
  void replaceFileReplacesWhateverIsThere_data() {
    QTest::addColumn<QString>("what");
    QTest::newRow("nothing") << "";
    QTest::newRow("regular file") << "file";
    QTest::newRow("link to /dev/zero") << "zero";
    QTest::newRow("link to another file") << "link";
    QTest::newRow("FIFO") << "fifo";
  }
  void replaceFileReplacesWhateverIsThere() {
    QFETCH(QString, what);
    QTemporaryDir dir;
    const QString path = dir.filePath("receipt.json");
    // The target in the "link" row and a bystander in the others; it has to stay unchanged in all
    // of them.
    put(dir.filePath("other"), "other");
    // 16 bytes against the 3 of "new": overwriting in place without truncating would leave a tail
    // behind.
    if (what == "file") put(path, "older and longer");
    else if (what == "zero") QVERIFY(QFile::link("/dev/zero", path));
    else if (what == "link") QVERIFY(QFile::link(dir.filePath("other"), path));
    else if (what == "fifo") QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    // Opening the path itself for writing would block on the FIFO until a reader came, and would
    // send the bytes into /dev/zero or the linked file.
    QVERIFY(replaceFile(path, "new"));
    struct stat st {};
    // lstat does not follow links, so a surviving link would fail the check for a regular file.
    QCOMPARE(::lstat(QFile::encodeName(path).constData(), &st), 0);
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(contents(path), QByteArray("new"));
    QCOMPARE(contents(dir.filePath("other")), QByteArray("other"));
    // QDir::System also lists FIFOs and other special files, so a leftover of any kind would show
    // up.
    QCOMPARE(
        QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
        QStringList({"other", "receipt.json"}));
  }
};

QTEST_GUILESS_MAIN(FileSystemTest)
#include "file_system_test.moc"
