#pragma once

#include <QtGlobal>

// How much longer waits may take on this run: OSTRANE_TEST_TIME_SCALE (the sanitizer run sets 3).
// Bounds on how late something may happen stretch by it; what a test checks does not change.
inline double timeScale() {
  bool ok = false;
  const double scale = qEnvironmentVariable("OSTRANE_TEST_TIME_SCALE").toDouble(&ok);
  return ok && scale >= 1 ? scale : 1.0;
}
