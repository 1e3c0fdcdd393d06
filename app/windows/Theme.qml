pragma Singleton
import QtQuick

// The colours the windows share, each defined once.
QtObject {
    readonly property color accent: Qt.rgba(0.16, 0.36, 0.77, 1.0)
    // The system blue, for everything that marks a USB link.
    readonly property color usbBlue: "#007aff"
    // The text of every button that removes something.
    readonly property color destructive: "#c62828"
}
