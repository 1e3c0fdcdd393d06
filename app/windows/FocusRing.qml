import QtQuick

// The keyboard focus mark drawn around a control that has none of its own: fills its parent,
// drawn over it, in the palette's highlight colour.
Rectangle {
    objectName: "focusRing"
    anchors.fill: parent
    anchors.margins: -1
    color: "transparent"
    border.width: 2
    border.color: palette.highlight
    radius: 4
    z: 10
}
