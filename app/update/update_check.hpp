// One look at the update feed: what the updater shows afterwards.
#pragma once

#include "app/update/update_model.hpp"

#include <QCoro/QCoroTask>

#include <optional>

struct UpdateCheckResult {
  std::optional<MacRelease> release;  // a validated, signed release newer than the running one
  QString notice;
};

// Fetches and judges the feed for the running version (none when it cannot be read). Never throws:
// every outcome is a notice.
QCoro::Task<UpdateCheckResult> checkForUpdate(std::optional<QString> currentVersion);
