// The network side shared by the update check and the download: a throw-away session that keeps
// nothing between uses, and the rules every update request follows.
#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkReply;

// Progress and byte cap of one update request.
class UpdateDownloadDelegate {
 public:
  std::function<void(int)> onProgress;
  std::optional<qint64> maximumBytes;  // none: no cap
  int percent = -1;                    // last reported whole percent

  // Called with the bytes received so far and the size the server announced (below 1 when it
  // announced none). Returns false when the request must be cancelled for exceeding the cap.
  bool progress(qint64 written, qint64 expected);
};

// One check or one download: a fresh network manager without cache, cookies from earlier runs or
// stored credentials. Redirects are never followed: a redirect answer is the final answer.
// Destroying the session cancels whatever is still running.
class UpdateSession {
 public:
  explicit UpdateSession(UpdateDownloadDelegate delegate);
  ~UpdateSession();
  UpdateSession(const UpdateSession&) = delete;
  UpdateSession& operator=(const UpdateSession&) = delete;

  // Starts a GET. `idle` aborts when no data moves for that long; `total`, when set, bounds the
  // whole request. The reply belongs to the session.
  QNetworkReply* get(const QUrl& url, std::chrono::milliseconds idle,
                     std::optional<std::chrono::milliseconds> total = std::nullopt,
                     const QList<std::pair<QByteArray, QByteArray>>& headers = {});

  UpdateDownloadDelegate& delegate() { return delegate_; }
  // True when the delegate cancelled the last request for going past its byte cap.
  bool overCap() const { return overCap_; }

 private:
  std::unique_ptr<QNetworkAccessManager> manager_;
  UpdateDownloadDelegate delegate_;
  bool overCap_ = false;
};

// The status of an answer that came for exactly `url`; 0 when it is not such an HTTP answer.
int statusFor(const QNetworkReply* reply, const QUrl& url);
