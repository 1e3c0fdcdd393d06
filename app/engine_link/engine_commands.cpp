#include "app/engine_link/engine.hpp"

#include "app/phone_volume/phone_volume.hpp"
#include "platform/app_chooser.hpp"
#include "platform/file_manager.hpp"
#include "platform/network_interfaces.hpp"

#include <QCoroFuture>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtConcurrent>

namespace {

// Runs a file-manager request to its end; its failure is reported by the caller or not at all.
QCoro::Task<> showInFileManager(QString path, bool select, std::function<void(QString)> onFailure = {}) {
  try {
    ostrane::platform::DesktopFileManager files;
    if (select) co_await files.showItem(path);
    else co_await files.showFolder(path);
  } catch (const std::exception& e) {
    if (onFailure) onFailure(QString::fromUtf8(e.what()));
  }
}

}  // namespace

// --- Pairing tickets, forgetting and the computer's addresses ------------------------------------------

QCoro::Task<Ticket> Engine::ticket() {
  setAddresses(localAddresses());
  std::pair<Ticket, AdminResponse> answer =
      co_await exchange<Ticket>(QStringLiteral("POST"), QStringLiteral("/admin/ticket"));
  co_return answer.first;
}

QCoro::Task<> Engine::forget(QString deviceId) {
  QPointer<Engine> self(this);
  if (const auto root = driveRoots_.constFind(deviceId); root != driveRoots_.constEnd()) {
    const QString mountPoint = *root;
    // Unmounting is awaited, never blocking the main thread.
    std::optional<QString> ejectFailure;
    try {
      co_await PhoneVolume::eject(mountPoint);
    } catch (...) {
      ejectFailure = describeFailure(std::current_exception());
    }
    if (!self) co_return;
    if (ejectFailure) {
      setError(*ejectFailure);
      co_return;
    }
    QMap<QString, QString> roots = driveRoots_;
    roots.remove(deviceId);
    setDriveRoots(std::move(roots));
  }
  try {
    // The answer ({}) is not used, but one that does not decode is a failure like any other.
    co_await exchange<QMap<QString, QString>>(QStringLiteral("POST"),
                                              QStringLiteral("/admin/forget/") + deviceId);
  } catch (...) {
    if (self) setError(describeFailure(std::current_exception()));
    co_return;
  }
  if (self) co_await refresh();
}

QStringList Engine::localAddresses() {
  return ostrane::platform::pairingAddresses(ostrane::platform::interfaceAddresses());
}

// --- Transfer commands ---------------------------------------------------------------------------------

QCoro::Task<> Engine::offer(QStringList paths) {
  if (!selection_ || staging_) co_return;
  QPointer<Engine> self(this);
  setStaging(true);
  setError(std::nullopt);
  const OfferBatch batch{*selection_, paths};
  try {
    // The created tasks come with the next poll; an answer that does not decode is still a failure.
    co_await exchange<QList<Transfer>>(QStringLiteral("POST"), QStringLiteral("/admin/offer-batch"),
                                       batch.encoded());
  } catch (...) {
    if (self) setError(describeFailure(std::current_exception()));
  }
  if (!self) co_return;
  co_await refresh();
  if (self) setStaging(false);
}

QCoro::Task<> Engine::change(Transfer transfer, QString action) {
  if (changing_.contains(transfer.id)) co_return;
  QPointer<Engine> self(this);
  const QString id = transfer.id;
  QSet<QString> changing = changing_;
  changing.insert(id);
  setChanging(std::move(changing));

  const QByteArray body =
      QJsonDocument(QJsonObject{{QStringLiteral("action"), action}}).toJson(QJsonDocument::Compact);
  std::optional<Transfer> answer;
  try {
    std::pair<Transfer, AdminResponse> reply = co_await exchange<Transfer>(
        QStringLiteral("POST"), QStringLiteral("/admin/tasks/") + id + QStringLiteral("/control"), body);
    answer = std::move(reply.first);
  } catch (...) {
    if (!self) co_return;
    setError(describeFailure(std::current_exception()));
    QSet<QString> left = changing_;
    left.remove(id);
    setChanging(std::move(left));
    co_return;
  }
  if (!self) co_return;
  QList<Transfer> tasks = tasks_;
  for (Transfer& t : tasks)
    if (t.id == id) {
      t = *answer;
      break;
    }
  setTasks(std::move(tasks));
  QHash<QString, double> speeds = speeds_;
  speeds.remove(id);
  setSpeeds(std::move(speeds));
  lastMovement_.remove(id);
  co_await refresh();
  if (!self) co_return;
  QSet<QString> left = changing_;
  left.remove(id);
  setChanging(std::move(left));
}

// --- File locations ------------------------------------------------------------------------------------

QCoro::Task<QString> Engine::fileURL(Transfer transfer) {
  std::pair<TransferLocation, AdminResponse> answer = co_await exchange<TransferLocation>(
      QStringLiteral("GET"), QStringLiteral("/admin/tasks/") + transfer.id);
  QString path;
  if (answer.first.path) {
    path = *answer.first.path;
  } else if (transfer.direction != QLatin1String("incoming")) {
    throw OstraneError(QStringLiteral("此记录未保存 Mac 上的源文件位置"));
  } else if (transfer.target) {
    path = QDir(inbox_).filePath(*transfer.target);
  } else {
    path = QDir(QDir(inbox_).filePath(transfer.id)).filePath(transfer.name);
  }
  if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
    throw OstraneError(QStringLiteral("文件已移动或删除"));
  co_return path;
}

QCoro::Task<> Engine::reveal(Transfer transfer) {
  QPointer<Engine> self(this);
  QString path;
  try {
    path = co_await fileURL(std::move(transfer));
  } catch (...) {
    if (self) setError(describeFailure(std::current_exception()));
    co_return;
  }
  co_await showInFileManager(path, true, [self](QString text) {
    if (self) self->setError(std::move(text));
  });
}

QCoro::Task<> Engine::open(Transfer transfer, bool chooseApp) {
  QPointer<Engine> self(this);
  QString path;
  try {
    path = co_await fileURL(std::move(transfer));
  } catch (...) {
    if (self) setError(describeFailure(std::current_exception()));
    co_return;
  }
  if (!self) co_return;
  if (!chooseApp) {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
      setError(QStringLiteral("无法打开此文件，请选择应用打开"));
    co_return;
  }
  // The desktop's own application chooser; a cancelled choice is no error.
  const std::optional<QString> failure = co_await ostrane::platform::openWithChosenApplication(path);
  if (self && failure) setError(*failure);
}

void Engine::revealInbox() {
  // Only a folder is shown: a file planted at the inbox's path must not be opened (that would run it).
  // A folder not made yet is nothing to show; a folder no program can show is a failure to report.
  if (!QFileInfo(inbox_).isDir()) return;
  QPointer<Engine> self(this);
  showInFileManager(inbox_, false, [self](QString text) {
    if (self) self->setError(std::move(text));
  });
}

QUrl Engine::releasePage() { return QUrl(QStringLiteral("https://ostrane.kestrova.com/android")); }

void Engine::openReleasePage() { QDesktopServices::openUrl(releasePage()); }
