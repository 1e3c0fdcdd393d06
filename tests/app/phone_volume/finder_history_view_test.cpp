// The history screen offscreen: the texts of a first showing, the automatic switch away from the
// legacy reads once they are cleared, the space bar on a batch header, and a screenshot of a
// populated transfers tab with an open batch.
#include <QtQuickTest/quicktest.h>
#include <QAccessible>
#include <QDir>
#include <QFileDialog>
#include <QFontMetricsF>
#include <QImage>
#include <QLineEdit>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "app/engine_link/engine.hpp"
#include "app/windows/file_chooser.hpp"
#include "tests/app/support/engine_test_access.hpp"
#include "tests/app/support/quick_items.hpp"
#include "tests/app/support/time_scale.hpp"

Q_IMPORT_QML_PLUGIN(OstranePlugin)

namespace {

// A bound on how long a step may take on a loaded machine.
int wait() { return static_cast<int>(5000 * timeScale()); }

const QString kPhone = QStringLiteral("0123456789abcdef0123456789abcdef");

FinderEntry entry(int n, const QString& method, qint64 status, const QString& group, const QString& path,
                  const QString& start, const QString& end, std::optional<QString> reason = std::nullopt) {
  FinderEntry e;
  e.id = QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0'));
  e.group = group;
  e.owner = kPhone;
  e.deviceName = QStringLiteral("Pixel 8");
  e.path = path;
  e.method = method;
  e.start = parseAdminDate(start);
  e.end = parseAdminDate(end);
  e.status = status;
  e.reason = std::move(reason);
  return e;
}

// The header row of the batch `group` on the transfers tab.
QQuickItem* batchHeader(QQuickItem* item, const QString& group) {
  if (!item->isVisible()) return nullptr;
  if (item->objectName() == QStringLiteral("batchHeader") &&
      item->property("batch").toMap().value(QStringLiteral("group")).toString() == group)
    return item;
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* found = batchHeader(child, group)) return found;
  return nullptr;
}

// The id of the entry an entry row shows, or "".
QString entryId(QQuickItem* row) {
  const QVariant entry = row->property("entry");
  return entry.metaType() == QMetaType::fromType<FinderEntry>() ? entry.value<FinderEntry>().id : QString();
}

// The entry row (on any tab) of the entry numbered n, or null.
QQuickItem* entryRow(QQuickItem* item, int n) {
  if (!item->isVisible()) return nullptr;
  if (item->inherits("QQuickItemDelegate") &&
      entryId(item) == QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0')))
    return item;
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* found = entryRow(child, n)) return found;
  return nullptr;
}

QPoint centre(QQuickItem* item) {
  return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

QQuickItem* findNamed(QQuickItem* item, const QString& name) {
  if (!item) return nullptr;
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* found = findNamed(child, name)) return found;
  return nullptr;
}

}  // namespace

class FinderHistoryViewTest : public QObject {
  Q_OBJECT

  struct Screen {
    Engine engine;
    QQmlApplicationEngine qml;
    std::unique_ptr<QQuickWindow> window;
    QQuickItem* view = nullptr;
    explicit Screen(const QList<FinderEntry>& history) {
      EngineTestAccess::setFinderHistory(engine, history);
      Device d;
      d.id = kPhone;
      d.name = QStringLiteral("Pixel 8");
      d.lastSeen = engine.now();
      EngineTestAccess::setDevices(engine, {d});
      EngineTestAccess::setDriveAvailable(engine, {kPhone});
      qml.addImportPath(QStringLiteral("qrc:/qt/qml"));
      qml.rootContext()->setContextProperty(QStringLiteral("theEngine"), &engine);
      QQmlComponent component(&qml);
      component.setData(
          "import QtQuick\nimport QtQuick.Controls\nimport Ostrane\n"
          "ApplicationWindow { width: 720; height: 420; visible: true\n"
          "  FinderHistoryView { objectName: \"history\"; anchors.fill: parent; engine: theEngine\n"
          "    owner: theEngine.selection } }",
          QUrl());
      window.reset(qobject_cast<QQuickWindow*>(component.create()));
      if (!window) qWarning() << component.errorString();
      else view = window->findChild<QQuickItem*>(QStringLiteral("history"));
    }
  };

