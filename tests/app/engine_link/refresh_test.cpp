#include "app/engine_link/engine.hpp"
#include "app/usb/usb_diagnostics.hpp"

#include "tests/app/phone_volume/fake_platform.hpp"
#include "tests/app/support/engine_test_access.hpp"
#include "tests/app/support/scripted_admin_server.hpp"
#include "tests/app/support/test_clock.hpp"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>
#include "tests/app/support/run_sync.hpp"

// The state poll against a scripted engine: which answers count, the order in which the fields are
// published, the revision headers, the Finder lines and history, and the selection.
class RefreshTest : public QObject {
  Q_OBJECT

  std::unique_ptr<ScriptedAdminServer> server_;
  std::unique_ptr<Engine> engine_;
  // The engine works with this process without owning it, so cleanup() destroys the engine first.
  std::unique_ptr<QProcess> process_;
  // Not reset between tests, so they work with differences in time and not with fixed moments.
  TestClock clock_;

  // Converts to UTC first, so that the text ends in Z: the decoder refuses a date without a zone.
  static QString iso(const QDateTime& t) { return t.toUTC().toString(Qt::ISODateWithMs); }

  // The age is turned into a lastSeen relative to the clock at the time of the call. In these
  // tests a device seen 1 second ago is online and one seen 60 seconds ago is not. The identified
  // key is left out unless it is true.
  QJsonObject device(const QString& id, const QString& name, double secondsAgo,
                     bool identified = false) const {
    QJsonObject d{
        {"id", id}, {"name", name}, {"lastSeen", iso(clock_.now().addMSecs(-qint64(secondsAgo * 1000)))}};
    if (identified) d.insert("identified", true);
    return d;
  }
  // The size is fixed at 1000, so an offset of 500 is half of it. The second of creation matters
  // where a test checks the order of tasks.
  QJsonObject task(const QString& id, qint64 offset, int createdSecond = 0) const {
    return {{"id", id},
            {"device", "d"},
            {"direction", "incoming"},
            {"name", id},
            {"size", 1000},
            {"offset", offset},
            {"complete", false},
            {"created", iso(QDateTime(QDate(2026, 1, 1), QTime(0, 0, createdSecond), Qt::UTC))}};
  }
  static QByteArray text(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }
  // The rows differ only in their id; zero rows give an empty array, which is a valid history.
  static QByteArray history(int rows) {
    QJsonArray list;
    for (int i = 0; i < rows; ++i)
      list.append(QJsonObject{{"id", QString::number(i)},
                              {"group", "g"},
                              {"owner", "o"},
                              {"deviceName", "n"},
                              {"path", "/a"},
                              {"method", "PUT"},
                              {"start", "2026-03-01T12:00:00Z"},
                              {"end", "2026-03-01T12:00:01Z"},
                              {"status", 201},
                              {"staged", false},
                              {"resolved", false}});
    return QJsonDocument(list).toJson(QJsonDocument::Compact);
  }

  // Adds one answer to the queue for the state request; with no gate named it is sent at once.
  void answerState(const QJsonObject& state, QList<std::pair<QByteArray, QByteArray>> headers = {},
                   const QString& gate = {}) {
    ScriptedAdminServer::Answer a;
    a.body = text(state);
    a.headers = std::move(headers);
    a.gate = gate;
    server_->script("GET", "/admin/state", a);
  }
  void poll() { runSync(engine_->refresh()); }
  QList<ScriptedAdminServer::Request> stateRequests() const { return server_->requestsTo("/admin/state"); }
  static QStringList ids(const QList<Device>& devices) {
    QStringList out;
    for (const Device& d : devices) out.append(d.id);
    return out;
  }
  static QStringList taskIds(const QList<Transfer>& tasks) {
    QStringList out;
    for (const Transfer& t : tasks) out.append(t.id);
    return out;
  }
  // The log is shared by all tests of the program, so only lines from the given index on are
  // returned. section() drops the first two blank-separated fields of each line and leaves the
  // message.
  static QStringList diagnosticsSince(qsizetype from) {
    QStringList out;
    const QStringList lines = USBDiagnostics::shared().history();
    for (qsizetype i = from; i < lines.size(); ++i) out.append(lines[i].section(QLatin1Char(' '), 2));
    return out;
  }

