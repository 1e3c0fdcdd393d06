// The main pane over a model engine: names and error texts from outside shown in their own place
// (no reordering, no marks painted over the heading), and an error line that leaves the history
// rows where they are.
#include "app/engine_link/engine.hpp"
#include "app/windows/sidebar_rows.hpp"
#include "app/windows/workbench_controls.hpp"
#include "tests/app/support/engine_test_access.hpp"
#include "tests/app/support/quick_items.hpp"
#include "tests/app/support/time_scale.hpp"

#include "app/display_format.hpp"

#include <QtQuickTest/quicktest.h>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTextLayout>
#include <QtTest>

#include <memory>

Q_IMPORT_QML_PLUGIN(OstranePlugin)

namespace {

int wait() { return static_cast<int>(5000 * timeScale()); }

const QString kPhone = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kReversing = QStringLiteral("\u202E3gpj.exe 手机");

FinderEntry written(int n, const QString& group) {
  FinderEntry e;
  e.id = QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0'));
  e.group = group;
  e.owner = kPhone;
  e.deviceName = kReversing;
  e.path = QStringLiteral("/Download/file-%1.pdf").arg(n);
  e.method = QStringLiteral("PUT");
  e.start = QDateTime::currentDateTimeUtc().addSecs(-600 + n);
  e.end = e.start.addSecs(1);
  e.status = 201;
  return e;
}

// Whether a paragraph of `text` wrapped at `width` leaves one character (closing punctuation aside)
// alone on its last line.
bool endsAlone(const QString& text, const QFont& font, qreal width) {
  for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
    QTextLayout layout(paragraph, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QList<QTextLine> lines;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      lines.append(line);
    }
    layout.endLayout();
    if (lines.size() < 2) continue;
    QString last = paragraph.mid(lines.last().textStart());
    last.remove(QChar(0x2060));
    qsizetype letters = 0;
    for (const QChar c : last) letters += c.isPunct() || c.isSpace() ? 0 : 1;
    if (letters == 1) return true;
  }
  return false;
}

QQuickItem* findNamed(QQuickItem* item, const QString& name) {
  if (!item || !item->isVisible()) return nullptr;
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* found = findNamed(child, name)) return found;
  return nullptr;
}

// Pixels of the error line's red in `box` of the window's image.
int redPixels(const QImage& image, const QRect& box) {
  int red = 0;
  for (int y = std::max(0, box.top()); y <= std::min(image.height() - 1, box.bottom()); ++y)
    for (int x = std::max(0, box.left()); x <= std::min(image.width() - 1, box.right()); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.red() > 150 && c.green() < 110 && c.blue() < 110) ++red;
    }
  return red;
}

}  // namespace

class MainPaneTest : public QObject {
  Q_OBJECT

  // The pane as the main window holds it, over an engine that has started and lists one phone.
  struct Pane {
    Engine engine;
    WorkbenchControls controls;
    QQmlApplicationEngine qml;
    std::unique_ptr<QQuickWindow> window;
    QQuickItem* pane = nullptr;

    explicit Pane(const QList<FinderEntry>& history) {
      EngineTestAccess::setStartup(engine, Startup{QStringLiteral("pin"), 1, 2, 3, QStringLiteral("t")});
      EngineTestAccess::setFinderHistory(engine, history);
      Device d;
      d.id = kPhone;
      d.name = kReversing;
      d.lastSeen = engine.now();
      EngineTestAccess::setDevices(engine, {d});
      EngineTestAccess::setDriveAvailable(engine, {kPhone});
      controls.setEngine(&engine);
      qml.addImportPath(QStringLiteral("qrc:/qt/qml"));
      qml.rootContext()->setContextProperty(QStringLiteral("theEngine"), &engine);
      qml.rootContext()->setContextProperty(QStringLiteral("theControls"), &controls);
      QQmlComponent component(&qml);
      component.setData(
          "import QtQuick\nimport QtQuick.Controls\nimport Ostrane\n"
          "ApplicationWindow { width: 752; height: 640; visible: true\n"
          "  MainPane { objectName: \"pane\"; anchors.fill: parent; engine: theEngine; controls: "
          "theControls\n"
          "    accent: \"#0a84ff\" } }",
          QUrl());
      window.reset(qobject_cast<QQuickWindow*>(component.create()));
      if (!window) qWarning() << component.errorString();
      else pane = window->findChild<QQuickItem*>(QStringLiteral("pane"));
    }
    QQuickItem* item(const QString& name) const { return findNamed(window->contentItem(), name); }
    QRectF sceneBox(QQuickItem* item) const {
      return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    }
    void screenshot(const QString& name) {
      const QString shots = qEnvironmentVariable("OSTRANE_SCREENSHOTS");
      if (shots.isEmpty() || !QDir().mkpath(shots)) return;
      QVERIFY(window->grabWindow().save(QDir(shots).filePath(name + QStringLiteral(".png"))));
    }
  };

