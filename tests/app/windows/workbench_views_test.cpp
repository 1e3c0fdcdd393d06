// The main window over a scripted engine: a stand-in engine program whose admin port is a scripted
// loopback server, so each poll brings the devices the test chose. Rows keep their state across
// polls, the remove-pairing confirmation sends nothing until confirmed, a removed device moves the
// selection, and the window's highlight rules.
#include "app/windows/sidebar_rows.hpp"
#include "tests/app/support/engine_test_access.hpp"
#include "tests/app/support/quick_items.hpp"
#include "tests/app/support/run_sync.hpp"
#include "tests/app/support/scripted_admin_server.hpp"
#include "tests/app/support/time_scale.hpp"
#include "tests/app/windows/window_fixture.hpp"

#include <QAccessible>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>
#include <QTemporaryDir>

Q_IMPORT_QML_PLUGIN(OstranePlugin)

namespace {

QString iso(const QDateTime& t) { return t.toUTC().toString(Qt::ISODateWithMs); }

QJsonObject device(const QString& id, const QString& name, qint64 secondsAgo, const QString& transport = {}) {
  QJsonObject d{
      {"id", id}, {"name", name}, {"lastSeen", iso(QDateTime::currentDateTimeUtc().addSecs(-secondsAgo))}};
  if (!transport.isEmpty()) d.insert("transport", transport);
  return d;
}

}  // namespace

class WorkbenchViewsTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  std::unique_ptr<ScriptedAdminServer> server_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<ChatBackups> backups_;
  std::unique_ptr<MacUpdater> updater_;
  std::unique_ptr<WindowFixture> f_;

  void answerDevices(const QJsonArray& devices) {
    ScriptedAdminServer::Answer a;
    a.body = QJsonDocument(QJsonObject{{"devices", devices}}).toJson(QJsonDocument::Compact);
    server_->script("GET", "/admin/state", a);
  }
  void waitPolls(int count) {
    const int target = f_->controls->polls() + count;
    QTRY_VERIFY_WITH_TIMEOUT(f_->controls->polls() >= target, 3000 * count);
  }
  QQuickItem* entryOf(const QString& id) { return f_->item(QStringLiteral("entry-") + id); }
  QQuickItem* rowOf(const QString& id) { return f_->item(QStringLiteral("device-") + id); }

 private slots:
  void init() {
    QVERIFY(dir_.isValid());
    server_ = std::make_unique<ScriptedAdminServer>();
    // Two current phones of one name, a stale one of that name, and a phone over USB.
    answerDevices({device("aaaa1111aaaa", "Pixel 8", 2, "wifi"), device("bbbb2222bbbb", "Pixel 8", 1, "wifi"),
                   device("cccc3333cccc", "Pixel 8", 20 * 86400),
                   device("dddd4444dddd", "Galaxy S24", 1, "usb")});
    const QString program = dir_.filePath("engine");
    QFile script(program);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(
        "#!/bin/sh\nprintf '%s\\n' '{\"pin\":\"aa\",\"port\":48267,\"usbPort\":48268,\"adminPort\":" +
        QByteArray::number(server_->port()) + ",\"adminToken\":\"t\"}'\nexec cat >/dev/null\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    engine_ = std::make_unique<Engine>();
    engine_->setEngineProgram(program);
    engine_->setUSBSetup([](Engine&) -> QCoro::Task<QList<USBTarget>> { co_return QList<USBTarget>{}; });
    backups_ = std::make_unique<ChatBackups>();
    updater_ = std::make_unique<MacUpdater>();
    f_ = std::make_unique<WindowFixture>();
    QVERIFY(f_->load(*engine_, *backups_, *updater_));
    QTRY_VERIFY_WITH_TIMEOUT(engine_->hasStartup(), 10000);
    runSync(engine_->configureUSB());
    QVERIFY(engine_->usbReady());
    QTRY_COMPARE(engine_->devices().size(), 4);
  }

  void cleanup() {
    f_.reset();
    engine_.reset();
    server_.reset();
  }

  void rowsFoldTheStalePhoneAndKeepTheirStateAcrossPolls() {
    auto* rows = f_->window->findChild<SidebarRows*>(QStringLiteral("sidebarRows"));
    QVERIFY(rows);
    QCOMPARE(rows->rowCount(), 3);
    QStringList labels;
    QString folding;
    for (int i = 0; i < rows->rowCount(); ++i) {
      const QVariantMap row = rows->rowAt(i);
      labels.append(row["label"].toString());
      if (!row["older"].toList().isEmpty()) {
        folding = row["deviceId"].toString();
        const QVariantMap older = row["older"].toList().first().toMap();
        QCOMPARE(older["deviceId"].toString(), QStringLiteral("cccc3333cccc"));
        QVERIFY2(older["label"].toString().startsWith(QStringLiteral("上次连接 ")),
                 qPrintable(older["label"].toString()));
        QVERIFY(!older["canOpen"].toBool());
      }
    }
    QCOMPARE(labels.size(), 3);
    QCOMPARE(labels.filter(QStringLiteral("Pixel 8 · ")).size(), 2);
    QVERIFY(!folding.isEmpty());

    // The wired phone: badge and blue background, selected or not.
    QQuickItem* wired = rowOf(QStringLiteral("dddd4444dddd"));
    QVERIFY(wired);
    QVERIFY(wired->property("wired").toBool());
    QCOMPARE(wired->property("tip").toString(), QStringLiteral("USB 已连接"));

    // Unfold; the group stays open, and the same row items stay, over three polls.
    QPointer<QQuickItem> entry = entryOf(folding);
    QVERIFY(entry);
    QQuickItem* disclosure = f_->item(QStringLiteral("disclosure"), entry);
    QVERIFY(f_->shown(disclosure));
    f_->click(disclosure);
    QTRY_VERIFY(entry->property("expanded").toBool());
    QTRY_VERIFY(f_->shown(rowOf(QStringLiteral("cccc3333cccc"))));
    QPointer<QQuickItem> other = entryOf(QStringLiteral("dddd4444dddd"));
    waitPolls(3);
    QVERIFY(entry);
    QVERIFY(other);
    QVERIFY(entry->property("expanded").toBool());
    QVERIFY(f_->shown(rowOf(QStringLiteral("cccc3333cccc"))));

    // The stale phone's menu: offline, so its storage cannot be opened; nothing is mounted.
    QQuickItem* stale = rowOf(QStringLiteral("cccc3333cccc"));
    // An offline phone's row is dimmed; an online one is not. Folded, it keeps the phone symbol.
    QVERIFY(stale->opacity() < 1.0);
    QCOMPARE(wired->opacity(), 1.0);
    QCOMPARE(stale->property("symbol").toString(), QStringLiteral("apps.iphone"));
    f_->click(stale, Qt::RightButton);
    auto* menu = stale->property("menu").value<QObject*>();
    QVERIFY(menu);
    QTRY_VERIFY(menu->property("opened").toBool());
    QStringList shownItems;
    for (int i = 0; i < menu->property("count").toInt(); ++i) {
      QQuickItem* q = nullptr;
      QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, q), Q_ARG(int, i));
      if (q && q->isVisible() && !q->property("text").toString().isEmpty())
        shownItems.append(q->property("text").toString() + (q->isEnabled() ? "" : " (disabled)"));
    }
    QCOMPARE(shownItems,
             (QStringList{QStringLiteral("打开手机存储 (disabled)"), QStringLiteral("移除配对")}));
    // The menu opens at the pointer (the click went to the row's centre), and the row's tooltip
    // stays hidden under it although the pointer rests on the row.
    auto* menuItem = qobject_cast<QQuickItem*>(menu->property("contentItem").value<QObject*>());
    QVERIFY(menuItem && menuItem->parentItem());
    const QPointF pointer = stale->mapToScene(QPointF(stale->width() / 2, stale->height() / 2));
    const QPointF corner = menuItem->parentItem()->mapToScene({0, 0});
    QVERIFY2(qAbs(corner.x() - pointer.x()) <= 2 && qAbs(corner.y() - pointer.y()) <= 2,
             qPrintable(QStringLiteral("menu at %1,%2, pointer at %3,%4")
                            .arg(corner.x())
                            .arg(corner.y())
                            .arg(pointer.x())
                            .arg(pointer.y())));
    QTest::mouseMove(f_->window, pointer.toPoint() + QPoint(-1, 0));
    auto* tip = stale->findChild<QObject*>(QStringLiteral("rowTip"));
    QVERIFY(tip);
    QTest::qWait(900);  // past the tooltip's delay
    QVERIFY(!tip->property("visible").toBool());
    // The whole label is shown, its time not elided.
    QQuickItem* staleLabel = f_->item(QStringLiteral("rowTitle"), stale);
    QVERIFY(staleLabel);
    QVERIFY(staleLabel->property("text").toString().startsWith(QStringLiteral("上次连接")));
    QVERIFY2(!staleLabel->property("truncated").toBool(),
             qPrintable(staleLabel->property("text").toString()));
    // Waits through a poll with the menu open: it stays open.
    waitPolls(1);
    QVERIFY(menu->property("opened").toBool());
    f_->screenshot(QStringLiteral("workbench_scripted_state"));
    QMetaObject::invokeMethod(menu, "close");
  }

  void removingAPairingAsksFirst() {
    server_->clearRequests();
    f_->controls->askToForget(QStringLiteral("bbbb2222bbbb"));
    auto* dialog = f_->window->findChild<QObject*>(QStringLiteral("forgetDialog"));
    QVERIFY(dialog);
    QTRY_VERIFY(dialog->property("opened").toBool());
    QCOMPARE(dialog->property("title").toString(), QStringLiteral("移除设备配对？"));
    QQuickItem* confirm = f_->item(QStringLiteral("confirmForget"));
    QVERIFY(confirm);
    QCOMPARE(confirm->property("text").toString(), QStringLiteral("移除 Pixel 8"));
    f_->screenshot(QStringLiteral("workbench_remove_pairing"));
    f_->click(f_->item(QStringLiteral("cancelForget")));
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QVERIFY(!f_->controls->forget());
    waitPolls(1);
    QVERIFY(server_->requestsTo("/admin/forget/bbbb2222bbbb").isEmpty());

    f_->controls->askToForget(QStringLiteral("bbbb2222bbbb"));
    QTRY_VERIFY(dialog->property("opened").toBool());
    f_->click(f_->item(QStringLiteral("confirmForget")));
    QTRY_COMPARE(server_->requestsTo("/admin/forget/bbbb2222bbbb").size(), 1);
    QCOMPARE(server_->requestsTo("/admin/forget/bbbb2222bbbb").first().method, QByteArray("POST"));
    QTRY_VERIFY(!dialog->property("visible").toBool());
  }

  void aRemovedDeviceMovesTheSelection() {
    f_->click(rowOf(QStringLiteral("bbbb2222bbbb")));
    QCOMPARE(engine_->selection(), std::optional<QString>(QStringLiteral("bbbb2222bbbb")));
    QVERIFY(rowOf(QStringLiteral("bbbb2222bbbb"))->property("selected").toBool());
    QVERIFY(f_->shown(f_->item("deviceName")));
    QPointer<QQuickItem> kept = entryOf(QStringLiteral("aaaa1111aaaa"));

    answerDevices({device("aaaa1111aaaa", "Pixel 8", 2, "wifi"),
                   device("cccc3333cccc", "Pixel 8", 20 * 86400),
                   device("dddd4444dddd", "Galaxy S24", 1, "usb")});
    QTRY_VERIFY(!entryOf(QStringLiteral("bbbb2222bbbb")));
    // The first online device of the list in device order.
    QTRY_COMPARE(engine_->selection(), std::optional<QString>(QStringLiteral("dddd4444dddd")));
    QVERIFY(kept);
    QTRY_VERIFY(rowOf(QStringLiteral("dddd4444dddd"))->property("selected").toBool());
    QCOMPARE(f_->item("deviceName")->property("text").toString(), QStringLiteral("Galaxy S24"));
    QCOMPARE(f_->item("deviceTitle")->property("text").toString(), QStringLiteral("USB 已连接"));
  }

  void highlightRules() {
    QQuickItem* history = f_->item("historyEntry");
    QQuickItem* chats = f_->item("chatsEntry");
    f_->click(rowOf(QStringLiteral("aaaa1111aaaa")));
    QVERIFY(rowOf(QStringLiteral("aaaa1111aaaa"))->property("selected").toBool());
    f_->click(history);
    QVERIFY(history->property("selected").toBool());
    QVERIFY(!rowOf(QStringLiteral("aaaa1111aaaa"))->property("selected").toBool());
    QVERIFY(f_->shown(f_->item("heading")));
    f_->click(chats);
    QVERIFY(chats->property("selected").toBool());
    QVERIFY(!history->property("selected").toBool());
    QTRY_VERIFY(!f_->item("mainPane"));
    f_->click(history);
    QVERIFY(history->property("selected").toBool());
    QTRY_VERIFY(f_->item("mainPane"));
    f_->click(rowOf(QStringLiteral("aaaa1111aaaa")));
    QVERIFY(!f_->controls->showAll());
    QVERIFY(rowOf(QStringLiteral("aaaa1111aaaa"))->property("selected").toBool());
    f_->click(chats);
    QVERIFY(!rowOf(QStringLiteral("aaaa1111aaaa"))->property("selected").toBool());
  }

  // A long engine error with line breaks and a right-to-left override: the line shows a bounded,
  // single paragraph without the override, the model keeps the whole text, and "关闭" and the
  // restart control stay in the window, with phones listed (the restart beside the line) and
  // without (the restart in the first-run card below it).
  void aLongErrorKeepsTheControlsOnScreen() {
    EngineTestAccess::process(*engine_)->kill();
    QTRY_VERIFY_WITH_TIMEOUT(!engine_->hasStartup(), 5000 * timeScale());
    QString text = QStringLiteral("ostrane-engine: 无法打开 --root\n");
    while (text.size() < 56 * 1024) text += QStringLiteral("\u202E一行引擎日志 line of the log\r\n");
    engine_->setError(text);
    const auto onScreen = [&](const char* name) {
      QQuickItem* item = f_->item(QString::fromLatin1(name));
      if (!f_->shown(item)) return false;
      const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
      return QRectF(0, 0, f_->window->width(), f_->window->height()).contains(box);
    };
    QTRY_VERIFY_WITH_TIMEOUT(onScreen("dismissError"), 5000 * timeScale());
    QTRY_VERIFY_WITH_TIMEOUT(onScreen("restartBeside"), 5000 * timeScale());
    const QString shown = f_->item(QStringLiteral("errorText"))->property("text").toString();
    QVERIFY2(shown.size() <= errorLineLimit + 1, qPrintable(QString::number(shown.size())));
    QVERIFY(shown.startsWith(QStringLiteral("ostrane-engine: 无法打开 --root 一行引擎日志")));
    QVERIFY(!shown.contains(QLatin1Char('\n')) && !shown.contains(QChar(0x202E)));
    QCOMPARE(engine_->error(), std::optional<QString>(text));
    f_->screenshot(QStringLiteral("workbench_long_error"));

    EngineTestAccess::setDevices(*engine_, {});
    QTRY_VERIFY_WITH_TIMEOUT(onScreen("restartEngine"), 5000 * timeScale());
    QVERIFY(onScreen("dismissError"));
    f_->click(f_->item(QStringLiteral("dismissError")));
    QTRY_VERIFY_WITH_TIMEOUT(!engine_->error(), 5000 * timeScale());
  }

  // The engine killed while a phone is online with its storage mounted: once the poll finds it
  // stopped, the phone reads as offline everywhere and nothing that needs the engine can be chosen
  // (opening or ejecting its storage, removing its pairing) until the engine runs again; the stop
  // text stays.
  void aKilledEngineLeavesNoPhoneOnline() {
    const QString phone = QStringLiteral("aaaa1111aaaa");
    // Seen "in an hour": online whatever the time the test takes.
    ScriptedAdminServer::Answer a;
    a.body = QJsonDocument(QJsonObject{{"devices", QJsonArray{device(phone, "Pixel 8", -3600, "wifi")}},
                                       {"driveAvailable", QJsonArray{phone}}})
                 .toJson(QJsonDocument::Compact);
    server_->script("GET", "/admin/state", a);
    QTRY_COMPARE(engine_->devices().size(), 1);
    f_->controls->selectDevice(phone);
    QTRY_VERIFY(f_->shown(f_->item("openVolume")) && f_->item("openVolume")->isEnabled());
    QCOMPARE(f_->item("deviceTitle")->property("text").toString(), QStringLiteral("Wi-Fi 在线"));
    QCOMPARE(rowOf(phone)->property("tip").toString(), QStringLiteral("Wi-Fi 在线"));

    const auto menuItems = [&] {
      QQuickItem* row = rowOf(phone);
      f_->click(row, Qt::RightButton);
      auto* menu = row->property("menu").value<QObject*>();
      [&] { QTRY_VERIFY(menu && menu->property("opened").toBool()); }();
      QStringList shown;
      for (int i = 0; menu && i < menu->property("count").toInt(); ++i) {
        QQuickItem* q = nullptr;
        QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, q), Q_ARG(int, i));
        if (q && q->isVisible() && !q->property("text").toString().isEmpty())
          shown.append(q->property("text").toString() + (q->isEnabled() ? "" : " (disabled)"));
      }
      if (menu) QMetaObject::invokeMethod(menu, "close");
      return shown;
    };

    EngineTestAccess::process(*engine_)->kill();
    const auto stopped = std::optional<QString>(QStringLiteral("传输引擎已停止，可重新启动并继续任务"));
    QTRY_COMPARE_WITH_TIMEOUT(engine_->error(), stopped, 5000 * timeScale());
    // Its volume stays mounted (the next start takes it down), and its history stays listed.
    EngineTestAccess::setDriveRoots(*engine_, {{phone, dir_.path()}});
    FinderEntry written;
    written.id = QString(32, u'e');
    written.group = QStringLiteral("g1");
    written.owner = phone;
    written.deviceName = QStringLiteral("Pixel 8");
    written.path = QStringLiteral("/Download/a.pdf");
    written.method = QStringLiteral("PUT");
    written.start = QDateTime::currentDateTimeUtc().addSecs(-60);
    written.end = written.start.addSecs(1);
    written.status = 201;
    EngineTestAccess::setFinderHistory(*engine_, {written});
    QTRY_VERIFY(f_->shown(f_->item("clearButton")));
    QVERIFY(!f_->item("clearButton")->isEnabled());
    QTRY_COMPARE(f_->item("deviceTitle")->property("text").toString(), QStringLiteral("等待手机上线"));
    QVERIFY(!f_->item("openVolume")->isEnabled());
    QVERIFY(!f_->shown(f_->item("accessHint")));
    QCOMPARE(rowOf(phone)->property("tip").toString(), QStringLiteral("等待手机上线"));
    QVERIFY(rowOf(phone)->opacity() < 1.0);
    QCOMPARE(menuItems(),
             (QStringList{QStringLiteral("打开手机存储 (disabled)"), QStringLiteral("推出手机卷 (disabled)"),
                          QStringLiteral("移除配对 (disabled)")}));
    QVERIFY(engine_->connection(engine_->devices().first()) == DeviceConnection::offline);
    QVERIFY(engine_->usbDevices().isEmpty());
    f_->screenshot(QStringLiteral("workbench_engine_killed"));
    QTest::qWait(1500);
    QCOMPARE(engine_->error(), stopped);
    QCOMPARE(f_->item("deviceTitle")->property("text").toString(), QStringLiteral("等待手机上线"));

    // Started again: online, and everything on offer again.
    f_->click(f_->item("restartBeside"));
    QTRY_VERIFY_WITH_TIMEOUT(engine_->hasStartup(), 10000);
    QTRY_COMPARE(f_->item("deviceTitle")->property("text").toString(), QStringLiteral("Wi-Fi 在线"));
    QTRY_VERIFY(f_->item("openVolume")->isEnabled());
    QVERIFY(f_->item("clearButton")->isEnabled());
    QCOMPARE(menuItems(), (QStringList{QStringLiteral("打开手机存储"), QStringLiteral("移除配对")}));
  }

  void errorLines_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("line");
    const QString x239(239, QLatin1Char('x'));
    QTest::newRow("short") << "传输引擎启动失败"
                           << "传输引擎启动失败";
    QTest::newRow("line and paragraph breaks") << "a\nb\r\n\n c\u2029d\u2028e\tf"
                                               << "a b c d e f";
    QTest::newRow("blanks at the ends") << "  \n a  \n"
                                        << "a";
    QTest::newRow("every reordering control")
        << QStringLiteral("a\u200E\u200F\u061C\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069b")
        << "ab";
    QTest::newRow("right-to-left letters stay")
        << QStringLiteral("\u0627\u061C\u0628") << QStringLiteral("\u0627\u0628");
    QTest::newRow("exactly the limit") << x239 + "y" << x239 + "y";
    QTest::newRow("one over the limit") << x239 + "yz" << x239 + "y\u2026";
    QTest::newRow("a blank at the limit") << x239 + "y z" << x239 + "y\u2026";
    QTest::newRow("never half a character") << x239 + QStringLiteral("\U0001F600z") << x239 + "\u2026";
  }
  void errorLines() {
    QFETCH(QString, text);
    QFETCH(QString, line);
    QCOMPARE(errorLineText(text), line);
  }

  // Tab reaches every sidebar control in the column's order, each with its focus mark; the arrow
  // keys move between the sidebar's rows and choose them; Ctrl+, opens the settings window.
  void keyboard() {
    f_->window->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(f_->window));
    f_->click(f_->item("historyEntry"));
    f_->window->contentItem()->forceActiveFocus();
    QStringList order;
    QStringList unmarked;
    for (int i = 0; i < 60; ++i) {
      QTest::keyClick(f_->window, Qt::Key_Tab);
      QQuickItem* focused = f_->window->activeFocusItem();
      QVERIFY(focused);
      const QString name = focused->objectName();
      if (order.contains(name)) break;
      order.append(name);
      // The sidebar's own controls draw their mark; the platform's controls draw theirs.
      if (QQuickItem* ring = WindowFixture::findIn(focused, QStringLiteral("focusRing"));
          ring && !ring->isVisible())
        unmarked.append(name);
    }
    // The column's order: the fixed entries, "+", each phone row in the list's order followed by
    // its disclosure button when it folds older ones, then the three commands.
    QStringList sidebar{QStringLiteral("historyEntry"), QStringLiteral("chatsEntry"),
                        QStringLiteral("pairButton")};
    auto* rows = f_->window->findChild<SidebarRows*>(QStringLiteral("sidebarRows"));
    QVERIFY(rows);
    for (int i = 0; i < rows->rowCount(); ++i) {
      sidebar.append(QStringLiteral("device-") + rows->rowAt(i)["deviceId"].toString());
      if (!rows->rowAt(i)["older"].toList().isEmpty()) sidebar.append(QStringLiteral("disclosure"));
    }
    QCOMPARE(sidebar.size(), 3 + 3 + 1);
    sidebar << QStringLiteral("download") << QStringLiteral("inbox") << QStringLiteral("settings");
    QStringList reached;
    for (const QString& name : order)
      if (sidebar.contains(name)) reached.append(name);
    QVERIFY2(reached == sidebar, qPrintable(order.join(QStringLiteral(", "))));
    QVERIFY2(unmarked.isEmpty(), qPrintable(unmarked.join(QStringLiteral(", "))));

    // Arrows: from "访达记录" down to "微信备份" (the chat screen shows), on to the first phone, and up.
    QQuickItem* history = f_->item("historyEntry");
    history->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(f_->window, Qt::Key_Down);
    QVERIFY(f_->item("chatsEntry")->hasActiveFocus());
    QVERIFY(f_->controls->chats());
    QTest::keyClick(f_->window, Qt::Key_Down);
    QQuickItem* first = f_->window->activeFocusItem();
    QVERIFY(first);
    QCOMPARE(first->objectName(), QStringLiteral("device-dddd4444dddd"));
    QVERIFY(!f_->controls->chats());
    QCOMPARE(engine_->selection(), std::optional<QString>(QStringLiteral("dddd4444dddd")));
    f_->screenshot(QStringLiteral("workbench_keyboard_focus"));
    QTest::keyClick(f_->window, Qt::Key_Up);
    QVERIFY(f_->item("chatsEntry")->hasActiveFocus());
    QTest::keyClick(f_->window, Qt::Key_Up);
    QVERIFY(history->hasActiveFocus());
    QTest::keyClick(f_->window, Qt::Key_Up);  // nothing above the first row
    QVERIFY(history->hasActiveFocus());
    // Space chooses the focused row.
    QTest::keyClick(f_->window, Qt::Key_Space);
    QVERIFY(f_->controls->showAll());

    auto* settings = f_->window->findChild<QQuickWindow*>(QStringLiteral("settingsWindow"));
    QVERIFY(settings);
    QVERIFY(!settings->isVisible());
    QTest::keyClick(f_->window, Qt::Key_Comma, Qt::ControlModifier);
    QTRY_VERIFY(settings->isVisible());
    settings->close();
  }

  // Screen readers meet the sidebar's rows as buttons named by what they show (and the phone
  // rows described by their link state); the heading's icon is not in their way.
  void accessibleRolesAndNames() {
    const auto role = [](QQuickItem* item) {
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item);
      return a ? a->role() : QAccessible::NoRole;
    };
    const auto name = [](QQuickItem* item) {
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item);
      return a ? a->text(QAccessible::Name) : QString();
    };
    QCOMPARE(role(f_->item("historyEntry")), QAccessible::Button);
    QCOMPARE(name(f_->item("historyEntry")), QStringLiteral("访达记录"));
    QCOMPARE(role(f_->item("chatsEntry")), QAccessible::Button);
    QCOMPARE(name(f_->item("chatsEntry")), QStringLiteral("微信备份"));
    QQuickItem* wired = rowOf(QStringLiteral("dddd4444dddd"));
    QCOMPARE(role(wired), QAccessible::Button);
    QCOMPARE(name(wired), QStringLiteral("Galaxy S24"));
    QCOMPARE(QAccessible::queryAccessibleInterface(wired)->text(QAccessible::Description),
             QStringLiteral("USB 已连接"));
    QCOMPARE(name(f_->item("pairButton")), QStringLiteral("Wi-Fi 配对"));
    QCOMPARE(name(f_->item("disclosure")), QStringLiteral("展开查看早前保存的同名配对"));

    // Nothing the heading draws as its icon reaches the tree; its name "岚舟" does.
    QStringList names;
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
      if (!node) return;
      if (!node->text(QAccessible::Name).isEmpty()) names.append(node->text(QAccessible::Name));
      for (int i = 0; i < node->childCount(); ++i) walk(node->child(i));
    };
    walk(QAccessible::queryAccessibleInterface(f_->window));
    QVERIFY2(!names.contains(QStringLiteral("岚")), qPrintable(names.join('|')));
    QVERIFY(names.contains(QStringLiteral("岚舟")));
  }

  // A modal sheet or dialog holds the keyboard: Tab and Shift+Tab go round its own controls and
  // never reach the window behind it, where Space would act unseen ("打开手机存储" mounted the phone
  // behind the pairing sheet).
  void modalSheetsHoldTheKeyboard() {
    f_->window->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(f_->window));
    f_->click(rowOf(QStringLiteral("dddd4444dddd")));
    QTRY_VERIFY(f_->item("openVolume"));
    const auto holds = [&](QObject* popup) {
      auto* box = qobject_cast<QQuickItem*>(popup->property("contentItem").value<QObject*>())->parentItem();
      QStringList escaped;
      QSet<QQuickItem*> reached;
      for (const auto key : {Qt::Key_Tab, Qt::Key_Backtab}) {
        for (int i = 0; i < 30; ++i) {
          QTest::keyClick(f_->window, key, key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
          QQuickItem* focused = f_->window->activeFocusItem();
          bool inside = false;
          for (QQuickItem* i = focused; i && !inside; i = i->parentItem()) inside = i == box;
          if (!inside)
            escaped.append(focused ? focused->objectName() + "/" + focused->metaObject()->className()
                                   : QStringLiteral("(none)"));
          else reached.insert(focused);
        }
      }
      QVERIFY2(escaped.isEmpty(), qPrintable(escaped.join(QStringLiteral(", "))));
      QVERIFY(reached.size() >= 2);  // it went round, not stuck on one control
    };

    f_->controls->setProperty("connection", QStringLiteral("pair"));
    QObject* sheet = nullptr;
    QTRY_VERIFY((sheet = f_->window->findChild<QObject*>(QStringLiteral("pairingSheet"))) &&
                sheet->property("opened").toBool());
    holds(sheet);
    QTest::keyClick(f_->window, Qt::Key_Escape);
    QTRY_VERIFY(!f_->window->findChild<QObject*>(QStringLiteral("pairingSheet")));

    f_->controls->askToForget(QStringLiteral("bbbb2222bbbb"));
    auto* dialog = f_->window->findChild<QObject*>(QStringLiteral("forgetDialog"));
    QTRY_VERIFY(dialog->property("opened").toBool());
    holds(dialog);
    QTest::keyClick(f_->window, Qt::Key_Escape);
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QVERIFY(!f_->controls->forget());
    // Closed, the keyboard reaches the window again.
    QTest::keyClick(f_->window, Qt::Key_Tab);
    QVERIFY(f_->window->activeFocusItem());
  }

  // Names, paths and messages from outside on the other screens: the sidebar, the pane, the settings
  // window (USB status, staging folder, update notice) and the USB pairing sheet show them without
  // the controls that reorder text, and screen readers hear the same.
  void outsideTextsOnEveryScreen() {
    const QString reversing = QStringLiteral("\u202E手机 S24");
    answerDevices(
        {device("aaaa1111aaaa", "Pixel 8", 2, "wifi"), device("dddd4444dddd", reversing, 1, "usb")});
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(engine_->devices().begin(), engine_->devices().end(),
                                         [&](const Device& d) { return d.name == reversing; }),
                             10000 * timeScale());
    EngineTestAccess::setFinderCacheFolder(*engine_, dir_.filePath(QStringLiteral("\u2067暂存\u2069")));
    updater_->setNotice(QStringLiteral("无法读取岚舟的更新请求。not a regular file: /tmp/\u202Enosj.json"));
    f_->click(rowOf(QStringLiteral("dddd4444dddd")));
    QTRY_VERIFY(f_->item("openVolume"));

    QMetaObject::invokeMethod(f_->window, "openSettings");
    auto* settings = f_->window->findChild<QQuickWindow*>(QStringLiteral("settingsWindow"));
    QVERIFY(settings);
    QTRY_VERIFY(settings->isVisible());
    const auto shownIn = [](QQuickWindow* window, const char* name) {
      QQuickItem* item = WindowFixture::findIn(window->contentItem(), QString::fromLatin1(name));
      return item ? item->property("text").toString() : QStringLiteral("(no %1)").arg(QLatin1String(name));
    };
    QTRY_COMPARE(shownIn(settings, "usbTitle"), QStringLiteral("USB 已连接 · 手机 S24"));
    QCOMPARE(shownIn(settings, "stagingPath"), dir_.filePath(QStringLiteral("暂存")));
    QCOMPARE(shownIn(settings, "noticeText"),
             QStringLiteral("无法读取岚舟的更新请求。not a regular file: /tmp/nosj.json"));
    const auto rootOf = [](QQuickWindow* window) {
      QQuickItem* root = window->contentItem();
      while (root->parentItem()) root = root->parentItem();
      return root;
    };
    // Markup in them is shown as typed, never read as rich text.
    QCOMPARE(WindowFixture::findIn(rowOf(QStringLiteral("dddd4444dddd")), QStringLiteral("rowTitle"))
                 ->property("textFormat")
                 .toInt(),
             int(Qt::PlainText));
    for (const char* name : {"usbTitle", "stagingPath", "noticeText"})
      QCOMPARE(WindowFixture::findIn(settings->contentItem(), QString::fromLatin1(name))
                   ->property("textFormat")
                   .toInt(),
               int(Qt::PlainText));
    QStringList unfiltered = unfilteredTexts(rootOf(settings)) + unfilteredTexts(rootOf(f_->window));
    QVERIFY2(unfiltered.isEmpty(), qPrintable(unfiltered.join('\n')));
    QVERIFY(QTest::qWaitForWindowExposed(settings));
    QTest::qWait(150);
    const QString shots = qEnvironmentVariable("OSTRANE_SCREENSHOTS");
    if (!shots.isEmpty() && QDir().mkpath(shots))
      QVERIFY(settings->grabWindow().save(QDir(shots).filePath("settings_outside_texts.png")));

    // The USB check fails in adb's or the system's words: in the settings and on the USB sheet.
    engine_->setUSBSetup([](Engine&) -> QCoro::Task<QList<USBTarget>> {
      throw OstraneError(QStringLiteral("ADB 无法建立 USB 端口转发。adb: \u202Eenilffo ecived"));
      co_return QList<USBTarget>{};
    });
    try {
      runSync(engine_->configureUSB());
    } catch (const OstraneError&) {
    }
    QVERIFY(!engine_->usbReady());
    QTRY_COMPARE(shownIn(settings, "usbTitle"),
                 QStringLiteral("ADB 无法建立 USB 端口转发。adb: enilffo ecived"));
    settings->close();
    f_->controls->setProperty("connection", QStringLiteral("usb"));
    QObject* sheet = nullptr;
    QTRY_VERIFY((sheet = f_->window->findChild<QObject*>(QStringLiteral("pairingSheet"))) &&
                sheet->property("opened").toBool());
    QQuickItem* status = nullptr;
    QTRY_VERIFY((status = WindowFixture::findIn(rootOf(f_->window), QStringLiteral("usbStatus"))) &&
                status->isVisible());
    QCOMPARE(status->property("text").toString(),
             QStringLiteral("ADB 无法建立 USB 端口转发。adb: enilffo ecived"));
    QCOMPARE(status->property("textFormat").toInt(), int(Qt::PlainText));
    unfiltered = unfilteredTexts(rootOf(f_->window));
    QVERIFY2(unfiltered.isEmpty(), qPrintable(unfiltered.join('\n')));
    f_->screenshot(QStringLiteral("workbench_outside_texts_usb_sheet"));
    QTest::keyClick(f_->window, Qt::Key_Escape);
  }

  void connectionEntriesParseExactly() {
    QCOMPARE(connectionEntryFromRaw("download"), std::optional(ConnectionEntry::download));
    QCOMPARE(connectionEntryFromRaw("pair"), std::optional(ConnectionEntry::pair));
    QCOMPARE(connectionEntryFromRaw("usb"), std::optional(ConnectionEntry::usb));
    for (const char* raw : {"Pair", "USB", "", " pair"}) QVERIFY(!connectionEntryFromRaw(raw));
  }

  // A folded phone's last-seen time: the abbreviated date and the time without seconds, in Chinese
  // whatever the process locale is.
  void lastSeenTexts_data() {
    QTest::addColumn<QString>("locale");
    QTest::newRow("no locale") << "C";
    QTest::newRow("Chinese") << "zh_CN";
    QTest::newRow("English") << "en_US";
    QTest::newRow("German") << "de_DE";
  }
  void lastSeenTexts() {
    QFETCH(QString, locale);
    const QDateTime seen(QDate(2026, 12, 17), QTime(13, 21, 45));
    const QLocale before;
    QLocale::setDefault(QLocale(locale));
    const QString text = SidebarRows::lastSeenText(seen.toUTC());
    QLocale::setDefault(before);
    QCOMPARE(text, QStringLiteral("2026年12月17日 13:21"));
  }

  void percentages_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("one digit") << "en_US" << qint64(425) << qint64(1000) << "42.5%";
    QTest::newRow("whole") << "en_US" << qint64(500) << qint64(1000) << "50%";
    QTest::newRow("rounded") << "en_US" << qint64(1) << qint64(3) << "33.3%";
    QTest::newRow("German comma") << "de_DE" << qint64(425) << qint64(1000) << "42,5%";
  }
  void percentages() {
    QFETCH(QString, locale);
    QFETCH(qint64, done);
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    const QLocale before;
    QLocale::setDefault(QLocale(locale));
    const QString shown = progressPercent(done, bytes);
    QLocale::setDefault(before);
    QCOMPARE(shown, text);
  }
};

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Fusion"));
  registerWindowTypes();
  WorkbenchViewsTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "workbench_views_test.moc"
