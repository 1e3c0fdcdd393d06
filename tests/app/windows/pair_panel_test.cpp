/*
 * Tests pairing at three levels: PairControls alone, the PairPanel sheet in a small window, and
 * the sheet with a real engine and a simulated phone. In most tests a ScriptedAdminServer answers
 * the ticket requests, its port being passed to the engine in Startup, and the tests count the
 * requests it received. A ticket and an address make the link, the link makes the QR code, and
 * zbarimg reads that code back from a picture. Engine and server are created before the sheet's
 * window, so that they are still there while the window is taken down.
 */
#include "app/engine_link/engine.hpp"
#include "app/windows/pair_panel_model.hpp"
#include "app/windows/qr_code.hpp"
#include "app/windows/workbench_controls.hpp"
#include "tests/app/support/engine_test_access.hpp"
#include "tests/app/support/run_sync.hpp"
#include "tests/app/support/scripted_admin_server.hpp"
#include "tests/app/support/test_clock.hpp"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <memory>

Q_IMPORT_QML_PLUGIN(OstranePlugin)

namespace {

// Decodes every QR code in an image with zbarimg; the decoded texts, one per code.
QStringList decodeQR(const QImage& image, const QString& folder) {
  const QString file = QDir(folder).filePath(QStringLiteral("decode.png"));
  // A failure comes back as a text in angle brackets, not as an empty list, so that the caller's
  // comparison fails with the cause in its message.
  if (!image.save(file)) return {QStringLiteral("<unsaved>")};
  QProcess zbar;
  // With --raw the output is the bare content without the kind of code in front, so it can be
  // compared with the link directly.
  zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--quiet"), QStringLiteral("--raw"), file});
  // Also false when zbarimg could not be started, so a missing program ends here as well.
  if (!zbar.waitForFinished(20'000)) return {QStringLiteral("<zbarimg did not finish>")};
  // One line is taken as one code. This holds because the links drawn in these tests contain no
  // line break.
  QStringList out =
      QString::fromUtf8(zbar.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  QFile::remove(file);
  return out;
}

void saveScreenshot(QQuickWindow* window, const QString& name) {
  const QString shots = qEnvironmentVariable("OSTRANE_SCREENSHOTS");
  // The tests that take pictures require the variable. A failed check returns from this helper
  // only; the calling test is marked as failed but runs on.
  QVERIFY2(!shots.isEmpty(), "OSTRANE_SCREENSHOTS is not set");
  QVERIFY(QDir().mkpath(shots));
  QVERIFY(window->grabWindow().save(QDir(shots).filePath(name + QStringLiteral(".png"))));
}

// `expires` is in seconds since 1970, as the countdown test shows by dividing milliseconds by
// 1000. The 4e9 used elsewhere lies in the year 2096, so those tickets stay valid throughout a
// test. The generation is cast because a JSON value has no unsigned 64-bit form.
QByteArray ticketJson(quint64 generation, const QString& ticket, double expires) {
  return QJsonDocument(QJsonObject{{QStringLiteral("generation"), qint64(generation)},
                                   {QStringLiteral("ticket"), ticket},
                                   {QStringLiteral("expires"), expires}})
      .toJson(QJsonDocument::Compact);
}

// 64 hexadecimal digits here and 48 in the ticket below, the same lengths that realEnginePairing
// demands of the real engine's values.
const QString kPin = QStringLiteral("ab").repeated(32);
const QString kTicket = QStringLiteral("0123456789abcdef").repeated(3);

Device deviceNamed(const QString& id, const QString& name, const QDateTime& seen) {
  Device d;
  d.id = id;
  d.name = name;
  d.lastSeen = seen;
  return d;
}

// Makes the sheet with its arguments set before it is completed, as a Loader in the window does.
std::unique_ptr<QQuickWindow> makeSheetWindow(QQmlEngine& qml, Engine* engine, bool showDownload,
                                              bool preferUSB, QQuickItem** panel) {
  qml.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent component(&qml);
  // The Loader starts inactive, so the panel is made only by present(), when the window's own
  // properties already hold the arguments. close_() destroys the panel together with its controls.
  // The window takes the panel's implicit height, or 400 while there is no panel.
  component.setData(R"(import QtQuick
import Ostrane
Window {
  id: w
  property var engine
  property bool showDownload
  property bool preferUSB
  property Item panel: loader.item
  width: 608; height: loader.item ? loader.item.implicitHeight : 400
  visible: true
  Loader {
    id: loader
    active: false
    sourceComponent: PairPanel {
      engine: w.engine
      showDownload: w.showDownload
      preferUSB: w.preferUSB
    }
  }
  function present() { loader.active = true }
  function close_() { loader.active = false }
})",
                    QUrl());
  // A QML error is logged and gives a null window, which callers catch with their check of `window
  // && panel`.
  if (component.isError()) {
    qWarning() << component.errorString();
    return nullptr;
  }
  std::unique_ptr<QObject> root(
      component.createWithInitialProperties({{QStringLiteral("engine"), QVariant::fromValue(engine)},
                                             {QStringLiteral("showDownload"), showDownload},
                                             {QStringLiteral("preferUSB"), preferUSB}}));
  if (!root) {
    qWarning() << component.errorString();
    return nullptr;
  }
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(root.release()));
  // The Loader is not asynchronous, so the panel exists when this call returns and can be read
  // from the property at once. Callers only borrow it: it goes with close_() or with the window.
  QMetaObject::invokeMethod(window.get(), "present");
  *panel = window->property("panel").value<QQuickItem*>();
  return window;
}

PairControls* controlsOf(QQuickItem* panel) {
  return panel->findChild<PairControls*>(QStringLiteral("pairControls"));
}

// Finds hidden items too, such as a button on the page that is not showing. A test that cares
// whether an item can be seen has to check that itself.
QQuickItem* itemNamed(QQuickItem* panel, const char* name) {
  return panel->findChild<QQuickItem*>(QLatin1String(name));
}

// The page names the tests expect are "code", "download", "usb" and "success". The card must
// exist, since the lookup is not checked for null.
QString pageOf(QQuickItem* panel) { return itemNamed(panel, "card")->property("pageName").toString(); }

}  // namespace

class PairPanelTest : public QObject {
  Q_OBJECT

