#include "app/chat_backups/chat_backups.hpp"
#include "app/engine_link/engine.hpp"
#include "app/update/mac_updater.hpp"
#include "app/usb/usb_diagnostics.hpp"
#include "app/windows/app_settings.hpp"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>
#include <QUrl>

Q_IMPORT_QML_PLUGIN(OstranePlugin)

int main(int argc, char* argv[]) {
  QGuiApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Ostrane"));
  QCoreApplication::setApplicationName(QStringLiteral("Ostrane"));
  QCoreApplication::setApplicationVersion(QStringLiteral(OSTRANE_VERSION));
  QQuickStyle::setStyle(QStringLiteral("Fusion"));

  // One of each model per run, alive until the process ends.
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
  return app.exec();
}
