/*
 * Polls the engine once and folds its answer into the state the Engine holds: drives, Finder
 * history, tasks, devices and the selection. Each poll takes a sequence number and the run's admin
 * token, and after every wait it goes on only if both still match, so overlapping polls cannot
 * overwrite newer state. Task changes go through applyTaskSnapshot, which shares previous_,
 * speeds_ and lastMovement_ with the branch here for answers without tasks.
 */
#include "app/engine_link/engine.hpp"

#include "app/usb/usb_diagnostics.hpp"

namespace {

// A missing list counts as an empty set, so an answer without the key clears what was there.
QSet<QString> toSet(const std::optional<QList<QString>>& ids) {
  if (!ids) return {};
  return QSet<QString>(ids->begin(), ids->end());
}

}  // namespace

QCoro::Task<> Engine::refresh() {
  if (!startup_) co_return;
  if (!process_ || process_->state() == QProcess::NotRunning) {
    // No phone is reachable through a stopped engine: its drives are not offered until it runs.
    setDriveAvailable({});
    // Without a start-up record later polls return at once, and one still waiting fails its
    // current() check.
    setStartup(std::nullopt);
    setUsbReady(false);
    setError(QStringLiteral("传输引擎已停止，可重新启动并继续任务"));
    co_return;
  }
  // Raising the number makes every earlier poll that is still waiting outdated.
  const qint64 sequence = ++refreshSequence_;
  const QString token = startup_->adminToken;
  // Only the newest poll of the current engine run may change anything, its failures included.
  const auto current = [this, sequence, &token] {
    return refreshSequence_ == sequence && startup_ && startup_->adminToken == token;
  };

  QList<std::pair<QByteArray, QByteArray>> headers;
  // A delta is requested only when a revision is held to build on; after a launch there is none.
  if (taskRevision_) headers = {{"X-Ostrane-Tasks", taskRevision_->toUtf8()}, {"X-Ostrane-Task-Delta", "1"}};

  std::optional<Overview> state;
  AdminResponse response;
  try {
    auto answer = co_await exchange<Overview>(QStringLiteral("GET"), QStringLiteral("/admin/state"),
                                              std::nullopt, headers);
    state = std::move(answer.first);
    response = std::move(answer.second);
  } catch (...) {
    if (current()) setError(describeFailure(std::current_exception()));
    co_return;
  }
  if (!current()) co_return;

  // The task revision is taken together with the tasks it came with (below), so an answer that is
  // not folded in completely is asked for again rather than skipped.
  const std::optional<QByteArray> revision = response.header("X-Ostrane-Tasks");

  driveWaiting_ = toSet(state->driveWaiting);

  QSet<QString> available = toSet(state->driveAvailable);
  if (available != driveAvailable_) {
    USBDiagnostics::shared().record(QStringLiteral("finder"),
                                    QStringLiteral("available=%1").arg(available.size()));
    setDriveAvailable(available);
  }

  // Read counts are recorded at most once a minute, however often polls run.
  if (state->finderReads && lastFinderSummary_.msecsTo(now()) >= 60'000) {
    lastFinderSummary_ = now();
    const auto& reads = *state->finderReads;
    USBDiagnostics::shared().record(QStringLiteral("finder-reads"),
                                    QStringLiteral("available=%1 served=%2 closed=%3 failed=%4")
                                        .arg(available.size())
                                        .arg(reads.value(QStringLiteral("served"), 0))
                                        .arg(reads.value(QStringLiteral("closed"), 0))
                                        .arg(reads.value(QStringLiteral("failed"), 0)));
  }

  // The revision is stored only after the history arrived, so a failed fetch is tried again by the
  // next poll. Leaving early here also keeps the old taskRevision_, since the tasks of this answer
  // were not applied.
  if (state->finderRevision != finderRevision_) {
    try {
      auto history = co_await exchange<QList<FinderEntry>>(QStringLiteral("GET"),
                                                           QStringLiteral("/admin/finder-history"));
      if (!current()) co_return;
      setFinderHistory(std::move(history.first));
      finderRevision_ = state->finderRevision;
    } catch (...) {
      if (current()) setError(describeFailure(std::current_exception()));
      co_return;
    }
  }

  const QMap<QString, DriveActivity> activity = state->driveActivity.value_or(QMap<QString, DriveActivity>{});
  if (activity != driveActivity_) setDriveActivity(activity);

  // Only drops roots that are no longer mounted; this step never adds one.
  if (!driveRoots_.isEmpty()) {
    QMap<QString, QString> mounted;
    for (auto it = driveRoots_.begin(); it != driveRoots_.end(); ++it)
      if (PhoneVolume::isMounted(it.value())) mounted.insert(it.key(), it.value());
    if (mounted.size() < driveRoots_.size()) setDriveRoots(std::move(mounted));
  }

  const QDateTime at = now();
  taskRevision_ = revision ? std::optional<QString>(QString::fromUtf8(*revision)) : std::nullopt;
  if (state->tasks) {
    applyTaskSnapshot(*state->tasks, response.header("X-Ostrane-Task-Delta") == QByteArray("1"), at);
  } else if (previous_) {
    // Without tasks the offsets stay, but the clock moves on. With polls at 0 s, 1 s (no tasks)
    // and 2 s, progress seen at 2 s is divided by 1 s, not 2 s.
    previous_->at = at;
    QHash<QString, double> kept;
    for (auto it = speeds_.begin(); it != speeds_.end(); ++it) {
      const auto moved = lastMovement_.constFind(it.key());
      if (moved != lastMovement_.constEnd() && moved->msecsTo(at) < 3'000) kept.insert(it.key(), it.value());
    }
    if (kept.size() < speeds_.size()) setSpeeds(std::move(kept));
  }

  // Must be taken before setDevices replaces the list, because the selection step below needs to
  // know who has just come online.
  QSet<QString> wasOnline;
  for (const Device& d : devices_)
    if (d.online(at)) wasOnline.insert(d.id);
  QList<Device> devices = state->devices;
  sortInDeviceOrder(devices);
  setDevices(devices);

  if (state->lastPairing != lastPairing_) setLastPairing(state->lastPairing);

  const std::optional<Device> selected = selection_ ? deviceById(*selection_) : std::nullopt;
  // Nothing valid is selected: take the first online device in device order, else the first
  // sidebar row, else none.
  if (!selected) {
    std::optional<QString> choice;
    for (const Device& d : devices_)
      if (d.online(at)) {
        choice = d.id;
        break;
      }
    if (!choice) {
      const QList<SidebarDevice> rows = SidebarDevice::rows(devices_, at);
      if (!rows.isEmpty()) choice = rows.first().device.id;
    }
    setSelection(choice);
  } else if (!selected->online(at) && !selected->isIdentified()) {
    // An offline, unidentified selection moves to a device of the same name, but only one that
    // came online with this poll. One that was already online is left alone.
    for (const Device& d : devices_)
      if (d.id != selected->id && d.name == selected->name && d.online(at) && !wasOnline.contains(d.id)) {
        setSelection(d.id);
        break;
      }
  }
}
