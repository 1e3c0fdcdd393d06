// The USB set-up and its repair loop on the real Engine: a fake adb stands in for the phones, a
// scripted admin server for the engine's USB tickets, and a test clock decides when invitations
// are due.

#include <QCoroTask>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include "app/engine_link/engine.hpp"
#include "app/usb/usb_diagnostics.hpp"
#include "tests/app/support/engine_test_access.hpp"
#include "tests/app/support/scripted_admin_server.hpp"
#include "tests/app/support/test_clock.hpp"
#include "tests/app/usb/fake_adb.hpp"
#include "tests/app/usb/log_watch.hpp"
#include "tests/support/await_task.hpp"

namespace {

// Runs the engine's USB set-up against scripted adb replies and ticket answers, then compares the
// adb calls, ticket counts, log lines and state it leaves behind. A case builds a Rig, queues
// tickets, names the online phones, scripts adb and calls configure(), which turns a thrown error
// into text that can be compared. One pass lists the devices, checks or makes the port mapping of
// each target, then takes tickets for the offers that are due. Whether an offer is due depends on
// the test clock, so cases move it between passes; the repair loop case measures real time
// instead.
const QString pin = QString(64, QLatin1Char('c'));
// The phone's end of the mapping and, below it, the computer's. Both must agree with port and
// usbPort in Rig, since expected calls and scripted mapping lists are built from them.
const QString P = QStringLiteral("tcp:48267");
const QString M = QStringLiteral("tcp:40001");
const QString header = QStringLiteral("List of devices attached\n");
const QStringList devices{"devices", "-l"};
const QStringList A{"-s", "R58M123"};
const QStringList B{"-s", "R58M456"};
const QString phoneA =
    QStringLiteral("R58M123 device usb:1-1 product:panther model:Pixel_7 transport_id:1\n");
const QString phoneB = QStringLiteral("R58M456 device usb:1-2 product:husky model:Pixel_8 transport_id:2\n");

// Ticket n as 64 characters: 62 zeros and n padded to two digits, so ticket(7) ends in "07". From
// n = 100 on the text would grow past 64.
QString ticket(int n) {
  return QString(62, QLatin1Char('0')) + QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

QStringList cmd(const QStringList& selection, const QStringList& rest) { return selection + rest; }
QStringList listing(const QStringList& s) { return cmd(s, {"reverse", "--list"}); }
// adb reverse takes the phone's port first: a connection to 48267 on the phone arrives at 40001 on
// the computer.
QStringList mapping(const QStringList& s) { return cmd(s, {"reverse", P, M}); }
QStringList currentUser(const QStringList& s) { return cmd(s, {"shell", "am", "get-current-user"}); }
// Reaches the phone app through its content provider. The user is fixed at 0, which matches the
// "0" that cases script as the answer to currentUser().
QStringList contentCall(const QStringList& s) {
  return cmd(s,
             {"shell", "content", "call", "--user", "0", "--uri", "content://com.kestrova.ostrane.usb-finder",
              "--method", "connect", "--arg", pin, "--extra", "port:i:48267"});
}
// The command itself is not among these arguments: sh reads it from standard input, which is why
// Call holds that text separately.
QStringList shell(const QStringList& s) { return cmd(s, {"shell", "-T", "sh"}); }

// The input expected with shell(), compared character by character, so the closing newline counts.
// The trace is read from the shared diagnostics session, so it is the session of this run.
QString broadcast(const QString& t) {
  return "am broadcast --receiver-foreground --user current -a com.kestrova.ostrane.USB_CONNECT -p "
         "com.kestrova.ostrane --ei port 48267 --es pin " +
         pin + " --es ticket " + t + " --es trace " + USBDiagnostics::shared().session() + "\n";
}

// One adb call as the test expects it: the arguments and, for the invitation, the input line.
struct Call {
  // Not explicit, so an expected call without input can be written as {devices}. No input and an
  // empty input stay different, because nullopt does not equal an empty string.
  Call(QStringList args, std::optional<QString> stdin = std::nullopt)
      : args(std::move(args)), stdin(std::move(stdin)) {}
  QStringList args;
  std::optional<QString> stdin;
  bool operator==(const Call&) const = default;
};
QList<Call> calls(const FakeADB& adb) {
  QList<Call> out;
  for (const ADBCall& c : adb.calls()) out << Call{c.args, c.stdin};
  return out;
}
char* toString(const Call& c) {
  return QTest::toString(c.args.join(' ') + (c.stdin ? " <<< " + *c.stdin : QString()));
}

const QString received = QStringLiteral("Broadcast completed: result=204\n");

// Sets the flag after configureUSB() has returned normally; a thrown error leaves it false. QCoro
// tasks start at once, so the set-up has already run to its first wait when the caller gets the
// task. The engine and the flag must outlive it.
QCoro::Task<> configureAndFlag(Engine* engine, bool* done) {
  QCoro::Task<> setUp = engine->configureUSB();
  co_await std::move(setUp);
  *done = true;
}
const QString connected = QStringLiteral("Result: Bundle[{connected=true}]\n");

}  // namespace

class USBSetupTest : public QObject {
  Q_OBJECT

