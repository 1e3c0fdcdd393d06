// The quick restore and the invitation: the exact commands and input the phone gets, and how its
// answers are read.

#include <QTest>

#include "app/engine_link/engine.hpp"
#include "app/usb/usb_diagnostics.hpp"
#include "tests/app/usb/fake_adb.hpp"
#include "tests/app/usb/log_watch.hpp"

namespace {

// Checks that the engine's restore and invitation calls give adb the expected arguments and input,
// and that they read its answers correctly. A restore takes two commands, the second built from
// the answer to the first, while an invitation is a single shell command fed through standard
// input. Tests that need a working adb reset the shared fake and load a scenario of replies before
// calling the engine, then compare what the fake recorded. A function ending in _data supplies the
// rows that the function of the same name fetches.
const QString pin = QStringLiteral("3f") + QString(62, QLatin1Char('a'));
// Pin and ticket are both 64 characters long (2 + 62 and 63 + 1). Each holds a letter, because
// toUpper() would leave pure digits unchanged and the uppercase rows would then test a valid text.
const QString ticket = QString(63, QLatin1Char('7')) + QStringLiteral("e");
const QStringList selection{"-s", "R58M123"};
// Must stay below selection: constants in one file are initialised in the order they are written,
// and this one copies that list.
const QStringList currentUser = selection + QStringList{"shell", "am", "get-current-user"};
// Without a script argument sh reads its commands from standard input, so this list is the same
// for every port, pin and ticket.
const QStringList shell = selection + QStringList{"shell", "-T", "sh"};

QStringList contentCall(const QString& user, int port = 48267) {
  return selection + QStringList{"shell",
                                 "content",
                                 "call",
                                 "--user",
                                 user,
                                 "--uri",
                                 "content://com.kestrova.ostrane.usb-finder",
                                 "--method",
                                 "connect",
                                 "--arg",
                                 pin,
                                 "--extra",
                                 "port:i:" + QString::number(port)};
}

// The two ports differ on purpose of the checks: 40001 appears in no expected command here, so a
// mix-up with port would fail a comparison.
Startup startup(const QString& p = pin, int port = 48267) {
  Startup s;
  s.pin = p;
  s.port = port;
  s.usbPort = 40001;
  return s;
}

// The trace is read from the shared diagnostics at the time of the call, so the expected line
// matches only while the session is the one the engine used for sending.
QString broadcastLine(int port = 48267) {
  return "am broadcast --receiver-foreground --user current -a com.kestrova.ostrane.USB_CONNECT -p "
         "com.kestrova.ostrane --ei port " +
         QString::number(port) + " --es pin " + pin + " --es ticket " + ticket + " --es trace " +
         USBDiagnostics::shared().session() + "\n";
}

}  // namespace

using Rules = QList<QJsonObject>;
using ArgLists = QList<QStringList>;

class USBInvitationTest : public QObject {
  Q_OBJECT

  FakeADB adb;

  USBTarget target() const { return USBTarget{adb.program(), selection}; }

