#pragma once

#include <QString>

// Where the desktop application keeps its files, in the user's data, download and cache folders.
namespace ostrane::platform {

// The application's and the engine's own folder ("Application Support/Ostrane").
QString applicationSupportFolder();
// The user's downloads folder (the inbox lives in "<downloads>/Ostrane").
QString downloadsFolder();
// The user's cache folder (the self-update keeps its downloads below it).
QString cachesFolder();

}  // namespace ostrane::platform
