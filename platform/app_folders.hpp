#pragma once

#include <QString>

// Where the desktop application keeps its files, in the user's data, download and cache folders.
namespace ostrane::platform {

// The application's and the engine's own folder ("Application Support/Ostrane").
QString applicationSupportFolder();
// The user's downloads folder (the inbox lives in "<downloads>/Ostrane").
QString downloadsFolder();
// The settings files QSettings reads for this application (its own and the organization's, in the
// user's config folder). Needs the organization and application names set.
QStringList settingsFiles();
// QSettings opens its files itself, blocking on a FIFO and reading a device without end: a settings
// file that is not a regular file of at most 1 MiB (links followed) is renamed to "<name>.unusable"
// so the application starts with defaults and the file is kept. The same goes for the lock files
// QSettings takes beside each ("<name>.lock", "<name>.lock.rmlock"), which must be missing or plain
// regular files. The result describes each file set aside (or, when it cannot be moved, why the
// settings live elsewhere for this run).
QStringList setAsideUnusableSettings();
// The user's cache folder (the self-update keeps its downloads below it).
QString cachesFolder();

}  // namespace ostrane::platform
