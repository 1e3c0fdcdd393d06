// Starting the engine: the start-up handshake against scripted stand-ins for the engine program,
// then the real engine (in a network namespace of its own, since it listens on all interfaces):
// tickets, forgetting, offers and task control, and a quit that closes its input.
#include "app/engine_link/engine.hpp"
#include "app/usb/usb_diagnostics.hpp"
#include "platform/network_interfaces.hpp"
#include "tests/app/support/engine_test_access.hpp"

#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

namespace {

// A complete start-up report on one line. It holds no single quote, so the scripts below can paste
// it between single quotes in the shell, and the handshake test looks for its adminPort of 1 to
// tell that the report was really read.
const QByteArray goodLine = R"({"pin":"aa","port":48267,"usbPort":48268,"adminPort":1,"adminToken":"t"})";

// Runs a coroutine to its end on this thread's event loop.
template <typename T>
T wait(QCoro::Task<T> task) {
  return QCoro::waitFor(std::move(task));
}

// Signal 0 delivers nothing and just asks whether the process exists. The pid > 0 test matters
// because kill() with 0 addresses the caller's own process group and would succeed, and
// QProcess::processId() gives 0 for a process that is not running.
bool processAlive(qint64 pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

}  // namespace

// Test functions share the temporary folder and the process-wide diagnostics history, but each
// makes its own Engine. Script names must therefore differ between tests, and checks on the
// history look at its end, since earlier launches have already left entries there.
class EngineLaunchTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;

  // A stand-in engine: a shell script with the given body; it appends its arguments to "args".
  QString fakeEngine(const QString& name, const QByteArray& body) {
    // The arguments are written before the body runs, so they are on disk by the time a start-up
    // line can be read. They are appended, not overwritten: a second run of the same script would
    // show up as extra lines in the ".args" file.
    const QString path = dir_.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("#!/bin/bash\nprintf '%s\\n' \"$@\" >> " + QFile::encodeName(dir_.filePath(name + ".args")) +
            "\n" + body + "\n");
    // Closing flushes the script and gives up the write handle. Linux refuses to execute a file
    // that is still open for writing.
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
  }

  QStringList diagnosticDetails() const {
    QStringList details;
    // Keeps the last space-separated word of each history line that mentions the engine, so a line
    // ending in "engine ready" yields "ready". A detail that itself contained a space would be cut
    // to its last word.
    for (const QString& line : USBDiagnostics::shared().history())
      if (line.contains(QLatin1String("engine"))) details.append(line.section(QLatin1Char(' '), -1));
    return details;
  }

 private slots:
  void initTestCase() { QVERIFY(dir_.isValid()); }

  void handshake_data() {
    // An error of "*" accepts any non-empty text, for messages whose wording is not fixed here.
    // keepsRunning says whether the script is still alive after launch() and has to be killed by
    // the test.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");  // empty: the start-up report is taken
    QTest::addColumn<bool>("keepsRunning");

    // The longest accepted line: the report is 72 bytes, so 16312 spaces bring it to 16384.
    // Trailing spaces are legal after a JSON value, so the padding changes the length and not the
    // meaning. The next value is one byte longer than that.
    QByteArray exact = goodLine;
    exact.append(QByteArray(16384 - goodLine.size(), ' '));
    QByteArray over = QByteArray(16385, 'x');
    // "exec" makes sleep take the shell's place under the same pid. The process that QProcess
    // knows is then the sleeper itself, and killing it leaves no orphaned sleep behind.
    QTest::newRow("16384 bytes before the newline")
        << "printf '%s\\n' '" + exact + "'\nexec sleep 30" << QString() << true;
    // No newline ever comes and the script stays alive, so this start can be refused early by
    // length alone.
    QTest::newRow("16385 bytes and no newline")
        << "printf '%s' '" + over + "'\nexec sleep 30" << QStringLiteral("传输引擎返回了无效状态") << false;
    // The end of output also completes the line, so the report is taken although the process is
    // gone right afterwards. Hence an empty error together with keepsRunning false.
    QTest::newRow("no newline before the end of output")
        << "printf '%s' '" + goodLine + "'\nexit 0" << QString() << false;
    // "exec >&-" closes standard output while the process lives on. This separates the end of
    // output from the end of the process: the first is enough to take the report.
    QTest::newRow("no newline, output closed, running on")
        << "printf '%s' '" + goodLine + "'\nexec >&-\nexec sleep 60" << QString() << true;
    QTest::newRow("a port out of range")
        << QByteArray(R"(printf '{"pin":"aa","port":-5,"usbPort":48268,"adminPort":1,"adminToken":"t"}\n')"
                      "\nexec sleep 30")
        << QStringLiteral("传输引擎的回答无法读取。The key \"port\" holds no port (1 to 65535).") << false;
    // The trailing newline belongs to the expected text: what the engine wrote to standard error
    // is shown without trimming. The next row writes nothing there and gets the general sentence
    // instead.
    QTest::newRow("standard error shown verbatim")
        << QByteArray("printf '无法打开 --root: 权限不足\\n' >&2\nexit 1")
        << QStringLiteral("无法打开 --root: 权限不足\n") << false;
    QTest::newRow("exit before any line")
        << QByteArray("exit 1") << QStringLiteral("传输引擎启动失败") << false;
    // The script keeps standard error open for 30 s. A launch that waited for that stream to end
    // before reporting the failure would break the 10 s limit in handshake().
    QTest::newRow("empty line, then alive and silent")
        << QByteArray("printf '\\n'\nexec sleep 30") << QStringLiteral("传输引擎启动失败") << false;
    QTest::newRow("not JSON") << QByteArray("printf 'ready\\n'\nexec sleep 30") << QStringLiteral("*")
                              << false;
    QTest::newRow("usbPort missing")
        << QByteArray(R"(printf '{"pin":"aa","port":1,"adminPort":1,"adminToken":"t"}\n')"
                      "\nexec sleep 30")
        << QStringLiteral("*") << false;
  }

