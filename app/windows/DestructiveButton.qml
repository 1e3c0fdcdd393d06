import QtQuick
import QtQuick.Controls

// A button that removes something: the platform's button with its text in the destructive colour.
// Long texts (a phone's name) are cut at the end rather than pushing the dialog wider.
Button {
    id: button
    leftPadding: 14
    rightPadding: 14
    palette.buttonText: Theme.destructive
    contentItem: Label {
        text: button.text
        font: button.font
        color: button.enabled ? Theme.destructive : button.palette.mid
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    implicitWidth: Math.min(280, implicitContentWidth + leftPadding + rightPadding)
}