 private slots:
  // QtTest calls this before each test and each table row, so no answers or engine fields carry
  // over.
  void init() {
    server_ = std::make_unique<ScriptedAdminServer>();
    engine_ = std::make_unique<Engine>();
    // Set before the first poll, so that every time the engine takes from its clock is under the
    // test's control.
    engine_->setClock(clock_.function());
    process_ = std::make_unique<QProcess>();
    QVERIFY(EngineTestAccess::startStandIn(*engine_, *process_, server_->port()));
  }
  void cleanup() {
    EngineTestAccess::endStandIn(*engine_, *process_);
    engine_.reset();
    server_.reset();
    process_.reset();
  }

  void withoutAStartupReportNothingHappens() {
    EngineTestAccess::setStartup(*engine_, std::nullopt);
    QSignalSpy errors(engine_.get(), &Engine::errorChanged);
    poll();
    QVERIFY(server_->requests().isEmpty());
    QCOMPARE(errors.count(), 0);
    // The call returns before it counts as a poll at all.
    QCOMPARE(engine_->refreshSequence(), 0);
  }

  void aDeadEngineIsNoticed() {
    // Set by hand so that the check below can see it being cleared.
    EngineTestAccess::setUsbReady(*engine_, true);
    process_->kill();
    // Waits until QProcess itself has noticed the end; until then its state would still say
    // running.
    process_->waitForFinished();
    poll();
    QVERIFY(!engine_->startup());
    QVERIFY(!engine_->usbReady());
    QCOMPARE(engine_->error(),
             std::optional<QString>(QStringLiteral("传输引擎已停止，可重新启动并继续任务")));
    // The first poll cleared the startup report, so a later one returns early and does not bring
    // back an error that was dismissed.
    engine_->setError(std::nullopt);
    poll();
    QVERIFY(!engine_->error());
    QVERIFY(server_->requests().isEmpty());
  }

  void fieldsArePublishedInTheOrderOfThePoll() {
    // Carries a value for each watched field, so that one poll changes them all.
    answerState(
        {{"driveAvailable", QJsonArray{"a"}},
         {"finderRevision", 1},
         {"driveActivity",
          QJsonObject{
              {"a", QJsonObject{{"label", "从手机读取"}, {"name", "x"}, {"bytes", 10}, {"done", 5}}}}},
         {"tasks", QJsonArray{task("t", 0)}},
         {"devices", QJsonArray{device("a", "A", 1)}},
         {"lastPairing", QJsonObject{{"generation", 1}, {"device", "a"}}}});
    // The revision goes from unset to 1, which makes the poll fetch the history before it
    // publishes the later fields.
    server_->json("GET", "/admin/finder-history", history(1));
    QStringList order;
    // Each signal adds its name to one list, so the list shows the order across signals, which
    // separate spies would not.
    for (auto [signal, name] :
         QList<std::pair<void (Engine::*)(), QString>>{{&Engine::driveAvailableChanged, "driveAvailable"},
                                                       {&Engine::finderHistoryChanged, "finderHistory"},
                                                       {&Engine::driveActivityChanged, "driveActivity"},
                                                       {&Engine::tasksChanged, "tasks"},
                                                       {&Engine::devicesChanged, "devices"},
                                                       {&Engine::lastPairingChanged, "lastPairing"},
                                                       {&Engine::selectionChanged, "selection"}})
      connect(engine_.get(), signal, this, [&order, name] { order.append(name); });
    poll();
    QCOMPARE(order, (QStringList{"driveAvailable", "finderHistory", "driveActivity", "tasks", "devices",
                                 "lastPairing", "selection"}));

    // The same answer again: the devices are announced although unchanged, and so is the task
    // list it carries; nothing else.
    order.clear();
    poll();
    // The revision is still 1, so the history is not fetched again.
    QCOMPARE(order, (QStringList{"tasks", "devices"}));
    QCOMPARE(engine_->selection(), std::optional<QString>("a"));
    QCOMPARE(engine_->finderHistory().size(), 1);
    QCOMPARE(engine_->driveActivity().value("a").done, 5);
  }

