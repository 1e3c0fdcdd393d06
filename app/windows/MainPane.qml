import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The right-hand column when the chat backup screen is not shown: the selected phone (or the
// heading), the first-run card, the Finder history and the engine's error line.
Item {
    id: pane
    objectName: "mainPane"
    property var engine
    property var controls
    property color accent
    readonly property var info: controls.pane
    readonly property bool noDevices: engine.devices.length === 0

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 18
        spacing: 12

        RowLayout {
            visible: pane.info.header
            Layout.fillWidth: true
            spacing: 10
            Label {
                objectName: "deviceName"
                text: pane.info.name || ""
                textFormat: Text.PlainText
                clip: true
                font.pointSize: 11
                font.weight: Font.DemiBold
                elide: Text.ElideRight
                maximumLineCount: 1
                Layout.maximumWidth: pane.width * 0.5
            }
            Label {
                objectName: "deviceTitle"
                text: pane.info.title || ""
                font.pointSize: 8
                color: pane.palette.placeholderText
            }
            Item {
                Layout.fillWidth: true
            }
            AccentButton {
                objectName: "openVolume"
                accent: pane.accent
                text: pane.info.opening ? qsTr("正在打开…") : qsTr("打开手机存储")
                enabled: pane.info.canOpen === true
                onClicked: pane.controls.openPhoneVolume(pane.info.deviceId)
            }
        }

        // The status line under the header: the phone's drive transfer and the wait for its
        // storage permission. It keeps its height while it says nothing, so neither appearing
        // nor going moves the history's rows under the pointer.
        RowLayout {
            objectName: "statusLine"
            visible: pane.info.header === true
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(progress.implicitHeight, accessHint.implicitHeight)
            RowLayout {
                objectName: "activity"
                visible: pane.info.activity === true
                Label {
                    text: pane.info.activityText || ""
                    textFormat: Text.PlainText
                    clip: true
                    font.pointSize: 8
                    elide: Text.ElideMiddle
                    maximumLineCount: 1
                    Layout.maximumWidth: pane.width * 0.5
                }
                ProgressBar {
                    id: progress
                    Layout.maximumWidth: 160
                    Layout.preferredWidth: 160
                    from: 0
                    to: pane.info.bytes || 1
                    value: pane.info.done || 0
                }
                Label {
                    objectName: "percent"
                    text: pane.info.percent || ""
                    font.pointSize: 8
                }
            }
            Label {
                id: accessHint
                objectName: "accessHint"
                visible: pane.info.waitingForAccess === true
                text: qsTr("等待手机授予存储访问权限")
                font.pointSize: 8
                color: pane.palette.placeholderText
            }
            Item {
                Layout.fillWidth: true
            }
        }

        Label {
            objectName: "heading"
            visible: !pane.info.header
            text: qsTr("访达记录")
            font.pointSize: 11
            font.weight: Font.DemiBold
        }

        Onboarding {
            visible: pane.noDevices
            Layout.fillWidth: true
            engine: pane.engine
            controls: pane.controls
            accent: pane.accent
        }

        FinderHistoryView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            engine: pane.engine
            owner: pane.controls.showAll ? undefined : pane.engine.selection
        }

        // The error line, below the history: appearing or going, it shortens or lengthens the list
        // from its bottom edge, so the rows under the pointer stay where they are (a second click
        // on "重试" must not land on another row). While the engine is stopped and phones are
        // listed it also holds the restart control (with no phones the first-run card holds it),
        // even after "关闭".
        RowLayout {
            objectName: "errorLine"
            readonly property bool restartHere: pane.controls.canRestart && !pane.noDevices
            visible: pane.engine.error !== undefined || restartHere
            Layout.fillWidth: true
            // A bounded text (the engine's standard error can be long) in at most three lines,
            // so that "关闭" and the restart control stay on screen.
            Label {
                objectName: "errorText"
                visible: pane.engine.error !== undefined
                Layout.fillWidth: true
                text: pane.controls.errorText
                textFormat: Text.PlainText
                clip: true
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                font.pointSize: 8
                color: "#d32f2f"
            }
            Button {
                objectName: "dismissError"
                visible: pane.engine.error !== undefined
                flat: true
                text: qsTr("关闭")
                palette.buttonText: pane.accent
                onClicked: pane.engine.error = undefined
            }
            AccentButton {
                objectName: "restartBeside"
                accent: pane.accent
                visible: parent.restartHere
                text: qsTr("重新启动传输引擎")
                onClicked: pane.controls.restart()
            }
        }
    }
}
