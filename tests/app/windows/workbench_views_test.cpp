// The main window over a scripted engine: a stand-in engine program whose admin port is a scripted
// loopback server, so each poll brings the devices the test chose. Rows keep their state across
// polls, the remove-pairing confirmation sends nothing until confirmed, a removed device moves the
// selection, and the window's highlight rules.
#include "app/windows/sidebar_rows.hpp"
#include "tests/app/support/engine_test_access.hpp"
#include "tests/app/support/run_sync.hpp"
#include "tests/app/support/scripted_admin_server.hpp"
#include "tests/app/support/time_scale.hpp"
#include "tests/app/windows/window_fixture.hpp"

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
    // The menu opens beside the row, leaving the row's last-seen time in view.
    auto* menuContent = menu->property("contentItem").value<QQuickItem*>();
    QVERIFY(menuContent);
    QVERIFY2(menuContent->mapToScene({0, 0}).x() >= stale->mapToScene({stale->width(), 0}).x(),
             "the menu covers the row");
    // The whole label is shown, its time not elided.
    QQuickItem* staleLabel = nullptr;
    for (auto* child : stale->findChildren<QQuickItem*>())
      if (child->property("text").toString().startsWith(QStringLiteral("上次连接 "))) staleLabel = child;
    QVERIFY(staleLabel);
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

  void connectionEntriesParseExactly() {
    QCOMPARE(connectionEntryFromRaw("download"), std::optional(ConnectionEntry::download));
    QCOMPARE(connectionEntryFromRaw("pair"), std::optional(ConnectionEntry::pair));
    QCOMPARE(connectionEntryFromRaw("usb"), std::optional(ConnectionEntry::usb));
    for (const char* raw : {"Pair", "USB", "", " pair"}) QVERIFY(!connectionEntryFromRaw(raw));
  }

  // A folded phone's last-seen time: the locale's short date and the time without seconds.
  void lastSeenTexts_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("text");
    QTest::newRow("no locale") << "C"
                               << "2026-12-17 13:21";
    QTest::newRow("Chinese") << "zh_CN"
                             << "2026/12/17 13:21";
    QTest::newRow("English") << "en_US"
                             << "12/17/26 1:21 PM";
    QTest::newRow("German") << "de_DE"
                            << "17.12.26 13:21";
  }
  void lastSeenTexts() {
    QFETCH(QString, locale);
    QFETCH(QString, text);
    const QDateTime seen(QDate(2026, 12, 17), QTime(13, 21, 45));
    QCOMPARE(SidebarRows::lastSeenText(QLocale(locale), seen.toUTC()), text);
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
