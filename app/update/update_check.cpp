#include "app/update/update_check.hpp"
#include "app/update/update_session.hpp"
#include "app/update/update_settings.hpp"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkReply>
#include <QPointer>

using namespace std::chrono_literals;

namespace {

constexpr qsizetype feedLimit = 8192;
const auto feedIdleTimeout = 12s;

}  // namespace

QCoro::Task<UpdateCheckResult> checkForUpdate(std::optional<QString> currentVersion) {
  UpdateSession session(UpdateDownloadDelegate{});
  try {
    if (!currentVersion) throw UpdateFailure(QStringLiteral("无法读取当前版本"));

    const QUrl source = UpdateSettings::feed();
    QPointer<QNetworkReply> reply =
        session.get(source, feedIdleTimeout, std::nullopt, {{"Cache-Control", "no-cache"}});
    QByteArray body;
    bool tooLong = false;
    QObject::connect(reply, &QIODevice::readyRead, reply, [&] {
      const QByteArray chunk = reply->readAll();
      if (statusFor(reply, source) != 200) return;  // decided by the status once the answer ends
      if (body.size() + chunk.size() > feedLimit) {
        tooLong = true;
        reply->abort();
        return;
      }
      body += chunk;
    });
    // Named, not a temporary: g++ 12 may destroy temporaries of a co_await expression twice.
    QCoro::Task<bool> finished = qCoro(reply.data()).waitForFinished();
    co_await finished;
    if (!reply) throw std::runtime_error("request dropped");

    // A wrong status, a redirect or an answer for another address; a failure before any answer
    // (no connection, an untrusted certificate, a time-out) is a network failure instead.
    const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    if ((answered || reply->error() == QNetworkReply::NoError) && statusFor(reply, source) != 200)
      throw UpdateFailure(QStringLiteral("版本信息暂时不可用"));
    if (tooLong) throw UpdateFailure(QStringLiteral("版本信息无效"));
    if (reply->error() != QNetworkReply::NoError)
      throw std::runtime_error(reply->errorString().toStdString());
    body += reply->readAll();
    if (body.size() > feedLimit) throw UpdateFailure(QStringLiteral("版本信息无效"));

    const auto manifest = decodeManifest(body);
    if (!manifest) throw std::runtime_error(manifest.error().toStdString());
    UpdateCheckResult result;
    result.release = manifest->update(*currentVersion);
    result.notice = result.release
                        ? QStringLiteral("已发布 v") + result.release->version
                        : QStringLiteral("当前已是最新版本 v") + *currentVersion + QStringLiteral("。");
    co_return result;
  } catch (const UpdateFailure& failure) {
    co_return UpdateCheckResult{std::nullopt, failure.message()};
  } catch (const std::exception&) {
    co_return UpdateCheckResult{std::nullopt, QStringLiteral("暂时无法检查更新，请稍后重试。")};
  }
}