 private slots:
  // An empty rules column goes with an empty calls column: such input must be refused before adb
  // is started at all.
  void restore_data() {
    QTest::addColumn<QString>("pin");
    QTest::addColumn<int>("port");
    QTest::addColumn<Rules>("rules");
    QTest::addColumn<bool>("restored");
    QTest::addColumn<ArgLists>("calls");

    const QString bundle = QStringLiteral("Result: Bundle[{connected=true}]\n");
    QTest::newRow("confirmed") << pin << 48267
                               << Rules{reply(currentUser, "0\n"), reply(contentCall("0"), bundle)} << true
                               << ArgLists{currentUser, contentCall("0")};
    // The answer is parsed as a number and written out again, so " +10\r\n" must reach the second
    // command as plain "10".
    QTest::newRow("user number with plus sign and CRLF")
        << pin << 48267 << Rules{reply(currentUser, " +10\r\n"), reply(contentCall("10"), bundle)} << true
        << ArgLists{currentUser, contentCall("10")};
    // Both values are upper limits: 4294967295 is the largest unsigned 32-bit number and 65535 the
    // largest port. The next row is one higher, and its content call must not happen.
    QTest::newRow("largest user number")
        << pin << 65535
        << Rules{reply(currentUser, "4294967295\n"), reply(contentCall("4294967295", 65535), bundle)} << true
        << ArgLists{currentUser, contentCall("4294967295", 65535)};
    QTest::newRow("user number too large")
        << pin << 48267 << Rules{reply(currentUser, "4294967296\n")} << false << ArgLists{currentUser};
    QTest::newRow("shell error instead of a number")
        << pin << 48267 << Rules{reply(currentUser, "Error: not a number\n")} << false
        << ArgLists{currentUser};
    QTest::newRow("empty answer") << pin << 48267 << Rules{reply(currentUser, "\n")} << false
                                  << ArgLists{currentUser};
    // The output alone would be a valid user number, so only the exit status 1 can stop the
    // restore here.
    QTest::newRow("user query fails")
        << pin << 48267 << Rules{reply(currentUser, "0\n", 1)} << false << ArgLists{currentUser};
    QTest::newRow("content call without confirmation")
        << pin << 48267
        << Rules{reply(currentUser, "0\n"), reply(contentCall("0"), "Result: Bundle[{connected=false}]\n")}
        << false << ArgLists{currentUser, contentCall("0")};
    // The confirming text does not count when the command fails; output and status must both be
    // good.
    QTest::newRow("confirmation with a failed status")
        << pin << 48267 << Rules{reply(currentUser, "0\n"), reply(contentCall("0"), bundle, 1)} << false
        << ArgLists{currentUser, contentCall("0")};
    // Swaps the leading "3f" for "3F", which keeps the length at 64 and leaves the letter case as
    // the only reason for refusal.
    QTest::newRow("uppercase pin") << QString(pin).replace(0, 2, "3F") << 48267 << Rules{} << false
                                   << ArgLists{};
    // A pattern that ends in $ would still match before a final line feed, so this row needs a
    // check of the whole text.
    QTest::newRow("pin with a line feed") << pin + "\n" << 48267 << Rules{} << false << ArgLists{};
    QTest::newRow("short pin") << pin.left(63) << 48267 << Rules{} << false << ArgLists{};
    QTest::newRow("port 1023") << pin << 1023 << Rules{} << false << ArgLists{};
    QTest::newRow("port 65536") << pin << 65536 << Rules{} << false << ArgLists{};
  }
  void restore() {
    QFETCH(QString, pin);
    QFETCH(int, port);
    QFETCH(Rules, rules);
    QFETCH(bool, restored);
    QFETCH(ArgLists, calls);
    adb.reset();
    adb.setScenario(scenario(rules));
    LogWatch log;
    QCOMPARE(Engine::restoreUSBStorage(startup(pin, port), target()), restored);
    QCOMPARE(adb.argLists(), calls);
    // Only a confirmed restore writes a line; a refused input, a failed command and a missing
    // confirmation all stay silent.
    QCOMPARE(log.lines(), restored ? QStringList{"finder usb-session-confirmed"} : QStringList{});
  }

  void restoreWithoutAdb() {
    LogWatch log;
    // A program that cannot be started must come back as false, not as an exception, and the
    // launch failure is still logged.
    QVERIFY(!Engine::restoreUSBStorage(startup(), USBTarget{adb.program() + ".missing", selection}));
    QCOMPARE(log.lines(), QStringList{"adb-command cannot-launch"});
  }