 private slots:
  void firstShowingOfAnEmptyJournal() {
    Screen s({});
    QVERIFY(s.view);
    QVERIFY(QTest::qWaitForWindowExposed(s.window.get()));
    const QStringList shown = texts(s.view);
    QVERIFY2(shown.contains(QStringLiteral("写入手机")), qPrintable(shown.join('|')));
    QVERIFY(shown.contains(QStringLiteral("失败项（0）")));
    QVERIFY(shown.contains(QStringLiteral("在访达把文件拖入手机后，写入记录会显示在这里。")));
    QVERIFY(!shown.contains(QStringLiteral("旧版读取记录")));
    QVERIFY(!shown.contains(QStringLiteral("清除已完成记录")));
    QCOMPARE(s.view->property("tab").toString(), QStringLiteral("transfers"));
  }

  // The in-app preview finds pictures whose paths hold what a file address must encode: the
  // "%2F" of a GVfs mount folder, "#", spaces and Chinese.
  void previewShowsPicturesWhateverTheirPath_data() {
    QTest::addColumn<QString>("relative");
    QTest::newRow("GVfs mount folder") << "dav:host=127.0.0.1,port=5,ssl=false,prefix=%2FPixel/DCIM/a.png";
    QTest::newRow("hash and spaces") << "Camera #2/IMG 0001.png";
    QTest::newRow("Chinese") << "相册/照片.png";
  }
  void previewShowsPicturesWhateverTheirPath() {
    QFETCH(QString, relative);
    QTemporaryDir dir;
    const QString path = dir.filePath(relative);
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QImage picture(4, 4, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QVERIFY(picture.save(path, "PNG"));
    Screen s({});
    QVERIFY(s.view);
    s.view->setProperty("preview", path);
    auto* image = s.window->findChild<QQuickItem*>(QStringLiteral("previewImage"));
    QVERIFY(image);
    QTRY_COMPARE(image->property("status").toInt(), 1);  // Image.Ready
    QCOMPARE(image->property("sourceSize").toSize(), QSize(4, 4));
  }

  // The panels a retry asks for: titled, with an accept button that names the action, and the
  // chosen path handed back to the engine.
  void retryPanels_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("accept");
    QTest::newRow("save a failed read") << "save"
                                        << "存储「a.jpg」"
                                        << "存储";
    QTest::newRow("send a write again") << "open"
                                        << "选择要重新发送的原文件「a.jpg」"
                                        << "打开";
  }
  void retryPanels() {
    QFETCH(QString, mode);
    QFETCH(QString, title);
    QFETCH(QString, accept);
    QTemporaryDir dir;
    const QString chosen = dir.filePath(QStringLiteral("a.jpg"));
    if (mode == u"open") {
      QFile original(chosen);
      QVERIFY(original.open(QIODevice::WriteOnly));
    }
    Screen s({});
    QVERIFY(s.view);
    QPointer<QFileDialog> shown;
    FileChoosers::setShownHook([&shown](QFileDialog* dialog) { shown = dialog; });
    // Shared with the request's task, which may end after a failed case.
    auto answer = std::make_shared<std::optional<QString>>();
    auto ask = [](Engine& e, QString mode, QString title,
                  std::shared_ptr<std::optional<QString>> into) -> QCoro::Task<> {
      *into = co_await EngineTestAccess::askFilePanel(e, mode, title, QStringLiteral("a.jpg"));
    };
    auto asking = ask(s.engine, mode, title, answer);
    QTRY_VERIFY(shown);
    FileChoosers::setShownHook({});
    QCOMPARE(shown->windowTitle(), title);
    QCOMPARE(shown->labelText(QFileDialog::Accept), accept);
    auto* name = shown->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    QVERIFY(name);
    if (mode == u"save") QCOMPARE(name->text(), QStringLiteral("a.jpg"));  // the proposed name
    name->setText(chosen);
    QTest::keyClick(name, Qt::Key_Return);
    QTRY_COMPARE(*answer, std::optional<QString>(chosen));
  }

