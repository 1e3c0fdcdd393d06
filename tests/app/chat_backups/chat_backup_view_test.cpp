// The chat backup screen offscreen: the empty state, the back-up-now states, the delete dialog,
// names from outside as typed, rows that hold still under the pointer, and screenshots.

#include "app/chat_backups/chat_backups.hpp"
#include "app/display_format.hpp"
#include "chat_store_fixtures.hpp"
#include "platform/file_manager.hpp"
#include "tests/app/support/quick_items.hpp"
#include "tests/support/await_task.hpp"

#include <QtQuickTest/quicktest.h>
#include <QAccessible>
#include <QJsonArray>
#include <QJsonDocument>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <qcoro/qcorotimer.h>

#include <fcntl.h>

// Drives ChatBackupView in a real window over a ChatBackups model whose store and source files lie
// in a temporary folder, and compares what the model holds with what the items show. A test makes
// a model, starts it, shows it and then adds sources. Backups finish asynchronously, so results
// are awaited with the QTRY macros before anything is compared. The plugin import makes the
// statically linked QML module available to the engine.
Q_IMPORT_QML_PLUGIN(OstranePlugin)

using namespace ostrane::chat;
using namespace fixtures;

namespace {

// Takes the place of the desktop's file manager, so no test opens a folder window.
class NoFiles : public ostrane::platform::FileManager {
 public:
  QCoro::Task<void> showFolder(QString) override { return done(); }
  QCoro::Task<void> showItem(QString) override { return done(); }
  QCoro::Task<void> refreshWindows(QString) override { return done(); }

 private:
  // A coroutine with nothing to await: the task completes without waiting for an event.
  static QCoro::Task<void> done() { co_return; }
};

// Given to the model as its sleep. Whatever delay is asked for, the wait is an hour, longer than a
// test lasts, so nothing that sits behind such a sleep happens during one.
QCoro::Task<void> never(std::chrono::milliseconds) { co_await QCoro::sleepFor(std::chrono::hours(1)); }

}  // namespace

// One instance serves all the tests, so the folder, the engine and the open delay carry over from
// one to the next. Qt Test runs the slots in the order they are declared. emptyScreen and
// populatedScreenAndDeleteDialog share the default store, so the first has to stay before the
// second; the others name stores of their own.
class ChatBackupViewTest : public QObject {
  Q_OBJECT

  QTemporaryDir box;
  QQmlEngine engine;
  // Milliseconds to wait before each open of a source. Atomic, so a test can change it even while
  // a run on another thread reads it.
  std::atomic<int> openDelayMs{0};

  // The model is not started here. Two models made with the same store name work on the same
  // files, which rowsHoldStillUnderThePointer uses to play a second instance of the program.
  std::unique_ptr<ChatBackups> makeModel(const QString& store = QStringLiteral("store")) {
    ChatBackups::Dependencies deps;
    deps.storeRoot = box.filePath(store);
    deps.sleep = never;
    deps.fileManager = std::make_shared<NoFiles>();
    // Does the real open after the delay. It captures this, so models must not outlive the test
    // object.
    deps.hooks.openSource = [this](int dirfd, const char* path, int flags) {
      QThread::msleep(openDelayMs);
      return ::openat(dirfd, path, flags);
    };
    return std::make_unique<ChatBackups>(std::move(deps));
  }

  // The window only borrows the model. Callers declare the model first, so that the window is
  // destroyed before it.
  std::unique_ptr<QQuickWindow> show(ChatBackups* model) {
    QQmlComponent component(&engine);
    // The model is there when the view is made, as in the main window.
    component.setData(
        "import QtQuick\nimport Ostrane\n"
        "Window { width: 970; height: 640; visible: true; color: palette.window\n"
        "  property var model\n"
        "  ChatBackupView { anchors.fill: parent; vm: model } }",
        QUrl());
    auto* window = qobject_cast<QQuickWindow*>(
        component.createWithInitialProperties({{"model", QVariant::fromValue(model)}}));
    // On failure the caller gets null, and this warning holds the QML errors that explain it.
    if (!window) qWarning() << component.errors();
    return std::unique_ptr<QQuickWindow>(window);
  }

  // Looks an item up by its objectName. A missing one ends the whole program, so callers use the
  // result unchecked. Menus and dialogs are not items; they are looked up with T = QObject.
  template <typename T = QQuickItem>
  static T* find(QQuickWindow* window, const char* name) {
    auto* object = window->findChild<T*>(name);
    if (!object) qFatal("no item %s", name);
    return object;
  }

