#pragma once

#include "app/engine_link/json_decode.hpp"

#include <QString>
#include <QUrl>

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

namespace PhoneVolume {

// True when `mountPoint` (a trailing "/" ignored) is the mount point of a mounted volume. Reads the
// mount table only, never the volume, so it cannot block; false when the table cannot be read.
bool isMounted(const QString& mountPoint);

// Unmounts the volume at `mountPoint`; nothing mounted there is success. Blocks: call it off the
// main thread. Throws OstraneError "无法推出手机卷。请关闭正在使用的文件后再试。" on failure.
void eject(const QString& mountPoint);

}  // namespace PhoneVolume

namespace FinderRefresh {
// The settings key of the Finder refresh interval, in seconds.
inline QString intervalKey() { return QStringLiteral("finderRefreshInterval"); }
inline constexpr int defaultInterval = 30;
}  // namespace FinderRefresh