  // The screen shows the retries' requests one after the other and answers each with its own
  // number; closing the window cancels the request still waiting.
  void filePanelAnswersEachRequestInTurn() {
    Screen s({});
    QVERIFY(s.view);
    QVERIFY(QTest::qWaitForWindowExposed(s.window.get()));
    QPointer<QFileDialog> panel;
    FileChoosers::setShownHook([&panel](QFileDialog* dialog) { panel = dialog; });
    std::optional<QString> first, second;
    auto ask = [](Engine& e, QString title, std::optional<QString>& into) -> QCoro::Task<> {
      into =
          co_await EngineTestAccess::askFilePanel(e, QStringLiteral("open"), title, QStringLiteral("a.jpg"));
    };
    auto one = ask(s.engine, QStringLiteral("first"), first);
    auto two = ask(s.engine, QStringLiteral("second"), second);
    QTRY_VERIFY_WITH_TIMEOUT(panel && panel->windowTitle() == QStringLiteral("first"), wait());
    QVERIFY(panel->isVisible());
    panel->reject();
    QTRY_COMPARE_WITH_TIMEOUT(first, std::optional<QString>(QString()), wait());
    QVERIFY(!second);
    QTRY_VERIFY_WITH_TIMEOUT(panel && panel->windowTitle() == QStringLiteral("second"), wait());
    FileChoosers::setShownHook({});
    s.window->close();
    QTRY_COMPARE_WITH_TIMEOUT(second, std::optional<QString>(QString()), wait());
    // The chooser of the cancelled request goes with the screen, answering nothing.
  }

  void clearedReadsSwitchTheTab() {
    const QList<FinderEntry> reads{
        entry(1, "GET", 404, "r", "/old.pdf", "2026-12-17T09:00:00Z", "2026-12-17T09:00:01Z")};
    Screen s(reads);
    QVERIFY(s.view);
    QVERIFY(QTest::qWaitForWindowExposed(s.window.get()));
    QVERIFY(texts(s.view).contains(QStringLiteral("旧版读取记录")));
    s.view->setProperty("tab", QStringLiteral("reads"));
    QTRY_VERIFY(texts(s.view).contains(QStringLiteral("清除旧版读取记录")));
    QVERIFY(texts(s.view).contains(QStringLiteral("另存到 Mac…")));
    QVERIFY(texts(s.view).contains(QStringLiteral("旧版结果未确认")));
    EngineTestAccess::setFinderHistory(s.engine, {});
    QTRY_COMPARE(s.view->property("tab").toString(), QStringLiteral("transfers"));
    QVERIFY(!texts(s.view).contains(QStringLiteral("旧版读取记录")));
  }

