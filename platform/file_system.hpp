// File-system calls of the installer, the launch check and the chat backup store: atomic exchange
// and exclusive rename, read-only volumes and their mount points, flushing a whole volume, private
// working folders and a clean-up that copes with read-only folders.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>

namespace ostrane::platform {

// The system's description of an errno value.
QString errorText(int error);

// Exchanges two existing items atomically; both stay in place on failure. The error is an errno.
std::expected<void, int> renameExchange(const QString& first, const QString& second);
// Renames only when nothing exists at destination.
std::expected<void, int> renameNoReplace(const QString& source, const QString& destination);

// Writes back every file of the volume holding fd and waits until it is on the disk, in one
// journal commit (syncfs). Fails with the errno of any writeback error on that volume since fd was
// opened; ENOSYS where the system's syncfs reports no writeback errors (Linux before 5.8), so the
// caller must flush each of its files itself there.
std::expected<void, int> syncFileSystem(int fd);

// Whether the volume holding path is mounted read-only; none when that cannot be read.
std::optional<bool> volumeReadOnly(const QString& path);
// The mount point of the volume holding path (links resolved); none when unknown.
std::optional<QString> volumeRoot(const QString& path);
// Mount points of every mounted volume, in the system's order.
QStringList mountedVolumes();
// The destination text of the symbolic link at path, exactly as stored; none when path is no link
// or its text is not UTF-8.
std::optional<QString> linkDestination(const QString& path);
// path with every symbolic link resolved; none when it does not exist.
std::optional<QString> resolvedPath(const QString& path);
// path with every symbolic link resolved; the errno value when that fails.
std::expected<QString, int> resolveLinks(const QString& path);
// Whether the current user may write path (the permission test only; root passes it everywhere).
bool userMayWrite(const QString& path);

// A new private folder (mode 0700) named ".ostrane-update-XXXXXX" inside parent, so a rename
// between it and parent's other items stays on one volume. record gets each chosen path before the
// folder is made, so a folder never exists that its caller has not written down; a false from it
// makes nothing. The error is the system's description.
std::expected<QString, QString> makeWorkingFolder(const QString& parent,
                                                  const std::function<bool(const QString&)>& record);
// Removes path and everything below it. Links are removed, never followed; folders are made
// writable first (a tree copied from a read-only image has read-only folders); other volumes
// mounted below it are left alone. True when nothing remains.
bool removeTree(const QString& path);

// Replaces whatever is at path (a file, a link, a FIFO, a device) with a new regular file holding
// bytes, durably: the bytes go to a new file in the same folder, are flushed, and that file is
// renamed over the name, so a link is replaced, never written through, and a reader sees the old
// content or the new one. The error is an errno.
std::expected<void, int> replaceFile(const QString& path, const QByteArray& bytes);

// Whether a process with that id exists, may be signalled and has not ended (a zombie has).
bool processExists(pid_t pid);
// When the system started, from the real-time clock and the time since boot (sub-second).
QDateTime bootTime();

}  // namespace ostrane::platform
