#include <QCoroFuture>
#include <QCoroTimer>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>
#include <algorithm>
#include <chrono>

#include "app/engine_link/engine.hpp"
#include "platform/file_system.hpp"
#include "platform/network_volumes.hpp"
#include "platform/volume_info.hpp"

namespace {
// Request bodies are built outside the coroutines: g++ 12 cannot keep an initializer list of
// literals in a coroutine frame.
QByteArray folderBody(const QString& folder) {
  return orderedJsonObject({{QStringLiteral("folder"), folder}});
}

// The quit's wait for its unmounts, shared with them: they may outlive it when they take too long.
struct QuitWait {
  QEventLoop loop;
  bool done = false;
};

QCoro::Task<> unmountThenWake(QPointer<Engine> engine, std::shared_ptr<QuitWait> wait) {
  if (engine) co_await engine->unmountOwnVolumes();
  wait->done = true;
  wait->loop.quit();
}

// Ejects a volume whose server has gone; a volume that stays mounted (GVfs seldom refuses) is
// logged as `what` and answers false.
QCoro::Task<bool> ejectGone(QString mountPoint, const char* what) {
  try {
    co_await PhoneVolume::eject(mountPoint);
    co_return true;
  } catch (...) {
    qWarning("%s stays mounted: %s", what, qUtf8Printable(describeFailure(std::current_exception())));
  }
  co_return false;
}
}  // namespace

// The phone volume's operations on the engine: the staging folder, mounting, showing and ejecting a
// phone's drive, and the Finder refresh loop.

QCoro::Task<> Engine::loadFinderCache() {
  if (!startup_) co_return;
  try {
    auto answer = co_await exchange<std::optional<QMap<QString, QString>>>(
        QStringLiteral("GET"), QStringLiteral("/admin/finder-cache"));
    if (answer.first) setFinderCacheFolder(answer.first->value(QStringLiteral("folder")));
  } catch (...) {
    // The staging folder is shown as the default until the next start; nothing to tell the user.
  }
}

