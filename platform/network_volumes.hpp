#pragma once
// Network volumes of the desktop session: mount a WebDAV server as a folder of the local file
// system, list the mounted volumes and unmount one. Nothing here asks the user anything.
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>
#include <chrono>

namespace ostrane::platform {

struct MountedVolume {
  QString path;  // the folder the volume is reached through, cleaned, without a trailing "/"
  QUrl source;   // the server it was mounted from, as an http(s) folder URL ending in "/", no user
  QString user;  // the user name it was mounted with, when the system keeps one with the mount
};

struct MountResult {
  // 0 on success; otherwise the system's error number for the failure (17: already mounted).
  int code = 0;
  // The volume's folder on success; empty when the system mounted it without a local folder.
  QString path;
};

class NetworkVolumes {
 public:
  virtual ~NetworkVolumes() = default;
  // Mounts the WebDAV server at `server` (http://host:port/path/). The user name goes with the
  // mount (so its mounts can be told from others' later, see MountedVolume::user); the password is
  // answered to the server's authentication request only, never put into a URL or elsewhere; a
  // second request for it (a wrong password) is refused.
  virtual QCoro::Task<MountResult> mount(QUrl server, QString user, QString password) = 0;
  // Unmounts the volume reached through `path`; 0 when done or when nothing is mounted there,
  // else the system's error number.
  virtual QCoro::Task<int> unmount(QString path) = 0;
  // The mounted volumes that have a local folder, from the session's cached mount table.
  // Cheap and non-blocking: fit for the main thread.
  virtual QList<MountedVolume> mounts() const = 0;
  // True when nothing listens at the server's address any more (a connection is refused): its
  // volume can only answer I/O errors. A server that accepts, or gives no answer within a few
  // seconds, counts as running.
  virtual QCoro::Task<bool> serverEnded(QUrl server);
};

// GIO/GVfs: the WebDAV backend mounts, and the GVfs FUSE view ($XDG_RUNTIME_DIR/gvfs/...) gives
// each volume its local folder. Use from the thread that runs the GLib main context (Qt's main
// thread), which is where the mount and unmount results arrive.
class GioNetworkVolumes final : public NetworkVolumes {
 public:
  // A mount with no answer after `mountTimeout` is cancelled and fails.
  explicit GioNetworkVolumes(std::chrono::milliseconds mountTimeout = std::chrono::seconds(60));
  ~GioNetworkVolumes() override;
  GioNetworkVolumes(const GioNetworkVolumes&) = delete;
  GioNetworkVolumes& operator=(const GioNetworkVolumes&) = delete;

  QCoro::Task<MountResult> mount(QUrl server, QString user, QString password) override;
  QCoro::Task<int> unmount(QString path) override;
  QList<MountedVolume> mounts() const override;

 private:
  void* monitor_;  // GVolumeMonitor*, held so its mount table stays current between calls
  std::chrono::milliseconds mountTimeout_;
};

}  // namespace ostrane::platform
