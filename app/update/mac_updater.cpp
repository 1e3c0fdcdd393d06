#include "app/update/mac_updater.hpp"

#include <QCoreApplication>

MacUpdater::MacUpdater(QObject* parent) : QObject(parent) {}

std::optional<QString> MacUpdater::currentVersion() {
  const QString version = QCoreApplication::applicationVersion();
  if (version.isEmpty()) return std::nullopt;
  return version;
}

QVariant MacUpdater::currentVersionForView() const {
  const auto version = currentVersion();
  return version ? QVariant(*version) : QVariant();
}

void MacUpdater::setPhase(Phase phase) {
  phase_ = phase;
  emit phaseChanged();
}

void MacUpdater::setNotice(QString notice) {
  notice_ = std::move(notice);
  emit noticeChanged();
}

void MacUpdater::setRelease(QVariant release) {
  release_ = std::move(release);
  emit releaseChanged();
}

void MacUpdater::setPercent(int percent) {
  percent_ = percent;
  emit percentChanged();
}

// SEAM: the update check lands here; until then a check finds nothing and says nothing.
void MacUpdater::check() {
  if (busy()) return;
  setPhase(Phase::checking);
  setRelease(QVariant());
  setNotice(QString());
  setPhase(Phase::idle);
}

// SEAM: the download and hand-off land here.
void MacUpdater::install() {
  if (busy() || !release_.isValid()) return;
}
