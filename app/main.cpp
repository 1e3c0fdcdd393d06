#include "app/chat_backups/chat_backups.hpp"
#include "app/engine_link/engine.hpp"
#include "app/update/launch_location.hpp"
#include "app/update/mac_updater.hpp"
#include "app/usb/usb_diagnostics.hpp"
#include "app/windows/app_icon.hpp"
#include "app/windows/app_settings.hpp"
#include "app/windows/qt_texts.hpp"
#include "app/windows/sidebar_rows.hpp"
#include "app/windows/window_placement.hpp"
#include "platform/bundle.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/termination_signals.hpp"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QUrl>
#include <QWindow>

#include <chrono>

Q_IMPORT_QML_PLUGIN(OstranePlugin)

namespace {

// The icon of the windows and the task bar, and the desktop's menu entry, from the bundle. The
// desktop finds the entry by the identifier, which is also the name the windows give for it.
void showInDesktop() {
  const auto bundle = ostrane::platform::Bundle::main();
  const QString identifier = bundle ? bundle->identifier().value_or(QStringLiteral(OSTRANE_BUNDLE_ID))
                                    : QStringLiteral(OSTRANE_BUNDLE_ID);
  QGuiApplication::setDesktopFileName(identifier);
  if (!bundle) return;
  QGuiApplication::setWindowIcon(bundleIcon(bundle->path(), identifier));
  // Only the copy in an applications folder is put into the menu, anew at every run so that the
  // entry keeps pointing at it after an update.
  const QString folder = QFileInfo(bundle->path()).absolutePath();
  const auto executable = bundle->executablePath();
  if (!executable || (folder != ostrane::platform::systemApplicationsFolder() &&
                      folder != ostrane::platform::userApplicationsFolder()))
    return;
  if (const auto failure = ostrane::platform::installDesktopEntry(
          bundle->path(), identifier, *executable, ostrane::platform::userDataHome(), QDir::homePath()))
    qWarning().noquote() << *failure;
}

}  // namespace

int main(int argc, char* argv[]) {
  // A widgets application: the launch check may show its alert before any window exists.
  QApplication app(argc, argv);
  // A logout's SIGTERM, a terminal's Ctrl-C or its closing (SIGHUP) ends the program as closing its
  // window does (the engine's input closed and waited for, the control socket removed); until the
  // event loop runs, they wait.
  ostrane::platform::catchTerminationSignals();
  QCoreApplication::setOrganizationName(QStringLiteral("Ostrane"));
  QCoreApplication::setApplicationName(QStringLiteral("Ostrane"));
  QCoreApplication::setApplicationVersion(QStringLiteral(OSTRANE_VERSION));
  installQtTexts(app);
  // A second copy hands over to the running one here, before any model exists.
  LaunchLocation::prepare();
  showInDesktop();
  QQuickStyle::setStyle(QStringLiteral("Fusion"));
  // The windows are mostly still text and controls: Qt Quick's software renderer draws them with
  // less than half the memory of a GL context (a software GL driver alone keeps tens of MiB), starts
  // sooner, and keeps no render threads. A backend chosen in the environment still wins.
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"))
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  registerWindowTypes();

  // One of each model per run, alive until the process ends; the engine's goes last, closing the
  // engine's input and waiting for it.
  auto* engine = new Engine(&app);
  auto* backups = new ChatBackups(&app);
  auto* updater = new MacUpdater(&app);
  auto* settings = new AppSettings(&app);

  QQmlApplicationEngine qml;
  qml.addImportPath(QStringLiteral("qrc:/qt/qml"));
  qml.addImageProvider(QStringLiteral("appicon"), new AppIconProvider);
  // The main window opens where it was last closed, at its last size (760 x 510 is its minimum).
  QVariantMap initial = WindowPlacement::restored(QSize(760, 510));
  initial.insert(QStringLiteral("engine"), QVariant::fromValue(engine));
  initial.insert(QStringLiteral("backups"), QVariant::fromValue(backups));
  initial.insert(QStringLiteral("updater"), QVariant::fromValue(updater));
  initial.insert(QStringLiteral("appSettings"), QVariant::fromValue(settings));
  initial.insert(QStringLiteral("diagnostics"), QVariant::fromValue(&USBDiagnostics::shared()));
  qml.setInitialProperties(initial);
  qml.load(QUrl(QStringLiteral("qrc:/qt/qml/Ostrane/Main.qml")));
  if (qml.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(qml.rootObjects().first());
  // Stored as the program ends, whatever ends it (the window closed, Ctrl+Q, a signal, an update).
  if (window)
    QObject::connect(&app, &QCoreApplication::aboutToQuit, window,
                     [window] { WindowPlacement::save(*window); });
  LaunchLocation::listen([window] {
    if (!window) return;
    window->show();
    window->raise();
    window->requestActivate();
  });
  ostrane::platform::onTerminationSignal(&app, [] { QCoreApplication::quit(); });
  const int status = app.exec();
  // However the run ends, its phone volumes go while their servers still answer, before the engine
  // ends: a volume left behind would only answer I/O errors. Nothing can be clicked meanwhile.
  for (QWindow* shown : QGuiApplication::topLevelWindows()) shown->hide();
  engine->unmountVolumesAtQuit(std::chrono::seconds(3));
  // The windows (qml) go before the models they show, which go with the application object.
  return status;
}