  void handshake() {
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    QFETCH(bool, keepsRunning);

    Engine engine;
    // The script is named after the data row, with hyphens for spaces, so that rows do not
    // overwrite one another's script or mix their recorded arguments. Row names must stay free of
    // slashes and single quotes, since they end up in a path quoted in the shell.
    const QString program = fakeEngine(
        QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')), body);
    engine.setEngineProgram(program);
    QElapsedTimer timer;
    timer.start();
    wait(engine.launch());
    // An engine that lives on after an empty line must not hold the application up.
    QVERIFY2(timer.elapsed() < 10'000, qPrintable(QString::number(timer.elapsed())));

    // The process object is expected even after a failed start, because the failure branch watches
    // it until it has stopped.
    QProcess* process = EngineTestAccess::process(engine);
    QVERIFY(process);
    const qint64 pid = process->processId();
    if (error.isEmpty()) {
      // A stand-in that exited after its line is seen as stopped by the first poll: "ready" tells
      // that its report was taken.
      if (keepsRunning) {
        QVERIFY(engine.hasStartup());
        QCOMPARE(engine.startup()->adminPort, qint64(1));
      }
      QCOMPARE(diagnosticDetails().mid(diagnosticDetails().size() - 2),
               (QStringList{QStringLiteral("starting"), QStringLiteral("ready")}));
    } else {
      QVERIFY(!engine.hasStartup());
      QVERIFY(engine.error());
      if (error != QLatin1String("*")) QCOMPARE(*engine.error(), error);
      QVERIFY(!engine.error()->isEmpty());
      QCOMPARE(diagnosticDetails().last(), QStringLiteral("start-failed"));
      // The engine is asked to stop when its start failed.
      QTRY_VERIFY_WITH_TIMEOUT(process->state() == QProcess::NotRunning, 5000);
    }
    if (keepsRunning) {
      QVERIFY(processAlive(pid));
      // sleep never reads its input, so closing that would not end it. Killing it here ends the
      // row without waiting out the 30 or 60 s.
      process->kill();
      process->waitForFinished();
    }
  }

  void commandLineAndSingleStart() {
    Engine engine;
    const QString program =
        fakeEngine(QStringLiteral("args"), "printf '%s\\n' '" + goodLine + "'\nexec sleep 30");
    engine.setEngineProgram(program);
    wait(engine.launch());
    QVERIFY(engine.hasStartup());
    QProcess* first = EngineTestAccess::process(engine);
    // A second launch while the engine runs starts nothing.
    wait(engine.launch());
    QCOMPARE(EngineTestAccess::process(engine), first);

    // Read after the second launch on purpose: the script appends its arguments at each run, so
    // exactly four lines also show that it ran once.
    QFile args(program + QStringLiteral(".args"));
    QVERIFY(args.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(args.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QString data = qEnvironmentVariable("XDG_DATA_HOME");
    QCOMPARE(lines, (QStringList{QStringLiteral("--root"), data + QStringLiteral("/Ostrane"),
                                 QStringLiteral("--inbox"), engine.inbox()}));
    QVERIFY(engine.inbox().endsWith(QLatin1String("/Ostrane")));

    // After the engine died, launch starts a new one.
    first->kill();
    // Waiting lets QProcess notice the death and leave the Running state. Without it the next
    // launch could still find an engine that seems to run and start nothing.
    first->waitForFinished();
    wait(engine.launch());
    QVERIFY(EngineTestAccess::process(engine) != first);
    QVERIFY(engine.hasStartup());
    EngineTestAccess::process(engine)->kill();
  }

  void missingProgram() {
    Engine engine;
    engine.setEngineProgram(dir_.filePath(QStringLiteral("absent")));
    wait(engine.launch());
    QCOMPARE(engine.error().value_or(QString()), QStringLiteral("找不到传输引擎，请重新安装岚舟"));
    QVERIFY(!engine.hasStartup());

    // A program the system cannot start: what failed in Chinese, then Qt's description.
    const QString broken = dir_.filePath(QStringLiteral("not-a-program"));
    // The file begins with the ELF magic but holds no usable program, so the system refuses to
    // execute it. The literal is split because "E" is a hexadecimal digit and "\x7fE" would be
    // read as one longer escape.
    QFile file(broken);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("\x7f"
                                                          "ELF broken") > 0);
    file.close();
    // With the execute bit set, the start fails on the file's content and not on a missing
    // permission.
    QVERIFY(file.setPermissions(file.permissions() | QFileDevice::ExeOwner));
    engine.setEngineProgram(broken);
    wait(engine.launch());
    const QString lead = QStringLiteral("无法启动传输引擎。");
    const QString shown = engine.error().value_or(QString());
    QVERIFY2(shown.startsWith(lead) && shown.size() > lead.size(), qPrintable(shown));
    QVERIFY(!engine.hasStartup());
  }

  void pairingAddressFilter() {
    using ostrane::platform::InterfaceAddress;
    // Of these, loopback, IPv6 and inactive entries drop out, as do bridges, container and tunnel
    // interfaces. "Eth1" drops out too, since names are matched with regard to case.
    const QList<InterfaceAddress> interfaces = {
        {QStringLiteral("lo"), QStringLiteral("127.0.0.1"), true, true, true},
        {QStringLiteral("wlp2s0"), QStringLiteral("192.168.1.20"), true, true, false},
        {QStringLiteral("eth0"), QStringLiteral("10.0.0.5"), true, true, false},
        {QStringLiteral("eth0"), QStringLiteral("fe80::1"), false, true, false},
        {QStringLiteral("eth0"), QStringLiteral("10.0.0.6"), true, true, false},
        {QStringLiteral("enp3s0"), QStringLiteral("172.16.0.9"), true, false, false},  // down
        {QStringLiteral("en10"), QStringLiteral("172.16.1.10"), true, true, false},
        {QStringLiteral("en2"), QStringLiteral("172.16.1.2"), true, true, false},
        {QStringLiteral("docker0"), QStringLiteral("172.17.0.1"), true, true, false},
        {QStringLiteral("br-1a2b"), QStringLiteral("172.18.0.1"), true, true, false},
        {QStringLiteral("virbr0"), QStringLiteral("192.168.122.1"), true, true, false},
        {QStringLiteral("veth12"), QStringLiteral("172.19.0.1"), true, true, false},
        {QStringLiteral("tun0"), QStringLiteral("10.8.0.2"), true, true, false},
        {QStringLiteral("Eth1"), QStringLiteral("10.9.0.1"), true, true, false},
    };
    // Ordered by interface name, character by character, so en10 comes before en2 and wlp2s0 moves
    // from near the front to the end. The two eth0 addresses keep the order in which they were
    // listed.
    QCOMPARE(
        ostrane::platform::pairingAddresses(interfaces),
        (QStringList{QStringLiteral("172.16.1.10"), QStringLiteral("172.16.1.2"), QStringLiteral("10.0.0.5"),
                     QStringLiteral("10.0.0.6"), QStringLiteral("192.168.1.20")}));
  }

  // The real engine, started as the application starts it.
  void realEngine() {
    const QString program = qEnvironmentVariable("OSTRANE_ENGINE");
    QVERIFY2(QFileInfo(program).isExecutable(), "OSTRANE_ENGINE names no engine program");

    // Held by a plain pointer so that the test can destroy the engine at a chosen moment and watch
    // how the process ends.
    auto* engine = new Engine;
    engine->setEngineProgram(program);
    wait(engine->launch());
    QVERIFY2(engine->hasStartup(), qPrintable(engine->error().value_or(QString())));
    QVERIFY(!engine->error());
    QCOMPARE(diagnosticDetails().mid(diagnosticDetails().size() - 2),
             (QStringList{QStringLiteral("starting"), QStringLiteral("ready")}));
    // The namespace's eth0 is the one pairing address.
    QCOMPARE(engine->addresses(),
             QStringList{qEnvironmentVariable("OSTRANE_TEST_ADDRESS", QStringLiteral("192.0.2.10"))});

    // Each request makes a new ticket and raises the generation by one, so the pairing ticket
    // taken further down is the third.
    const Ticket first = wait(engine->ticket());
    const Ticket second = wait(engine->ticket());
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{48}$")).match(first.ticket).hasMatch());
    QCOMPARE(first.generation, quint64(1));
    QCOMPARE(second.generation, quint64(2));

    // The id is well formed but belongs to no paired device. The failure does not come out of the
    // coroutine as an exception; it is left in error().
    wait(engine->forget(QStringLiteral("0123456789abcdef0123456789abcdef")));
    QCOMPARE(engine->error().value_or(QString()), QStringLiteral("找不到任务或设备"));

    // Pair the phone simulator with a fresh ticket, then offer it a file.
    const Ticket pairing = wait(engine->ticket());
    const Startup& s = *engine->startup();
    // The simulator gets the start-up report as a command-line argument, rebuilt under the same
    // keys that the engine printed it with.
    const QByteArray startup = QJsonDocument(QJsonObject{{QStringLiteral("pin"), s.pin},
                                                         {QStringLiteral("port"), s.port},
                                                         {QStringLiteral("usbPort"), s.usbPort},
                                                         {QStringLiteral("adminPort"), s.adminPort},
                                                         {QStringLiteral("adminToken"), s.adminToken}})
                                   .toJson(QJsonDocument::Compact);
    QProcess phone;
    // "python3 -m" looks for modules in the working directory, so the simulator is found from the
    // source root and not from where the test runs.
    phone.setWorkingDirectory(QStringLiteral(OSTRANE_SOURCE_DIR));
    phone.start(QStringLiteral("python3"),
                {QStringLiteral("-m"), QStringLiteral("tools.phone_sim"), QStringLiteral("pair"),
                 QStringLiteral("--startup"), QString::fromUtf8(startup), QStringLiteral("--ticket"),
                 pairing.ticket, QStringLiteral("--state"), dir_.filePath(QStringLiteral("phone.json")),
                 QStringLiteral("--name"), QStringLiteral("测试手机")});
    QVERIFY(phone.waitForFinished(30'000));
    QVERIFY2(phone.exitCode() == 0, phone.readAllStandardError().constData());

    // Pairing happened between two other processes, so the device list is fetched anew before it
    // is read. offer() is given paths alone, which is why the device has to be selected first.
    wait(engine->refresh());
    QCOMPARE(engine->devices().size(), 1);
    engine->setSelection(engine->devices().first().id);
    const QString file = dir_.filePath(QStringLiteral("offer.bin"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(4096, 'o'));
    f.close();
    wait(engine->offer({file}));
    QVERIFY2(!engine->error(), qPrintable(engine->error().value_or(QString())));
    QVERIFY(!engine->staging());
    QCOMPARE(engine->tasks().size(), 1);
    Transfer task = engine->tasks().first();
    QCOMPARE(task.direction, QStringLiteral("outgoing"));
    QCOMPARE(task.name, QStringLiteral("offer.bin"));

    wait(engine->change(task, QStringLiteral("pause")));
    QVERIFY2(!engine->error(), qPrintable(engine->error().value_or(QString())));
    QCOMPARE(engine->tasks().first().state.value_or(QString()), QStringLiteral("paused"));
    QVERIFY(engine->changing().isEmpty());
    // The later steps take the task from tasks() again, so each sends the state left by the step
    // before and not that of the first copy.
    wait(engine->change(engine->tasks().first(), QStringLiteral("resume")));
    // Only the end of the pause is checked. The simulator has already exited, so nobody is there
    // to receive the file and no particular state is demanded.
    QVERIFY(engine->tasks().first().state.value_or(QString()) != QStringLiteral("paused"));
    wait(engine->change(engine->tasks().first(), QStringLiteral("cancel")));
    QCOMPARE(engine->tasks().first().state.value_or(QString()), QStringLiteral("canceled"));

    // Quitting closes the engine's input: it ends by itself, cleanly, and removes its spool folder.
    QProcess* process = EngineTestAccess::process(*engine);
    // Both start out as failures, so the comparisons fail if the finished signal never comes. It
    // has to arrive while the destructor runs, as no event loop turns between the delete and the
    // checks.
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    connect(process, &QProcess::finished, this, [&](int code, QProcess::ExitStatus status) {
      exitCode = code;
      exitStatus = status;
    });
    delete engine;
    QCOMPARE(exitStatus, QProcess::NormalExit);
    QCOMPARE(exitCode, 0);
    // The folder names begin with a dot. Without QDir::Hidden they would be left out of the list
    // and the check would pass even if one remained.
    const QStringList spools =
        QDir(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Ostrane"))
            .entryList({QStringLiteral(".finder-spool-*")}, QDir::AllEntries | QDir::Hidden);
    QVERIFY2(spools.isEmpty(), qPrintable(spools.join(u',')));
  }
};

// QProcess and the coroutines need an application object with an event loop, but nothing here
// needs a display.
QTEST_GUILESS_MAIN(EngineLaunchTest)
#include "engine_launch_test.moc"
