#pragma once

#include <QString>

namespace platform {

// True when `folder` lies on a local file system (not a network or a FUSE-served remote one) that
// is mounted writable. Reads the file system's description, never its contents.
bool isLocalWritableVolume(const QString& folder);

}  // namespace platform
