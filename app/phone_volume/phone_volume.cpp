#include "app/phone_volume/phone_volume.hpp"

#include "app/engine_link/errors.hpp"
#include "platform/mount_table.hpp"

PhoneVolumeAccess JsonDecode<PhoneVolumeAccess>::decode(const QJsonValue& v) {
  const QJsonObject o = json::object(v, "a phone volume");
  PhoneVolumeAccess access;
  const QString url = json::text(o, "url");
  access.url = QUrl(url, QUrl::StrictMode);
  if (!access.url.isValid()) throw DecodeError(QStringLiteral("The key \"url\" holds no valid address."));
  access.password = json::text(o, "password");
  return access;
}

namespace PhoneVolume {

bool isMounted(const QString& mountPoint) { return platform::isMountPoint(mountPoint); }

// Seam until the phone volume lands: nothing this build mounts can be mounted, so there is nothing
// to unmount and the call succeeds.
void eject(const QString& mountPoint) {
  if (!isMounted(mountPoint)) return;
  throw OstraneError(QStringLiteral("无法推出手机卷。请关闭正在使用的文件后再试。"));
}

}  // namespace PhoneVolume
