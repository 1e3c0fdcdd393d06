#pragma once

#include "app/update/update_model.hpp"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariant>

#include <optional>

// The updater: one per run, on the main thread. It checks the update feed, downloads a newer
// release and hands it to the installer.
class MacUpdater : public QObject {
  Q_OBJECT
  Q_PROPERTY(Phase phase READ phase NOTIFY phaseChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY phaseChanged)
  Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
  Q_PROPERTY(QVariant release READ release NOTIFY releaseChanged)
  Q_PROPERTY(int percent READ percent NOTIFY percentChanged)
  Q_PROPERTY(QVariant currentVersion READ currentVersionForView CONSTANT)

 public:
  enum class Phase { idle, checking, downloading, installing };
  Q_ENUM(Phase)

  // Shows, once, the receipt an installation that failed after the app quit left behind, and puts
  // right an installation that was interrupted (in the background; its receipt shows when done).
  explicit MacUpdater(QObject* parent = nullptr);
  // The same with the running version given instead of read from the bundle (tests).
  MacUpdater(std::optional<QString> runningVersion, QObject* parent);

  Phase phase() const { return phase_; }
  bool busy() const { return phase_ != Phase::idle; }
  const QString& notice() const { return notice_; }
  // The newer release found by the last check, in its JSON form ("version", "asset" with its
  // keys); undefined when none.
  const QVariant& release() const { return release_; }
  int percent() const { return percent_; }

  // The running application's version from its bundle; none outside a bundle.
  static std::optional<QString> currentVersion();

  Q_INVOKABLE void check();
  Q_INVOKABLE void install();
  // The same, awaitable; both end with every outcome in notice and phase.
  QCoro::Task<> checkNow();
  QCoro::Task<> installNow();

  // For the views and their tests.
  void setPhase(Phase phase);
  void setNotice(QString notice);
  void setRelease(QVariant release);
  void setPercent(int percent);

 signals:
  void phaseChanged();
  void noticeChanged();
  void releaseChanged();
  void percentChanged();

 private:
  QVariant currentVersionForView() const;
  void showReceipt();
  QCoro::Task<> recoverInterrupted();
  // Starts the installer on the verified image and reads its first line: none when it answered
  // "ready" and the application was asked to quit, else the notice to show.
  QCoro::Task<std::optional<QString>> handoff(MacRelease release, QString archive);

  std::optional<QString> runningVersion_;
  Phase phase_ = Phase::idle;
  QString notice_;
  QVariant release_;
  int percent_ = 0;
};
