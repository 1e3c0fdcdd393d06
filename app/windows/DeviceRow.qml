import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One phone row of the sidebar, with its context menu. `row` holds the row's values from the
// sidebar model (deviceId, label, online, wired, title, canOpen, opening, mounted, running: the
// engine runs; without it neither the volume nor the pairing can be changed).
SidebarLabel {
    id: item
    property var row
    property var engine
    property var controls

    objectName: "device-" + row.deviceId
    title: row.label
    wired: row.wired
    symbol: row.wired ? "cable.connector" : "apps.iphone"
    tip: row.title
    selected: engine.selection === row.deviceId && !controls.showAll && !controls.chats
    // A phone that is not online reads as such at a glance.
    opacity: row.online ? 1.0 : 0.55
    menuOpen: menu.visible
    onClicked: controls.selectDevice(row.deviceId)
    // The menu opens at the pointer, as context menus do.
    onMenuRequested: (x, y) => menu.popup(item, x, y)

    property alias menu: menu
    Menu {
        id: menu
        objectName: "deviceMenu"
        MenuItem {
            text: item.row.opening ? qsTr("正在打开…") : qsTr("打开手机存储")
            enabled: item.row.canOpen
            onTriggered: item.controls.openPhoneVolume(item.row.deviceId)
        }
        MenuItem {
            text: qsTr("推出手机卷")
            visible: item.row.mounted
            enabled: item.row.running
            height: visible ? implicitHeight : 0
            onTriggered: item.controls.ejectPhoneVolume(item.row.deviceId)
        }
        MenuSeparator {
        }
        MenuItem {
            text: qsTr("移除配对")
            enabled: item.row.running
            onTriggered: item.controls.askToForget(item.row.deviceId)
        }
    }
}
