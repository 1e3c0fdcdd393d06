#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>
#include <optional>

#include "app/engine_link/json_decode.hpp"

namespace ostrane::platform {
class FileManager;
class NetworkVolumes;
struct MountedVolume;
}  // namespace ostrane::platform

// The answer of POST /admin/drive/<id>: where the phone's WebDAV drive is served, and its password
// for this session. The password is a secret: never log it or put it on a command line.
struct PhoneVolumeAccess {
  QUrl url;
  QString password;
};

template <>
struct JsonDecode<PhoneVolumeAccess> {
  static PhoneVolumeAccess decode(const QJsonValue& v);
};

// A phone's drive as a network volume of the desktop session, mounted without any prompt. Mount
// points are local folder paths (cleaned, no trailing "/"). Everything runs on the main thread: the
// mount table is a cached copy, and mounting, unmounting and showing are awaited, never blocking.
namespace PhoneVolume {

// The user name of every phone volume.
inline QString userName() { return QStringLiteral("ostrane"); }

// True when `mountPoint` (a trailing "/" and "." or ".." ignored) is the folder of a mounted volume.
// Reads the mount table only, never the volume; false when the table cannot be read.
bool isMounted(const QString& mountPoint);

// The mount point of a mounted volume whose server is `source`: same scheme, host, port and path;
// the user name, password, query and fragment do not count.
std::optional<QString> existingMount(const QUrl& source);

// Same scheme, host, port and (decoded) path; user, password, query and fragment do not count.
bool sameServer(const QUrl& a, const QUrl& b);

// The phone volumes mounted in the session by this application, in this run or an earlier one: a
// WebDAV server on 127.0.0.1 mounted with the user "ostrane". Reads the mount table only.
QList<ostrane::platform::MountedVolume> phoneMounts();

// True when nothing listens at the server's address any more: the drive session it served has
// ended, and its volume only answers I/O errors (NetworkVolumes::serverEnded).
QCoro::Task<bool> serverEnded(QUrl server);

// Mounts the server as a network volume and answers its mount point. The server must be
// http://127.0.0.1:<port>/... without user or password, else "手机卷地址无效". A server already
// mounted answers its existing mount point. Failures throw "访达挂载失败（<number>）。…".
QCoro::Task<QString> mount(PhoneVolumeAccess access);

// Unmounts the volume at `mountPoint`; nothing mounted there is success. Throws OstraneError
// "无法推出手机卷。请关闭正在使用的文件后再试。" when the volume stays mounted.
QCoro::Task<> eject(QString mountPoint);

// Opens the volume in a window of the file manager; throws the file manager's error unchanged.
QCoro::Task<> showInFinder(QString mountPoint);

// The platform facilities behind these operations: the session's network volumes and the file
// manager. Null restores the desktop's own. Tests put fakes in their place.
void usePlatform(ostrane::platform::NetworkVolumes* volumes, ostrane::platform::FileManager* fileManager);
ostrane::platform::FileManager& fileManager();

}  // namespace PhoneVolume

namespace FinderRefresh {
// The settings key of the Finder refresh interval, in seconds.
inline QString intervalKey() { return QStringLiteral("finderRefreshInterval"); }
inline constexpr int defaultInterval = 30;

// The chosen interval: the stored 10, 20 or 60; anything else (none, 0, 30, 15, ...) is 30.
int interval();

// Asks file-manager windows on `volume` to read it again, when `volume` is still the mount point of
// `source`. Never throws.
QCoro::Task<> refresh(QString volume, QUrl source);
}  // namespace FinderRefresh
