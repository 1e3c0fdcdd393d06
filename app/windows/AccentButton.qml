import QtQuick
import QtQuick.Controls

// A prominent button: filled with the theme's accent colour, white text. Disabled, the fill fades
// so that the button reads as unavailable.
Button {
    id: button
    property color accent: Theme.accent

    highlighted: true
    leftPadding: 12
    rightPadding: 12

    contentItem: Label {
        text: button.text
        font: button.font
        color: "white"
        opacity: button.enabled ? 1.0 : 0.85
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        implicitWidth: 80
        implicitHeight: 24
        radius: 4
        color: !button.enabled ? Qt.rgba(button.accent.r, button.accent.g, button.accent.b, 0.4) : button.down ? Qt.darker(button.accent, 1.25) : button.hovered ? Qt.lighter(button.accent, 1.12) : button.accent
        border.width: button.visualFocus ? 2 : 0
        border.color: Qt.darker(button.accent, 1.5)
    }
}
