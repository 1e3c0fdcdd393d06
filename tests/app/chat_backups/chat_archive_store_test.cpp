// The chat backup store: index and migration, file rules, copies, deletion and the folder backup of
// attachment folders.

#include "app/chat_backups/chat_archive_store.hpp"
#include "chat_store_fixtures.hpp"

#include <QHash>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

using namespace ostrane::chat;
using namespace fixtures;

namespace {

// Tests a store that backs up chat attachments into a folder of content-named copies plus an
// SQLite index. Each test builds source files under one temporary directory, runs the store on
// them, and checks three views: the rows the store returns, raw queries on the index file, and a
// listing of the copies folder. Hooks given to the store replace its file opening and flushing,
// which lets a test count opens, inject errors or change a file halfway through a run. A separate
// SQLite file layer records the order of writes and syncs for the one test about durability. The
// directory is emptied before each test, so tests share no files.
BackupSource attachmentsAt(const QString& path) {
  return BackupSource{QUrl::fromLocalFile(path), ArchiveSource::attachments, std::nullopt};
}

// Sets access and modification time alike, the order utimensat expects being access first. With
// AT_SYMLINK_NOFOLLOW a link would get the times itself instead of its target. Tests use it to
// change a file's stamp without changing its bytes.
void setModified(const QString& path, time_t seconds, long nanos = 0) {
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW);
}

// A pass-through SQLite file layer that notes, at every write and sync of any database file,
// whether a watched file still exists: it shows whether what was written reached the disk before
// that file went away.
struct SyncProbe {
  // One record per write, truncation or sync; a truncation counts as a write, since it changes the
  // database file too.
  struct Event {
    bool sync;
    bool watchedExists;
  };
  // Static because SQLite calls the file layer through plain function pointers, which cannot carry
  // a capture. An empty watched path switches recording off.
  static inline std::vector<Event> events;
  static inline QByteArray watched;

  // SQLite allocates szOsFile bytes and hands them over as sqlite3_file*, so base has to stay the
  // first member for the cast in real() to hold. The real file object lies directly behind this
  // struct in the same allocation.
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
  };
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
  // Checks for the watched file at the moment of the call, so the event list shows on which side
  // of the file's removal each write and sync fell.
  static void note(bool sync) {
    if (!watched.isEmpty()) events.push_back({sync, ::access(watched.constData(), F_OK) == 0});
  }

  static inline sqlite3_vfs* lower = nullptr;
  static inline sqlite3_vfs vfs{};
  static inline sqlite3_io_methods methods{};

  // Has to run before the connection to be watched is opened: a connection keeps the file layer it
  // was opened with. Call remove() once those connections are closed.
  static void install() {
    lower = sqlite3_vfs_find(nullptr);
    // Copying the default layer keeps its other entries, pAppData among them, so finding, deleting
    // and locating files work as before and just the name, the object size and xOpen differ.
    vfs = *lower;
    vfs.zName = "sync-probe";
    // Room for the File header and, behind it, for the lower layer's own file object, whose size
    // only that layer knows.
    vfs.szOsFile = static_cast<int>(sizeof(File)) + lower->szOsFile;
    vfs.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
      auto* file = reinterpret_cast<File*>(f);
      file->real = reinterpret_cast<sqlite3_file*>(file + 1);
      // SQLite calls xClose after a failed open whenever pMethods is set. It stays null until the
      // lower layer has set its own table, so a file that never opened is not closed.
      file->base.pMethods = nullptr;
      const int rc = lower->xOpen(lower, name, file->real, flags, out);
      if (file->real->pMethods) {
        // The table is shared by the open files and refilled at each open. That works because each
        // wrapper looks up the real file's own table again. The copy also brings iVersion, which
        // tells SQLite how many of the entries it may call.
        methods = *file->real->pMethods;
        wrapMethods();
        file->base.pMethods = &methods;
      }
      return rc;
    };
    // The 1 makes this the default layer, so the store passes through it without naming it.
    sqlite3_vfs_register(&vfs, 1);
  }
  // Also empties the path and the events, because they are static and would otherwise carry over
  // into a later use.
  static void remove() {
    sqlite3_vfs_unregister(&vfs);
    watched.clear();
    events.clear();
  }
  // Replaces each entry by one that swaps the wrapper for the real file and forwards the call.
  // Write, truncate and sync also leave a note; the shared-memory calls do not, as the WAL index
  // in shared memory is not what makes a commit durable.
  static void wrapMethods() {
    methods.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
    methods.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
      return real(f)->pMethods->xRead(real(f), b, n, o);
    };
    methods.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      // Noted before the write is passed on, so the event tells whether the watched file existed
      // when the write began.
      note(false);
      return real(f)->pMethods->xWrite(real(f), b, n, o);
    };
    methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) {
      note(false);
      return real(f)->pMethods->xTruncate(real(f), n);
    };
    methods.xSync = [](sqlite3_file* f, int flags) {
      const int rc = real(f)->pMethods->xSync(real(f), flags);
      // Noted after the real sync has returned: an event with watchedExists set means the file was
      // still there when the flush had ended, not merely when it started.
      note(true);
      return rc;
    };
    methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) {
      return real(f)->pMethods->xFileSize(real(f), n);
    };
    methods.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
    methods.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
    methods.xCheckReservedLock = [](sqlite3_file* f, int* r) {
      return real(f)->pMethods->xCheckReservedLock(real(f), r);
    };
    methods.xFileControl = [](sqlite3_file* f, int op, void* a) {
      return real(f)->pMethods->xFileControl(real(f), op, a);
    };
    methods.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    methods.xDeviceCharacteristics = [](sqlite3_file* f) {
      return real(f)->pMethods->xDeviceCharacteristics(real(f));
    };
    methods.xShmMap = [](sqlite3_file* f, int p, int s, int e, void volatile** m) {
      return real(f)->pMethods->xShmMap(real(f), p, s, e, m);
    };
    methods.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
      return real(f)->pMethods->xShmLock(real(f), o, n, fl);
    };
    methods.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
    methods.xShmUnmap = [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); };
    methods.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
      return real(f)->pMethods->xFetch(real(f), o, n, p);
    };
    methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
      return real(f)->pMethods->xUnfetch(real(f), o, p);
    };
  }
};

// SHA-256 in lower-case hex of the five bytes "hello", the content most tests write. The store
// names a copy by this hash plus the extension, so a.pdf with that content becomes this text
// followed by ".pdf".
const QString hello = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
// The same hash for a file of zero bytes, which is backed up like any other file.
const QString empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace

// Qt Test runs the private slots in order of declaration and calls init() before each of them,
// once per data row where a matching _data slot exists. A failed QVERIFY or QCOMPARE returns from
// the slot at once, so whatever must be undone needs a destructor or has to be done before the
// check.
class ChatArchiveStoreTest : public QObject {
  Q_OBJECT

  QTemporaryDir box;
  // A path below folders that do not exist yet. Tests that write the index themselves first create
  // the folders, since SQLite does not create parent folders.
  QString root() const { return box.filePath("data/Ostrane/ChatBackups"); }
  QString database() const { return root() + "/index.sqlite"; }

  // The attachment tree of a WeChat account folder, returned as the folder to back up.
  QString attachmentTree() {
    // The path part after xwechat_files gives the account name, so entries from this tree belong
    // to wxid_test. Of what follows, five files are to be backed up: a.pdf, b.PDF, c.png,
    // x.averyverylongext and empty.txt.
    const QString folder = box.filePath("T/xwechat_files/wxid_test/msg/file");
    // Same bytes as b.PDF below, and extensions that differ in case alone: two entries that must
    // share one copy.
    writeFile(folder + "/2024-05/a.pdf", "hello");
    writeFile(folder + "/2024-05/b.PDF", "hello");
    // There is no month 13, so this file is backed up with an empty month.
    writeFile(folder + "/2024-13/c.png", "png bytes");
    // Hidden files and the content of hidden folders are left out of a backup.
    writeFile(folder + "/2024-05/.hidden", "hidden");
    writeFile(folder + "/.secret/inside.pdf", "hidden folder");
    writeFile(box.filePath("T/outside.pdf"), "outside");
    // Links are not followed. This one would bring in a file from outside the folder; the next one
    // points to an ancestor of the folder, so a walk that followed it would come round to the same
    // tree again.
    QFile::link(box.filePath("T/outside.pdf"), folder + "/2024-05/l.pdf");
    QFile::link(box.filePath("T"), folder + "/linked-folder");
    // An extension of 16 letters is too long to be kept: the copy's name is then the bare hash of
    // 64 characters.
    writeFile(folder + "/x.averyverylongext", "long");
    writeFile(folder + "/empty.txt", "");
    ::mkfifo(QFile::encodeName(folder + "/fifo").constData(), 0600);
    return folder;
  }

 private slots:
  // Runs once after the last test, whose files no later init() would remove. It deletes by bytes
  // for the reason given in init().
  void cleanupTestCase() { std::filesystem::remove_all(QFile::encodeName(box.path()).toStdString()); }

