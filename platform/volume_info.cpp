#include "platform/volume_info.hpp"

#include "platform/mount_table.hpp"

#include <QDir>
#include <QFile>
#include <QList>

#include <mutex>

namespace ostrane::platform {

namespace {

std::mutex readerLock;
std::function<QByteArray()> mountTableReader;

bool holds(const QString& mountPoint, const QString& folder) {
  if (mountPoint == QLatin1String("/")) return folder.startsWith(QLatin1Char('/'));
  return folder == mountPoint || folder.startsWith(mountPoint + QLatin1Char('/'));
}

bool optionsSayReadOnly(const QByteArray& options) { return options.split(',').contains("ro"); }

// File systems served from another machine or over a link to a device (GVfs' FUSE view holds the
// phone volumes and network shares).
bool remoteType(const QByteArray& type) {
  static const QByteArrayList remote = {
      "nfs",         "nfs4",      "cifs",          "smb3",       "smbfs",           "9p",
      "afs",         "ceph",      "glusterfs",     "lustre",     "davfs",           "ncpfs",
      "coda",        "ocfs2",     "gfs2",          "fuse.sshfs", "fuse.gvfsd-fuse", "fuse.rclone",
      "fuse.davfs2", "fuse.s3fs", "fuse.curlftpfs"};
  return remote.contains(type);
}

}  // namespace

bool isLocalWritableVolumeIn(const QByteArray& mountinfo, const QString& folder) {
  const QString wanted = QDir::cleanPath(folder);
  if (!wanted.startsWith(QLatin1Char('/'))) return false;
  // The last mount listed on the longest matching mount point is the one that shows.
  qsizetype bestLength = -1;
  bool usable = false;
  for (const QByteArray& line : mountinfo.split('\n')) {
    // id parent major:minor root mount-point options [optional fields] - type source super-options
    const QList<QByteArray> fields = line.split(' ');
    const qsizetype separator = fields.indexOf("-");
    if (fields.size() < 6 || separator < 6 || separator + 1 >= fields.size()) continue;
    const QString mountPoint = QDir::cleanPath(QString::fromUtf8(unescapeMountField(fields[4])));
    if (!holds(mountPoint, wanted) || mountPoint.size() < bestLength) continue;
    bestLength = mountPoint.size();
    const QByteArray type = fields[separator + 1];
    const QByteArray superOptions = separator + 3 < fields.size() ? fields[separator + 3] : QByteArray();
    usable = !remoteType(type) && !optionsSayReadOnly(fields[5]) && !optionsSayReadOnly(superOptions);
  }
  return usable;
}

bool isLocalWritableVolume(const QString& folder) {
  QByteArray table;
  {
    std::lock_guard guard(readerLock);
    if (mountTableReader) table = mountTableReader();
  }
  if (table.isNull()) {
    QFile file(QStringLiteral("/proc/self/mountinfo"));
    if (!file.open(QIODevice::ReadOnly)) return false;
    table = file.readAll();
  }
  return isLocalWritableVolumeIn(table, folder);
}

void setMountTableReader(std::function<QByteArray()> reader) {
  std::lock_guard guard(readerLock);
  mountTableReader = std::move(reader);
}

}  // namespace ostrane::platform