  struct Rig {
    // Members are destroyed in reverse order, so the engine goes before the clock, server and fake
    // adb it works with.
    TestClock clock;
    ScriptedAdminServer admin;
    FakeADB adb;
    Engine engine;
    int tickets = 0;

    Rig() {
      engine.setClock(clock.function());
      Startup s;
      s.pin = pin;
      s.port = 48267;
      s.usbPort = 40001;
      s.adminPort = admin.port();
      s.adminToken = QString(64, QLatin1Char('d'));
      EngineTestAccess::setStartup(engine, s);
    }
    // The next `n` ticket answers of the engine.
    void issueTickets(int n) {
      // The counter carries on between calls, so ticket numbers follow the order of the requests
      // and a case can tell which offer used which ticket.
      for (int i = 0; i < n; ++i)
        admin.json("POST", "/admin/usb-ticket", "{\"ticket\":\"" + ticket(++tickets).toLatin1() + "\"}");
    }
    qsizetype ticketRequests() const { return admin.requestsTo("/admin/usb-ticket").size(); }
    // Phones the engine reports as connected over USB just now.
    void online(const QStringList& ids) {
      QList<Device> list;
      for (const QString& id : ids) {
        Device d;
        d.id = id;
        d.name = id;
        // Stamped with the test clock's present time, so cases call online() again after moving
        // the clock.
        d.lastSeen = clock.now();
        d.transport = QStringLiteral("usb");
        list << d;
      }
      EngineTestAccess::setDevices(engine, list);
    }
    // Runs one set-up; the thrown text, or none.
    std::optional<QString> configure() {
      try {
        awaitTask(engine.configureUSB());
        return std::nullopt;
      } catch (const OstraneError& e) {
        return e.error;
      }
    }
  };

 private slots:
  void withoutEngineNothingChanges() {
    Rig rig;
    // Without a startup record the set-up throws before it runs adb, and the USB properties keep
    // their idle values.
    EngineTestAccess::setStartup(rig.engine, std::nullopt);
    rig.adb.setScenario(scenario({}, {{"reverse", true}}));
    QCOMPARE(rig.configure(), std::optional<QString>("传输引擎尚未启动"));
    QCOMPARE(rig.engine.usbReady(), false);
    QCOMPARE(rig.engine.usbChecking(), false);
    QCOMPARE(rig.engine.usbMessage(), QStringLiteral("连接数据线后会自动检测"));
    QCOMPARE(rig.adb.calls().size(), 0);
  }

  void noDevice() {
    Rig rig;
    // With no phone listed, the set-up addresses adb with -d instead of a serial. It still tries
    // the mapping after the failed listing, which makes three calls, and asks for no ticket.
    rig.adb.setScenario(
        scenario({reply(devices, header + "\n"), reply(listing({"-d"}), "error: no devices found\n", 1),
                  reply(mapping({"-d"}), "adb: error: no devices found\n", 1)}));
    LogWatch log;
    const QString message = QStringLiteral("ADB 尚未识别手机。请使用支持数据的线，解锁手机并开启 USB 调试。");
    QSignalSpy messages(&rig.engine, &Engine::usbMessageChanged);
    QCOMPARE(rig.configure(), std::optional<QString>(message));
    QCOMPARE(rig.engine.usbReady(), false);
    QCOMPARE(rig.engine.usbChecking(), false);
    QCOMPARE(rig.engine.usbMessage(), message);
    QCOMPARE(messages.size(), 1);
    QCOMPARE(calls(rig.adb), (QList<Call>{{devices}, {listing({"-d"})}, {mapping({"-d"})}}));
    QCOMPARE(rig.ticketRequests(), 0);
    QVERIFY(log.lines().contains("reverse no-usb-target"));
    QVERIFY(!log.lines().join('\n').contains("link "));
  }

