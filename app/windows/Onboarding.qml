import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ostrane

// The first-run card, shown while no phone is paired.
Rectangle {
    id: card
    objectName: "onboarding"
    property var engine
    property var controls
    property color accent

    implicitHeight: content.implicitHeight + 40
    radius: 15
    color: Qt.rgba(accent.r, accent.g, accent.b, 0.07)
    border.color: Qt.rgba(accent.r, accent.g, accent.b, 0.18)
    border.width: 1

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 20
        spacing: 18

        Rectangle {
            Layout.alignment: Qt.AlignTop
            Layout.preferredWidth: 62
            Layout.preferredHeight: 62
            radius: 14
            color: Qt.rgba(card.accent.r, card.accent.g, card.accent.b, 0.11)
            Accessible.ignored: true
            // A phone above a cable.
            Rectangle {
                x: 23
                y: 12
                width: 16
                height: 26
                radius: 3
                color: "transparent"
                border.color: card.accent
                border.width: 2
            }
            Rectangle {
                x: 30
                y: 38
                width: 2
                height: 8
                color: card.accent
            }
            Rectangle {
                x: 17
                y: 46
                width: 28
                height: 2
                color: card.accent
            }
        }

        ColumnLayout {
            Layout.alignment: Qt.AlignTop
            Layout.fillWidth: true
            spacing: 9
            Label {
                objectName: "onboardingTitle"
                text: card.engine.usbReady ? qsTr("打开 Android 岚舟") : qsTr("连接你的 Android")
                font.pointSize: 13
                font.weight: Font.DemiBold
            }
            Label {
                objectName: "onboardingText"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                readonly property string plain: card.engine.usbReady ? qsTr("允许 USB 调试后，岚舟会通过数据线直接连接。") : qsTr("用 USB 数据线直接连接，或在同一个 Wi-Fi 下扫码配对。")
                text: DisplayText.prose(plain)
                Accessible.name: plain
                font.pointSize: 10
                color: card.palette.placeholderText
            }
            RowLayout {
                Layout.topMargin: 4
                spacing: 10
                AccentButton {
                    objectName: "restartEngine"
                    accent: card.accent
                    visible: card.controls.canRestart
                    text: qsTr("重新启动传输引擎")
                    onClicked: card.controls.restart()
                }
                AccentButton {
                    objectName: "wifiPairing"
                    accent: card.accent
                    visible: !card.controls.canRestart
                    enabled: card.engine.hasStartup
                    text: qsTr("Wi-Fi 配对")
                    onClicked: card.controls.connection = "pair"
                }
                Button {
                    objectName: "getAndroid"
                    // The same room beside the text as the accent button next to it.
                    leftPadding: 12
                    rightPadding: 12
                    text: qsTr("获取 Android 版")
                    onClicked: card.controls.connection = "download"
                }
            }
        }
    }
}
