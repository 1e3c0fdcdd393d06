import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ostrane.Models

// The left column: the heading, the two fixed entries, the paired phones and three commands.
Rectangle {
    id: sidebar
    objectName: "sidebar"
    property var engine
    property var controls
    property color accent
    property color usbBlue
    signal openSettings

    color: Qt.darker(palette.window, 1.04)

    SidebarRows {
        id: rows
        objectName: "sidebarRows"
        engine: sidebar.engine
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 18
        spacing: 18

        RowLayout {
            spacing: 10
            // The application's own icon; the name beside it says what it is.
            Image {
                objectName: "headingIcon"
                Layout.preferredWidth: 37
                Layout.preferredHeight: 37
                source: "image://appicon/heading"
                sourceSize: Qt.size(74, 74)
                smooth: true
                Accessible.ignored: true
            }
            ColumnLayout {
                spacing: 1
                Label {
                    text: "岚舟"
                    font.pointSize: 13
                    font.bold: true
                }
                Label {
                    text: "Ostrane"
                    font.pointSize: 8
                    font.weight: Font.Medium
                    color: sidebar.palette.placeholderText
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: sidebar.palette.mid
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            SidebarLabel {
                objectName: "historyEntry"
                title: qsTr("访达记录")
                symbol: "tray.full"
                accent: sidebar.accent
                usbBlue: sidebar.usbBlue
                selected: sidebar.controls.showAll && !sidebar.controls.chats
                onClicked: sidebar.controls.showHistory()
            }
            SidebarLabel {
                objectName: "chatsEntry"
                title: qsTr("微信备份")
                symbol: "text.bubble"
                accent: sidebar.accent
                usbBlue: sidebar.usbBlue
                selected: sidebar.controls.chats
                onClicked: sidebar.controls.showChats()
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6

            RowLayout {
                Layout.fillWidth: true
                Label {
                    text: qsTr("已配对设备")
                    font.pointSize: 8
                    font.weight: Font.DemiBold
                    color: sidebar.palette.placeholderText
                }
                Item {
                    Layout.fillWidth: true
                }
                ToolButton {
                    objectName: "pairButton"
                    text: "+"
                    font.pointSize: 11
                    implicitWidth: 24
                    implicitHeight: 22
                    enabled: sidebar.engine.hasStartup
                    Accessible.name: qsTr("Wi-Fi 配对")
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    ToolTip.text: qsTr("Wi-Fi 配对")
                    onClicked: sidebar.controls.connection = "pair"
                    FocusRing {
                        visible: parent.visualFocus
                    }
                }
            }

            Label {
                objectName: "noDevices"
                visible: sidebar.engine.devices.length === 0
                topPadding: 6
                bottomPadding: 6
                text: qsTr("暂无已配对设备")
                font.pointSize: 9
                color: sidebar.palette.placeholderText
            }

            Repeater {
                model: rows
                delegate: ColumnLayout {
                    id: entry
                    required property var model
                    required property string deviceId
                    required property var older
                    property bool expanded: false
                    objectName: "entry-" + deviceId
                    Layout.fillWidth: true
                    spacing: 4

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        DeviceRow {
                            objectName: "device-" + entry.deviceId
                            row: entry.model
                            engine: sidebar.engine
                            controls: sidebar.controls
                            accent: sidebar.accent
                            usbBlue: sidebar.usbBlue
                        }
                        ToolButton {
                            objectName: "disclosure"
                            visible: entry.older.length > 0
                            implicitWidth: 20
                            implicitHeight: 22
                            text: "›"
                            rotation: entry.expanded ? 90 : 0
                            onClicked: entry.expanded = !entry.expanded
                            Accessible.name: qsTr("展开查看早前保存的同名配对")
                            FocusRing {
                                visible: parent.visualFocus
                            }
                            ToolTip.visible: hovered
                            ToolTip.delay: 600
                            ToolTip.text: qsTr("展开查看早前保存的同名配对")
                        }
                    }

                    Repeater {
                        model: entry.expanded ? entry.older : []
                        // Folded stale phones look like every other row, indented a little.
                        delegate: DeviceRow {
                            required property var modelData
                            Layout.leftMargin: 6
                            lines: 2
                            row: modelData
                            engine: sidebar.engine
                            controls: sidebar.controls
                            accent: sidebar.accent
                            usbBlue: sidebar.usbBlue
                        }
                    }
                }
            }
        }

        Item {
            Layout.fillHeight: true
        }

        ColumnLayout {
            spacing: 2
            Repeater {
                model: [{
                        "name": "download",
                        "text": qsTr("获取 Android 版"),
                        "symbol": "arrow.down.circle"
                    }, {
                        "name": "inbox",
                        "text": qsTr("打开接收文件夹"),
                        "symbol": "folder"
                    }, {
                        "name": "settings",
                        "text": qsTr("设置…"),
                        "symbol": "gearshape"
                    }]
                delegate: ToolButton {
                    id: command
                    required property var modelData
                    objectName: modelData.name
                    text: modelData.text
                    font.pointSize: 9
                    font.weight: Font.Medium
                    contentItem: RowLayout {
                        spacing: 6
                        SymbolIcon {
                            symbol: command.modelData.symbol
                            color: command.palette.buttonText
                            Layout.preferredWidth: implicitWidth
                            Layout.preferredHeight: implicitHeight
                        }
                        Label {
                            text: command.text
                            font: command.font
                            color: command.palette.buttonText
                        }
                    }
                    FocusRing {
                        visible: command.visualFocus
                    }
                    onClicked: {
                        if (modelData.name === "download")
                            sidebar.controls.connection = "download";
                        else if (modelData.name === "inbox")
                            sidebar.engine.revealInbox();
                        else
                            sidebar.openSettings();
                    }
                }
            }
        }
    }
}
