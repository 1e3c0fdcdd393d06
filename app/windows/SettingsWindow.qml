import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ostrane
import QtQuick.Window

// The settings window: the Finder volume, the received files, the USB log and the app's updates.
// It keeps no state of its own beyond the open dialogs; everything shown comes from the models.
Window {
    id: settings
    objectName: "settingsWindow"
    title: qsTr("设置")
    width: 510
    minimumWidth: 510
    minimumHeight: 240
    color: systemColors.window

    // The height the whole form needs. The window opens at it and grows downwards when the form
    // grows (a notice below the update buttons) as far as the screen leaves room below it; what
    // does not fit scrolls. It never moves itself nor shrinks by itself, so nothing shifts under
    // the pointer (a window manager moves a window that grows past the screen's edge).
    readonly property int formHeight: Math.ceil(form.implicitHeight + 2 * margin)
    readonly property int margin: 20
    // The screen's usable bottom edge, leaving room for the frame a window manager adds.
    readonly property int screenBottom: Screen.virtualY + Screen.desktopAvailableHeight - 8
    readonly property int screenTop: Screen.virtualY + 30
    function fitForm() {
        const room = visible ? screenBottom - y : screenBottom - screenTop;
        const wanted = Math.min(formHeight, Math.max(room, minimumHeight));
        if (wanted > height)
            height = wanted;
    }
    onFormHeightChanged: fitForm()
    // Opened over the main window, high enough that the whole form fits below its top.
    function placeOver(main) {
        x = main.x + Math.round((main.width - width) / 2);
        y = Math.max(screenTop, Math.min(main.y + 40, screenBottom - formHeight));
        height = Math.max(minimumHeight, Math.min(formHeight, screenBottom - y));
    }
    Component.onCompleted: fitForm()

    // Escape closes the window, as it closes a dialog; an open list of the form closes first.
    Shortcut {
        objectName: "closeSettingsShortcut"
        sequence: StandardKey.Cancel
        enabled: !intervalPicker.popup.visible
        onActivated: settings.close()
    }

    property var engine
    property var updater
    property var appSettings
    property var diagnostics

    readonly property var intervals: [10, 20, 30, 60]
    // MacUpdater's phases, in the order of its enumeration.
    readonly property int phaseChecking: 1
    readonly property int phaseDownloading: 2
    readonly property int phaseInstalling: 3
    readonly property bool updating: updater ? updater.busy : false

    SystemPalette {
        id: systemColors
        colorGroup: SystemPalette.Active
    }
    // The secondary text colour: the window's text blended a little towards its background, still
    // easy to read (the palette's disabled text is meant for controls that cannot be used).
    readonly property color secondaryText: Qt.tint(systemColors.windowText, Qt.rgba(systemColors.window.r, systemColors.window.g, systemColors.window.b, 0.42))

    // The staging folder chooser starts at the chosen folder, else at home; never the program's
    // working folder.
    function pickStagingFolder() {
        const start = appSettings.localPath(appSettings.startFolder(stagingRow.folder));
        chooser.chooseFolder(settings, qsTr("选择 Mac 写入手机时使用的暂存文件夹"), qsTr("使用此文件夹"), start).then(function (path) {
                chooseFolder(path);
            });
    }
    // A folder chosen in the dialog: checked, then handed to the engine.
    function chooseFolder(path) {
        if (!path)
            return;
        engine.chooseFinderCacheAsync(path).then(function (result) {
                showCacheFailure(result);
            });
    }
    // The empty folder restores the engine's own location.
    function setFolder(path) {
        engine.setFinderCacheAsync(path).then(function (result) {
                showCacheFailure(result);
            });
    }
    function restoreDefault() {
        setFolder("");
    }
    function showCacheFailure(result) {
        if (!result || result.error === undefined)
            return;
        cacheAlert.informativeText = DisplayText.shown(result.error);
        cacheAlert.open();
    }
    function pickLogFile() {
        chooser.chooseSaveFile(settings, qsTr("导出 USB 诊断日志"), appSettings.localPath(appSettings.downloadsFolder()), diagnostics.suggestedFileName, [qsTr("文本文件 (*.txt)")]).then(function (path) {
                exportLog(path);
            });
    }
    function exportLog(path) {
        if (!path)
            return;
        const failure = diagnostics.exportToFile(path);
        if (failure === "")
            return;
        exportAlert.informativeText = DisplayText.shown(failure);
        exportAlert.open();
    }

    component SectionHeader: Label {
        font.bold: true
        Layout.topMargin: 6
    }
    component Hint: Label {
        color: settings.secondaryText
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    // A group of the form, named after its header for screen readers.
    component Section: Frame {
        property string title
        Layout.fillWidth: true
        padding: 12
        Accessible.name: title
    }

    Flickable {
        id: scroller
        objectName: "settingsScroller"
        anchors.fill: parent
        contentWidth: width
        contentHeight: settings.formHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {
            policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        ColumnLayout {
            id: form
            objectName: "settingsForm"
            x: settings.margin
            y: settings.margin
            width: scroller.width - 2 * settings.margin
            spacing: 8

            SectionHeader {
                text: qsTr("访达手机卷")
            }
            Section {
                title: qsTr("访达手机卷")
                ColumnLayout {
                    anchors.fill: parent
                    spacing: 8
                    RowLayout {
                        Layout.fillWidth: true
                        Label {
                            text: qsTr("定时刷新间隔")
                            Layout.fillWidth: true
                        }
                        ComboBox {
                            id: intervalPicker
                            objectName: "intervalPicker"
                            // Named by its label: its text is the choice ("30 秒").
                            Accessible.name: qsTr("定时刷新间隔")
                            model: settings.intervals.map(function (seconds) {
                                    return seconds + qsTr(" 秒");
                                })
                            // A stored value outside the choices selects none of them.
                            currentIndex: settings.appSettings ? settings.intervals.indexOf(settings.appSettings.finderRefreshInterval) : -1
                            onActivated: function (index) {
                                settings.appSettings.finderRefreshInterval = settings.intervals[index];
                            }
                        }
                    }
                    Hint {
                        readonly property string plain: qsTr("手机目录变化时自动更新。定时刷新用于补上遗漏的变化。")
                        text: DisplayText.prose(plain)
                        Accessible.name: plain
                        font.pointSize: Qt.application.font.pointSize * 0.85
                    }
                    RowLayout {
                        id: stagingRow
                        objectName: "stagingRow"
                        Layout.fillWidth: true
                        enabled: settings.engine ? settings.engine.hasStartup && !settings.engine.changingCache : false
                        readonly property string folder: settings.engine ? settings.engine.finderCacheFolder : ""
                        // Only the path gives way to a narrow row (it elides in the middle): the
                        // label and the buttons keep their whole width. A long path's own width
                        // must not count, or the row would shrink everything in proportion and the
                        // buttons would cover the label.
                        Label {
                            objectName: "stagingLabel"
                            text: qsTr("写入暂存位置")
                            Layout.minimumWidth: implicitWidth
                        }
                        Label {
                            id: stagingPath
                            objectName: "stagingPath"
                            text: stagingRow.folder !== "" ? DisplayText.shown(stagingRow.folder) : qsTr("Mac 默认位置")
                            textFormat: Text.PlainText
                            elide: Text.ElideMiddle
                            horizontalAlignment: Text.AlignRight
                            Layout.fillWidth: true
                            Layout.minimumWidth: 40
                            Layout.preferredWidth: 40
                            HoverHandler {
                                id: pathHover
                            }
                            ToolTip.visible: pathHover.hovered && stagingRow.folder !== ""
                            ToolTip.text: DisplayText.shown(stagingRow.folder)
                        }
                        Button {
                            objectName: "changeCacheButton"
                            text: qsTr("更改…")
                            Layout.minimumWidth: implicitWidth
                            onClicked: settings.pickStagingFolder()
                        }
                        Button {
                            objectName: "restoreCacheButton"
                            text: qsTr("恢复默认")
                            // Collapsed rather than hidden while no folder is chosen: a button made
                            // visible while the window was hidden (the engine reports its folder at
                            // start-up) was left out of the row's layout and drawn over the label.
                            readonly property bool shown: stagingRow.folder !== ""
                            opacity: shown ? 1 : 0
                            enabled: shown
                            activeFocusOnTab: shown
                            Accessible.ignored: !shown
                            Layout.minimumWidth: shown ? implicitWidth : 0
                            Layout.preferredWidth: shown ? implicitWidth : 0
                            Layout.maximumWidth: shown ? implicitWidth : 0
                            onClicked: settings.restoreDefault()
                        }
                    }
                    Hint {
                        readonly property string plain: qsTr("把大文件拖到手机时，可用外接磁盘暂存。更改对下一次写入生效。")
                        text: DisplayText.prose(plain)
                        Accessible.name: plain
                        font.pointSize: Qt.application.font.pointSize * 0.85
                    }
                }
            }

            SectionHeader {
                text: qsTr("旧版接收文件")
            }
            Section {
                title: qsTr("旧版接收文件")
                RowLayout {
                    anchors.fill: parent
                    Label {
                        text: qsTr("接收文件夹")
                        Layout.fillWidth: true
                    }
                    RowLayout {
                        spacing: 10
                        Label {
                            text: qsTr("下载 / Ostrane")
                            color: settings.secondaryText
                            Layout.alignment: Qt.AlignVCenter
                        }
                        Button {
                            objectName: "openInboxButton"
                            text: qsTr("打开")
                            Accessible.name: qsTr("打开接收文件夹")
                            onClicked: settings.engine.revealInbox()
                        }
                    }
                }
            }

            SectionHeader {
                text: qsTr("USB 诊断")
            }
            Section {
                title: qsTr("USB 诊断")
                ColumnLayout {
                    anchors.fill: parent
                    spacing: 8
                    Label {
                        objectName: "usbTitle"
                        text: settings.engine ? settings.engine.usbTitle : ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    Button {
                        objectName: "exportButton"
                        text: qsTr("导出 USB 诊断日志…")
                        onClicked: settings.pickLogFile()
                    }
                    Hint {
                        readonly property string plain: qsTr("复现问题后，同时导出手机上的日志。日志仅保存在本机。")
                        text: DisplayText.prose(plain)
                        Accessible.name: plain
                    }
                }
            }

            SectionHeader {
                text: qsTr("版本更新")
            }
            Section {
                title: qsTr("版本更新")
                ColumnLayout {
                    anchors.fill: parent
                    spacing: 8
                    RowLayout {
                        Layout.fillWidth: true
                        Label {
                            text: qsTr("当前版本")
                            Layout.fillWidth: true
                        }
                        Label {
                            objectName: "currentVersion"
                            readonly property var version: settings.updater ? settings.updater.currentVersion : undefined
                            text: version !== undefined && version !== null && version !== "" ? "v" + version : qsTr("未知")
                            color: settings.secondaryText
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Button {
                            objectName: "checkButton"
                            text: settings.updater && settings.updater.phase === settings.phaseChecking ? qsTr("正在检查…") : qsTr("检查更新")
                            enabled: !settings.updating
                            onClicked: settings.updater.check()
                        }
                        AccentButton {
                            objectName: "installButton"
                            text: qsTr("更新并重启")
                            visible: settings.updater ? settings.updater.release !== undefined && settings.updater.release !== null : false
                            enabled: !settings.updating
                            onClicked: settings.updater.install()
                        }
                        Item {
                            Layout.fillWidth: true
                        }
                    }
                    RowLayout {
                        objectName: "downloadProgress"
                        visible: settings.updater ? settings.updater.phase === settings.phaseDownloading : false
                        Layout.fillWidth: true
                        ProgressBar {
                            from: 0
                            to: 100
                            value: settings.updater ? settings.updater.percent : 0
                            Accessible.name: qsTr("安装包下载进度")
                            Layout.fillWidth: true
                        }
                        Label {
                            text: (settings.updater ? Math.round(settings.updater.percent) : 0) + "%"
                        }
                    }
                    Hint {
                        objectName: "preparingText"
                        visible: settings.updater ? settings.updater.phase === settings.phaseInstalling : false
                        readonly property string plain: qsTr("正在准备更新。若 macOS 要求确认，请按系统提示打开新版。")
                        text: DisplayText.prose(plain)
                        Accessible.name: plain
                    }
                    Hint {
                        objectName: "noticeText"
                        visible: settings.updater ? settings.updater.phase !== settings.phaseDownloading && settings.updater.phase !== settings.phaseInstalling && settings.updater.notice !== "" : false
                        text: settings.updater ? settings.updater.notice : ""
                        textFormat: Text.PlainText
                    }
                }
            }
        }
    }

    FileChooser {
        id: chooser
    }

    MessageAlert {
        id: cacheAlert
        objectName: "cacheAlert"
        title: qsTr("更改暂存位置")
        text: qsTr("无法更改暂存位置")
    }

    MessageAlert {
        id: exportAlert
        objectName: "exportAlert"
        title: qsTr("导出 USB 诊断日志")
        text: qsTr("日志保存失败，请选择其他位置重试。")
    }
}