  void unauthorized() {
    Rig rig;
    // An unauthorized phone is still listed, so its serial is used rather than -d, and the message
    // asks the person to allow debugging instead of reporting that no phone was found.
    rig.adb.setScenario(scenario({reply(devices, header + "R58M456 unauthorized usb:1-2 transport_id:2\n"),
                                  reply(listing(B), "error: device unauthorized.\n", 1),
                                  reply(mapping(B), "adb: error: device unauthorized.\n", 1)}));
    const QString message = QStringLiteral("请解锁 Android，并在 USB 调试授权提示中点击「允许」。");
    QCOMPARE(rig.configure(), std::optional<QString>(message));
    QCOMPARE(rig.engine.usbMessage(), message);
    QCOMPARE(calls(rig.adb), (QList<Call>{{devices}, {listing(B)}, {mapping(B)}}));
    QCOMPARE(rig.ticketRequests(), 0);
  }

  void onePhoneMappedAndInvited() {
    Rig rig;
    rig.issueTickets(2);
    rig.online({"phone-a"});
    rig.adb.setScenario(
        scenario({reply(devices, header + phoneA), reply(shell(A), received)}, {{"reverse", true}}));
    LogWatch log;
    QCOMPARE(rig.configure(), std::nullopt);
    QCOMPARE(rig.engine.usbReady(), true);
    QCOMPARE(rig.engine.usbChecking(), false);
    // Online and nothing waiting: the invitation alone, no quick restore.
    QCOMPARE(calls(rig.adb),
             (QList<Call>{{devices}, {listing(A)}, {mapping(A)}, {shell(A), broadcast(ticket(1))}}));
    QCOMPARE(rig.ticketRequests(), 1);
    QCOMPARE(
        log.lines(),
        (QStringList{"hardware adb-interfaces=unknown",
                     "adb device=1 offline=0 unauthorized=0 recovery=0 sideload=0 bootloader=0 connecting=0",
                     "reverse mapping-created", "link mapped=1 online=1", "invitation android-received"}));

    // Every pass lists the mapping; the next invitation comes 60 seconds after the last one.
    for (int second : {2, 30, 59}) {
      rig.clock.set(QDateTime(QDate(2026, 3, 1), QTime(12, 0, second), Qt::UTC));
      rig.online({"phone-a"});
      rig.adb.reset();
      // The list already shows the mapping, so no mapping call follows. The shell reply is
      // scripted although none is expected: an early invitation would be answered and show up as
      // an extra call.
      rig.adb.setScenario(
          scenario({reply(devices, header + phoneA), reply(listing(A), "UsbFfs " + P + " " + M + "\n"),
                    reply(shell(A), received)}));
      QCOMPARE(rig.configure(), std::nullopt);
      QCOMPARE(calls(rig.adb), (QList<Call>{{devices}, {listing(A)}}));
    }
    // One second after the last quiet pass the invitation is due. The reset below clears the
    // recorded calls but keeps the loop's scenario, so this pass still finds the mapping.
    rig.clock.set(QDateTime(QDate(2026, 3, 1), QTime(12, 1, 0), Qt::UTC));
    rig.online({"phone-a"});
    rig.adb.reset();
    QCOMPARE(rig.configure(), std::nullopt);
    QCOMPARE(calls(rig.adb), (QList<Call>{{devices}, {listing(A)}, {shell(A), broadcast(ticket(2))}}));
    QCOMPARE(rig.ticketRequests(), 2);
  }

