/*
 * Holds the main window's view state and drives the engine on its behalf. start launches the
 * engine and then refreshes it in an endless loop, while the engine's signals are passed on as
 * change signals of the values computed here, such as pane, errorText and canRestart. The trigger
 * methods set the selection and the showAll and chats flags together. Coroutines hold QPointers
 * and check them after a wait before touching the object again, since it may be gone by then.
 */
#include "app/windows/workbench_controls.hpp"

#include "app/chat_backups/chat_backups.hpp"
#include "app/display_format.hpp"
#include "app/engine_link/engine.hpp"

#include <QCoroTimer>
#include <QLocale>

#include <chrono>

using namespace std::chrono_literals;

std::optional<ConnectionEntry> connectionEntryFromRaw(const QString& raw) {
  if (raw == QLatin1String("pair")) return ConnectionEntry::pair;
  if (raw == QLatin1String("usb")) return ConnectionEntry::usb;
  if (raw == QLatin1String("download")) return ConnectionEntry::download;
  return std::nullopt;
}

// The inverse of connectionEntryFromRaw; the two must be changed together.
QString rawValue(ConnectionEntry entry) {
  switch (entry) {
    case ConnectionEntry::pair: return QStringLiteral("pair");
    case ConnectionEntry::usb: return QStringLiteral("usb");
    case ConnectionEntry::download: return QStringLiteral("download");
  }
  return {};
}

// Gives one decimal and drops it when it is zero: 1 of 3 is "33.3%" and 512 of 1024 is "50%" in a
// locale with a decimal point. Rounding can show "100%" early, as for 9999 of 10000. A total of
// zero or less gives an empty text.
QString progressPercent(qint64 done, qint64 bytes) {
  if (bytes <= 0) return {};
  const QLocale locale;
  QString number = locale.toString(100.0 * static_cast<double>(done) / static_cast<double>(bytes), 'f', 1);
  const QString zero = locale.decimalPoint() + locale.zeroDigit();
  if (number.endsWith(zero)) number.chop(zero.size());
  return number + locale.percent();
}

QString errorLineText(const QString& text) {
  QString line;
  line.reserve(std::min(text.size(), errorLineLimit + 1));
  bool gap = false;
  for (const QChar c : ostrane::display::untrustedText(text)) {
    // Line and paragraph breaks and runs of blanks become one blank.
    if (c.isSpace()) {
      // A blank is only noted here and written before the next visible character, so leading and
      // trailing blanks vanish.
      gap = !line.isEmpty();
      continue;
    }
    // Counts the pending blank as well. If the limit were 5, "abcde" would stay whole, "abcdef"
    // would become "abcde" plus the ellipsis, and "abcd ef" would become "abcd" plus the ellipsis.
    if (line.size() + (gap ? 1 : 0) >= errorLineLimit) {
      // Never half of a character that needs two code units.
      if (line.back().isHighSurrogate()) line.chop(1);
      return line + QChar(0x2026);
    }
    if (gap) line += QLatin1Char(' ');
    gap = false;
    line += c;
  }
  return line;
}

WorkbenchControls::WorkbenchControls(QObject* parent) : QObject(parent) {
  // pane reads showAll_ and canRestart reads launching_, so each flag's signal is chained to that
  // of the value computed from it.
  connect(this, &WorkbenchControls::showAllChanged, this, &WorkbenchControls::paneChanged);
  connect(this, &WorkbenchControls::launchingChanged, this, &WorkbenchControls::canRestartChanged);
}

void WorkbenchControls::setEngine(Engine* engine) {
  if (engine_ == engine) return;
  if (engine_) disconnect(engine_, nullptr, this, nullptr);
  engine_ = engine;
  if (engine) {
    for (auto signal : {&Engine::devicesChanged, &Engine::startupChanged, &Engine::selectionChanged,
                        &Engine::driveActivityChanged, &Engine::driveAvailableChanged,
                        &Engine::mountingDevicesChanged, &Engine::usbStatusChanged, &Engine::usbReadyChanged})
      connect(engine, signal, this, &WorkbenchControls::paneChanged);
    connect(engine, &Engine::startupChanged, this, &WorkbenchControls::canRestartChanged);
    connect(engine, &Engine::errorChanged, this, &WorkbenchControls::errorTextChanged);
  }
  // All values computed from the engine may differ now, so each is announced even if the new
  // engine never signals.
  emit engineChanged();
  emit errorTextChanged();
  emit paneChanged();
  emit canRestartChanged();
}

void WorkbenchControls::setBackups(ChatBackups* backups) {
  if (backups_ == backups) return;
  backups_ = backups;
  emit backupsChanged();
}

void WorkbenchControls::setConnection(std::optional<ConnectionEntry> entry) {
  connection_ = entry;
  emit connectionChanged();
}

QString WorkbenchControls::connectionForView() const {
  return connection_ ? rawValue(*connection_) : QString();
}

// An empty or unknown text clears the entry, matching the empty text that connectionForView gives
// for none.
void WorkbenchControls::setConnectionFromView(const QString& raw) {
  setConnection(connectionEntryFromRaw(raw));
}

QVariant WorkbenchControls::forgetForView() const {
  return forget_ ? QVariant::fromValue(*forget_) : QVariant();
}

void WorkbenchControls::setShowAll(bool value) {
  showAll_ = value;
  emit showAllChanged();
}

void WorkbenchControls::setChats(bool value) {
  chats_ = value;
  emit chatsChanged();
}

void WorkbenchControls::setLaunching(bool value) {
  if (launching_ == value) return;
  launching_ = value;
  emit launchingChanged();
}

bool WorkbenchControls::canRestart() const { return engine_ && !engine_->hasStartup() && !launching_; }