  void revisionHeaders() {
    // Each answer decides the headers of the request after it. The first gives r1, the second
    // confirms r1 without a task list, the third names no revision and the fourth gives r2.
    answerState({{"devices", QJsonArray{}}, {"tasks", QJsonArray{task("t", 0)}}},
                {{"X-Ostrane-Tasks", "r1"}});
    answerState({{"devices", QJsonArray{}}}, {{"X-Ostrane-Tasks", "r1"}});
    answerState({{"devices", QJsonArray{}}});  // no revision: the next poll asks for the full list
    answerState({{"devices", QJsonArray{}}, {"tasks", QJsonArray{task("t", 0)}}},
                {{"X-Ostrane-Tasks", "r2"}});
    for (int i = 0; i < 4; ++i) poll();
    const auto requests = stateRequests();
    QCOMPARE(requests.size(), 4);
    // Nothing is known at the first poll, so neither header is sent.
    QVERIFY(!requests[0].header("X-Ostrane-Tasks") && !requests[0].header("X-Ostrane-Task-Delta"));
    QCOMPARE(requests[1].header("X-Ostrane-Tasks"), std::optional<QByteArray>("r1"));
    QCOMPARE(requests[1].header("X-Ostrane-Task-Delta"), std::optional<QByteArray>("1"));
    // An answer without tasks does not lose the revision, as long as it names it again.
    QCOMPARE(requests[2].header("X-Ostrane-Tasks"), std::optional<QByteArray>("r1"));
    // Without a revision a delta would have no base, so both headers are left out together.
    QVERIFY(!requests[3].header("X-Ostrane-Tasks") && !requests[3].header("X-Ostrane-Task-Delta"));
    QCOMPARE(engine_->taskRevision(), std::optional<QString>("r2"));
  }

  // The poll that started last must win in each row, whatever the order of arrival and whether the
  // older one succeeds or fails.
  void onlyTheNewestPollCounts_data() {
    QTest::addColumn<bool>("olderArrivesLast");
    QTest::addColumn<bool>("olderFails");
    QTest::newRow("older answer last") << true << false;
    QTest::newRow("older answer first") << false << false;
    QTest::newRow("older failure last") << true << true;
  }
  void onlyTheNewestPollCounts() {
    QFETCH(bool, olderArrivesLast);
    QFETCH(bool, olderFails);
    ScriptedAdminServer::Answer older;
    // Both answers have gates of their own, so the test alone decides which one arrives first.
    older.gate = "older";
    older.status = olderFails ? 500 : 200;
    older.body = olderFails ? QByteArray(R"({"error":"old failure"})")
                            : text({{"devices", QJsonArray{device("old", "Old", 1)}}});
    server_->script("GET", "/admin/state", older);
    answerState({{"devices", QJsonArray{device("new", "New", 1)}}}, {}, "newer");

    // The second poll starts while the first still waits for its answer.
    auto first = engine_->refresh();
    auto second = engine_->refresh();
    // Runs the event loop until both requests have reached the server; opening a gate sooner would
    // leave the overlap to chance.
    QTRY_COMPARE(stateRequests().size(), 2);
    if (olderArrivesLast) {
      server_->open("newer");
      runSync(std::move(second));
      server_->open("older");
      runSync(std::move(first));
    } else {
      server_->open("older");
      runSync(std::move(first));
      // The older answer is dropped even when it comes first, because a newer poll had already
      // started.
      QVERIFY(engine_->devices().isEmpty());
      server_->open("newer");
      runSync(std::move(second));
    }
    QCOMPARE(ids(engine_->devices()), QStringList{"new"});
    // A late failure of the older poll is dropped in the same way as its data.
    QVERIFY(!engine_->error());
  }