  void init() {
    // Checked before the removal below, which must not run on the path of a directory that was
    // never created.
    QVERIFY(box.isValid());
    // Byte-wise removal: Qt cannot name a file whose name is not UTF-8.
    std::filesystem::remove_all(QFile::encodeName(box.path()).toStdString());
    // The removal took the directory itself along, while box goes on using the same path.
    QDir().mkpath(box.path());
  }

  // ---- index ----

  void migrationKeepsRowsAndAddsColumnsInOrder_data() {
    // The schema text is run on top of the original twelve columns, giving an index of twelve,
    // thirteen or fourteen columns. The default 'kept' marks values that were there before the
    // store opened the file.
    QTest::addColumn<QString>("schema");
    QTest::newRow("twelve columns") << QString();
    QTest::newRow("senderID only") << QString(
        "ALTER TABLE entries ADD COLUMN senderID TEXT NOT NULL DEFAULT 'kept';");
    QTest::newRow("up to date") << QString(
        "ALTER TABLE entries ADD COLUMN senderID TEXT NOT NULL DEFAULT 'kept';"
        "ALTER TABLE entries ADD COLUMN chatID TEXT NOT NULL DEFAULT 'kept';");
  }
  // Writes an older index by hand, lets the store open it, and checks that rows, columns and
  // tables come out as the current shape without losing a value.
  void migrationKeepsRowsAndAddsColumnsInOrder() {
    QFETCH(QString, schema);
    QDir().mkpath(root() + "/Files");
    // Both rows have the same saved time, so their order depends on sent. A sent of 0 stands for
    // no time at all, which is why b comes before a with 12.25.
    exec(database(),
         "CREATE TABLE entries (id TEXT PRIMARY KEY, account TEXT, chat TEXT, sender TEXT, kind TEXT, "
         "name TEXT, body TEXT, asset TEXT, month TEXT, sent REAL, saved REAL, bytes INTEGER);" +
             schema +
             "INSERT INTO entries (id, account, name, sent, saved, bytes) VALUES "
             "('b', 'acc', 'old.pdf', 0, 100.5, 7), ('a', 'acc', 'older.pdf', 12.25, 100.5, 3);"
             "CREATE TABLE seen (path TEXT PRIMARY KEY, stamp TEXT);"
             "INSERT INTO seen VALUES ('attachments|/x/old.pdf', '7-1.0-1');");
    ArchiveStore store(root());
    const auto items = store.rows();
    QCOMPARE(items.size(), 2u);
    QCOMPARE(items[0].id, QStringLiteral("b"));  // sent absent sorts first
    QVERIFY(!items[0].sent);
    // Times are stored as seconds with a fraction and must keep their milliseconds: 12.25 becomes
    // 12250, and 100.5 becomes 100500.
    QCOMPARE(items[1].sent->toMSecsSinceEpoch(), 12250);
    QCOMPARE(items[0].saved.toMSecsSinceEpoch(), 100500);
    QCOMPARE(items[0].size, 7);
    // A column the migration adds reads as empty text, while one that already existed keeps its
    // values.
    const QString expectedSender = schema.isEmpty() ? QString() : QStringLiteral("kept");
    QCOMPARE(items[0].senderID, expectedSender);
    QStringList columns;
    // Field 1 of a table_info row is the column's name. The order counts as much as the names,
    // because rows are read by position: senderID has to be added before chatID.
    for (const QStringList& row : query(database(), "PRAGMA table_info(entries)")) columns.append(row[1]);
    QCOMPARE(columns, QStringList({"id", "account", "chat", "sender", "kind", "name", "body", "asset",
                                   "month", "sent", "saved", "bytes", "senderID", "chatID"}));
    QCOMPARE(query(database(), "SELECT count(*) FROM seen")[0][0], QStringLiteral("1"));
    // The two tables made above and two more that the store adds when it opens an index lacking
    // them.
    QCOMPARE(query(database(), "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name").size(), 4u);
  }

  // The order is saved descending, then sent ascending, then id ascending. z, b, c and a share
  // saved 200: z has sent 0, b and c have 5 and are split by id, a has 9. y comes last with saved
  // 100, although its sent of 1 is smaller than most.
  void rowsOrderNewestRunFirstThenSentThenId() {
    ArchiveStore store(root());
    // Also creates the tables: the insert below goes straight to the file and gives fourteen
    // values by position, so it needs the full current shape.
    QVERIFY(store.rows().empty());
    exec(database(),
         "INSERT INTO entries VALUES "
         "('c','','','','','','','','',5.0,200.0,0,'',''),"
         "('b','','','','','','','','',5.0,200.0,0,'',''),"
         "('a','','','','','','','','',9.0,200.0,0,'',''),"
         "('z','','','','','','','','',0.0,200.0,0,'',''),"
         "('y','','','','','','','','',1.0,100.0,0,'','')");
    QStringList ids;
    for (const auto& item : store.rows()) ids.append(item.id);
    QCOMPARE(ids, QStringList({"z", "b", "c", "a", "y"}));
  }

  // A failed open must not stick to the store object: once the obstacle is gone, the next call on
  // the same object opens the index.
  void indexThatCannotOpenIsRetried() {
    QDir().mkpath(root());
    QDir().mkpath(root() + "/index.sqlite");  // a folder where the index file belongs
    ArchiveStore store(root());
    QCOMPARE(failureOf([&] { store.rows(); }), QStringLiteral("无法打开备份索引"));
    QDir(root() + "/index.sqlite").removeRecursively();
    QVERIFY(store.rows().empty());
    QVERIFY(QFile::exists(database()));
    struct stat st {};
    ::stat(QFile::encodeName(root() + "/Files").constData(), &st);
    // The copies are private data, so their folder is created with access for its owner alone.
    QCOMPARE(st.st_mode & 0777, 0700u);
  }

