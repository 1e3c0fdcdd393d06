#include "platform/termination_signals.hpp"
#include "tests/app/support/time_scale.hpp"

#include <QProcess>
#include <QtTest>

#include <pthread.h>
#include <csignal>

using namespace ostrane::platform;

// SIGTERM, SIGINT and SIGHUP become requests answered on the event loop (one caught before anyone listened
// included), the process lives on, and the signal mask stays as it was, so that programs started
// afterwards still end on SIGTERM.
class TerminationSignalsTest : public QObject {
  Q_OBJECT

 private slots:
  void signalsBecomeRequests() {
    ::signal(SIGHUP, SIG_DFL);  // as the program starts when nothing told it to ignore hang-ups
    QVERIFY(catchTerminationSignals());
    QCOMPARE(::raise(SIGTERM), 0);
    int requests = 0;
    QObject context;
    onTerminationSignal(&context, [&requests] { ++requests; });
    QTRY_COMPARE_WITH_TIMEOUT(requests, 1, 5000 * timeScale());
    QCOMPARE(::raise(SIGINT), 0);
    QTRY_COMPARE_WITH_TIMEOUT(requests, 2, 5000 * timeScale());
    // A closed terminal's hang-up, which used to end the process on the spot.
    QCOMPARE(::raise(SIGHUP), 0);
    QTRY_COMPARE_WITH_TIMEOUT(requests, 3, 5000 * timeScale());
  }

  // Started with hang-ups ignored (nohup), the program keeps ignoring them.
  void hangUpsIgnoredAtStartStayIgnored() {
    ::signal(SIGHUP, SIG_IGN);
    QVERIFY(catchTerminationSignals());
    struct sigaction current = {};
    QCOMPARE(::sigaction(SIGHUP, nullptr, &current), 0);
    QVERIFY(current.sa_handler == SIG_IGN);
    ::signal(SIGHUP, SIG_DFL);
    QVERIFY(catchTerminationSignals());
    QCOMPARE(::sigaction(SIGHUP, nullptr, &current), 0);
    QVERIFY(current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL);
  }

  void childrenStillEndOnSigterm() {
    QVERIFY(catchTerminationSignals());
    sigset_t blocked;
    QCOMPARE(::pthread_sigmask(SIG_SETMASK, nullptr, &blocked), 0);
    QVERIFY(!sigismember(&blocked, SIGTERM));
    QVERIFY(!sigismember(&blocked, SIGINT));
    QVERIFY(!sigismember(&blocked, SIGHUP));
    QProcess child;
    child.start(QStringLiteral("/bin/sleep"), {QStringLiteral("600")});
    QVERIFY(child.waitForStarted());
    child.terminate();
    QVERIFY(child.waitForFinished(int(30'000 * timeScale())));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(child.exitCode(), SIGTERM);
  }
};

QTEST_GUILESS_MAIN(TerminationSignalsTest)
#include "termination_signals_test.moc"
