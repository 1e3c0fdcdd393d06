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
    property var appSettings
    property var diagnostics

    // The settings window is made once and then shown or brought to the front.
    function openSettings() {
        settingsWindow.show()
        settingsWindow.raise()
        settingsWindow.requestActivate()
    }

    SettingsWindow {
        id: settingsWindow
        engine: window.engine
        updater: window.updater
        appSettings: window.appSettings
        diagnostics: window.diagnostics
    }

    // Linux has no application menu of its own: the commands live in the window's menu bar.
    menuBar: MenuBar {
        objectName: "menuBar"
        Menu {
            objectName: "appMenu"
            title: qsTr("岚舟")
            MenuItem {
                objectName: "checkForUpdates"
                text: qsTr("检查更新…")
                // The updater ignores a check while one runs, so quick repeats start one check.
                onTriggered: {
                    window.openSettings()
                    window.updater.check()
                }
            }
            MenuItem {
                objectName: "getAndroidApp"
                text: qsTr("获取 Android 版")
                onTriggered: window.engine.openReleasePage()
            }
            MenuSeparator {}
            MenuItem {
                objectName: "openSettings"
                text: qsTr("设置…")
                onTriggered: window.openSettings()
            }
        }
    }
}
