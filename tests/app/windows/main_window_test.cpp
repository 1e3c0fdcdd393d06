#include "app/chat_backups/chat_backups.hpp"
#include "app/engine_link/engine.hpp"
#include "app/update/mac_updater.hpp"

#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(OstranePlugin)

// The main window as the program makes it: its title, its minimum and default size.
class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void showsTheWorkbench() {
    Engine engine;
    ChatBackups backups;
    MacUpdater updater;
    QQmlApplicationEngine qml;
    qml.addImportPath(QStringLiteral("qrc:/qt/qml"));
    qml.setInitialProperties({{QStringLiteral("engine"), QVariant::fromValue(&engine)},
                              {QStringLiteral("backups"), QVariant::fromValue(&backups)},
                              {QStringLiteral("updater"), QVariant::fromValue(&updater)}});
    qml.load(QUrl(QStringLiteral("qrc:/qt/qml/Ostrane/Main.qml")));
    QCOMPARE(qml.rootObjects().size(), 1);
    auto* window = qobject_cast<QQuickWindow*>(qml.rootObjects().first());
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(window->title(), QStringLiteral("岚舟 Ostrane"));
    QCOMPARE(window->minimumSize(), QSize(760, 510));
    QCOMPARE(window->size(), QSize(970, 640));
    window->resize(500, 300);
    QTRY_COMPARE(window->minimumSize(), QSize(760, 510));
  }
};

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Fusion"));
  MainWindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "main_window_test.moc"
