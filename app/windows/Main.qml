import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ostrane.Models
import Ostrane

// The main window ("workbench"): the phone sidebar, then the main pane or the chat backup screen.
// It starts the engine and polls it while it exists; closing it quits the application.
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
        if (!settingsWindow.visible)
            settingsWindow.placeOver(window);
        settingsWindow.show();
        settingsWindow.raise();
        settingsWindow.requestActivate();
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
            // Escape is handled by the bar's title (below), which closes the menu through the bar.
            closePolicy: Popup.CloseOnPressOutside
            MenuItem {
                objectName: "checkForUpdates"
                text: qsTr("检查更新…")
                // The updater ignores a check while one runs, so quick repeats start one check.
                onTriggered: {
                    window.openSettings();
                    window.updater.check();
                }
            }
            MenuItem {
                objectName: "getAndroidApp"
                text: qsTr("获取 Android 版")
                onTriggered: window.engine.openReleasePage()
            }
            MenuSeparator {
            }
            MenuItem {
                objectName: "openSettings"
                text: qsTr("设置…")
                onTriggered: window.openSettings()
            }
            MenuSeparator {
            }
            MenuItem {
                objectName: "quit"
                text: qsTr("退出岚舟")
                onTriggered: window.quit()
            }
        }
        // Escape closes the menu through its title, as a second click on the title does: the bar
        // then leaves its menu mode. (Closed by the popup itself while the pointer rests on the
        // title, the bar kept the title highlighted and took the next click for a close.) A title
        // is drawn lit only while its menu is open, it is pressed or under the pointer.
        delegate: MenuBarItem {
            id: barItem
            readonly property bool lit: down || (highlighted && (hovered || (menu !== null && menu.visible)))
            Shortcut {
                sequence: "Esc"
                enabled: barItem.menu !== null && barItem.menu.visible
                onActivated: barItem.triggered()
            }
            contentItem: Text {
                text: barItem.text
                font: barItem.font
                color: barItem.lit ? barItem.palette.highlightedText : barItem.palette.buttonText
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
            }
            background: Rectangle {
                implicitHeight: 20
                color: barItem.palette.highlight
                visible: barItem.lit
            }
        }
    }

    // Quitting is closing the main window: the same orderly end of the engine.
    function quit() {
        window.close();
    }
    // The front window closes: the settings window when it is in front, else the main window.
    function closeFrontWindow() {
        if (settingsWindow.visible && settingsWindow.active)
            settingsWindow.close();
        else
            window.close();
    }

    // The keys of a Linux desktop, wherever the keyboard focus is in either window.
    Shortcut {
        objectName: "settingsShortcut"
        sequence: "Ctrl+,"
        context: Qt.ApplicationShortcut
        onActivated: window.openSettings()
    }
    Shortcut {
        objectName: "quitShortcut"
        sequence: "Ctrl+Q"
        context: Qt.ApplicationShortcut
        onActivated: window.quit()
    }
    Shortcut {
        objectName: "closeShortcut"
        sequence: "Ctrl+W"
        context: Qt.ApplicationShortcut
        onActivated: window.closeFrontWindow()
    }

    readonly property color accent: Theme.accent
    readonly property color usbBlue: Theme.usbBlue

    WorkbenchControls {
        id: ui
        objectName: "controls"
        engine: window.engine
        backups: window.backups
    }

    Component.onCompleted: ui.start()
    onClosing: Qt.quit()

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Sidebar {
            Layout.preferredWidth: 218
            Layout.fillHeight: true
            engine: window.engine
            controls: ui
            accent: window.accent
            usbBlue: window.usbBlue
            onOpenSettings: window.openSettings()
        }

        Rectangle {
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            color: window.palette.mid
        }

        Loader {
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: ui.chats ? chatsView : mainPane
        }
    }

    Component {
        id: chatsView
        ChatBackupView {
            vm: window.backups
        }
    }

    Component {
        id: mainPane
        MainPane {
            engine: window.engine
            controls: ui
            accent: window.accent
        }
    }

    // The pairing sheet: a fresh one for each entry, replaced when the entry changes while it shows.
    // Closing it clears the entry and destroys that sheet (and with it the sheet's state).
    property var pairingSheet: null

    function presentPairingSheet() {
        if (pairingSheet !== null && pairingSheet.entry === ui.connection)
            return;
        if (pairingSheet !== null) {
            const old = pairingSheet;
            pairingSheet = null;
            old.close();
            old.destroy();
        }
        if (ui.connection === "")
            return;
        pairingSheet = pairingSheetComponent.createObject(window.contentItem, {
                "entry": ui.connection
            });
        pairingSheet.open();
    }

    Connections {
        target: ui
        function onConnectionChanged() {
            window.presentPairingSheet();
        }
    }

    Component {
        id: pairingSheetComponent
        // A dialog, named by the sheet's own title for screen readers; the sheet draws that
        // title itself, so the dialog has no header of its own.
        Dialog {
            id: sheet
            required property string entry
            objectName: "pairingSheet"
            title: qsTr("连接 Android")
            header: null
            footer: null
            parent: Overlay.overlay
            anchors.centerIn: parent
            width: 608
            modal: true
            focus: true
            ModalFocus {
                popup: sheet
            }
            // Like a sheet: Esc closes it, a click beside it does not.
            closePolicy: Popup.CloseOnEscape
            padding: 0
            // The sheet draws its own rounded frame; the window behind it dims.
            background: null
            Overlay.modal: Rectangle {
                color: Qt.rgba(0, 0, 0, 0.28)
            }
            onClosed: {
                if (window.pairingSheet !== sheet)
                    return;
                window.pairingSheet = null;
                if (ui.connection === sheet.entry)
                    ui.connection = "";
                sheet.destroy();
            }
            PairPanel {
                width: parent.width
                engine: window.engine
                showDownload: sheet.entry === "download"
                preferUSB: sheet.entry === "usb"
                onPaired: device => ui.paired(device.id)
                onDismissRequested: sheet.close()
            }
        }
    }

    // The remove-pairing confirmation.
    ConfirmDialog {
        id: forgetDialog
        objectName: "forgetDialog"
        parent: Overlay.overlay
        title: qsTr("移除设备配对？")
        message: qsTr("此设备需要重新配对才能连接。已接收的文件会保存在 Mac。")
        confirmText: qsTr("移除 ") + (ui.forget !== undefined ? DisplayText.shown(ui.forget.name) : "")
        confirmName: "confirmForget"
        cancelName: "cancelForget"
        onConfirmed: ui.confirmForget()
        onClosed: ui.dismissForget()

        Connections {
            target: ui
            function onForgetChanged() {
                if (ui.forget !== undefined)
                    forgetDialog.open();
                else
                    forgetDialog.close();
            }
        }
    }
}
