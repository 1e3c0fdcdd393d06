// The settings window and the menu commands: the interval picker over the application's settings,
// the staging folder against the real engine (in a network namespace of its own), the log export,
// the update section's states, and the menu's items with a repeated update check.
#include "app/chat_backups/chat_backups.hpp"
#include "app/engine_link/engine.hpp"
#include "app/update/mac_updater.hpp"
#include "app/usb/usb_diagnostics.hpp"
#include "app/windows/app_settings.hpp"
#include "app/windows/file_chooser.hpp"
#include "app/windows/sidebar_rows.hpp"
#include "platform/volume_info.hpp"
#include "tests/app/support/engine_test_access.hpp"
#include "tests/app/support/quick_items.hpp"

#include <QtQuickTest/quicktest.h>
#include <QApplication>
#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <memory>

// Drives the QML settings window, and once the main window's menu, by object name, property and
// invokable function, then checks what arrives in the settings store, on disk, in the engine and
// in the dialogs. Each test makes its own Engine, MacUpdater and AppSettings before the QML
// engine, so the models are destroyed after the QML that points at them. File choosers and the
// mount table are steered through hooks that outlast a single call, so they are cleared once the
// step that needs them is over. The settings store and the temporary directory are shared between
// tests. initTestCase must come first because it sets the Controls style and registers the window
// types before any QML loads.
Q_IMPORT_QML_PLUGIN(OstranePlugin)

namespace {

// Compared whole with the alert's informative text, so a change of wording has to be made here as
// well.
const QString engineRefusal = QStringLiteral("无法使用这个暂存位置，请选择已连接且可写的本地文件夹。");
// Expected when the chosen folder lies on a network mount, a case decided before any request to
// the engine.
const QString notLocal = QStringLiteral("请选择 Mac 内置磁盘或外接磁盘上的可写文件夹。");

// Searches the whole tree below root. An object that has the name but is not a T also gives null,
// with the same warning. Several callers use the result unchecked, so the warning is the clue to
// which name was missing.
template <typename T>
T* find(QObject* root, const char* name) {
  auto* found = root->findChild<T*>(QString::fromLatin1(name));
  if (!found) qWarning() << "no object" << name;
  return found;
}

// The settings window as the main window makes it, over the given models.
struct SettingsUnderTest {
  QQmlApplicationEngine qml;
  QQuickWindow* window = nullptr;

  // The models are handed over as plain pointers and stay owned by the caller, so they must
  // outlive this object.
  SettingsUnderTest(Engine* engine, MacUpdater* updater, AppSettings* settings, USBDiagnostics* diagnostics) {
    qml.addImportPath(QStringLiteral("qrc:/qt/qml"));
    // Has to precede load(), because initial properties are applied while the root object is being
    // created.
    qml.setInitialProperties({{QStringLiteral("engine"), QVariant::fromValue(engine)},
                              {QStringLiteral("updater"), QVariant::fromValue(updater)},
                              {QStringLiteral("appSettings"), QVariant::fromValue(settings)},
                              {QStringLiteral("diagnostics"), QVariant::fromValue(diagnostics)}});
    qml.load(QUrl(QStringLiteral("qrc:/qt/qml/Ostrane/SettingsWindow.qml")));
    // Stays null when the QML fails to load or its root is not a window, so tests verify it before
    // anything else.
    if (!qml.rootObjects().isEmpty()) window = qobject_cast<QQuickWindow*>(qml.rootObjects().first());
  }
  // Untyped QML functions take and return var, hence QVariant both ways. An invalid argument means
  // a call with no argument at all, so an undefined value cannot be passed through here. The call
  // is direct, so the result is there on return.
  QVariant call(const char* function, const QVariant& argument = QVariant()) {
    QVariant result;
    if (argument.isValid())
      QMetaObject::invokeMethod(window, function, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, argument));
    else QMetaObject::invokeMethod(window, function, Q_RETURN_ARG(QVariant, result));
    return result;
  }
  QObject* object(const char* name) { return find<QObject>(window, name); }
  // The object must exist: a misspelt name warns in find() and is then dereferenced as null.
  QString text(const char* name) { return object(name)->property("text").toString(); }
};

// What a file chooser showed when it opened; it is then cancelled as a person would.
struct ShownChooser {
  QString title, accept, folder, file;
  bool seen = false;
};

