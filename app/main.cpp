#include "app/chat_backups/chat_backups.hpp"
#include "app/engine_link/engine.hpp"
#include "app/update/launch_location.hpp"
#include "app/update/mac_updater.hpp"
#include "app/usb/usb_diagnostics.hpp"
#include "app/windows/app_settings.hpp"
#include "app/windows/sidebar_rows.hpp"
#include "platform/termination_signals.hpp"

#include <QApplication>
#include <QLibraryInfo>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTranslator>
#include <QUrl>

Q_IMPORT_QML_PLUGIN(OstranePlugin)

int main(int argc, char* argv[]) {
  // A widgets application: the launch check may show its alert before any window exists.
  QApplication app(argc, argv);
  // A logout's SIGTERM or a terminal's Ctrl-C ends the program as closing its window does (the
  // engine's input closed and waited for, the control socket removed); until the event loop runs,
  // they wait.
  ostrane::platform::catchTerminationSignals();
  QCoreApplication::setOrganizationName(QStringLiteral("Ostrane"));
  QCoreApplication::setApplicationName(QStringLiteral("Ostrane"));
  QCoreApplication::setApplicationVersion(QStringLiteral(OSTRANE_VERSION));
  // The interface is Chinese: Qt's own texts (network failures shown as the engine error, dialog
  // buttons) come in Chinese too, from the system's Qt translations when they are installed.
  for (const char* catalog : {"qtbase", "qtdeclarative"}) {
    auto* texts = new QTranslator(&app);
    if (texts->load(QLocale(QLocale::Chinese, QLocale::China), QString::fromLatin1(catalog),
                    QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
      QCoreApplication::installTranslator(texts);
    else delete texts;
  }
  // A second copy hands over to the running one here, before any model exists.
  LaunchLocation::prepare();
  QQuickStyle::setStyle(QStringLiteral("Fusion"));
  registerWindowTypes();

  // One of each model per run, alive until the process ends; the engine's goes last, closing the
  // engine's input and waiting for it.
  auto* engine = new Engine(&app);
  auto* backups = new ChatBackups(&app);
  auto* updater = new MacUpdater(&app);
  auto* settings = new AppSettings(&app);

  QQmlApplicationEngine qml;
  qml.addImportPath(QStringLiteral("qrc:/qt/qml"));
  qml.setInitialProperties({{QStringLiteral("engine"), QVariant::fromValue(engine)},
                            {QStringLiteral("backups"), QVariant::fromValue(backups)},
                            {QStringLiteral("updater"), QVariant::fromValue(updater)},
                            {QStringLiteral("appSettings"), QVariant::fromValue(settings)},
                            {QStringLiteral("diagnostics"), QVariant::fromValue(&USBDiagnostics::shared())}});
  qml.load(QUrl(QStringLiteral("qrc:/qt/qml/Ostrane/Main.qml")));
  if (qml.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(qml.rootObjects().first());
  LaunchLocation::listen([window] {
    if (!window) return;
    window->show();
    window->raise();
    window->requestActivate();
  });
  ostrane::platform::onTerminationSignal(&app, [] { QCoreApplication::quit(); });
  // The windows (qml) go before the models they show, which go with the application object.
  return app.exec();
}
