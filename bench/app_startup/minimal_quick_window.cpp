// The smallest Qt Quick Controls window with a title, in the same style as the application.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>

int main(int argc, char* argv[]) {
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Fusion"));
  QQmlApplicationEngine qml;
  qml.loadData(R"(import QtQuick
import QtQuick.Controls
ApplicationWindow { title: "minimal window"; width: 970; height: 640; visible: true
  Label { anchors.centerIn: parent; text: "Ostrane" } })");
  return qml.rootObjects().isEmpty() ? 1 : app.exec();
}
