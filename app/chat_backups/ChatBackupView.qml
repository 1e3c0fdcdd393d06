import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ostrane

// The chat backup screen. Everything it shows and every choice lives in the model (vm); texts that
// come from chats, files or folders are shown as plain text only.
Item {
    id: view
    objectName: "chatBackupView"
    property var vm
    readonly property bool anyDate: vm ? vm.dateMode === "不限日期" : true
    readonly property bool hasSources: vm ? vm.sources.length > 0 : false

    // The row of choices holding value. Read from the choices themselves, so the binding follows
    // both the value and the list (a ComboBox's indexOfValue may still see the previous list).
    // Noon of the day written as yyyy-MM-dd (the same calendar day at any time zone offset), or
    // null when there is no such day.
    function parseDay(text) {
        const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
        if (!match)
            return null;
        const year = Number(match[1]), month = Number(match[2]) - 1, date = Number(match[3]);
        const day = new Date(year, month, date, 12);
        return day.getFullYear() === year && day.getMonth() === month && day.getDate() === date ? day : null;
    }

    function choiceIndex(choices, value) {
        for (let i = 0; i < choices.length; ++i) {
            if (choices[i].value === value)
                return i;
        }
        return -1;
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10

        // Header
        RowLayout {
            Layout.fillWidth: true
            Label {
                text: "微信备份"
                font.bold: true
                font.pointSize: 13
            }
            Item {
                Layout.fillWidth: true
            }
            Switch {
                objectName: "continuousSwitch"
                text: "持续备份"
                checked: view.vm ? view.vm.continuous : false
                enabled: view.hasSources
                onToggled: view.vm.continuous = checked
            }
            Button {
                id: sourcesButton
                objectName: "sourcesButton"
                text: "备份来源"
                enabled: view.vm ? !view.vm.working : false
                onClicked: sourcesMenu.open()
                Menu {
                    id: sourcesMenu
                    objectName: "sourcesMenu"
                    y: sourcesButton.height
                    MenuItem {
                        text: "添加微信附件目录…"
                        onTriggered: chooser.choose(0)
                    }
                    MenuItem {
                        text: "添加聊天导出目录…"
                        onTriggered: chooser.choose(1)
                    }
                    MenuSeparator {
                        visible: view.hasSources
                        height: visible ? implicitHeight : 0
                    }
                    Repeater {
                        model: view.vm ? view.vm.sources : []
                        MenuItem {
                            required property var modelData
                            text: "停止监视 " + modelData.name
                            onTriggered: view.vm.removeSource(modelData.id)
                        }
                    }
                }
            }
            Button {
                objectName: "backupButton"
                text: view.vm && view.vm.working ? "备份中…" : "立即备份"
                enabled: view.vm ? !view.vm.working && view.hasSources : false
                onClicked: view.vm.backupNow()
            }
        }

        TextField {
            objectName: "search"
            Layout.fillWidth: true
            Accessible.name: "搜索"
            placeholderText: "搜索消息、联系人或文件名"
            text: view.vm ? view.vm.query : ""
            onTextEdited: view.vm.query = text
        }

        // Filters
        RowLayout {
            Layout.fillWidth: true
            Label {
                text: "账号"
            }
            ComboBox {
                objectName: "accountPicker"
                // Named by what it filters: its text is the choice ("全部").
                Accessible.name: "账号"
                Layout.fillWidth: true
                Layout.minimumWidth: 60
                Layout.maximumWidth: 150
                model: view.vm ? view.vm.accountChoices : []
                textRole: "text"
                valueRole: "value"
                currentIndex: view.vm ? view.choiceIndex(view.vm.accountChoices, view.vm.account) : 0
                onActivated: view.vm.account = currentValue
            }
            Label {
                text: "会话"
            }
            ComboBox {
                objectName: "chatPicker"
                // Named by what it filters: its text is the choice ("全部").
                Accessible.name: "会话"
                Layout.fillWidth: true
                Layout.minimumWidth: 60
                Layout.maximumWidth: 150
                model: view.vm ? view.vm.chatChoices : []
                textRole: "text"
                valueRole: "value"
                currentIndex: view.vm ? view.choiceIndex(view.vm.chatChoices, view.vm.chat) : 0
                onActivated: view.vm.chat = currentValue
            }
            Label {
                text: "发送者"
            }
            ComboBox {
                objectName: "senderPicker"
                // Named by what it filters: its text is the choice ("全部").
                Accessible.name: "发送者"
                Layout.fillWidth: true
                Layout.minimumWidth: 60
                Layout.maximumWidth: 150
                model: view.vm ? view.vm.senderChoices : []
                textRole: "text"
                valueRole: "value"
                currentIndex: view.vm ? view.choiceIndex(view.vm.senderChoices, view.vm.sender) : 0
                onActivated: view.vm.sender = currentValue
            }
            Label {
                text: "类型"
            }
            ComboBox {
                objectName: "kindPicker"
                // Named by what it filters: its text is the choice ("全部").
                Accessible.name: "类型"
                Layout.fillWidth: true
                Layout.minimumWidth: 60
                Layout.maximumWidth: 150
                model: view.vm ? view.vm.kindOptions : []
                currentIndex: view.vm ? model.indexOf(view.vm.kind) : 0
                onActivated: view.vm.kind = currentText
            }
        }

        // Date and sort
        RowLayout {
            Layout.fillWidth: true
            ComboBox {
                objectName: "dateModePicker"
                Layout.fillWidth: true
                Layout.minimumWidth: 80
                Layout.maximumWidth: 120
                Accessible.name: "日期"
                model: view.vm ? view.vm.dateModeOptions : []
                currentIndex: view.vm ? model.indexOf(view.vm.dateMode) : 0
                onActivated: view.vm.dateMode = currentText
            }
            TextField {
                id: dayField
                objectName: "dayField"
                Accessible.name: "日期"
                visible: !view.anyDate
                Layout.fillWidth: true
                Layout.minimumWidth: 90
                Layout.maximumWidth: 120
                readonly property string shown: view.vm ? Qt.formatDate(view.vm.day, "yyyy-MM-dd") : ""
                text: shown
                inputMask: "9999-99-99"
                // A day that does not exist (2026-02-30) changes nothing; either way the field
                // shows the model's day again, and keeps following it (the calendar sets it too).
                onEditingFinished: {
                    const day = view.parseDay(text);
                    if (day)
                        view.vm.day = day;
                    text = Qt.binding(() => dayField.shown);
                }
            }
            Item {
                Layout.fillWidth: true
            }
            Label {
                text: "排序"
            }
            ComboBox {
                objectName: "orderPicker"
                Accessible.name: "排序"
                Layout.fillWidth: true
                Layout.minimumWidth: 80
                Layout.maximumWidth: 120
                model: view.vm ? view.vm.orderOptions : []
                currentIndex: view.vm ? model.indexOf(view.vm.order) : 0
                onActivated: view.vm.order = currentText
            }
            Button {
                objectName: "directionButton"
                Layout.minimumWidth: 56
                Layout.preferredWidth: implicitWidth
                Layout.fillWidth: true
                Layout.maximumWidth: implicitWidth
                text: view.vm && view.vm.descending ? "降序" : "升序"
                onClicked: view.vm.descending = !view.vm.descending
            }
            Button {
                id: moreButton
                objectName: "moreButton"
                Layout.minimumWidth: 56
                Layout.preferredWidth: implicitWidth
                Layout.fillWidth: true
                Layout.maximumWidth: implicitWidth
                text: "更多"
                onClicked: moreMenu.open()
                Menu {
                    id: moreMenu
                    y: moreButton.height
                    MenuItem {
                        objectName: "deleteSelected"
                        text: "删除选中的备份（%1）".arg(view.vm ? view.vm.selectedVisibleCount : 0)
                        enabled: view.vm ? view.vm.selectedVisibleCount > 0 : false
                        onTriggered: view.vm.requestDeleteSelected()
                    }
                    MenuItem {
                        objectName: "deleteFiltered"
                        visible: !view.anyDate
                        height: visible ? implicitHeight : 0
                        text: "删除此日期筛选出的 %1 项".arg(view.vm ? view.vm.list.count : 0)
                        enabled: view.vm ? view.vm.list.count > 0 : false
                        onTriggered: view.vm.requestDeleteFiltered()
                    }
                }
            }
        }

        Label {
            objectName: "emptyState"
            visible: text !== ""
            text: view.vm ? view.vm.emptyText : ""
            textFormat: Text.PlainText
            topPadding: 16
            color: palette.placeholderText
        }

        // Calendar and list. Anchored rather than a row layout: a row layout does not always lay
        // itself out again when the calendar appears, leaving the list under it.
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            // The day calendar: a month at a time, the chosen day marked, today in bold. Which
            // month it shows follows the chosen day; the arrows only look at other months.
            ColumnLayout {
                id: calendar
                objectName: "calendar"
                visible: !view.anyDate
                anchors.left: parent.left
                anchors.top: parent.top
                spacing: 2
                Accessible.name: "定位日期"
                readonly property int cell: 30
                readonly property string dayKey: view.vm ? Qt.formatDate(view.vm.day, "yyyy-MM-dd") : ""
                property int month: 0
                property int year: 2000
                function show(date) {
                    month = date.getMonth();
                    year = date.getFullYear();
                }
                onDayKeyChanged: if (view.vm)
                    show(view.vm.day)
                Component.onCompleted: if (view.vm)
                    show(view.vm.day)

                RowLayout {
                    Layout.preferredWidth: 7 * calendar.cell
                    ToolButton {
                        objectName: "previousMonth"
                        text: "‹"
                        Accessible.name: "上个月"
                        onClicked: calendar.show(new Date(calendar.year, calendar.month - 1, 1))
                        FocusRing {
                            visible: parent.visualFocus
                        }
                    }
                    Label {
                        objectName: "calendarMonth"
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        text: calendar.year + "年" + (calendar.month + 1) + "月"
                    }
                    ToolButton {
                        objectName: "nextMonth"
                        text: "›"
                        Accessible.name: "下个月"
                        onClicked: calendar.show(new Date(calendar.year, calendar.month + 1, 1))
                        FocusRing {
                            visible: parent.visualFocus
                        }
                    }
                }
                DayOfWeekRow {
                    locale: grid.locale
                    Layout.preferredWidth: 7 * calendar.cell
                    delegate: Label {
                        required property string shortName
                        text: shortName
                        font.pointSize: 8
                        horizontalAlignment: Text.AlignHCenter
                        color: palette.placeholderText
                    }
                }
                MonthGrid {
                    id: grid
                    objectName: "monthGrid"
                    Layout.preferredWidth: 7 * calendar.cell
                    Layout.preferredHeight: 6 * (calendar.cell - 4)
                    spacing: 0
                    month: calendar.month
                    year: calendar.year
                    locale: Qt.locale()
                    delegate: Label {
                        id: dayCell
                        required property int day
                        required property int month
                        required property int year
                        required property bool today
                        readonly property bool chosen: calendar.dayKey === year + "-" + String(month + 1).padStart(2, "0") + "-" + String(day).padStart(2, "0")
                        text: day
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        font.bold: today
                        opacity: month === grid.month ? 1 : 0.4
                        color: chosen ? palette.highlightedText : palette.text
                        background: Rectangle {
                            radius: 4
                            color: dayCell.chosen ? palette.highlight : "transparent"
                        }
                        // Noon of that day: the same calendar day in any time zone offset.
                        TapHandler {
                            onTapped: view.vm.day = new Date(dayCell.year, dayCell.month, dayCell.day, 12)
                        }
                    }
                }
            }

            ListView {
                id: list
                objectName: "backupList"
                anchors.left: calendar.visible ? calendar.right : parent.left
                anchors.leftMargin: calendar.visible ? 8 : 0
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                clip: true
                focus: true
                // The arrows move the selection and the keyboard focus together (below).
                keyNavigationEnabled: false
                currentIndex: -1
                model: view.vm ? view.vm.list : null
                ScrollBar.vertical: ScrollBar {
                }
                // While the pointer is over the list its rows keep their places, as the
                // history's do: a backup run's entries wait until the pointer leaves, so a click
                // lands on the row it was aimed at.
                HoverHandler {
                    id: listHover
                }
                Binding {
                    target: view.vm ? view.vm.list : null
                    property: "held"
                    value: listHover.hovered && list.visible
                }
                Component.onDestruction: if (view.vm)
                    view.vm.list.held = false
                // Set while a click chooses the selection itself (with its modifiers).
                property bool clicking: false

                // The row at `at` takes the keyboard focus; with select, it also becomes the
                // selection, so the highlighted row is the one the keys act on.
                function focusRow(at, select) {
                    if (at < 0 || at >= count)
                        return;
                    currentIndex = at;
                    positionViewAtIndex(at, ListView.Contain);
                    const row = itemAtIndex(at);
                    if (!row)
                        return;
                    if (select && !row.selected)
                        view.vm.select(row.itemId, false);
                    row.forceActiveFocus(Qt.TabFocusReason);
                }
                // The keyboard focus back on the list: on the first selected row, else on the
                // list itself (the arrows then start at its first row).
                function takeFocus() {
                    let at = -1;
                    for (const id of view.vm.selected) {
                        const i = view.vm.list.indexOf(id);
                        if (i >= 0 && (at < 0 || i < at))
                            at = i;
                    }
                    if (at >= 0)
                        focusRow(at, false);
                    else
                        list.forceActiveFocus();
                }
                function step(delta) {
                    const from = currentIndex >= 0 && currentItem && currentItem.selected ? currentIndex : -1;
                    focusRow(from < 0 ? (delta > 0 ? 0 : count - 1) : Math.max(0, Math.min(count - 1, from + delta)), true);
                }

                Keys.onSpacePressed: event => {
                    event.accepted = view.vm.previewSelected();
                }
                Keys.onUpPressed: step(-1)
                Keys.onDownPressed: step(1)

                delegate: Rectangle {
                    id: row
                    required property int index
                    required property string itemId
                    required property string kind
                    required property string firstLine
                    required property string secondLine
                    required property string sizeText
                    required property string savedText
                    required property bool hasCopy
                    required property bool hasChat
                    required property bool selected
                    // Gone from the store while the pointer held the rows in place.
                    required property bool gone
                    width: ListView.view.width
                    height: rowLayout.implicitHeight + 8
                    color: selected ? palette.highlight : "transparent"
                    opacity: gone ? 0.5 : 1
                    // A Tab stop, as the history's rows are; a row that the keyboard reaches
                    // becomes the selection (a click chooses it with its modifiers instead).
                    activeFocusOnTab: true
                    onActiveFocusChanged: {
                        if (!activeFocus)
                            return;
                        list.currentIndex = row.index;
                        if (!list.clicking && !row.selected && !row.gone)
                            view.vm.select(row.itemId, false);
                    }
                    // The menu key (or Shift+F10) opens the row's menu.
                    Keys.onPressed: event => {
                        if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
                            rowMenu.open();
                            event.accepted = true;
                        }
                    }
                    Accessible.role: Accessible.ListItem
                    Accessible.name: row.firstLine
                    Accessible.description: row.secondLine
                    Accessible.focusable: true
                    Accessible.selectable: true
                    Accessible.selected: row.selected
                    FocusRing {
                        anchors.margins: 1
                        visible: row.activeFocus
                        // Seen on the highlight too.
                        border.color: row.selected ? palette.highlightedText : palette.highlight
                    }

                    MouseArea {
                        anchors.fill: parent
                        enabled: !row.gone
                        onClicked: mouse => {
                            list.clicking = true;
                            row.forceActiveFocus(Qt.MouseFocusReason);
                            view.vm.select(row.itemId, mouse.modifiers & (Qt.ControlModifier | Qt.ShiftModifier));
                            list.clicking = false;
                        }
                    }
                    RowLayout {
                        id: rowLayout
                        anchors.fill: parent
                        anchors.leftMargin: 4
                        anchors.rightMargin: 4
                        spacing: 7
                        Label {
                            Layout.preferredWidth: 40
                            text: row.kind
                            textFormat: Text.PlainText
                            font.pointSize: 9
                            color: row.selected ? palette.highlightedText : palette.placeholderText
                        }
                        // The texts take what the other parts leave, never less than a few
                        // characters: on a narrow list the size and the date give way first.
                        ColumnLayout {
                            Layout.fillWidth: true
                            Layout.minimumWidth: 80
                            Layout.preferredWidth: 80
                            spacing: 2
                            Label {
                                Layout.fillWidth: true
                                text: row.firstLine
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                color: row.selected ? palette.highlightedText : palette.text
                            }
                            Label {
                                Layout.fillWidth: true
                                text: row.secondLine
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                font.pointSize: 8
                                color: row.selected ? palette.highlightedText : palette.placeholderText
                            }
                        }
                        Label {
                            visible: row.sizeText !== ""
                            Layout.fillWidth: true
                            Layout.minimumWidth: 30
                            Layout.preferredWidth: Math.ceil(implicitWidth) + 1
                            Layout.maximumWidth: Math.ceil(implicitWidth) + 1
                            elide: Text.ElideRight
                            text: row.sizeText
                            textFormat: Text.PlainText
                            font.pointSize: 9
                            color: row.selected ? palette.highlightedText : palette.text
                        }
                        Label {
                            Layout.fillWidth: true
                            Layout.minimumWidth: 40
                            Layout.preferredWidth: Math.ceil(implicitWidth) + 1
                            Layout.maximumWidth: Math.ceil(implicitWidth) + 1
                            elide: Text.ElideRight
                            text: row.savedText
                            textFormat: Text.PlainText
                            font.pointSize: 9
                            color: row.selected ? palette.highlightedText : palette.placeholderText
                        }
                        ToolButton {
                            id: rowMenuButton
                            objectName: "rowMenuButton"
                            text: "⋯"
                            // Every row has one: the row's name tells them apart.
                            Accessible.name: "更多操作：" + row.firstLine
                            enabled: !row.gone
                            // Reached by Tab; a click leaves the keyboard focus on the row, so
                            // Space never opens this menu again once another row is chosen.
                            focusPolicy: Qt.TabFocus
                            // The arrows step from its row.
                            onActiveFocusChanged: {
                                if (!activeFocus)
                                    return;
                                list.currentIndex = row.index;
                                if (!row.selected)
                                    view.vm.select(row.itemId, false);
                            }
                            onClicked: {
                                // The menu acts on its row: that row is the one highlighted.
                                if (!row.selected)
                                    view.vm.select(row.itemId, false);
                                if (!activeFocus)
                                    list.focusRow(row.index, false);
                                rowMenu.open();
                            }
                            FocusRing {
                                visible: parent.visualFocus
                            }
                            Menu {
                                id: rowMenu
                                y: rowMenuButton.height
                                // Closed, it gives the keyboard focus back to the list (a
                                // dialog it opened keeps it until it closes in turn).
                                onClosed: if (!deleteDialog.visible)
                                    list.takeFocus()
                                MenuItem {
                                    text: "在访达中显示副本"
                                    visible: row.hasCopy
                                    height: visible ? implicitHeight : 0
                                    onTriggered: view.vm.reveal(row.itemId)
                                }
                                MenuItem {
                                    text: "定位到备份中的聊天位置"
                                    visible: row.hasChat
                                    height: visible ? implicitHeight : 0
                                    onTriggered: view.vm.locate(row.itemId)
                                }
                                MenuItem {
                                    objectName: "deleteRow"
                                    text: "删除此备份"
                                    onTriggered: view.vm.requestDeleteRow(row.itemId)
                                }
                            }
                        }
                    }
                }

                Connections {
                    target: view.vm ? view.vm : null
                    ignoreUnknownSignals: true
                    function onLocateIDChanged() {
                        if (!view.vm.locateID)
                            return;
                        const index = view.vm.list.indexOf(view.vm.locateID);
                        if (index >= 0)
                            list.positionViewAtIndex(index, ListView.Center);
                        view.vm.locateID = "";
                    }
                }
            }
        }

        // Detail of a single selected entry
        Rectangle {
            objectName: "detailDivider"
            visible: detail.visible
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: palette.mid
        }
        ScrollView {
            id: detail
            objectName: "detail"
            visible: view.vm ? view.vm.detailText !== "" : false
            Layout.fillWidth: true
            Layout.maximumHeight: 80
            Layout.preferredHeight: Math.min(80, detailText.implicitHeight)
            // Lines wrap at the pane's width (a width taken from the text would loop).
            contentWidth: availableWidth
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn
            TextArea {
                id: detailText
                text: view.vm ? view.vm.detailText : ""
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
            }
        }

        // The notice, at the foot of the pane: appearing or going, it shortens or lengthens the
        // list from its bottom edge, so the search field, the filters and the rows stay where
        // they are under the pointer.
        RowLayout {
            objectName: "noticeLine"
            visible: notice.text !== ""
            Layout.fillWidth: true
            TextEdit {
                id: notice
                objectName: "notice"
                Layout.fillWidth: true
                text: view.vm ? view.vm.notice : ""
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                color: palette.placeholderText
                font.pointSize: 9
                // At most four lines of a long failure list on screen; all of it can be copied.
                clip: true
                Layout.maximumHeight: Math.ceil(noticeMetrics.lineSpacing * 4)
                FontMetrics {
                    id: noticeMetrics
                    font: notice.font
                }
                // A read-only TextEdit is not announced by itself: read it as the line of text it is.
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Button {
                objectName: "dismissNotice"
                Layout.alignment: Qt.AlignTop
                flat: true
                text: "关闭"
                onClicked: view.vm.dismissNotice()
            }
        }
    }

    // The source choosers: the folder the person is in, or the one typed, is the one added.
    FileChooser {
        id: chooser
        function choose(kind) {
            chooseFolder(view.Window.window, view.vm.chooserTitle(kind), "选取来源", view.vm.chooserFolder(kind)).then(function (path) {
                    if (view.vm)
                        view.vm.addFolder(kind, path);
                });
        }
    }

    ConfirmDialog {
        id: deleteDialog
        objectName: "deleteDialog"
        visible: view.vm ? view.vm.pendingDelete.length > 0 : false
        title: "删除岚舟里的 %1 项备份？".arg(view.vm ? view.vm.pendingDelete.length : 0)
        // A single entry is named, so the person sees which one goes.
        subject: view.vm && view.vm.pendingDelete.length === 1 ? view.vm.list.firstLineOf(view.vm.pendingDelete[0]) : ""
        message: "微信原始聊天和所选来源目录将保留。"
        confirmText: "删除备份副本"
        confirmName: "confirmDelete"
        cancelName: "cancelDelete"
        onConfirmed: view.vm.confirmDelete()
        onCancelled: view.vm.cancelDelete()
        onClosed: {
            if (view.vm && view.vm.pendingDelete.length > 0)
                view.vm.cancelDelete();
            list.takeFocus();
        }
    }

    PreviewDialog {
        id: previewPopup
        objectName: "preview"
        width: view.width * 0.8
        height: view.height * 0.8
        visible: view.vm ? view.vm.preview.toString() !== "" : false
        fileName: view.vm ? view.vm.previewName : ""
        kind: view.vm ? view.vm.previewKind : ""
        imageSource: view.vm ? view.vm.preview : ""
        text: view.vm ? view.vm.previewText : ""
        onClosed: if (view.vm && view.vm.preview.toString() !== "")
            view.vm.closePreview()
    }
}
