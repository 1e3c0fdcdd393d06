// The admin request on the main thread against a raw server: how answers are framed (length,
// chunks, end of connection), answers cut short or malformed, and the bytes of the request.

#include "app/engine_link/admin_call.hpp"
#include "app/engine_link/errors.hpp"

#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

using namespace std::chrono_literals;

namespace {

// Answers the first connection with these pieces, written one by one as the client reads, then
// closes it or keeps it open. Records what the client sent.
class RawServer : public QObject {
 public:
  // Listens on the loopback address at a port that the system picks, so tests do not compete for a
  // fixed one. Answering starts only once the blank line that ends the request head has arrived.
  RawServer(QList<QByteArray> pieces, bool close) : pieces_(std::move(pieces)), close_(close) {
    server_.listen(QHostAddress::LocalHost);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      peer_ = server_.nextPendingConnection();
      connect(peer_, &QTcpSocket::readyRead, this, [this] {
        received += peer_->readAll();
        // More bytes, such as a request body, can arrive after the head. They are still recorded,
        // but started_ keeps them from starting a second chain of writes.
        if (!received.contains("\r\n\r\n") || started_) return;
        started_ = true;
        writeNext();
      });
    });
  }
  quint16 port() const { return server_.serverPort(); }
  QByteArray received;

 private:
  // Sends one piece and schedules itself for the next. Once the list is empty it closes the
  // connection or leaves it open, so an empty list means either an immediate close or silence.
  void writeNext() {
    if (!peer_) return;
    if (pieces_.isEmpty()) {
      if (close_) peer_->disconnectFromHost();
      return;
    }
    peer_->write(pieces_.takeFirst());
    // Hands the bytes to the system now instead of when control returns to the event loop.
    peer_->flush();
    // Apart, so that the client sees each piece in a read of its own.
    QTimer::singleShot(20, this, [this] { writeNext(); });
  }

  QTcpServer server_;
  QPointer<QTcpSocket> peer_;
  QList<QByteArray> pieces_;
  bool close_;
  bool started_ = false;
};

// "<status>:<body>" or "transport".
QString outcome(AdminCall& call) {
  // A call that has already ended will not emit finished again, and a spy attached now would wait
  // in vain.
  if (!call.done()) {
    QSignalSpy finished(&call, &AdminCall::finished);
    // Longer than the time limits of the calls below, at most 10 s, so a call reaches its own
    // limit first.
    if (!finished.wait(20'000)) return QStringLiteral("no end");
  }
  if (call.failure()) {
    try {
      // Rethrown to learn its type. An exception other than TransportError leaves this function,
      // so it cannot pass for a transport failure.
      std::rethrow_exception(call.failure());
    } catch (const TransportError&) {
      return QStringLiteral("transport");
    }
  }
  return QString::number(call.answer().status) + QLatin1Char(':') + QString::fromUtf8(call.answer().body);
}

}  // namespace

class AdminCallTest : public QObject {
  Q_OBJECT

 private slots:
  // In the rows that expect a status and keep the connection open, the client has to find the end
  // of the body from the framing alone. If it waited for the connection to end, its time limit
  // would turn the answer into "transport".
  void framing_data() {
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<bool>("close");
    QTest::addColumn<QString>("expected");
    QTest::newRow("length, body in two pieces")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", "hello", " world"} << false
        << "200:hello world";
    // The sizes 5 and 6 cover "hello" and " world". The extension after the first size and the
    // trailer line after the zero chunk must not reach the body.
    QTest::newRow("chunks with an extension and a trailer")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n",
                             "6\r\n world\r\n", "0\r\nX-End: 1\r\n\r\n"}
        << false << "200:hello world";
    // Obeying the length of 3 would give the raw bytes of the first chunk line, "2" and its line
    // end, as the body instead of "ok".
    QTest::newRow("chunked wins over a length")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
                             "2\r\nok\r\n0\r\n\r\n"}
        << false << "200:ok";
    QTest::newRow("no length: the body ends with the connection")
        << QList<QByteArray>{"HTTP/1.0 200 OK\r\n\r\n{\"a\":", "1}"} << true << "200:{\"a\":1}";
    // The 100 head must be passed over and the next head read as the real answer. A 409 is an
    // answer with a status, not a failure of the transport.
    QTest::newRow("an interim answer first")
        << QList<QByteArray>{"HTTP/1.1 100 Continue\r\n\r\n",
                             "HTTP/1.1 409 Conflict\r\nContent-Length: 2\r\n\r\nno"}
        << false << "409:no";
    // With neither length nor chunks the body would last until the connection ends, which never
    // happens here; the status alone says that there is none.
    QTest::newRow("204 has no body, whatever stays open")
        << QList<QByteArray>{"HTTP/1.1 204 No Content\r\n\r\n"} << false << "204:";
    // Three of ten promised bytes arrive, so the close is a failure here, although it is the
    // regular end of a body without a length.
    QTest::newRow("closed in the middle of the body")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"} << true << "transport";
    QTest::newRow("closed in the middle of the chunks")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"} << true
        << "transport";
    QTest::newRow("closed before any answer") << QList<QByteArray>{} << true << "transport";
    QTest::newRow("not HTTP") << QList<QByteArray>{"SSH-2.0-x\r\n\r\n"} << false << "transport";
    QTest::newRow("a bad length") << QList<QByteArray>{"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"}
                                  << false << "transport";
    QTest::newRow("a bad chunk size")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"} << false
        << "transport";
    // The status line adds 17 bytes to maxHead, so the head passes the limit without a blank line
    // ever ending it.
    QTest::newRow("a head without end past the limit")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\n" + QByteArray(AdminCall::maxHead, 'x')} << false
        << "transport";
  }
  void framing() {
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(bool, close);
    QFETCH(QString, expected);
    // Declared before the call, which needs its port, and therefore destroyed after it.
    RawServer server(pieces, close);
    AdminCall call(server.port(), "GET", "/admin/state", {}, std::nullopt, 10s);
    QCOMPARE(outcome(call), expected);
  }

  void requestBytes() {
    RawServer server({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, false);
    AdminCall call(server.port(), "POST", "/admin/ticket?x=1", {{"Authorization", "Bearer t"}},
                   QByteArray("{}"), 10s);
    QCOMPARE(outcome(call), QStringLiteral("200:"));
    // Compared byte for byte, so the order counts too: Host and Connection come first, then the
    // caller's headers, then the length of the body, 2 for "{}".
    QCOMPARE(server.received,
             QByteArray("POST /admin/ticket?x=1 HTTP/1.1\r\nHost: 127.0.0.1:") +
                 QByteArray::number(server.port()) +
                 "\r\nConnection: close\r\nAuthorization: Bearer t\r\nContent-Length: 2\r\n\r\n{}");
  }

  void silenceEndsTheRequest() {
    // With no pieces and no close the server takes the request and stays silent, so only the 300
    // ms limit can end the call.
    RawServer server({}, false);
    AdminCall call(server.port(), "GET", "/admin/state", {}, std::nullopt, 300ms);
    QCOMPARE(outcome(call), QStringLiteral("transport"));
  }
};

QTEST_GUILESS_MAIN(AdminCallTest)
#include "admin_call_test.moc"
