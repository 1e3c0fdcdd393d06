#include "app/engine_link/engine.hpp"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace {

constexpr int shortTimeoutMs = 5'000;     // requests without a body
constexpr int longTimeoutMs = 3'600'000;  // requests with a body (offers, retries)

OstraneError notStarted() { return OstraneError(QStringLiteral("传输引擎尚未启动")); }

// Qt ends a transfer that timed out with abort(), which it reports like a cancellation: the time-out
// is kept here instead, so that an engine that does not answer is not shown as a cancelled request.
// Like Qt's own, it counts from the last bytes that moved.
std::shared_ptr<bool> watchForTimeout(QNetworkReply* reply, int timeoutMs) {
  auto timedOut = std::make_shared<bool>(false);
  auto* timer = new QTimer(reply);
  timer->setSingleShot(true);
  timer->setInterval(timeoutMs);
  QObject::connect(timer, &QTimer::timeout, reply, [reply, timedOut] {
    *timedOut = true;
    reply->abort();
  });
  const auto moved = [timer] { timer->start(); };
  QObject::connect(reply, &QNetworkReply::uploadProgress, timer, moved);
  QObject::connect(reply, &QNetworkReply::downloadProgress, timer, moved);
  QObject::connect(reply, &QNetworkReply::finished, timer, &QTimer::stop);
  timer->start();
  return timedOut;
}

// Network and proxy failures (refused, time-out, cancelled, broken connection) come first: a reply
// that timed out after its headers still carries a status, and must not count as an answer.
bool isTransportFailure(QNetworkReply::NetworkError error) { return error > 0 && error < 200; }

}  // namespace

QCoro::Task<std::pair<AdminResponse, QByteArray>> Engine::send(
    QString method, QString path, std::optional<QByteArray> body,
    QList<std::pair<QByteArray, QByteArray>> headers) {
  if (!startup_) throw notStarted();
  const Startup startup = *startup_;
  const QUrl url(QStringLiteral("http://127.0.0.1:") + QString::number(startup.adminPort) + path,
                 QUrl::StrictMode);
  if (!url.isValid() || startup.adminPort < 0 || startup.adminPort > 65535 || url.port() != startup.adminPort)
    throw notStarted();

  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setRawHeader("Authorization", "Bearer " + startup.adminToken.toUtf8());
  for (const auto& [name, value] : headers) request.setRawHeader(name, value);
  if (body) request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));

  QPointer<QNetworkReply> reply = body ? session_->sendCustomRequest(request, method.toLatin1(), *body)
                                       : session_->sendCustomRequest(request, method.toLatin1());
  const std::shared_ptr<bool> timedOut = watchForTimeout(reply, body ? longTimeoutMs : shortTimeoutMs);
  co_await qCoro(reply.data()).waitForFinished();
  if (!reply)
    throw TransportError(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
  reply->deleteLater();

  const QNetworkReply::NetworkError failure = reply->error();
  if (*timedOut) throw TransportError(QNetworkReply::TimeoutError, QStringLiteral("传输引擎没有响应。"));
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (isTransportFailure(failure) || !status.isValid()) throw TransportError(failure, reply->errorString());

  AdminResponse response;
  response.status = status.toInt();
  response.headers = reply->rawHeaderPairs();
  const QByteArray bytes = reply->readAll();
  if (response.status == 200) co_return std::pair<AdminResponse, QByteArray>{std::move(response), bytes};

  // Every other status, 204 and the other 2xx included, is a failure: the engine's own text when
  // its body says one, else the generic text.
  try {
    throw decodeJson<OstraneError>(parseJsonValue(bytes));
  } catch (const DecodeError&) {
    throw OstraneError(QStringLiteral("无法与传输引擎通信"));
  }
}
