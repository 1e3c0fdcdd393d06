/*
 * Runs update GETs through a private network manager and asks the delegate at each progress signal
 * whether the transfer may go on. A refusal sets overCap_ and aborts the reply, so overCap() tells
 * a cap stop from other aborts. The flag describes the latest request because get() clears it,
 * while the delegate's percent carries over between requests of one session.
 */
#include "app/update/update_session.hpp"
#include "app/update/update_settings.hpp"

#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include <algorithm>

bool UpdateDownloadDelegate::progress(qint64 written, qint64 expected) {
  // Tested before the announced size, so the cap also holds when the server names none; exactly
  // maximumBytes still passes.
  if (maximumBytes && written > *maximumBytes) return false;
  if (expected < 1) return true;
  // 512 of 2048 bytes gives 25, and more bytes than announced stay at 100. Since percent starts at
  // -1, a first 0 is reported too.
  const int whole = int(std::min<qint64>(written * 100 / expected, 100));
  if (whole != percent) {
    percent = whole;
    if (onProgress) onProgress(whole);
  }
  return true;
}

UpdateSession::UpdateSession(UpdateDownloadDelegate delegate)
    : manager_(std::make_unique<QNetworkAccessManager>()), delegate_(std::move(delegate)) {
  manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  manager_->setCookieJar(new QNetworkCookieJar(manager_.get()));
  // No handler for authentication requests: a server asking for credentials gets none.
}

UpdateSession::~UpdateSession() {
  for (QNetworkReply* reply : manager_->findChildren<QNetworkReply*>()) {
    // Disconnect first: abort() emits signals, and the progress handler would otherwise call into
    // a session being destroyed. Code waiting for finished is not told either.
    reply->disconnect();
    reply->abort();
  }
}

QNetworkReply* UpdateSession::get(const QUrl& url, std::chrono::milliseconds idle,
                                  std::optional<std::chrono::milliseconds> total,
                                  const QList<std::pair<QByteArray, QByteArray>>& headers) {
  QNetworkRequest request(url);
  for (const auto& [name, value] : headers) request.setRawHeader(name, value);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
  request.setTransferTimeout(int(idle.count()));
  if (const QString extra = UpdateSettings::extraCertificates(); !extra.isEmpty()) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Added to the default authorities, not put in their place.
    tls.addCaCertificates(QSslCertificate::fromPath(extra));
    request.setSslConfiguration(tls);
  }

  overCap_ = false;
  QNetworkReply* reply = manager_->get(request);
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                   [this, reply](qint64 written, qint64 expected) {
                     if (!delegate_.progress(written, expected)) {
                       overCap_ = true;
                       reply->abort();
                     }
                   });
  if (total) {
    // Owned by the reply, so it cannot fire after the reply is gone. A timeout leaves overCap_
    // false.
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, reply, &QNetworkReply::abort);
    timer->start(*total);
  }
  return reply;
}

int statusFor(const QNetworkReply* reply, const QUrl& url) {
  // A redirect answer keeps the requested URL and yields its own 3xx status; a reply without an
  // HTTP status, such as a failed connection, yields 0.
  if (reply->url() != url) return 0;
  return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}