  void quickRestore() {
    Rig rig;
    rig.issueTickets(3);
    // Mapped but not online over USB: every 4 seconds a ticket and the quick restore; the invitation
    // only when the phone app does not confirm.
    rig.adb.setScenario(
        scenario({reply(devices, header + phoneA), reply(listing(A), "UsbFfs " + P + " " + M + "\n"),
                  reply(currentUser(A), "0\n"),
                  QJsonObject{{"args", QJsonArray::fromStringList(contentCall(A))},
                              {"replies", QJsonArray{QJsonObject{{"output", connected}},
                                                     QJsonObject{{"output", "Result: null\n"}}}}},
                  reply(shell(A), received)}));
    LogWatch log;
    QCOMPARE(rig.configure(), std::nullopt);
    QCOMPARE(calls(rig.adb), (QList<Call>{{devices}, {listing(A)}, {currentUser(A)}, {contentCall(A)}}));
    QCOMPARE(log.lines().mid(3), (QStringList{"link mapped=1 online=0", "finder usb-session-confirmed"}));

    // At 3.9 seconds the pass probes but asks for no ticket. It adds two calls to the first pass's
    // four, so the third pass starts at index 6 of the record.
    rig.clock.advance(3.9);
    QCOMPARE(rig.configure(), std::nullopt);
    QCOMPARE(rig.ticketRequests(), 1);

    rig.clock.advance(0.1);
    QCOMPARE(rig.configure(), std::nullopt);
    QCOMPARE(rig.ticketRequests(), 2);
    // One ticket serves the whole attempt: when the provider does not confirm, the broadcast
    // carries ticket 2 from the same pass and no third request is made.
    QCOMPARE(
        calls(rig.adb).mid(6),
        (QList<Call>{
            {devices}, {listing(A)}, {currentUser(A)}, {contentCall(A)}, {shell(A), broadcast(ticket(2))}}));
  }

  void driveJobsWaitingCountAsUrgent() {
    Rig rig;
    rig.issueTickets(2);
    rig.adb.setScenario(
        scenario({reply(devices, header + phoneA), reply(listing(A), "UsbFfs " + P + " " + M + "\n"),
                  reply(currentUser(A), "0\n"), reply(contentCall(A), connected)}));
    rig.online({"phone-a"});
    // The phone is online, which alone would mean the 60-second interval. A waiting drive job
    // brings the 4-second one, so both passes ask the provider.
    EngineTestAccess::setDriveWaiting(rig.engine, {"phone-a"});
    QCOMPARE(rig.configure(), std::nullopt);
    rig.clock.advance(4);
    rig.online({"phone-a"});
    QCOMPARE(rig.configure(), std::nullopt);
    QCOMPARE(rig.ticketRequests(), 2);
    QCOMPARE(rig.adb.argLists().count(contentCall(A)), 2);
  }

  void mappingLostAndRepaired() {
    Rig rig;
    rig.issueTickets(1);
    rig.online({"phone-a"});
    rig.adb.setScenario(
        scenario({reply(devices, header + phoneA), reply(shell(A), received)}, {{"reverse", true}}));
    QCOMPARE(rig.configure(), std::nullopt);

    // adb lost the mapping (its server restarted): the next pass makes it again and sends nothing more.
    rig.adb.reset();
    // Two seconds after the first invitation no new one is due, and remaking the mapping must not
    // bring one forward: the ticket count stays at 1.
    rig.clock.advance(2);
    rig.online({"phone-a"});
    LogWatch log;
    QCOMPARE(rig.configure(), std::nullopt);
    QCOMPARE(calls(rig.adb), (QList<Call>{{devices}, {listing(A)}, {mapping(A)}}));
    QVERIFY(log.lines().contains("reverse mapping-created"));
    QCOMPARE(rig.engine.usbReady(), true);
    QCOMPARE(rig.ticketRequests(), 1);
  }

