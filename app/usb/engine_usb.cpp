#include "app/engine_link/engine.hpp"

#include <QCoroFuture>
#include <QPromise>

#include <memory>

// SEAM: the USB repair loop. It is started once per run; the loop itself lands here.
void Engine::scheduleUSBRepair() {
  if (usbRepair_) return;
  usbRepair_ = QFuture<void>();
}

QCoro::Task<> Engine::configureUSB() {
  if (!startup_) throw OstraneError(QStringLiteral("传输引擎尚未启动"));
  // One probe at a time across the application: a second caller waits for the running one.
  if (usbProbe_) {
    QFuture<QList<USBTarget>> running = *usbProbe_;
    co_await running;
    running.result();  // rethrows the probe's failure
    co_return;
  }
  setUsbChecking(true);
  auto promise = std::make_shared<QPromise<QList<USBTarget>>>();
  promise->start();
  usbProbe_ = promise->future();
  std::exception_ptr failure;
  try {
    if (!usbSetup_) throw OstraneError(usbMessage_);
    QList<USBTarget> targets = co_await usbSetup_(*this);
    promise->addResult(targets);
    setUsbReady(true);
    // SEAM: the diagnostics line and the invitations of the mapped phones.
  } catch (...) {
    failure = std::current_exception();
    promise->setException(failure);
    setUsbReady(false);
    lastUSBOffer_.clear();
    setUsbMessage(describeFailure(failure));
  }
  promise->finish();
  setUsbChecking(false);
  usbProbe_.reset();
  if (failure) std::rethrow_exception(failure);
}
