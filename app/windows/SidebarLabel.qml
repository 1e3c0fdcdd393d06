import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The look shared by every sidebar row: a title, a "USB" badge when wired, and the highlight.
// The whole rectangle takes clicks; a right click asks for the row's menu. Rows are Tab stops that
// act on Space and Return, and the arrow keys move between the rows of the sidebar.
Rectangle {
    id: row
    property string title
    property string symbol
    property bool selected: false
    property bool wired: false
    property color accent
    property color usbBlue
    property alias tip: tipArea.text
    // While the row's menu is open its tooltip stays hidden.
    property bool menuOpen: false
    // A long title (a stale phone's last-seen time) may take a second line rather than be cut.
    property int lines: 1
    // Marks the rows that the arrow keys move between.
    readonly property bool sidebarRow: true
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

    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.description: tip
    Accessible.focusable: true
    Accessible.checkable: true
    Accessible.checked: selected
    Accessible.onPressAction: row.clicked()

    Keys.onSpacePressed: row.clicked()
    Keys.onReturnPressed: row.clicked()
    Keys.onEnterPressed: row.clicked()
    Keys.onUpPressed: row.moveTo(false)
    Keys.onDownPressed: row.moveTo(true)
    Keys.onMenuPressed: row.menuRequested(row.width / 2, row.height / 2)

    // The next (or previous) sidebar row in the Tab order, which takes the focus and is chosen.
    function moveTo(forward) {
        let next = row.nextItemInFocusChain(forward);
        while (next && next !== row && next.sidebarRow !== true)
            next = next.nextItemInFocusChain(forward);
        if (!next || next === row)
            return;
        // The chain wraps around: the first row has no row above it, the last none below.
        const here = row.mapToItem(null, 0, 0).y;
        const there = next.mapToItem(null, 0, 0).y;
        if (forward ? there <= here : there >= here)
            return;
        next.forceActiveFocus(Qt.TabFocusReason);
        next.clicked();
    }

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
            objectName: "rowTitle"
            Layout.fillWidth: true
            text: row.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            clip: true
            wrapMode: row.lines > 1 ? Text.Wrap : Text.NoWrap
            maximumLineCount: row.lines
            color: row.wired ? row.usbBlue : row.palette.windowText
            font.pointSize: row.font.pointSize
            font.weight: row.selected ? Font.DemiBold : Font.Medium
            Accessible.ignored: true
        }
        Label {
            visible: row.wired
            text: "USB"
            color: row.usbBlue
            font.pointSize: 8
            font.bold: true
            font.family: "monospace"
            Accessible.name: qsTr("USB 已连接")
            Accessible.ignored: !row.wired
        }
    }

    FocusRing {
        visible: row.activeFocus
        radius: row.radius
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
        objectName: "rowTip"
        visible: text !== "" && area.containsMouse && !row.menuOpen
        delay: 600
    }
}
