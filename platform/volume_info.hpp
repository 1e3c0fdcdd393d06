#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

namespace ostrane::platform {

// True when `folder` (an absolute path with its links resolved) lies on a local file system (not a
// network share, a phone volume or another FUSE-served remote one) that is mounted writable. Reads
// the kernel's mount table only, never the file system itself, so a hung network mount cannot block
// the caller. False when the table cannot be read or names no mount holding the folder.
bool isLocalWritableVolume(const QString& folder);

// The same test against a mountinfo text.
bool isLocalWritableVolumeIn(const QByteArray& mountinfo, const QString& folder);

// Replaces where the mount table is read from (tests); an empty function restores the kernel's.
void setMountTableReader(std::function<QByteArray()> reader);

}  // namespace ostrane::platform