 private slots:
  void initTestCase() { QQuickStyle::setStyle(QStringLiteral("Fusion")); }

  // A phone named with a right-to-left override reads as typed in the sidebar, the header and the
  // history; an error text of thousands of combining marks stays on its own line, off the heading.
  void namesAndErrorsFromOutsideStayInTheirPlace() {
    Pane p({written(1, QStringLiteral("g1"))});
    QVERIFY(p.pane);
    QVERIFY(QTest::qWaitForWindowExposed(p.window.get()));
    p.controls.selectDevice(kPhone);
    QTRY_VERIFY_WITH_TIMEOUT(p.item(QStringLiteral("deviceName")), wait());
    QTRY_VERIFY_WITH_TIMEOUT(p.item(QStringLiteral("batchHeader")), wait());
    QVERIFY(QQuickTest::qWaitForPolish(p.window.get()));
    p.screenshot(QStringLiteral("main_pane_reversing_name"));
    QCOMPARE(p.item(QStringLiteral("deviceName"))->property("text").toString(),
             QStringLiteral("3gpj.exe 手机"));

    SidebarRows rows;
    rows.setEngine(&p.engine);
    QCOMPARE(rows.rowCount(), 1);
    QCOMPARE(rows.rowAt(0)[QStringLiteral("label")].toString(), QStringLiteral("3gpj.exe 手机"));
    QCOMPARE(rows.rowAt(0)[QStringLiteral("name")].toString(), QStringLiteral("3gpj.exe 手机"));

    QQuickItem* header = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((header = p.item(QStringLiteral("batchHeader"))), wait());
    QStringList shownTexts;
    std::function<void(QQuickItem*)> collect = [&](QQuickItem* i) {
      if (i->property("text").isValid()) shownTexts.append(i->property("text").toString());
      for (QQuickItem* c : i->childItems()) collect(c);
    };
    collect(header);
    QVERIFY2(shownTexts.contains(QStringLiteral("3gpj.exe 手机")), qPrintable(shownTexts.join('|')));

    // The heading of all phones, and the error under it.
    p.controls.showHistory();
    QTRY_VERIFY_WITH_TIMEOUT(p.item(QStringLiteral("heading")), wait());
    p.engine.setError(QStringLiteral("无法打开手机存储：") + QString(4000, QChar(0x0301)) +
                      QStringLiteral("。"));
    QQuickItem* error = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((error = p.item(QStringLiteral("errorText"))), wait());
    QVERIFY(QQuickTest::qWaitForPolish(p.window.get()));
    QTest::qWait(100);
    p.screenshot(QStringLiteral("main_pane_marks_in_error"));
    QVERIFY(error->clip());
    const QString shown = error->property("text").toString();
    QVERIFY2(shown.count(QChar(0x0301)) <= 4, qPrintable(QString::number(shown.count(QChar(0x0301)))));
    QTest::qWait(100);
    const QImage image = p.window->grabWindow();
    // Nothing of the error's red on the heading, nor above or below the error line's own box.
    QQuickItem* heading = p.item(QStringLiteral("heading"));
    QCOMPARE(redPixels(image, p.sceneBox(heading).toAlignedRect()), 0);
    const QRect line = p.sceneBox(p.item(QStringLiteral("errorLine"))).toAlignedRect();
    QCOMPARE(redPixels(image, QRect(0, 0, image.width(), line.top() - 1)), 0);
    QCOMPARE(redPixels(image, QRect(0, line.bottom() + 2, image.width(), image.height())), 0);
  }