  void invitation_data() {
    QTest::addColumn<QString>("output");
    QTest::addColumn<int>("exit");
    QTest::addColumn<QString>("line");
    QTest::newRow("acknowledged") << "Broadcasting: Intent { act=com.kestrova.ostrane.USB_CONNECT }\n"
                                     "Broadcast completed: result=204\n"
                                  << 0 << "invitation android-received";
    // The acknowledgement 204 outranks the exit status. Only without it does the status decide, as
    // the two rows with result=0 show: exit 0 gives sent-unconfirmed, exit 1 gives shell-failed.
    QTest::newRow("acknowledged with a failed status") << "Broadcast completed: result=204\n"
                                                       << 1 << "invitation android-received";
    QTest::newRow("delivered, not acknowledged") << "Broadcast completed: result=0\n"
                                                 << 0 << "invitation sent-unconfirmed";
    QTest::newRow("delivered text but failed status") << "Broadcast completed: result=0\n"
                                                      << 1 << "invitation shell-failed exit=1";
    QTest::newRow("shell error") << "Error: Unknown option: --receiver-foreground\n"
                                 << 255 << "invitation shell-failed exit=255";
  }
  void invitation() {
    QFETCH(QString, output);
    QFETCH(int, exit);
    QFETCH(QString, line);
    adb.reset();
    adb.setScenario(scenario({reply(shell, output, exit)}));
    LogWatch log;
    Engine::sendUSBOffer(USBTicket{ticket}, startup(), target());
    QCOMPARE(log.lines(), QStringList{line});
    const QList<ADBCall> calls = adb.calls();
    // QCOMPARE leaves the function on a mismatch, so calls[0] below is never read from an empty
    // list.
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls[0].args, shell);
    // One line with one line feed, on standard input: the secret ticket is in no argument.
    QCOMPARE(calls[0].stdin, std::optional<QString>(broadcastLine()));
  }

  // Unlike the restore, which refuses port 1023, the invitation passes the port on unchanged.
  void invitationKeepsAnOutOfRangePort() {
    adb.reset();
    adb.setScenario(scenario({reply(shell, "Broadcast completed: result=204\n")}));
    Engine::sendUSBOffer(USBTicket{ticket}, startup(pin, 1023), target());
    // value(0) yields a default-made call if none was recorded, so the comparison fails instead of
    // reading past the list.
    QCOMPARE(adb.calls().value(0).stdin, std::optional<QString>(broadcastLine(1023)));
  }

  void invitationRefusesTextsThatAreNotHex_data() {
    QTest::addColumn<QString>("ticket");
    QTest::addColumn<QString>("pin");
    // 60 characters plus ";id;" make 64 again, so a length check alone would let this through, and
    // the shell would take the semicolons as command separators.
    QTest::newRow("ticket with a shell word") << ticket.left(60) + ";id;" << pin;
    QTest::newRow("ticket with a line feed") << ticket + "\n" << pin;
    QTest::newRow("uppercase ticket") << ticket.toUpper() << pin;
    QTest::newRow("empty ticket") << QString() << pin;
    QTest::newRow("uppercase pin") << ticket << pin.toUpper();
  }
  void invitationRefusesTextsThatAreNotHex() {
    QFETCH(QString, ticket);
    QFETCH(QString, pin);
    adb.reset();
    // The scenario still holds a good answer, so the empty call list below comes from the engine's
    // refusal and not from a fake without a reply.
    adb.setScenario(scenario({reply(shell, "Broadcast completed: result=204\n")}));
    LogWatch log;
    Engine::sendUSBOffer(USBTicket{ticket}, startup(pin), target());
    QCOMPARE(adb.calls().size(), 0);
    QCOMPARE(log.lines(), QStringList{});
  }

  void invitationWithoutAdb() {
    LogWatch log;
    Engine::sendUSBOffer(USBTicket{ticket}, startup(), USBTarget{adb.program() + ".missing", selection});
    // Two layers report in order: first the command runner, then the invitation. The outer
    // parentheses keep the comma inside the braces from splitting the macro's arguments.
    QCOMPARE(log.lines(), (QStringList{"adb-command cannot-launch", "invitation adb-launch-failed"}));
  }
};

QTEST_GUILESS_MAIN(USBInvitationTest)
#include "usb_invitation_test.moc"
