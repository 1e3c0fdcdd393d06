#pragma once
// Waits measured on the clock that keeps running while the computer is suspended.

#include <QCoroTask>

#include <chrono>

namespace ostrane::platform {

// Resumes once `duration` has passed on that clock, counting suspend time, and never before (Qt's
// timers run on the monotonic clock, which stops during suspend, and coarse ones may fire early).
QCoro::Task<> sleepCountingSuspend(std::chrono::milliseconds duration);

}  // namespace ostrane::platform
