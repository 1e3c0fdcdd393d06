// Testing builds read a few settings from the environment (folders, time limits, the image access
// path); release builds read none, so nothing outside the program can move what it trusts.
#pragma once

#include <QString>

#include <optional>

namespace ostrane::platform {

// True in builds made with OSTRANE_TESTING.
bool testingBuild();
// The variable's value in a testing build when it is set and not empty; none otherwise.
std::optional<QString> testingOverride(const char* variable);

}  // namespace ostrane::platform
