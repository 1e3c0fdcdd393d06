import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The look shared by every sidebar row: a title, a "USB" badge when wired, and the highlight.
// The whole rectangle takes clicks; a right click asks for the row's menu.
Rectangle {
    id: row
    property string title
    property string symbol
    property bool selected: false
    property bool wired: false
    property color accent
    property color usbBlue
    property alias tip: tipArea.text
    signal clicked
    signal menuRequested(real x, real y)

    property font font: Qt.font({
            "pointSize": 10
        })
    implicitHeight: content.implicitHeight + 16
    implicitWidth: content.implicitWidth + 16
    Layout.fillWidth: true
    radius: 7
    color: wired ? Qt.rgba(usbBlue.r, usbBlue.g, usbBlue.b, 0.16) : selected ? Qt.rgba(accent.r, accent.g, accent.b, 0.14) : "transparent"

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        spacing: 7
        SymbolIcon {
            visible: row.symbol !== ""
            symbol: row.symbol
            color: row.wired ? row.usbBlue : row.palette.windowText
            Layout.preferredWidth: implicitWidth
            Layout.preferredHeight: implicitHeight
        }
        Label {
            Layout.fillWidth: true
            text: row.title
            elide: Text.ElideRight
            maximumLineCount: 1
            color: row.wired ? row.usbBlue : row.palette.windowText
            font.pointSize: row.font.pointSize
            font.weight: row.selected ? Font.DemiBold : Font.Medium
        }
        Label {
            visible: row.wired
            text: "USB"
            color: row.usbBlue
            font.pointSize: 8
            font.bold: true
            font.family: "monospace"
            Accessible.name: qsTr("USB 已连接")
        }
    }

    MouseArea {
        id: area
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        hoverEnabled: true
        onClicked: mouse => {
            if (mouse.button === Qt.RightButton)
                row.menuRequested(mouse.x, mouse.y);
            else
                row.clicked();
        }
    }

    ToolTip {
        id: tipArea
        visible: text !== "" && area.containsMouse
        delay: 600
    }
}