  // Rows are read by column position: an index of a shape the store never made is refused before
  // anything is written to it, while the older shapes migrate (above).
  void unknownIndexShapeIsRefusedAndLeftAlone_data() {
    QTest::addColumn<QString>("schema");
    // The column list is split so that the first row can reuse the beginning and swap what
    // follows; twelve is the oldest shape the store does accept.
    const QString first = "id TEXT PRIMARY KEY, account TEXT, chat TEXT, sender TEXT, kind TEXT, ";
    const QString twelve =
        first + "name TEXT, body TEXT, asset TEXT, month TEXT, sent REAL, saved REAL, bytes INTEGER";
    // The names and their number are right, and just asset and name have changed places. A check
    // that counted columns or looked them up by name would let this pass and then read each value
    // as the other.
    QTest::newRow("entries in another order")
        << "CREATE TABLE entries (" + first +
               "asset TEXT, body TEXT, name TEXT, month TEXT, sent REAL, saved REAL, bytes INTEGER, "
               "senderID TEXT, chatID TEXT)";
    // Thirteen columns are a known shape only when the thirteenth is senderID.
    QTest::newRow("chatID without senderID") << "CREATE TABLE entries (" + twelve + ", chatID TEXT)";
    // A column after the fourteen known ones marks an index the store did not write, even though
    // the positions it reads would still fit.
    QTest::newRow("a column of its own")
        << "CREATE TABLE entries (" + twelve + ", senderID TEXT, chatID TEXT, note TEXT)";
    // This file and the two after it hold no entries table at all, so the other tables have to be
    // checked in their own right.
    QTest::newRow("seen the other way round") << "CREATE TABLE seen (stamp TEXT, path TEXT PRIMARY KEY)";
    QTest::newRow("media without stamp")
        << "CREATE TABLE media (source TEXT, path TEXT, PRIMARY KEY (source,path))";
    QTest::newRow("omitted with two columns") << "CREATE TABLE omitted (id TEXT PRIMARY KEY, at REAL)";
  }
  void unknownIndexShapeIsRefusedAndLeftAlone() {
    QFETCH(QString, schema);
    QDir().mkpath(root() + "/Files");
    exec(database(), schema);
    QFile file(database());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The whole file is kept for comparison, since even a change of settings in the database
    // header would count as touching it.
    const QByteArray before = file.readAll();
    file.close();
    // A source that could really be backed up, so that an empty copies folder at the end shows the
    // refusal came before any copying.
    const QString folder = box.filePath("src");
    writeFile(folder + "/a.pdf", "hello");

    ArchiveStore store(root());
    const QString refused = QStringLiteral("无法打开备份索引");
    // Reading, backing up and deleting each open the index on their own, so each has to refuse it.
    QCOMPARE(failureOf([&] { store.rows(); }), refused);
    QCOMPARE(failureOf([&] { store.backup(attachmentsAt(folder)); }), refused);
    QCOMPARE(failureOf([&] { store.removeCopies({"x"}); }), refused);
    // Closed first, so that anything the store would write on closing is in the file before the
    // bytes are compared.
    store.close();
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), before);
    // Switching the file to write-ahead logging would change its header and could leave this file
    // beside it.
    QVERIFY(!QFile::exists(database() + "-wal"));
    QVERIFY(filesListing(root()).isEmpty());
  }

  // ---- file rules ----

  void stamp() {
    // A stamp is size, modification time and inode joined by hyphens: five bytes modified at
    // second 12 give "5-12.0-" and the inode number. A change in any of the three makes the next
    // run read the file again.
    const QString file = box.filePath("five");
    writeFile(file, "12345");
    setModified(file, 12);
    struct stat st {};
    ::lstat(QFile::encodeName(file).constData(), &st);
    QCOMPARE(changeStamp(AT_FDCWD, QFile::encodeName(file)), "5-12.0-" + QString::number(st.st_ino));
    // Nanoseconds appear as a decimal fraction without trailing zeros: 123456700 of them give
    // ".1234567".
    setModified(file, 1715000000, 123456700);
    QCOMPARE(changeStamp(AT_FDCWD, QFile::encodeName(file)),
             "5-1715000000.1234567-" + QString::number(st.st_ino));

    // Stamps are for regular files. A link counts as itself and not as its target, so it is
    // refused just like the folder below.
    QFile::link(file, box.filePath("link"));
    QCOMPARE(failureOf([&] { changeStamp(AT_FDCWD, QFile::encodeName(box.filePath("link"))); }),
             QStringLiteral("来源文件已改变"));
    QCOMPARE(failureOf([&] { changeStamp(AT_FDCWD, QFile::encodeName(box.path())); }),
             QStringLiteral("来源文件已改变"));
    // When the file cannot be examined at all, the message is the system's own error text instead
    // of the store's.
    QCOMPARE(failureOf([&] { changeStamp(AT_FDCWD, QFile::encodeName(box.filePath("none"))); }),
             QString::fromLocal8Bit(strerror(ENOENT)));
  }

  // The text is the shortest one that reads back as the same number, and whole numbers keep ".0".
  // These texts become part of stored stamps, so a change of format would make known files look
  // changed.
  void shortestRealText_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0.0 << "0.0";
    QTest::newRow("integer") << 12.0 << "12.0";
    QTest::newRow("half") << 12.5 << "12.5";
    QTest::newRow("chat time") << 1715000001.5 << "1715000001.5";
    QTest::newRow("tenth") << 0.1 << "0.1";
  }
  void shortestRealText() {
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(shortestReal(value), text);
  }

  // The account is the folder after the last xwechat_files in the path. When there is none, or
  // nothing follows it, the last part of the path is taken.
  void accountNames_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("account");
    QTest::newRow("account folder") << "/h/xwechat_files/wxid_abc/msg/file"
                                    << "wxid_abc";
    // Both a and b follow an xwechat_files folder; the later one wins, giving b.
    QTest::newRow("last of two") << "/h/xwechat_files/a/xwechat_files/b/msg"
                                 << "b";
    QTest::newRow("ends in it") << "/h/xwechat_files"
                                << "xwechat_files";
    QTest::newRow("elsewhere") << "/h/chats/export"
                               << "export";
  }
  void accountNames() {
    QFETCH(QString, folder);
    QFETCH(QString, account);
    QCOMPARE(accountName(folder), account);
  }

  // The kind depends on the extension, whatever its case. The month comes from a folder named
  // year-month, with 01 to 12 accepted, so 2024-13 and 2024-00 give no month.
  void kindsAndMonths_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("month");
    QTest::newRow("upper PNG") << "/f/2024-05/x.PNG"
                               << "图片"
                               << "2024-05";
    QTest::newRow("no extension") << "/f/2024-12/README"
                                  << "文件"
                                  << "2024-12";
    QTest::newRow("tgz") << "/f/a.tgz"
                         << "压缩包"
                         << "";
    QTest::newRow("webm") << "/f/2024-13/a.webm"
                          << "视频"
                          << "";
    QTest::newRow("webloc") << "/f/2024-00/a.webloc"
                            << "链接"
                            << "";
    // With two month folders above the file, the one closer to it counts: 2024-02 and not 2023-01.
    QTest::newRow("nearest month wins") << "/f/2023-01/2024-02/a.doc"
                                        << "文件"
                                        << "2024-02";
    // A name that begins with its single dot has no extension, so .png is a plain file and not an
    // image.
    QTest::newRow("hidden name") << "/f/.png"
                                 << "文件"
                                 << "";
  }
  void kindsAndMonths() {
    QFETCH(QString, path);
    QFETCH(QString, kind);
    QFETCH(QString, month);
    QCOMPARE(category(path), kind);
    QCOMPARE(monthOf(path), month);
  }

  // ---- copies ----

  void copyNames_data() {
    // A copy's name is the hash of its content plus the extension in lower case. The extension is
    // part of the name, so equal bytes as .jpg and .png make two copies.
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("contents");
    QTest::addColumn<QStringList>("copies");
    QTest::newRow("JPG and jpg share") << QStringList{"a.JPG", "b.jpg"} << QStringList{"hello", "hello"}
                                       << QStringList{hello + ".jpg", hello + ".jpg"};
    QTest::newRow("jpg and png differ") << QStringList{"a.jpg", "b.png"} << QStringList{"hello", "hello"}
                                        << QStringList{hello + ".jpg", hello + ".png"};
    // Thirteen characters are too long, a hyphen is not accepted, and c has no extension. In each
    // case the name is the bare hash, so these three sources end up as one copy.
    QTest::newRow("odd extensions") << QStringList{"a.thirteenchars", "b.tar-gz", "c"}
                                    << QStringList{"hello", "hello", "hello"}
                                    << QStringList{hello, hello, hello};
    QTest::newRow("empty file") << QStringList{"e.txt"} << QStringList{""} << QStringList{empty + ".txt"};
  }
  // Files around and past the copy's 1 MiB chunk, whose chunks are hashed beside the copying: the
  // name is the hash of exactly the bytes the copy holds.
  void largeCopiesHashTheirOwnBytes() {
    ArchiveStore store(root());
    // Called for its side effect: the first use opens the index and creates the Files folder that
    // the copies go into.
    store.rows();
    // One byte short of a chunk, exactly one chunk, one byte into a second, and three full chunks
    // with a tail of 12345 bytes. These are the places where a last chunk could be dropped,
    // doubled or cut.
    for (const qsizetype size : {(1 << 20) - 1, 1 << 20, (1 << 20) + 1, 3 * (1 << 20) + 12345}) {
      QByteArray bytes(size, Qt::Uninitialized);
      for (qsizetype i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + size) >> 3);
      const QString source = box.filePath(QString("big/%1.bin").arg(size));
      writeFile(source, bytes);
      // asset() makes the copy without adding a row and returns the copy's name and its number of
      // bytes.
      const auto [name, count] = store.asset(AT_FDCWD, QFile::encodeName(source));
      QCOMPARE(name, sha256(bytes) + ".bin");
      QCOMPARE(count, size);
      QFile copy(root() + "/Files/" + name);
      QVERIFY(copy.open(QIODevice::ReadOnly));
      // Compares the stored bytes as well: the name alone would show that the source was hashed
      // correctly, not that the copy holds the same content.
      QVERIFY(copy.readAll() == bytes);
    }
  }

  // Makes copies directly through asset(), with no folder walk and no rows, and compares their
  // names with the data rows above.
  void copyNames() {
    QFETCH(QStringList, names);
    QFETCH(QStringList, contents);
    QFETCH(QStringList, copies);
    ArchiveStore store(root());
    store.rows();
    // A set, because sources that share a copy give the same name twice: for a.JPG and b.jpg it
    // holds one element, and the folder must hold one file.
    QSet<QString> expected;
    for (int i = 0; i < names.size(); ++i) {
      const QString source = box.filePath("src/" + names[i]);
      writeFile(source, contents[i].toUtf8());
      const auto [name, bytes] = store.asset(AT_FDCWD, QFile::encodeName(source));
      QCOMPARE(name, copies[i]);
      QCOMPARE(bytes, contents[i].size());
      expected.insert(name);
      struct stat st {};
      ::stat(QFile::encodeName(root() + "/Files/" + name).constData(), &st);
      // Copies are readable and writable by their owner alone, whatever the mode of the source.
      QCOMPARE(st.st_mode & 0777, 0600u);
    }
    const auto listing = filesListing(root());
    // Comparing the whole folder also shows that no temporary file stayed behind.
    QCOMPARE(QSet<QString>(listing.keyBegin(), listing.keyEnd()), expected);
  }

  // Equal bytes lead to a name that is already taken. The second call must settle for the existing
  // copy, so the folder's listing is the same before and after.
  void existingCopyStaysUntouched() {
    ArchiveStore store(root());
    store.rows();
    writeFile(box.filePath("a.pdf"), "hello");
    store.asset(AT_FDCWD, QFile::encodeName(box.filePath("a.pdf")));
    const auto before = filesListing(root());
    store.asset(AT_FDCWD, QFile::encodeName(box.filePath("a.pdf")));
    QCOMPARE(filesListing(root()), before);
  }

  // A link fails in the open itself with ELOOP. The pipe has no writer, so an ordinary open for
  // reading would block forever; the store has to come back with an error instead of hanging.
  void linkOrUnopenableSourceIsNotCopied() {
    ArchiveStore store(root());
    store.rows();
    writeFile(box.filePath("real.pdf"), "hello");
    QFile::link(box.filePath("real.pdf"), box.filePath("link.pdf"));
    QCOMPARE(failureOf([&] { store.asset(AT_FDCWD, QFile::encodeName(box.filePath("link.pdf"))); }),
             QString::fromLocal8Bit(strerror(ELOOP)));
    ::mkfifo(QFile::encodeName(box.filePath("pipe")).constData(), 0600);
    QCOMPARE(failureOf([&] { store.asset(AT_FDCWD, QFile::encodeName(box.filePath("pipe"))); }),
             QStringLiteral("来源文件已改变"));
    // Neither attempt may leave a copy or a temporary file.
    QVERIFY(filesListing(root()).isEmpty());
  }

  // ---- folder backup ----

  void firstBackupOfAttachmentTree() {
    // Runs the whole path once, from the walk over the tree to rows, copies and the record of seen
    // files, and checks each of them.
    const QString folder = attachmentTree();
    ArchiveStore store(root());
    store.backup(attachmentsAt(folder));
    const auto items = store.rows();
    // Keyed by text, which for attachments is the path relative to the chosen folder. QMap sorts
    // its keys, so the list below does not depend on the order of the walk.
    QMap<QString, ArchiveItem> byText;
    for (const auto& item : items) byText.insert(item.text, item);
    QCOMPARE(byText.keys(), QStringList({"2024-05/a.pdf", "2024-05/b.PDF", "2024-13/c.png", "empty.txt",
                                         "x.averyverylongext"}));
    const ArchiveItem a = byText["2024-05/a.pdf"];
    // An id is the digest of account, resolved folder, relative path and copy name. The same file
    // with the same content gets the same id in each run, and new content gives a new one. The
    // folder is resolved first because the temporary directory may itself lie behind a link.
    QCOMPARE(a.id, digest({"wxid_test", realPath(folder), "2024-05/a.pdf", hello + ".pdf"}));
    QCOMPARE(a.account, QStringLiteral("wxid_test"));
    QCOMPARE(a.kind, QStringLiteral("文件"));
    QCOMPARE(a.name, QStringLiteral("a.pdf"));
    QCOMPARE(a.asset, hello + ".pdf");
    QCOMPARE(a.month, QStringLiteral("2024-05"));
    QCOMPARE(a.size, 5);
    // Attachment files say nothing about a message, so the sending time and the chat and sender
    // fields stay empty.
    QVERIFY(!a.sent);
    QVERIFY(a.chat.isEmpty() && a.sender.isEmpty() && a.senderID.isEmpty() && a.chatID.isEmpty());
    QCOMPARE(byText["2024-05/b.PDF"].asset, hello + ".pdf");
    // Same content and same copy, but another relative path, hence an entry of its own.
    QVERIFY(byText["2024-05/b.PDF"].id != a.id);
    QCOMPARE(byText["2024-13/c.png"].month, QString());
    QCOMPARE(byText["2024-13/c.png"].kind, QStringLiteral("图片"));
    QCOMPARE(byText["x.averyverylongext"].asset.size(), 64);
    QCOMPARE(byText["empty.txt"].asset, empty + ".txt");
    QCOMPARE(byText["empty.txt"].size, 0);
    // The rows of one run share a single saved time; that is what lets rows() group them by run.
    for (const auto& item : items) QCOMPARE(item.saved, a.saved);
    QCOMPARE(filesListing(root()).size(), 4);  // equal bytes stored once
    QCOMPARE(indexAgreesWithFiles(root()), QString());
    // The key is the kind of source, a bar and the full resolved path, so the same path seen
    // through another kind of source would be a separate record.
    QCOMPARE(query(database(), "SELECT path FROM seen WHERE path LIKE '%a.pdf'")[0][0],
             "attachments|" + realPath(folder) + "/2024-05/a.pdf");
  }

  // A file whose stamp matches the one recorded is skipped without being opened. The hook counts
  // opens, so zero in the second run proves that no content was read.
  void secondRunOpensNothingAndChangesNothing() {
    const QString folder = attachmentTree();
    int opens = 0;
    // The first hook stands in for openat. What the lambdas refer to is declared before the store,
    // so it outlives it.
    ArchiveStore store(root(), StoreHooks{[&](int dirfd, const char* path, int flags) {
                         ++opens;
                         return ::openat(dirfd, path, flags);
                       }});
    store.backup(attachmentsAt(folder));
    // Five opens for the five files backed up: the hidden file, the links and the pipe are passed
    // over without opening them.
    QCOMPARE(opens, 5);
    const auto files = filesListing(root());
    const auto rows = query(database(), "SELECT * FROM entries ORDER BY id");
    const auto seen = query(database(), "SELECT * FROM seen ORDER BY path");
    opens = 0;
    store.backup(attachmentsAt(folder));
    QCOMPARE(opens, 0);
    QCOMPARE(filesListing(root()), files);
    QCOMPARE(query(database(), "SELECT * FROM entries ORDER BY id"), rows);
    QCOMPARE(query(database(), "SELECT * FROM seen ORDER BY path"), seen);
  }

  // Follows one file through three runs: first new, then touched with the same bytes, then
  // rewritten.
  void touchedFileKeepsItsIdChangedFileAddsAVersion() {
    const QString folder = box.filePath("src");
    writeFile(folder + "/a.pdf", "hello");
    ArchiveStore store(root());
    store.backup(attachmentsAt(folder));
    const auto first = store.rows();
    const QString stampBefore = query(database(), "SELECT stamp FROM seen")[0][0];

    // The new time changes the stamp, so the file is read again. Its bytes still give the same id,
    // so the old row stays as it was, saved time included, and just the stamp is renewed.
    setModified(folder + "/a.pdf", 1000);
    store.backup(attachmentsAt(folder));
    QCOMPARE(store.rows(), first);
    QVERIFY(query(database(), "SELECT stamp FROM seen")[0][0] != stampBefore);

    // Other bytes mean another copy name and therefore another id. The earlier version keeps its
    // row and its copy, and the newer run sorts first.
    writeFile(folder + "/a.pdf", "hello, again");
    store.backup(attachmentsAt(folder));
    const auto items = store.rows();
    QCOMPARE(items.size(), 2u);
    QCOMPARE(items[1], first[0]);
    QCOMPARE(items[0].asset, sha256("hello, again") + ".pdf");
    QCOMPARE(filesListing(root()).size(), 2);
  }

  // Where the volume cannot be flushed whole, a copy whose own flush fails never gets its name or a
  // row, in whichever flush batch it falls, and the next run backs the file up.
  void copyWhoseFlushFailsIsNeitherNamedNorIndexed() {
    const QString folder = box.filePath("many");
    constexpr int fileCount = 2200;  // more than one flush batch
    // The numbers are padded to four digits so that the order by name is the order by number,
    // which decides the file named in the failure message.
    for (int i = 0; i < fileCount; ++i)
      writeFile(folder + QString("/f%1.bin").arg(i, 4, 10, QChar('0')), "file " + QByteArray::number(i));
    // The copies are picked by content, one near the beginning and one near the end, so that the
    // rule is tried in different batches.
    const QSet<QByteArray> failing{"file 7", "file 2100"};
    // Atomic because the hook may be called from a thread other than the one that runs the test.
    std::atomic<bool> failFlushes = true;
    ArchiveStore store(root(),
                       StoreHooks{nullptr,
                                  [](int) {
                                    // ENOSYS reports that flushing a whole volume is not
                                    // available, which sends the store to the hook below, once per
                                    // copy.
                                    errno = ENOSYS;
                                    return -1;
                                  },
                                  [&](int fd) {
                                    // The hook gets nothing but a descriptor, so it recognises the
                                    // copy by its bytes. pread leaves the file position alone. The
                                    // longest content, "file 2199", has 9 bytes and fits into 16,
                                    // so whole contents are compared and "file 7" does not match
                                    // "file 70".
                                    char head[16] = {};
                                    const ssize_t got = ::pread(fd, head, sizeof head, 0);
                                    if (failFlushes && got > 0 && failing.contains(QByteArray(head, got))) {
                                      errno = EIO;
                                      return -1;
                                    }
                                    return ::fdatasync(fd);
                                  }});
    // The message gives the number of failures but just one name and reason, those of the first
    // failed file in walk order.
    QCOMPARE(failureOf([&] { store.backup(attachmentsAt(folder)); }),
             "有 2 项读取失败，将在下次重试。f0007.bin · " + QString::fromLocal8Bit(std::strerror(EIO)));
    QCOMPARE(store.rows().size(), std::size_t(fileCount - 2));
    QCOMPARE(indexAgreesWithFiles(root()), QString());
    const auto files = filesListing(root());
    QCOMPARE(files.size(), fileCount - 2);  // neither a name nor a temporary file is left
    for (const QByteArray& bytes : failing) QVERIFY(!files.contains(sha256(bytes) + ".bin"));
    // Without a record of having been seen, the file counts as new in the next run. A record here
    // would hide the lost copy for good.
    QCOMPARE(query(database(), "SELECT count(*) FROM seen WHERE path LIKE '%f0007.bin'")[0][0], "0");

    failFlushes = false;
    store.backup(attachmentsAt(folder));
    QCOMPARE(store.rows().size(), std::size_t(fileCount));
    QCOMPARE(indexAgreesWithFiles(root()), QString());
  }

  // A batch whose volume flush reports a writeback error is not trusted: none of its copies gets
  // its name or a row, the batches before and after it are kept, and the next run backs its files
  // up.
  void batchWhoseVolumeFlushFailsIsNeitherNamedNorIndexed() {
    const QString folder = box.filePath("many");
    constexpr int fileCount = 4500;  // several flush batches
    QStringList names;
    // The list of names follows the walk's order, so the lost batch can later be cut out of it by
    // position.
    for (int i = 0; i < fileCount; ++i) {
      names << QString("f%1.bin").arg(i, 4, 10, QChar('0'));
      writeFile(folder + '/' + names.last(), "file " + QByteArray::number(i));
    }
    std::atomic<int> flushes = 0;
    std::atomic<bool> failSecond = true;
    ArchiveStore store(root(), StoreHooks{nullptr, [&](int fd) {
                                            // Each call flushes one batch, so failing the second
                                            // call alone leaves a good batch before it and, with
                                            // three or more, one after it.
                                            if (++flushes == 2 && failSecond) {
                                              errno = EIO;
                                              return -1;
                                            }
                                            return ::syncfs(fd);
                                          }});
    const QString failure = failureOf([&] { store.backup(attachmentsAt(folder)); });
    // The sizes of the batches are the store's business; this guards the test's own premise, that
    // a batch follows the failed one.
    QVERIFY2(flushes >= 3, "the files made fewer than three flush batches");
    QStringList kept;
    for (const QStringList& row : query(database(), "SELECT body FROM entries ORDER BY body")) kept << row[0];
    const int lost = fileCount - int(kept.size());
    QVERIFY2(lost > 0 && !kept.isEmpty(), qPrintable(failure));
    // The lost files are one batch: a run of files in the walk's order, after the first batch.
    const qsizetype first =
        std::find_if(names.begin(), names.end(), [&](const QString& name) { return !kept.contains(name); }) -
        names.begin();
    // The first batch had been flushed before the error, so the files at the front must still be
    // there.
    QVERIFY(first > 0);
    // Says that the lost files form one unbroken run. If, say, 1000 files were lost from position
    // 1000 on, what is kept would have to be names 0 to 999 followed by 2000 to 4499.
    QCOMPARE(kept, names.mid(0, first) + names.mid(first + lost));
    QCOMPARE(failure, "有 " + QString::number(lost) + " 项读取失败，将在下次重试。" + names[first] + " · " +
                          QString::fromLocal8Bit(std::strerror(EIO)));
    QCOMPARE(indexAgreesWithFiles(root()), QString());
    const auto files = filesListing(root());
    QCOMPARE(files.size(), fileCount - lost);  // neither a name nor a temporary file is left
    QVERIFY(!files.contains(sha256("file " + QByteArray::number(first)) + ".bin"));
    // As many records as rows: the files of the failed batch must not count as seen, or the next
    // run would skip them.
    QCOMPARE(query(database(), "SELECT count(*) FROM seen")[0][0], QString::number(fileCount - lost));

    failSecond = false;
    store.backup(attachmentsAt(folder));
    QCOMPARE(store.rows().size(), std::size_t(fileCount));
    QCOMPARE(indexAgreesWithFiles(root()), QString());
    QCOMPARE(filesListing(root()).size(), fileCount);
  }

  void unreadableFilesFailTogetherAndAreRetried() {
    // One file that cannot be read must not end the run: b.pdf is stored although a.pdf before it
    // and c.pdf after it fail, and both failures are reported together at the end.
    const QString folder = box.filePath("src");
    writeFile(folder + "/a.pdf", "one");
    writeFile(folder + "/b.pdf", "two");
    writeFile(folder + "/c.pdf", "three");
    bool locked = true;
    ArchiveStore store(root(), StoreHooks{[&](int dirfd, const char* path, int flags) {
                         // The hook receives the bare file name, relative to the open folder, not
                         // a full path.
                         if (locked && QByteArray(path) != "b.pdf") {
                           errno = EACCES;
                           return -1;
                         }
                         return ::openat(dirfd, path, flags);
                       }});
    const QString text = failureOf([&] { store.backup(attachmentsAt(folder)); });
    QCOMPARE(text, "有 2 项读取失败，将在下次重试。a.pdf · " + QString::fromLocal8Bit(strerror(EACCES)));
    QCOMPARE(store.rows().size(), 1u);
    QCOMPARE(store.rows()[0].name, QStringLiteral("b.pdf"));
    QCOMPARE(query(database(), "SELECT count(*) FROM seen")[0][0], QStringLiteral("1"));
    // A file that failed to open must not leave the temporary name of an unfinished copy either.
    QVERIFY(!QDir(root() + "/Files").entryList(QDir::Hidden | QDir::Files).join(' ').contains(".copy-"));

    locked = false;
    // a.pdf and c.pdf had no record of being seen, so this run tries them again and completes the
    // three rows.
    store.backup(attachmentsAt(folder));
    QCOMPARE(store.rows().size(), 3u);
  }

  // Copies are written while the walk goes on: a file found changed once its copy is written still
  // counts before a later file that cannot be opened.
  void firstFailureNamedIsFirstInWalkOrder() {
    const QString folder = box.filePath("src");
    writeFile(folder + "/a.pdf", "hello");
    writeFile(folder + "/b.pdf", "two");
    ArchiveStore store(root(), StoreHooks{[&](int dirfd, const char* path, int flags) {
                         if (QByteArray(path) == "b.pdf") {
                           errno = EACCES;
                           return -1;
                         }
                         // Reached for a.pdf alone. The store took its stamp before opening it,
                         // when it had 5 bytes; now it has 14, so the stamp no longer fits once
                         // the copy is written.
                         writeFile(folder + "/a.pdf", "hello, growing");
                         return ::openat(dirfd, path, flags);
                       }});
    QCOMPARE(failureOf([&] { store.backup(attachmentsAt(folder)); }),
             QStringLiteral("有 2 项读取失败，将在下次重试。a.pdf · 来源正在写入，将在下次备份时重试"));
    QVERIFY(store.rows().empty());
  }

  void fileChangingWhileReadIsRetried() {
    // A file that changes between its stamp and the end of its copy could be stored half old and
    // half new, so the copy is thrown away and the file left for the next run.
    const QString folder = box.filePath("src");
    writeFile(folder + "/a.pdf", "hello");
    bool grow = true;
    ArchiveStore store(root(), StoreHooks{[&](int dirfd, const char* path, int flags) {
                         // Grows the file just before it is opened, the moment between taking the
                         // stamp and reading.
                         if (grow) writeFile(folder + "/a.pdf", "hello, growing");
                         return ::openat(dirfd, path, flags);
                       }});
    QCOMPARE(failureOf([&] { store.backup(attachmentsAt(folder)); }),
             QStringLiteral("有 1 项读取失败，将在下次重试。a.pdf · 来源正在写入，将在下次备份时重试"));
    QVERIFY(store.rows().empty());
    QVERIFY(query(database(), "SELECT * FROM seen").empty());
    QVERIFY(filesListing(root()).isEmpty());  // the copy made meanwhile is cleaned away
    // The file now stays as it is, so its stamp holds from beginning to end and the next run
    // accepts it.
    grow = false;
    store.backup(attachmentsAt(folder));
    QCOMPARE(store.rows().size(), 1u);
  }

  void nameThatIsNotUtf8IsBackedUp() {
    const QByteArray folder = QFile::encodeName(box.filePath("src"));
    QDir().mkpath(box.filePath("src"));
    // The byte e9 alone is Latin-1 and not valid UTF-8. The file is created with plain system
    // calls because a QString path could not carry that byte.
    const QByteArray name = folder + "/caf\xe9.txt";
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT, 0600);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, "latin", 5), 5);
    ::close(fd);
    ArchiveStore store(root());
    store.backup(attachmentsAt(box.filePath("src")));
    const auto items = store.rows();
    QCOMPARE(items.size(), 1u);
    QCOMPARE(items[0].asset, sha256("latin") + ".txt");
    QVERIFY(items[0].name.startsWith("caf"));
    // The second run has to arrive at the same key for the odd name; otherwise it would add the
    // file once more.
    store.backup(attachmentsAt(box.filePath("src")));
    QCOMPARE(store.rows().size(), 1u);
  }

  // Names that are not UTF-8 keep their bytes in keys and stored paths: two such names are two
  // files, seen once each, and each stored path leads back to its file. A UTF-8 name keeps the key,
  // text and id it always had.
  void namesThatAreNotUtf8StayApart() {
    const QString folderText = box.filePath("src");
    QDir().mkpath(folderText);
    // Bytes of the resolved folder, so that a path joined from it and a name can be compared with
    // what the store keeps.
    const QByteArray folder = QFile::encodeName(realPath(folderText));
    const QList<QByteArray> names{"\xff.txt", "\xfe.txt", "caf\xc3\xa9.txt"};
    for (const QByteArray& name : names) {
      const int fd = ::open((folder + '/' + name).constData(), O_WRONLY | O_CREAT, 0600);
      QVERIFY(fd >= 0);
      // Each file contains its own name, so the hash of the copy later proves which file a row was
      // made from.
      QCOMPARE(::write(fd, name.constData(), static_cast<size_t>(name.size())), name.size());
      ::close(fd);
    }
    int opens = 0;
    ArchiveStore store(root(), StoreHooks{[&](int dirfd, const char* path, int flags) {
                         ++opens;
                         return ::openat(dirfd, path, flags);
                       }});
    store.backup(attachmentsAt(folderText));
    const auto items = store.rows();
    QCOMPARE(items.size(), 3u);
    QCOMPARE(opens, 3);
    QCOMPARE(query(database(), "SELECT count(DISTINCT path) FROM seen")[0][0], QStringLiteral("3"));
    for (const auto& item : items) {
      // The files lie directly in the chosen folder, so text is just the name; turned back into
      // bytes, it must lead to an existing file.
      const QByteArray onDisk = folder + '/' + pathBytes(item.text);
      QVERIFY2(::access(onDisk.constData(), F_OK) == 0, onDisk.constData());
      QCOMPARE(pathBytes(item.name), pathBytes(item.text));
      QCOMPARE(item.asset, sha256(pathBytes(item.name)) + ".txt");
    }
    const QString utf8Name = QString::fromUtf8("caf\xc3\xa9.txt");
    const auto plain =
        std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.name == utf8Name; });
    QVERIFY(plain != items.end());
    QCOMPARE(plain->text, utf8Name);
    const QString folderPath = QString::fromUtf8(folder);
    // There is no xwechat_files in this path, so the account is the folder's own name, src. The
    // digest takes the name as ordinary text, which is what keeps ids of UTF-8 names stable.
    QCOMPARE(plain->id, digest({"src", folderPath, utf8Name, plain->asset}));
    QCOMPARE(
        query(database(), "SELECT count(*) FROM seen WHERE path='" +
                              sourceKey(ArchiveSource::attachments, folderPath + "/" + utf8Name) + "'")[0][0],
        QStringLiteral("1"));

    store.backup(attachmentsAt(folderText));  // nothing changed: nothing is read again
    QCOMPARE(opens, 3);
    QCOMPARE(store.rows().size(), 3u);
  }

  // plain: the text is the name's own UTF-8 text. A valid name that holds one of the characters
  // standing for bytes is escaped as a whole, or it would read like the name of those bytes.
  void pathTextKeepsEveryByte_data() {
    // Bytes from 80 to ff that cannot be read as UTF-8 are written as the characters U+EF80 to
    // U+EFFF, so ff becomes U+EFFF. These rows try valid names, broken ones, and valid ones that
    // use these characters.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("plain");
    QTest::newRow("ascii") << QByteArray("a/b.txt") << true;
    QTest::newRow("utf-8") << QByteArray("caf\xc3\xa9/\xf0\x9f\x98\x80") << true;
    // U+EF7F and U+F000, the neighbours just below and just above the range used for bytes, must
    // pass as ordinary text.
    QTest::newRow("beside the escapes") << QByteArray("\xee\xbd\xbf\xef\x80\x80") << true;
    QTest::newRow("latin-1") << QByteArray("caf\xe9.txt") << false;
    // The literal is split because a hex escape takes in every hex digit that follows: "\xffb"
    // would be read as one escape and not as ff followed by the letter b.
    QTest::newRow("two bad bytes") << QByteArray(
                                          "a\xfe\xff"
                                          "b")
                                   << false;
    // c3 announces a second byte that never comes.
    QTest::newRow("cut sequence") << QByteArray("x\xc3") << false;
    // The encoded form of U+D800, half of a surrogate pair, which UTF-8 does not allow. The row
    // below spells a slash in two bytes, an overlong form that is not allowed either.
    QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << false;
    QTest::newRow("overlong") << QByteArray("\xc0\xaf") << false;
    // A character from the escape range, a bad byte and a valid é in one name: each of the three
    // has to come back as the bytes it was.
    QTest::newRow("escape beside a bad byte") << QByteArray("\xee\xbe\x80\xff\xc3\xa9") << false;
    QTest::newRow("valid U+EF80") << QByteArray("\xee\xbe\x80.txt") << false;
    QTest::newRow("valid U+EFFF") << QByteArray("\xee\xbf\xbf.txt") << false;
  }
  void pathTextKeepsEveryByte() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, plain);
    const QString text = pathText(bytes);
    // The way back must give the exact bytes, since stored paths are used to find files again.
    QCOMPARE(pathBytes(text), bytes);
    // An ordinary conversion turns bad bytes into the replacement character, and different names
    // would then read the same. So the two texts agree for plain names and must differ for the
    // others.
    QCOMPARE(text == QString::fromUtf8(bytes), plain);
    QVERIFY(!text.contains(QChar::ReplacementCharacter));
  }

  // Every name has a text of its own: a name of bytes that are not UTF-8 and a valid name holding
  // the characters that stand for those bytes never share a key, an id or a stored path.
  void pathTextsOfDifferentNamesDiffer() {
    // The sixth name is the hard one. Its characters U+EFEE, U+EFBF, U+EFBF stand for the bytes ee
    // bf bf, so it reads like the escaped form of the second name. It stays distinct because a
    // name holding such characters is escaped in turn.
    const QList<QByteArray> names{"\xff.txt",
                                  "\xee\xbf\xbf.txt",
                                  "\xee\xbf\xbf\xff.txt",
                                  "\xee\xbe\x80",
                                  "\x80",
                                  "\xee\xbf\xae\xee\xbe\xbf\xee\xbe\xbf.txt",
                                  "\xc3\xbf.txt",
                                  "\xef\xbf\xbf.txt",
                                  "\xee\xbf\xbe.txt"};
    // Maps each text to the name that produced it, so that a clash can report both names in hex.
    QHash<QString, QByteArray> seen;
    for (const QByteArray& name : names) {
      const QString text = pathText(name);
      QVERIFY2(!seen.contains(text), (name.toHex() + " reads like " + seen.value(text).toHex()).constData());
      seen.insert(text, name);
      QCOMPARE(pathBytes(text), name);
    }
  }

  // A file named with the bytes a valid name's characters stand for is another file: both are
  // backed up, each once, and a second run opens neither.
  void namesHoldingEscapeCharactersStayApart() {
    // The same pair of names, now taken through a real backup: ff.txt as a raw byte, and the valid
    // name with U+EFFF, the character standing for that byte.
    const QString folderText = box.filePath("src");
    QDir().mkpath(folderText);
    const QByteArray folder = QFile::encodeName(realPath(folderText));
    const QList<QByteArray> names{"\xff.txt", "\xee\xbf\xbf.txt"};
    for (const QByteArray& name : names) {
      const int fd = ::open((folder + '/' + name).constData(), O_WRONLY | O_CREAT, 0600);
      QVERIFY(fd >= 0);
      QCOMPARE(::write(fd, "same", 4), 4);  // equal bytes: one copy, two entries
      ::close(fd);
    }
    int opens = 0;
    ArchiveStore store(root(), StoreHooks{[&](int dirfd, const char* path, int flags) {
                         ++opens;
                         return ::openat(dirfd, path, flags);
                       }});
    store.backup(attachmentsAt(folderText));
    const auto items = store.rows();
    QCOMPARE(items.size(), 2u);
    QCOMPARE(opens, 2);
    QCOMPARE(query(database(), "SELECT count(DISTINCT path) FROM seen")[0][0], QStringLiteral("2"));
    // Comparing the names as bytes shows that each row leads to its own file, which a count of two
    // rows alone would not.
    QSet<QByteArray> stored;
    for (const auto& item : items) stored.insert(pathBytes(item.text));
    QCOMPARE(stored, QSet<QByteArray>(names.begin(), names.end()));

    store.backup(attachmentsAt(folderText));
    QCOMPARE(opens, 2);
    QCOMPARE(store.rows().size(), 2u);
  }

  // A ChatLab export whose media file's valid name holds such a character finds that file again
  // by its stored path: the unchanged export is not imported again.
  void exportWithMediaNameHoldingEscapeCharacterIsImportedOnce() {
    const QString folder = box.filePath("chat");
    const QString media = QString::fromUtf8("media/\xee\xbf\xbf.jpg");
    writeFile(folder + '/' + media, "img");
    // An export with a single message whose filePath is relative to the export's folder. The name
    // goes in as raw UTF-8, as JSON allows.
    writeFile(folder + "/export.json",
              "{\"chatlab\":{},\"meta\":{\"name\":\"c\",\"platform\":\"wechat\"},\"messages\":["
              "{\"sender\":\"a\",\"timestamp\":1,\"type\":1,\"filePath\":\"" +
                  media.toUtf8() + "\"}]}");
    int exportOpens = 0;
    ArchiveStore store(root(), StoreHooks{[&](int dirfd, const char* path, int flags) {
                         // Counts opens of the export itself and not of its media, so a second
                         // count would mean the messages were read again.
                         if (QByteArray(path) == "export.json") ++exportOpens;
                         return ::openat(dirfd, path, flags);
                       }});
    store.backup(BackupSource{QUrl::fromLocalFile(folder), ArchiveSource::transcript, std::nullopt});
    QCOMPARE(exportOpens, 1);
    const auto items = store.rows();
    store.backup(BackupSource{QUrl::fromLocalFile(folder), ArchiveSource::transcript, std::nullopt});
    // Still one open: both the export and the media file it led to were recognised as unchanged.
    QCOMPARE(exportOpens, 1);
    QCOMPARE(store.rows(), items);
    QCOMPARE(items.size(), 1u);
    QCOMPARE(items[0].asset, sha256("img") + ".jpg");
    QCOMPARE(pathBytes(items[0].name), QByteArray("\xee\xbf\xbf.jpg"));
  }

  // Backing up the store into itself would feed it its own copies. The rule covers the store,
  // folders inside it, and folders above it up to the root, and is applied after links are
  // resolved.
  void storeFolderIsRefused_data() {
    QTest::addColumn<QString>("folder");
    QTest::newRow("the store") << "data/Ostrane/ChatBackups";
    QTest::newRow("inside it") << "data/Ostrane/ChatBackups/Files";
    QTest::newRow("containing it") << "data";
    QTest::newRow("through a link") << "link-to-store";
    QTest::newRow("the root folder") << "/";
  }
  void storeFolderIsRefused() {
    QFETCH(QString, folder);
    ArchiveStore store(root());
    // Creates the store's folders, so that the paths in the data rows exist and the refusal is not
    // due to a folder that cannot be read.
    store.rows();
    QFile::link(root(), box.filePath("link-to-store"));
    // The row with the root folder is absolute and used as it is; the others are placed under the
    // temporary directory.
    const QString path = folder.startsWith('/') ? folder : box.filePath(folder);
    QCOMPARE(failureOf([&] { store.backup(attachmentsAt(path)); }),
             QStringLiteral("请选择微信附件目录或聊天导出目录"));
    QVERIFY(store.rows().empty());
  }

  // A folder that is not there gets its own message, different from the one for a folder that may
  // not be chosen.
  void missingFolderCannotBeRead() {
    ArchiveStore store(root());
    QCOMPARE(failureOf([&] { store.backup(attachmentsAt(box.filePath("gone"))); }),
             QStringLiteral("无法读取所选来源目录"));
  }

  // ---- deletion and clean-up ----

  void removeCopiesKeepsSharedCopyAndTombstones() {
    // Deleting removes the row, writes the id into omitted so that it is not imported again, and
    // removes the copy once no row names it.
    const QString folder = box.filePath("src");
    writeFile(folder + "/a.pdf", "hello");
    writeFile(folder + "/b.pdf", "hello");
    writeFile(folder + "/c.pdf", "other");
    ArchiveStore store(root());
    store.backup(attachmentsAt(folder));
    QMap<QString, QString> ids;
    for (const auto& item : store.rows()) ids.insert(item.name, item.id);

    // An id that is not in the index is passed over: the query below finds just the id of a.pdf in
    // omitted.
    store.removeCopies({ids["a.pdf"], "0000-not-an-entry"});
    QVERIFY(QFile::exists(root() + "/Files/" + hello + ".pdf"));  // b.pdf still uses it
    QCOMPARE(store.rows().size(), 2u);
    QCOMPARE(query(database(), "SELECT id FROM omitted"), std::vector<QStringList>{{ids["a.pdf"]}});

    // b.pdf was the last entry using the shared copy, so that file now goes, together with the one
    // of c.pdf.
    store.removeCopies({ids["b.pdf"], ids["c.pdf"]});
    QVERIFY(store.rows().empty());
    QVERIFY(filesListing(root()).isEmpty());

    // Touched sources are imported again, but tombstoned entries never come back.
    setModified(folder + "/a.pdf", 5000);
    // A new time means a new stamp, so both files are looked at again instead of being skipped.
    // The bytes are the same, the ids too, and omitted keeps the rows out.
    setModified(folder + "/b.pdf", 5000);
    store.backup(attachmentsAt(folder));
    QVERIFY(store.rows().empty());
    QVERIFY(filesListing(root()).isEmpty());
  }

  // The copy was removed by other means. Since the aim of the deletion is already met, a file that
  // is not found must not count as an error or keep the row alive.
  void deletingAnEntryWhoseCopyIsGoneSucceeds() {
    const QString folder = box.filePath("src");
    writeFile(folder + "/a.pdf", "hello");
    ArchiveStore store(root());
    store.backup(attachmentsAt(folder));
    QVERIFY(QFile::remove(root() + "/Files/" + hello + ".pdf"));
    store.removeCopies({store.rows()[0].id});
    QVERIFY(store.rows().empty());
  }

  // Deletes the rows first and the copies after. If the index cannot be updated, nothing may have
  // changed, or rows would point at files that are gone.
  void failedDeletionRollsBackAndTouchesNoCopy() {
    const QString folder = box.filePath("src");
    writeFile(folder + "/a.pdf", "hello");
    ArchiveStore store(root());
    store.backup(attachmentsAt(folder));
    const auto before = store.rows();
    // Closed so that the trigger can be added from another connection; the store opens the index
    // again with the next call.
    store.close();
    // The trigger aborts each delete from entries, standing in for a write to the index that
    // fails.
    exec(database(), "CREATE TRIGGER t BEFORE DELETE ON entries BEGIN SELECT RAISE(ABORT,'x'); END;");
    QCOMPARE(failureOf([&] { store.removeCopies({before[0].id}); }),
             QStringLiteral("更新备份索引失败，请检查可用空间"));
    QCOMPARE(store.rows(), before);
    // The tombstone belongs to the same transaction as the deletion, so it must be gone as well;
    // left behind, it would block an entry that still exists.
    QVERIFY(query(database(), "SELECT * FROM omitted").empty());
    QVERIFY(QFile::exists(root() + "/Files/" + hello + ".pdf"));
  }

  // The deletion is on disk before its copies go: a commit undone by a power cut would bring back
  // rows pointing at copies that are gone.
  void deletionIsDurableBeforeItsCopyGoes() {
    const QString folder = box.filePath("src");
    writeFile(folder + "/a.pdf", "hello");
    QString id;
    {
      // This first store is closed at the end of the block, before the probe is installed, so the
      // next one opens its connection through the probe.
      ArchiveStore store(root());
      store.backup(attachmentsAt(folder));
      id = store.rows()[0].id;
    }
    const QString copy = root() + "/Files/" + hello + ".pdf";
    SyncProbe::install();
    // Unregisters the probe even when a check below returns early. It is declared before the inner
    // store and therefore destroyed after that store has closed its connection.
    struct Remove {
      ~Remove() { SyncProbe::remove(); }
    } remove;
    {
      ArchiveStore store(root());
      // Opens the index before watching starts, so writes that belong to opening it are not
      // recorded.
      store.rows();
      SyncProbe::watched = QFile::encodeName(copy);
      store.removeCopies({id});
    }
    QVERIFY(!QFile::exists(copy));
    const auto& events = SyncProbe::events;
    // Searches from the end for the last write made while the copy still existed, which belongs to
    // the deletion and not to what follows the removal.
    const auto lastWrite = std::find_if(events.rbegin(), events.rend(),
                                        [](const SyncProbe::Event& e) { return !e.sync && e.watchedExists; });
    QVERIFY(lastWrite != events.rend());
    // Looks at the events after that write for a sync that ended with the copy still there. The
    // order write, sync, removal passes; write, removal, sync fails, because by then the sync sees
    // no copy.
    QVERIFY2(std::any_of(events.rbegin(), lastWrite,
                         [](const SyncProbe::Event& e) { return e.sync && e.watchedExists; }),
             "the deletion's commit was not flushed before the copy was removed");
  }

  // A stop asked for while a file is copied ends the copy before its next piece: its temporary goes
  // and nothing of it is committed, the files before it stay recorded, the files after it are not
  // opened, and the next run goes on from there.
  void stoppedBackupKeepsWhatItRecordedAndResumes() {
    // The files are a short one, one long enough to be interrupted, and one that must not be
    // reached.
    const QString folder = box.filePath("src");
    writeFile(folder + "/a.pdf", "one");
    // Three MiB make several pieces, so there is a point between pieces at which the stop can be
    // noticed.
    writeFile(folder + "/b.pdf", QByteArray(3 << 20, 'b'));
    writeFile(folder + "/c.pdf", "three");
    QStringList opened;
    // The hook is needed to construct the store and yet has to call it, so it goes through a
    // pointer that is set afterwards and before the first run.
    ArchiveStore* running = nullptr;
    ArchiveStore store(root(), StoreHooks{[&](int dirfd, const char* path, int flags) {
                         opened << path;
                         if (QByteArray(path) == "b.pdf") running->stop();
                         return ::openat(dirfd, path, flags);
                       }});
    running = &store;
    // A stop leaves backup() as an exception of its own type and is not counted among the files
    // that failed.
    QVERIFY_THROWS_EXCEPTION(StoreStopped, store.backup(attachmentsAt(folder)));
    QCOMPARE(opened, QStringList({"a.pdf", "b.pdf"}));
    const auto items = store.rows();
    QCOMPARE(items.size(), 1u);
    QCOMPARE(items[0].name, QStringLiteral("a.pdf"));
    QCOMPARE(query(database(), "SELECT count(*) FROM seen")[0][0], QStringLiteral("1"));
    const auto listing = filesListing(root());
    QCOMPARE(listing.keys(), QStringList{sha256("one") + ".pdf"});  // no temporary left

    // A new store object continues the work, as a later start of the program would, from what the
    // index holds.
    ArchiveStore next(root());
    next.backup(attachmentsAt(folder));
    QCOMPARE(next.rows().size(), 3u);
    QCOMPARE(filesListing(root()).size(), 3);
  }

  // Temporaries that killed runs left behind go at the start of the next run that holds the store
  // alone; every other name stays, and so do the temporaries of a run still going on.
  void leftTemporariesGoWhenTheStoreIsHeldAlone() {
    const QString folder = box.filePath("src");
    writeFile(folder + "/a.pdf", "hello");
    ArchiveStore store(root());
    store.rows();
    const QString files = root() + "/Files/";
    // The store's temporaries are named .copy- followed by a lower-case UUID with hyphens. The
    // clean-up goes by this form, so both names here qualify.
    const QString left = ".copy-0f8e3c2a-9b1d-4e6f-a7c5-3d2b1a0f9e8d";
    const QString other = ".copy-5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";
    // Each name breaks the form in one way: upper case, something after it, no hyphens, no UUID at
    // all, something before it, and one digit short at the end.
    const QStringList foreign{".copy-0F8E3C2A-9B1D-4E6F-A7C5-3D2B1A0F9E8D",  // not the store's form
                              left + ".part",
                              ".copy-0f8e3c2a9b1d4e6fa7c53d2b1a0f9e8d",
                              ".copy-left-behind",
                              "x" + left,
                              ".copy-0f8e3c2a-9b1d-4e6f-a7c5-3d2b1a0f9e8"};
    for (const QString& name : foreign) writeFile(files + name, "keep");
    // The right name is not enough: neither this folder nor the link below is a regular file, so
    // both have to stay.
    QVERIFY(QDir().mkdir(files + ".copy-11111111-2222-4333-8444-555555555555"));  // a folder
    QVERIFY(QFile::link(folder + "/a.pdf", files + ".copy-66666666-7777-4888-9999-aaaaaaaaaaaa"));
    writeFile(files + left, QByteArray(1 << 20, 'x'));

    // Another run holds the store: its temporaries are in use.
    writeFile(files + other, "in use");
    {
      // The lock sits on the Files folder itself. flock belongs to the open file and not to the
      // process, so this descriptor acts like another program even inside the test.
      const int held = ::open(QFile::encodeName(files).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      QVERIFY(held >= 0);
      // A shared lock lets the run beside it work but keeps that run from holding the store alone,
      // which is the condition for the clean-up.
      QCOMPARE(::flock(held, LOCK_SH), 0);
      ArchiveStore beside(root());
      beside.backup(attachmentsAt(folder));
      ::close(held);
    }
    QVERIFY(QFile::exists(files + left));
    QVERIFY(QFile::exists(files + other));

    writeFile(folder + "/b.pdf", "two");
    // The other lock has been released, so this run gets the store for itself and removes both
    // left and other.
    store.backup(attachmentsAt(folder));
    const auto listing = filesListing(root());
    QSet<QString> expected(foreign.begin(), foreign.end());
    // The link is still listed, next to the copies of both sources. The folder is not part of the
    // listing and is checked on its own below.
    expected += {".copy-66666666-7777-4888-9999-aaaaaaaaaaaa", hello + ".pdf", sha256("two") + ".pdf"};
    QCOMPARE(QSet<QString>(listing.keyBegin(), listing.keyEnd()), expected);
    QVERIFY(QFileInfo(files + ".copy-11111111-2222-4333-8444-555555555555").isDir());
    QCOMPARE(store.rows().size(), 2u);
  }

  void backupCleansOnlyUnusedCopyNames() {
    const QString folder = box.filePath("src");
    writeFile(folder + "/a.pdf", "hello");
    ArchiveStore store(root());
    store.rows();
    // 64 lower-case hex digits and a short extension have the form of a copy, but no row names it,
    // so the clean-up at the end of a backup removes it.
    const QString orphan = QString(64, u'a') + ".jpg";
    // The other names do not have a copy's form: no hash at all, upper-case digits, or an
    // extension that is too long. They are left alone, as the store cannot have made them as
    // copies.
    for (const QString& name : {QString(".copy-left-behind"), QString("notes.txt"), orphan, QString(64, u'A'),
                                QString(64, u'b') + ".toolongextension"})
      writeFile(root() + "/Files/" + name, "x");
    store.backup(attachmentsAt(folder));
    const auto listing = filesListing(root());
    QCOMPARE(QSet<QString>(listing.keyBegin(), listing.keyEnd()),
             QSet<QString>({".copy-left-behind", "notes.txt", QString(64, u'A'),
                            QString(64, u'b') + ".toolongextension", hello + ".pdf"}));
  }

  // Another run holds the store (shared, as every run does) and has placed copies whose rows it has
  // not committed yet: one new, and one that an entry being deleted names too. Neither the clean-up
  // at the end of a run beside it (of an empty folder) nor the deletion removes them; once no other
  // run holds the store, the next run's clean-up takes what no row names.
  // Another run's connection holding the write lock (a commit, or a connection opening or closing)
  // makes this run wait, not fail.
  void anotherRunsWriteIsWaitedFor() {
    const QString folder = box.filePath("src");
    writeFile(folder + "/a.pdf", "hello");
    // A store that lives for this one statement: it creates the index and closes it again before
    // the other connection locks it.
    ArchiveStore(root()).rows();
    sqlite3* other = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(database()).constData(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, not with the first write, so the lock is
    // certain to be held when the backup starts.
    QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The lock has to be released from a second thread, because the backup blocks this one while
    // it waits.
    std::thread release([other] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    ArchiveStore store(root());
    // The result is kept and checked later: a check that returned here would destroy a thread that
    // is still joinable, which ends the program, and leave the connection open.
    const QString failure = failureOf([&] { store.backup(attachmentsAt(folder)); });
    release.join();
    sqlite3_close(other);
    QCOMPARE(failure, QStringLiteral("<no failure>"));
    QCOMPARE(store.rows().size(), 1u);
  }

  // Plays the other run with a lock and a file placed by hand, then lets a second store clean up
  // and delete beside it.
  void copiesAnotherRunMayStillCommitStay() {
    const QString folder = box.filePath("src");
    writeFile(folder + "/a.pdf", "hello");
    writeFile(folder + "/b.pdf", "shared");
    const QString empty = box.filePath("empty");
    QVERIFY(QDir().mkpath(empty));
    ArchiveStore store(root());
    store.backup(attachmentsAt(folder));
    QString shared;
    for (const auto& item : store.rows())
      if (item.name == u"b.pdf") shared = item.id;
    const QString files = root() + "/Files/";
    const QString placed = sha256("placed") + ".jpg";
    const QString sharedCopy = sha256("shared") + ".pdf";

    const int held = ::open(QFile::encodeName(files).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(held >= 0);
    QCOMPARE(::flock(held, LOCK_SH), 0);
    // A copy in its final place with no row yet, as it looks between the placing of a copy and the
    // commit of its row.
    writeFile(files + placed, "placed");
    {
      ArchiveStore beside(root());
      // An empty folder adds nothing, so this run amounts to its clean-up, which must leave the
      // placed copy alone.
      beside.backup(attachmentsAt(empty));
      // Removes the row of b.pdf but not its copy, as the other run may be about to commit a row
      // that names the same copy.
      beside.removeCopies({shared});
      QCOMPARE(beside.rows().size(), 1u);
    }
    // Looked up while the lock is held but checked after the descriptor is closed, so a failing
    // check does not leave it open.
    const bool placedStayed = QFile::exists(files + placed);
    const bool sharedStayed = QFile::exists(files + sharedCopy);
    ::close(held);
    QVERIFY(placedStayed);
    QVERIFY(sharedStayed);
    QCOMPARE(indexAgreesWithFiles(root()), QString());

    // Now the run is alone, so the placed copy and the one of b.pdf go; the copy of a.pdf stays,
    // as its row still names it.
    store.backup(attachmentsAt(empty));
    const auto listing = filesListing(root());
    QCOMPARE(listing.keys(), QStringList{hello + ".pdf"});
  }
};

// Supplies main() with an application object that needs no display. The moc output is included
// below because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(ChatArchiveStoreTest)
#include "chat_archive_store_test.moc"
