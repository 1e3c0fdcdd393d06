#pragma once
// One plain HTTP/1.1 request to the engine's loopback admin port, run on the calling (main) thread.
// Qt's network access manager would hand every request to a thread of its own and back, waking both
// threads several times a second for the state poll alone.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTcpSocket>
#include <QTimer>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

using HeaderList = QList<std::pair<QByteArray, QByteArray>>;

struct AdminAnswer {
  int status = 0;
  HeaderList headers;
  QByteArray body;
};

// A fresh connection per request, closed when the answer is complete ("Connection: close"): no
// connection is kept idle, so none is closed by the engine while the app sleeps. `finished` comes
// once, with the answer or with `failure` set (a TransportError).
class AdminCall : public QObject {
  Q_OBJECT

 public:
  // The limits: an answer's head and its body.
  static constexpr qsizetype maxHead = 64 * 1024;
  static constexpr qsizetype maxBody = 512 * 1024 * 1024;

  AdminCall(quint16 port, QByteArray method, QByteArray target, const HeaderList& headers,
            const std::optional<QByteArray>& body, std::chrono::milliseconds idleLimit,
            QObject* parent = nullptr);
  ~AdminCall() override;

  bool done() const { return done_; }
  const AdminAnswer& answer() const { return answer_; }
  std::exception_ptr failure() const { return failure_; }

 signals:
  void finished();

 private:
  void onConnected();
  void onReadyRead();
  void onDisconnected();
  void onError(QAbstractSocket::SocketError error);
  void onIdle();
  // Parses what has arrived; true once the answer is complete.
  bool parse();
  bool parseChunks();
  void succeed();
  void fail(int code, const QString& description);

  // The timer outlives the socket, whose end may still signal while the call is destroyed.
  QTimer idle_;
  QTcpSocket socket_;
  QByteArray request_;
  QByteArray received_;
  AdminAnswer answer_;
  std::exception_ptr failure_;
  bool done_ = false;
  bool headRead_ = false;
  bool chunked_ = false;
  bool noBody_ = false;
  std::optional<qsizetype> length_;
  qsizetype bodyStart_ = 0;
};
