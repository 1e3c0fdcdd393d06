#include "platform/child_output.hpp"
#include "tests/app/support/time_scale.hpp"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using ostrane::platform::ChildOutput;

// A child's standard output through a pipe of our own: its end shows as soon as the child closes
// it, while the child runs on; once discarded, output keeps being read so the child never blocks.
class ChildOutputTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;

  // Starts `script` under sh with its output routed into a ChildOutput owned by the process.
  static ChildOutput* start(QProcess& process, const QString& script) {
    auto* output = new ChildOutput(&process);
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
    output->processStarted();
    return output;
  }
  static void stop(QProcess& process) {
    process.kill();
    process.waitForFinished();
  }

 private slots:
  void endOfOutput_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<bool>("runsOn");
    QTest::newRow("closed, running on")
        << "printf 'abc'; exec >&-; exec sleep 600" << QByteArray("abc") << true;
    QTest::newRow("ended with the child") << "printf 'abc\\nd'" << QByteArray("abc\nd") << false;
    QTest::newRow("nothing") << "exit 3" << QByteArray() << false;
  }
  void endOfOutput() {
    QFETCH(QString, script);
    QFETCH(QByteArray, output);
    QFETCH(bool, runsOn);
    QProcess process;
    ChildOutput* pipe = start(process, script);
    QVERIFY(process.waitForStarted());
    QByteArray taken;
    QTRY_VERIFY_WITH_TIMEOUT((taken += pipe->take(1024), pipe->ended()), 5000 * timeScale());
    QCOMPARE(taken, output);
    QVERIFY(!pipe->failure());
    if (runsOn) QCOMPARE(process.state(), QProcess::Running);
    else QTRY_COMPARE_WITH_TIMEOUT(process.state(), QProcess::NotRunning, 5000 * timeScale());
    stop(process);
  }

  void discardedOutputNeverBlocksTheChild() {
    QVERIFY(dir_.isValid());
    const QString done = dir_.filePath(QStringLiteral("done"));
    QProcess process;
    ChildOutput* pipe =
        start(process, QStringLiteral("head -c 1000000 /dev/zero; touch '%1'; exec sleep 600").arg(done));
    QVERIFY(process.waitForStarted());
    pipe->discard();
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(done), 30'000 * timeScale());
    QVERIFY(!pipe->ended());
    stop(process);
  }
};

QTEST_GUILESS_MAIN(ChildOutputTest)
#include "child_output_test.moc"
