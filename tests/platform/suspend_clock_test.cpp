// The wait of continuous chat backup: measured on the clock that counts suspend time, never short.
#include "platform/suspend_clock.hpp"
#include "tests/app/support/time_scale.hpp"

#include <QTest>

#include <qcoro/qcorotask.h>

#include <time.h>

namespace {

// Drops the part below a millisecond: 12 s and 345678901 ns give 12345. This cannot make a full
// wait look short, since 1000.9 to 1270.9 still reads as 270.
std::int64_t bootClockMs() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

class SuspendClockTest : public QObject {
  Q_OBJECT

 private slots:
  void waitsNoLessThanAskedOnTheBootClock_data() {
    QTest::addColumn<int>("ms");
    for (int ms : {0, 1, 40, 130, 270, 510}) QTest::addRow("%d ms", ms) << ms;
  }
  void waitsNoLessThanAskedOnTheBootClock() {
    QFETCH(int, ms);
    for (int round = 0; round < 3; ++round) {
      const std::int64_t start = bootClockMs();
      QCoro::waitFor(ostrane::platform::sleepCountingSuspend(std::chrono::milliseconds(ms)));
      const std::int64_t elapsed = bootClockMs() - start;
      // Just the lower bound is checked, because a busy machine may wake the wait late.
      QVERIFY2(elapsed >= ms, qPrintable(QString("woke after %1 ms").arg(elapsed)));
    }
  }

  // Waits that overlap each end on their own time.
  void overlappingWaitsEndInOrder() {
    QStringList ended;
    // The captured reference lives in the closure and not in the coroutine frame, so wait must
    // outlive both tasks. The name is passed by value and kept in the frame.
    auto wait = [&](int ms, QString name) -> QCoro::Task<> {
      co_await ostrane::platform::sleepCountingSuspend(std::chrono::milliseconds(ms));
      ended << name;
    };
    // Tasks start running when called, so both waits overlap; the longer one starts first to show
    // that start order does not decide.
    auto slow = wait(300, "slow");
    auto quick = wait(50, "quick");
    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 2, static_cast<int>(5000 * timeScale()));
    QCOMPARE(ended, QStringList({"quick", "slow"}));
  }
};

QTEST_GUILESS_MAIN(SuspendClockTest)
#include "suspend_clock_test.moc"
