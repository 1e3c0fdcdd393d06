#pragma once
// Running a helper program once, bounded in time: an argument list (never a shell), an optional
// standard input, standard output and error merged into one stream.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>

namespace ostrane::platform {

struct ChildRun {
  // The exit status, or for a process ended by a signal the signal's number.
  int status = 0;
  // Everything written to standard output and standard error, in the order it arrived.
  QByteArray output;
};

struct ChildLimits {
  // Time after the start at which the process gets SIGTERM.
  std::chrono::milliseconds terminateAfter{10'000};
  // Time after SIGTERM at which a process that is still running gets SIGKILL.
  std::chrono::milliseconds killAfter{2'000};
};

// Blocks the calling thread until the process has ended; never call it on the main thread.
// `input` (when given) is what the child reads, then end of file; without it the child reads the
// null device. The child is reaped here without a SIGCHLD handler, so its end wakes no other thread.
// Returns none when the program cannot be started.
std::optional<ChildRun> runChild(const QString& program, const QStringList& arguments,
                                 const std::optional<QByteArray>& input, ChildLimits limits = {});

}  // namespace ostrane::platform
