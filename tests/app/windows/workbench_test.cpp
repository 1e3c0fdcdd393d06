// The main window over the real engine (in a network namespace of its own): the first run, the
// start order, the poll cadence, and the engine stopping and starting again.
#include "app/windows/sidebar_rows.hpp"
#include "tests/app/support/engine_test_access.hpp"
#include "tests/app/support/time_scale.hpp"
#include "tests/app/windows/window_fixture.hpp"

#include <QElapsedTimer>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>

Q_IMPORT_QML_PLUGIN(OstranePlugin)

class WorkbenchTest : public QObject {
  Q_OBJECT

 private slots:
  void firstRunThenTheEngineStops() {
    const QString program = qEnvironmentVariable("OSTRANE_ENGINE");
    QVERIFY2(QFile::exists(program), "OSTRANE_ENGINE names no engine program");
    Engine engine;
    engine.setEngineProgram(program);
    ChatBackups backups;
    MacUpdater updater;
    // The chat backup starts before the engine is started.
    bool backupsStarted = false;
    bool engineAlreadyStarted = false;
    connect(&backups, &ChatBackups::startedChanged, this, [&] {
      backupsStarted = true;
      engineAlreadyStarted = EngineTestAccess::process(engine) != nullptr;
    });

    WindowFixture f;
    QVERIFY(f.load(engine, backups, updater));
    QVERIFY(backupsStarted);
    QVERIFY(!engineAlreadyStarted);
    QVERIFY(EngineTestAccess::process(engine) != nullptr);

    QVERIFY(f.shown(f.item("noDevices")));
    QCOMPARE(f.item("noDevices")->property("text").toString(), QStringLiteral("暂无已配对设备"));
    QVERIFY(f.shown(f.item("onboarding")));
    QQuickItem* pairing = f.item("wifiPairing");
    QVERIFY(f.shown(pairing));
    QVERIFY(!f.shown(f.item("restartEngine")));
    if (!engine.hasStartup()) {
      QVERIFY(!pairing->isEnabled());
      QVERIFY(!f.item("pairButton")->isEnabled());
    }
    QTRY_VERIFY_WITH_TIMEOUT(engine.hasStartup(), 15000);
    QVERIFY(pairing->isEnabled());
    QVERIFY(f.item("pairButton")->isEnabled());
    QCOMPARE(f.item("onboardingTitle")->property("text").toString(), QStringLiteral("连接你的 Android"));
    QCOMPARE(f.item("heading")->property("text").toString(), QStringLiteral("访达记录"));

    // Each poll starts about a second after the previous one ended, one at a time.
    QElapsedTimer clock;
    clock.start();
    QList<qint64> starts, ends;
    connect(f.controls, &WorkbenchControls::pollStarted, this, [&] { starts.append(clock.elapsed()); });
    connect(f.controls, &WorkbenchControls::pollFinished, this, [&] { ends.append(clock.elapsed()); });
    QTRY_VERIFY_WITH_TIMEOUT(ends.size() >= 4, 10000);
    if (starts.first() > ends.first()) starts.removeFirst();  // joined while a poll ran
    for (int i = 1; i < ends.size() && i < starts.size(); ++i) {
      const qint64 pause = starts[i] - ends[i - 1];
      // Qt's coarse timers may fire up to 5% early, and the clock reads whole milliseconds.
      QVERIFY2(pause >= 940 && pause <= 1600 * timeScale(), qPrintable(QString::number(pause)));
      QVERIFY(ends[i - 1] >= starts[i - 1]);
    }
    f.screenshot(QStringLiteral("workbench_first_run"));

    // The engine goes away: the next poll says so and the card offers the restart, once.
    EngineTestAccess::process(engine)->kill();
    QTRY_COMPARE_WITH_TIMEOUT(
        engine.error(), std::optional<QString>(QStringLiteral("传输引擎已停止，可重新启动并继续任务")), 5000);
    QTRY_VERIFY(f.shown(f.item("restartEngine")));
    QVERIFY(!f.shown(f.item("wifiPairing")));
    QVERIFY(!f.shown(f.item("restartBeside")));
    QVERIFY(f.shown(f.item("errorText")));
    QCOMPARE(f.item("errorText")->property("text").toString(),
             QStringLiteral("传输引擎已停止，可重新启动并继续任务"));
    f.screenshot(QStringLiteral("workbench_engine_stopped"));

    // "关闭" clears the line; the restart stays on offer.
    f.click(f.item("dismissError"));
    QTRY_VERIFY(!engine.error());
    QVERIFY(!f.shown(f.item("errorText")));
    QVERIFY(f.shown(f.item("restartEngine")));

    f.click(f.item("restartEngine"));
    QTRY_VERIFY_WITH_TIMEOUT(engine.hasStartup(), 15000);
    QTRY_VERIFY(f.shown(f.item("wifiPairing")));
    QVERIFY(!f.shown(f.item("restartEngine")));
    QVERIFY(f.item("wifiPairing")->isEnabled());
  }
};

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Fusion"));
  registerWindowTypes();
  WorkbenchTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "workbench_test.moc"