  void twoPhones() {
    Rig rig;
    rig.issueTickets(2);
    // Both mapped, one of them online over USB: fewer online than mapped, so both get the quick
    // restore; A confirms, B does not and gets the invitation.
    rig.online({"phone-a"});
    rig.adb.setScenario(
        scenario({reply(devices, header + phoneA + phoneB), reply(currentUser(A), "0\n"),
                  reply(contentCall(A), connected), reply(currentUser(B), "0\n"),
                  reply(contentCall(B), "Error: no provider\n", 1), reply(shell(B), received)},
                 {{"reverse", true}}));
    LogWatch log;
    QCOMPARE(rig.configure(), std::nullopt);
    // Both phones are mapped before the first offer goes out, since the choice compares the mapped
    // and online counts. A's attempt took ticket 1, so B's invitation carries ticket 2.
    QCOMPARE(calls(rig.adb), (QList<Call>{{devices},
                                          {listing(A)},
                                          {mapping(A)},
                                          {listing(B)},
                                          {mapping(B)},
                                          {currentUser(A)},
                                          {contentCall(A)},
                                          {currentUser(B)},
                                          {contentCall(B)},
                                          {shell(B), broadcast(ticket(2))}}));
    QVERIFY(log.lines().contains("link mapped=2 online=1"));
  }