 private slots:
  // When this fails Qt Test runs none of the tests, so they can rely on the folder.
  void initTestCase() { QVERIFY(dir_.isValid()); }

  // The link holds its four query items in this order, and none in USB mode or without its parts.
  void pairingLink() {
    QCOMPARE(PairControls::pairingLink(QStringLiteral("10.0.0.5"), 48267, kPin, kTicket),
             QStringLiteral("ostrane://pair?host=10.0.0.5&port=48267&pin=") + kPin +
                 QStringLiteral("&ticket=") + kTicket);

    ScriptedAdminServer server;
    server.json("POST", "/admin/ticket", ticketJson(7, kTicket, 4e9));
    Engine engine;
    // The fourth value is the admin port. With the scripted server's port there, the engine sends
    // its ticket requests to that server.
    EngineTestAccess::setStartup(engine, Startup{kPin, 48267, 48268, server.port(), QStringLiteral("tok")});
    PairControls ui(&engine, false, false);
    // Neither of the two flags is set, so this starts on the pairing code. Making the object does
    // not bring a ticket at once, hence no link until renew() has finished.
    QVERIFY(!ui.link());
    runSync(ui.renew());
    QVERIFY(ui.ticket());
    QCOMPARE(ui.ticket()->generation, quint64(7));
    // Whether the engine offers an address depends on the machine. Where it does, the ticket alone
    // was enough to complete the link.
    if (engine.addresses().isEmpty()) {
      // No address of the accepted kinds: a ticket, but no link.
      QVERIFY(!ui.link());
      ui.chooseAddress(QStringLiteral("10.0.0.5"));
    }
    QVERIFY(ui.link());
    // Address and ticket have just produced a link, yet USB mode withholds it.
    ui.setUsb(true);
    QVERIFY(!ui.link());
  }

