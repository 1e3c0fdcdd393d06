/*
 * Sends one command at a time from an Engine to a scripted server and checks what the engine makes
 * of the reply. Each data row gets a server, an engine and a process of its own, joined before the
 * test runs. The reply has to be scripted before the command is sent. The command then runs to its
 * end, and the results are read from the engine's error and from the requests that the server
 * recorded.
 */
#include "app/engine_link/engine.hpp"

#include "tests/app/support/engine_test_access.hpp"
#include "tests/app/support/run_sync.hpp"
#include "tests/app/support/scripted_admin_server.hpp"

#include <QProcess>
#include <QtTest>

// Forgetting a phone and offering files against a scripted engine: their answers are decoded like
// every other, so a 200 that does not decode is a failure in the error line; a forget that failed
// polls no more, an offer polls in every case.
class CommandAnswersTest : public QObject {
  Q_OBJECT

  std::unique_ptr<ScriptedAdminServer> server_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<QProcess> process_;

 private slots:
  void init() {
    server_ = std::make_unique<ScriptedAdminServer>();
    // Scripted before the engine is joined to the server, so that a poll finds a valid, empty
    // device list and adds no error of its own.
    server_->json("GET", "/admin/state", R"({"devices":[]})");
    engine_ = std::make_unique<Engine>();
    process_ = std::make_unique<QProcess>();
    QVERIFY(EngineTestAccess::startStandIn(*engine_, *process_, server_->port()));
  }
  void cleanup() {
    EngineTestAccess::endStandIn(*engine_, *process_);
    engine_.reset();
    server_.reset();
    process_.reset();
  }

  // The two routes expect opposite shapes: "{}" is good for a forget and bad for an offer, while
  // "[]" is the reverse.
  void answers_data() {
    QTest::addColumn<QByteArray>("route");  // "forget" or "offer"
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("fails");
    const QByteArray task =
        R"({"id":"t","device":"d","direction":"outgoing","name":"a","size":1,"offset":0,"complete":false,)"
        R"("created":"2026-03-01T12:00:00Z","sha256":"x"})";
    QTest::newRow("forget, {}") << QByteArray("forget") << QByteArray("{}") << false;
    QTest::newRow("forget, a list") << QByteArray("forget") << QByteArray("[]") << true;
    QTest::newRow("forget, plain text") << QByteArray("forget") << QByteArray("ok\n") << true;
    // An object as expected, but with a value of the wrong type, so the values inside the map are
    // checked and not just its outer shape.
    QTest::newRow("forget, a number in the map") << QByteArray("forget") << QByteArray(R"({"a":1})") << true;
    QTest::newRow("offer, no tasks") << QByteArray("offer") << QByteArray("[]") << false;
    QTest::newRow("offer, one task") << QByteArray("offer") << "[" + task + "]" << false;
    QTest::newRow("offer, an object") << QByteArray("offer") << QByteArray("{}") << true;
    QTest::newRow("offer, a task without its date")
        << QByteArray("offer") << QByteArray(R"([{"id":"t","device":"d"}])") << true;
  }
  void answers() {
    QFETCH(QByteArray, route);
    QFETCH(QByteArray, body);
    QFETCH(bool, fails);
    const QString id = QStringLiteral("0123456789abcdef0123456789abcdef");
    if (route == "forget") {
      server_->json("POST", "/admin/forget/" + id.toLatin1(), body);
      runSync(engine_->forget(id));
    } else {
      server_->json("POST", "/admin/offer-batch", body);
      // offer() takes only paths, so the phone has to be chosen through the selection beforehand.
      engine_->setSelection(id);
      runSync(engine_->offer({QStringLiteral("/tmp/a")}));
      // Staging must be over in the failing rows as well.
      QVERIFY(!engine_->staging());
    }
    // Exactly one request, so an answer that does not decode is not asked for again.
    QCOMPARE(server_->requestsTo(route == "forget" ? "/admin/forget/" + id.toLatin1() : "/admin/offer-batch")
                 .size(),
             1);
    QCOMPARE(engine_->error().has_value(), fails);
    if (fails) QVERIFY(!engine_->error()->isEmpty());
    // Counted since the server was created, so an expected 0 also means that joining the engine to
    // it asks for no state.
    const qsizetype polls = server_->requestsTo("/admin/state").size();
    // A forget answered with "[]" gives 0, one answered with "{}" gives 1, and an offer gives 1
    // for either.
    QCOMPARE(polls, fails && route == "forget" ? 0 : 1);
  }
};

QTEST_GUILESS_MAIN(CommandAnswersTest)
#include "command_answers_test.moc"
