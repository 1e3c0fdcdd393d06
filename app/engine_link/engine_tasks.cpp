/*
 * Turns a full or partial task list into transfer speeds and an ordered task list. Speeds come
 * from comparing each offset with the one kept in previous_, so they are worked out before
 * previous_ is replaced. Partial lists are then merged through taskPositions_, which
 * setOrderedTasks rebuilds whenever the order may have changed.
 */
#include "app/engine_link/engine.hpp"

#include <algorithm>

namespace {

constexpr qint64 movingWindowMs = 3'000;

bool movingAt(const QHash<QString, QDateTime>& lastMovement, const QString& id, const QDateTime& now) {
  const auto it = lastMovement.constFind(id);
  return it != lastMovement.constEnd() && it->msecsTo(now) < movingWindowMs;
}

}  // namespace

void Engine::applyTaskSnapshot(const QList<Transfer>& tasks, bool delta, const QDateTime& at) {
  QHash<QString, double> speeds;
  QHash<QString, qint64> offsets;
  // A delta names only some tasks, so the others carry over their offsets and recent speeds. A
  // full list starts empty, which forgets tasks it no longer holds.
  if (delta) {
    for (auto it = speeds_.begin(); it != speeds_.end(); ++it)
      if (movingAt(lastMovement_, it.key(), at)) speeds.insert(it.key(), it.value());
    if (previous_) offsets = previous_->offsets;
  }
  const double elapsed = previous_ ? double(previous_->at.msecsTo(at)) / 1000.0 : 0.0;

  for (const Transfer& t : tasks) {
    if (t.complete || t.canceled()) {
      offsets.remove(t.id);
      lastMovement_.remove(t.id);
      speeds.remove(t.id);
      continue;
    }
    // Kept for paused tasks too, so that progress after a resume is measured from here.
    offsets.insert(t.id, t.offset);
    if (t.paused() || t.offset >= t.size) {
      speeds.remove(t.id);
      continue;
    }
    // A task not seen before is compared with itself: it has moved 0 bytes and gets no speed yet.
    const qint64 earlier = previous_ ? previous_->offsets.value(t.id, t.offset) : t.offset;
    const qint64 moved = t.offset - earlier;
    if (moved > 0 && elapsed > 0) {
      const double sample = double(moved) / elapsed;
      const auto old = speeds_.constFind(t.id);
      // Smoothed to damp jumps: an old speed of 100 and a sample of 200 give 130 + 35 = 165.
      speeds.insert(t.id, old != speeds_.constEnd() ? 0.65 * sample + 0.35 * old.value() : sample);
      lastMovement_.insert(t.id, at);
    } else if (movingAt(lastMovement_, t.id, at)) {
      // No progress in this poll, but some within the last 3 seconds: the last speed stays.
      const auto old = speeds_.constFind(t.id);
      if (old != speeds_.constEnd()) speeds.insert(t.id, old.value());
      else speeds.remove(t.id);
    }
  }

  previous_ = Snapshot{at, offsets};
  if (speeds != speeds_) setSpeeds(std::move(speeds));

  if (!delta) {
    setOrderedTasks(tasks);
    return;
  }
  QList<Transfer> merged = tasks_;
  bool appended = false;
  for (const Transfer& t : tasks) {
    const auto position = taskPositions_.constFind(t.id);
    if (position != taskPositions_.constEnd() && *position >= 0 && *position < merged.size() &&
        merged[*position].id == t.id) {
      merged[*position] = t;
      continue;
    }
    // An id named twice in one delta is appended once; a stale position is never trusted.
    const auto existing =
        std::find_if(merged.begin(), merged.end(), [&t](const Transfer& m) { return m.id == t.id; });
    if (existing != merged.end()) {
      *existing = t;
      appended = true;  // re-sort so that the positions are rebuilt
    } else {
      merged.append(t);
      appended = true;
    }
  }
  if (appended) setOrderedTasks(std::move(merged));
  else setTasks(std::move(merged));
}

// Newest first; tasks created at the same moment keep their given order. The positions must match
// the list passed to setTasks, as the next delta looks tasks up by them.
void Engine::setOrderedTasks(QList<Transfer> tasks) {
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const Transfer& a, const Transfer& b) { return a.created > b.created; });
  taskPositions_.clear();
  for (qsizetype i = 0; i < tasks.size(); ++i) taskPositions_.insert(tasks[i].id, i);
  setTasks(std::move(tasks));
}