  void populatedTransfersWithAnOpenBatch() {
    const QList<FinderEntry> history{
        entry(1, "PUT", 201, "b2", "/Documents/notes.txt", "2026-12-17T11:00:00Z", "2026-12-17T11:00:02Z"),
        entry(2, "PUT", 500, "b1", "/DCIM/Camera/IMG_2041.jpg", "2026-12-17T10:00:03Z",
              "2026-12-17T10:00:05Z"),
        entry(3, "PUT", 500, "b1", "/DCIM/Camera/IMG_2041.jpg", "2026-12-17T10:00:02Z",
              "2026-12-17T10:00:04Z"),
        entry(4, "PUT", 201, "b1", "/DCIM/Camera/IMG_2040.jpg", "2026-12-17T10:00:01.5Z",
              "2026-12-17T10:00:03Z"),
    };
    Screen s(history);
    QVERIFY(s.view);
    QVERIFY(QTest::qWaitForWindowExposed(s.window.get()));
    // Pressing a batch's header opens it and selects it.
    QVERIFY(!texts(s.view).contains(QStringLiteral("IMG_2041.jpg")));
    QQuickItem* header = batchHeader(s.view, QStringLiteral("b1"));
    QVERIFY(header);
    QTest::mouseClick(s.window.get(), Qt::LeftButton, {},
                      header->mapToScene(QPointF(header->width() / 2, header->height() / 2)).toPoint());
    QTRY_VERIFY(texts(s.view).contains(QStringLiteral("IMG_2041.jpg")));
    QCOMPARE(s.view->property("selected").toString(), QStringLiteral("group-b1"));
    // The main pane binds the owner anew on every state poll, mostly with the same value: the
    // batch stays open and selected.
    s.engine.setSelection(s.engine.selection());
    QTest::qWait(50);
    QVERIFY(texts(s.view).contains(QStringLiteral("IMG_2041.jpg")));
    QCOMPARE(s.view->property("selected").toString(), QStringLiteral("group-b1"));
    const QStringList shown = texts(s.view);
    QVERIFY2(shown.contains(QStringLiteral("2 个文件")), qPrintable(shown.join('|')));
    QVERIFY(shown.contains(QStringLiteral("1 个失败")));
    QVERIFY(shown.contains(QStringLiteral("3.5 秒")));
    QVERIFY(shown.contains(QStringLiteral("失败项（2）")));
    QVERIFY(shown.contains(QStringLiteral("清除已完成记录")));
    QVERIFY(shown.contains(QStringLiteral("请求失败（500）")));
    QVERIFY(shown.contains(QStringLiteral("重试")));

    // The batch's time: the abbreviated date in Chinese and the time with seconds, in a font whose
    // digits are all of one width, so the times of the rows line up.
    header = batchHeader(s.view, QStringLiteral("b1"));
    QQuickItem* end = findNamed(header, QStringLiteral("batchEnd"));
    QVERIFY(end);
    QCOMPARE(end->property("text").toString(), QStringLiteral("2026年12月17日 10:00:05"));
    const QFontMetricsF digits(end->property("font").value<QFont>());
    for (char digit = '0'; digit <= '9'; ++digit)
      QCOMPARE(digits.horizontalAdvance(QLatin1Char(digit)), digits.horizontalAdvance(QLatin1Char('0')));
    // Screen readers read a batch header and an entry row by what they show.
    const auto nameOf = [](QQuickItem* item) {
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item);
      return a ? a->text(QAccessible::Name) : QString();
    };
    QCOMPARE(nameOf(header),
             QStringLiteral("2026年12月17日 10:00:05 Mac → 手机 Pixel 8 2 个文件 3.5 秒 1 个失败"));
    QQuickItem* failedRow = visibleItemWithText(s.view, QStringLiteral("IMG_2041.jpg"));
    while (failedRow && !failedRow->inherits("QQuickItemDelegate")) failedRow = failedRow->parentItem();
    QVERIFY(failedRow);
    QCOMPARE(nameOf(failedRow), QStringLiteral("IMG_2041.jpg 请求失败（500）"));

    // Space on a batch header is not handled.
    s.view->setProperty("selected", QStringLiteral("group-b1"));
    QVariant handled;
    QMetaObject::invokeMethod(s.view, "previewSelected", Q_RETURN_ARG(QVariant, handled));
    QCOMPARE(handled.toBool(), false);

    const QString shots = qEnvironmentVariable("OSTRANE_SCREENSHOTS");
    if (!shots.isEmpty() && QDir().mkpath(shots)) {
      QTest::qWait(200);
      QVERIFY(
          s.window->grabWindow().save(QDir(shots).filePath(QStringLiteral("finder_history_transfers.png"))));
    }

    // A second press closes it again.
    header = batchHeader(s.view, QStringLiteral("b1"));
    QVERIFY(header);
    QTest::mouseClick(s.window.get(), Qt::LeftButton, {},
                      header->mapToScene(QPointF(header->width() / 2, header->height() / 2)).toPoint());
    QTRY_VERIFY(!texts(s.view).contains(QStringLiteral("IMG_2041.jpg")));

