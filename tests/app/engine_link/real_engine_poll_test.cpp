/*
 * Starts the real engine as a child process, pairs a simulated phone with it and checks what
 * Engine::refresh() makes of its answers. The engine's first output line links the parts: it goes
 * as text to the simulator and, decoded, to the Engine object. The one test is a single sequence
 * of pairing, polling, uploading and polling again, so its steps depend on those before them.
 * OSTRANE_ENGINE and OSTRANE_SOURCE_DIR must be set in the environment.
 */
#include "app/engine_link/engine.hpp"

#include "tests/app/support/engine_test_access.hpp"

#include <QCoroTask>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include "tests/app/support/run_sync.hpp"

// The state poll against the real engine (listening on loopback only), with the phone simulator
// pairing and uploading a file.
class RealEnginePollTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  // Declared after dir_ and so destroyed before it: the process is gone when its root and inbox
  // are removed.
  QProcess engineProcess_;
  QByteArray startupLine_;

  // A failed run is reported as a null string, which the test checks with isNull(); the
  // simulator's error output goes to the log.
  QString runPhone(const QStringList& args) {
    QProcess phone;
    // python3 -m looks the module up from the working directory.
    phone.setWorkingDirectory(qEnvironmentVariable("OSTRANE_SOURCE_DIR"));
    phone.start(QStringLiteral("python3"),
                QStringList{QStringLiteral("-m"), QStringLiteral("tools.phone_sim")} + args +
                    QStringList{QStringLiteral("--state"), dir_.filePath(QStringLiteral("phone.json")),
                                QStringLiteral("--startup"), QString::fromUtf8(startupLine_.trimmed())});
    if (!phone.waitForFinished(60'000) || phone.exitCode() != 0)
      qWarning().noquote() << "phone simulator failed:" << phone.readAllStandardError();
    return phone.exitStatus() == QProcess::NormalExit && phone.exitCode() == 0
               ? QString::fromUtf8(phone.readAllStandardOutput())
               : QString();
  }

 private slots:
  void initTestCase() {
    const QString engine = qEnvironmentVariable("OSTRANE_ENGINE");
    QVERIFY2(QFile::exists(engine), "OSTRANE_ENGINE names no engine program");
    // Port 0 lets the system pick a free port, so parallel runs do not collide.
    engineProcess_.start(engine, {QStringLiteral("--root"), dir_.filePath(QStringLiteral("root")),
                                  QStringLiteral("--inbox"), dir_.filePath(QStringLiteral("inbox")),
                                  QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")});
    QVERIFY(engineProcess_.waitForStarted());
    // Output may arrive in pieces, so this waits until a whole line is buffered; ten seconds of
    // silence or the engine's exit end the loop as well.
    while (!engineProcess_.canReadLine() && engineProcess_.waitForReadyRead(10'000)) {
    }
    startupLine_ = engineProcess_.readLine();
    QVERIFY2(!startupLine_.isEmpty(), engineProcess_.readAllStandardError().constData());
  }

  void cleanupTestCase() {
    // The engine ends at the end of its input (an Engine object that held it has already closed it).
    if (engineProcess_.state() != QProcess::NotRunning) {
      engineProcess_.closeWriteChannel();
      QVERIFY(engineProcess_.waitForFinished(10'000));
    }
    // Checked even if the process ended earlier, so a crash during the test shows up here.
    QCOMPARE(engineProcess_.exitStatus(), QProcess::NormalExit);
    QCOMPARE(engineProcess_.exitCode(), 0);
  }

  void pollsDecodeTheEnginesState() {
    Engine engine;
    EngineTestAccess::setProcess(engine, &engineProcess_);
    EngineTestAccess::setStartup(engine, decodeStartup(startupLine_));

    QVERIFY(
        !runPhone({QStringLiteral("pair"), QStringLiteral("--name"), QStringLiteral("Pixel 2")}).isNull());
    runSync(engine.refresh());
    QVERIFY2(!engine.error(), qPrintable(engine.error().value_or(QString())));
    QCOMPARE(engine.devices().size(), 1);
    QCOMPARE(engine.devices().first().name, QStringLiteral("Pixel 2"));
    QVERIFY(engine.devices().first().online(engine.now()));
    // Nothing was selected by hand: the poll chose the only device.
    QCOMPARE(engine.selection(), std::optional<QString>(engine.devices().first().id));
    QVERIFY(engine.taskRevision());
    QVERIFY(engine.lastPairing());
    QCOMPARE(engine.lastPairing()->device, engine.devices().first().id);

    // With the revision sent back, an unchanged task list is not sent again.
    auto answer = runSync(engine.exchange<Overview>(
        QStringLiteral("GET"), QStringLiteral("/admin/state"), std::nullopt,
        {{"X-Ostrane-Tasks", engine.taskRevision()->toUtf8()}, {"X-Ostrane-Task-Delta", "1"}}));
    QVERIFY(!answer.first.tasks);
    runSync(engine.refresh());
    QVERIFY(!engine.error());

    // A file from the phone shows up complete, under the name it was published with.
    QFile file(dir_.filePath(QStringLiteral("holiday.jpg")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(300'000, 'x'));
    // Closing flushes the buffer, so the simulator finds all 300,000 bytes.
    file.close();
    QVERIFY(!runPhone({QStringLiteral("send"), file.fileName()}).isNull());
    runSync(engine.refresh());
    QVERIFY(!engine.error());
    QCOMPARE(engine.tasks().size(), 1);
    const Transfer& task = engine.tasks().first();
    QVERIFY(task.complete);
    QVERIFY(task.incoming());
    QCOMPARE(task.size, 300'000);
    QCOMPARE(task.target, std::optional<QString>(QStringLiteral("holiday.jpg")));
    QVERIFY(QFile::exists(dir_.filePath(QStringLiteral("inbox/holiday.jpg"))));
  }
};

QTEST_GUILESS_MAIN(RealEnginePollTest)
#include "real_engine_poll_test.moc"