  // A QR code of the pairing link reads back as the very same text; one too long for any code is empty.
  void qrCodeReadsBack() {
    // The host has fifteen characters, the longest an IPv4 address can be, so the code is tested
    // with a link of full length.
    const QString link = PairControls::pairingLink(QStringLiteral("192.168.100.200"), 48267, kPin, kTicket);
    const QImage raw = qrCodeImage(link);
    QVERIFY(!raw.isNull());
    QCOMPARE(raw.width(), raw.height());
    // Enlarged without smoothing into 184 pixels on a white card, as the view draws it.
    QImage card(208, 208, QImage::Format_RGB32);
    card.fill(Qt::white);
    {
      QPainter p(&card);
      // 12 + 184 + 12 = 208, which leaves a white border on each side for the reader to find the
      // code. Smooth scaling is not switched on in the painter, so the squares keep hard edges.
      p.drawImage(QRect(12, 12, 184, 184), raw);
    }
    QCOMPARE(decodeQR(card, dir_.path()), QStringList{link});
    QVERIFY(qrCodeImage(QString(2400, QLatin1Char('a'))).isNull());

    OstraneQRCode item;
    item.setValue(link);
    QCOMPARE(QSizeF(item.implicitWidth(), item.implicitHeight()), QSizeF(208, 208));
    // Set after a good value on purpose: the earlier code must not stay. The item turns invalid
    // and its implicit size drops from 208 to 0, so a layout keeps no room for it.
    item.setValue(QString(2400, QLatin1Char('a')));
    QVERIFY(!item.valid());
    QCOMPARE(QSizeF(item.implicitWidth(), item.implicitHeight()), QSizeF(0, 0));
  }