  void anAnswerFromAnEarlierEngineRunIsDropped() {
    answerState({{"devices", QJsonArray{device("a", "A", 1)}}}, {}, "g");
    ScriptedAdminServer::Answer failing;
    failing.status = 500;
    failing.body = R"({"error":"x"})";
    failing.gate = "g";
    server_->script("GET", "/admin/state", failing);
    auto answered = engine_->refresh();
    // The request must be under way before the startup report changes, or it would belong to the
    // new run.
    QTRY_COMPARE(stateRequests().size(), 1);
    // The port stays the same so that the answer still arrives; the changed report alone marks
    // another run of the engine.
    EngineTestAccess::setStartup(
        *engine_, Startup{QStringLiteral("pin"), 1, 2, server_->port(), QStringLiteral("other")});
    server_->open("g");
    runSync(std::move(answered));
    QVERIFY(engine_->devices().isEmpty());
    // The same again with a failing answer: an error of an earlier run must not be shown either.
    auto failed = engine_->refresh();
    QTRY_COMPARE(stateRequests().size(), 2);
    EngineTestAccess::setStartup(
        *engine_, Startup{QStringLiteral("pin"), 1, 2, server_->port(), QStringLiteral("third")});
    server_->open("g");
    runSync(std::move(failed));
    QVERIFY(!engine_->error());
  }

  void aFailedPollShowsItsError() {
    // The body is empty, so there is no error text to take from it and the general message is
    // shown.
    server_->script("GET", "/admin/state", {401, QByteArray(), {}, {}, false});
    poll();
    QCOMPARE(engine_->error(), std::optional<QString>(QStringLiteral("无法与传输引擎通信")));
  }

  void finderLines() {
    // Remembered because earlier tests have already written to the shared log.
    const qsizetype before = USBDiagnostics::shared().history().size();
    // (Other cases of this program record "available=1"; the log drops repeats within a minute.)
    answerState({{"devices", QJsonArray{}},
                 {"driveAvailable", QJsonArray{"a", "b", "c"}},
                 {"finderReads", QJsonObject{{"served", 1}}}});
    answerState({{"devices", QJsonArray{}},
                 {"driveAvailable", QJsonArray{"a", "b", "c", "d"}},
                 {"finderReads", QJsonObject{{"served", 2}, {"failed", 1}}}});
    // The same four names in reverse: availability is compared as a set, so this gives no new
    // line.
    answerState({{"devices", QJsonArray{}},
                 {"driveAvailable", QJsonArray{"d", "c", "b", "a"}},
                 {"finderReads", QJsonObject{{"served", 3}}}});
    poll();  // first summary at once
    // The second poll still logs the change from 3 to 4 names, but no summary. Its count of one
    // failed read therefore appears nowhere.
    clock_.advance(30);
    poll();  // 30 s later: no summary
    clock_.advance(31);
    poll();  // 61 s after the first: a summary; the set is unchanged
    // Counts that an answer leaves out are written as 0, such as closed in both summaries and
    // failed in the last.
    QCOMPARE(diagnosticsSince(before),
             (QStringList{"finder available=3", "finder-reads available=3 served=1 closed=0 failed=0",
                          "finder available=4", "finder-reads available=4 served=3 closed=0 failed=0"}));
    // No answer carried this field, and the engine then shows an empty list.
    QCOMPARE(engine_->driveWaiting().size(), 0);
  }

  void finderHistoryFollowsTheRevision() {
    // The history is fetched when the revision differs from the stored one: unset to 4 fetches, 4
    // to 4 does not, and 4 to missing fetches again.
    answerState({{"devices", QJsonArray{}}, {"finderRevision", 4}});
    answerState({{"devices", QJsonArray{}}, {"finderRevision", 4}});
    answerState({{"devices", QJsonArray{}}});
    server_->json("GET", "/admin/finder-history", history(2));
    // The empty list is for the second fetch, so the cleared history really comes from the server.
    server_->json("GET", "/admin/finder-history", history(0));
    poll();
    QCOMPARE(engine_->finderHistory().size(), 2);
    QCOMPARE(engine_->finderRevision(), std::optional<quint64>(4));
    poll();
    QCOMPARE(server_->requestsTo("/admin/finder-history").size(), 1);
    poll();  // the revision vanished: fetched again, then cleared
    QCOMPARE(server_->requestsTo("/admin/finder-history").size(), 2);
    QCOMPARE(engine_->finderHistory().size(), 0);
    QVERIFY(!engine_->finderRevision());
  }

