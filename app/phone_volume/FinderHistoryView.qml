import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ostrane

// What the file manager wrote to and read from the phones: writes in batches, failures, and the
// read records of the journal's earlier format. Every list is derived from the engine's journal
// whenever it changes; the view keeps only its selection state.
Item {
    id: view
    property var engine
    // A phone's device id, or undefined for every phone.
    property var owner: undefined

    // The selection state: tab is "transfers", "reads" or "failures".
    property string tab: "transfers"
    property var selected: undefined
    property string preview: ""
    // The previewed entry's file name, the preview's title.
    property string previewName: ""
    property bool confirmClear: false
    property var expanded: []

    readonly property var lists: {
        const history = engine ? engine.finderHistory : [];  // re-derived when the journal changes
        return engine ? engine.finderHistoryLists(typeof owner === "string" ? owner : null) : {
            "writes": [],
            "failures": [],
            "reads": [],
            "batches": [],
            "actions": {}
        };
    }
    readonly property var shown: tab === "reads" ? lists.reads : tab === "failures" ? lists.failures : lists.writes
    readonly property bool clearShown: tab === "reads" ? shown.length > 0 : tab === "transfers" ? shown.some(e => e.status < 400 || e.resolved) : false
    readonly property int readCount: lists.reads.length

    // The batch whose header has the keyboard focus: opening or closing a batch makes the list's
    // rows anew, and the new header of that batch takes the focus back.
    property string focusedGroup: ""

    function resetSelection() {
        selected = undefined;
        preview = "";
        expanded = [];
        focusedGroup = "";
    }
    function toggle(group) {
        const open = expanded.slice();
        const at = open.indexOf(group);
        if (at >= 0)
            open.splice(at, 1);
        else
            open.push(group);
        expanded = open;
    }
    function entryRows() {
        if (tab !== "transfers")
            return shown.map(e => ({
                            "kind": "entry",
                            "entry": e
                        }));
        const rows = [];
        for (const b of lists.batches) {
            rows.push({
                    "kind": "batch",
                    "batch": b
                });
            if (expanded.indexOf(b.group) >= 0)
                for (const e of b.entries)
                    rows.push({
                            "kind": "entry",
                            "entry": e
                        });
        }
        return rows;
    }
    function previewKind(path) {
        const dot = path.lastIndexOf(".");
        const ext = dot < 0 ? "" : path.slice(dot + 1).toLowerCase();
        if (["jpg", "jpeg", "png", "gif", "bmp", "webp"].indexOf(ext) >= 0)
            return "image";
        if (["txt", "text", "log", "md", "csv"].indexOf(ext) >= 0)
            return "text";
        return "";
    }
    // Space bar: preview the selected entry. Only an entry of the shown list counts.
    function previewSelected() {
        const entry = shown.find(e => e.id === selected);
        if (!entry)
            return false;
        engine.historyFileAsync(entry.id, false).then(answer => {
                const path = answer.value || "";
                if (path === "")
                    return;
                if (previewKind(path) === "") {
                    // Anything but pictures and plain text is shown in the file manager, never opened.
                    engine.revealHistoryEntryAsync(entry.id);
                    return;
                }
                view.previewName = entry.fileName;
                view.preview = path;
            });
        return true;
    }

    function rowKey(r) {
        return r.kind === "batch" ? "batch/" + r.batch.group : "entry/" + r.entry.id;
    }
    // The rows the list shows. While the pointer is over the list they keep their places: an
    // update (a retry that failed again, a new write) changes the rows in place, a row that went
    // stays with its buttons off, and new rows wait until the pointer leaves, so a click never
    // lands on another row than the one under the pointer. What the person does there (a batch
    // opened, another tab or phone) shows at once.
    readonly property var liveRows: entryRows()
    readonly property bool holding: listHover.hovered
    readonly property string layoutKey: tab + "/" + ownerKey + "/" + expanded.join("/")
    property var rows: []
    property var heldRows: []
    property string heldFor: ""
    function refreshRows() {
        const live = liveRows;
        if (!holding || heldFor !== layoutKey) {
            heldRows = live;
            heldFor = layoutKey;
            rows = live;
            return;
        }
        const now = {};
        for (const r of live)
            now[rowKey(r)] = r;
        rows = heldRows.map(r => now[rowKey(r)] || Object.assign({}, r, {
                        "gone": true
                    }));
    }
    onLiveRowsChanged: refreshRows()
    onLayoutKeyChanged: refreshRows()
    onHoldingChanged: {
        heldRows = rows;
        heldFor = layoutKey;
        refreshRows();
    }
    Component.onCompleted: refreshRows()

    // Reactions (not run on the first showing: they follow changes only).
    onReadCountChanged: if (readCount === 0 && tab === "reads")
        tab = "transfers"
    onTabChanged: resetSelection()
    // The owner binding is evaluated again on every state poll, with the same value most of the
    // time: only a different phone (or all phones) resets the selection and the open batches.
    readonly property string ownerKey: typeof owner === "string" ? "phone:" + owner : "all"
    onOwnerKeyChanged: resetSelection()

    // The pane around the screen gives it its margins: the tabs line up with the heading above.
    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            // As tall with the clear button as without: its coming and going moves no row.
            Layout.preferredHeight: Math.max(tabs.implicitHeight, clearButton.implicitHeight)
            TabBar {
                id: tabs
                objectName: "historyTabs"
                Accessible.name: "记录"
                spacing: 2
                TabButton {
                    objectName: "transfersTab"
                    leftPadding: 14
                    rightPadding: 14
                    text: "写入手机"
                    width: implicitWidth
                    checked: view.tab === "transfers"
                    onClicked: view.tab = "transfers"
                    // The style draws no focus on a tab: the sidebar's mark does.
                    FocusRing {
                        visible: parent.visualFocus
                    }
                }
                TabButton {
                    objectName: "failuresTab"
                    leftPadding: 14
                    rightPadding: 14
                    text: "失败项（" + view.lists.failures.length + "）"
                    width: implicitWidth
                    checked: view.tab === "failures"
                    onClicked: view.tab = "failures"
                    // The style draws no focus on a tab: the sidebar's mark does.
                    FocusRing {
                        visible: parent.visualFocus
                    }
                }
                TabButton {
                    objectName: "readsTab"
                    leftPadding: 14
                    rightPadding: 14
                    text: "旧版读取记录"
                    visible: view.readCount > 0
                    width: visible ? implicitWidth : 0
                    checked: view.tab === "reads"
                    onClicked: view.tab = "reads"
                    // The style draws no focus on a tab: the sidebar's mark does.
                    FocusRing {
                        visible: parent.visualFocus
                    }
                }
                currentIndex: view.tab === "transfers" ? 0 : view.tab === "failures" ? 1 : 2
            }
            Item {
                Layout.fillWidth: true
            }
            Button {
                id: clearButton
                objectName: "clearButton"
                visible: view.clearShown
                // Only the engine clears its journal.
                enabled: view.engine ? view.engine.hasStartup : false
                text: view.tab === "reads" ? "清除旧版读取记录" : "清除已完成记录"
                font.pixelSize: 11
                leftPadding: 12
                rightPadding: 12
                onClicked: view.confirmClear = true
            }
        }

        Label {
            visible: view.tab === "reads"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            font.pixelSize: 11
            opacity: 0.6
            readonly property string plain: "旧版把复制、预览和浏览都记为读取。同一路径显示最近一次，无法据此确认文件已保存到 Mac。"
            text: DisplayText.prose(plain)
            Accessible.name: plain
        }

        Label {
            objectName: "emptyText"
            visible: view.shown.length === 0
            Layout.topMargin: 12
            Layout.bottomMargin: 12
            textFormat: Text.PlainText
            opacity: 0.6
            font.pixelSize: 13
            text: view.tab === "failures" ? "没有待处理的失败项" : "在访达把文件拖入手机后，写入记录会显示在这里。"
        }

        // A fresh list for every tab and phone, so scroll position and row state start anew.
        Loader {
            id: listLoader
            objectName: "historyList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: view.shown.length > 0
            property string identity: view.tab + "/" + view.ownerKey
            onIdentityChanged: {
                active = false;
                active = true;
            }
            sourceComponent: listComponent
            HoverHandler {
                id: listHover
            }
        }
        Item {
            Layout.fillHeight: true
            visible: view.shown.length === 0
        }
    }

    Component {
        id: listComponent
        ListView {
            id: list
            clip: true
            focus: true
            // The arrows move the selection and the keyboard focus together (below).
            keyNavigationEnabled: false
            currentIndex: -1
            // Rows are kept by key: an update edits the rows in place, so the list keeps its
            // scroll position, its open rows and the row that has the keyboard focus.
            model: ListModel {
                id: rowKeys
            }
            property var rowData: ({})
            property var keys: []
            function sync(rows) {
                const data = {};
                const wanted = rows.map(r => {
                        const key = view.rowKey(r);
                        data[key] = r;
                        return key;
                    });
                // Rows on their way out may still read their data until the list lets go of
                // them: the data of every row this list has shown stays (a journal's worth).
                rowData = Object.assign({}, rowData, data);
                const shown = keys.slice();
                for (let i = 0; i < wanted.length; ++i) {
                    if (shown[i] === wanted[i])
                        continue;
                    const at = shown.indexOf(wanted[i], i + 1);
                    if (at >= 0) {
                        rowKeys.move(at, i, 1);
                        shown.splice(i, 0, shown.splice(at, 1)[0]);
                    } else {
                        rowKeys.insert(i, {
                                "key": wanted[i]
                            });
                        shown.splice(i, 0, wanted[i]);
                    }
                }
                if (shown.length > wanted.length) {
                    rowKeys.remove(wanted.length, shown.length - wanted.length);
                    shown.length = wanted.length;
                }
                keys = shown;
                // The rows show the journal as soon as it changes, not a frame later.
                forceLayout();
            }
            Component.onCompleted: sync(view.rows)
            Connections {
                target: view
                function onRowsChanged() {
                    list.sync(view.rows);
                }
            }
            // The row at `at` takes the keyboard focus and the selection.
            function step(delta) {
                if (count === 0)
                    return;
                const at = currentIndex < 0 ? (delta > 0 ? 0 : count - 1) : Math.max(0, Math.min(count - 1, currentIndex + delta));
                currentIndex = at;
                positionViewAtIndex(at, ListView.Contain);
                const holder = itemAtIndex(at);
                if (!holder || !holder.item)
                    return;
                view.selected = holder.item.selectionValue;
                holder.item.forceActiveFocus(Qt.TabFocusReason);
            }
            Keys.onUpPressed: step(-1)
            Keys.onDownPressed: step(1)
            Keys.onPressed: event => {
                if (event.key === Qt.Key_Space)
                    event.accepted = view.previewSelected();
            }
            delegate: Loader {
                required property int index
                required property string key
                readonly property var row: list.rowData[key]
                width: ListView.view.width
                sourceComponent: key.startsWith("batch/") ? batchRow : entryRow
            }
        }
    }

    Component {
        id: batchRow
        ItemDelegate {
            id: header
            objectName: "batchHeader"
            readonly property var batch: parent.row.batch
            readonly property var first: batch.entries[0]
            readonly property bool open: view.expanded.indexOf(batch.group) >= 0
            // On the selected row every text takes the selection's text colour.
            readonly property color ink: highlighted ? palette.highlightedText : palette.text
            height: Math.max(22, implicitHeight)
            padding: 4
            highlighted: view.selected === "group-" + batch.group
            // What the row shows, read as one line (the row's own text is empty).
            Accessible.name: [batchEnd.text, first.direction, DisplayText.shown(first.deviceName), files.text, duration.text, batchFailures.visible ? batchFailures.text : ""].filter(t => t !== "").join(" ")
            onClicked: {
                view.selected = "group-" + batch.group;
                view.toggle(batch.group);
            }
            // A Tab stop: Space (as on any button) and Return open or close the batch.
            focusPolicy: Qt.StrongFocus
            onActiveFocusChanged: {
                if (!activeFocus)
                    return;
                view.focusedGroup = visualFocus ? batch.group : "";
                header.parent.ListView.view.currentIndex = header.parent.index;
            }
            // Reached by the keyboard, the header becomes the selection (a click selects it
            // itself): the highlighted row is the one the keys act on.
            readonly property string selectionValue: "group-" + batch.group
            onVisualFocusChanged: if (visualFocus)
                view.selected = selectionValue
            function takeFocusBack() {
                const list = header.parent ? header.parent.ListView.view : null;
                if (list && list.activeFocus && view.focusedGroup === batch.group)
                    header.forceActiveFocus(Qt.TabFocusReason);
            }
            Component.onCompleted: {
                if (view.focusedGroup === batch.group)
                    Qt.callLater(header.takeFocusBack);
            }
            Keys.onReturnPressed: header.clicked()
            Keys.onEnterPressed: header.clicked()
            FocusRing {
                visible: header.visualFocus
            }
            contentItem: RowLayout {
                spacing: 7
                Label {
                    text: header.open ? "▾" : "▸"
                    Layout.preferredWidth: 10
                    font.pixelSize: 11
                    color: header.ink
                }
                Label {
                    id: batchEnd
                    objectName: "batchEnd"
                    text: header.batch.endText
                    font.pixelSize: 11
                    // Its default digits are all of one width, so times line up row under row.
                    font.family: "DejaVu Sans"
                    textFormat: Text.PlainText
                    color: header.ink
                }
                Label {
                    text: header.first.direction
                    font.pixelSize: 11
                    textFormat: Text.PlainText
                    color: header.ink
                }
                Label {
                    text: DisplayText.shown(header.first.deviceName)
                    clip: true
                    font.pixelSize: 11
                    // Dimmed on a plain row; on the selection's blue the full text colour stays readable.
                    opacity: header.highlighted ? 0.85 : 0.6
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                    Layout.maximumWidth: 160
                    color: header.ink
                }
                Item {
                    Layout.fillWidth: true
                }
                Label {
                    id: files
                    text: header.batch.files + " 个文件"
                    font.pixelSize: 11
                    color: header.ink
                }
                Label {
                    id: duration
                    text: header.batch.seconds.toFixed(1) + " 秒"
                    font.pixelSize: 11
                    color: header.ink
                }
                Label {
                    id: batchFailures
                    objectName: "batchFailures"
                    visible: header.batch.failedFiles > 0
                    text: header.batch.failedFiles + " 个失败"
                    color: "#d70015"
                    font.pixelSize: 11
                    // Red on the selection's blue cannot be read: there it sits on a light chip.
                    leftPadding: header.highlighted ? 4 : 0
                    rightPadding: header.highlighted ? 4 : 0
                    background: Rectangle {
                        visible: header.highlighted
                        color: "#ffffff"
                        radius: 3
                    }
                }
            }
        }
    }

    Component {
        id: entryRow
        ItemDelegate {
            id: entryItem
            readonly property var entry: parent.row.entry
            readonly property string actionTitle: view.lists.actions[entry.id] || ""
            readonly property color ink: highlighted ? palette.highlightedText : palette.text
            height: Math.max(22, implicitHeight)
            padding: 2
            leftPadding: view.tab === "transfers" ? 22 : 4
            highlighted: view.selected === entry.id
            // Gone from the journal while the pointer held the rows in place.
            readonly property bool gone: parent.row.gone === true
            opacity: gone ? 0.5 : 1
            onClicked: view.selected = entry.id
            // A Tab stop, as the batch headers are. Reached by the keyboard, the row becomes the
            // selection, as a click makes it.
            focusPolicy: Qt.StrongFocus
            FocusRing {
                visible: entryItem.visualFocus
            }
            onActiveFocusChanged: if (activeFocus)
                becomeCurrent()
            // The row the arrows step from, also when one of its buttons has the focus.
            function becomeCurrent() {
                entryItem.parent.ListView.view.currentIndex = entryItem.parent.index;
            }
            readonly property string selectionValue: entry.id
            onVisualFocusChanged: if (visualFocus)
                view.selected = selectionValue
            // A button of the row acts on the row: it becomes the selection, and the keyboard
            // focus stays on the row (Space on a button would act again on its row).
            function choose() {
                view.selected = entry.id;
                entryItem.forceActiveFocus(Qt.MouseFocusReason);
            }
            Accessible.name: DisplayText.shown(entry.resultLabel !== "" ? entry.fileName + " " + entry.resultLabel : entry.fileName)
            contentItem: RowLayout {
                spacing: 7
                Label {
                    // One width for both marks, so the names below each other line up.
                    Layout.preferredWidth: 12
                    horizontalAlignment: Text.AlignHCenter
                    text: entryItem.entry.failed ? "⚠" : "•"
                    color: entryItem.entry.failed && !entryItem.highlighted ? "#d70015" : entryItem.ink
                    font.pixelSize: 11
                }
                Label {
                    text: DisplayText.shown(entryItem.entry.fileName)
                    clip: true
                    font.pixelSize: 11
                    elide: Text.ElideMiddle
                    textFormat: Text.PlainText
                    Layout.maximumWidth: 260
                    color: entryItem.ink
                    ToolTip.visible: hover.hovered
                    ToolTip.text: DisplayText.shown(entryItem.entry.path)
                    HoverHandler {
                        id: hover
                    }
                }
                Label {
                    visible: view.tab === "failures"
                    text: entryItem.entry.direction
                    opacity: entryItem.highlighted ? 0.85 : 0.6
                    font.pixelSize: 11
                    color: entryItem.ink
                }
                Item {
                    Layout.fillWidth: true
                }
                Label {
                    visible: entryItem.entry.resultLabel !== ""
                    text: DisplayText.shown(entryItem.entry.resultLabel)
                    clip: true
                    opacity: entryItem.highlighted ? 0.85 : 0.6
                    font.pixelSize: 11
                    textFormat: Text.PlainText
                    color: entryItem.ink
                }
                Button {
                    visible: entryItem.actionTitle !== ""
                    text: entryItem.actionTitle
                    flat: true
                    font.pixelSize: 11
                    topPadding: 3
                    bottomPadding: 3
                    palette.buttonText: entryItem.ink
                    opacity: enabled ? 1 : 0.4
                    enabled: !entryItem.gone && view.engine.driveAvailable.indexOf(entryItem.entry.owner) >= 0 && view.engine.retrying.indexOf(entryItem.entry.id) < 0
                    focusPolicy: Qt.TabFocus
                    onActiveFocusChanged: if (activeFocus) {
                        view.selected = entryItem.entry.id;
                        entryItem.becomeCurrent();
                    }
                    onClicked: {
                        entryItem.choose();
                        view.engine.retryAsync(entryItem.entry.id);
                    }
                }
                Button {
                    text: "在访达显示"
                    flat: true
                    font.pixelSize: 11
                    topPadding: 3
                    bottomPadding: 3
                    palette.buttonText: entryItem.ink
                    focusPolicy: Qt.TabFocus
                    onActiveFocusChanged: if (activeFocus) {
                        view.selected = entryItem.entry.id;
                        entryItem.becomeCurrent();
                    }
                    onClicked: {
                        entryItem.choose();
                        view.engine.revealHistoryEntryAsync(entryItem.entry.id);
                    }
                }
            }
        }
    }

    ConfirmDialog {
        id: clearDialog
        objectName: "clearDialog"
        visible: view.confirmClear
        title: "清除当前范围的记录？"
        message: "手机与 Mac 上的文件会保留，待重试的传输也会保留。"
        confirmText: "清除记录"
        onConfirmed: view.clear()
        onClosed: view.confirmClear = false
    }
    function clear() {
        engine.clearFinderHistoryAsync(typeof owner === "string" ? owner : "", tab === "reads" ? "GET" : "PUT");
        confirmClear = false;
    }

    // In-app preview of pictures and plain text only.
    PreviewDialog {
        id: previewPanel
        objectName: "historyPreview"
        width: Math.min(view.width - 40, 640)
        height: Math.min(view.height - 40, 480)
        visible: view.preview !== ""
        onClosed: view.preview = ""
        fileName: view.previewName
        kind: view.previewKind(view.preview)
        imageSource: kind === "image" ? view.engine.previewUrl(view.preview) : ""
        text: ""
        Connections {
            target: view
            function onPreviewChanged() {
                previewPanel.text = "";
                if (previewPanel.kind !== "text")
                    return;
                const path = view.preview;
                view.engine.previewTextAsync(path).then(answer => {
                        if (view.preview === path)
                            previewPanel.text = answer.value || "";
                    });
            }
        }
    }

    // The file panel a retry asks for: where to save a failed read, or the file to send again. The
    // engine shows one request at a time, and each answer names its own request.
    FileChooser {
        id: chooser
    }
    Connections {
        target: view.engine
        function onFilePanelRequested(request, mode, title, fileName) {
            const folder = view.engine.inbox.replace(/\/[^\/]*$/, "");
            const chosen = mode === "save" ? chooser.chooseSaveFile(view.Window.window, title, folder, fileName, []) : chooser.chooseOpenFile(view.Window.window, title, "");
            chosen.then(function (path) {
                    if (view.engine)
                        view.engine.answerFilePanel(request, path || "");
                });
        }
    }
    // Requests still waiting when the window closes can no longer be answered: they are cancelled.
    Connections {
        target: view.Window.window
        function onClosing(close) {
            if (view.engine)
                view.engine.cancelFilePanels();
        }
    }
    Component.onDestruction: {
        if (view.engine)
            view.engine.cancelFilePanels();
    }
}
