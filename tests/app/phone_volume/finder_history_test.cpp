// Finder history: the record's decoding and labels, the screen's lists, the names an entry may
// give to files and routes, and the actions against fake volumes whose mount point is a local
// folder (the GVfs mount itself is tested with the phone volume).
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

#include "app/engine_link/engine.hpp"
#include "app/phone_volume/finder_history_files.hpp"
#include "platform/app_folders.hpp"
#include "tests/app/phone_volume/fake_platform.hpp"
#include "tests/app/support/engine_test_access.hpp"
#include "tests/app/support/scripted_admin_server.hpp"
#include "tests/app/support/test_clock.hpp"
#include "tests/app/support/time_scale.hpp"
#include "tests/support/await_task.hpp"

namespace {

// A bound on how long a step may take on a loaded machine.
int wait() { return static_cast<int>(5000 * timeScale()); }

// Both ids are 32 lower-case hex digits, the form that an owner needs to pass the checks on names.
// They differ, so one history can hold entries of two phones.
const QString kPhone = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kOther = QStringLiteral("fedcba9876543210fedcba9876543210");

// Builds one journal entry as the engine's JSON carries it. Leaving reason Undefined keeps the key
// out of the object, while a JSON null is inserted as null, and derivedMembers needs both forms.
// One date has a fraction of a second and the other has none, so both forms pass through the
// decoder.
QJsonObject row(const QString& id, const QString& method, qint64 status,
                const QJsonValue& reason = QJsonValue::Undefined, bool resolved = false) {
  QJsonObject o{{"id", id},
                {"group", "g1"},
                {"owner", kPhone},
                {"deviceName", "Pixel 8"},
                {"path", "/DCIM/a.jpg"},
                {"method", method},
                {"start", "2026-12-17T10:00:01.5Z"},
                {"end", "2026-12-17T10:00:05Z"},
                {"status", status},
                {"staged", false},
                {"resolved", resolved}};
  if (!reason.isUndefined()) o.insert("reason", reason);
  return o;
}

// Pads the number with zeros to 32 hex digits, so hexId(10) is 31 zeros and an "a". The small
// number can be read back from the id, which listsAndBatches uses to compare lists.
QString hexId(int n) { return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0')); }

// Fills a FinderEntry directly, without the JSON decoder. staged keeps the struct's default, so a
// test about kept copies must set it itself.
FinderEntry entry(int n, const QString& method, qint64 status, const QString& group, const QString& path,
                  const QString& start, const QString& end, std::optional<QString> reason = std::nullopt,
                  const QString& owner = kPhone, bool resolved = false) {
  FinderEntry e;
  e.id = hexId(n);
  e.group = group;
  e.owner = owner;
  e.deviceName = QStringLiteral("Pixel 8");
  e.path = path;
  e.method = method;
  e.start = parseAdminDate(start);
  e.end = parseAdminDate(end);
  e.status = status;
  e.resolved = resolved;
  e.reason = std::move(reason);
  return e;
}

// Goes through the same decodeJson call for a whole list, so an exception from any element reaches
// the caller.
QList<FinderEntry> decodeList(const QJsonArray& a) { return decodeJson<QList<FinderEntry>>(QJsonValue(a)); }

// The order of the two arg calls matters, because arg fills the lowest-numbered marker still in
// the text. "%20" in "Pixel%208" is itself marker 20: the port takes %1, the password takes %2,
// and the encoded space survives. A third arg call would overwrite it.
QByteArray accessBody(int port) {
  return QStringLiteral("{\"url\":\"http://127.0.0.1:%1/Pixel%208/\",\"password\":\"%2\"}")
      .arg(port)
      .arg(QString(64, u'a'))
      .toUtf8();
}

// Creates the missing parent folders, so a test can write "dest/existing" straight away, and
// replaces what the file held. A QVERIFY that fails here marks the test as failed but returns only
// from this helper, so the calling test goes on.
void writeFile(const QString& path, const QByteArray& content) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(content);
}
// The marker text keeps a missing file apart from an empty one, so a comparison that fails shows
// which of the two it was.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}
// QDir::Hidden is needed because the names begin with a dot; without it the list would be empty
// even with temporary files left behind.
QStringList leftovers(const QString& folder) {
  return QDir(folder).entryList({QStringLiteral(".ostrane-retry-*")}, QDir::Files | QDir::Hidden);
}

}  // namespace

// Each test runs against its own fake volumes and file manager, made in init and removed in
// cleanup. A test that needs an engine creates a Rig on its stack, scripts further server answers
// on it and then awaits the engine's tasks.
class FinderHistoryTest : public QObject {
  Q_OBJECT

  FakeVolumes* volumes = nullptr;
  // This object owns both fakes; PhoneVolume is only lent the pointers between init and cleanup.
  RecordingFileManager* files = nullptr;