  // A delta whose history fetch fails is asked for again: its tasks are not lost.
  void aFailedHistoryFetchLosesNoTasks() {
    // The first poll stores t1 with r1. The second brings t2 as a delta, but its history fetch
    // fails. The third must ask from r1 again, so that the server can repeat what was not taken.
    answerState({{"devices", QJsonArray{}}, {"tasks", QJsonArray{task("t1", 0, 1)}}},
                {{"X-Ostrane-Tasks", "r1"}});
    answerState({{"devices", QJsonArray{}}, {"finderRevision", 1}, {"tasks", QJsonArray{task("t2", 0, 2)}}},
                {{"X-Ostrane-Tasks", "r2"}, {"X-Ostrane-Task-Delta", "1"}});
    answerState({{"devices", QJsonArray{}}, {"finderRevision", 1}, {"tasks", QJsonArray{task("t2", 10, 2)}}},
                {{"X-Ostrane-Tasks", "r3"}, {"X-Ostrane-Task-Delta", "1"}});
    server_->script("GET", "/admin/finder-history",
                    {500, R"({"error":"无法读写文件，请检查可用空间和目录权限"})", {}, {}, false});
    server_->json("GET", "/admin/finder-history", history(1));
    poll();
    poll();
    QCOMPARE(engine_->error(),
             std::optional<QString>(QStringLiteral("无法读写文件，请检查可用空间和目录权限")));
    // The fetch comes before the tasks are stored, so its failure leaves both the list and the
    // revision as they were. Storing r2 here would lose t2 for good.
    QCOMPARE(taskIds(engine_->tasks()), QStringList{"t1"});
    QCOMPARE(engine_->taskRevision(), std::optional<QString>("r1"));
    poll();
    QCOMPARE(stateRequests()[2].header("X-Ostrane-Tasks"), std::optional<QByteArray>("r1"));
    // The delta is merged into the known list: t1 stays although the answer does not name it, and
    // t2 comes first because it was created a second later.
    QCOMPARE(taskIds(engine_->tasks()), (QStringList{"t2", "t1"}));
    QCOMPARE(engine_->taskRevision(), std::optional<QString>("r3"));
  }

  // A speed outlives short pauses: it still stands 2 seconds after the last progress and is gone
  // after 3, even though these answers carry no task list.
  void anAnswerWithoutTasksLetsIdleSpeedsGo() {
    answerState({{"devices", QJsonArray{}}, {"tasks", QJsonArray{task("t", 0)}}},
                {{"X-Ostrane-Tasks", "r1"}});
    answerState({{"devices", QJsonArray{}}, {"tasks", QJsonArray{task("t", 500)}}},
                {{"X-Ostrane-Tasks", "r2"}, {"X-Ostrane-Task-Delta", "1"}});
    answerState({{"devices", QJsonArray{}}}, {{"X-Ostrane-Tasks", "r2"}});
    poll();
    clock_.advance(1);
    poll();
    // 500 bytes more within one second.
    QCOMPARE(engine_->speeds().value("t"), 500.0);
    clock_.advance(2);
    poll();
    QCOMPARE(engine_->speeds().value("t"), 500.0);
    // The time of the last sample moves on although the answer had no tasks.
    QCOMPARE(engine_->previous()->at, clock_.now());
    clock_.advance(1);
    QSignalSpy speeds(engine_.get(), &Engine::speedsChanged);
    poll();
    QVERIFY(engine_->speeds().isEmpty());
    // The speeds are dropped with a single signal.
    QCOMPARE(speeds.count(), 1);
  }

  // After a poll the drive roots keep "a", whose mount point is in the volume table, and lose "b",
  // which is mounted nowhere.
  void unmountedVolumesLeaveTheDriveRoots() {
    FakeVolumes volumes;
    volumes.table.append({QStringLiteral("/run/gvfs/a"), QUrl(QStringLiteral("http://127.0.0.1:5000/A/"))});
    PhoneVolume::usePlatform(&volumes, nullptr);
    EngineTestAccess::setDriveRoots(*engine_, {{"a", "/run/gvfs/a"}, {"b", "/no/such/mount/point"}});
    answerState({{"devices", QJsonArray{}}});
    poll();
    // Put back before the check: QCOMPARE returns on failure, and the pointer to the local volumes
    // would then outlive them.
    PhoneVolume::usePlatform(nullptr, nullptr);
    QCOMPARE(engine_->driveRoots().keys(), QList<QString>{"a"});
  }

