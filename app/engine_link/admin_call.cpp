/*
 * Runs one HTTP exchange over a socket of its own. The constructor builds the request and starts
 * connecting; socket signals then add bytes to received_, and parse() is tried again on that
 * buffer until the answer is complete. The outcome goes through succeed() or fail(), where done_
 * lets only the first one count before the timer stops, the socket is dropped and finished() is
 * emitted.
 */
#include "app/engine_link/admin_call.hpp"

#include "app/engine_link/errors.hpp"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QNetworkReply>

// Host, Connection and, with a body, Content-Length are written here, so a caller that also passes
// them in headers would send them twice.
AdminCall::AdminCall(quint16 port, QByteArray method, QByteArray target, const HeaderList& headers,
                     const std::optional<QByteArray>& body, std::chrono::milliseconds idleLimit,
                     QObject* parent)
    : QObject(parent) {
  // A HEAD answer may state a Content-Length without sending a body; parse() would wait for bytes
  // that do not come.
  noBody_ = method == "HEAD";
  request_ = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
             "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) request_ += name + ": " + value + "\r\n";
  // A body that is present but empty still sends "Content-Length: 0"; an absent one sends no
  // length.
  if (body) request_ += "Content-Length: " + QByteArray::number(body->size()) + "\r\n";
  request_ += "\r\n";
  if (body) request_ += *body;

  // Any stretch this long without progress (connecting, sending or receiving) ends the request.
  idle_.setSingleShot(true);
  idle_.setInterval(idleLimit);
  connect(&idle_, &QTimer::timeout, this, &AdminCall::onIdle);
  connect(&socket_, &QTcpSocket::connected, this, &AdminCall::onConnected);
  connect(&socket_, &QTcpSocket::readyRead, this, &AdminCall::onReadyRead);
  // The overload without arguments is chosen because bytesWritten carries a byte count, which
  // start() would otherwise take as the new interval.
  connect(&socket_, &QTcpSocket::bytesWritten, &idle_, qOverload<>(&QTimer::start));
  connect(&socket_, &QTcpSocket::disconnected, this, &AdminCall::onDisconnected);
  connect(&socket_, &QTcpSocket::errorOccurred, this, &AdminCall::onError);
  // An application-wide proxy must not be applied to a loopback connection.
  socket_.setProxy(QNetworkProxy::NoProxy);
  idle_.start();
  socket_.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
}

void AdminCall::onConnected() {
  idle_.start();
  socket_.write(request_);
  // The socket has its own buffer by now, so a large body is not held twice.
  request_.clear();
}

void AdminCall::onReadyRead() {
  if (done_) return;
  idle_.start();
  received_ += socket_.readAll();
  // False means either that more bytes are needed or that parse() has already failed the call;
  // neither needs anything here.
  if (parse()) succeed();
}

void AdminCall::onDisconnected() {
  if (done_) return;
  received_ += socket_.readAll();
  if (parse()) return succeed();
  // An answer without a length ends with its connection.
  if (headRead_ && !chunked_ && !length_) {
    answer_.body = received_.mid(bodyStart_);
    return succeed();
  }
  // The answer was cut off: with "Content-Length: 100" and 80 bytes received, this is a failure
  // and not a short answer. If parse() has just failed the call itself, done_ keeps that first
  // failure.
  fail(QNetworkReply::RemoteHostClosedError,
       QCoreApplication::translate("QNetworkReply", "Connection closed"));
}

void AdminCall::onError(QAbstractSocket::SocketError error) {
  if (done_) return;
  switch (error) {
    // The peer's closing is reported as an error too, though it is the normal end of an answer
    // without a length. Whichever signal comes first settles the call, and the other finds done_
    // set.
    case QAbstractSocket::RemoteHostClosedError: return onDisconnected();
    case QAbstractSocket::ConnectionRefusedError:
      return fail(QNetworkReply::ConnectionRefusedError, socket_.errorString());
    case QAbstractSocket::SocketTimeoutError: return fail(QNetworkReply::TimeoutError, socket_.errorString());
    default: return fail(QNetworkReply::UnknownNetworkError, socket_.errorString());
  }
}

void AdminCall::onIdle() {
  // Not a cancellation: the engine did not answer.
  fail(QNetworkReply::TimeoutError, QStringLiteral("传输引擎没有响应。"));
}