  // The error line appears and goes again: every history row stays at its place on the screen.
  void anErrorLineLeavesTheRowsInPlace() {
    QList<FinderEntry> history;
    for (int n = 1; n <= 12; ++n) history.append(written(n, QStringLiteral("g%1").arg(n)));
    Pane p(history);
    QVERIFY(p.pane);
    QVERIFY(QTest::qWaitForWindowExposed(p.window.get()));
    QQuickItem* header = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((header = p.item(QStringLiteral("batchHeader"))), wait());
    QVERIFY(QQuickTest::qWaitForPolish(p.window.get()));
    const QRectF before = p.sceneBox(header);

    p.screenshot(QStringLiteral("main_pane_no_error_line"));
    for (const QString& text : {QStringLiteral("无法打开手机存储"), QString(600, QChar(u'长'))}) {
      p.engine.setError(text);
      QTRY_VERIFY_WITH_TIMEOUT(p.item(QStringLiteral("errorText")), wait());
      QVERIFY(QQuickTest::qWaitForPolish(p.window.get()));
      QTest::qWait(50);
      p.screenshot(QStringLiteral("main_pane_error_line"));
      QCOMPARE(p.sceneBox(header), before);
    }
    p.engine.setError(std::nullopt);
    QTRY_VERIFY_WITH_TIMEOUT(!p.item(QStringLiteral("errorText")), wait());
    QVERIFY(QQuickTest::qWaitForPolish(p.window.get()));
    QCOMPARE(p.sceneBox(header), before);
  }

  // The selected phone's status line changes under the header (the storage permission asked for
  // and granted, a drive transfer starting and ending): the history's rows stay where they are.
  void theStatusLineLeavesTheRowsInPlace() {
    QList<FinderEntry> history;
    for (int n = 1; n <= 12; ++n) history.append(written(n, QStringLiteral("g%1").arg(n)));
    Pane p(history);
    QVERIFY(p.pane);
    QVERIFY(QTest::qWaitForWindowExposed(p.window.get()));
    p.controls.selectDevice(kPhone);
    QTRY_VERIFY_WITH_TIMEOUT(p.item(QStringLiteral("deviceName")), wait());
    QQuickItem* header = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((header = p.item(QStringLiteral("batchHeader"))), wait());
    QVERIFY(QQuickTest::qWaitForPolish(p.window.get()));
    const QRectF before = p.sceneBox(header);

    const auto settle = [&] {
      QVERIFY(QQuickTest::qWaitForPolish(p.window.get()));
      QTest::qWait(50);
    };
    EngineTestAccess::setDriveAvailable(p.engine, {});
    QTRY_VERIFY_WITH_TIMEOUT(p.item(QStringLiteral("accessHint")), wait());
    settle();
    p.screenshot(QStringLiteral("main_pane_access_hint"));
    QCOMPARE(p.sceneBox(header), before);

    EngineTestAccess::setDriveAvailable(p.engine, {kPhone});
    DriveActivity moving;
    moving.label = QStringLiteral("写入手机");
    moving.name = QStringLiteral("IMG_0001.jpg");
    moving.bytes = 1000;
    moving.done = 425;
    EngineTestAccess::setDriveActivity(p.engine, {{kPhone, moving}});
    QTRY_VERIFY_WITH_TIMEOUT(p.item(QStringLiteral("activity")), wait());
    QVERIFY(!p.item(QStringLiteral("accessHint")));
    settle();
    p.screenshot(QStringLiteral("main_pane_drive_activity"));
    QCOMPARE(p.sceneBox(header), before);

    EngineTestAccess::setDriveActivity(p.engine, {});
    QTRY_VERIFY_WITH_TIMEOUT(!p.item(QStringLiteral("activity")), wait());
    settle();
    QCOMPARE(p.sceneBox(header), before);
  }

