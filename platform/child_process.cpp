#include "platform/child_process.hpp"

#include <QElapsedTimer>
#include <QProcess>
#include <algorithm>

namespace ostrane::platform {

namespace {

// Waits until the process has ended or the deadline has passed; true when it has ended.
bool waitUntil(QProcess& process, const QElapsedTimer& clock, std::chrono::milliseconds deadline) {
  while (process.state() != QProcess::NotRunning) {
    const qint64 left = deadline.count() - clock.elapsed();
    if (left <= 0) return false;
    process.waitForFinished(static_cast<int>(std::min<qint64>(left, 1'000)));
  }
  return true;
}

}  // namespace

std::optional<ChildRun> runChild(const QString& program, const QStringList& arguments,
                                 const std::optional<QByteArray>& input, ChildLimits limits) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  if (!input) process.setStandardInputFile(QProcess::nullDevice());

  QElapsedTimer clock;
  clock.start();
  process.start(program, arguments, QIODevice::ReadWrite);
  if (!process.waitForStarted(-1)) return std::nullopt;

  if (input) {
    // QProcess writes without raising SIGPIPE; a child that never reads makes the write fail,
    // which changes nothing about the run.
    process.write(*input);
    process.closeWriteChannel();
  }

  // The watchdog: SIGTERM at the limit, then SIGKILL for a process that outlives its grace.
  if (!waitUntil(process, clock, limits.terminateAfter)) {
    process.terminate();
    if (!waitUntil(process, clock, limits.terminateAfter + limits.killAfter)) {
      process.kill();
      process.waitForFinished(-1);
    }
  }

  ChildRun run;
  run.output = process.readAll();
  // Qt reports the signal's number as the exit code of a process that a signal ended.
  run.status = process.exitCode();
  return run;
}

}  // namespace ostrane::platform
