import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ostrane

// A modal question with room around its texts: the title, the item it is about (when there is
// one), a message, a destructive button and "取消". Closing it any other way counts as cancelling.
Dialog {
    id: dialog
    // The name of the one item the question is about, shown above the message.
    property string subject
    property string message
    property string confirmText
    property string confirmName
    property string cancelName
    signal confirmed
    signal cancelled

    anchors.centerIn: parent
    modal: true
    focus: true
    ModalFocus {
        popup: dialog
    }
    padding: 20
    topPadding: 10
    bottomPadding: 8

    header: Label {
        text: dialog.title
        font.bold: true
        wrapMode: Text.Wrap
        leftPadding: 20
        rightPadding: 20
        topPadding: 18
        bottomPadding: 0
    }

    Column {
        spacing: 8
        Label {
            objectName: "confirmSubject"
            visible: dialog.subject !== ""
            width: Math.min(implicitWidth, 380)
            text: DisplayText.shown(dialog.subject)
            textFormat: Text.PlainText
            font.bold: true
            elide: Text.ElideMiddle
        }
        Label {
            objectName: "confirmMessage"
            width: Math.min(implicitWidth, 380)
            wrapMode: Text.Wrap
            readonly property string plain: dialog.message
            text: DisplayText.prose(plain)
            Accessible.name: plain
        }
    }

    footer: DialogButtonBox {
        padding: 14
        leftPadding: 20
        rightPadding: 20
        spacing: 8
        DestructiveButton {
            objectName: dialog.confirmName
            text: dialog.confirmText
            DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
            onClicked: {
                dialog.confirmed();
                dialog.close();
            }
        }
        Button {
            objectName: dialog.cancelName
            text: qsTr("取消")
            leftPadding: 14
            rightPadding: 14
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            onClicked: {
                dialog.cancelled();
                dialog.close();
            }
        }
    }
}
