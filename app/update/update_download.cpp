#include "app/update/update_download.hpp"
#include "app/update/update_session.hpp"

#include "platform/quarantine.hpp"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroNetworkReply>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QNetworkReply>
#include <QPointer>
#include <QStandardPaths>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <cstdio>

using namespace std::chrono_literals;

namespace {

const auto downloadIdleTimeout = 25s;
const auto downloadTotalTimeout = 600s;
const QString incomplete = QStringLiteral("更新未完成，请重试。");
const QString refused = QStringLiteral("无法下载 Mac 安装包");

// The archive check hashes up to 512 MiB: it runs on a worker while the main thread goes on.
// Gives none when the image passes, else what the user is told.
QCoro::Task<std::optional<QString>> verifiedElsewhere(MacRelease release, QString path) {
  QFuture<std::optional<QString>> check = QtConcurrent::run([release, path]() -> std::optional<QString> {
    try {
      release.verifyArchive(path);
      return std::nullopt;
    } catch (const UpdateFailure& failure) {
      return failure.message();
    } catch (const std::exception&) {
      return incomplete;
    }
  });
  std::optional<QString> failure = co_await check;
  co_return failure;
}

// The updates folder and the folder above it are private to the user.
bool makeUpdatesFolder() {
  const QString folder = MacRelease::directory();
  const QString parent = QFileInfo(folder).path();
  const auto owner = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
  if (!QDir().mkpath(QFileInfo(parent).path())) return false;
  for (const QString& path : {parent, folder}) {
    if (!QFileInfo(path).isDir() && !QDir().mkdir(path, owner)) return false;
  }
  return true;
}

// Removes the temporary image on every way out that did not move it into place.
struct TemporaryImage {
  QString path;
  ~TemporaryImage() {
    if (!path.isEmpty()) QFile::remove(path);
  }
};

}  // namespace

QCoro::Task<std::expected<QString, QString>> downloadImage(MacRelease release,
                                                           std::function<void(int)> onPercent) {
  const QString destination = MacRelease::directory() + QLatin1Char('/') + release.asset.name;
  // g++ 12 may destroy temporaries of a co_await expression twice: awaited calls get named
  // arguments and a named task.
  QCoro::Task<std::optional<QString>> reuse = verifiedElsewhere(release, destination);
  std::optional<QString> stale = co_await reuse;
  if (!stale) co_return destination;

  UpdateDownloadDelegate delegate;
  delegate.maximumBytes = release.asset.size;
  delegate.onProgress = std::move(onPercent);
  UpdateSession session(std::move(delegate));

  if (!makeUpdatesFolder()) co_return std::unexpected(incomplete);
  TemporaryImage temporary{MacRelease::directory() + QLatin1Char('/') +
                           QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
                           QStringLiteral(".dmg")};
  QFile file(temporary.path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFile::ReadOwner | QFile::WriteOwner))
    co_return std::unexpected(incomplete);

  const QUrl url(release.asset.url);
  QPointer<QNetworkReply> reply = session.get(url, downloadIdleTimeout, downloadTotalTimeout);
  qint64 written = 0;
  bool writeFailed = false;
  bool overCap = false;
  QObject::connect(reply, &QIODevice::readyRead, reply, [&] {
    const QByteArray chunk = reply->readAll();
    if (statusFor(reply, url) != 200 || writeFailed || overCap) return;
    if (written + chunk.size() > release.asset.size) {
      overCap = true;  // more than the release announced: never written
      reply->abort();
      return;
    }
    if (file.write(chunk) != chunk.size()) {
      writeFailed = true;
      reply->abort();
      return;
    }
    written += chunk.size();
  });
  QCoro::Task<bool> finished = qCoro(reply.data()).waitForFinished();
  co_await finished;
  if (!reply) co_return std::unexpected(incomplete);

  if (overCap || writeFailed || session.overCap()) co_return std::unexpected(incomplete);
  // A wrong status, a redirect or an answer for another address: the server's refusal.
  if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() && statusFor(reply, url) != 200)
    co_return std::unexpected(refused);
  if (reply->error() != QNetworkReply::NoError) co_return std::unexpected(incomplete);
  if (statusFor(reply, url) != 200) co_return std::unexpected(refused);
  if (!file.flush()) co_return std::unexpected(incomplete);
  file.close();

  QCoro::Task<std::optional<QString>> verifying = verifiedElsewhere(release, temporary.path);
  std::optional<QString> failure = co_await verifying;
  if (failure) co_return std::unexpected(*failure);

  const QJsonObject quarantine{
      {QStringLiteral("LSQuarantineAgentName"), QStringLiteral("Ostrane")},
      {QStringLiteral("LSQuarantineType"), QStringLiteral("LSQuarantineTypeWebDownload")},
      {QStringLiteral("LSQuarantineOriginURL"), release.asset.url}};
  if (ostrane::platform::setQuarantineProperties(temporary.path, quarantine))
    co_return std::unexpected(incomplete);

  // rename replaces a stale image at the destination in one step.
  if (std::rename(QFile::encodeName(temporary.path).constData(),
                  QFile::encodeName(destination).constData()) != 0)
    co_return std::unexpected(incomplete);
  temporary.path.clear();
  co_return destination;
}
