import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ostrane

// The in-app preview of a picture or a plain text file, titled with the file's name and closed by
// "关闭", Escape, Space or a click beside it. Screen readers hear it as a dialog named by the file.
Dialog {
    id: preview
    // The name the person knows the file by (a stored copy's own name may be a bare hash).
    property string fileName
    // "image" or "text"
    property string kind
    property url imageSource
    property string text

    anchors.centerIn: parent
    modal: true
    focus: true
    title: DisplayText.shown(fileName)
    padding: 12
    topPadding: 4
    ModalFocus {
        popup: preview
    }

    header: RowLayout {
        spacing: 8
        Label {
            objectName: "previewName"
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.topMargin: 8
            text: preview.title
            textFormat: Text.PlainText
            font.bold: true
            elide: Text.ElideMiddle
            maximumLineCount: 1
        }
        Button {
            objectName: "closePreview"
            Layout.rightMargin: 8
            Layout.topMargin: 6
            text: qsTr("关闭")
            flat: true
            onClicked: preview.close()
        }
    }

    contentItem: Item {
        // Space closes the preview as it opened it.
        focus: true
        Keys.onSpacePressed: preview.close()
        Image {
            objectName: "previewImage"
            anchors.fill: parent
            visible: preview.kind === "image"
            source: visible ? preview.imageSource : ""
            fillMode: Image.PreserveAspectFit
            asynchronous: true
        }
        ScrollView {
            anchors.fill: parent
            visible: preview.kind === "text"
            TextArea {
                objectName: "previewText"
                text: preview.text
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
            }
        }
    }
}