  // A ready engine with one paired phone whose drive is available. Members are destroyed in
  // reverse order, so engine, declared last, goes before the process whose address it was given.
  struct Rig {
    ScriptedAdminServer server;
    TestClock clock;
    QProcess process;  // stands in for the engine's process, which the state poll checks
    Engine engine;
    Rig() {
      // The child has to be running before the engine gets it, hence the wait for its start. Its
      // ten minutes are only an upper limit, since the destructor kills it.
      process.start(QStringLiteral("/bin/sleep"), {QStringLiteral("600")});
      process.waitForStarted();
      EngineTestAccess::setProcess(engine, &process);
      engine.setClock(clock.function());
      Startup s;
      s.adminPort = server.port();
      s.adminToken = QString(64, u'0');
      EngineTestAccess::setStartup(engine, s);
      Device d;
      d.id = kPhone;
      d.name = QStringLiteral("Pixel 8");
      // Taken from the clock that the engine was also given, so the phone's last contact and the
      // engine's present time agree whatever the real time is.
      d.lastSeen = clock.now();
      EngineTestAccess::setDevices(engine, {d});
      EngineTestAccess::setDriveAvailable(engine, {kPhone});
      // Port 5000 in this answer is what ties the engine to the fake mount: tests that prepare
      // files on the phone ask folderFor for the folder of that same host and port.
      server.json("POST", "/admin/drive/" + kPhone.toLatin1(), accessBody(5000));
      server.json("GET", "/admin/drive-changes", "{}");
    }
    // Kills the child and waits for its end while the QProcess is still whole; destroying a
    // QProcess with a running child would print a warning.
    ~Rig() {
      process.kill();
      process.waitForFinished();
    }
  };

 private slots:
  // Qt Test calls this before each test function and again before each data row, so no mount call
  // recorded by one row is seen by the next.
  void init() {
    volumes = new FakeVolumes;
    volumes->delay = std::chrono::milliseconds(1);
    files = new RecordingFileManager;
    PhoneVolume::usePlatform(volumes, files);
  }
  void cleanup() {
    // The pointers are taken back first, so PhoneVolume holds no deleted object at any moment.
    PhoneVolume::usePlatform(nullptr, nullptr);
    delete volumes;
    delete files;
  }

  // --- The record ----------------------------------------------------------------------------------

  void derivedMembers_data() {
    // The first four columns are the input for row(), the last four are the expected results,
    // which QTEST looks up by column name.
    QTest::addColumn<QString>("method");
    QTest::addColumn<qint64>("status");
    QTest::addColumn<QJsonValue>("reason");
    QTest::addColumn<bool>("resolved");
    QTest::addColumn<bool>("failed");
    QTest::addColumn<bool>("legacy");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("direction");
    // Undefined makes row() omit the key. Together with GET this is what marks a legacy read,
    // whatever the status.
    const QJsonValue none = QJsonValue::Undefined;
    QTest::newRow("stored upload") << "PUT" << 201ll << none << false << false << false << ""
                                   << "Mac → 手机";
    QTest::newRow("broken upload") << "PUT" << 500ll << none << false << true << false << "请求失败（500）"
                                   << "Mac → 手机";
    // The same entry as the row before, but resolved: it no longer counts as failed, and the label
    // for settled entries replaces the one with the status.
    QTest::newRow("settled upload") << "PUT" << 500ll << none << true << false << false << "已处理"
                                    << "Mac → 手机";
    QTest::newRow("legacy 404") << "GET" << 404ll << none << false << false << true << "旧版结果未确认"
                                << "Mac 读取";
    // Settling changes the label only; the entry is still a legacy read.
    QTest::newRow("legacy 404 settled") << "GET" << 404ll << none << true << false << true << "已处理"
                                        << "Mac 读取";
    QTest::newRow("legacy 200") << "GET" << 200ll << none << false << false << true << ""
                                << "Mac 读取";
    // A null reason must decode like a missing one, otherwise this read would not count as legacy.
    QTest::newRow("reason null is absent")
        << "GET" << 200ll << QJsonValue(QJsonValue::Null) << false << false << true << ""
        << "Mac 读取";
    // With a reason present the read is not legacy, so status 403 makes it failed, and this reason
    // gives the label that carries the number.
    QTest::newRow("http 403") << "GET" << 403ll << QJsonValue("http") << false << true << false
                              << "请求失败（403）"
                              << "Mac 读取";
    QTest::newRow("short") << "GET" << 500ll << QJsonValue("short") << false << true << false
                           << "读取字节不完整"
                           << "Mac 读取";
    // Here the label comes from the reason alone: status 200 is no failure, yet the text still
    // tells that the file was not found.
    QTest::newRow("missing, any status")
        << "GET" << 200ll << QJsonValue("missing") << false << false << false << "手机上找不到文件"
        << "Mac 读取";
    QTest::newRow("unavailable") << "GET" << 503ll << QJsonValue("unavailable") << false << true << false
                                 << "手机存储暂时不可访问"
                                 << "Mac 读取";
    QTest::newRow("source") << "GET" << 500ll << QJsonValue("source") << false << true << false
                            << "手机读取中断"
                            << "Mac 读取";
    // An unknown reason adds no text of its own, but its presence is enough to keep the read from
    // being legacy.
    QTest::newRow("unknown reason 200")
        << "GET" << 200ll << QJsonValue("other") << false << false << false << ""
        << "Mac 读取";
    // An empty reason is a present reason, unlike null: with 404 the entry is failed and shows its
    // status, where a missing reason would give an unconfirmed legacy read.
    QTest::newRow("empty reason 404")
        << "GET" << 404ll << QJsonValue("") << false << true << false << "请求失败（404）"
        << "Mac 读取";
    // The legacy check compares the method with its case, so "get" is an ordinary failed request,
    // while the direction is still that of a read.
    QTest::newRow("lower-case get") << "get" << 404ll << none << false << true << false << "请求失败（404）"
                                    << "Mac 读取";
    // A negative status is accepted by the decoder and counts neither as a failure nor as
    // something to label.
    QTest::newRow("negative status") << "PUT" << -5ll << none << false << false << false << ""
                                     << "Mac → 手机";
  }
  void derivedMembers() {
    QFETCH(QString, method);
    QFETCH(qint64, status);
    QFETCH(QJsonValue, reason);
    QFETCH(bool, resolved);
    // Uses the decoder rather than entry(), because the difference between a missing, null and
    // empty reason exists only in the JSON.
    const QList<FinderEntry> list = decodeList({row(hexId(1), method, status, reason, resolved)});
    QCOMPARE(list.size(), 1);
    const FinderEntry& e = list[0];
    QTEST(e.failed(), "failed");
    QTEST(e.legacyRead(), "legacy");
    QTEST(e.resultLabel(), "label");
    QTEST(e.direction(), "direction");
  }