  // With a clock the test moves: 180 down to 1, then the expiry text; nothing is requested by itself.
  void countdownEndsWithoutARequest() {
    TestClock clock;
    const double start = double(clock.now().toMSecsSinceEpoch()) / 1000.0;
    ScriptedAdminServer server;
    server.json("POST", "/admin/ticket", ticketJson(1, kTicket, start + 180));
    Engine engine;
    // Set before the sheet is made, so that its first reading of the time already comes from the
    // test's clock.
    engine.setClock(clock.function());
    EngineTestAccess::setStartup(engine, Startup{kPin, 48267, 48268, server.port(), QStringLiteral("tok")});
    QQmlEngine qml;
    QQuickItem* panel = nullptr;
    auto window = makeSheetWindow(qml, &engine, false, false, &panel);
    QVERIFY(window && panel);
    PairControls* ui = controlsOf(panel);
    QVERIFY(ui);
    // Stops the sheet's own ticking, so that the countdown moves only with the tick() calls below.
    ui->stopTicking();
    // Nobody pressed a button: opening the sheet on the code page is what requested this ticket.
    QTRY_VERIFY(ui->ticket());
    if (ui->address().isEmpty()) ui->chooseAddress(QStringLiteral("10.0.0.5"));
    QCOMPARE(server.requestsTo("/admin/ticket").size(), 1);
    auto* countdown = itemNamed(panel, "countdown");
    QVERIFY(countdown);
    QList<qint64> seen;
    // Half-second steps, 360 of them, the last at 179.5 seconds. With 180 or 179.5 seconds left
    // the text says 180, and with 1 or 0.5 left it says 1, so 0 is never shown while the code is
    // live.
    for (int ms = 0; ms < 180'000; ms += 500) {
      clock.set(QDateTime::fromMSecsSinceEpoch(qint64(start * 1000) + ms, Qt::UTC));
      ui->tick();
      QVERIFY(ui->live());
      QVERIFY(countdown->isVisible());
      const QString text = countdown->property("text").toString();
      // A text of any other form captures nothing and gives 0, which would enter the list and
      // break the comparisons after the loop.
      const qint64 n =
          QRegularExpression(QStringLiteral("^配对码 (\\d+) 秒后失效$")).match(text).captured(1).toLongLong();
      // Only changes are recorded. Starting at 180, ending at 1 and holding 180 entries, the list
      // shows that no second was left out.
      if (seen.isEmpty() || seen.last() != n) seen << n;
    }
    QCOMPARE(seen.first(), 180);
    QCOMPARE(seen.last(), 1);
    QCOMPARE(seen.size(), 180);
    // Exactly at the expiry time the code is already dead; the last live step was half a second
    // earlier.
    clock.set(QDateTime::fromMSecsSinceEpoch(qint64(start * 1000) + 180'000, Qt::UTC));
    ui->tick();
    QVERIFY(!ui->live());
    QCOMPARE(itemNamed(panel, "statusLine")->property("text").toString(),
             QStringLiteral("配对码已过期，请生成新配对码。"));
    QCOMPARE(itemNamed(panel, "renewButton")->property("text").toString(), QStringLiteral("生成新配对码"));
    // Gives an unwanted request the time to arrive before the requests are counted again.
    QTest::qWait(200);
    QCOMPARE(server.requestsTo("/admin/ticket").size(), 1);
  }

  // The download page, opened for itself, asks for no ticket; "返回连接" asks for one; there and back
  // again while that ticket is held asks for none.
  void downloadPageAndCopies() {
    ScriptedAdminServer server;
    server.json("POST", "/admin/ticket", ticketJson(1, kTicket, 4e9));
    Engine engine;
    EngineTestAccess::setStartup(engine, Startup{kPin, 48267, 48268, server.port(), QStringLiteral("tok")});
    QQmlEngine qml;
    QQuickItem* panel = nullptr;
    auto window = makeSheetWindow(qml, &engine, true, false, &panel);
    QVERIFY(window && panel);
    PairControls* ui = controlsOf(panel);
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QCOMPARE(pageOf(panel), QStringLiteral("download"));
    auto* code = qobject_cast<OstraneQRCode*>(itemNamed(panel, "downloadCode"));
    QVERIFY(code && code->valid());
    // Compares the full list of codes found in the window, so a pairing code showing beside the
    // download code would fail the test too.
    QCOMPARE(decodeQR(window->grabWindow(), dir_.path()), QStringList{Engine::releasePage().toString()});
    saveScreenshot(window.get(), QStringLiteral("pair_panel_download"));
    // A request would leave only once the event loop runs, so counting without a pause would prove
    // nothing.
    QTest::qWait(100);
    QCOMPARE(server.requestsTo("/admin/ticket").size(), 0);

    // Copy the download link: its button says so.
    auto* copyDownload = itemNamed(panel, "copyDownload");
    QMetaObject::invokeMethod(copyDownload, "clicked");
    QCOMPARE(QGuiApplication::clipboard()->text(), Engine::releasePage().toString());
    QCOMPARE(copyDownload->property("text").toString(), QStringLiteral("已复制"));

    // Remembered before the page changes, for the comparison with the height of the code page.
    const qreal downloadHeight = panel->height();
    ui->toggleDownload();
    QTRY_VERIFY(ui->ticket());
    QCOMPARE(server.requestsTo("/admin/ticket").size(), 1);
    // The sheet keeps its height from page to page: it does not jump in the window.
    QCOMPARE(pageOf(panel), QStringLiteral("code"));
    QTRY_COMPARE(panel->height(), downloadHeight);
    // To the download page and back. The ticket is still held, so the count must stay at 1.
    ui->toggleDownload();
    ui->toggleDownload();
    QTest::qWait(100);
    QCOMPARE(server.requestsTo("/admin/ticket").size(), 1);

    // The copy buttons have the side padding of the sheet's other buttons around their texts.
    for (const char* name : {"copyLink", "copyDownload"}) {
      // One of the two buttons is on the page not showing now; the lookup by name finds it all the
      // same.
      QQuickItem* button = itemNamed(panel, name);
      QVERIFY(button);
      QVERIFY2(
          button->property("leftPadding").toReal() >= 10 && button->property("rightPadding").toReal() >= 10,
          name);
    }
  }

  // The USB card while waiting, the check's failure text (a long tool output shown as one bounded
  // line), then a phone online over USB.
  void usbCard() {
    Engine engine;
    EngineTestAccess::setStartup(engine, Startup{kPin, 48267, 48268, 1, QStringLiteral("tok")});
    int probes = 0;
    bool fail = true;
    // Takes the place of the real USB check. `fail` is captured by reference, so the test can
    // change the outcome between two checks.
    engine.setUSBSetup([&](Engine&) -> QCoro::Task<QList<USBTarget>> {
      ++probes;
      // Thrown inside the coroutine, this reaches the sheet as usbError(). The line break and the
      // 400 letters imitate the long output of a tool.
      if (fail) throw OstraneError(QStringLiteral("未找到 adb\n") + QString(400, QLatin1Char('x')));
      co_return QList<USBTarget>{};
    });
    QQmlEngine qml;
    QQuickItem* panel = nullptr;
    auto window = makeSheetWindow(qml, &engine, false, true, &panel);
    QVERIFY(window && panel);
    PairControls* ui = controlsOf(panel);
    QTRY_VERIFY(!ui->usbChecking());
    // Opening the sheet in USB mode ran the check once by itself, before any click.
    QCOMPARE(probes, 1);
    QCOMPARE(pageOf(panel), QStringLiteral("usb"));
    QVERIFY(ui->usbError());
    auto* status = itemNamed(panel, "usbStatus");
    const QString shown = status->property("text").toString();
    // usbError() keeps the whole text and only the display shortens it. The line break becomes a
    // space, which is why the shown text starts with "未找到 adb x".
    QCOMPARE(shown, errorLineText(*ui->usbError()));
    QVERIFY(shown.startsWith(QStringLiteral("未找到 adb x")));
    QVERIFY(shown.size() <= errorLineLimit + 1);

    fail = false;
    QMetaObject::invokeMethod(itemNamed(panel, "usbCheckButton"), "clicked");
    QTRY_VERIFY(!ui->usbChecking());
    // An empty list of targets is not an error: the sheet goes on waiting for a phone.
    QVERIFY(!ui->usbError());
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    saveScreenshot(window.get(), QStringLiteral("pair_panel_usb_waiting"));
  }

  // A receipt counts only for the shown ticket and a listed device, and only once.
  void pairingReceipts() {
    ScriptedAdminServer server;
    server.json("POST", "/admin/ticket", ticketJson(5, kTicket, 4e9));
    Engine engine;
    EngineTestAccess::setStartup(engine, Startup{kPin, 48267, 48268, server.port(), QStringLiteral("tok")});
    PairControls ui(&engine, false, false);
    QList<QVariant> paired;
    connect(&ui, &PairControls::paired, this, [&](const QVariant& d) { paired << d; });
    runSync(ui.renew());
    QVERIFY(ui.ticket());
    const QDateTime now = engine.now();
    EngineTestAccess::setDevices(engine, {deviceNamed(QStringLiteral("a1"), QStringLiteral("Pixel"), now)});
    // One receipt and whether it should raise paired(). The order matters, since the last step
    // repeats the one that counted.
    struct Step {
      quint64 generation;
      QString device;
      bool counts;
    };
    qsizetype expected = 0;
    // The shown ticket has generation 5 and the only listed device is "a1". So the first step
    // fails on the generation, the second on the device, the third counts, and the fourth is a
    // repeat.
    for (const Step& step : {Step{4, QStringLiteral("a1"), false}, Step{5, QStringLiteral("zz"), false},
                             Step{5, QStringLiteral("a1"), true}, Step{5, QStringLiteral("a1"), false}}) {
      EngineTestAccess::setLastPairing(engine, PairingReceipt{step.generation, step.device});
      // Clearing the receipt makes the next one a change even when it is equal. Without this the
      // repeated step could be ignored just because nothing had changed.
      EngineTestAccess::setLastPairing(engine, std::nullopt);
      if (step.counts) ++expected;
      QCOMPARE(paired.size(), expected);
    }
    QCOMPARE(paired.size(), 1);
    QCOMPARE(ui.pairedDevice()->id, QStringLiteral("a1"));
  }

  // Closing the sheet while a renewal its button started is in flight: the answer arrives later and
  // must not touch the closed sheet.
  void closedWhileRenewing() {
    ScriptedAdminServer server;
    // The name "first" belongs to a gate: the answer is held back until the test calls open() with
    // that name. The second answer has its own gate.
    server.script("POST", "/admin/ticket",
                  {200, ticketJson(1, kTicket, 4e9), {}, QStringLiteral("first"), false});
    server.script("POST", "/admin/ticket",
                  {200, ticketJson(2, kTicket, 4e9), {}, QStringLiteral("second"), false});
    Engine engine;
    EngineTestAccess::setStartup(engine, Startup{kPin, 48267, 48268, server.port(), QStringLiteral("tok")});
    QQmlEngine qml;
    QQuickItem* panel = nullptr;
    auto window = makeSheetWindow(qml, &engine, false, false, &panel);
    QVERIFY(window && panel);
    PairControls* ui = controlsOf(panel);
    // Waits until the request has reached the server, so that the gate is opened for a request
    // that is really pending.
    QTRY_COMPARE(server.requestsTo("/admin/ticket").size(), 1);
    server.open(QStringLiteral("first"));
    QTRY_VERIFY(ui->ticket() && !ui->renewing());
    if (ui->address().isEmpty()) ui->chooseAddress(QStringLiteral("10.0.0.5"));
    // Let the code expire, then press the button.
    QMetaObject::invokeMethod(ui, "requestRenew");
    // The second request has arrived and its answer is held, so the sheet is closed in the middle
    // of a renewal.
    QTRY_COMPARE(server.requestsTo("/admin/ticket").size(), 2);
    QVERIFY(ui->renewing());
    // Turns null when the controls are destroyed, which shows that the sheet is really gone before
    // the late answer is let through.
    QPointer<PairControls> guard(ui);
    QMetaObject::invokeMethod(window.get(), "close_");
    QTRY_VERIFY(!guard);
    server.open(QStringLiteral("second"));
    // Lets the event loop deliver the late answer. There is nothing left to compare: the test
    // passes if handling it does not crash.
    QTest::qWait(300);
  }

  // The real engine and the phone simulator: the sheet's one ticket, its code read back from the
  // screen, a pairing over TLS 1.3 with the pin checked, then the success card within two polls.
  void realEnginePairing() {
    const QString program = qEnvironmentVariable("OSTRANE_ENGINE");
    QVERIFY2(QFileInfo(program).isExecutable(), "OSTRANE_ENGINE names no engine program");
    // Made with new so that the end of the test can fix the order: first the window, then the
    // engine process, then this object.
    auto* engine = new Engine;
    engine->setEngineProgram(program);
    runSync(engine->launch());
    QVERIFY2(engine->hasStartup(), qPrintable(engine->error().value_or(QString())));

    QQmlEngine qml;
    QQuickItem* panel = nullptr;
    auto window = makeSheetWindow(qml, engine, false, false, &panel);
    QVERIFY(window && panel);
    PairControls* ui = controlsOf(panel);
    QList<QVariant> paired;
    connect(ui, &PairControls::paired, this, [&](const QVariant& device) {
      // Runs while the receipt is being handled, so the selection is already set when the checks
      // after the polling read it.
      paired << device;
      engine->setSelection(device.value<Device>().id);  // what the main window does
    });
    QTRY_VERIFY(ui->ticket());
    QCOMPARE(ui->ticket()->generation, quint64(1));  // exactly one ticket so far
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTRY_VERIFY(ui->live());
    QTest::qWait(50);
    saveScreenshot(window.get(), QStringLiteral("pair_panel_live_code"));

    // Read from the picture of the window and not from the link in memory, so layout and drawing
    // of the code are tested as well.
    const QStringList decoded = decodeQR(window->grabWindow(), dir_.path());
    QCOMPARE(decoded.size(), 1);
    const QString link = decoded.first();
    QCOMPARE(link, *ui->link());
    const QUrl url(link);
    QCOMPARE(url.scheme(), QStringLiteral("ostrane"));
    QCOMPARE(url.host(), QStringLiteral("pair"));
    const QUrlQuery query(url);
    // The host is compared with a fixed address, so this test needs a machine on which the engine
    // offers exactly that one.
    QCOMPARE(query.queryItemValue(QStringLiteral("host")), QStringLiteral("192.0.2.10"));
    QCOMPARE(query.queryItemValue(QStringLiteral("port")).toLongLong(), engine->startup()->port);
    const QString pin = query.queryItemValue(QStringLiteral("pin"));
    // 64 hexadecimal digits are 32 bytes; the 48 of the ticket below are 24.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(pin).hasMatch());
    QCOMPARE(pin, engine->startup()->pin);
    const QString ticket = query.queryItemValue(QStringLiteral("ticket"));
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{48}$")).match(ticket).hasMatch());

    // The simulator takes the host, port and pin from the link; the admin fields are not used with a ticket.
    const QByteArray startup =
        QJsonDocument(
            QJsonObject{{QStringLiteral("pin"), pin},
                        {QStringLiteral("port"), query.queryItemValue(QStringLiteral("port")).toLongLong()},
                        {QStringLiteral("usbPort"), engine->startup()->usbPort},
                        {QStringLiteral("adminPort"), 1},
                        {QStringLiteral("adminToken"), QStringLiteral("unused")}})
            .toJson(QJsonDocument::Compact);
    QProcess phone;
    // Python looks up tools.phone_sim from the working directory, so the simulator has to start in
    // the source tree.
    phone.setWorkingDirectory(QStringLiteral(OSTRANE_SOURCE_DIR));
    phone.start(QStringLiteral("python3"),
                {QStringLiteral("-m"), QStringLiteral("tools.phone_sim"), QStringLiteral("pair"),
                 QStringLiteral("--startup"), QString::fromUtf8(startup), QStringLiteral("--host"),
                 query.queryItemValue(QStringLiteral("host")), QStringLiteral("--ticket"), ticket,
                 QStringLiteral("--state"), dir_.filePath(QStringLiteral("phone.json")),
                 QStringLiteral("--name"), QStringLiteral("测试手机")});
    // Blocks without running the event loop, so the sheet learns of the pairing only from the
    // refreshes that follow.
    QVERIFY(phone.waitForFinished(30'000));
    QVERIFY2(phone.exitCode() == 0, phone.readAllStandardError().constData());

    // Stops at the first refresh that brings the receipt and gives up after two.
    for (int poll = 0; poll < 2 && paired.isEmpty(); ++poll) runSync(engine->refresh());
    QCOMPARE(paired.size(), 1);
    QCOMPARE(pageOf(panel), QStringLiteral("success"));
    QCOMPARE(engine->selection().value_or(QString()), engine->devices().first().id);
    QCOMPARE(ui->shownDevice()->name, QStringLiteral("测试手机"));
    // The success card's content sits on the card's centre line.
    auto* card = itemNamed(panel, "card");
    for (const char* name : {"successTitle", "successName", "doneButton"}) {
      auto* item = itemNamed(panel, name);
      QVERIFY(item);
      // (Layouts settle before the next frame.)
      QTRY_VERIFY2(
          qAbs(item->mapRectToItem(card, item->boundingRect()).center().x() - card->width() / 2) <= 1, name);
    }
    QTest::qWait(50);
    saveScreenshot(window.get(), QStringLiteral("pair_panel_success"));

    // The sheet asked for no second ticket.
    const Ticket next = runSync(engine->ticket());
    // The sheet's ticket had generation 1. One more request from the sheet would have made this
    // one 3.
    QCOMPARE(next.generation, quint64(2));

    // The sheet uses the engine, so its window goes first; the process is stopped before the
    // object that controls it is deleted.
    window.reset();
    engine->stopEngineProcess();
    delete engine;
  }

 private:
  // Holds the pictures for zbarimg and the simulated phone's state; the folder is removed along
  // with the test object.
  QTemporaryDir dir_;
};

QTEST_MAIN(PairPanelTest)
#include "pair_panel_test.moc"