// Can be called again after each arrival: an incomplete head is searched again from the start of
// received_, while headRead_ and bodyStart_ let later calls go straight to the body.
bool AdminCall::parse() {
  const auto protocolFailure = [this](const char* what) {
    fail(QNetworkReply::ProtocolFailure, QString::fromLatin1(what));
    return false;
  };
  while (!headRead_) {
    const qsizetype end = received_.indexOf("\r\n\r\n");
    if (end < 0) return received_.size() > maxHead ? protocolFailure("answer head too long") : false;
    const QList<QByteArray> lines = received_.left(end).split('\n');
    const QByteArray statusLine = lines.first().trimmed();
    const QList<QByteArray> parts = statusLine.split(' ');
    bool ok = false;
    // "HTTP/1.1 200 OK" gives parts[1] = "200"; the reason phrase is ignored. With fewer than two
    // parts ok stays false, so the test below does not reach parts[1].
    const int status = parts.size() >= 2 ? parts[1].toInt(&ok) : 0;
    if (!statusLine.startsWith("HTTP/1.") || !ok || parts[1].size() != 3)
      return protocolFailure("not an HTTP answer");
    if (status >= 100 && status < 200) {
      // An interim answer: the real one follows.
      received_.remove(0, end + 4);
      continue;
    }
    answer_.status = status;
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const QByteArray line = lines[i].trimmed();
      const qsizetype colon = line.indexOf(':');
      if (colon <= 0) return protocolFailure("malformed answer header");
      answer_.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    headRead_ = true;
    bodyStart_ = end + 4;
    // These answers have no body whatever their headers say, so the headers are not consulted and
    // the call completes at once.
    if (noBody_ || status == 204 || status == 304) {
      length_ = 0;
    } else {
      for (const auto& [name, value] : answer_.headers) {
        if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0 &&
            value.toLower().contains("chunked"))
          chunked_ = true;
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
          const qlonglong n = value.toLongLong(&ok);
          if (!ok || n < 0 || n > maxBody) return protocolFailure("bad answer length");
          length_ = n;
        }
      }
    }
    // Chunked framing overrides a stated length. Doing this after the loop makes the order of the
    // two headers irrelevant.
    if (chunked_) length_.reset();
  }
  if (chunked_) return parseChunks();
  if (length_) {
    if (received_.size() - bodyStart_ < *length_) return false;
    answer_.body = received_.mid(bodyStart_, *length_);
    return true;
  }
  if (received_.size() - bodyStart_ > maxBody) return protocolFailure("answer too long");
  return false;  // until the connection ends
}

AdminCall::~AdminCall() {
  // A socket that is still open signals its end when it is destroyed: that is no answer to give.
  done_ = true;
  QObject::disconnect(&socket_, nullptr, this, nullptr);
  // bytesWritten is connected straight to the timer, so disconnecting the socket from this object
  // does not cover it.
  QObject::disconnect(&socket_, nullptr, &idle_, nullptr);
}

// Moves each complete chunk into answer_.body and cuts it from received_, so bodyStart_ again
// points at a size line. For "5\r\nhello\r\n0\r\n\r\n" the first pass appends "hello" and removes
// 10 bytes; the second meets the 0 and ends. An incomplete chunk stays untouched for the next
// call.
bool AdminCall::parseChunks() {
  for (;;) {
    const qsizetype lineEnd = received_.indexOf("\r\n", bodyStart_);
    if (lineEnd < 0) return false;
    QByteArray size = received_.mid(bodyStart_, lineEnd - bodyStart_);
    // Sizes are hexadecimal and may carry an extension: "1A;x=1" is a chunk of 26 bytes.
    if (const qsizetype extension = size.indexOf(';'); extension >= 0) size.truncate(extension);
    bool ok = false;
    const qlonglong n = size.trimmed().toLongLong(&ok, 16);
    // Checked against the sum so far and before the data arrives, so many small chunks cannot pass
    // the limit together.
    if (!ok || n < 0 || answer_.body.size() + n > maxBody) {
      fail(QNetworkReply::ProtocolFailure, QStringLiteral("bad chunk"));
      return false;
    }
    if (n == 0) {
      // The last chunk, then optional trailers and an empty line.
      const qsizetype trailerStart = lineEnd + 2;
      if (received_.size() >= trailerStart + 2 && received_.mid(trailerStart, 2) == "\r\n") return true;
      return received_.indexOf("\r\n\r\n", lineEnd) >= 0;
    }
    if (received_.size() < lineEnd + 2 + n + 2) return false;
    answer_.body += received_.mid(lineEnd + 2, n);
    // Consumed chunks are dropped, so a long answer is not scanned again and again.
    received_.remove(bodyStart_, lineEnd + 2 + n + 2 - bodyStart_);
  }
}

void AdminCall::succeed() {
  if (done_) return;
  // Set before abort(), which can emit disconnected at once and re-enter onDisconnected().
  done_ = true;
  idle_.stop();
  socket_.abort();
  emit finished();
}

void AdminCall::fail(int code, const QString& description) {
  if (done_) return;
  done_ = true;
  // Stored for the receiver of finished() to rethrow, not thrown through Qt's signal delivery.
  // answer_ may already hold a status and headers, so failure() has to be looked at first.
  failure_ = std::make_exception_ptr(TransportError(code, description));
  idle_.stop();
  socket_.abort();
  emit finished();
}