  // The account, chat and sender pickers start on "全部", also after the list of choices grows.
  static void checkPickersOnAll(QQuickWindow* window) {
    for (const char* name : {"accountPicker", "chatPicker", "senderPicker"})
      QTRY_COMPARE(find(window, name)->property("displayText").toString(), QStringLiteral("全部"));
  }

  // The row of the entry with this id, or null.
  static QQuickItem* rowOf(QQuickWindow* window, const QString& id) {
    // Rows are made by the list as visual children of its contentItem. A child without an itemId
    // reads as an empty string and does not match. A row that the list keeps but hides is still
    // returned, so a caller that expects it gone has to check its visibility too.
    for (QQuickItem* row :
         find(window, "backupList")->property("contentItem").value<QQuickItem*>()->childItems())
      if (row->property("itemId").toString() == id) return row;
    return nullptr;
  }

  // In window coordinates, which serve both for aiming the pointer and for telling whether a row
  // moved.
  static QRectF sceneRect(QQuickItem* item) {
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  }

  // A store of a.txt, b.txt and c.txt shown in an active window; the source folder is `folder`.
  struct ThreeRows {
    QString folder;
    // Declared before the window, so destroyed after it: the view uses the model until it is gone.
    std::unique_ptr<ChatBackups> model;
    std::unique_ptr<QQuickWindow> window;
    // Gives an empty string when no entry has that name.
    QString idOf(const QString& name) const {
      for (const ArchiveItem& item : model->items())
        if (item.name == name) return item.id;
      return {};
    }
  };
  // Fills a struct passed in instead of returning one, because the QVERIFY macros need a function
  // that returns void. They leave only this function, so callers check currentTestFailed() before
  // they go on. The name keeps the folder and the store apart from those of other tests.
  void showThreeRows(ThreeRows& s, const QString& name) {
    QSettings().clear();
    s.folder = box.filePath(name + "/xwechat_files/wxid_h/msg/file");
    // Each file holds its own name, so no two have the same content.
    for (const char* file : {"a.txt", "b.txt", "c.txt"}) writeFile(s.folder + "/2024-05/" + file, file);
    s.model = makeModel(name + "-store");
    s.model->start();
    s.window = show(s.model.get());
    QVERIFY(QTest::qWaitForWindowExposed(s.window.get()));
    // Key events and activeFocusItem need an active window, not just a visible one.
    s.window->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(s.window.get()));
    s.model->add(ArchiveSource::attachments, QUrl::fromLocalFile(s.folder));
    QTRY_COMPARE(s.model->itemCount(), 3);
    QTRY_VERIFY(!s.model->working());
    QTRY_COMPARE(find(s.window.get(), "backupList")->property("count").toInt(), 3);
    // Rows get their final places when the list is polished. A click aimed at places read earlier
    // could land on another row.
    QVERIFY(QQuickTest::qWaitForPolish(s.window.get()));
  }

  // Does nothing unless the environment variable names a folder, so ordinary runs write no images.
  static void screenshot(QQuickWindow* window, const QString& name) {
    const QString folder = qEnvironmentVariable("OSTRANE_SCREENSHOTS");
    if (folder.isEmpty()) return;
    QDir().mkpath(folder);
    QVERIFY(window->grabWindow().save(folder + "/" + name + ".png"));
  }

 private slots:
  void initTestCase() {
    // QSettings() without arguments finds its storage by these two names, so they are set before
    // any test clears the settings.
    QCoreApplication::setOrganizationName("Ostrane");
    QCoreApplication::setApplicationName("Ostrane");
    // Lets "import Ostrane" be found among the program's resources.
    engine.addImportPath("qrc:/qt/qml");
  }

  void emptyScreen() {
    QSettings().clear();
    auto model = makeModel();
    model->start();
    auto window = show(model.get());
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTRY_COMPARE(find(window.get(), "emptyState")->property("text").toString(),
                 QStringLiteral("从「备份来源」选取微信附件目录，或选取可读的聊天导出目录。"));
    auto* button = find(window.get(), "backupButton");
    QCOMPARE(button->property("text").toString(), QStringLiteral("立即备份"));
    // Without a source there is nothing to back up: the button and the continuous switch are off,
    // while the sources button stays on as the way to add one.
    QVERIFY(!button->property("enabled").toBool());
    QVERIFY(!find(window.get(), "continuousSwitch")->property("enabled").toBool());
    QVERIFY(find(window.get(), "sourcesButton")->property("enabled").toBool());
    QCOMPARE(find(window.get(), "directionButton")->property("text").toString(), QStringLiteral("降序"));
    // The day field belongs to the date filter, which is off at the start.
    QVERIFY(!find(window.get(), "dayField")->isVisible());
    checkPickersOnAll(window.get());
    screenshot(window.get(), "chat_backups_empty");
  }

  // Follows one window through a run in progress, the finished list, names with markup, the names
  // given to screen readers, and a deletion first cancelled and then confirmed.
  void populatedScreenAndDeleteDialog() {
    QSettings().clear();
    const QString folder = box.filePath("xwechat_files/wxid_demo/msg/file");
    writeFile(folder + "/2024-05/季度报告.pdf", QByteArray(120000, 'r'));
    // Both the name and the content hold markup, so a label that read either as rich text would
    // show it differently. The tag stays open because a closing one has a slash, which a file name
    // cannot contain.
    writeFile(folder + "/2024-05/<u>bold.txt", "<img src=\"http://127.0.0.1:9/x\">");
    writeFile(folder + "/2024-06/合同.zip", QByteArray(5000, 'z'));
    writeFile(
        box.filePath("chat/export.json"),
        "{\"chatlab\":{},\"meta\":{\"name\":\"家人群\",\"platform\":\"wechat\",\"ownerId\":\"wxid_demo\"},"
        "\"messages\":[{\"sender\":\"wxid_a\",\"accountName\":\"阿A\",\"timestamp\":1715000000,\"type\":0,"
        "\"content\":\"周末一起吃饭吗？\"},{\"sender\":\"wxid_b\",\"accountName\":\"阿B\","
        "\"timestamp\":1715000100,\"type\":0,\"content\":\"好的\"}]}");
    auto model = makeModel();
    model->start();
    auto window = show(model.get());
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    openDelayMs = 150;  // long enough to see the run in progress
    model->add(ArchiveSource::attachments, QUrl::fromLocalFile(folder));
    auto* button = find(window.get(), "backupButton");
    QTRY_COMPARE(button->property("text").toString(), QStringLiteral("备份中…"));
    QVERIFY(!button->property("enabled").toBool());
    QVERIFY(!find(window.get(), "sourcesButton")->property("enabled").toBool());
    // With every open delayed, the run may take longer than the five seconds that QTRY_COMPARE
    // waits by default.
    QTRY_COMPARE_WITH_TIMEOUT(button->property("text").toString(), QStringLiteral("立即备份"), 20000);
    QVERIFY(button->property("enabled").toBool());
    // The delay outlives this test, so it would slow down all later runs.
    openDelayMs = 0;
    model->add(ArchiveSource::transcript, QUrl::fromLocalFile(box.filePath("chat")));
    QTRY_VERIFY(!model->working());
    // Three attachments and two messages make five entries.
    QCOMPARE(model->itemCount(), 5);
    QVERIFY(find(window.get(), "continuousSwitch")->property("enabled").toBool());
    QVERIFY(!find(window.get(), "emptyState")->isVisible());
    QTRY_COMPARE(find(window.get(), "backupList")->property("count").toInt(), 5);
    // The notice tells of the latest run, which added the two messages, not of all five entries.
    QVERIFY(find(window.get(), "notice")->property("text").toString().contains(" · 新增 2 项"));
    checkPickersOnAll(window.get());

    // Names from files are plain text: the row shows the markup as typed.
    const auto rows = model->list()->rows();
    const auto marked =
        std::find_if(rows.begin(), rows.end(), [](const ArchiveItem& i) { return i.name == "<u>bold.txt"; });
    QVERIFY(marked != rows.end());
    model->setSelected({marked->id});  // the detail area shows its text too
    int markupLabels = 0;
    // A std::function, since a lambda cannot call itself by name. A failed QCOMPARE inside leaves
    // just that call of the lambda but still marks the test as failed.
    std::function<void(QQuickItem*)> visit = [&](QQuickItem* item) {
      if (item->property("text").toString().contains("<u>bold")) {
        ++markupLabels;
        QCOMPARE(item->property("textFormat").toInt(), 0);  // Text.PlainText
      }
      for (QQuickItem* child : item->childItems()) visit(child);
    };
    visit(window->contentItem());
    // Also guards against a walk that found no such label and so compared nothing.
    QVERIFY(markupLabels >= 2);  // the row's first line and the detail text

    screenshot(window.get(), "chat_backups_populated");

    // Screen readers: each filter named by what it filters (their texts all read "全部"), the
    // search field named, and each row's menu button named after its row.
    const auto nameOf = [](QQuickItem* item) {
      // An item without an accessible interface gives an empty name, which then fails the
      // comparison.
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item);
      return a ? a->text(QAccessible::Name) : QString();
    };
    const std::pair<const char*, const char*> named[] = {{"accountPicker", "账号"},  {"chatPicker", "会话"},
                                                         {"senderPicker", "发送者"}, {"kindPicker", "类型"},
                                                         {"search", "搜索"},         {"orderPicker", "排序"}};
    for (const auto& [item, name] : named)
      QCOMPARE(nameOf(find(window.get(), item)), QString::fromUtf8(name));
    QStringList menuNames;
    std::function<void(QQuickItem*)> buttons = [&](QQuickItem* item) {
      // Hidden buttons are skipped, since the list may keep rows that it does not show.
      if (item->objectName() == QStringLiteral("rowMenuButton") && item->isVisible())
        menuNames.append(nameOf(item));
      for (QQuickItem* child : item->childItems()) buttons(child);
    };
    buttons(window->contentItem());
    QVERIFY(menuNames.size() >= 2);
    QVERIFY2(menuNames.contains(QStringLiteral("更多操作：合同.zip")), qPrintable(menuNames.join('|')));
    // A set drops duplicates, so equal sizes mean that no two buttons share a name.
    QCOMPARE(QSet<QString>(menuNames.begin(), menuNames.end()).size(), menuNames.size());

    const auto zip =
        *std::find_if(rows.begin(), rows.end(), [](const ArchiveItem& i) { return i.name == "合同.zip"; });
    const QString id = zip.id;
    const QString copy = box.filePath("store/Files/") + zip.asset;
    // Checked before the deletion; otherwise its absence at the end would prove nothing.
    QVERIFY(QFile::exists(copy));
    // Only asks for the deletion: the entry and its copy stay until the dialog is confirmed.
    model->requestDeleteRow(id);
    auto* dialog = find<QObject>(window.get(), "deleteDialog");
    QTRY_VERIFY(dialog->property("visible").toBool());
    QCOMPARE(dialog->property("title").toString(), QStringLiteral("删除岚舟里的 1 项备份？"));
    // Emits the button's signal directly, so the test does not depend on where the dialog is
    // placed.
    QMetaObject::invokeMethod(find<QObject>(window.get(), "cancelDelete"), "clicked");
    QTRY_VERIFY(!dialog->property("visible").toBool());
    // Cancelling has to empty the pending list as well as close the dialog, or the request would
    // linger.
    QVERIFY(model->pendingDelete().isEmpty());
    QCOMPARE(model->itemCount(), 5);

    // The same row again, to show that a cancelled request does not block a later one.
    model->requestDeleteRow(id);
    QTRY_VERIFY(dialog->property("visible").toBool());
    QMetaObject::invokeMethod(find<QObject>(window.get(), "confirmDelete"), "clicked");
    QTRY_COMPARE(model->itemCount(), 4);
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QVERIFY(!QFile::exists(copy));  // no other entry used it
    QCOMPARE(find(window.get(), "backupList")->property("count").toInt(), 4);
  }

  // An arrow pressed on a row's "⋯" (reached by Tab) steps from that row, not from the row that
  // had the focus before.
  void arrowsStepFromTheMenuButtonsRow() {
    ThreeRows s;
    showThreeRows(s, QStringLiteral("arrows"));
    // A failed check inside showThreeRows returns only from there, and the window might then be
    // missing.
    if (QTest::currentTestFailed()) return;
    const auto& rows = s.model->list()->rows();
    QQuickItem* top = rowOf(s.window.get(), rows[0].id);
    QQuickItem* middle = rowOf(s.window.get(), rows[1].id);
    QQuickItem* bottom = rowOf(s.window.get(), rows[2].id);
    QVERIFY(top && middle && bottom);
    // Clicks near the left edge, away from the menu button, so the row itself takes the focus.
    QTest::mouseClick(s.window.get(), Qt::LeftButton, {},
                      bottom->mapToScene(QPointF(20, bottom->height() / 2)).toPoint());
    QTRY_COMPARE(s.window->activeFocusItem(), bottom);
    // Going back from the bottom row lands on the menu button of the middle one, and the selection
    // moves to that row with the focus.
    QTest::keyClick(s.window.get(), Qt::Key_Backtab, Qt::ShiftModifier);
    QTRY_COMPARE(s.window->activeFocusItem(), middle->findChild<QQuickItem*>("rowMenuButton"));
    QCOMPARE(s.model->selected(), QStringList{middle->property("itemId").toString()});
    // Up from row 1 gives row 0. Had the step been counted from row 2, which was clicked before,
    // it would end on row 1.
    QTest::keyClick(s.window.get(), Qt::Key_Up);
    QTRY_COMPARE(s.window->activeFocusItem(), top);
    QCOMPARE(s.model->selected(), QStringList{top->property("itemId").toString()});
  }

  // The pointer on a row's "⋯" while a backup run adds newer entries above it and finds another
  // entry gone: the rows keep their places (the one that went dimmed, its menu off), the chosen
  // row stays chosen and focused, and the new entries come in once the pointer leaves the list.
  void rowsHoldStillUnderThePointer() {
    ThreeRows s;
    showThreeRows(s, QStringLiteral("held"));
    if (QTest::currentTestFailed()) return;
    const QString folder = s.folder;
    auto& model = s.model;
    auto& window = s.window;
    auto* list = find(window.get(), "backupList");
    const QString b = s.idOf("b.txt"), c = s.idOf("c.txt");
    QQuickItem* row = nullptr;
    // Waits until the row exists and keeps it, so that later checks can tell this very item from a
    // newly made one.
    QTRY_VERIFY((row = rowOf(window.get(), b)));
    QVERIFY(QQuickTest::qWaitForPolish(window.get()));
    QTest::mouseClick(window.get(), Qt::LeftButton, {},
                      row->mapToScene(QPointF(20, row->height() / 2)).toPoint());
    QTRY_COMPARE(model->selected(), QStringList{b});
    QTRY_COMPARE(window->activeFocusItem(), row);
    QQuickItem* menuButton = row->findChild<QQuickItem*>("rowMenuButton");
    QVERIFY(menuButton);
    QTest::mouseMove(window.get(), sceneRect(menuButton).center().toPoint());
    // Gives the window time to handle the pointer's arrival before the list changes.
    QTest::qWait(50);
    // The place to hold: the row is compared with it during the hold and again after the release.
    const QRectF before = sceneRect(row);

    // Another instance of the program deletes c.txt's copy; this one sees it at its next run.
    awaitTask(makeModel(QStringLiteral("held-store"))->deleteCopies({c}));
    // Saved a second later than the first three, so listed above them.
    QTest::qWait(1100);
    writeFile(folder + "/2024-06/d.txt", "d");
    writeFile(folder + "/2024-06/e.txt", "e");
    model->backupNow();
    // Three entries less c.txt plus d.txt and e.txt make four. The list still counts three rows
    // below, because it holds the old ones while the pointer is over it.
    QTRY_COMPARE_WITH_TIMEOUT(model->itemCount(), 4, 20000);
    QTRY_VERIFY(!model->working());
    QVERIFY(QQuickTest::qWaitForPolish(window.get()));
    QTest::qWait(50);
    QVERIFY(rowOf(window.get(), b));
    QCOMPARE(sceneRect(rowOf(window.get(), b)), before);
    // The same item, not a new one at the same place: a rebuilt row would lose the focus and the
    // pointer's hover.
    QCOMPARE(rowOf(window.get(), b), row);
    QCOMPARE(list->property("count").toInt(), 3);
    QVERIFY(row->property("selected").toBool());
    QCOMPARE(window->activeFocusItem(), row);
    QVERIFY(menuButton->isEnabled());
    QQuickItem* goneRow = rowOf(window.get(), c);
    // The entry has left the store but its row remains, marked as gone, with its menu off because
    // there is nothing left to act on.
    QVERIFY(goneRow && goneRow->property("gone").toBool());
    QVERIFY(!goneRow->findChild<QQuickItem*>("rowMenuButton")->isEnabled());
    screenshot(window.get(), "chat_backups_rows_held");

    // The pointer leaves: the store's order, the new entries on top, the chosen row still chosen
    // and focused.
    QTest::mouseMove(window.get(), QPoint(window->width() - 2, 2));
    QTRY_COMPARE(list->property("count").toInt(), 4);
    QCOMPARE(model->list()->indexOf(c), -1);
    // The list may keep the old row for reuse, so a hidden one counts as gone.
    QTRY_VERIFY(!rowOf(window.get(), c) || !rowOf(window.get(), c)->isVisible());
    QVERIFY(QQuickTest::qWaitForPolish(window.get()));
    QStringList shown, stored;
    for (const ArchiveItem& item : model->list()->rows()) shown.append(item.name);
    for (const ArchiveItem& item : model->filtered()) stored.append(item.name);
    // After the release the list has the same entries in the same order as the model's filtered
    // result.
    QCOMPARE(shown, stored);
    // Both files were saved in one run, so either may come first; only the top two places are
    // fixed.
    QVERIFY2(shown.indexOf(QStringLiteral("d.txt")) < 2 && shown.indexOf(QStringLiteral("e.txt")) < 2,
             qPrintable(shown.join('|')));
    QCOMPARE(model->selected(), QStringList{b});
    // Two rows came in above and at most one, that of c.txt, went away, so b.txt is at least one
    // row lower than before.
    QTRY_VERIFY(sceneRect(rowOf(window.get(), b)).top() > before.top());
    QVERIFY(rowOf(window.get(), b)->property("selected").toBool());
    QCOMPARE(window->activeFocusItem(), rowOf(window.get(), b));
    screenshot(window.get(), "chat_backups_rows_released");

    // The person's own deletion shows at once, the pointer over the list or not.
    const QString a = s.idOf("a.txt");
    // Puts the pointer back over the list, where changes made by a run would be held.
    QTest::mouseMove(window.get(), sceneRect(rowOf(window.get(), b)).center().toPoint());
    QTest::qWait(50);
    awaitTask(model->deleteCopies({a}));
    QCOMPARE(model->list()->indexOf(a), -1);
    // Four rows less a.txt: this deletion does not wait for the pointer to leave.
    QTRY_COMPARE(list->property("count").toInt(), 3);
  }

  // A chat, a sender, a message, a file and a source folder named from outside with controls that
  // reorder text or with a long run of marks: the rows, the sender picker and its list, the detail,
  // the notice and the source menu show them without those, and screen readers hear the same.
  void textsFromOutside_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("right-to-left override")
        << QStringLiteral("\u202E很长的名字用来测试界面") << QStringLiteral("很长的名字用来测试界面");
    // The controls are dropped wherever they stand, at the start, between or after the characters,
    // and the three characters join up.
    QTest::newRow("isolates and embeddings")
        << QStringLiteral("\u2067阿\u2069\u202B名\u202C\u200F字") << QStringLiteral("阿名字");
    // A run of marks is shortened, not removed: of forty accents on one character, four stay.
    QTest::newRow("a run of marks") << QStringLiteral("名") + QString(40, QChar(0x0301))
                                    << QStringLiteral("名") + QString(4, QChar(0x0301));
  }
  void textsFromOutside() {
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QSettings().clear();
    // A folder and a store for each data row, since entries left by an earlier row would upset the
    // counts.
    const QString base = box.filePath(QStringLiteral("outside-%1").arg(QTest::currentDataTag()));
    writeFile(base + "/files/2024-05/" + text + ".pdf", "%PDF-1.4");
    // The account name carries the text under test while the sender id is plain, so the two can be
    // told apart in the choices below.
    const QJsonObject message{{"sender", "wxid_x"},
                              {"accountName", text},
                              {"timestamp", 1715000000},
                              {"type", 0},
                              {"content", text + "说"}};
    const QJsonObject exported{
        {"chatlab", QJsonObject()},
        {"meta", QJsonObject{{"name", text + "群"}, {"platform", "wechat"}, {"ownerId", "wxid_me"}}},
        {"messages", QJsonArray{message}}};
    writeFile(base + "/chat/export.json", QJsonDocument(exported).toJson());
    auto model = makeModel(QStringLiteral("outside-store-%1").arg(QTest::currentDataTag()));
    model->start();
    auto window = show(model.get());
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    model->add(ArchiveSource::attachments, QUrl::fromLocalFile(base + "/files"));
    // Each run is awaited before the next source is added, so that the notice read later is that
    // of the last one.
    QTRY_VERIFY(!model->working());
    model->add(ArchiveSource::transcript, QUrl::fromLocalFile(base + "/chat"));
    QTRY_VERIFY(!model->working());
    // A source folder that has gone: the notice names it.
    model->add(ArchiveSource::attachments, QUrl::fromLocalFile(base + "/" + text));
    QTRY_VERIFY(!model->working());
    // One file and one message. The folder that is gone adds no entry, yet it stays in the source
    // list, where it is the last.
    QCOMPARE(model->itemCount(), 2);
    QTRY_COMPARE(find(window.get(), "backupList")->property("count").toInt(), 2);

    const auto rows = model->list()->rows();
    // A message has no file name, which tells it from the PDF.
    const auto said =
        std::find_if(rows.begin(), rows.end(), [](const ArchiveItem& i) { return i.name.isEmpty(); });
    QVERIFY(said != rows.end());
    model->setSelected({said->id});
    const QString line = secondLine(*said);
    // The timestamp 1715000000 falls on 6 May 2024 in UTC. The prefix stops before the day, which
    // depends on the local time zone.
    QVERIFY2(line.startsWith(shown + "群 · " + shown + " · 2024/5/"), qPrintable(line));
    QCOMPARE(firstLine(*said), shown + "说");
    QCOMPARE(model->detailText(), shown + "说");
    QVERIFY2(model->notice().startsWith(shown + " · "), qPrintable(model->notice()));
    QCOMPARE(model->sourceList().last().toMap().value("name").toString(), shown);
    QCOMPARE(model->senderChoices().last().toMap().value("text").toString(), shown);
    // Only the text is cleaned for display. The value keeps the id as exported, since it is what
    // the filter matches on.
    QCOMPARE(model->senderChoices().last().toMap().value("value").toString(), QStringLiteral("wxid_x"));
    QCOMPARE(model->chatChoices().last().toMap().value("text").toString(), shown + "群");

    // What the window shows, with the sender list and the source menu open.
    auto* picker = find(window.get(), "senderPicker");
    // The choice for all senders and the one sender.
    QTRY_COMPARE(picker->property("count").toInt(), 2);
    QMetaObject::invokeMethod(picker->property("popup").value<QObject*>(), "open");
    QTRY_VERIFY(picker->property("popup").value<QObject*>()->property("opened").toBool());
    // An open popup is not drawn inside its picker, so the walk starts at the topmost item to
    // reach it as well.
    QQuickItem* root = window->contentItem();
    while (root->parentItem()) root = root->parentItem();
    QStringList labels;
    // Adds to labels, which it captures by reference. The list is cleared before the second walk,
    // or texts from the first would count for the menu.
    std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
      if (item->isVisible() && item->property("text").isValid())
        labels.append(item->property("text").toString());
      for (QQuickItem* child : item->childItems()) collect(child);
    };
    collect(root);
    for (const QString& expected : {shown + "说", shown + ".pdf", line})
      QVERIFY2(labels.contains(expected), qPrintable(expected + " not in " + labels.join('|')));
    QVERIFY2(labels.count(shown) >= 1, qPrintable(labels.join('|')));  // the sender's entry in the list
    const QStringList unfiltered = unfilteredTexts(root);
    QVERIFY2(unfiltered.isEmpty(), qPrintable(unfiltered.join('\n')));
    screenshot(window.get(), "chat_backups_outside_texts_" +
                                 QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'));
    // Closed first, so that the second walk sees the source menu without the sender list.
    QMetaObject::invokeMethod(picker->property("popup").value<QObject*>(), "close");

    auto* sources = find<QObject>(window.get(), "sourcesMenu");
    QMetaObject::invokeMethod(sources, "open");
    QTRY_VERIFY(sources->property("opened").toBool());
    labels.clear();
    collect(root);
    QVERIFY2(labels.contains("停止监视 " + shown), qPrintable(labels.join('|')));
    const QStringList inMenu = unfilteredTexts(root);
    QVERIFY2(inMenu.isEmpty(), qPrintable(inMenu.join('\n')));
    QMetaObject::invokeMethod(sources, "close");
  }

  // The narrowest main window, with the date filter on: the calendar, the list beside it, the
  // date field and every control of the upper rows inside the pane.
  void dateFilterInANarrowPane() {
    QSettings().clear();
    const QString folder = box.filePath("dates/xwechat_files/wxid_d/msg/file");
    writeFile(folder + "/2024-05/a.txt", "a");
    writeFile(folder + "/2024-05/b.txt", "b");
    auto model = makeModel(QStringLiteral("dates-store"));
    model->start();
    auto window = show(model.get());
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    model->add(ArchiveSource::attachments, QUrl::fromLocalFile(folder));
    QTRY_COMPARE(model->itemCount(), 2);
    QTRY_VERIFY(!model->working());

    window->resize(541, 470);  // the main window at its minimum size, less the sidebar
    // Choosing a date mode turns the filter on, which brings up the calendar and the day field.
    model->setDateMode(QStringLiteral("备份日期"));
    auto* view = find(window.get(), "chatBackupView");
    auto* list = find(window.get(), "backupList");
    auto* calendar = find(window.get(), "calendar");
    QTRY_VERIFY(calendar->isVisible());
    // Describes both places for the failure message, so a failed layout can be read from the log.
    const auto beside = [&] {
      return QStringLiteral("calendar %1+%2, list %3+%4")
          .arg(calendar->mapToItem(view, QPointF(0, 0)).x())
          .arg(calendar->width())
          .arg(list->mapToItem(view, QPointF(0, 0)).x())
          .arg(list->width())
          .toUtf8();
    };
    // The calendar's right edge may touch the list's left edge but not pass it. It is retried
    // because the layout settles some time after the resize.
    QTRY_VERIFY2_WITH_TIMEOUT(calendar->mapToItem(view, QPointF(calendar->width(), 0)).x() <=
                                  list->mapToItem(view, QPointF(0, 0)).x(),
                              beside().constData(), 20000);
    QVERIFY(list->width() > 200);
    QCOMPARE(list->property("count").toInt(), 2);  // both saved today
    for (const char* name : {"sourcesButton", "backupButton", "kindPicker", "dayField", "orderPicker",
                             "directionButton", "moreButton", "calendar"}) {
      auto* item = find(window.get(), name);
      const QRectF box = item->mapRectToItem(view, QRectF(0, 0, item->width(), item->height()));
      // Half a pixel is allowed on the right for fractional layout. The minimum width catches a
      // control that fits only because it was squeezed to almost nothing.
      QVERIFY2(box.left() >= 0 && box.right() <= view->width() + 0.5 && item->width() > 20, name);
    }
    // The date field: a day that does not exist changes nothing and the field shows the
    // model's day again; a real day filters.
    auto* field = find(window.get(), "dayField");
    // Read from the model, so it is the day that the field has to return to.
    const QDate today = model->day().date();
    // Selects the old text so that the digits replace it, types them without dashes and commits
    // with Return.
    const auto type = [&](const char* digits) {
      field->forceActiveFocus();
      QMetaObject::invokeMethod(field, "selectAll");
      for (const char* c = digits; *c; ++c) QTest::keyClick(window.get(), *c);
      QTest::keyClick(window.get(), Qt::Key_Return);
    };
    // February 2024 has 29 days, so the 30th is refused.
    type("20240230");
    QCOMPARE(model->day().date(), today);
    QTRY_COMPARE(field->property("text").toString(), today.toString(Qt::ISODate));
    type("20240515");
    QTRY_COMPARE(model->day().date(), QDate(2024, 5, 15));
    // The files lie in a folder named 2024-05, but the filter goes by the day they were saved,
    // which is today, so none match.
    QTRY_COMPARE(list->property("count").toInt(), 0);
    QCOMPARE(find(window.get(), "emptyState")->property("text").toString(),
             QStringLiteral("没有符合条件的备份。"));

    // A day clicked in the calendar (which now shows May 2024) reaches the model and the field.
    auto* grid = find(window.get(), "monthGrid");
    // Months count from 0 here, so May is 4.
    QCOMPARE(grid->property("month").toInt(), 4);
    QQuickItem* cell = nullptr;
    std::function<void(QQuickItem*)> visit = [&](QQuickItem* item) {
      // The month is compared too, because a month grid also shows days of the months before and
      // after.
      if (item->property("day").toInt() == 20 && item->property("month").toInt() == 4) cell = item;
      for (QQuickItem* child : item->childItems()) visit(child);
    };
    visit(grid);
    QVERIFY(cell);
    QTest::mouseClick(window.get(), Qt::LeftButton, {},
                      cell->mapToScene(QPointF(cell->width() / 2, cell->height() / 2)).toPoint());
    QTRY_COMPARE(model->day().date(), QDate(2024, 5, 20));
    QTRY_COMPARE(field->property("text").toString(), QStringLiteral("2024-05-20"));
    // The cell found before the click is still in use and now carries the mark of the chosen day.
    QVERIFY(cell->property("chosen").toBool());
  }
};

// Written out because the style has to be set before any Qt Quick Controls are loaded. The test
// object is made after the application, which its QQmlEngine needs.
int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Fusion"));
  ChatBackupViewTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "chat_backup_view_test.moc"
