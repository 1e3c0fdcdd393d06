/*
 * Puts the main window and its QML on the screen over real Engine, ChatBackups and MacUpdater
 * objects, and checks title, sizes, icon, pairing sheet and remembered placement; no test here
 * launches the engine. Tests that need the window build these objects first and then load
 * Main.qml, either directly or through WindowFixture. The placement arithmetic and the reading of
 * records from QML are checked without a window. The tests share one process, so the
 * application-wide state they change, the window icon and the stored settings, is put back or
 * cleared by the test that used it.
 */
#include "app/chat_backups/chat_backups.hpp"
#include "app/engine_link/engine.hpp"
#include "app/update/mac_updater.hpp"
#include "app/windows/pair_panel_model.hpp"
#include "app/windows/sidebar_rows.hpp"
#include "app/windows/window_placement.hpp"
#include "tests/app/support/engine_test_access.hpp"
#include "tests/app/windows/window_fixture.hpp"

#include <QDir>
#include <QFontDatabase>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRawFont>
#include <QScreen>
#include <QSettings>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(OstranePlugin)

// The main window as the program makes it: its title, its minimum and default size.
class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void showsTheWorkbench() {
    // Declared before the QML engine so that they outlive it: locals are destroyed in reverse
    // order, and the window holds pointers to these three until it goes.
    Engine engine;
    ChatBackups backups;
    MacUpdater updater;
    QQmlApplicationEngine qml;
    qml.addImportPath(QStringLiteral("qrc:/qt/qml"));
    // Has to come before load(), which hands these values to the root object while making it.
    qml.setInitialProperties({{QStringLiteral("engine"), QVariant::fromValue(&engine)},
                              {QStringLiteral("backups"), QVariant::fromValue(&backups)},
                              {QStringLiteral("updater"), QVariant::fromValue(&updater)}});
    qml.load(QUrl(QStringLiteral("qrc:/qt/qml/Ostrane/Main.qml")));
    // load() returns nothing. A QML file that fails to load leaves this list empty, so its size is
    // checked before first() is called on it.
    QCOMPARE(qml.rootObjects().size(), 1);
    auto* window = qobject_cast<QQuickWindow*>(qml.rootObjects().first());
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(window->title(), QStringLiteral("岚舟 Ostrane"));
    QCOMPARE(window->minimumSize(), QSize(760, 510));
    QCOMPARE(window->size(), QSize(970, 640));
    window->resize(500, 300);
    QTRY_COMPARE(window->minimumSize(), QSize(760, 510));
    // Without the variable no picture is taken and the test still passes.
    const QString shots = qEnvironmentVariable("OSTRANE_SCREENSHOTS");
    if (!shots.isEmpty() && QDir().mkpath(shots))
      QVERIFY(window->grabWindow().save(QDir(shots).filePath(QStringLiteral("main_window_size.png"))));
  }

  // The sidebar heading shows the application's own icon (the window icon), hidden from screen
  // readers: the name beside it says what it is.
  void headingShowsTheApplicationIcon() {
    // One plain colour keeps the check exact at whatever size the icon is drawn: its centre pixel
    // must be pure red.
    QPixmap red(32, 32);
    red.fill(Qt::red);
    QGuiApplication::setWindowIcon(QIcon(red));
    Engine engine;
    ChatBackups backups;
    MacUpdater updater;
    WindowFixture f;
    QVERIFY(f.load(engine, backups, updater));
    QVERIFY(QTest::qWaitForWindowExposed(f.window));
    auto* icon = f.window->findChild<QQuickItem*>(QStringLiteral("headingIcon"));
    QVERIFY(icon);
    QTRY_COMPARE(icon->property("status").toInt(), 1);  // Image.Ready
    const QPointF centre = icon->mapToScene(QPointF(icon->width() / 2, icon->height() / 2));
    QTRY_COMPARE(f.window->grabWindow().pixelColor(centre.toPoint()), QColor(Qt::red));
    // Accessible is an attached property, so the item's own property() does not reach it; an
    // expression evaluated in the item's QML context does.
    QQmlExpression ignored(qmlContext(icon), icon, QStringLiteral("Accessible.ignored"));
    QCOMPARE(ignored.evaluate(), QVariant(true));
    // The window icon belongs to the whole application, so it is emptied again for the tests that
    // follow.
    QGuiApplication::setWindowIcon(QIcon());
  }

  // Each entry opens its own sheet, made fresh: another entry replaces it, closing it clears the entry.
  void pairingSheetPerEntry() {
    Engine engine;
    ChatBackups backups;
    MacUpdater updater;
    WindowFixture f;
    QVERIFY(f.load(engine, backups, updater));
    // Searches anew at each call and passes over hidden panels; null means that no sheet is
    // showing.
    const auto sheetControls = [&]() -> PairControls* {
      for (auto* panel : f.window->findChildren<QQuickItem*>(QStringLiteral("pairPanel")))
        if (panel->isVisible()) return panel->findChild<PairControls*>(QStringLiteral("pairControls"));
      return nullptr;
    };
    QVERIFY(!sheetControls());

    // The text in `connection` chooses the sheet: "download", "usb" and "pair" are tried here, and
    // it is empty once the sheet is closed.
    f.controls->setProperty("connection", QStringLiteral("download"));
    QTRY_VERIFY(sheetControls());
    QPointer<PairControls> first = sheetControls();
    QVERIFY(first->showingDownload());
    QVERIFY(!first->usb());

    f.controls->setProperty("connection", QStringLiteral("usb"));
    // A QPointer turns null when its object is destroyed, so this proves the old sheet is gone and
    // not merely hidden. It also has to come before the next lookup, which could otherwise still
    // find the old sheet.
    QTRY_VERIFY(!first);
    QTRY_VERIFY(sheetControls());
    QPointer<PairControls> second = sheetControls();
    QVERIFY(!second->showingDownload());
    QVERIFY(second->usb());

    // "关闭" in the sheet.
    auto* close = f.window->findChild<QQuickItem*>(QStringLiteral("closeButton"));
    QVERIFY(close);
    // Emits the button's signal by name, so its handler runs without a mouse event or a position
    // on the screen.
    QMetaObject::invokeMethod(close, "clicked");
    QTRY_VERIFY(!second);
    QCOMPARE(f.controls->property("connection").toString(), QString());

    // The same entry again: a new sheet, nothing kept from the last one.
    f.controls->setProperty("connection", QStringLiteral("pair"));
    QTRY_VERIFY(sheetControls());
    QVERIFY(!sheetControls()->showingDownload() && !sheetControls()->usb());
  }

  // Views read the records' fields by name; an absent optional field reads as undefined.
  void viewsReadTheRecords() {
    Engine engine;
    Device d;
    d.id = QStringLiteral("abc");
    d.name = QStringLiteral("Pixel");
    d.lastSeen = engine.now();
    // Only id, name and lastSeen were filled in, so transport is still unset when the QML below
    // reads it.
    EngineTestAccess::setDevices(engine, {d});
    engine.setSelection(QStringLiteral("abc"));
    QQmlEngine qml;
    qml.rootContext()->setContextProperty(QStringLiteral("model"), &engine);
    QQmlComponent component(&qml);
    // The comparisons with undefined are strict: a null in place of the absent field would make
    // them false.
    component.setData(R"(import QtQml
QtObject {
  property string name: model.devices[0].name
  property bool noTransport: model.devices[0].transport === undefined
  property bool identified: model.devices[0].identified
  property string selected: model.selectedDevice.name
  property bool noPairing: model.lastPairing === undefined
  property string title: model.usbTitle
})",
                      QUrl());
    std::unique_ptr<QObject> object(component.create());
    QVERIFY2(object, qPrintable(component.errorString()));
    QCOMPARE(object->property("name").toString(), QStringLiteral("Pixel"));
    QVERIFY(object->property("noTransport").toBool());
    QVERIFY(!object->property("identified").toBool());
    QCOMPARE(object->property("selected").toString(), QStringLiteral("Pixel"));
    QVERIFY(object->property("noPairing").toBool());
    QCOMPARE(object->property("title").toString(), QStringLiteral("连接数据线后会自动检测"));
  }

  // A stored place fitted to the screen's available area.
  void placeFitsTheScreen_data() {
    QTest::addColumn<QRect>("saved");
    QTest::addColumn<QRect>("fitted");
    QTest::newRow("inside stays") << QRect(100, 80, 1430, 860) << QRect(100, 80, 1430, 860);
    // The size fits, so only the corner moves: 1920 - 1430 = 490 and 1080 - 860 = 220.
    QTest::newRow("past the right and bottom edges moves in")
        << QRect(1000, 700, 1430, 860) << QRect(490, 220, 1430, 860);
    QTest::newRow("left of and above the screen moves in")
        << QRect(-300, -50, 970, 640) << QRect(0, 0, 970, 640);
    // Cut down to the full 1920 by 1080, the window has 0,0 as the only corner that fits.
    QTest::newRow("larger than the screen shrinks") << QRect(10, 10, 4000, 3000) << QRect(0, 0, 1920, 1080);
    // The corner stays: 50 + 760 = 810 and 50 + 510 = 560 are still inside the screen.
    QTest::newRow("below the minimum grows") << QRect(50, 50, 300, 200) << QRect(50, 50, 760, 510);
    // An empty rectangle comes back empty and is not raised to the minimum size.
    QTest::newRow("nothing stored") << QRect() << QRect();
  }
  void placeFitsTheScreen() {
    QFETCH(QRect, saved);
    QFETCH(QRect, fitted);
    QCOMPARE(WindowPlacement::fitted(saved, QRect(0, 0, 1920, 1080), QSize(760, 510)), fitted);
  }

  // The main window closed at one size and place opens at them on the next run, as the program
  // makes it; without anything stored it opens at its default size.
  void sizeAndPlaceKeptBetweenRuns() {
    // QSettings() without arguments finds its storage by these two names, so they are set before
    // its first use.
    QCoreApplication::setOrganizationName(QStringLiteral("Ostrane"));
    QCoreApplication::setApplicationName(QStringLiteral("Ostrane"));
    QSettings().clear();
    QVERIFY(WindowPlacement::restored(QSize(760, 510)).isEmpty());
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Chosen to fit the available area, so that restoring has no reason to move it. On an area
    // 1024 wide the width is min(1030, 984) = 984, and 30 + 984 = 1014 leaves 10 pixels free.
    const QRect closedAt(screen.x() + 30, screen.y() + 20, std::min(1030, screen.width() - 40),
                         std::min(700, screen.height() - 30));
    // Each call stands for one run of the program: everything is built anew, and only QSettings
    // carries the placement from one call to the next.
    const auto run = [&](const std::function<void(QQuickWindow*)>& use) {
      Engine engine;
      ChatBackups backups;
      MacUpdater updater;
      QQmlApplicationEngine qml;
      qml.addImportPath(QStringLiteral("qrc:/qt/qml"));
      QVariantMap initial = WindowPlacement::restored(QSize(760, 510));
      initial.insert(QStringLiteral("engine"), QVariant::fromValue(&engine));
      initial.insert(QStringLiteral("backups"), QVariant::fromValue(&backups));
      initial.insert(QStringLiteral("updater"), QVariant::fromValue(&updater));
      qml.setInitialProperties(initial);
      qml.load(QUrl(QStringLiteral("qrc:/qt/qml/Ostrane/Main.qml")));
      QCOMPARE(qml.rootObjects().size(), 1);
      auto* window = qobject_cast<QQuickWindow*>(qml.rootObjects().first());
      QVERIFY(window);
      QVERIFY(QTest::qWaitForWindowExposed(window));
      use(window);
    };
    run([&](QQuickWindow* window) {
      QCOMPARE(window->size(), QSize(970, 640));
      window->setGeometry(closedAt);
      // The window system may apply a new geometry later, so the test waits for it; save() could
      // otherwise store the old one.
      QTRY_COMPARE(window->geometry(), closedAt);
      WindowPlacement::save(*window);
    });
    run([&](QQuickWindow* window) { QCOMPARE(window->geometry(), closedAt); });
    // A place off the screen (a monitor since unplugged) comes back onto it (the platform may then
    // move it by its frame's width to keep the frame on the screen too).
    QSettings().setValue(QStringLiteral("workbench/geometry"),
                         QRect(screen.right() + 500, screen.bottom() + 500, 970, 640));
    run([&](QQuickWindow* window) {
      QVERIFY2(screen.marginsAdded(window->frameMargins()).contains(window->geometry()),
               qPrintable(QStringLiteral("%1,%2 %3x%4 on %5x%6")
                              .arg(window->x())
                              .arg(window->y())
                              .arg(window->width())
                              .arg(window->height())
                              .arg(screen.width())
                              .arg(screen.height())));
    });
    QSettings().clear();
  }

  // Without a font for Chinese every text of the windows would show as boxes.
  void aChineseFontIsInstalled() {
    QVERIFY2(!QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty(), "install fonts-noto-cjk");
    const QRawFont chinese = QRawFont::fromFont(QGuiApplication::font(), QFontDatabase::SimplifiedChinese);
    QVERIFY(chinese.isValid());
    // A font can be listed for simplified Chinese and still lack a character, so the resolved font
    // is asked for each of these.
    for (const QChar c : QStringLiteral("岚舟访达"))
      QVERIFY2(chinese.supportsCharacter(c), qPrintable(chinese.familyName()));
  }
};

// Written out in place of QTEST_MAIN because the style and the window types have to be set before
// the first test loads any QML.
int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Fusion"));
  registerWindowTypes();
  MainWindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "main_window_test.moc"
