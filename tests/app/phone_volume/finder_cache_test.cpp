/*
 * Runs the engine's staging folder calls against a scripted HTTP server and checks the folder, the
 * error and the change flag they leave. The engine reaches that server only after setStartup has
 * given it the port, so tests that skip this step cover the engine without a connection.
 * Coroutines are driven to their end by runSync, which also lets their exceptions reach the test.
 */
#include "app/engine_link/engine.hpp"

#include "tests/app/support/engine_test_access.hpp"
#include "tests/app/support/run_sync.hpp"
#include "tests/app/support/scripted_admin_server.hpp"

#include <QSignalSpy>
#include <QtTest>

#include <cerrno>
#include <cstring>

// The staging folder of Finder writes: loading it after a start, and changing it.
class FinderCacheTest : public QObject {
  Q_OBJECT

 private slots:
  void loading_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("folder");
    QTest::newRow("a folder") << 200 << QByteArray(R"({"folder":"/ext/stage"})") << "/ext/stage";
    QTest::newRow("no folder key") << 200 << QByteArray("{}") << "";
    // An object without the key clears the folder, while a null body or an error status leaves the
    // earlier one standing.
    QTest::newRow("null changes nothing") << 200 << QByteArray("null") << "/kept";
    QTest::newRow("a failure changes nothing") << 500 << QByteArray(R"({"error":"x"})") << "/kept";
  }
  void loading() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, folder);
    ScriptedAdminServer server;
    server.json("PUT", "/admin/finder-cache", R"({"folder":"/kept"})");
    server.script("GET", "/admin/finder-cache", {status, body, {}, {}, false});
    Engine e;
    EngineTestAccess::setStartup(e, Startup{QStringLiteral("p"), 1, 2, server.port(), QStringLiteral("t")});
    // Sets a known folder first, so that a kept value can be told from one that was never set.
    runSync(e.setFinderCache(QStringLiteral("/kept")));
    runSync(e.loadFinderCache());
    QCOMPARE(e.finderCacheFolder(), folder);
    // A failed load stays silent: even the 500 row leaves no error to show.
    QVERIFY(!e.error());
  }

  void withoutAnEngineNothingIsAsked() {
    ScriptedAdminServer server;
    Engine e;
    runSync(e.loadFinderCache());
    QVERIFY(server.requests().isEmpty());
  }

  void changingIsClearedOnEveryWayOut() {
    ScriptedAdminServer server;
    server.script(
        "PUT", "/admin/finder-cache",
        {400, R"({"error":"无法使用这个暂存位置，请选择已连接且可写的本地文件夹。"})", {}, {}, false});
    Engine e;
    EngineTestAccess::setStartup(e, Startup{QStringLiteral("p"), 1, 2, server.port(), QStringLiteral("t")});
    QSignalSpy changing(&e, &Engine::changingCacheChanged);
    QVERIFY_THROWS_EXCEPTION(OstraneError, runSync(e.setFinderCache(QStringLiteral("/gone"))));
    // One signal for setting the flag and one for clearing it, although the server refused the
    // change.
    QCOMPARE(changing.count(), 2);
    QVERIFY(!e.changingCache());
    QCOMPARE(server.requests().first().body, QByteArray(R"({"folder":"/gone"})"));
    // Without a startup the call throws as well, and the flag must not stay set on that path
    // either.
    EngineTestAccess::setStartup(e, std::nullopt);
    QVERIFY_THROWS_EXCEPTION(OstraneError, runSync(e.setFinderCache(QString())));
    QVERIFY(!e.changingCache());
  }

  void aChosenFolderMustBeLocalAndWritable() {
    Engine e;
    // A folder that cannot be resolved is reported with the system's description.
    try {
      runSync(e.chooseFinderCache(QStringLiteral("/no/such/folder")));
      QFAIL("accepted");
    } catch (const OstraneError& error) {
      QCOMPARE(error.error, QStringLiteral("无法读取所选文件夹「/no/such/folder」。") +
                                QString::fromLocal8Bit(std::strerror(ENOENT)));
    }
    // No startup is set, so passing the empty path on to setFinderCache would throw. Returning
    // quietly shows that cancelling ends before that call.
    runSync(e.chooseFinderCache(QString()));  // the dialog was cancelled
  }

  void openingNeedsAnAvailableOnlinePhone() {
    Engine e;
    Device d;
    d.id = QStringLiteral("a");
    // Uses the engine's own clock, so the refusal cannot come from an old sighting. It is left in
    // error() and not thrown.
    d.lastSeen = e.now();
    runSync(e.openPhoneVolume(d));
    QCOMPARE(e.error(), std::optional<QString>(QStringLiteral("等待手机连接并允许访问存储")));
  }
};

QTEST_GUILESS_MAIN(FinderCacheTest)
#include "finder_cache_test.moc"
