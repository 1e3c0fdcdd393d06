import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Placeholder of the pairing sheet: the window presents it with these properties and signals.
Pane {
    id: panel
    property var engine
    property bool showDownload: false
    property bool preferUSB: false
    signal paired(var device)
    signal done()

    ColumnLayout {
        anchors.fill: parent
        Label {
            text: panel.showDownload ? qsTr("获取 Android 版") : qsTr("Wi-Fi 配对")
            font.pointSize: 13
            font.bold: true
        }
        Button {
            Layout.alignment: Qt.AlignRight
            text: qsTr("完成")
            onClicked: panel.done()
        }
    }
}
