// The USB set-up: one probe at a time, then the quick restore or the invitation for each mapped
// phone whose turn has come; and the loop that repeats it every 2 seconds for the whole run.

#include <QCoroFuture>
#include <QCoroTimer>
#include <QPointer>
#include <QPromise>
#include <QTimer>
#include <QtConcurrent>
#include <chrono>
#include <memory>
#include <type_traits>

#include "app/engine_link/engine.hpp"
#include "app/usb/usb_diagnostics.hpp"

namespace {

// Blocking adb work runs on the thread pool, never on the main thread; its result or its error
// comes back through the future.
template <typename T, typename Work>
QFuture<T> inBackground(Work work) {
  return QtConcurrent::run([work = std::move(work)](QPromise<T>& promise) {
    try {
      if constexpr (std::is_void_v<T>) work();
      else promise.addResult(work());
    } catch (...) {
      promise.setException(std::current_exception());
    }
  });
}

// The loop behind scheduleUSBRepair: it holds the model weakly and never ends.
QCoro::Task<> repairUSB(QPointer<Engine> engine) {
  for (;;) {
    if (engine) {
      try {
        QCoro::Task<> round = engine->configureUSB();
        co_await std::move(round);
      } catch (...) {
        // The failure is in usbMessage and the diagnostics log; the next round tries again.
      }
    }
    QTimer pause;
    pause.setTimerType(Qt::PreciseTimer);
    pause.setSingleShot(true);
    pause.start(std::chrono::seconds(2));
    co_await pause;
  }
}

}  // namespace

void Engine::scheduleUSBRepair() {
  if (usbRepair_) return;
  usbRepair_ = repairUSB(QPointer<Engine>(this));
}

QCoro::Task<> Engine::configureUSB() {
  if (!startup_) throw OstraneError(QStringLiteral("传输引擎尚未启动"));
  const Startup settings = *startup_;
  // One probe at a time across the application: a later caller shares the running probe's result
  // and leaves the invitations to the call that owns it.
  if (usbProbe_) {
    QFuture<QList<USBTarget>> running = *usbProbe_;
    co_await running;
    running.result();  // rethrows the probe's failure
    co_return;
  }

  QPointer<Engine> alive(this);
  setUsbChecking(true);
  auto promise = std::make_shared<QPromise<QList<USBTarget>>>();
  promise->start();
  usbProbe_ = promise->future();
  QList<USBTarget> targets;
  std::exception_ptr failure;
  // (g++ 12 destroys a temporary of a co_await expression twice: every awaited value is named first.)
  try {
    if (usbSetup_) {
      QCoro::Task<QList<USBTarget>> setup = usbSetup_(*this);
      targets = co_await std::move(setup);
    } else {
      QFuture<QList<USBTarget>> probe =
          inBackground<QList<USBTarget>>([settings] { return installUSBMapping(settings); });
      targets = co_await probe;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    promise->setException(failure);
    promise->finish();
    if (alive) {
      setUsbReady(false);
      lastUSBOffer_.clear();
      setUsbMessage(describeFailure(failure));
      setUsbChecking(false);
      usbProbe_.reset();
    }
    std::rethrow_exception(failure);
  }
  promise->addResult(targets);
  promise->finish();
  if (!alive) co_return;

  setUsbReady(true);
  const QList<Device> wired = usbDevices();
  USBDiagnostics::shared().record(
      QStringLiteral("link"), QStringLiteral("mapped=%1 online=%2").arg(targets.size()).arg(wired.size()));
  for (auto it = lastUSBOffer_.begin(); it != lastUSBOffer_.end();) {
    const bool mapped = std::any_of(targets.begin(), targets.end(),
                                    [&](const USBTarget& t) { return t.arguments == it.key(); });
    it = mapped ? std::next(it) : lastUSBOffer_.erase(it);
  }

  // A phone that is mapped but not (yet) connected, or that has drive jobs waiting, is asked every
  // 4 seconds and first gets the quick restore; otherwise an invitation a minute is enough.
  const bool waiting =
      std::any_of(wired.begin(), wired.end(), [&](const Device& d) { return driveWaiting_.contains(d.id); });
  const bool urgent = wired.size() < targets.size() || waiting;
  const qint64 interval = urgent ? 4'000 : 60'000;

  for (const USBTarget& target : targets) {
    const QDateTime last = lastUSBOffer_.value(target.arguments);
    if (last.isValid() && last.msecsTo(now()) < interval) continue;
    // Set first, so that a failed attempt also waits for the next interval.
    lastUSBOffer_.insert(target.arguments, now());

    std::optional<USBTicket> ticket;
    try {
      QCoro::Task<std::pair<std::optional<USBTicket>, AdminResponse>> request =
          exchange<std::optional<USBTicket>>(QStringLiteral("POST"), QStringLiteral("/admin/usb-ticket"));
      std::pair<std::optional<USBTicket>, AdminResponse> answer = co_await std::move(request);
      ticket = std::move(answer.first);
    } catch (...) {
      ticket.reset();
    }
    if (!alive) co_return;
    if (!ticket) {
      USBDiagnostics::shared().record(QStringLiteral("invitation"), QStringLiteral("ticket-unavailable"));
      continue;
    }
    QFuture<void> invitation = inBackground<void>([settings, target, offer = *ticket, restore = urgent] {
      if (restore && restoreUSBStorage(settings, target)) return;
      sendUSBOffer(offer, settings, target);
    });
    co_await invitation;
    if (!alive) co_return;
  }

  setUsbChecking(false);
  usbProbe_.reset();
}
