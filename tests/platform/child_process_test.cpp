// A child program run once with the watchdog: output, input, start failures and the two signals.

#include "platform/child_process.hpp"

#include <sys/wait.h>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <csignal>

using namespace std::chrono_literals;
using ostrane::platform::ChildLimits;
using ostrane::platform::runChild;

// Scripts of all cases land in one temporary folder that lives as long as the test object. A name
// used again overwrites the earlier script, as outputAndStatus does with "run" for each row.
class ChildProcessTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir;

  // Returns the path for runChild to start. It stops the whole run with qFatal because QVERIFY
  // cannot be used in a function that returns a value. The file is closed first so that the
  // buffered text is on disk before the script is started.
  QString script(const QString& name, const QByteArray& body, bool executable = true) {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(path));
    file.write("#!/bin/sh\n" + body + "\n");
    file.close();
    if (executable) file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
  }

 private slots:
  void outputAndStatus_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("output");
    QTest::newRow("standard error only") << QByteArray("echo oops >&2; exit 1") << 1 << QByteArray("oops\n");
    QTest::newRow("both streams in arrival order")
        << QByteArray("echo a; echo b >&2; echo c; exit 0") << 0 << QByteArray("a\nb\nc\n");
    // Each row gets the same three arguments, but only this one prints them. printf repeats its
    // format for each argument, so three bracket pairs prove that "x y" stayed whole and that no
    // shell expanded $HOME.
    QTest::newRow("arguments arrive unsplit and unexpanded")
        << QByteArray("printf '[%s]' \"$@\"") << 0 << QByteArray("[x y][$HOME][;true]");
    QTest::newRow("invalid UTF-8 passes through as bytes")
        << QByteArray("printf '\\377\\376'; exit 255") << 255 << QByteArray("\xff\xfe");
    // cat returns only at the end of its input, so with std::nullopt the child must find that end
    // at once instead of waiting on the test's own standard input.
    QTest::newRow("no input reads the null device")
        << QByteArray("cat; echo end") << 0 << QByteArray("end\n");
    // A Linux pipe holds 64 KiB by default, so the output must be read while the child runs;
    // waiting for its exit first would leave tr blocked on a full pipe.
    QTest::newRow("more output than a pipe holds")
        << QByteArray("head -c 300000 /dev/zero | tr '\\0' y") << 0 << QByteArray(300000, 'y');
  }
  void outputAndStatus() {
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QByteArray, output);
    const auto run = runChild(script("run", body), {"x y", "$HOME", ";true"}, std::nullopt);
    QVERIFY(run);
    QCOMPARE(run->status, status);
    QCOMPARE(run->output, output);
  }

  // The marker is printed only after cat has seen the end of its input, so it shows that the
  // writing end was closed as well as that the bytes arrived unchanged.
  void inputIsWrittenExactlyAndClosed() {
    const QByteArray input = "am broadcast --es pin x\n";
    const auto run = runChild(script("cat", "cat; echo '<eof>'"), {}, input);
    QVERIFY(run);
    QCOMPARE(run->output, input + "<eof>\n");
  }

  void inputIgnoredByAChildThatExitsSurvives() {
    // More than a pipe holds, to a child that never reads: the write fails, the run goes on.
    const QByteArray input(4 * 1024 * 1024, 'x');
    // The pause leaves the reading end open for a while, so the pipe can fill before the child
    // exits. Writing after that raises SIGPIPE, whose default action would end the test program
    // itself.
    const auto run = runChild(script("quit", "sleep 0.2; echo gone; exit 4"), {}, input);
    QVERIFY(run);
    QCOMPARE(run->status, 4);
    QCOMPARE(run->output, QByteArray("gone\n"));
  }

  void endNeedsNoSignalHandlerAndLeavesNoZombie() {
    // An idle application runs helpers every few seconds. A SIGCHLD handler would be woken on the
    // main thread at each end; with the default disposition the kernel drops the signal.
    std::optional<ostrane::platform::ChildRun> ok, failed;
    QThread* worker = QThread::create([&] {
      ok = runChild(script("ok", "echo fine"), {}, std::nullopt);
      failed = runChild(dir.filePath("nothing-here"), {}, std::nullopt);
    });
    worker->start();
    // The worker fills ok and failed by reference, so they may be read only once it has finished.
    QVERIFY(worker->wait(60'000));
    delete worker;
    QVERIFY(ok);
    QCOMPARE(ok->output, QByteArray("fine\n"));
    QVERIFY(!failed);
    struct sigaction current {};
    QCOMPARE(::sigaction(SIGCHLD, nullptr, &current), 0);
    QVERIFY(current.sa_handler == SIG_DFL);
    siginfo_t info{};
    // Asks for any child of this process without waiting and without being limited to one thread.
    // Failure with ECHILD means that none is left, running or ended; a zombie would make the call
    // succeed.
    QCOMPARE(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | __WALL), -1);
    QCOMPARE(errno, ECHILD);
  }

  void programThatCannotStart_data() {
    QTest::addColumn<QString>("program");
    QTest::newRow("missing") << dir.filePath("nothing-here");
    QTest::newRow("not executable") << script("plain", "exit 0", false);
    QTest::newRow("a folder") << dir.path();
  }
  // A program that cannot be started gives no result at all, not a status such as the 127 a shell
  // would report.
  void programThatCannotStart() {
    QFETCH(QString, program);
    QVERIFY(!runChild(program, {}, std::nullopt));
  }

  void watchdog_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    // exec, so that no shell lingers with the output pipe open
    QTest::newRow("SIGTERM ends a hanging child") << QByteArray("echo before; exec sleep 30") << 15;
    // An ignored signal stays ignored across exec, so sleep inherits the trap and only SIGKILL
    // ends it. The status is then the signal's number, 9, as it is 15 for SIGTERM.
    QTest::newRow("SIGKILL ends one that ignores SIGTERM")
        << QByteArray("trap '' TERM; echo before; exec sleep 30") << 9;
  }
  void watchdog() {
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    const ChildLimits limits{400ms, 400ms};
    QElapsedTimer clock;
    clock.start();
    const auto run = runChild(script("hang", body), {}, std::nullopt, limits);
    const auto took = clock.elapsed();
    QVERIFY(run);
    QCOMPARE(run->status, status);
    QCOMPARE(run->output, QByteArray("before\n"));
    // The second limit starts counting at SIGTERM: a child that ignores it lasts at least 400 +
    // 400 = 800 ms, one that obeys at least 400 ms. The upper bound of 10 s stays well below the
    // 30 s sleep, so a child left to finish by itself fails the test.
    const qint64 earliest = status == 9 ? 800 : 400;
    QVERIFY2(took >= earliest, qPrintable(QString::number(took)));
    QVERIFY2(took < 10'000, qPrintable(QString::number(took)));
  }

  void quickChildIsNotSignalled() {
    // Its own exit status comes back, even with a limit shorter than a usual scheduling slice.
    const auto run = runChild(script("quick", "exit 7"), {}, std::nullopt, ChildLimits{2'000ms, 100ms});
    QVERIFY(run);
    QCOMPARE(run->status, 7);
  }
};

QTEST_GUILESS_MAIN(ChildProcessTest)
#include "child_process_test.moc"
