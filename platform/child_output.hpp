// A child process's standard output read through a pipe of our own. QProcess learns of the end of a
// child's output only when the child ends; a program may close its output and run on, and this pipe
// tells of that at once.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <optional>

class QProcess;
class QSocketNotifier;

namespace ostrane::platform {

// A QObject only to belong to its process; it has no signals of its own.
class ChildOutput : public QObject {
 public:
  // Routes the standard output of `process`, which is not started yet, into this pipe; the pipe
  // belongs to the process. Call processStarted() once start() has returned.
  explicit ChildOutput(QProcess* process);
  ~ChildOutput() override;

  // Drops this side's copy of the pipe's write end: the child holds its own by now, so the output
  // ends when the child (and whatever inherited its output) closes it.
  void processStarted();
  // Up to `max` bytes that the pipe holds now, without waiting; empty when none is there yet.
  QByteArray take(qsizetype max);
  // The end of the output was reached (everything before it has been taken).
  bool ended() const { return ended_; }
  // The system's description of a failure to make or read the pipe.
  const std::optional<QString>& failure() const { return failure_; }
  // From now on, whatever arrives is read and thrown away, until the end of the output.
  void discard();
  // Its activated() tells that the pipe has bytes, or its end, to take; it is told once until the
  // next take(). None once the end was reached.
  QSocketNotifier* notifier() const { return notifier_; }

 private:
  void watch();

  int readEnd_ = -1;
  int writeEnd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  bool ended_ = false;
  bool discarding_ = false;
  std::optional<QString> failure_;
};

}  // namespace ostrane::platform
