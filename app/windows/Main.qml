import QtQuick
import QtQuick.Controls

// The main window ("workbench").
ApplicationWindow {
    id: window
    objectName: "workbench"
    title: qsTr("岚舟 Ostrane")
    minimumWidth: 760
    minimumHeight: 510
    width: 970
    height: 640
    visible: true
    color: palette.window

    property var engine
    property var backups
    property var updater
}
