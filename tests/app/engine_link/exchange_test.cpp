/*
 * Sends admin requests from an Engine to a scripted server on the loopback address and checks both
 * what arrives there and what comes back. A test scripts its answers first, then gives the engine
 * a start-up report that names the server's port, so no engine process is involved. Most checks go
 * through one helper that turns a decoded value or a thrown exception into a short string, so that
 * success and failure compare alike. The later tests pass caught exceptions to describeFailure()
 * and compare the text meant for the user.
 */
#include "app/engine_link/engine.hpp"

#include "platform/platform_error.hpp"
#include "tests/app/support/engine_test_access.hpp"
#include "tests/app/support/scripted_admin_server.hpp"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QNetworkReply>
#include <QTcpServer>
#include <QtTest>
#include "tests/app/support/run_sync.hpp"

// The admin request function against a scripted loopback server: what is sent, how answers and
// failures become values or errors, and the time-outs.
using StringMap = QMap<QString, QString>;
// QtTest stores data columns as QVariant, so the exception_ptr column further down needs its type
// declared to Qt. The macro has to stand at global scope and before that use.
Q_DECLARE_METATYPE(std::exception_ptr)

class ExchangeTest : public QObject {
  Q_OBJECT

  static Startup startupFor(quint16 port) {
    // Just the admin port and the token "tok" matter to these tests; the token comes back as
    // "Bearer tok" in the recorded requests. The pin and the ports 1 and 2 are filler.
    return Startup{QStringLiteral("pin"), 1, 2, port, QStringLiteral("tok")};
  }

  // Runs one request and describes its outcome: "value:<text>", "none", or "<kind>:<text>".
  template <typename T, typename Show>
  static QString outcome(Engine& engine, const QByteArray& method, const QByteArray& path, Show show,
                         std::optional<QByteArray> body = std::nullopt) {
    // Exceptions of the three kinds become text, so a data row can expect a failure as easily as a
    // value. Any other exception leaves the helper and fails the test. The response that comes
    // with the value, answer.second, is dropped here; a test that needs the status or headers
    // calls exchange() itself.
    try {
      auto answer = runSync(engine.exchange<T>(QString::fromLatin1(method), QString::fromLatin1(path), body));
      return show(answer.first);
    } catch (const OstraneError& e) {
      return QStringLiteral("error:") + e.error;
    } catch (const DecodeError&) {
      return QStringLiteral("undecodable");
    } catch (const TransportError& e) {
      // A time-out is told apart from the other network failures by its own text.
      if (e.code == QNetworkReply::TimeoutError) return QStringLiteral("timeout:") + e.description;
      return QStringLiteral("transport");
    }
  }

  static QString showMap(const StringMap& m) {
    QStringList parts;
    // QMap iterates in key order, so the text does not depend on the order of the keys in the
    // answer.
    for (auto it = m.begin(); it != m.end(); ++it) parts.append(it.key() + QLatin1Char('=') + it.value());
    return QStringLiteral("value:{") + parts.join(QLatin1Char(',')) + QLatin1Char('}');
  }
  static QString showOptionalMap(const std::optional<StringMap>& m) {
    return m ? showMap(*m) : QStringLiteral("none");
  }

 private slots:
  void beforeTheStartupReportNothingIsSent() {
    ScriptedAdminServer server;
    Engine engine;
    // An engine without a start-up report and, below, one whose report gives the admin port as -1
    // are treated alike: the request ends with a readable error before any connection is tried.
    QCOMPARE((outcome<StringMap>(engine, "GET", "/admin/finder-cache", showMap)),
             QStringLiteral("error:传输引擎尚未启动"));
    EngineTestAccess::setStartup(engine, Startup{QString(), 0, 0, -1, QStringLiteral("t")});
    QCOMPARE((outcome<StringMap>(engine, "GET", "/admin/finder-cache", showMap)),
             QStringLiteral("error:传输引擎尚未启动"));
    QVERIFY(server.requests().isEmpty());
  }

