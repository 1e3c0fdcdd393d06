/*
 * The build kind is fixed at compile time, and the environment is consulted only after that check,
 * so other builds never reach getenv.
 */
#include "platform/testing.hpp"

#include <cstdlib>

namespace ostrane::platform {

bool testingBuild() {
#ifdef OSTRANE_TESTING_BUILD
  return true;
#else
  return false;
#endif
}

std::optional<QString> testingOverride(const char* variable) {
  if (!testingBuild()) return std::nullopt;
  const char* value = std::getenv(variable);
  if (!value || !*value) return std::nullopt;
  return QString::fromLocal8Bit(value);
}

}  // namespace ostrane::platform