  // The name is the last component that is not empty, so "/DCIM/Camera/" gives "Camera". The root
  // has no component and gives "/" instead of an empty name.
  void fileNames() {
    FinderEntry e;
    const QList<std::pair<QString, QString>> cases{
        {"/DCIM/Camera/a.jpg", "a.jpg"}, {"/DCIM/Camera/", "Camera"}, {"/", "/"}, {"/a", "a"}};
    for (const auto& [path, name] : cases) {
      e.path = path;
      QCOMPARE(e.fileName(), name);
    }
  }

  // One bad object fails the whole answer.
  void decodingIsAllOrNothing_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");  // Undefined removes the key
    QTest::newRow("no staged") << "staged" << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("staged as text") << "staged" << QJsonValue("true");
    // A fraction must be an error; cutting it to 200 would turn a malformed answer into a
    // successful transfer.
    QTest::newRow("status fraction") << "status" << QJsonValue(200.5);
    QTest::newRow("status as text") << "status" << QJsonValue("200");
    // 1e19 is above the largest qint64, about 9.22e18, so the number is whole but cannot be held
    // by status.
    QTest::newRow("status too large") << "status" << QJsonValue(1e19);
    QTest::newRow("id null") << "id" << QJsonValue(QJsonValue::Null);
    QTest::newRow("path number") << "path" << QJsonValue(1);
    // Without a zone the same text would name different moments on different computers, so it is
    // refused instead of being read as local time.
    QTest::newRow("date without zone") << "end" << QJsonValue("2026-12-17T10:00:05");
    QTest::newRow("reason number") << "reason" << QJsonValue(3);
  }
  void decodingIsAllOrNothing() {
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    // Starts from a valid row and changes one key, so the exception can have no other cause than
    // that key.
    QJsonObject bad = row(hexId(2), "PUT", 201);
    if (value.isUndefined()) bad.remove(key);
    else bad.insert(key, value);
    bool threw = false;
    try {
      // The valid row stands first: the decoder has already accepted one entry when it meets the
      // bad one, and must still not return a partial list.
      decodeList({row(hexId(1), "PUT", 201), bad});
    } catch (const std::exception&) {
      threw = true;
    }
    QVERIFY(threw);
  }

  // An engine that sends additional keys must not make the whole history unreadable, so only the
  // known keys are checked.
  void unknownKeysAreIgnored() {
    QJsonObject o = row(hexId(1), "PUT", 201);
    o.insert("extra", QJsonArray{1, 2});
    QCOMPARE(decodeList({o}).size(), 1);
  }

  // --- Names that reach files and routes ----------------------------------------------------------

  void unsoundNamesAreRefusedBeforeAnyIO_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("owner");
    QTest::addColumn<QString>("path");
    // In each row one of the three values is unsound and the other two are valid, so every check
    // has to refuse on its own.
    QTest::newRow("parent in path") << hexId(1) << kPhone << "/DCIM/../../.bashrc";
    QTest::newRow("leading parent") << hexId(1) << kPhone << "/../x";
    QTest::newRow("dot component") << hexId(1) << kPhone << "/./x";
    QTest::newRow("relative path") << hexId(1) << kPhone << "DCIM/x";
    QTest::newRow("empty component") << hexId(1) << kPhone << "/DCIM//x";
    // The NUL is joined in as a QChar because a plain string literal would end at it and leave
    // just "/a".
    QTest::newRow("NUL") << hexId(1) << kPhone << QString("/a") + QChar(0) + "b";
    QTest::newRow("id escapes") << "../../etc/x" << kPhone << "/a.jpg";
    // 31 digits and a slash make 32 characters, so a check of the length alone would let this id
    // change the route.
    QTest::newRow("id with route") << hexId(1).left(31) + "/" << kPhone << "/a.jpg";
    // hexId(1) has only digits, which toUpper leaves as they are; replacing each 0 gives 31 times
    // "A" and a 1. That is valid hex of the right length, refused for its case alone.
    QTest::newRow("upper-case id") << hexId(1).toUpper().replace('0', 'A') << kPhone << "/a.jpg";
    QTest::newRow("owner escapes") << hexId(1) << "../x"
                                   << "/a.jpg";
  }
  // The row's owner is registered as a paired device with its drive available. Without that, an
  // unsound owner could be turned away as an unknown phone, with another message, and the check of
  // the name would go untested.
  void unsoundNamesAreRefusedBeforeAnyIO() {
    QFETCH(QString, id);
    QFETCH(QString, owner);
    QFETCH(QString, path);
    FinderEntry e =
        entry(1, "PUT", 500, "g", path, "2026-12-17T10:00:01Z", "2026-12-17T10:00:02Z", std::nullopt, owner);
    e.id = id;
    // A staged entry is looked up in the local folder first, so this also covers the case where id
    // and extension would become a local file name.
    e.staged = true;
    Rig r;
    Device d;
    d.id = owner;
    d.lastSeen = r.clock.now();
    EngineTestAccess::setDevices(r.engine, {d});
    EngineTestAccess::setDriveAvailable(r.engine, {owner});

    QCOMPARE(awaitTask(r.engine.historyFile(e, true)), std::nullopt);
    QCOMPARE(r.engine.error(), std::optional<QString>(QStringLiteral("无效的传输请求")));
    // Cleared so that the next comparison can only succeed if retry reports the error itself.
    r.engine.setError(std::nullopt);
    awaitTask(r.engine.retry(e));
    QCOMPARE(r.engine.error(), std::optional<QString>(QStringLiteral("无效的传输请求")));
    // The refusal must come before any effect: no request sent, no volume mounted, and no id left
    // among the retries, which would block a later press.
    QVERIFY(r.server.requests().isEmpty());
    QVERIFY(volumes->mountCalls.isEmpty());
    QVERIFY(r.engine.retrying().isEmpty());
  }

  void keptCopyNames_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("suffix");
    QTest::newRow("upper-case extension") << "/DCIM/a.JPG"
                                          << ".JPG";
    QTest::newRow("last extension") << "/x/archive.tar.gz"
                                    << ".gz";
    QTest::newRow("no extension") << "/x/README"
                                  << "";
    // The limit counts the extension without its dot: "abcdefghijkl" is 12 bytes and is kept.
    QTest::newRow("12 bytes") << "/x/a.abcdefghijkl"
                              << ".abcdefghijkl";
    // One byte more and the extension is dropped whole rather than cut to 12.
    QTest::newRow("13 bytes") << "/x/a.abcdefghijklm"
                              << "";
    QTest::newRow("ends in a dot, as the engine keeps it") << "/x/photo."
                                                           << ".";
    // Only the last component is searched for a dot; otherwise "/x.d/file" would give the suffix
    // ".d/file", which holds a slash.
    QTest::newRow("dot in a folder only") << "/x.d/file"
                                          << "";
  }
  void keptCopyNames() {
    QFETCH(QString, path);
    QFETCH(QString, suffix);
    FinderEntry e = entry(7, "PUT", 500, "g", path, "2026-12-17T10:00:01Z", "2026-12-17T10:00:02Z");
    QCOMPARE(e.keptCopyName(), e.id + suffix);
  }

  // --- The screen's lists --------------------------------------------------------------------------

  void listsAndBatches() {
    const QString t0 = "2026-12-17T10:00:00Z";
    // Built so that each list has something to leave out: entries 7 and 9 belong to the other
    // phone, 2 and 3 are two failed writes of one path, and 5 and 6 are two legacy reads of one
    // path.
    const QList<FinderEntry> history{
        // newest end first, as the engine answers
        entry(1, "PUT", 201, "b2", "/new.txt", "2026-12-17T11:00:00Z", "2026-12-17T11:00:02Z"),
        entry(2, "PUT", 500, "b1", "/a.jpg", "2026-12-17T10:00:03Z", "2026-12-17T10:00:05Z"),
        entry(3, "PUT", 500, "b1", "/a.jpg", "2026-12-17T10:00:02Z", "2026-12-17T10:00:04Z"),
        entry(4, "PUT", 201, "b1", "/b.jpg", "2026-12-17T10:00:01.5Z", "2026-12-17T10:00:03Z"),
        entry(5, "GET", 404, "r", "/old.pdf", t0, "2026-12-17T09:59:00Z"),
        entry(6, "GET", 200, "r", "/old.pdf", t0, "2026-12-17T09:58:00Z"),
        entry(7, "GET", 200, "r", "/old.pdf", t0, "2026-12-17T09:57:00Z", std::nullopt, kOther),
        entry(8, "GET", 500, "r", "/c.mov", t0, "2026-12-17T09:56:00Z", QStringLiteral("short")),
        entry(9, "PUT", 500, "b9", "/z", t0, "2026-12-17T09:00:00Z", std::nullopt, kOther),
    };
    using namespace FinderHistory;
    // Turns the padded ids back into the numbers given to entry(), so that both membership and
    // order are compared.
    auto ids = [](const QList<FinderEntry>& l) {
      QList<int> out;
      for (const auto& e : l) out.append(e.id.toInt(nullptr, 16));
      return out;
    };
    const auto mine = scoped(history, kPhone);
    QCOMPARE(ids(mine), (QList<int>{1, 2, 3, 4, 5, 6, 8}));
    QCOMPARE(ids(scoped(history, std::nullopt)).size(), 9);
    // Entry 5 has status 404 but no reason, so it is unconfirmed rather than failed; entry 8 has
    // the same method with a reason and is listed.
    QCOMPARE(ids(failures(mine)), (QList<int>{2, 3, 8}));
    QCOMPARE(ids(legacyReads(mine)), (QList<int>{5}));                              // the later of one path
    // Rows are merged by phone and path together. Entry 7 is listed although its status is 200, so
    // a legacy read needs no error status to appear here.
    QCOMPARE(ids(legacyReads(scoped(history, std::nullopt))), (QList<int>{5, 7}));  // two phones, two rows
    QCOMPARE(ids(writes(mine)), (QList<int>{1, 2, 3, 4}));  // the failed read is not a write

    const QList<Batch> b = batches(writes(mine));
    QCOMPARE(b.size(), 2);
    QCOMPARE(b[0].group, QStringLiteral("b2"));
    QCOMPARE(b[1].group, QStringLiteral("b1"));
    // Within a batch the entries keep the order of the journal, newest end first.
    QCOMPARE(ids(b[1].entries), (QList<int>{2, 3, 4}));
    // Files are counted by path, not by entry: /a.jpg was sent twice and /b.jpg once, which makes
    // 2 files from 3 entries.
    QCOMPARE(QStringLiteral("%1 个文件").arg(b[1].files), QStringLiteral("2 个文件"));
    // Entries 2 and 3 both failed, but for the same path, so they are one failed file.
    QCOMPARE(QStringLiteral("%1 个失败").arg(b[1].failedFiles), QStringLiteral("1 个失败"));
    // The time runs from the earliest start to the latest end in the batch: 10:00:01.5 of entry 4
    // to 10:00:05 of entry 2 is 3.5 seconds. The first entry's own start and end would give 2.
    QCOMPARE(QString::number(b[1].seconds, 'f', 1) + QStringLiteral(" 秒"), QStringLiteral("3.5 秒"));
    QCOMPARE(b[0].failedFiles, 0);

    QCOMPARE(actionTitle(history[1]), QStringLiteral("重试"));         // failed write
    QCOMPARE(actionTitle(history[7]), QStringLiteral("重试"));         // failed read with a reason
    QCOMPARE(actionTitle(history[4]), QStringLiteral("另存到 Mac…"));  // unconfirmed legacy read
    QCOMPARE(actionTitle(history[5]), QString());                      // legacy read 200
    QCOMPARE(actionTitle(history[0]), QString());
    // The same legacy read once settled offers no action any more.
    FinderEntry settled = history[4];
    settled.resolved = true;
    QCOMPARE(actionTitle(settled), QString());
  }

  // Batches whose first entries end out of the journal's order are sorted by that end.
  void batchesSortByFirstEnd() {
    // The older batch comes first in the input, so keeping the input order would fail: 09:00:01
    // must come before 08:00:01.
    const QList<FinderEntry> w{
        entry(1, "PUT", 201, "old", "/a", "2026-12-17T08:00:00Z", "2026-12-17T08:00:01Z"),
        entry(2, "PUT", 201, "new", "/b", "2026-12-17T09:00:00Z", "2026-12-17T09:00:01Z"),
    };
    const auto b = FinderHistory::batches(w);
    QCOMPARE(b[0].group, QStringLiteral("new"));
    QCOMPARE(b[1].group, QStringLiteral("old"));
  }

  // --- Actions -------------------------------------------------------------------------------------

  void stagedEntryUsesItsKeptCopyWithoutMounting() {
    Rig r;
    FinderEntry e = entry(3, "PUT", 500, "g", "/DCIM/a.JPG", "2026-12-17T10:00:01Z", "2026-12-17T10:00:02Z");
    e.staged = true;
    // The path is spelled out here instead of calling keptCopyName, so the test also fixes the
    // folder and the upper-case extension that the engine's copy is stored under.
    const QString kept = ostrane::platform::applicationSupportFolder() + "/finder-history/" + e.id + ".JPG";
    writeFile(kept, "kept");
    // With a kept copy the second argument makes no difference, and the empty request list below
    // shows that the phone was not asked.
    QCOMPARE(awaitTask(r.engine.historyFile(e, false)), std::optional<QString>(kept));
    QCOMPARE(awaitTask(r.engine.historyFile(e, true)), std::optional<QString>(kept));
    QVERIFY(r.server.requests().isEmpty());
    QFile::remove(kept);

    // Without its copy it falls back to the phone's volume.
    const auto onPhone = awaitTask(r.engine.historyFile(e, true));
    QVERIFY(onPhone);
    QCOMPARE(volumes->mountCalls.size(), 1);
    QCOMPARE(*onPhone, volumes->folderFor(QUrl("http://127.0.0.1:5000/")) + "/DCIM");  // gone: its folder
    // The second argument decides what a missing file means: with true the caller gets the
    // containing folder, with false it gets nothing and an error is set.
    QCOMPARE(awaitTask(r.engine.historyFile(e, false)), std::nullopt);
    QCOMPARE(r.engine.error(),
             std::optional<QString>(QStringLiteral("手机上的文件已移动或删除，无法预览。")));
  }

  void unpairedPhoneIsReported() {
    Rig r;
    // Only the device list is emptied; the drive is still marked as available, so it is the
    // missing pairing that gets reported.
    EngineTestAccess::setDevices(r.engine, {});
    FinderEntry e = entry(3, "PUT", 500, "g", "/a", "2026-12-17T10:00:01Z", "2026-12-17T10:00:02Z");
    QCOMPARE(awaitTask(r.engine.historyFile(e, false)), std::nullopt);
    QCOMPARE(r.engine.error(), std::optional<QString>(QStringLiteral("请先连接原设备")));
  }

  // A write not kept by the engine goes again through the volume: the chosen file replaces the
  // phone's file through a temporary file beside it, then the entry is marked resolved.
  void unstagedWriteIsRetriedThroughTheVolume() {
    Rig r;
    // The route is scripted before the retry starts, because the engine calls it as soon as the
    // copy has succeeded.
    const QByteArray resolvedPath = "/admin/finder-history/" + hexId(4).toLatin1() + "/resolved";
    r.server.json("POST", resolvedPath, "{}");
    r.server.json("GET", "/admin/state", "{\"devices\":[]}");
    const QString mountPoint = volumes->folderFor(QUrl("http://127.0.0.1:5000/"));
    writeFile(mountPoint + "/DCIM/a.jpg", "broken");
    QTemporaryDir mac;
    writeFile(mac.filePath("a.jpg"), "the whole picture");

    FinderEntry e = entry(4, "PUT", 500, "g", "/DCIM/a.jpg", "2026-12-17T10:00:01Z", "2026-12-17T10:00:02Z");
    QStringList panels;
    connect(&r.engine, &Engine::filePanelRequested, &r.engine,
            [&](int request, const QString& mode, const QString& title, const QString&) {
              panels << mode + ":" + title;
              // A second press while the panel is up does nothing.
              awaitTask(r.engine.retry(e));
              // The nested call returned without adding or removing an id: the first retry still
              // holds its place, and the single title checked below shows that no second panel was
              // asked for.
              QCOMPARE(r.engine.retrying(), QSet<QString>{e.id});
              // The answer is queued so that it arrives after the signal has returned, as a user's
              // choice would. request is captured by value because it ends with this handler,
              // while mac and the engine outlive the awaited task.
              QMetaObject::invokeMethod(
                  &r.engine, [&, request]() { r.engine.answerFilePanel(request, mac.filePath("a.jpg")); },
                  Qt::QueuedConnection);
            });
    awaitTask(r.engine.retry(e));
    QCOMPARE(panels, QStringList{"open:选择要重新发送的原文件「a.jpg」"});
    QCOMPARE(readFile(mountPoint + "/DCIM/a.jpg"), QByteArray("the whole picture"));
    QVERIFY(leftovers(mountPoint + "/DCIM").isEmpty());
    QCOMPARE(r.server.requestsTo(resolvedPath).size(), 1);
    QCOMPARE(r.server.requestsTo("/admin/state").size(), 1);  // the journal is fetched again
    QVERIFY(r.engine.retrying().isEmpty());
    QCOMPARE(r.engine.error(), std::nullopt);
  }

  void cancelledPanelChangesNothing() {
    Rig r;
    // An error set earlier must survive: a cancelled panel neither reports a new one nor clears
    // the old one.
    r.engine.setError(QStringLiteral("earlier"));
    // A phone's name with a right-to-left override: the title reads as typed, the suggested name
    // stays the phone's.
    FinderEntry e = entry(5, "GET", 404, "g", "/\u202Efdp.a", "2026-12-17T10:00:01Z", "2026-12-17T10:00:02Z");
    QString mode, title, suggested;
    connect(&r.engine, &Engine::filePanelRequested, &r.engine,
            [&](int request, const QString& m, const QString& t, const QString& name) {
              mode = m;
              title = t;
              suggested = name;
              // An empty path is how a closed panel answers; the retry then ends without copying
              // anything.
              QMetaObject::invokeMethod(
                  &r.engine, [&, request]() { r.engine.answerFilePanel(request, QString()); },
                  Qt::QueuedConnection);
            });
    awaitTask(r.engine.retry(e));
    QCOMPARE(mode, QStringLiteral("save"));
    QCOMPARE(title, QStringLiteral("存储「fdp.a」"));  // the save panel says what it saves
    // The override character is removed from the title only. The suggested name keeps it, so the
    // two strings differ by this one character.
    QCOMPARE(suggested, QStringLiteral("\u202Efdp.a"));
    QCOMPARE(r.engine.error(), std::optional<QString>(QStringLiteral("earlier")));
    QVERIFY(r.engine.retrying().isEmpty());
    QVERIFY(r.server.requestsTo("/admin/finder-history/" + hexId(5).toLatin1() + "/resolved").isEmpty());
  }

  // Two retries waiting for a file at once: their panels are shown one after the other, and each
  // answer resumes only the retry that asked for it.
  void concurrentRetriesEachGetTheirOwnPanel() {
    Rig r;
    const QByteArray resolvedA = "/admin/finder-history/" + hexId(7).toLatin1() + "/resolved";
    const QByteArray resolvedB = "/admin/finder-history/" + hexId(8).toLatin1() + "/resolved";
    r.server.json("POST", resolvedA, "{}");
    r.server.json("POST", resolvedB, "{}");
    // Each successful retry fetches the state again, so two answers are needed.
    for (int i = 0; i < 2; ++i) r.server.json("GET", "/admin/state", "{\"devices\":[]}");
    const QString mountPoint = volumes->folderFor(QUrl("http://127.0.0.1:5000/"));
    writeFile(mountPoint + "/DCIM/a.jpg", "phone a");
    writeFile(mountPoint + "/DCIM/b.jpg", "phone b");
    QTemporaryDir mac;
    writeFile(mac.filePath("a.jpg"), "computer a");
    writeFile(mac.filePath("b.jpg"), "computer b");

    const FinderEntry a =
        entry(7, "PUT", 500, "g", "/DCIM/a.jpg", "2026-12-17T10:00:01Z", "2026-12-17T10:00:02Z");
    const FinderEntry b =
        entry(8, "PUT", 500, "g", "/DCIM/b.jpg", "2026-12-17T10:00:01Z", "2026-12-17T10:00:02Z");
    QList<std::pair<int, QString>> shown;
    connect(&r.engine, &Engine::filePanelRequested, &r.engine,
            [&](int request, const QString&, const QString& title, const QString&) {
              shown.append({request, title});
            });
    // Both tasks are started before either is awaited, which makes the second request come while
    // the first is still open.
    auto first = r.engine.retry(a);
    auto second = r.engine.retry(b);
    QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 1, wait());
    QCOMPARE(shown[0].second, QStringLiteral("选择要重新发送的原文件「a.jpg」"));
    // Both ids are held although one panel is shown, so a press on the waiting entry would not
    // start it twice.
    QCOMPARE(r.engine.retrying(), (QSet<QString>{a.id, b.id}));

    // An answer naming another request resolves nothing.
    r.engine.answerFilePanel(shown[0].first + 1, mac.filePath("b.jpg"));
    // Only this answer names the open request. The one before it and the one after offer b.jpg
    // under a wrong or finished request, so either being accepted would put the wrong picture on
    // the phone.
    r.engine.answerFilePanel(shown[0].first, mac.filePath("a.jpg"));
    r.engine.answerFilePanel(shown[0].first, mac.filePath("b.jpg"));  // already answered
    awaitTask(std::move(first));
    QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 2, wait());
    QCOMPARE(shown[1].second, QStringLiteral("选择要重新发送的原文件「b.jpg」"));
    // Request numbers are not reused between the two panels, so a late answer to the first cannot
    // be taken for the second.
    QVERIFY(shown[1].first != shown[0].first);
    QCOMPARE(r.engine.retrying(), QSet<QString>{b.id});
    // The second file is untouched until its own panel has been answered, despite the stray
    // answers given earlier.
    QCOMPARE(readFile(mountPoint + "/DCIM/b.jpg"), QByteArray("phone b"));

    r.engine.answerFilePanel(shown[1].first, mac.filePath("b.jpg"));
    awaitTask(std::move(second));
    QCOMPARE(r.engine.error(), std::nullopt);
    QCOMPARE(readFile(mountPoint + "/DCIM/a.jpg"), QByteArray("computer a"));
    QCOMPARE(readFile(mountPoint + "/DCIM/b.jpg"), QByteArray("computer b"));
    QCOMPARE(r.server.requestsTo(resolvedA).size(), 1);
    QCOMPARE(r.server.requestsTo(resolvedB).size(), 1);
    QVERIFY(r.engine.retrying().isEmpty());
  }

  // Requests that can no longer be answered end as cancelled panels: those queued when the window
  // closes, and any asked for while no window listens.
  void panelsOfAClosedWindowAreCancelled() {
    Rig r;
    const QString mountPoint = volumes->folderFor(QUrl("http://127.0.0.1:5000/"));
    writeFile(mountPoint + "/DCIM/a.jpg", "phone a");
    const FinderEntry a =
        entry(9, "GET", 404, "g", "/DCIM/a.jpg", "2026-12-17T10:00:01Z", "2026-12-17T10:00:02Z");
    // Same path as the first entry but another id: the retries are told apart by id, so both are
    // accepted.
    const FinderEntry b =
        entry(10, "GET", 404, "g", "/DCIM/a.jpg", "2026-12-17T10:00:01Z", "2026-12-17T10:00:02Z");
    int shown = 0;
    // The connection is kept because closing the window is played by disconnecting it later.
    auto listener = connect(&r.engine, &Engine::filePanelRequested, &r.engine,
                            [&](int, const QString&, const QString&, const QString&) { ++shown; });
    auto first = r.engine.retry(a);
    auto second = r.engine.retry(b);
    QTRY_COMPARE_WITH_TIMEOUT(shown, 1, wait());
    // The window closes: its panel goes with it, and it answers nothing more.
    disconnect(listener);
    // Called after the listener is gone. If cancelling the open panel simply moved on to the
    // queued one, nobody would be there to answer it and the second task would wait for ever.
    r.engine.cancelFilePanels();
    // These waits are bounded, so a task that is never resumed fails the test instead of hanging
    // it.
    awaitTask(std::move(first), wait());
    awaitTask(std::move(second), wait());
    QCOMPARE(shown, 1);
    QVERIFY(r.engine.retrying().isEmpty());
    QCOMPARE(r.engine.error(), std::nullopt);

    // Nobody listens to the signal now, so the request has to end by itself, without another call
    // of cancelFilePanels.
    awaitTask(r.engine.retry(a), wait());
    QVERIFY(r.engine.retrying().isEmpty());
    QVERIFY(r.server.requestsTo("/admin/finder-history/" + hexId(9).toLatin1() + "/resolved").isEmpty());
    QVERIFY(r.server.requestsTo("/admin/finder-history/" + hexId(10).toLatin1() + "/resolved").isEmpty());
  }

  void stagedRetryGoesToTheEngine() {
    Rig r;
    const QByteArray retryPath = "/admin/finder-history/" + hexId(6).toLatin1() + "/retry";
    // The engine refuses with 409; the text in its error member is what the user must see,
    // unchanged.
    r.server.script("POST", retryPath, {409, "{\"error\":\"任务已变更，请刷新后继续\"}"});
    FinderEntry e = entry(6, "PUT", 500, "g", "/a.jpg", "2026-12-17T10:00:01Z", "2026-12-17T10:00:02Z");
    e.staged = true;  // no kept copy on this computer: the engine still decides
    awaitTask(r.engine.retry(e));
    const auto sent = r.server.requestsTo(retryPath);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].body, QByteArray("{}"));
    QCOMPARE(r.engine.error(), std::optional<QString>(QStringLiteral("任务已变更，请刷新后继续")));
    // A staged retry is carried out by the engine from its own copy, so the phone's volume is not
    // mounted here.
    QVERIFY(volumes->mountCalls.isEmpty());
    QVERIFY(r.engine.retrying().isEmpty());
  }

  // The copy through a temporary file, against a plain local folder.
  void copyThroughTemporary() {
    QTemporaryDir dir;
    writeFile(dir.filePath("source"), "new");
    writeFile(dir.filePath("dest/existing"), "old");
    // First over an existing file, then to a new name: the last step has to work whether or not
    // there is something to replace.
    FinderHistoryFiles::copyThroughTemporary(dir.filePath("source"), dir.filePath("dest/existing"));
    QCOMPARE(readFile(dir.filePath("dest/existing")), QByteArray("new"));
    FinderHistoryFiles::copyThroughTemporary(dir.filePath("source"), dir.filePath("dest/fresh"));
    QCOMPARE(readFile(dir.filePath("dest/fresh")), QByteArray("new"));
    QVERIFY(leftovers(dir.filePath("dest")).isEmpty());

    // A source that cannot be read leaves the destination as it was and no temporary file.
    writeFile(dir.filePath("dest/kept"), "keep me");
    bool threw = false;
    try {
      FinderHistoryFiles::copyThroughTemporary(dir.filePath("missing"), dir.filePath("dest/kept"));
    } catch (const OstraneError& e) {
      threw = true;
      // What failed, in Chinese, before the system's description.
      const QString lead = QStringLiteral("无法读取「%1」。").arg(dir.filePath("missing"));
      // The message must be longer than the lead, which shows that the system's description
      // follows it.
      QVERIFY2(e.error.startsWith(lead) && e.error.size() > lead.size(), qPrintable(e.error));
    }
    QVERIFY(threw);
    QCOMPARE(readFile(dir.filePath("dest/kept")), QByteArray("keep me"));
    QVERIFY(leftovers(dir.filePath("dest")).isEmpty());
  }

  // A read whose data ends before the size its file reported (a network volume ends a failed
  // read that way, without an error): the save fails, the chosen file stays as it was, the
  // temporary file goes, the entry stays unresolved and the error is shown. A kernel file that
  // reports a whole page and holds a few bytes stands in for such a read.
  void aShortReadIsNeverSaved() {
    const QString shortFile = QStringLiteral("/sys/devices/system/cpu/online");
    // Compares the reported size with the bytes actually read, and skips where they do not differ,
    // since the copy would then be complete and the test would prove nothing.
    if (QFileInfo(shortFile).size() <= readFile(shortFile).size())
      QSKIP("no kernel file that holds less than its size here");
    Rig r;
    const QString mountPoint = volumes->folderFor(QUrl("http://127.0.0.1:5000/"));
    QDir().mkpath(mountPoint + "/Download");
    // The link puts the kernel file at the entry's path inside the fake volume, so the engine
    // opens it as if it were the phone's file.
    QVERIFY(QFile::link(shortFile, mountPoint + "/Download/report.pdf"));
    QTemporaryDir mac;
    // The chosen target already holds data, which shows that a failed save does not truncate it.
    writeFile(mac.filePath("report.pdf"), "the saved report");
    const FinderEntry e =
        entry(11, "GET", 500, "g", "/Download/report.pdf", "2026-12-17T10:00:01Z", "2026-12-17T10:00:02Z");
    connect(&r.engine, &Engine::filePanelRequested, &r.engine,
            [&](int request, const QString&, const QString&, const QString&) {
              QMetaObject::invokeMethod(
                  &r.engine,
                  [&, request]() { r.engine.answerFilePanel(request, mac.filePath("report.pdf")); },
                  Qt::QueuedConnection);
            });
    for (int round = 0; round < 2; ++round) {  // and again: the failure leaves nothing that changes it
      awaitTask(r.engine.retry(e));
      QVERIFY(r.engine.error());
      const QString lead =
          QStringLiteral("无法读取「%1」。读取字节不完整").arg(mountPoint + "/Download/report.pdf");
      QVERIFY2(r.engine.error()->startsWith(lead), qPrintable(*r.engine.error()));
      QCOMPARE(readFile(mac.filePath("report.pdf")), QByteArray("the saved report"));
      QVERIFY(leftovers(mac.path()).isEmpty());
      QVERIFY(r.server.requestsTo("/admin/finder-history/" + hexId(11).toLatin1() + "/resolved").isEmpty());
      QVERIFY(r.engine.retrying().isEmpty());
    }
  }

  void clearSendsOwnerOrEmpty() {
    Rig r;
    // One pair of answers for each of the two calls: the clearing itself and the fetch of the
    // state after it.
    for (int i = 0; i < 2; ++i) {
      r.server.json("POST", "/admin/finder-history/clear", "{}");
      r.server.json("GET", "/admin/state", "{\"devices\":[]}");
    }
    awaitTask(r.engine.clearFinderHistory(std::nullopt, "GET"));
    awaitTask(r.engine.clearFinderHistory(kPhone, "PUT"));
    const auto sent = r.server.requestsTo("/admin/finder-history/clear");
    QCOMPARE(r.engine.error(), std::nullopt);
    QCOMPARE(sent.size(), 2);
    // No owner is sent as an empty string rather than left out. The bodies are compared byte for
    // byte, so the order of the keys and the missing spaces count too.
    QCOMPARE(sent[0].body, QByteArray("{\"owner\":\"\",\"method\":\"GET\"}"));
    QCOMPARE(sent[1].body, QByteArray("{\"owner\":\"") + kPhone.toLatin1() + "\",\"method\":\"PUT\"}");
  }
};

// Supplies main with an application object, whose event loop the queued answers and the awaited
// tasks need. The class is declared in a source file, so its moc output has to be included after
// it.
QTEST_MAIN(FinderHistoryTest)
#include "finder_history_test.moc"
