#include "platform/volume_info.hpp"

#include <QStorageInfo>

namespace platform {

bool isLocalWritableVolume(const QString& folder) {
  const QStorageInfo volume(folder);
  if (!volume.isValid() || !volume.isReady() || volume.isReadOnly()) return false;
  const QByteArray type = volume.fileSystemType();
  static const QByteArrayList remote = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "afs", "ceph", "davfs",
                                        "fuse.sshfs", "fuse.gvfsd-fuse", "fuse.rclone", "fuse.davfs2"};
  return !remote.contains(type);
}

}  // namespace platform
