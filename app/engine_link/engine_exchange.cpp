#include "app/engine_link/engine.hpp"

#include "app/engine_link/admin_call.hpp"

#include <QCoroSignal>
#include <QNetworkReply>
#include <QPointer>
#include <chrono>

namespace {

constexpr std::chrono::milliseconds shortTimeout{5'000};     // requests without a body
constexpr std::chrono::milliseconds longTimeout{3'600'000};  // requests with a body (offers, retries)

OstraneError notStarted() { return OstraneError(QStringLiteral("传输引擎尚未启动")); }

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

  // Plain HTTP on the loopback address, never through a proxy, redirects answered as failures.
  headers.prepend(
      std::pair<QByteArray, QByteArray>("Authorization", "Bearer " + startup.adminToken.toUtf8()));
  if (body) headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "application/json"));
  // Owned by this object: a request still running when it goes ends with it.
  QPointer<AdminCall> call = new AdminCall(static_cast<quint16>(startup.adminPort), method.toLatin1(),
                                           url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority), headers,
                                           body, body ? longTimeout : shortTimeout, this);
  if (!call->done()) co_await qCoro(call.data(), &AdminCall::finished);
  if (!call)
    throw TransportError(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
  call->deleteLater();
  if (call->failure()) std::rethrow_exception(call->failure());

  const AdminAnswer& answer = call->answer();
  AdminResponse response;
  response.status = answer.status;
  response.headers = answer.headers;
  const QByteArray bytes = answer.body;
  if (response.status == 200) co_return std::pair<AdminResponse, QByteArray>{std::move(response), bytes};

  // Every other status, 204 and the other 2xx included, is a failure: the engine's own text when
  // its body says one, else the generic text.
  try {
    throw decodeJson<OstraneError>(parseJsonValue(bytes));
  } catch (const DecodeError&) {
    throw OstraneError(QStringLiteral("无法与传输引擎通信"));
  }
}
