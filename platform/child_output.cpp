#include "platform/child_output.hpp"

#include <QProcess>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace ostrane::platform {

ChildOutput::ChildOutput(QProcess* process) : QObject(process) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    failure_ = qt_error_string(errno);
    ended_ = true;
    return;
  }
  readEnd_ = ends[0];
  writeEnd_ = ends[1];
  ::fcntl(readEnd_, F_SETFL, ::fcntl(readEnd_, F_GETFL) | O_NONBLOCK);
  // QProcess makes no pipe of its own; in the child, after its own set-up, standard output becomes
  // this pipe's write end (dup2 leaves the copy open across exec).
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setChildProcessModifier([writeEnd = writeEnd_] { ::dup2(writeEnd, STDOUT_FILENO); });
  notifier_ = new QSocketNotifier(readEnd_, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    // Told once; the reader takes what is there and so asks to be told again.
    notifier_->setEnabled(false);
    if (discarding_) {
      while (!ended_ && !take(64 * 1024).isEmpty()) {
      }
      watch();
    }
  });
}

ChildOutput::~ChildOutput() {
  if (readEnd_ >= 0) ::close(readEnd_);
  if (writeEnd_ >= 0) ::close(writeEnd_);
}

void ChildOutput::processStarted() {
  if (writeEnd_ >= 0) ::close(writeEnd_);
  writeEnd_ = -1;
}

QByteArray ChildOutput::take(qsizetype max) {
  QByteArray bytes;
  while (!ended_ && bytes.size() < max) {
    char chunk[4096];
    const qsizetype want = std::min<qsizetype>(qsizetype(sizeof chunk), max - bytes.size());
    const ssize_t n = ::read(readEnd_, chunk, size_t(want));
    if (n > 0) {
      bytes.append(chunk, n);
    } else if (n == 0) {
      ended_ = true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else {
      failure_ = qt_error_string(errno);
      ended_ = true;
    }
  }
  watch();
  return bytes;
}

void ChildOutput::discard() {
  discarding_ = true;
  watch();
}

void ChildOutput::watch() {
  if (!notifier_) return;
  notifier_->setEnabled(!ended_);
  if (ended_) {
    // This may run inside the notifier's own signal: it goes later, its pipe now.
    notifier_->deleteLater();
    notifier_ = nullptr;
    ::close(readEnd_);
    readEnd_ = -1;
  }
}

}  // namespace ostrane::platform
