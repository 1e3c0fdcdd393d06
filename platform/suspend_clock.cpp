/*
 * Suspends the calling coroutine on a one-shot timer file: expiry makes the descriptor readable, a
 * socket notifier on the thread's event loop reads it, and that finishes the promise whose future
 * is awaited. If no timer file can be armed, a Qt timer does the wait.
 */
#include "platform/suspend_clock.hpp"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QPromise>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/timerfd.h>
#include <unistd.h>
#include <cstdint>
#include <memory>

namespace ostrane::platform {

namespace {

// Without that clock, a precise timer on the monotonic clock is the nearest there is.
QCoro::Task<> sleepPrecisely(std::chrono::milliseconds duration) {
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  timer.setSingleShot(true);
  timer.start(duration);
  co_await timer;
}

// A timer file armed once on CLOCK_BOOTTIME, or -1.
int armedTimer(std::chrono::milliseconds duration) {
  const int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return -1;
  // A negative duration counts as zero, since timerfd_settime rejects negative times.
  const auto count = duration.count() > 0 ? duration.count() : 0;
  itimerspec when{};
  // Nanoseconds must stay below one second, so 1500 ms becomes 1 s and 500000000 ns.
  when.it_value.tv_sec = static_cast<time_t>(count / 1000);
  when.it_value.tv_nsec = static_cast<long>(count % 1000) * 1000000L;
  if (count == 0) when.it_value.tv_nsec = 1;  // an all-zero time disarms the timer
  if (::timerfd_settime(fd, 0, &when, nullptr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

QCoro::Task<> sleepCountingSuspend(std::chrono::milliseconds duration) {
  const int fd = armedTimer(duration);
  if (fd < 0) {
    co_await sleepPrecisely(duration);
    co_return;
  }
  // Declared before the notifier, so it is destroyed after it: the descriptor stays open while
  // watched, and is closed even if the suspended coroutine is destroyed.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  QSocketNotifier notifier(fd, QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &notifier, [fd, promise, &notifier]() {
    std::uint64_t expirations = 0;
    if (::read(fd, &expirations, sizeof expirations) != sizeof expirations) return;  // not yet
    notifier.setEnabled(false);
    promise->finish();
  });
  QFuture<void> fired = promise->future();
  co_await fired;
}

}  // namespace ostrane::platform