// The hook keeps a reference to shown, so shown must live until the hook is cleared.
void cancelChoosersInto(ShownChooser& shown) {
  FileChoosers::setShownHook([&shown](QFileDialog* dialog) {
    // All fields are filled in one assignment together with seen, so a test that waits for seen
    // can read the others at once. The file stays empty when the dialog has nothing selected.
    shown = {dialog->windowTitle(), dialog->labelText(QFileDialog::Accept),
             dialog->directory().absolutePath(), dialog->selectedFiles().value(0), true};
    // Rejecting from inside the hook would close the dialog while it is still being shown, so this
    // waits for the next turn of the event loop. With the dialog as context, the call is dropped
    // if the dialog is gone by then.
    QTimer::singleShot(0, dialog, &QDialog::reject);
  });
}

// Keeps the log in an ini file of its own and returns the same moment on every clock call. The
// path is captured by value because the factory outlives this function.
std::unique_ptr<USBDiagnostics> diagnosticsIn(const QString& file) {
  return std::make_unique<USBDiagnostics>(
      [file] { return std::make_unique<QSettings>(file, QSettings::IniFormat); },
      [] { return QDateTime(QDate(2026, 5, 4), QTime(3, 2, 1), Qt::UTC); });
}

}  // namespace

// Qt Test runs the private slots in the order they are declared. The tests share dir_, so each
// uses file names of its own in it.
class SettingsWindowTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;

 private slots:
  void initTestCase() {
    // The style can only be chosen before the first Controls import is loaded, so it belongs here
    // and not in a single test.
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    registerWindowTypes();
    QVERIFY(dir_.isValid());
  }

  // The picker shows the stored choice, none for a value it does not offer, and writes the pick.
  void intervalPicker_data() {
    // An invalid QVariant stands for a key that is absent from the store.
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("shown");
    // Index 2 is 30 seconds in the choices 10, 20, 30, 60, so 30 is what shows without a stored
    // value.
    QTest::newRow("nothing stored") << QVariant() << 2;
    QTest::newRow("10") << QVariant(10) << 0;
    QTest::newRow("60") << QVariant(60) << 3;
    // 45 is not among the choices, so no entry is selected and the picker's text is empty, while
    // the stored 45 must survive.
    QTest::newRow("45 from another program") << QVariant(45) << -1;
  }
  void intervalPicker() {
    QFETCH(QVariant, stored);
    QFETCH(int, shown);
    // The store outlives each row, so the value left by the previous one has to go first.
    QSettings().remove(QStringLiteral("finderRefreshInterval"));
    if (stored.isValid()) QSettings().setValue(QStringLiteral("finderRefreshInterval"), stored);
    Engine engine;
    MacUpdater updater(std::nullopt, nullptr);
    AppSettings settings;
    SettingsUnderTest view(&engine, &updater, &settings, &USBDiagnostics::shared());
    QVERIFY(view.window);
    QObject* picker = view.object("intervalPicker");
    QCOMPARE(picker->property("currentIndex").toInt(), shown);
    if (shown < 0) QCOMPARE(picker->property("displayText").toString(), QString());
    // A missing key reads back as an invalid QVariant, so this one comparison also covers the row
    // with nothing stored.
    QCOMPARE(QSettings().value(QStringLiteral("finderRefreshInterval")), stored);  // showing writes nothing
    const int choices[] = {10, 20, 30, 60};
    // Ends on index 2, which leaves 30 seconds in the store, the same choice that shows when
    // nothing is stored.
    for (int index : {3, 0, 1, 2}) {
      // Emitting activated does not itself move a ComboBox's currentIndex. The index and text
      // checked below therefore depend on the window's handler acting on the pick.
      QMetaObject::invokeMethod(picker, "activated", Q_ARG(int, index));
      QCOMPARE(QSettings().value(QStringLiteral("finderRefreshInterval")).toInt(), choices[index]);
      QCOMPARE(picker->property("currentIndex").toInt(), index);
      QCOMPARE(picker->property("displayText").toString(),
               QString::number(choices[index]) + QStringLiteral(" 秒"));
    }
  }

  // The staging row before the engine started, and the update section in each phase.
  void statesWithoutAnEngine() {
    Engine engine;
    MacUpdater updater(std::nullopt, nullptr);
    AppSettings settings;
    SettingsUnderTest view(&engine, &updater, &settings, &USBDiagnostics::shared());
    QVERIFY(view.window);
    QCOMPARE(view.window->width(), 510);
    QCOMPARE(view.text("stagingPath"), QStringLiteral("Mac 默认位置"));
    // The row stays disabled until the engine has reported its startup;
    // stagingFolderWithTheRealEngine checks the other half.
    QVERIFY(!view.object("stagingRow")->property("enabled").toBool());
    // Not offered: collapsed, out of reach and unseen (not hidden, see the staging row).
    QObject* restore = view.object("restoreCacheButton");
    QVERIFY(!restore->property("shown").toBool());
    QVERIFY(!restore->property("enabled").toBool());
    QCOMPARE(restore->property("opacity").toReal(), 0.0);
    QCOMPARE(restore->property("width").toReal(), 0.0);
    QVERIFY(view.object("intervalPicker")->property("enabled").toBool());
    QCOMPARE(view.text("currentVersion"), QStringLiteral("未知"));
    QCOMPARE(view.text("checkButton"), QStringLiteral("检查更新"));
    // With the default staging location the folder chooser starts at home; cancelling it asks
    // nothing of the engine.
    ShownChooser chooser;
    cancelChoosersInto(chooser);
    // A request to change the folder shows up as a change of this flag, so a count of zero means
    // that none was begun.
    QSignalSpy changing(&engine, &Engine::changingCacheChanged);
    view.call("pickStagingFolder");
    QTRY_VERIFY(chooser.seen);
    FileChoosers::setShownHook({});
    QCOMPARE(chooser.title, QStringLiteral("选择 Mac 写入手机时使用的暂存文件夹"));
    QCOMPARE(chooser.accept, QStringLiteral("使用此文件夹"));
    QCOMPARE(chooser.folder, QDir(QDir::homePath()).absolutePath());
    // The rejection is only queued when the hook runs. Counting without this wait would pass
    // before the cancelled dialog had a chance to cause anything.
    QTest::qWait(20);
    QCOMPARE(changing.count(), 0);

    // From here the updater is moved through its phases by its setters, so no network is involved.
    updater.setNotice(QStringLiteral("暂时无法检查更新，请稍后重试。"));
    QVERIFY(view.object("noticeText")->property("visible").toBool());
    updater.setPhase(MacUpdater::Phase::checking);
    QCOMPARE(view.text("checkButton"), QStringLiteral("正在检查…"));
    QVERIFY(!view.object("checkButton")->property("enabled").toBool());
    // The phase is still checking: a known release makes the install button appear, but it cannot
    // be pressed until the updater is idle again.
    updater.setRelease(QVariantMap{{QStringLiteral("version"), QStringLiteral("2.0.0")}});
    QVERIFY(view.object("installButton")->property("visible").toBool());
    QVERIFY(!view.object("installButton")->property("enabled").toBool());
    updater.setPhase(MacUpdater::Phase::downloading);
    updater.setPercent(42);
    QVERIFY(view.object("downloadProgress")->property("visible").toBool());
    // The notice is still set in the updater and is only hidden during the download. The last
    // check of this test sees it return at idle without being set again.
    QVERIFY(!view.object("noticeText")->property("visible").toBool());
    updater.setPhase(MacUpdater::Phase::installing);
    QVERIFY(!view.object("downloadProgress")->property("visible").toBool());
    QVERIFY(view.object("preparingText")->property("visible").toBool());
    updater.setPhase(MacUpdater::Phase::idle);
    QVERIFY(view.object("installButton")->property("enabled").toBool());
    QVERIFY(view.object("noticeText")->property("visible").toBool());
  }

  // The export writes the header, the recorded lines and a final line feed; a place that cannot
  // be written gives the alert.
  void exportingTheLog() {
    // A separate log, so the history holds exactly the one line recorded below and the counts in
    // this test are exact.
    auto diagnostics = diagnosticsIn(dir_.filePath(QStringLiteral("diag.ini")));
    diagnostics->record(QStringLiteral("usb"), QStringLiteral("attached"));
    Engine engine;
    MacUpdater updater(std::nullopt, nullptr);
    AppSettings settings;
    SettingsUnderTest view(&engine, &updater, &settings, diagnostics.get());
    QVERIFY(view.window);
    // The save panel proposes the log's name; cancelling it writes nothing.
    ShownChooser chooser;
    cancelChoosersInto(chooser);
    view.call("pickLogFile");
    QTRY_VERIFY(chooser.seen);
    FileChoosers::setShownHook({});
    QCOMPARE(chooser.title, QStringLiteral("导出 USB 诊断日志"));
    QCOMPARE(chooser.accept, QStringLiteral("存储"));
    QVERIFY2(chooser.file.endsWith(QStringLiteral("/Ostrane-Mac-USB-") + diagnostics->session() +
                                   QStringLiteral(".txt")),
             qPrintable(chooser.file));
    QTest::qWait(20);
    // The export itself adds a line to the history, so a size of still one shows that cancelling
    // never reached it.
    QCOMPARE(diagnostics->history().size(), 1);

    const QString target = dir_.filePath(QStringLiteral("log.txt"));
    view.call("exportLog", target);
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Read after the export, so it includes the line the export added: two in all, the recorded
    // one and then the request.
    const QStringList lines = diagnostics->history();
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines.last().endsWith(QStringLiteral("export requested")));
    // With two lines the file must be the header, line one and line two, each closed by a line
    // feed, with the request to export already in it.
    QCOMPARE(QString::fromUtf8(file.readAll()),
             diagnostics->header() + QLatin1Char('\n') + lines.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    QVERIFY(!view.object("exportAlert")->property("visible").toBool());

    // The directory "absent" does not exist, so the file cannot be created there.
    view.call("exportLog", dir_.filePath(QStringLiteral("absent/log.txt")));
    QObject* alert = view.object("exportAlert");
    QTRY_VERIFY(alert->property("visible").toBool());
    QCOMPARE(alert->property("text").toString(), QStringLiteral("日志保存失败，请选择其他位置重试。"));
    QVERIFY(!alert->property("informativeText").toString().isEmpty());
  }

  // The staging folder through the window against the real engine.
  void stagingFolderWithTheRealEngine() {
    const QString program = qEnvironmentVariable("OSTRANE_ENGINE");
    // An unset variable fails the test here instead of skipping it, so a run without the engine
    // cannot pass unnoticed.
    QVERIFY2(QFileInfo(program).isExecutable(), "OSTRANE_ENGINE names no engine program");
    Engine engine;
    engine.setEngineProgram(program);
    MacUpdater updater(std::nullopt, nullptr);
    AppSettings settings;
    SettingsUnderTest view(&engine, &updater, &settings, &USBDiagnostics::shared());
    QVERIFY(view.window);
    QObject* row = view.object("stagingRow");
    QVERIFY(!row->property("enabled").toBool());
    // Runs an event loop until the coroutine finishes, so the startup result or the error is in
    // place on the next line.
    QCoro::waitFor(engine.launch());
    QVERIFY2(engine.hasStartup(), qPrintable(engine.error().value_or(QString())));
    QVERIFY(row->property("enabled").toBool());

    // What the engine holds, read back with a fresh GET.
    auto stored = [&engine] {
      QCoro::waitFor(engine.loadFinderCache());
      return engine.finderCacheFolder();
    };

    QTemporaryDir chosen(dir_.filePath(QStringLiteral("stage-XXXXXX")));
    const QString link = dir_.filePath(QStringLiteral("stage-link"));
    QVERIFY(QFile::link(chosen.path(), link));
    // The temporary directory may itself be reached through a link, so the expected value is the
    // canonical path and not the one QTemporaryDir reports.
    const QString resolved = QFileInfo(chosen.path()).canonicalFilePath();
    QSignalSpy changing(&engine, &Engine::changingCacheChanged);
    // Given the link, the window must hand the engine the folder behind it, which is why resolved
    // is expected below.
    view.call("chooseFolder", link);
    QTRY_COMPARE(engine.finderCacheFolder(), resolved);
    QVERIFY(!engine.changingCache());
    // One change when the request begins and one when it ends. A third would mean that a second
    // request was made.
    QCOMPARE(changing.count(), 2);
    QCOMPARE(stored(), resolved);
    QCOMPARE(view.text("stagingPath"), resolved);
    QVERIFY(view.object("restoreCacheButton")->property("shown").toBool());

    view.call("restoreDefault");
    // The flag may be false both before the request starts and after it ends, so the wait for the
    // folder on the next line is needed too.
    QTRY_VERIFY(!engine.changingCache());
    QTRY_COMPARE(engine.finderCacheFolder(), QString());
    QCOMPARE(stored(), QString());
    QCOMPARE(view.text("stagingPath"), QStringLiteral("Mac 默认位置"));

    // The engine refuses a folder that does not exist; the alert shows its text.
    QObject* alert = view.object("cacheAlert");
    // Uses setFolder because chooseFolder resolves the path first and would report a missing
    // folder itself, so the engine's refusal would never be seen.
    view.call("setFolder", QStringLiteral("/nonexistent/stage"));
    QTRY_VERIFY(alert->property("visible").toBool());
    QCOMPARE(alert->property("text").toString(), QStringLiteral("无法更改暂存位置"));
    QCOMPARE(alert->property("informativeText").toString(), engineRefusal);
    QVERIFY(!engine.changingCache());
    // Pictures are written only when this variable names a directory that exists or can be made.
    const QString shots = qEnvironmentVariable("OSTRANE_SCREENSHOTS");
    if (!shots.isEmpty() && QDir().mkpath(shots)) {
      QTest::qWait(200);
      QMessageBox* box = nullptr;
      // The alert is shown as a widget message box and not as a QML item, so it is looked up among
      // the application's top-level widgets.
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
      QVERIFY(box);
      QCOMPARE(box->windowTitle(), QStringLiteral("更改暂存位置"));
      QVERIFY(box->grab().save(QDir(shots).filePath(QStringLiteral("settings_cache_alert.png"))));
    }
    QCOMPARE(stored(), QString());
    // The next case waits for the alert to become visible, which would be true at once if this one
    // were still open.
    QMetaObject::invokeMethod(alert, "close");
    QTRY_VERIFY(!alert->property("visible").toBool());

    // A folder on a network share is refused before anything is asked of the engine.
    const QByteArray table = "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n2 1 0:40 / " + QFile::encodeName(resolved) +
                             " rw - nfs4 nas:/share rw\n";
    ostrane::platform::setMountTableReader([table] { return table; });
    // Drops the changes counted for the earlier requests, so that zero below speaks for the cases
    // from here on.
    changing.clear();
    // The engine accepted this same folder above, so the mount table alone makes the difference.
    view.call("chooseFolder", resolved);
    QTRY_VERIFY(alert->property("visible").toBool());
    // Cleared as soon as the alert is up, so the cases that follow do not see the made-up mounts.
    ostrane::platform::setMountTableReader({});
    QCOMPARE(alert->property("informativeText").toString(), notLocal);
    QCOMPARE(changing.count(), 0);
    QCOMPARE(stored(), QString());

    // A folder that cannot be resolved (gone, or a loop of links) is reported with the system's
    // description, and nothing is asked of the engine.
    const QString loop = dir_.filePath(QStringLiteral("loop"));
    // A link that points to itself: resolving anything below it never ends, which the system
    // reports as ELOOP.
    QVERIFY(QFile::link(loop, loop));
    const std::pair<QString, int> unresolvable[] = {{dir_.filePath(QStringLiteral("gone")), ENOENT},
                                                    {loop + QStringLiteral("/x"), ELOOP},
                                                    {dir_.filePath(QStringLiteral("<b>粗体")), ENOENT}};
    for (const auto& [folder, error] : unresolvable) {
      // Closes the alert of the previous case, the network share in the first round, so that the
      // wait after chooseFolder is for the new message.
      QMetaObject::invokeMethod(alert, "close");
      QTRY_VERIFY(!alert->property("visible").toBool());
      view.call("chooseFolder", folder);
      QTRY_VERIFY(alert->property("visible").toBool());
      // The two-argument arg() fills both places in one pass, so a percent sign in the folder's
      // name is not taken for a placeholder.
      QCOMPARE(alert->property("informativeText").toString(),
               QStringLiteral("无法读取所选文件夹「%1」。%2")
                   .arg(folder, QString::fromLocal8Bit(strerror(error))));
      // A folder's name with markup reads as typed in the box.
      QLabel* details = nullptr;
      // Goes to the label inside the box, found by the name Qt gives it, because the alert's
      // property alone cannot tell whether markup would be rendered.
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible())
          details = b->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
      QVERIFY(details);
      QCOMPARE(details->textFormat(), Qt::PlainText);
      QCOMPARE(details->text(), alert->property("informativeText").toString());
    }
    QCOMPARE(changing.count(), 0);
    QCOMPARE(stored(), QString());
  }

  // The menu's items in order; two quick update checks run one; the settings window opens.
  void menuCommands() {
    Engine engine;
    ChatBackups backups;
    MacUpdater updater(QStringLiteral("1.0.0"), nullptr);
    AppSettings settings;
    QQmlApplicationEngine qml;
    qml.addImportPath(QStringLiteral("qrc:/qt/qml"));
    qml.setInitialProperties(
        {{QStringLiteral("engine"), QVariant::fromValue(&engine)},
         {QStringLiteral("backups"), QVariant::fromValue(&backups)},
         {QStringLiteral("updater"), QVariant::fromValue(&updater)},
         {QStringLiteral("appSettings"), QVariant::fromValue(&settings)},
         {QStringLiteral("diagnostics"), QVariant::fromValue(&USBDiagnostics::shared())}});
    qml.load(QUrl(QStringLiteral("qrc:/qt/qml/Ostrane/Main.qml")));
    QCOMPARE(qml.rootObjects().size(), 1);
    QObject* main = qml.rootObjects().first();
    QObject* menu = find<QObject>(main, "appMenu");
    QVERIFY(menu);
    QStringList texts;
    const int count = menu->property("count").toInt();
    // Reading by index keeps the menu's order. An item without text, such as a separator, reads as
    // an empty string, which accounts for the two empty entries in the expected list.
    for (int i = 0; i < count; ++i) {
      QQuickItem* item = nullptr;
      QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, i));
      QVERIFY(item);
      texts.append(item->property("text").toString());
    }
    QCOMPARE(texts, (QStringList{QStringLiteral("检查更新…"), QStringLiteral("获取 Android 版"), QString(),
                                 QStringLiteral("设置…"), QString(), QStringLiteral("退出岚舟")}));

    auto* settingsWindow = find<QQuickWindow>(main, "settingsWindow");
    QVERIFY(settingsWindow);
    QVERIFY(!settingsWindow->isVisible());
    // A feed server that accepts and never answers keeps the first check running.
    QTcpServer silentFeed;
    QVERIFY(silentFeed.listen(QHostAddress::LocalHost));
    // Must be set before the check is triggered. The server listens on a port the system picks, so
    // the number is known only now.
    qputenv("OSTRANE_TEST_UPDATE_HOST", "127.0.0.1:" + QByteArray::number(silentFeed.serverPort()));
    int checks = 0;
    // Counts entries into the checking phase: the comparison adds one for checking and zero for
    // any other phase.
    connect(&updater, &MacUpdater::phaseChanged, this,
            [&] { checks += updater.phase() == MacUpdater::Phase::checking; });
    QObject* check = find<QObject>(main, "checkForUpdates");
    QMetaObject::invokeMethod(check, "triggered");
    // No event loop runs between the two triggers, so the second one arrives while the first check
    // is still under way.
    QMetaObject::invokeMethod(check, "triggered");
    QVERIFY(settingsWindow->isVisible());
    QCOMPARE(checks, 1);
    QTRY_VERIFY(silentFeed.hasPendingConnections() || silentFeed.isListening());
    // Leaves time for a second check that was queued and not started at once; the count must still
    // be one afterwards.
    QTest::qWait(200);
    QCOMPARE(checks, 1);
    QVERIFY(updater.busy());
  }

  // A notice below the update buttons: the window grows downwards where the screen leaves room,
  // else the form scrolls; it never moves, nothing above the notice shifts, and the notice can be
  // reached. The window manager does not re-apply size hints, so none of this may rest on them.
  void growsWithItsFormWithoutMoving_data() {
    QTest::addColumn<bool>("roomBelow");
    QTest::newRow("room below") << true;
    QTest::newRow("at the screen's bottom") << false;
  }
  void growsWithItsFormWithoutMoving() {
    QFETCH(bool, roomBelow);
    Engine engine;
    MacUpdater updater(QStringLiteral("1.4.2"), nullptr);
    AppSettings settings;
    SettingsUnderTest view(&engine, &updater, &settings, &USBDiagnostics::shared());
    QVERIFY(view.window);
    QWindow* window = view.window;
    // The available geometry leaves out panels and docks, so "bottom" means the lowest usable row.
    const QRect screen = window->screen()->availableGeometry();
    if (roomBelow) window->setPosition(screen.x() + 20, screen.y() + 10);
    else window->setPosition(screen.x() + 20, screen.bottom() + 1 - window->height());
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    auto* scroller = find<QQuickItem>(view.window, "settingsScroller");
    auto* check = find<QQuickItem>(view.window, "checkButton");
    auto* notice = find<QQuickItem>(view.window, "noticeText");
    QVERIFY(scroller && check && notice);
    const QPoint place = window->position();
    const int before = window->height();
    // Taken in global coordinates, so it changes if either the window moves or the form shifts
    // inside it.
    const QPointF button = check->mapToGlobal({0, 0});
    // The form must fit before the notice appears, otherwise the growth or scrolling below would
    // prove nothing. The one pixel allows for rounding.
    QCOMPARE(scroller->property("contentHeight").toReal() <= scroller->height() + 1, true);

    updater.setNotice(QStringLiteral("暂时无法检查更新，请稍后重试。"));
    QTRY_VERIFY(notice->isVisible());
    // Lets any late resize or move settle, since a window manager may apply one after the notice
    // is already visible.
    QTest::qWait(100);
    QCOMPARE(window->position(), place);
    QCOMPARE(check->mapToGlobal({0, 0}), button);
    QVERIFY(window->geometry().bottom() <= screen.bottom());
    const qreal content = scroller->property("contentHeight").toReal();
    if (roomBelow) {
      // Grown to show the whole form.
      QVERIFY(window->height() > before);
      QVERIFY2(content <= scroller->height() + 1,
               qPrintable(QStringLiteral("%1 > %2").arg(content).arg(scroller->height())));
    } else {
      // No room: the same height, and the rest of the form is there to scroll to.
      QCOMPARE(window->height(), before);
      QVERIFY(content > scroller->height());
      // The lower edge of the notice, in the scroller's content coordinates, must lie within the
      // content height, or scrolling to the end would still cut it off.
      QVERIFY(notice->mapToItem(scroller->property("contentItem").value<QQuickItem*>(), {0, notice->height()})
                  .y() <= content);
    }
  }

  // A staging folder already stored when the window opens (as after a restart): the row's label,
  // path and both buttons side by side, none over another, the path elided when long.
  void stagingRowWithAStoredFolder_data() {
    QTest::addColumn<QString>("folder");
    QTest::newRow("short") << QStringLiteral("/media/外接盘");
    QTest::newRow("long") << QStringLiteral("/media/user/") + QString(30, QLatin1Char('x')) +
                                 QStringLiteral("/岚舟暂存/") + QString(60, QLatin1Char('y'));
  }
  void stagingRowWithAStoredFolder() {
    QFETCH(QString, folder);
    // As at start-up: the window is made hidden before the engine runs and reports its folder.
    Engine engine;
    MacUpdater updater(QStringLiteral("1.4.2"), nullptr);
    AppSettings settings;
    SettingsUnderTest view(&engine, &updater, &settings, &USBDiagnostics::shared());
    QVERIFY(view.window);
    // Lets the window settle without an engine first, so the stored folder reaches a row that is
    // already laid out with its restore button collapsed.
    QTest::qWait(50);
    // Puts the engine into its started state without a process behind it. The row depends on that
    // state as well as on the folder, so both are set.
    EngineTestAccess::setStartup(engine, Startup{QStringLiteral("pin"), 1, 2, 3, QStringLiteral("t")});
    EngineTestAccess::setFinderCacheFolder(engine, folder);
    QTest::qWait(50);
    view.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(view.window));
    // Layouts place their items during polish, so positions read earlier could be stale.
    QVERIFY(QQuickTest::qWaitForPolish(view.window));
    // Gives an item's rectangle in scene coordinates, so that edges of items with different
    // parents can be compared directly.
    const auto box = [&](const char* name) {
      auto* item = qobject_cast<QQuickItem*>(view.object(name));
      return item ? item->mapRectToScene(QRectF(0, 0, item->width(), item->height())) : QRectF();
    };
    const QString shots = qEnvironmentVariable("OSTRANE_SCREENSHOTS");
    if (!shots.isEmpty() && QDir().mkpath(shots))
      QVERIFY(view.window->grabWindow().save(QDir(shots).filePath(
          QStringLiteral("settings_stored_staging_%1.png").arg(QLatin1String(QTest::currentDataTag())))));
    QQuickItem* label = visibleItemWithText(view.window->contentItem(), QStringLiteral("写入暂存位置"));
    QVERIFY(label);
    QVERIFY(view.object("restoreCacheButton")->property("shown").toBool());
    // A label narrower than its implicit width would be cut or squeezed by the long path.
    QVERIFY2(label->width() >= label->implicitWidth(), qPrintable(QString::number(label->width())));
    const QRectF texts = label->mapRectToScene(QRectF(0, 0, label->width(), label->height())),
                 path = box("stagingPath"), change = box("changeCacheButton"),
                 restore = box("restoreCacheButton"), form = box("settingsForm");
    // Each item must end before the next one starts, and the last must stay inside the form, with
    // one pixel for rounding. On failure the message gives every edge.
    QVERIFY2(texts.right() <= path.left() && path.right() <= change.left() &&
                 change.right() <= restore.left() && restore.right() <= form.right() + 1,
             qPrintable(QStringLiteral("label %1-%2, path %3-%4, change %5-%6, restore %7-%8, form to %9")
                            .arg(texts.left())
                            .arg(texts.right())
                            .arg(path.left())
                            .arg(path.right())
                            .arg(change.left())
                            .arg(change.right())
                            .arg(restore.left())
                            .arg(restore.right())
                            .arg(form.right())));
    // The order above would also hold for a path squeezed to nothing, so a minimum width keeps
    // some of it readable.
    QVERIFY(path.width() >= 40);
  }

  // Escape closes the settings window; with the interval picker's list open it closes the list first.
  void escapeCloses() {
    Engine engine;
    MacUpdater updater(QStringLiteral("1.4.2"), nullptr);
    AppSettings settings;
    SettingsUnderTest view(&engine, &updater, &settings, &USBDiagnostics::shared());
    QVERIFY(view.window);
    view.window->show();
    view.window->requestActivate();
    // Key events need an active window, and being exposed is not enough for that.
    QVERIFY(QTest::qWaitForWindowActive(view.window));
    auto* picker = qobject_cast<QQuickItem*>(view.object("intervalPicker"));
    QVERIFY(picker);
    QObject* list = picker->property("popup").value<QObject*>();
    QVERIFY(list);
    QVERIFY(QQuickTest::qWaitForPolish(view.window));
    // The click takes window coordinates, so the picker's centre is mapped to the scene first.
    QTest::mouseClick(view.window, Qt::LeftButton, {},
                      picker->mapToScene(QPointF(picker->width() / 2, picker->height() / 2)).toPoint());
    // A popup's opened turns true only after its opening transition, so the Escape that follows
    // meets a fully open list.
    QTRY_VERIFY(list->property("opened").toBool());
    QTest::keyClick(view.window, Qt::Key_Escape);
    // The list must be completely gone before the second Escape, or that key could still go to the
    // list and not to the window.
    QTRY_VERIFY(!list->property("visible").toBool());
    QVERIFY(view.window->isVisible());
    QTest::keyClick(view.window, Qt::Key_Escape);
    QTRY_VERIFY(!view.window->isVisible());
  }

  // What a user sees, with a staging folder set and a notice.
  void screenshot() {
    Engine engine;
    MacUpdater updater(QStringLiteral("1.4.2"), nullptr);
    // Set before the window is made, so the notice has to be picked up from the updater's state
    // and not from a change signal.
    updater.setNotice(QStringLiteral("当前已是最新版本 v1.4.2。"));
    AppSettings settings;
    SettingsUnderTest view(&engine, &updater, &settings, &USBDiagnostics::shared());
    QVERIFY(view.window);
    view.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(view.window));
    // The updater was given the bare number; the leading v is added for display.
    QCOMPARE(view.text("currentVersion"), QStringLiteral("v1.4.2"));
    const QString shots = qEnvironmentVariable("OSTRANE_SCREENSHOTS");
    if (!shots.isEmpty() && QDir().mkpath(shots))
      QVERIFY(view.window->grabWindow().save(QDir(shots).filePath(QStringLiteral("settings_window.png"))));
  }
};

// With Qt Widgets in use this creates a QApplication, which the message boxes and file dialogs in
// these tests cannot do without.
QTEST_MAIN(SettingsWindowTest)
#include "settings_window_test.moc"
