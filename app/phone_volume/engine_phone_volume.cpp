#include "app/engine_link/engine.hpp"

#include "platform/volume_info.hpp"

#include <QFileInfo>

namespace {
// Request bodies are built outside the coroutines: g++ 12 cannot keep an initializer list of
// literals in a coroutine frame.
QByteArray folderBody(const QString& folder) { return orderedJsonObject({{QStringLiteral("folder"), folder}}); }
QByteArray clearBody(const QString& owner, const QString& method) {
  return orderedJsonObject({{QStringLiteral("owner"), owner}, {QStringLiteral("method"), method}});
}
}  // namespace

// The phone volume's operations on the engine. The staging folder operations are complete; the
// mount, eject, retry and refresh operations are seams until the phone volume lands here.

QCoro::Task<> Engine::loadFinderCache() {
  if (!startup_) co_return;
  try {
    auto answer =
        co_await exchange<std::optional<QMap<QString, QString>>>(QStringLiteral("GET"), QStringLiteral("/admin/finder-cache"));
    if (answer.first) setFinderCacheFolder(answer.first->value(QStringLiteral("folder")));
  } catch (...) {
    // The staging folder is shown as the default until the next start; nothing to tell the user.
  }
}

QCoro::Task<> Engine::chooseFinderCache(QString folder) {
  if (folder.isEmpty()) co_return;  // the dialog was cancelled
  const QString resolved = QFileInfo(folder).canonicalFilePath();
  if (resolved.isEmpty() || !platform::isLocalWritableVolume(resolved))
    throw OstraneError(QStringLiteral("请选择 Mac 内置磁盘或外接磁盘上的可写文件夹。"));
  co_await setFinderCache(resolved);
}

QCoro::Task<> Engine::setFinderCache(QString folder) {
  setChangingCache(true);
  try {
    auto answer = co_await exchange<QMap<QString, QString>>(
        QStringLiteral("PUT"), QStringLiteral("/admin/finder-cache"), folderBody(folder));
    setFinderCacheFolder(answer.first.value(QStringLiteral("folder")));
  } catch (...) {
    setChangingCache(false);
    throw;
  }
  setChangingCache(false);
}

QCoro::Task<> Engine::clearFinderHistory(std::optional<QString> owner, QString method) {
  try {
    co_await exchange<QMap<QString, QString>>(
        QStringLiteral("POST"), QStringLiteral("/admin/finder-history/clear"),
        clearBody(owner.value_or(QString()), method));
  } catch (...) {
    setError(describeFailure(std::current_exception()));
    co_return;
  }
  co_await refresh();
}

// SEAM: retrying a Finder history entry.
QCoro::Task<> Engine::retry(FinderEntry) { co_return; }

// SEAM: the Finder refresh loop.
void Engine::scheduleFinderRefresh() {}

// SEAM: mounting the phone's drive.
QCoro::Task<QString> Engine::performMount(Device) {
  throw OstraneError(QStringLiteral("等待手机连接并允许访问存储"));
  co_return QString();
}

QCoro::Task<> Engine::openPhoneVolume(Device device) {
  if (!driveAvailable_.contains(device.id) || !device.online(now())) {
    setError(QStringLiteral("等待手机连接并允许访问存储"));
    co_return;
  }
  // SEAM: the mount itself.
}

QCoro::Task<> Engine::ejectPhoneVolume(Device device) {
  if (!driveRoots_.contains(device.id)) co_return;
  // SEAM: the unmount itself.
}
