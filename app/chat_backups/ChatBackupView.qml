import QtQuick
import QtQuick.Controls

// Placeholder of the chat backup screen.
Item {
    id: view
    property var vm

    Label {
        anchors.centerIn: parent
        text: qsTr("微信备份")
        font.pointSize: 17
        font.bold: true
    }
}