  void ticketUnavailable_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("64 tickets live") << 429 << QByteArray(R"({"error":"USB 正在连接，请稍后重试"})");
    QTest::newRow("null answer") << 200 << QByteArray("null");
  }
  void ticketUnavailable() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    Rig rig;
    ScriptedAdminServer::Answer refusal;
    refusal.status = status;
    refusal.body = body;
    rig.admin.script("POST", "/admin/usb-ticket", refusal);
    rig.adb.setScenario(
        scenario({reply(devices, header + phoneA), reply(listing(A), "UsbFfs " + P + " " + M + "\n")}));
    LogWatch log;
    QCOMPARE(rig.configure(), std::nullopt);
    QCOMPARE(log.lines().last(), QStringLiteral("invitation ticket-unavailable"));
    // Without a ticket the attempt ends here: neither provider nor shell is called. The mapping
    // still stands, so configure() reports no error.
    QCOMPARE(rig.adb.argLists(), (QList<QStringList>{devices, listing(A)}));
    QCOMPARE(rig.engine.usbReady(), true);
    // The failed attempt counts: the next one waits the full interval.
    rig.clock.advance(3);
    // No request 3 seconds after the refusal, and the second one at 3 + 1 = 4. The phone was never
    // reported online, so the short interval applies.
    QCOMPARE(rig.configure(), std::nullopt);
    QCOMPARE(rig.ticketRequests(), 1);
    rig.clock.advance(1);
    QCOMPARE(rig.configure(), std::nullopt);
    QCOMPARE(rig.ticketRequests(), 2);
  }

  void failureAfterSuccessAndBack() {
    Rig rig;
    rig.issueTickets(3);
    rig.online({"phone-a"});
    const QJsonObject ready =
        scenario({reply(devices, header + phoneA), reply(listing(A), "UsbFfs " + P + " " + M + "\n"),
                  reply(shell(A), received)});
    rig.adb.setScenario(ready);
    QCOMPARE(rig.configure(), std::nullopt);
    QCOMPARE(rig.ticketRequests(), 1);

    // Unplugged: the probe fails, the link is down and the offer times are forgotten.
    rig.adb.setScenario(scenario({reply(devices, header), reply(listing({"-d"}), "", 1),
                                  reply(mapping({"-d"}), "adb: error: no devices found\n", 1)}));
    rig.clock.advance(2);
    const QString message = QStringLiteral("ADB 尚未识别手机。请使用支持数据的线，解锁手机并开启 USB 调试。");
    QCOMPARE(rig.configure(), std::optional<QString>(message));
    QCOMPARE(rig.engine.usbReady(), false);
    QCOMPARE(rig.engine.usbMessage(), message);

    // Plugged in again 2 seconds later: invited at once, and the old message stays.
    rig.adb.setScenario(ready);
    rig.clock.advance(2);
    rig.online({"phone-a"});
    QCOMPARE(rig.configure(), std::nullopt);
    QCOMPARE(rig.engine.usbReady(), true);
    QCOMPARE(rig.engine.usbMessage(), message);
    // This ticket comes 2 + 2 = 4 seconds after the first, well inside the 60 seconds an online
    // phone would otherwise wait. If the failed pass had kept the offer times, the count would
    // still be 1.
    QCOMPARE(rig.ticketRequests(), 2);
  }

  void aVanishedTargetIsDueAgainAtOnce() {
    Rig rig;
    rig.issueTickets(4);
    rig.online({"phone-a", "phone-b"});
    const QJsonObject both = scenario(
        {reply(devices, header + phoneA + phoneB), reply(shell(A), received), reply(shell(B), received)},
        {{"reverse", true}});
    rig.adb.setScenario(both);
    QCOMPARE(rig.configure(), std::nullopt);
    QCOMPARE(rig.ticketRequests(), 2);
    // B is unplugged for one pass (A stays online), then comes back: B is due at once, A is not.
    rig.adb.setScenario(scenario({reply(devices, header + phoneA)}, {{"reverse", true}}));
    rig.clock.advance(2);
    rig.online({"phone-a"});
    QCOMPARE(rig.configure(), std::nullopt);
    rig.adb.setScenario(both);
    rig.clock.advance(2);
    rig.online({"phone-a", "phone-b"});
    // Limits the call counts below to this pass. The offer times live in the engine and are
    // untouched: A's is 4 seconds old, while B's was dropped in the pass without it.
    rig.adb.reset();
    QCOMPARE(rig.configure(), std::nullopt);
    QCOMPARE(rig.ticketRequests(), 3);
    QCOMPARE(rig.adb.argLists().count(shell(B)), 1);
    QCOMPARE(rig.adb.argLists().count(shell(A)), 0);
  }

  void overlappingCallsShareOneProbe() {
    Rig rig;
    rig.issueTickets(1);
    rig.online({"phone-a"});
    // The sleep keeps the first call's invitation in progress for a second, long enough to see the
    // second call finish before it.
    rig.adb.setScenario(scenario(
        {reply(devices, header + phoneA), reply(listing(A), "UsbFfs " + P + " " + M + "\n"),
         QJsonObject{{"args", QJsonArray::fromStringList(shell(A))},
                     {"exec", QJsonArray{"sh", "-c", "sleep 1; echo 'Broadcast completed: result=204'"}}}}));
    bool firstDone = false, secondDone = false;
    QCoro::Task<> first = configureAndFlag(&rig.engine, &firstDone);
    QVERIFY(rig.engine.usbChecking());
    QCoro::Task<> second = configureAndFlag(&rig.engine, &secondDone);
    // The second call returns with the probe's result, while the first still sends its invitation.
    QTRY_VERIFY(secondDone);
    QVERIFY(!firstDone);
    QTRY_VERIFY(firstDone);
    // One device listing for two calls: the second waited for the running probe instead of
    // starting its own.
    QCOMPARE(rig.adb.argLists().count(devices), 1);
    QCOMPARE(rig.ticketRequests(), 1);
    QCOMPARE(rig.engine.usbChecking(), false);
  }

  void repairLoopRunsEveryTwoSeconds() {
    Rig rig;
    rig.adb.setScenario(scenario({reply(devices, header), reply(listing({"-d"}), "", 1),
                                  reply(mapping({"-d"}), "adb: error: no devices found\n", 1)}));
    rig.engine.scheduleUSBRepair();
    // The repeated call must not start a second loop, which would list the devices twice as often
    // and break the counts below.
    rig.engine.scheduleUSBRepair();
    QVERIFY(EngineTestAccess::hasUsbRepair(rig.engine));
    // The first set-up starts at once; the next one 2 seconds after it has returned.
    QElapsedTimer clock;
    clock.start();
    QTRY_COMPARE_WITH_TIMEOUT(rig.adb.argLists().count(devices), 1, 5000);
    const qint64 firstSeen = clock.elapsed();
    QTRY_COMPARE_WITH_TIMEOUT(rig.adb.argLists().count(devices), 2, 10000);
    // The loop's pause is real time; the test clock stands still here. The limit is 1900 ms rather
    // than 2000 because polling may notice the first listing late, which shortens the measured
    // gap.
    QVERIFY2(clock.elapsed() - firstSeen >= 1900, qPrintable(QString::number(clock.elapsed() - firstSeen)));
    // One second is shorter than the pause, so a third listing by now would mean another loop or
    // too short a pause.
    QTest::qWait(1000);
    QCOMPARE(rig.adb.argLists().count(devices), 2);
  }
};

QTEST_GUILESS_MAIN(USBSetupTest)
#include "usb_setup_test.moc"