  // "打开接收文件夹" (the sidebar's command and the settings' button) with no file manager on the
  // session bus and no program to open folders: the failure reaches the error line. A folder not
  // made yet is no failure.
  void anInboxNobodyCanShowIsReported() {
    Pane p({});
    QVERIFY(p.pane);
    QVERIFY(QTest::qWaitForWindowExposed(p.window.get()));
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", "/nonexistent");
    const auto restore = qScopeGuard([&] { qputenv("PATH", path); });
    QVERIFY(!QDir(p.engine.inbox()).exists());
    p.engine.revealInbox();
    QTest::qWait(300);
    QVERIFY(!p.engine.error());

    QVERIFY(QDir().mkpath(p.engine.inbox()));
    const auto removeInbox = qScopeGuard([&] { QDir(p.engine.inbox()).removeRecursively(); });
    p.engine.revealInbox();
    QTRY_VERIFY_WITH_TIMEOUT(p.engine.error().has_value(), wait());
    QVERIFY2(p.engine.error()->startsWith(
                 QStringLiteral("没有可用的文件管理器来显示「%1」。").arg(p.engine.inbox())),
             qPrintable(*p.engine.error()));
    QQuickItem* error = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((error = p.item(QStringLiteral("errorText"))), wait());
  }

  // Wrapped at every width, a paragraph never leaves one character alone on its last line ("扫码配"
  // / "对。"); the first-run card shows its explanation in that form.
  void noCharacterAloneOnTheLastLine_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("pairing") << QStringLiteral("用 USB 数据线直接连接，或在同一个 Wi-Fi 下扫码配对。");
    QTest::newRow("USB") << QStringLiteral("允许 USB 调试后，岚舟会通过数据线直接连接。");
    QTest::newRow("closing quote") << QStringLiteral("在 Android 岚舟的「连接」页点「扫码配对」。");
    QTest::newRow("two paragraphs") << QStringLiteral(
        "手机目录变化时自动更新。\n定时刷新用于补上遗漏的变化。");
  }
  void noCharacterAloneOnTheLastLine() {
    QFETCH(QString, text);
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setPixelSize(13);
    // Widths at which a paragraph's last line holds one character (closing punctuation aside).
    const auto orphans = [&](const QString& shown) {
      QList<int> widths;
      for (int width = 40; width <= 420; ++width)
        if (endsAlone(shown, font, width)) widths.append(width);
      return widths;
    };
    QVERIFY2(!orphans(text).isEmpty(), "the text never wraps badly: it shows nothing");
    const QList<int> left = orphans(ostrane::display::prose(text));
    QVERIFY2(left.isEmpty(), qPrintable(QStringLiteral("alone at width %1").arg(left.value(0))));
    // What the paragraph reads is unchanged.
    QCOMPARE(ostrane::display::prose(text).remove(QChar(0x2060)), text);
  }
  void theFirstRunCardWrapsWithoutOrphans() {
    Pane p({});
    QVERIFY(p.pane);
    EngineTestAccess::setDevices(p.engine, {});
    QVERIFY(QTest::qWaitForWindowExposed(p.window.get()));
    const QString raw = QStringLiteral("用 USB 数据线直接连接，或在同一个 Wi-Fi 下扫码配对。");
    QQuickItem* explanation = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(
        (explanation = visibleItemWithText(p.window->contentItem(), raw)) ||
            (explanation = visibleItemWithText(p.window->contentItem(), ostrane::display::prose(raw))),
        wait());
    // A pane width at which the text as written wraps one character alone: there the card shows it
    // in the joined form, which keeps two together.
    const QFont font = explanation->property("font").value<QFont>();
    int at = 0;
    for (int width = 420; width <= 900 && !at; width += 2) {
      p.window->setWidth(width);
      QTRY_COMPARE(p.pane->width(), qreal(width));
      QVERIFY(QQuickTest::qWaitForPolish(p.window.get()));
      if (endsAlone(raw, font, explanation->width())) at = width;
    }
    QVERIFY2(at, "no width wraps the text badly");
    p.screenshot(QStringLiteral("main_pane_first_run_wrap"));
    QCOMPARE(explanation->property("text").toString(), ostrane::display::prose(raw));
    QVERIFY(!endsAlone(explanation->property("text").toString(), font, explanation->width()));
  }
};

QTEST_MAIN(MainPaneTest)
#include "main_pane_test.moc"