QString WorkbenchControls::errorText() const {
  return engine_ && engine_->error() ? errorLineText(*engine_->error()) : QString();
}

// Returns a copy, so the result stays valid when the engine's list changes.
std::optional<Device> WorkbenchControls::device(const QString& id) const {
  if (!engine_) return std::nullopt;
  for (const Device& d : engine_->devices())
    if (d.id == id) return d;
  return std::nullopt;
}

QVariantMap WorkbenchControls::pane() const {
  QVariantMap pane;
  const std::optional<Device> selected = engine_ ? engine_->selectedDevice() : std::nullopt;
  // Without a selection this is the map's only key. With one, the other keys are filled even while
  // showAll hides the header.
  pane[QStringLiteral("header")] = selected.has_value() && !showAll_;
  if (!selected) return pane;
  const Device& d = *selected;
  const bool online = engine_->online(d);
  const bool available = engine_->driveAvailable().contains(d.id);
  const bool opening = engine_->mountingDevices().contains(d.id);
  pane[QStringLiteral("deviceId")] = d.id;
  pane[QStringLiteral("name")] = ostrane::display::untrustedText(d.name);
  pane[QStringLiteral("title")] = connectionTitle(engine_->connection(d));
  pane[QStringLiteral("opening")] = opening;
  pane[QStringLiteral("canOpen")] = online && available && !opening;
  pane[QStringLiteral("waitingForAccess")] = online && !available;
  const auto activity = engine_->driveActivity().constFind(d.id);
  // A transfer counts as moving only while its size is known and not yet reached: 300 of 1200
  // shows "25%", 1200 of 1200 shows no activity.
  const bool moving = online && activity != engine_->driveActivity().constEnd() && activity->bytes > 0 &&
                      activity->done < activity->bytes;
  pane[QStringLiteral("activity")] = moving;
  if (moving) {
    pane[QStringLiteral("activityText")] =
        ostrane::display::untrustedText(activity->label + QStringLiteral(" · ") + activity->name);
    pane[QStringLiteral("done")] = static_cast<double>(activity->done);
    pane[QStringLiteral("bytes")] = static_cast<double>(activity->bytes);
    pane[QStringLiteral("percent")] = progressPercent(activity->done, activity->bytes);
  }
  return pane;
}

// --- The start task --------------------------------------------------------------------------------

void WorkbenchControls::start() {
  if (started_ || !engine_) return;
  // Set only once an engine is there, so a call that came too early can be repeated, while a
  // second loop cannot start.
  started_ = true;
  run();
}

QCoro::Task<> WorkbenchControls::run() {
  // The task ends when this object goes (with the window's content); every await may outlive it.
  QPointer<WorkbenchControls> self(this);
  // The loop keeps this engine for its whole life; a later setEngine does not redirect it.
  QPointer<Engine> engine = engine_;
  if (backups_) backups_->start();
  setLaunching(true);
  co_await engine->launch();
  if (!self || !engine) co_return;
  setLaunching(false);
  for (;;) {
    // The wait begins after the previous refresh has ended, so the loop's refreshes never overlap
    // and a slow one stretches the interval.
    co_await QCoro::sleepFor(1s);
    if (!self || !engine) co_return;
    emit pollStarted();
    co_await engine->refresh();
    // The engine needs no check here, as it is next used after the check that follows the sleep.
    if (!self) co_return;
    ++polls_;
    emit pollFinished();
  }
}

void WorkbenchControls::restart() {
  if (!engine_ || launching_) return;
  relaunch();
}

QCoro::Task<> WorkbenchControls::relaunch() {
  QPointer<WorkbenchControls> self(this);
  QPointer<Engine> engine = engine_;
  // Set before the first wait, so restart turns away a second press while this launch runs.
  setLaunching(true);
  co_await engine->launch();
  if (self) setLaunching(false);
}

// --- Triggers ----------------------------------------------------------------------------------------

void WorkbenchControls::showHistory() {
  setChats(false);
  setShowAll(true);
}

void WorkbenchControls::showChats() { setChats(true); }

void WorkbenchControls::selectDevice(const QString& id) {
  setChats(false);
  // The selection is set before showAll is cleared, so that views re-reading pane on that signal
  // find the new device.
  if (engine_) engine_->setSelection(id);
  setShowAll(false);
}

void WorkbenchControls::paired(const QString& id) {
  if (engine_) engine_->setSelection(id);
  setShowAll(false);
  setChats(false);
}

void WorkbenchControls::askToForget(const QString& id) {
  // Only shows the confirmation; nothing reaches the engine before the user confirms.
  if (auto d = device(id)) {
    // Holds a copy of the record, so the confirmation keeps its device even if the engine stops
    // listing it.
    forget_ = std::move(d);
    emit forgetChanged();
  }
}

void WorkbenchControls::dismissForget() {
  if (!forget_) return;
  forget_.reset();
  emit forgetChanged();
}

void WorkbenchControls::confirmForget() {
  if (!forget_ || !engine_) return;
  // The id is copied first because dismissForget destroys the record that holds it.
  const QString id = forget_->id;
  dismissForget();
  forgetDevice(id);
}

// The id is taken by value: a reference could dangle once the coroutine is suspended and
// confirmForget has returned.
QCoro::Task<> WorkbenchControls::forgetDevice(QString id) {
  QPointer<Engine> engine = engine_;
  try {
    co_await engine->forget(id);
  } catch (...) {
    // The engine model reports its failures in its error line.
  }
}

void WorkbenchControls::openPhoneVolume(const QString& id) {
  if (engine_) engine_->openPhoneVolumeAsync(id);
}

void WorkbenchControls::ejectPhoneVolume(const QString& id) {
  if (engine_) engine_->ejectPhoneVolumeAsync(id);
}