  void answers_data() {
    QTest::addColumn<bool>("optional");  // read as an optional map
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("expected");
    // A JSON null is a legitimate "nothing" when the caller asks for an optional, and a decoding
    // failure when it asks for a map. An empty body is no JSON at all, so it fails for both, as
    // the next rows show.
    QTest::newRow("null, optional") << true << 200 << QByteArray("null") << "none";
    QTest::newRow("null, required") << false << 200 << QByteArray("null") << "undecodable";
    QTest::newRow("empty 200, optional") << true << 200 << QByteArray() << "undecodable";
    QTest::newRow("empty 200, required") << false << 200 << QByteArray() << "undecodable";
    QTest::newRow("{} is an empty map") << false << 200 << QByteArray("{}") << "value:{}";
    QTest::newRow("a folder") << true << 200 << QByteArray(R"({"folder":"/x"})") << "value:{folder=/x}";
    // With status 200 the body is decoded as the requested type and an "error" key has no special
    // meaning. It is looked at for the other statuses alone.
    QTest::newRow("an error body with 200 is an answer")
        << false << 200 << QByteArray(R"({"error":"x"})") << "value:{error=x}";
    // For a status other than 200, a JSON body with a string under "error" supplies the message.
    // With no body, plain text or an "error" that is not a string, the general sentence is used,
    // as in the rows with 401, 404 and 400.
    QTest::newRow("401 without body") << false << 401 << QByteArray() << "error:无法与传输引擎通信";
    QTest::newRow("409 with the engine's text")
        << false << 409 << QByteArray(R"({"error":"任务已变更，请刷新后继续"})")
        << "error:任务已变更，请刷新后继续";
    QTest::newRow("500 with the engine's text")
        << true << 500 << QByteArray(R"({"error":"文件已暂停"})") << "error:文件已暂停";
    // Other success codes count as failures too: 204 does not pass for an absent optional, nor 201
    // with "{}" for an empty map.
    QTest::newRow("204") << true << 204 << QByteArray() << "error:无法与传输引擎通信";
    QTest::newRow("201 with a body") << false << 201 << QByteArray("{}") << "error:无法与传输引擎通信";
    QTest::newRow("plain-text 404") << false << 404 << QByteArray("404 page not found\n")
                                    << "error:无法与传输引擎通信";
    QTest::newRow("error key of another type")
        << false << 400 << QByteArray(R"({"error":3})") << "error:无法与传输引擎通信";
  }
  void answers() {
    QFETCH(bool, optional);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, expected);
    ScriptedAdminServer server;
    server.script("GET", "/admin/finder-cache", {status, body, {}, {}, false});
    Engine engine;
    EngineTestAccess::setStartup(engine, startupFor(server.port()));
    // The type to decode is a template argument and cannot come from the data row, so the flag
    // chooses between two instantiations.
    const QString got =
        optional ? outcome<std::optional<StringMap>>(engine, "GET", "/admin/finder-cache", showOptionalMap)
                 : outcome<StringMap>(engine, "GET", "/admin/finder-cache", showMap);
    QCOMPARE(got, expected);
  }

  void redirectsAreNotFollowed() {
    ScriptedAdminServer server;
    server.script("POST", "/admin/ticket",
                  {301,
                   QByteArray(),
                   {{"Location", "http://127.0.0.1:" + QByteArray::number(server.port()) + "/elsewhere"}},
                   {},
                   false});
    // The target would answer with a valid ticket. Had the redirect been followed, the outcome
    // would read "ticket" and the server would have counted two requests, so both checks below
    // would fail.
    server.json("POST", "/elsewhere", R"({"generation":1,"ticket":"t","expires":1})");
    Engine engine;
    EngineTestAccess::setStartup(engine, startupFor(server.port()));
    QCOMPARE(outcome<Ticket>(engine, "POST", "/admin/ticket",
                             [](const Ticket&) { return QStringLiteral("ticket"); }),
             QStringLiteral("error:无法与传输引擎通信"));
    QCOMPARE(server.requests().size(), 1);
  }

  void datesFollowTheStrictRule() {
    ScriptedAdminServer server;
    // The %1 is filled in on a copy for each path, so the two answers differ in the date alone.
    const QByteArray task =
        R"([{"id":"t","device":"d","direction":"incoming","name":"n","size":1,"offset":0,"complete":false,"created":"%1"}])";
    server.json("POST", "/good", QByteArray(task).replace("%1", "2026-03-01T12:00:00.123456789+08:00"));
    server.json("POST", "/bad", QByteArray(task).replace("%1", "2026-03-01 12:00:00Z"));
    Engine engine;
    EngineTestAccess::setStartup(engine, startupFor(server.port()));
    const auto created = [](const QList<Transfer>& l) {
      return l.first().created.toString(Qt::ISODateWithMs);
    };
    // 12:00 at +08:00 is 04:00 UTC, and of the nine fractional digits three remain, as QDateTime
    // counts in milliseconds. The final Z shows that the time is held as UTC.
    QCOMPARE(outcome<QList<Transfer>>(engine, "POST", "/good", created),
             QStringLiteral("2026-03-01T04:00:00.123Z"));
    // A space in place of the "T" is enough to refuse the date, and with it the whole list. The
    // outcome begins with "error:" and is not "undecodable", so a bad date is reported with a text
    // of its own and not as a general decoding failure.
    QCOMPARE(outcome<QList<Transfer>>(engine, "POST", "/bad", created),
             QStringLiteral("error:传输记录时间无效"));
  }

  void requestsCarryTheTokenAndTheirBody() {
    ScriptedAdminServer server;
    server.json("PUT", "/admin/finder-cache", R"({"folder":"/a"})");
    server.json("POST", "/admin/forget/abc", "{}");
    server.json("GET", "/admin/state?x=1", R"({"devices":[]})");
    Engine engine;
    EngineTestAccess::setStartup(engine, startupFor(server.port()));
    // The order of the keys is part of the check: owner stays before method, where QJsonObject
    // would sort them the other way round. The null QString has to be written as "" and not as
    // null.
    const QByteArray body = orderedJsonObject(
        {{QStringLiteral("owner"), QString()}, {QStringLiteral("method"), QStringLiteral("GET")}});
    QCOMPARE(outcome<StringMap>(engine, "PUT", "/admin/finder-cache", showMap, body),
             QStringLiteral("value:{folder=/a}"));
    QCOMPARE(outcome<StringMap>(engine, "POST", "/admin/forget/abc", showMap), QStringLiteral("value:{}"));
    QList<std::pair<QByteArray, QByteArray>> extra{{"X-Ostrane-Tasks", "r7"}};
    // Called directly because outcome() would drop the response, whose status and headers are
    // checked next. The extra header must arrive beside the Authorization header and not replace
    // it.
    auto state = runSync(engine.exchange<Overview>(QStringLiteral("GET"), QStringLiteral("/admin/state?x=1"),
                                                   std::nullopt, extra));
    QCOMPARE(state.first.devices.size(), 0);
    QCOMPARE(state.second.status, 200);
    QCOMPARE(state.second.header("content-type"), std::optional<QByteArray>("application/json"));

    const auto& requests = server.requests();
    QCOMPARE(requests.size(), 3);
    QCOMPARE(requests[0].method, QByteArray("PUT"));
    QCOMPARE(requests[0].header("Authorization"), std::optional<QByteArray>("Bearer tok"));
    QCOMPARE(requests[0].header("Content-Type"), std::optional<QByteArray>("application/json"));
    QCOMPARE(requests[0].body, QByteArray(R"({"owner":"","method":"GET"})"));
    QCOMPARE(requests[1].method, QByteArray("POST"));
    // A request without a body must not announce a content type either.
    QVERIFY(!requests[1].header("Content-Type"));
    QVERIFY(requests[1].body.isEmpty());
    QCOMPARE(requests[2].header("X-Ostrane-Tasks"), std::optional<QByteArray>("r7"));
    QCOMPARE(requests[2].header("Authorization"), std::optional<QByteArray>("Bearer tok"));
  }

  void aClosedPortIsATransportFailure() {
    // Listening on port 0 lets the system choose a free port. Once the listener is closed, a
    // connection to that port is refused at once, so the failure is one of the network and no
    // time-out.
    QTcpServer reserve;
    QVERIFY(reserve.listen(QHostAddress::LocalHost, 0));
    const quint16 port = reserve.serverPort();
    reserve.close();
    Engine engine;
    EngineTestAccess::setStartup(engine, startupFor(port));
    QCOMPARE((outcome<StringMap>(engine, "GET", "/admin/finder-cache", showMap)),
             QStringLiteral("transport"));
  }

  // What the windows show for a failure of the link: a Chinese sentence of what failed, then Qt's
  // or the decoder's own description.
  void failuresShownBehindAChineseSentence_data() {
    QTest::addColumn<bool>("closedPort");
    QTest::addColumn<QString>("lead");
    QTest::newRow("closed port") << true << QStringLiteral("与传输引擎的连接失败。");
    QTest::newRow("answer that does not decode") << false << QStringLiteral("传输引擎的回答无法读取。");
  }
  void failuresShownBehindAChineseSentence() {
    QFETCH(bool, closedPort);
    QFETCH(QString, lead);
    ScriptedAdminServer server;
    // The array is never closed, so decoding fails although the status is 200. In the closed-port
    // row this answer is scripted but not reached.
    server.script("GET", "/admin/finder-cache", {200, QByteArray("[1"), {}, {}, false});
    quint16 port = server.port();
    if (closedPort) {
      // The listener lives in this block alone; its destructor closes the port before the request
      // is made.
      QTcpServer reserve;
      QVERIFY(reserve.listen(QHostAddress::LocalHost, 0));
      port = reserve.serverPort();
    }
    Engine engine;
    EngineTestAccess::setStartup(engine, startupFor(port));
    std::exception_ptr failure;
    try {
      runSync(engine.exchange<StringMap>(QStringLiteral("GET"), QStringLiteral("/admin/finder-cache")));
    } catch (...) {
      // The exception is kept as a pointer because describeFailure() takes it in that form, after
      // the catch block has ended. If nothing was thrown the pointer stays null and the next check
      // fails.
      failure = std::current_exception();
    }
    QVERIFY(failure);
    const QString shown = describeFailure(failure);
    // A text longer than the lead proves that some description follows it, without fixing wording
    // that belongs to Qt or the decoder.
    QVERIFY2(shown.startsWith(lead) && shown.size() > lead.size(), qPrintable(shown));
  }

  // Failures from elsewhere that reach the same windows: the app's and the platform's own texts as
  // they are, anything else (the system's or the library's words alone) behind a Chinese sentence.
  void otherFailuresShownBehindASentence_data() {
    QTest::addColumn<std::exception_ptr>("failure");
    QTest::addColumn<QString>("shown");
    QTest::newRow("the app's text") << std::make_exception_ptr(
                                           OstraneError(QStringLiteral("传输引擎尚未启动")))
                                    << QStringLiteral("传输引擎尚未启动");
    QTest::newRow("the platform's text")
        << std::make_exception_ptr(ostrane::platform::PlatformError(QStringLiteral("没有可用的文件管理器。")))
        << QStringLiteral("没有可用的文件管理器。");
    QTest::newRow("out of memory") << std::make_exception_ptr(std::bad_alloc())
                                   << QStringLiteral("操作未完成。std::bad_alloc");
    // The wording for EACCES comes from the C library, so the expected text is built from the same
    // exception object and not written out.
    const std::system_error denied(EACCES, std::generic_category());
    QTest::newRow("system error") << std::make_exception_ptr(denied)
                                  << QStringLiteral("操作未完成。") + QString::fromUtf8(denied.what());
  }
  void otherFailuresShownBehindASentence() {
    QFETCH(std::exception_ptr, failure);
    QFETCH(QString, shown);
    QCOMPARE(describeFailure(failure), shown);
  }

  // Without a body a request gives up after 5 s, saying that the engine does not answer (not that
  // the request was cancelled); with one it is still waiting then.
  void timeOutsDependOnTheBody() {
    // Held by pointer so that the server can be destroyed in the middle of the test, which is how
    // the second request is brought to an end.
    auto server = std::make_unique<ScriptedAdminServer>();
    ScriptedAdminServer::Answer silent;
    silent.silent = true;
    server->script("GET", "/admin/state", silent);
    server->script("POST", "/admin/offer-batch", silent);
    Engine engine;
    EngineTestAccess::setStartup(engine, startupFor(server->port()));

    QElapsedTimer clock;
    clock.start();
    QCOMPARE((outcome<Overview>(engine, "GET", "/admin/state",
                                [](const Overview&) { return QStringLiteral("state"); })),
             QStringLiteral("timeout:传输引擎没有响应。"));
    // The lower bound shows that the request really waited and did not fail at once; the upper one
    // leaves a slow machine room beyond the 5 s.
    QVERIFY2(clock.elapsed() >= 4'500 && clock.elapsed() < 9'000,
             qPrintable(QString::number(clock.elapsed())));

    bool finished = false;
    // The coroutine runs up to its first wait as soon as it is called, so the request is under way
    // while the test goes on. It reaches its captures through the lambda object, which must
    // therefore outlive it. All exceptions are swallowed, as the test asks when the request ends
    // and not how.
    auto offer = [&]() -> QCoro::Task<> {
      try {
        co_await engine.exchange<QList<Transfer>>(QStringLiteral("POST"),
                                                  QStringLiteral("/admin/offer-batch"),
                                                  QByteArray(R"({"device":"d","paths":[]})"));
      } catch (...) {
      }
      finished = true;
    };
    auto running = offer();
    // One second past the limit for requests without a body, so a request wrongly given that limit
    // would have finished by now.
    QTest::qWait(6'000);
    QVERIFY(!finished);
    server.reset();  // closes the connection
    // Waiting here also lets the coroutine end before the locals it refers to go out of scope.
    QTRY_VERIFY(finished);
  }
};

QTEST_GUILESS_MAIN(ExchangeTest)
#include "exchange_test.moc"
