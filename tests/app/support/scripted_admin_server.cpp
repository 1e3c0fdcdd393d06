/*
 * Collects the bytes of each connection until a whole request is there, records it, then picks an
 * answer from the table by method and path. That answer is sent at once, held until its gate
 * opens, or never sent. Each reply closes its connection, so a client connects anew for its next
 * request.
 */
#include "tests/app/support/scripted_admin_server.hpp"

#include <QHostAddress>

std::optional<QByteArray> ScriptedAdminServer::Request::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers)
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  return std::nullopt;
}

ScriptedAdminServer::ScriptedAdminServer(QObject* parent) : QObject(parent) {
  connect(&server_, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
      connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      // Buffers are keyed by socket address, so a later socket at the same address must not
      // inherit leftover bytes.
      connect(socket, &QObject::destroyed, this, [this, socket] { buffers_.remove(socket); });
    }
  });
  if (!server_.listen(QHostAddress::LocalHost, 0)) qFatal("scripted admin server: cannot listen");
}

void ScriptedAdminServer::script(const QByteArray& method, const QByteArray& path, Answer answer) {
  table_[method + ' ' + path].append(std::move(answer));
}

void ScriptedAdminServer::json(const QByteArray& method, const QByteArray& path, const QByteArray& body,
                               QList<std::pair<QByteArray, QByteArray>> headers) {
  Answer a;
  a.body = body;
  a.headers = std::move(headers);
  a.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "application/json"));
  script(method, path, std::move(a));
}

void ScriptedAdminServer::open(const QString& gate) {
  // The list is emptied first because answers waiting on other gates are put back, in their old
  // order. An answer whose socket is gone is dropped when its gate opens.
  auto held = std::move(held_);
  held_.clear();
  for (auto& [socket, answer] : held) {
    if (answer.gate == gate) {
      if (socket) {
        answer.gate.clear();
        respond(socket, answer);
      }
    } else {
      held_.append({socket, answer});
    }
  }
}

QList<ScriptedAdminServer::Request> ScriptedAdminServer::requestsTo(const QByteArray& path) const {
  QList<Request> out;
  for (const Request& r : requests_)
    if (r.path == path) out.append(r);
  return out;
}

void ScriptedAdminServer::readFrom(QTcpSocket* socket) {
  QByteArray& buffer = buffers_[socket];
  buffer += socket->readAll();
  const qsizetype end = buffer.indexOf("\r\n\r\n");
  if (end < 0) return;
  const QList<QByteArray> lines = buffer.left(end).split('\n');
  Request request;
  const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
  request.method = first.value(0);
  request.path = first.value(1);
  qsizetype length = 0;
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const qsizetype colon = lines[i].indexOf(':');
    if (colon < 0) continue;
    const QByteArray name = lines[i].left(colon).trimmed(), value = lines[i].mid(colon + 1).trimmed();
    request.headers.append({name, value});
    if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) length = value.toLongLong();
  }
  // The body starts 4 bytes after the head. With the head ending at 50 and a length of 10, this
  // waits for 64 bytes; the next readyRead parses again from the start.
  if (buffer.size() < end + 4 + length) return;
  request.body = buffer.mid(end + 4, length);
  buffer.clear();
  requests_.append(request);

  QList<Answer>& queue = table_[request.method + ' ' + request.path];
  Answer answer;
  if (queue.isEmpty()) {
    answer.status = 404;
    answer.body = "404 page not found\n";
  } else {
    // Scripting A then B gives A, B, B. Adding C after that gives B once more before C.
    answer = queue.size() > 1 ? queue.takeFirst() : queue.first();
  }
  // The request is recorded and its answer chosen by now, so a directly connected slot that
  // scripts this route changes later requests only.
  emit requestReceived();
  if (answer.silent) return;
  if (!answer.gate.isEmpty()) {
    held_.append({socket, answer});
    return;
  }
  respond(socket, answer);
}

void ScriptedAdminServer::respond(QTcpSocket* socket, const Answer& answer) {
  QByteArray out = "HTTP/1.1 " + QByteArray::number(answer.status) + " Scripted\r\n";
  for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
  // These two statuses carry no body in HTTP, so both length and body are left out.
  if (answer.status != 204 && answer.status != 304)
    out += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (answer.status != 204 && answer.status != 304) out += answer.body;
  socket->write(out);
  socket->disconnectFromHost();
}