  void selection_data() {
    QTest::addColumn<QJsonArray>("before");  // devices of a first answer (empty: none)
    QTest::addColumn<QVariant>("selected");  // the selection before the last answer
    QTest::addColumn<QJsonArray>("devices");
    QTest::addColumn<QVariant>("expected");
    // Ages are turned into times when the table is built; they stay right because selection() does
    // not advance the clock.
    const auto d = [this](const QString& id, const QString& name, double ago, bool identified = false) {
      return device(id, name, ago, identified);
    };
    // "b" is chosen although "a" comes first, since an online device goes before an offline one.
    QTest::newRow("none: the first online device")
        << QJsonArray{} << QVariant() << QJsonArray{d("a", "A", 60), d("b", "B", 1)} << QVariant("b");
    // The first row is meant in the engine's own order, by name, and not in the order of the
    // answer, which starts with "b".
    QTest::newRow("none online: the first row")
        << QJsonArray{} << QVariant() << QJsonArray{d("b", "B", 60), d("a", "A", 90)} << QVariant("a");
    QTest::newRow("no devices: none") << QJsonArray{} << QVariant("gone") << QJsonArray{} << QVariant();
    QTest::newRow("a vanished selection is replaced")
        << QJsonArray{} << QVariant("gone") << QJsonArray{d("a", "A", 1)} << QVariant("a");
    // A namesake that is online too does not matter while the selected device is online.
    QTest::newRow("an online selection stays")
        << QJsonArray{} << QVariant("a") << QJsonArray{d("a", "P", 1), d("b", "P", 1)} << QVariant("a");
    // "a" goes from 1 to 60 seconds and "b" from 60 to 1: one goes offline as the other appears
    // under the same name, so the selection follows.
    QTest::newRow("offline: moves to a newly online namesake")
        << QJsonArray{d("a", "P", 1), d("b", "P", 60)} << QVariant("a")
        << QJsonArray{d("a", "P", 60), d("b", "P", 1)} << QVariant("b");
    // The same change as above, but the identified flag on the selected device keeps the selection
    // where it is.
    QTest::newRow("offline, identified: stays")
        << QJsonArray{d("a", "P", 1, true), d("b", "P", 60)} << QVariant("a")
        << QJsonArray{d("a", "P", 60, true), d("b", "P", 1)} << QVariant("a");
    // "b" was online in the first answer already, so it is a second phone beside "a" and not its
    // successor.
    QTest::newRow("offline: a namesake that was online already does not take it")
        << QJsonArray{d("a", "P", 1), d("b", "P", 1)} << QVariant("a")
        << QJsonArray{d("a", "P", 60), d("b", "P", 1)} << QVariant("a");
    QTest::newRow("offline: another name does not take it")
        << QJsonArray{d("a", "P", 1), d("b", "Q", 60)} << QVariant("a")
        << QJsonArray{d("a", "P", 60), d("b", "Q", 1)} << QVariant("a");
  }
  void selection() {
    QFETCH(QJsonArray, before);
    QFETCH(QVariant, selected);
    QFETCH(QJsonArray, devices);
    QFETCH(QVariant, expected);
    if (!before.isEmpty()) {
      answerState({{"devices", before}});
      // Tells the engine who was online before; without this poll no device could count as newly
      // online.
      poll();
    }
    answerState({{"devices", devices}});
    // Set after the first poll, which makes a choice of its own.
    engine_->setSelection(selected.isValid() ? std::optional<QString>(selected.toString()) : std::nullopt);
    poll();
    QCOMPARE(engine_->selection(),
             expected.isValid() ? std::optional<QString>(expected.toString()) : std::nullopt);
  }

  void devicesArePublishedInDeviceOrder() {
    // Numbers within names are compared by value: x2 comes before x10, where a plain text
    // comparison would put x10 first.
    answerState({{"devices", QJsonArray{device("1", "x10", 1), device("2", "x2", 1)}}});
    poll();
    QCOMPARE(ids(engine_->devices()), (QStringList{"2", "1"}));
  }
};

// Written out instead of using the QtTest macro, so that both names are set before the test object
// exists. QSettings and QStandardPaths derive their default locations from them.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Ostrane"));
  QCoreApplication::setApplicationName(QStringLiteral("Ostrane"));
  RefreshTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "refresh_test.moc"
