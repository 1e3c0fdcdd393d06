#include "app/phone_volume/phone_volume.hpp"

#include <QDir>
#include <QSettings>

#include "app/engine_link/errors.hpp"
#include "platform/file_manager.hpp"
#include "platform/network_volumes.hpp"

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

namespace {

ostrane::platform::NetworkVolumes* volumesInUse = nullptr;
ostrane::platform::FileManager* fileManagerInUse = nullptr;

ostrane::platform::NetworkVolumes& volumes() {
  if (volumesInUse) return *volumesInUse;
  // Made on first use on the main thread and kept for the whole run: it holds the session's mount
  // table, which GIO keeps current from then on.
  static auto* desktop = new ostrane::platform::GioNetworkVolumes();
  return *desktop;
}

QString standardized(const QString& path) {
  if (path.isEmpty()) return {};
  return QDir::cleanPath(path);
}

QString mountFailure(int code) {
  return QStringLiteral("访达挂载失败（%1）。请检查手机连接和存储访问权限。").arg(code);
}

}  // namespace

void usePlatform(ostrane::platform::NetworkVolumes* volumes, ostrane::platform::FileManager* fileManager) {
  volumesInUse = volumes;
  fileManagerInUse = fileManager;
}

ostrane::platform::FileManager& fileManager() {
  if (fileManagerInUse) return *fileManagerInUse;
  static auto* desktop = new ostrane::platform::DesktopFileManager();
  return *desktop;
}

// Percent-encoding may differ between the engine's URL and the one the system keeps; the decoded
// path is the same.
bool sameServer(const QUrl& a, const QUrl& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port() &&
         a.path(QUrl::FullyDecoded) == b.path(QUrl::FullyDecoded);
}

QList<ostrane::platform::MountedVolume> phoneMounts() {
  QList<ostrane::platform::MountedVolume> out;
  for (const auto& m : volumes().mounts())
    if (m.source.scheme() == QLatin1String("http") && m.source.host() == QLatin1String("127.0.0.1") &&
        m.user == userName())
      out.append(m);
  return out;
}

QCoro::Task<bool> serverEnded(QUrl server) { return volumes().serverEnded(std::move(server)); }

bool isMounted(const QString& mountPoint) {
  const QString wanted = standardized(mountPoint);
  if (wanted.isEmpty()) return false;
  for (const auto& m : volumes().mounts())
    if (m.path == wanted) return true;
  return false;
}

std::optional<QString> existingMount(const QUrl& source) {
  for (const auto& m : volumes().mounts())
    if (sameServer(m.source, source)) return m.path;
  return std::nullopt;
}

QCoro::Task<QString> mount(PhoneVolumeAccess access) {
  const QUrl& url = access.url;
  // Basic credentials go to this computer's loopback only.
  if (url.scheme() != QLatin1String("http") || url.host() != QLatin1String("127.0.0.1") || url.port() == -1 ||
      !url.userInfo().isEmpty())
    throw OstraneError(QStringLiteral("手机卷地址无效"));
  const ostrane::platform::MountResult result = co_await volumes().mount(url, userName(), access.password);
  if (result.code == 0 && !result.path.isEmpty()) co_return standardized(result.path);
  if (result.code == 17) {
    if (auto existing = existingMount(url)) co_return *existing;
  }
  throw OstraneError(mountFailure(result.code));
}

QCoro::Task<> eject(QString mountPoint) {
  if (!isMounted(mountPoint)) co_return;
  const int result = co_await volumes().unmount(standardized(mountPoint));
  // A refusal from a volume that went meanwhile (unmounted elsewhere at the same moment) is no
  // failure: what was asked for is done.
  if (result != 0 && isMounted(mountPoint))
    throw OstraneError(QStringLiteral("无法推出手机卷。请关闭正在使用的文件后再试。"));
}

QCoro::Task<> showInFinder(QString mountPoint) {
  co_await fileManager().showFolder(standardized(mountPoint));
}

}  // namespace PhoneVolume

namespace FinderRefresh {

int interval() {
  bool ok = false;
  const int stored = QSettings().value(intervalKey()).toInt(&ok);
  if (ok && (stored == 10 || stored == 20 || stored == 60)) return stored;
  return defaultInterval;
}

QCoro::Task<> refresh(QString volume, QUrl source) {
  const auto mounted = PhoneVolume::existingMount(source);
  if (!mounted || *mounted != QDir::cleanPath(volume)) co_return;
  try {
    co_await PhoneVolume::fileManager().refreshWindows(*mounted);
  } catch (...) {
    // Nothing to tell anyone: the next pass tries again.
  }
}

}  // namespace FinderRefresh
