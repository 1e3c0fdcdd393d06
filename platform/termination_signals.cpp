#include "platform/termination_signals.hpp"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace ostrane::platform {

namespace {

// The pipe's ends; written only once, before any handler can run.
int signalPipe[2] = {-1, -1};

// Nothing but a write is safe here. A full pipe already holds a request, so a lost byte loses nothing.
void caught(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

bool catchTerminationSignals() {
  if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action = {};
  action.sa_handler = caught;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  bool ok = true;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // A program started with hang-ups ignored (nohup) keeps ignoring them.
    struct sigaction current = {};
    if (signal == SIGHUP && ::sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
      continue;
    if (::sigaction(signal, &action, nullptr) != 0) ok = false;
  }
  return ok;
}

void onTerminationSignal(QObject* context, std::function<void()> handler) {
  if (signalPipe[0] < 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, context);
  QObject::connect(notifier, &QSocketNotifier::activated, context, [handler = std::move(handler)] {
    char bytes[64];
    while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    handler();
  });
}

}  // namespace ostrane::platform
