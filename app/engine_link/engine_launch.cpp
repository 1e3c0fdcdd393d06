#include "app/engine_link/engine.hpp"

#include "app/usb/usb_diagnostics.hpp"
#include "platform/app_folders.hpp"
#include "platform/bundle.hpp"
#include "platform/child_output.hpp"

#include <QCoroSignal>
#include <QFileInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <memory>

namespace {

using namespace std::chrono_literals;

// A start-up line holds at most this many bytes before its newline.
constexpr qsizetype maxStartupLine = 16384;
// What a failed start may have written to standard error is shown, not stored: a bounded read.
constexpr qint64 maxStartupErrorBytes = 64 * 1024;
// An engine that failed its start-up exits at once; one that printed an empty line and lives on
// is not waited for longer than this before its standard error is read.
constexpr auto startupErrorGrace = 2s;
// At quit the engine gets this long to finish after its standard input closed.
constexpr int shutdownWaitMs = 20'000;

OstraneError failure(const char* text) { return OstraneError(QString::fromUtf8(text)); }

// Waits for the first of a signal and a time-out, then resumes on a later turn of the event loop.
// (QCoro's own wait with a time-out can still run its queued wake-up after the time-out ended the
// wait and its state is gone.) Everything is tied to the state's guard, which lives exactly as long
// as the wait: once it is gone no connection, timer or queued wake-up of this wait is left.
template <typename Sender, typename Signal>
class SignalOrTimeout {
 public:
  SignalOrTimeout(Sender* sender, Signal signal, std::chrono::milliseconds timeout)
      : state_(std::make_unique<State>(sender, signal, timeout)) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting) {
    State* state = state_.get();
    state->waiting = waiting;
    if (state->sender)
      QObject::connect(state->sender.data(), state->signal, &state->guard, [state] { state->wake(); });
    QTimer::singleShot(state->timeout, &state->guard, [state] { state->wake(); });
  }
  void await_resume() const noexcept {}

 private:
  struct State {
    State(Sender* s, Signal f, std::chrono::milliseconds t) : sender(s), signal(f), timeout(t) {}
    void wake() {
      if (woken) return;
      woken = true;
      QMetaObject::invokeMethod(
          &guard, [this] { waiting.resume(); }, Qt::QueuedConnection);
    }
    QPointer<Sender> sender;
    Signal signal;
    std::chrono::milliseconds timeout;
    std::coroutine_handle<> waiting;
    bool woken = false;
    QObject guard;
  };
  std::unique_ptr<State> state_;
};

}  // namespace

QString Engine::engineProgram() const {
  if (engineProgram_) return QFileInfo(*engineProgram_).isExecutable() ? *engineProgram_ : QString();
  if (const auto bundle = ostrane::platform::Bundle::main())
    if (const auto program = bundle->auxiliaryExecutable(QStringLiteral("ostrane-engine"))) return *program;
  return {};
}

QCoro::Task<> Engine::launch() {
  if (process_ && process_->state() != QProcess::NotRunning) co_return;

  // No engine runs now, so every phone volume of this application's is left from an earlier one
  // (its server gone with it, or its session before): those go, in the background.
  engineServers_.clear();
  unmountLeftovers();

  // State that belongs to one engine run.
  taskRevision_.reset();
  setLastPairing(std::nullopt);
  finderRevision_.reset();
  setDriveAvailable({});
  previous_.reset();
  lastMovement_.clear();
  setError(std::nullopt);

  USBDiagnostics::shared().record(QStringLiteral("engine"), QStringLiteral("starting"));
  setAddresses(localAddresses());

  QPointer<QProcess> process;
  try {
    const QString program = engineProgram();
    if (program.isEmpty()) throw failure("找不到传输引擎，请重新安装岚舟");

    process = new QProcess(this);
    process->setProgram(program);
    process->setArguments({QStringLiteral("--root"), ostrane::platform::applicationSupportFolder(),
                           QStringLiteral("--inbox"), inbox_});
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->setReadChannel(QProcess::StandardOutput);
    // The end of the engine's output ends the start-up line even while the engine runs on, which
    // QProcess would tell only when the engine ends: its output comes through a pipe of our own.
    QPointer<ostrane::platform::ChildOutput> output = new ostrane::platform::ChildOutput(process);
    process->start(QIODevice::ReadWrite);
    output->processStarted();
    // From here a second launch finds the process running and leaves it alone.
    if (process_) process_->deleteLater();
    process_ = process;

    if (process->state() == QProcess::Starting) co_await qCoro(process.data(), &QProcess::stateChanged);
    if (!process) co_return;
    if (process->state() == QProcess::NotRunning)
      throw OstraneError(QStringLiteral("无法启动传输引擎。") + process->errorString());

    // The start-up line; nothing after its newline is kept.
    QByteArray line;
    for (;;) {
      // An engine that has ended wrote everything before: once that is taken, its line is complete.
      const bool processEnded = process->state() == QProcess::NotRunning;
      const QByteArray bytes = output->take(maxStartupLine + 1 - line.size());
      const qsizetype newline = bytes.indexOf('\n');
      line.append(newline < 0 ? bytes : bytes.left(newline));
      if (line.size() > maxStartupLine) throw failure("传输引擎返回了无效状态");
      if (newline >= 0) break;
      if (output->failure()) throw OstraneError(*output->failure());
      if (output->ended() || (processEnded && bytes.isEmpty())) break;
      if (!bytes.isEmpty()) continue;
      // Wake on new output or its end, or look again after a while (the process may have ended).
      co_await SignalOrTimeout(output->notifier(), &QSocketNotifier::activated, 250ms);
      if (!process || !output) co_return;
    }

    if (line.isEmpty()) {
      if (process->state() != QProcess::NotRunning)
        co_await SignalOrTimeout(process.data(), &QProcess::finished, startupErrorGrace);
      if (!process) co_return;
      process->setReadChannel(QProcess::StandardError);
      const QByteArray text = process->read(maxStartupErrorBytes);
      process->setReadChannel(QProcess::StandardOutput);
      if (text.isEmpty()) throw failure("传输引擎启动失败");
      throw OstraneError(QString::fromUtf8(text));
    }

    // Nothing more is shown from the engine's output: keep neither channel's bytes in memory.
    connect(process, &QProcess::readyReadStandardError, process,
            [p = process.data()] { p->readAllStandardError(); });
    process->readAllStandardError();
    output->discard();

    Startup startup = decodeStartup(line);
    setStartup(std::move(startup));
  } catch (...) {
    const QString description = describeFailure(std::current_exception());
    if (process && process->state() != QProcess::NotRunning) process->terminate();
    setStartup(std::nullopt);
    USBDiagnostics::shared().record(QStringLiteral("engine"), QStringLiteral("start-failed"));
    setError(description);
    co_return;
  }

  USBDiagnostics::shared().record(QStringLiteral("engine"), QStringLiteral("ready"));
  scheduleUSBRepair();
  try {
    co_await loadFinderCache();
  } catch (...) {
  }
  co_await refresh();
}

void Engine::stopEngineProcess() {
  if (!process_ || process_->state() == QProcess::NotRunning) return;
  // The engine ends on end of input and cleans up after itself; it is never killed from here.
  process_->closeWriteChannel();
  process_->waitForFinished(shutdownWaitMs);
}
