/*
 * Keeps one time behind a shared pointer, which stands still until a test moves it.
 */
#pragma once

#include <QDateTime>

#include <functional>
#include <memory>

// A clock that only the test moves. Copies share one time.
class TestClock {
 public:
  explicit TestClock(QDateTime start = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC))
      : now_(std::make_shared<QDateTime>(std::move(start))) {}

  QDateTime now() const { return *now_; }
  void advanceMs(qint64 ms) { *now_ = now_->addMSecs(ms); }
  void advance(double seconds) { advanceMs(qint64(seconds * 1000.0)); }
  void set(QDateTime at) { *now_ = std::move(at); }

  std::function<QDateTime()> function() const {
    // The callable holds its own pointer, so it follows later moves and may outlive the clock.
    auto shared = now_;
    return [shared] { return *shared; };
  }

 private:
  std::shared_ptr<QDateTime> now_;
};
