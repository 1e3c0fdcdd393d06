import QtQuick
import QtQuick.Controls

// Placeholder of the Finder history screen: the journal's rows, optionally of one phone.
Item {
    id: view
    property var engine
    property var owner: undefined

    ListView {
        anchors.fill: parent
        clip: true
        model: (view.engine ? view.engine.finderHistory : []).filter(
                   e => view.owner === undefined || view.owner === null || e.owner === view.owner)
        delegate: Label {
            required property var modelData
            text: modelData.fileName + "  " + modelData.direction + "  " + modelData.resultLabel
        }
    }
}