QCoro::Task<> Engine::chooseFinderCache(QString folder) {
  if (folder.isEmpty()) co_return;  // the dialog was cancelled
  const auto resolved = ostrane::platform::resolveLinks(folder);
  if (!resolved)
    throw OstraneError(QStringLiteral("无法读取所选文件夹「%1」。%2")
                           .arg(folder, ostrane::platform::errorText(resolved.error())));
  if (!ostrane::platform::isLocalWritableVolume(*resolved))
    throw OstraneError(QStringLiteral("请选择 Mac 内置磁盘或外接磁盘上的可写文件夹。"));
  co_await setFinderCache(*resolved);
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

void Engine::scheduleFinderRefresh() {
  if (finderRefreshTask_) return;
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  finderRefreshTask_ = promise->future();
  runFinderRefresh(QPointer<Engine>(this), std::move(promise));
}

// Every 2 seconds while a phone volume is mounted: drop volumes that are no longer mounted where
// the app put them, and have file-manager windows re-read a volume whose change counter moved or
// whose last refresh is older than the chosen interval. Holds the engine weakly.
QCoro::Task<> Engine::runFinderRefresh(QPointer<Engine> engine, std::shared_ptr<QPromise<void>> promise) {
  struct Refreshed {
    quint64 revision;
    QDateTime at;
  };
  QHash<QString, Refreshed> record;
  for (;;) {
    co_await QCoro::sleepFor(std::chrono::seconds(2));
    // No suspension between this test and the end of the loop below, so a mount made meanwhile
    // either sees this loop running or starts a new one.
    if (!engine || (engine->driveRoots_.isEmpty() && engine->replacedVolumes_.isEmpty())) break;
    if (!engine->replacedVolumes_.isEmpty()) {
      co_await engine->unmountReplaced();
      if (!engine) break;
    }

    std::optional<QMap<QString, quint64>> changes;
    try {
      auto answer = co_await engine->exchange<std::optional<QMap<QString, quint64>>>(
          QStringLiteral("GET"), QStringLiteral("/admin/drive-changes"));
      changes = std::move(answer.first);
    } catch (...) {
      // Engine stopped or busy: try again at the next pass.
    }
    if (!engine) break;
    if (!changes) continue;

    for (auto it = record.begin(); it != record.end();) {
      if (changes->contains(it.key()) && engine->driveRoots_.contains(it.key())) ++it;
      else it = record.erase(it);
    }

    const QMap<QString, QString> roots = engine->driveRoots_;
    for (auto it = roots.constBegin(); it != roots.constEnd() && engine; ++it) {
      const QString id = it.key();
      const QString mountPoint = it.value();
      const auto source = engine->driveSources_.constFind(id);
      if (source == engine->driveSources_.constEnd()) continue;
      const QUrl server = *source;
      const std::optional<QString> mounted = PhoneVolume::existingMount(server);
      if (!mounted || *mounted != QDir::cleanPath(mountPoint)) {
        // Unmounted behind the app's back (or replaced since this pass began: then leave it).
        if (engine->driveRoots_.value(id) == mountPoint) {
          QMap<QString, QString> left = engine->driveRoots_;
          left.remove(id);
          engine->setDriveRoots(std::move(left));
        }
        continue;
      }
      const auto counter = changes->constFind(id);
      if (counter == changes->constEnd()) {
        // The phone has no mounted session now. When the server is gone with its old one, the
        // volume only answers I/O errors: it goes, and the next open mounts the new server.
        const bool ended = co_await PhoneVolume::serverEnded(server);
        if (!engine) break;
        if (ended && engine->driveRoots_.value(id) == mountPoint)
          co_await engine->unmountEnded(id, mountPoint);
        continue;
      }
      const auto last = record.constFind(id);
      if (last != record.constEnd() && last->revision == *counter) {
        const qint64 sinceMs = last->at.msecsTo(engine->now());
        // A clock set back counts as due rather than waiting for the lost time.
        if (sinceMs >= 0 && sinceMs < qint64(FinderRefresh::interval()) * 1000) continue;
      }
      co_await FinderRefresh::refresh(mountPoint, server);
      if (!engine) break;
      record.insert(id, Refreshed{*counter, engine->now()});
    }
  }
  if (engine) engine->finderRefreshTask_.reset();
  promise->finish();
}

void Engine::forgetMountPoint(const QString& mountPoint) {
  replacedVolumes_.remove(QDir::cleanPath(mountPoint));
  QMap<QString, QString> roots = driveRoots_;
  for (auto it = roots.begin(); it != roots.end();) {
    if (QDir::cleanPath(it.value()) != QDir::cleanPath(mountPoint)) {
      ++it;
      continue;
    }
    driveSources_.remove(it.key());
    it = roots.erase(it);
  }
  if (roots.size() != driveRoots_.size()) setDriveRoots(std::move(roots));
}

QCoro::Task<> Engine::unmountEnded(QString deviceId, QString mountPoint) {
  QPointer<Engine> self(this);
  // Still mounted: the next pass tries again, and an open ejects it first.
  if (!co_await ejectGone(mountPoint, "The volume of a phone drive that has ended")) co_return;
  if (self && driveRoots_.value(deviceId) == mountPoint) forgetMountPoint(mountPoint);
}

QCoro::Task<> Engine::unmountReplaced() {
  QPointer<Engine> self(this);
  for (const QString& mountPoint : QStringList(replacedVolumes_.begin(), replacedVolumes_.end())) {
    // Gone by now (or still refusing: the next pass tries again).
    if (PhoneVolume::isMounted(mountPoint) &&
        !co_await ejectGone(mountPoint, "The volume of a phone drive that has ended"))
      continue;
    if (!self) co_return;
    forgetMountPoint(mountPoint);
  }
}

QCoro::Task<> Engine::unmountOwnVolumes() {
  QPointer<Engine> self(this);
  // A mount in flight ends first: its volume is this run's as well.
  for (QFuture<QString> mount : mounts_.values()) {
    try {
      co_await mount;
    } catch (...) {
    }
    if (!self) co_return;
  }
  QStringList own = driveRoots_.values();
  for (const QString& path : replacedVolumes_) own.append(path);
  for (const auto& volume : PhoneVolume::phoneMounts())
    if (std::any_of(engineServers_.cbegin(), engineServers_.cend(),
                    [&](const QUrl& s) { return PhoneVolume::sameServer(s, volume.source); }))
      own.append(volume.path);
  for (QString& path : own) path = QDir::cleanPath(path);
  own.removeDuplicates();
  for (const QString& mountPoint : own) {
    if (co_await ejectGone(mountPoint, "A phone volume at quit") && self) forgetMountPoint(mountPoint);
    if (!self) co_return;
  }
}

void Engine::unmountVolumesAtQuit(std::chrono::milliseconds limit) {
  auto wait = std::make_shared<QuitWait>();
  unmountThenWake(this, wait);
  if (wait->done) return;
  QTimer::singleShot(limit, &wait->loop, &QEventLoop::quit);
  wait->loop.exec();
}

QCoro::Task<> Engine::unmountLeftovers() {
  QPointer<Engine> self(this);
  for (const auto& volume : PhoneVolume::phoneMounts()) {
    if (!self) co_return;
    // A server the running engine answered with since (an open made meanwhile) stays.
    const bool running = std::any_of(engineServers_.cbegin(), engineServers_.cend(), [&](const QUrl& s) {
      return PhoneVolume::sameServer(s, volume.source);
    });
    if (running) continue;
    if (co_await ejectGone(volume.path, "A phone volume left from an earlier engine") && self)
      forgetMountPoint(volume.path);
  }
}

QCoro::Task<QString> Engine::mountPhone(Device device) {
  if (!driveAvailable_.contains(device.id) || !online(device))
    throw OstraneError(QStringLiteral("等待手机连接并允许访问存储"));
  QFuture<QString> running;
  const auto inFlight = mounts_.constFind(device.id);
  if (inFlight != mounts_.constEnd()) {
    running = *inFlight;
  } else {
    auto promise = std::make_shared<QPromise<QString>>();
    promise->start();
    running = promise->future();
    mounts_.insert(device.id, running);
    QSet<QString> mounting = mountingDevices_;
    mounting.insert(device.id);
    setMountingDevices(std::move(mounting));
    runMount(device, std::move(promise));
  }
  co_return co_await running;
}

// The one mount of a phone, shared by every caller through its future. It clears its own entries,
// so an abandoned caller cannot leave the phone marked as mounting.
QCoro::Task<> Engine::runMount(Device device, std::shared_ptr<QPromise<QString>> promise) {
  QPointer<Engine> self(this);
  std::exception_ptr failure;
  QString mountPoint;
  try {
    mountPoint = co_await performMount(device);
  } catch (...) {
    failure = std::current_exception();
  }
  if (self) {
    mounts_.remove(device.id);
    QSet<QString> mounting = mountingDevices_;
    mounting.remove(device.id);
    setMountingDevices(std::move(mounting));
  }
  if (failure) promise->setException(failure);
  else promise->addResult(mountPoint);
  promise->finish();
}

QCoro::Task<QString> Engine::performMount(Device device) {
  // The id names an admin route: only the engine's own form of ids goes into the path.
  static const QRegularExpression idForm(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{32}")));
  if (!idForm.match(device.id).hasMatch()) throw OstraneError(QStringLiteral("找不到任务或设备"));
  auto answer = co_await exchange<PhoneVolumeAccess>(QStringLiteral("POST"),
                                                     QStringLiteral("/admin/drive/") + device.id);
  const PhoneVolumeAccess access = std::move(answer.first);
  if (!engineServers_.contains(access.url)) engineServers_.append(access.url);

  const auto root = driveRoots_.constFind(device.id);
  const std::optional<QString> old =
      root != driveRoots_.constEnd() ? std::optional<QString>(*root) : std::nullopt;
  if (old && PhoneVolume::isMounted(*old) && driveSources_.value(device.id) == access.url) co_return *old;

  if (old) {
    std::exception_ptr refused;
    try {
      co_await PhoneVolume::eject(*old);
    } catch (...) {
      refused = std::current_exception();
    }
    if (refused) {
      // A volume whose server has gone only answers I/O errors: it never keeps the phone's new drive
      // from being mounted. The refresh loop takes it down once it lets go.
      const QUrl oldServer = driveSources_.value(device.id);
      if (oldServer.isEmpty() || !co_await PhoneVolume::serverEnded(oldServer))
        std::rethrow_exception(refused);
      replacedVolumes_.insert(QDir::cleanPath(*old));
      scheduleFinderRefresh();
    }
  }
  const QString mountPoint = co_await PhoneVolume::mount(access);
  QMap<QString, QString> roots = driveRoots_;
  roots.insert(device.id, mountPoint);
  driveSources_.insert(device.id, access.url);
  setDriveRoots(std::move(roots));
  scheduleFinderRefresh();
  co_return mountPoint;
}

QCoro::Task<> Engine::openPhoneVolume(Device device) {
  QString mountPoint;
  try {
    mountPoint = co_await mountPhone(device);
    co_await PhoneVolume::showInFinder(mountPoint);
  } catch (...) {
    setError(describeFailure(std::current_exception()));
    co_return;
  }
  setError(std::nullopt);
}

QCoro::Task<> Engine::ejectPhoneVolume(Device device) {
  const auto root = driveRoots_.constFind(device.id);
  if (root == driveRoots_.constEnd()) co_return;
  const QString mountPoint = *root;
  try {
    co_await PhoneVolume::eject(mountPoint);
  } catch (...) {
    setError(describeFailure(std::current_exception()));
    co_return;
  }
  QMap<QString, QString> roots = driveRoots_;
  roots.remove(device.id);
  driveSources_.remove(device.id);
  setDriveRoots(std::move(roots));
}