    // Another phone is another scope: selection and open batches start anew.
    QMetaObject::invokeMethod(s.view, "toggle", Q_ARG(QVariant, QStringLiteral("b1")));
    QTRY_VERIFY(texts(s.view).contains(QStringLiteral("IMG_2041.jpg")));
    s.engine.setSelection(s.engine.selection() ? std::nullopt : std::optional<QString>(kPhone));
    QTRY_VERIFY(!texts(s.view).contains(QStringLiteral("IMG_2041.jpg")));
    QCOMPARE(s.view->property("selected"), QVariant());
    QVERIFY(s.view->property("expanded").toList().isEmpty());
  }

  // A retry failed again (a newer failed entry for the same file) and another entry was settled
  // while the pointer rests on a row's "重试": the rows keep their places, the settled one with its
  // button off, until the pointer leaves the list; then the list shows the journal's order.
  void rowsHoldStillUnderThePointer() {
    auto failed = [](int n, const QString& path, const QString& end) {
      return entry(n, "PUT", 500, QStringLiteral("g%1").arg(n), path, QStringLiteral("2026-12-17T10:00:00Z"),
                   end);
    };
    FinderEntry one = failed(1, "/DCIM/a.jpg", "2026-12-17T10:00:01Z");
    const FinderEntry two = failed(2, "/DCIM/b.jpg", "2026-12-17T10:00:02Z");
    const FinderEntry three = failed(3, "/DCIM/c.jpg", "2026-12-17T10:00:03Z");
    Screen s({three, two, one});
    QVERIFY(s.view);
    QVERIFY(QTest::qWaitForWindowExposed(s.window.get()));
    s.view->setProperty("tab", QStringLiteral("failures"));
    QQuickItem* row = nullptr;
    QTRY_VERIFY((row = entryRow(s.view, 2)));
    QVERIFY(QQuickTest::qWaitForPolish(s.window.get()));
    QQuickItem* retry = visibleItemWithText(row, QStringLiteral("重试"));
    QVERIFY(retry);
    const QPoint pointer = centre(retry);
    QTest::mouseMove(s.window.get(), pointer);
    QTest::qWait(50);
    const QRectF before = row->mapRectToScene(QRectF(0, 0, row->width(), row->height()));

    one.resolved = true;
    EngineTestAccess::setFinderHistory(s.engine,
                                       {failed(4, "/DCIM/b.jpg", "2026-12-17T10:00:09Z"), three, two, one});
    QTRY_COMPARE(s.view->property("lists").toMap().value(QStringLiteral("failures")).toList().size(), 3);
    QVERIFY(QQuickTest::qWaitForPolish(s.window.get()));
    QTest::qWait(50);
    row = entryRow(s.view, 2);
    QVERIFY(row);
    QCOMPARE(row->mapRectToScene(QRectF(0, 0, row->width(), row->height())), before);
    QVERIFY(!entryRow(s.view, 4));
    QCOMPARE(visibleItemWithText(row, QStringLiteral("重试")), retry);
    QVERIFY(retry->isEnabled());
    QQuickItem* settled = entryRow(s.view, 1);
    QVERIFY(settled);
    QQuickItem* settledRetry = visibleItemWithText(settled, QStringLiteral("重试"));
    QVERIFY(!settledRetry || !settledRetry->isEnabled());

    // The pointer leaves: the journal's order, the settled entry gone.
    QTest::mouseMove(s.window.get(), QPoint(s.window->width() - 2, 2));
    QTRY_VERIFY(entryRow(s.view, 4));
    QTRY_VERIFY(!entryRow(s.view, 1));
    QVERIFY(QQuickTest::qWaitForPolish(s.window.get()));
    QVERIFY(entryRow(s.view, 4)->mapToScene(QPointF()).y() < entryRow(s.view, 2)->mapToScene(QPointF()).y());
  }

  // A write settled elsewhere brings the clear button into the header row: the rows stay put.
  void theClearButtonLeavesTheRowsInPlace() {
    FinderEntry failed =
        entry(1, "PUT", 500, "g1", "/DCIM/a.jpg", "2026-12-17T10:00:00Z", "2026-12-17T10:00:01Z");
    Screen s({failed});
    QVERIFY(s.view);
    QVERIFY(QTest::qWaitForWindowExposed(s.window.get()));
    QQuickItem* header = nullptr;
    QTRY_VERIFY((header = batchHeader(s.view, QStringLiteral("g1"))));
    QVERIFY(!findNamed(s.view, QStringLiteral("clearButton"))->isVisible());
    QVERIFY(QQuickTest::qWaitForPolish(s.window.get()));
    const QPointF before = header->mapToScene(QPointF());
    failed.resolved = true;
    EngineTestAccess::setFinderHistory(s.engine, {failed});
    QTRY_VERIFY(findNamed(s.view, QStringLiteral("clearButton"))->isVisible());
    QVERIFY(QQuickTest::qWaitForPolish(s.window.get()));
    QCOMPARE(batchHeader(s.view, QStringLiteral("g1"))->mapToScene(QPointF()), before);
  }

  // By pointer and keys: the row clicked is the row highlighted and focused; the arrows move both;
  // a row's button acts on its row and leaves the focus there. The preview is a dialog named by
  // the file's name with "关闭", and Escape gives the focus back to the row.
  void keyboardFocusFollowsTheSelection() {
    QTemporaryDir dir;
    const QString picture = dir.filePath(QStringLiteral("b.png"));
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QVERIFY(image.save(picture, "PNG"));
    QList<FinderEntry> history;
    for (int n = 3; n >= 1; --n)
      history.append(entry(n, "PUT", 500, QStringLiteral("g%1").arg(n), QStringLiteral("/DCIM/%1.png").arg(n),
                           "2026-12-17T10:00:00Z", QStringLiteral("2026-12-17T10:00:0%1Z").arg(n)));
    Screen s(history);
    QVERIFY(s.view);
    QVERIFY(QTest::qWaitForWindowExposed(s.window.get()));
    s.window->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(s.window.get()));
    s.view->setProperty("tab", QStringLiteral("failures"));
    QQuickItem* two = nullptr;
    QTRY_VERIFY((two = entryRow(s.view, 2)));
    QVERIFY(QQuickTest::qWaitForPolish(s.window.get()));
    const QString idOf2 = entryId(two);
    QTest::mouseClick(s.window.get(), Qt::LeftButton, {},
                      two->mapToScene(QPointF(30, two->height() / 2)).toPoint());
    QTRY_COMPARE(s.window->activeFocusItem(), two);
    QCOMPARE(s.view->property("selected").toString(), idOf2);

    // Newest first: entry 1 is below entry 2.
    QTest::keyClick(s.window.get(), Qt::Key_Down);
    QTRY_COMPARE(s.window->activeFocusItem(), entryRow(s.view, 1));
    QCOMPARE(s.view->property("selected").toString(), entryId(entryRow(s.view, 1)));
    QTest::keyClick(s.window.get(), Qt::Key_Up);
    QTRY_COMPARE(s.window->activeFocusItem(), two);
    QCOMPARE(s.view->property("selected").toString(), idOf2);

    // An arrow pressed on a row's button steps from that row, not from the row focused before:
    // Shift+Tab from entry 1 reaches a button of entry 2, and Up goes on to entry 3.
    QQuickItem* one = entryRow(s.view, 1);
    QTest::mouseClick(s.window.get(), Qt::LeftButton, {},
                      one->mapToScene(QPointF(30, one->height() / 2)).toPoint());
    QTRY_COMPARE(s.window->activeFocusItem(), one);
    QTest::keyClick(s.window.get(), Qt::Key_Backtab, Qt::ShiftModifier);
    QQuickItem* button = s.window->activeFocusItem();
    QVERIFY(button && button != two && two->isAncestorOf(button));
    QCOMPARE(s.view->property("selected").toString(), idOf2);
    QTest::keyClick(s.window.get(), Qt::Key_Up);
    QTRY_COMPARE(s.window->activeFocusItem(), entryRow(s.view, 3));
    QCOMPARE(s.view->property("selected").toString(), entryId(entryRow(s.view, 3)));

    // "在访达显示" of entry 3: entry 3 is chosen, and the focus is on its row, not on the button.
    QQuickItem* three = entryRow(s.view, 3);
    QQuickItem* reveal = visibleItemWithText(three, QStringLiteral("在访达显示"));
    QVERIFY(reveal);
    QTest::mouseClick(s.window.get(), Qt::LeftButton, {}, centre(reveal));
    QTRY_COMPARE(s.window->activeFocusItem(), three);
    QCOMPARE(s.view->property("selected").toString(), entryId(three));

    s.view->setProperty("previewName", QStringLiteral("b.png"));
    s.view->setProperty("preview", picture);
    QQuickItem* close = nullptr;
    QTRY_VERIFY((close = visibleItemWithText(s.window->contentItem(), QStringLiteral("关闭"))));
    QQuickItem* box = close;
    while (box && !box->inherits("QQuickPopupItem")) box = box->parentItem();
    QVERIFY(box);
    // A dialog titled with the file's name, which screen readers take for its name (read over
    // AT-SPI by the chat backup screen's program test, which shows the same preview).
    QObject* dialog = s.window->findChild<QObject*>(QStringLiteral("historyPreview"));
    QVERIFY(dialog && dialog->inherits("QQuickDialog"));
    QCOMPARE(dialog->property("title").toString(), QStringLiteral("b.png"));
    QCOMPARE(QAccessible::queryAccessibleInterface(box)->role(), QAccessible::Dialog);
    QVERIFY(visibleItemWithText(box, QStringLiteral("b.png")));
    QTRY_VERIFY(box->isVisible() && s.window->activeFocusItem() && s.window->activeFocusItem() != three);
    const QString shots = qEnvironmentVariable("OSTRANE_SCREENSHOTS");
    if (!shots.isEmpty() && QDir().mkpath(shots)) {
      QTest::qWait(200);
      QVERIFY(
          s.window->grabWindow().save(QDir(shots).filePath(QStringLiteral("finder_history_preview.png"))));
    }
    QTest::keyClick(s.window.get(), Qt::Key_Escape);
    QTRY_COMPARE(s.view->property("preview").toString(), QString());
    QTRY_COMPARE(s.window->activeFocusItem(), three);
  }

  // The keyboard reaches every batch header with Tab; Space and Return open and close it. The
  // clearing button keeps the side padding of the other buttons around its text.
  void batchHeadersByKeyboard() {
    const QList<FinderEntry> history{
        entry(1, "PUT", 201, "b2", "/Documents/notes.txt", "2026-12-17T11:00:00Z", "2026-12-17T11:00:02Z"),
        entry(2, "PUT", 201, "b1", "/DCIM/Camera/IMG_2040.jpg", "2026-12-17T10:00:01Z",
              "2026-12-17T10:00:03Z"),
    };
    Screen s(history);
    QVERIFY(s.view);
    QVERIFY(QTest::qWaitForWindowExposed(s.window.get()));
    s.window->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(s.window.get()));
    QTRY_VERIFY(batchHeader(s.view, QStringLiteral("b1")));
    s.window->contentItem()->forceActiveFocus();
    QStringList reached;
    for (int i = 0; i < 20 && reached.size() < 2; ++i) {
      QTest::keyClick(s.window.get(), Qt::Key_Tab);
      QQuickItem* focused = s.window->activeFocusItem();
      if (focused && focused->objectName() == QStringLiteral("batchHeader"))
        reached.append(focused->property("batch").toMap().value(QStringLiteral("group")).toString());
    }
    QCOMPARE(reached, (QStringList{QStringLiteral("b2"), QStringLiteral("b1")}));
    QQuickItem* focused = s.window->activeFocusItem();
    QCOMPARE(focused, batchHeader(s.view, QStringLiteral("b1")));
    QVERIFY(findNamed(focused, QStringLiteral("focusRing"))->isVisible());
    QVERIFY2(!texts(s.view).contains(QStringLiteral("IMG_2040.jpg")), qPrintable(texts(s.view).join('|')));
    QTest::keyClick(s.window.get(), Qt::Key_Space);
    QTRY_VERIFY(texts(s.view).contains(QStringLiteral("IMG_2040.jpg")));
    QTest::keyClick(s.window.get(), Qt::Key_Return);
    QTRY_VERIFY(!texts(s.view).contains(QStringLiteral("IMG_2040.jpg")));
    QTest::keyClick(s.window.get(), Qt::Key_Enter);
    QTRY_VERIFY(texts(s.view).contains(QStringLiteral("IMG_2040.jpg")));

    QQuickItem* clear = findNamed(s.view, QStringLiteral("clearButton"));
    QVERIFY(clear && clear->isVisible());
    QCOMPARE(clear->property("text").toString(), QStringLiteral("清除已完成记录"));
    QVERIFY2(clear->property("leftPadding").toReal() >= 10 && clear->property("rightPadding").toReal() >= 10,
             qPrintable(QStringLiteral("%1 %2")
                            .arg(clear->property("leftPadding").toReal())
                            .arg(clear->property("rightPadding").toReal())));
  }
};

QTEST_MAIN(FinderHistoryViewTest)
#include "finder_history_view_test.moc"
