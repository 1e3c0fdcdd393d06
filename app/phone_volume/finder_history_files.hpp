#pragma once

#include "app/phone_volume/finder_entry.hpp"

#include <QString>

// The files behind Finder history entries. Every function checks the entry's names first and
// throws OstraneError "无效的传输请求" before touching any file when they are unsound.
namespace FinderHistoryFiles {

// The engine's kept copy of a staged upload, below the application's folder.
QString keptCopy(const FinderEntry& entry);
// The entry's file below a phone volume's mount point.
QString onVolume(const QString& mountPoint, const FinderEntry& entry);
// Copies `source` to ".ostrane-retry-<UUID>" beside `destination`, then renames it into the
// destination's place (replacing a file there). The temporary file is removed in every case; a
// failed copy leaves the destination as it was. Blocks: run it off the main thread. Throws
// OstraneError with the file system's description.
void copyThroughTemporary(const QString& source, const QString& destination);

}  // namespace FinderHistoryFiles
