#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

#include <optional>
#include <utility>

// A loopback HTTP server that answers admin requests from a table and records every request.
// Answers for one route are used in order; the last one repeats. An answer with a gate is held
// until the test opens that gate, so tests can choose the order in which answers arrive.
class ScriptedAdminServer : public QObject {
  Q_OBJECT

 public:
  struct Answer {
    int status = 200;
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QString gate;         // held until open(gate)
    bool silent = false;  // never answers (the client's time-out decides)
  };
  struct Request {
    QByteArray method;
    QByteArray path;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    std::optional<QByteArray> header(const QByteArray& name) const;
  };

  explicit ScriptedAdminServer(QObject* parent = nullptr);
  quint16 port() const { return server_.serverPort(); }

  // Answers `method path` (the path with its query) with `answer`, after the answers already queued.
  void script(const QByteArray& method, const QByteArray& path, Answer answer);
  // Shorthand: a 200 answer with a JSON body and optional headers.
  void json(const QByteArray& method, const QByteArray& path, const QByteArray& body,
            QList<std::pair<QByteArray, QByteArray>> headers = {});
  void open(const QString& gate);

  const QList<Request>& requests() const { return requests_; }
  QList<Request> requestsTo(const QByteArray& path) const;
  void clearRequests() { requests_.clear(); }

 signals:
  void requestReceived();

 private:
  void readFrom(QTcpSocket* socket);
  void respond(QTcpSocket* socket, const Answer& answer);

  QTcpServer server_;
  QHash<QByteArray, QList<Answer>> table_;
  QList<Request> requests_;
  QHash<QTcpSocket*, QByteArray> buffers_;
  QList<std::pair<QPointer<QTcpSocket>, Answer>> held_;
};
