// Fetches the installer image of a release into the updates folder, or reuses the one lying there.
#pragma once

#include "app/update/update_model.hpp"

#include <QCoro/QCoroTask>

#include <expected>
#include <functional>

// Returns the path of the verified image (the asset's name in the updates folder), or the notice
// text of the failure. `onPercent` gets each new whole percent of a download. A failed download
// leaves no temporary file; an image already there is never removed. The release must have passed
// validate(): its asset's name becomes a file name in the updates folder.
QCoro::Task<std::expected<QString, QString>> downloadImage(MacRelease release,
                                                           std::function<void(int)> onPercent);
