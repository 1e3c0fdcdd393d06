#pragma once

#include <QString>
#include <QStringList>

namespace ostrane::platform {

// True when `path` (a trailing "/" is ignored) is the mount point of a mounted file system. Reads the
// kernel's mount table only: it never touches the mounted file systems, so a hung network mount
// cannot block the caller. False when the table cannot be read.
bool isMountPoint(const QString& path);

// The same test against a mountinfo text, for tests.
bool isMountPointIn(const QByteArray& mountinfo, const QString& path);

// Every mount point of a mountinfo text / of the kernel's table, in the table's order.
QStringList mountPointsIn(const QByteArray& mountinfo);
// A mountinfo path field with its octal escapes (blanks, tabs, newlines, backslashes) undone.
QByteArray unescapeMountField(const QByteArray& field);
QStringList mountPoints();

}  // namespace ostrane::platform
