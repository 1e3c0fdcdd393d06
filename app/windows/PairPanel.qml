import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ostrane

// The pairing sheet: pair a phone over Wi-Fi (a QR code with a countdown) or over USB, or show the
// Android download page. Make a new one for every opening: its state starts fresh each time.
// The host closes it on dismissRequested().
Pane {
    id: sheet
    objectName: "pairPanel"

    property var engine
    property bool showDownload: false
    property bool preferUSB: false
    // The phone whose pairing completed (or that the USB card's start button chose).
    signal paired(var device)
    signal dismissRequested

    readonly property color accent: Theme.accent
    readonly property color usbBlue: Theme.usbBlue
    readonly property color secondary: palette.placeholderText
    readonly property color red: "#d70015"
    readonly property int title2Size: 17
    readonly property int headlineSize: 13
    readonly property int calloutSize: 12
    readonly property int captionSize: 10

    readonly property alias controls: ui
    // The download page of the USB tools for the computer, opened from the USB hints.
    property url platformToolsPage: "https://developer.android.com/tools/releases/platform-tools"

    width: 608
    padding: 24
    background: Rectangle {
        color: sheet.palette.window
        radius: 10
        border.color: sheet.palette.mid
    }

    PairControls {
        id: ui
        objectName: "pairControls"
        onPaired: device => sheet.paired(device)
    }

    Component.onCompleted: ui.open(sheet.engine, sheet.showDownload, sheet.preferUSB)

    function dismiss() {
        sheet.dismissRequested();
    }

    Shortcut {
        sequences: [StandardKey.Cancel]
        onActivated: sheet.dismiss()
    }

    // A symbol drawn from text glyphs.
    component SymbolGlyph: Text {
        property string name
        property int size: 13
        font.pixelSize: size
        Accessible.ignored: true
        text: ({
                "arrow.left": "\u2190",
                "qrcode": "\u25a6",
                "cable.connector": "\u2301",
                "checkmark.circle.fill": "\u2714",
                "wifi": "\u25c9",
                "circle": "\u25cb"
            })[name] || ""
    }

    // The large symbol at the top of the USB and success cards: a filled disc with a white mark for
    // a done state, a tinted ring with a "USB" plug mark while waiting for the cable.
    component SymbolBadge: Rectangle {
        property string name
        property color tint
        readonly property bool done: name === "checkmark.circle.fill"
        implicitWidth: 42
        implicitHeight: 42
        radius: 21
        color: done ? tint : Qt.rgba(tint.r, tint.g, tint.b, 0.12)
        border.width: done ? 0 : 1.5
        border.color: tint
        Accessible.ignored: true
        SymbolGlyph {
            anchors.centerIn: parent
            visible: parent.done
            name: "checkmark.circle.fill"
            size: 24
            color: "white"
        }
        Text {
            anchors.centerIn: parent
            visible: !parent.done
            text: "USB"
            font.pixelSize: 12
            font.bold: true
            color: parent.tint
            Accessible.ignored: true
        }
    }

    component Instruction: Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        font.pixelSize: sheet.calloutSize
        color: sheet.secondary
    }

    component CopyButton: Button {
        leftPadding: 12
        rightPadding: 12
        property string value
        property string title
        text: ui.copied !== undefined && ui.copied === value ? "已复制" : title
        onClicked: ui.copy(value)
    }

    component ProminentButton: Button {
        id: prominent
        palette.button: sheet.accent
        palette.buttonText: "white"
        font.bold: true
    }

    contentItem: ColumnLayout {
        spacing: 20

        // Header.
        RowLayout {
            Layout.fillWidth: true
            Label {
                text: qsTr("连接 Android")
                font.pixelSize: sheet.title2Size
                font.bold: true
            }
            Item {
                Layout.fillWidth: true
            }
            Button {
                objectName: "closeButton"
                text: qsTr("关闭")
                onClicked: sheet.dismiss()
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 22

            // Left-hand column.
            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: 16

                ColumnLayout {
                    spacing: 8
                    Button {
                        objectName: "downloadToggle"
                        text: (ui.showingDownload ? "\u2190  " : "\u25a6  ") + (ui.showingDownload ? qsTr("返回连接") : qsTr("获取 Android 版"))
                        Accessible.name: ui.showingDownload ? qsTr("返回连接") : qsTr("获取 Android 版")
                        onClicked: ui.toggleDownload()
                    }
                }

                Rectangle {
                    Layout.fillWidth: true
                    height: 1
                    color: sheet.palette.mid
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 9

                    Label {
                        text: qsTr("连接方式")
                        font.pixelSize: sheet.headlineSize
                        font.bold: true
                    }

                    Row {
                        objectName: "methodSwitch"
                        Accessible.name: qsTr("连接方式")
                        enabled: !ui.usbChecking && ui.pairedDevice === undefined
                        spacing: 0
                        Repeater {
                            model: [{
                                    "title": qsTr("Wi-Fi"),
                                    "usb": false
                                }, {
                                    "title": qsTr("USB"),
                                    "usb": true
                                }]
                            Button {
                                required property var modelData
                                objectName: "method_" + modelData.title
                                text: modelData.title
                                width: 90
                                checkable: true
                                checked: ui.usb === modelData.usb
                                onClicked: {
                                    ui.usb = modelData.usb;
                                    checked = Qt.binding(() => ui.usb === modelData.usb);
                                }
                            }
                        }
                    }

                    // Wi-Fi hints.
                    ColumnLayout {
                        visible: !ui.usb
                        Layout.fillWidth: true
                        spacing: 8
                        Instruction {
                            readonly property string plain: "让两台设备连到同一个 Wi-Fi，再用 Android 岚舟扫描配对码。"
                            text: DisplayText.prose(plain)
                            Accessible.name: plain
                        }
                        RowLayout {
                            visible: sheet.engine && sheet.engine.addresses.length >= 2
                            Layout.fillWidth: true
                            Label {
                                text: qsTr("Mac 地址")
                                font.pixelSize: sheet.calloutSize
                            }
                            ComboBox {
                                objectName: "addressPicker"
                                // Named by its label: its text is the chosen address.
                                Accessible.name: qsTr("Mac 地址")
                                Layout.fillWidth: true
                                model: sheet.engine ? sheet.engine.addresses : []
                                currentIndex: model.indexOf(ui.address)
                                onActivated: index => ui.address = model[index]
                            }
                        }
                        Instruction {
                            visible: sheet.engine && sheet.engine.addresses.length >= 2
                            readonly property string plain: "若配对失败，换一个地址后重新扫码。"
                            text: DisplayText.prose(plain)
                            Accessible.name: plain
                        }
                        RowLayout {
                            visible: sheet.engine && sheet.engine.addresses.length === 1
                            Label {
                                text: qsTr("Mac 的 Wi-Fi 地址")
                                font.pixelSize: sheet.calloutSize
                            }
                            Item {
                                Layout.fillWidth: true
                            }
                            Label {
                                objectName: "singleAddress"
                                text: sheet.engine && sheet.engine.addresses.length === 1 ? sheet.engine.addresses[0] : ""
                                font.pixelSize: sheet.calloutSize
                            }
                        }
                        Instruction {
                            visible: sheet.engine && sheet.engine.addresses.length === 0
                            readonly property string plain: "未找到 Mac 的局域网地址。请连接 Wi-Fi 后刷新，或使用 USB。"
                            text: DisplayText.prose(plain)
                            Accessible.name: plain
                        }
                    }

                    // USB hints.
                    ColumnLayout {
                        visible: ui.usb
                        Layout.fillWidth: true
                        spacing: 8
                        Instruction {
                            visible: sheet.engine && sheet.engine.usbReady
                            readonly property string plain: "USB 调试已获授权。保持数据线连接，打开 Android 岚舟即可自动连接。"
                            text: DisplayText.prose(plain)
                            Accessible.name: plain
                        }
                        Instruction {
                            visible: !(sheet.engine && sheet.engine.usbReady)
                            readonly property string plain: "用支持数据传输的线连接手机，然后开启 USB 调试并在手机上允许授权。"
                            text: DisplayText.prose(plain)
                            Accessible.name: plain
                        }
                        Instruction {
                            objectName: "usbStatus"
                            visible: !(sheet.engine && sheet.engine.usbReady)
                            text: ui.usbError !== undefined ? ui.usbError : (sheet.engine ? sheet.engine.usbMessage : "")
                            textFormat: Text.PlainText
                            color: ui.usbError !== undefined ? sheet.red : sheet.secondary
                        }
                        Label {
                            visible: !(sheet.engine && sheet.engine.usbReady)
                            text: "<a href=\"tools\">" + qsTr("下载 Android SDK Platform-Tools") + "</a>"
                            textFormat: Text.StyledText
                            font.pixelSize: sheet.captionSize
                            linkColor: sheet.accent
                            onLinkActivated: Qt.openUrlExternally(sheet.platformToolsPage)
                        }
                        Button {
                            objectName: "usbCheckButton"
                            text: "\u2301  " + (ui.usbChecking ? qsTr("正在检测…") : qsTr("重新检测 USB"))
                            Accessible.name: ui.usbChecking ? qsTr("正在检测…") : qsTr("重新检测 USB")
                            enabled: !ui.usbChecking && sheet.engine && sheet.engine.hasStartup
                            onClicked: ui.requestUSBCheck()
                        }
                    }
                }
            }

            // The card.
            Rectangle {
                objectName: "card"
                Layout.alignment: Qt.AlignTop
                implicitWidth: 250 + 28
                // As tall as the tallest page, so the sheet keeps its place when the page changes.
                // A hidden page's wrapped texts are measured unwrapped, so the live pairing code
                // (the tallest, with its copy hint) is reserved outright.
                implicitHeight: Math.max(372, downloadPage.implicitHeight, usbPage.implicitHeight, successPage.implicitHeight, codePage.implicitHeight) + 28
                radius: 14
                color: Qt.rgba(sheet.accent.r, sheet.accent.g, sheet.accent.b, 0.07)
                border.color: Qt.rgba(sheet.accent.r, sheet.accent.g, sheet.accent.b, 0.16)
                border.width: 1

                readonly property string pageName: ui.showingDownload ? "download" : ui.usb ? "usb" : ui.pairedDevice !== undefined ? "success" : "code"

                ColumnLayout {
                    id: page
                    x: 14
                    y: 14
                    width: 250
                    spacing: 12

                    // Download page.
                    ColumnLayout {
                        id: downloadPage
                        objectName: "downloadPage"
                        Layout.preferredWidth: 250
                        visible: parent.parent.pageName === "download"
                        Layout.fillWidth: true
                        spacing: 12
                        Label {
                            Layout.alignment: Qt.AlignHCenter
                            text: qsTr("扫码下载 Android 版")
                            font.pixelSize: sheet.headlineSize
                            font.bold: true
                        }
                        OstraneQRCode {
                            objectName: "downloadCode"
                            Layout.alignment: Qt.AlignHCenter
                            Layout.preferredWidth: implicitWidth
                            Layout.preferredHeight: implicitHeight
                            value: sheet.engine ? sheet.engine.releasePage.toString() : ""
                            label: "Android 版下载二维码"
                            Accessible.role: Accessible.Graphic
                            Accessible.name: label
                        }
                        Instruction {
                            horizontalAlignment: Text.AlignHCenter
                            readonly property string plain: "请用 Android 的相机或扫码工具打开下载页。"
                            text: DisplayText.prose(plain)
                            Accessible.name: plain
                        }
                        RowLayout {
                            Layout.alignment: Qt.AlignHCenter
                            spacing: 9
                            CopyButton {
                                objectName: "copyDownload"
                                value: sheet.engine ? sheet.engine.releasePage.toString() : ""
                                title: "复制下载链接"
                            }
                            Label {
                                text: "<a href=\"page\">" + qsTr("打开下载页") + "</a>"
                                textFormat: Text.StyledText
                                linkColor: sheet.accent
                                onLinkActivated: sheet.engine.openReleasePage()
                            }
                        }
                    }

                    // USB card.
                    ColumnLayout {
                        id: usbPage
                        objectName: "usbPage"
                        Layout.preferredWidth: 250
                        visible: parent.parent.pageName === "usb"
                        Layout.fillWidth: true
                        Layout.minimumHeight: 316
                        spacing: 12
                        readonly property var usbDevice: sheet.engine && sheet.engine.usbDevices.length > 0 ? sheet.engine.usbDevices[0] : undefined
                        Item {
                            Layout.fillHeight: true
                        }
                        SymbolBadge {
                            Layout.alignment: Qt.AlignHCenter
                            name: parent.usbDevice !== undefined ? "checkmark.circle.fill" : "cable.connector"
                            tint: sheet.usbBlue
                        }
                        Label {
                            visible: parent.usbDevice !== undefined
                            Layout.alignment: Qt.AlignHCenter
                            text: qsTr("USB 已连接")
                            font.pixelSize: sheet.title2Size
                            font.bold: true
                        }
                        Label {
                            visible: parent.usbDevice !== undefined
                            Layout.fillWidth: true
                            text: parent.usbDevice !== undefined ? DisplayText.shown(parent.usbDevice.name) : ""
                            clip: true
                            textFormat: Text.PlainText
                            maximumLineCount: 2
                            wrapMode: Text.Wrap
                            elide: Text.ElideRight
                            horizontalAlignment: Text.AlignHCenter
                        }
                        ProminentButton {
                            id: startButton
                            objectName: "startTransfer"
                            visible: parent.usbDevice !== undefined
                            Layout.alignment: Qt.AlignHCenter
                            text: qsTr("开始传输")
                            onClicked: {
                                const device = parent.usbDevice;
                                sheet.paired(device);
                                sheet.dismiss();
                            }
                        }
                        Label {
                            visible: parent.usbDevice === undefined
                            Layout.alignment: Qt.AlignHCenter
                            text: sheet.engine && sheet.engine.usbReady ? qsTr("等待 Android 岚舟") : qsTr("连接数据线")
                            font.pixelSize: sheet.headlineSize
                            font.bold: true
                        }
                        Instruction {
                            visible: parent.usbDevice === undefined
                            horizontalAlignment: Text.AlignHCenter
                            readonly property string plain: sheet.engine && sheet.engine.usbReady ? "首次连接也无需扫码。请确认手机与 Mac 都已更新。" : "打开 Android 岚舟，并在手机上允许 USB 调试。"
                            text: DisplayText.prose(plain)
                            Accessible.name: plain
                        }
                        Item {
                            Layout.fillHeight: true
                        }
                    }

                    // Success card.
                    ColumnLayout {
                        id: successPage
                        objectName: "successPage"
                        Layout.preferredWidth: 250
                        visible: parent.parent.pageName === "success"
                        Layout.fillWidth: true
                        Layout.minimumHeight: 316
                        spacing: 12
                        Item {
                            Layout.fillHeight: true
                        }
                        SymbolBadge {
                            Layout.alignment: Qt.AlignHCenter
                            name: "checkmark.circle.fill"
                            tint: sheet.accent
                        }
                        Label {
                            objectName: "successTitle"
                            Layout.alignment: Qt.AlignHCenter
                            text: qsTr("配对成功")
                            font.pixelSize: sheet.title2Size
                            font.bold: true
                        }
                        Label {
                            objectName: "successName"
                            Layout.fillWidth: true
                            text: ui.shownDevice !== undefined ? DisplayText.shown(ui.shownDevice.name) : ""
                            clip: true
                            textFormat: Text.PlainText
                            font.pixelSize: sheet.calloutSize
                            maximumLineCount: 2
                            wrapMode: Text.Wrap
                            elide: Text.ElideRight
                            horizontalAlignment: Text.AlignHCenter
                        }
                        Row {
                            Layout.alignment: Qt.AlignHCenter
                            spacing: 5
                            SymbolGlyph {
                                name: ui.shownConnectionSymbol
                                size: sheet.calloutSize
                                color: ui.shownOverUSB ? sheet.usbBlue : sheet.secondary
                            }
                            Label {
                                text: ui.shownConnectionTitle
                                font.pixelSize: sheet.calloutSize
                                color: ui.shownOverUSB ? sheet.usbBlue : sheet.secondary
                            }
                        }
                        ProminentButton {
                            id: doneButton
                            objectName: "doneButton"
                            Layout.alignment: Qt.AlignHCenter
                            text: qsTr("完成")
                            onClicked: sheet.dismiss()
                        }
                        Item {
                            Layout.fillHeight: true
                        }
                    }

                    // Pairing code area.
                    ColumnLayout {
                        id: codePage
                        objectName: "codePage"
                        Layout.preferredWidth: 250
                        visible: parent.parent.pageName === "code"
                        Layout.fillWidth: true
                        spacing: 12
                        Label {
                            Layout.alignment: Qt.AlignHCenter
                            text: qsTr("扫码配对")
                            font.pixelSize: sheet.headlineSize
                            font.bold: true
                        }
                        ColumnLayout {
                            id: liveCode
                            objectName: "liveCode"
                            visible: ui.live
                            Layout.fillWidth: true
                            spacing: 9
                            Instruction {
                                horizontalAlignment: Text.AlignHCenter
                                readonly property string plain: "在 Android 岚舟的「连接」页点「扫码配对」。"
                                text: DisplayText.prose(plain)
                                Accessible.name: plain
                            }
                            OstraneQRCode {
                                id: pairingCode
                                objectName: "pairingCode"
                                Layout.alignment: Qt.AlignHCenter
                                Layout.preferredWidth: implicitWidth
                                Layout.preferredHeight: implicitHeight
                                value: ui.link
                                label: "岚舟配对二维码"
                                Accessible.role: Accessible.Graphic
                                Accessible.name: label
                            }
                            Label {
                                objectName: "countdown"
                                Layout.alignment: Qt.AlignHCenter
                                text: qsTr("配对码 %1 秒后失效").arg(ui.secondsLeft)
                                font.pixelSize: sheet.captionSize
                                color: sheet.secondary
                            }
                            CopyButton {
                                objectName: "copyLink"
                                Layout.alignment: Qt.AlignHCenter
                                value: ui.link
                                title: "复制配对链接"
                            }
                            Instruction {
                                objectName: "copiedHint"
                                visible: ui.copied !== undefined && ui.copied === ui.link
                                horizontalAlignment: Text.AlignHCenter
                                readonly property string plain: "将链接发到手机，在岚舟中打开。"
                                text: DisplayText.prose(plain)
                                Accessible.name: plain
                            }
                        }
                        ColumnLayout {
                            objectName: "codeStatus"
                            visible: !ui.live
                            Layout.fillWidth: true
                            Layout.minimumHeight: 230
                            spacing: 10
                            Item {
                                Layout.fillHeight: true
                            }
                            BusyIndicator {
                                visible: ui.renewing
                                running: ui.renewing
                                Layout.alignment: Qt.AlignHCenter
                                Layout.preferredWidth: 24
                                Layout.preferredHeight: 24
                            }
                            Instruction {
                                visible: ui.renewing
                                horizontalAlignment: Text.AlignHCenter
                                text: "正在生成配对码…"
                            }
                            Label {
                                objectName: "statusLine"
                                visible: !ui.renewing
                                Layout.fillWidth: true
                                wrapMode: Text.Wrap
                                horizontalAlignment: Text.AlignHCenter
                                font.pixelSize: sheet.calloutSize
                                text: !(sheet.engine && sheet.engine.hasStartup) ? "传输引擎启动后可以配对。" : ui.address === "" ? "连接 Wi-Fi 后刷新 Mac 地址。" : ui.ticket !== undefined ? "配对码已过期，请生成新配对码。" : "请生成配对码。"
                            }
                            Button {
                                objectName: "renewButton"
                                visible: !ui.renewing && sheet.engine && sheet.engine.hasStartup
                                Layout.alignment: Qt.AlignHCenter
                                text: ui.address === "" ? qsTr("刷新地址与配对码") : qsTr("生成新配对码")
                                onClicked: ui.requestRenew()
                            }
                            Item {
                                Layout.fillHeight: true
                            }
                        }
                        Label {
                            objectName: "ticketError"
                            visible: ui.ticketError !== undefined
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            horizontalAlignment: Text.AlignHCenter
                            text: ui.ticketError !== undefined ? ui.ticketError : ""
                            textFormat: Text.PlainText
                            font.pixelSize: sheet.calloutSize
                            color: sheet.red
                        }
                    }
                }
            }
        }
    }

    // Return presses whichever of the two buttons the card shows.
    Shortcut {
        sequences: ["Return", "Enter"]
        onActivated: {
            if (startButton.visible)
                startButton.clicked();
            else if (doneButton.visible)
                doneButton.clicked();
        }
    }
}
