import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korimbet.App

// One result card: its status icon and title, the ticket holder, the ticket
// line, the note and the time line, in the colours of the status's group.
Rectangle {
    id: box

    // A map of the card as the deck hands it.
    property var card: ({})
    property real contentOpacity: 1
    // Room on the right for the dismiss control.
    property bool keepControlRoom: false
    property bool screenLight: false
    // The height its lines need, margins included.
    readonly property real neededHeight: lines.implicitHeight + 10 + 12

    readonly property bool dark: Theme.dark && !screenLight
    readonly property string group: box.card.group || "neutral"
    // The light error colours would glare on a dark page: there the error
    // card takes the dark theme's error container and its colours.
    readonly property color accentColor: group === "success" ? "#76D07B"
                                       : group === "warning" ? "#FCAF01"
                                       : group === "error" ? (dark ? Theme.error : "#8C271E") : "#858585"
    readonly property color fillColor: group === "success" ? "#76D07B"
                                     : group === "warning" ? "#FCAF01"
                                     : group === "error" ? (dark ? Theme.errorContainer : "#F2E7E6")
                                     : (screenLight ? "#FFFFFF" : Theme.surface)
    readonly property color textColor: group === "success" ? (dark ? "#FFFFFF" : "#1B372A")
                                     : group === "warning" ? (dark ? "#FFFFFF" : "#333333")
                                     : group === "error" ? (dark ? Theme.onErrorContainer : "#8C271E")
                                     : (screenLight ? "#000000" : Theme.onSurface)

    radius: 8
    border.width: 1.5
    border.color: accentColor
    // Drawn over the page's surface so that the text colours stay legible.
    color: Qt.alpha(fillColor, group === "success" ? 0.18 : group === "warning" ? 0.16 : 0.92)

    Behavior on color { ColorAnimation { duration: Theme.reducedMotion ? 0 : 180; easing.type: Easing.OutQuad } }
    Behavior on border.color { ColorAnimation { duration: Theme.reducedMotion ? 0 : 180; easing.type: Easing.OutQuad } }

    // The theme's surface under the tint.
    Rectangle {
        z: -1
        anchors.fill: parent
        radius: parent.radius
        color: box.screenLight ? "#FFFFFF" : Theme.surface
    }

    RowLayout {
        anchors.fill: parent
        anchors.margins: 12
        anchors.topMargin: 10
        anchors.rightMargin: box.keepControlRoom ? 34 : 12
        spacing: 12
        opacity: box.contentOpacity

        // Large enough to read from a step away.
        Item {
            Layout.alignment: Qt.AlignTop
            implicitWidth: 32
            implicitHeight: 32

            ProgressRing {
                objectName: "scan_card_progress"
                anchors.centerIn: parent
                width: 22
                height: 22
                strokeWidth: 2.4
                color: box.accentColor
                visible: box.card.loading === true
            }
            Icon {
                objectName: "scan_card_icon"
                anchors.centerIn: parent
                visible: box.card.loading !== true
                name: box.card.icon || ""
                size: 32
                color: box.accentColor
            }
        }

        ColumnLayout {
            id: lines
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            spacing: 2

            RowLayout {
                Layout.fillWidth: true
                Label {
                    objectName: "scan_card_title"
                    Layout.fillWidth: true
                    text: box.card.title || ""
                    color: box.textColor
                    font.weight: Font.ExtraBold
                    font.pixelSize: Math.round(20 * Theme.textScale)
                    elide: Text.ElideRight
                }
                Rectangle {
                    visible: (box.card.badge || "") !== ""
                    radius: 9
                    color: Qt.alpha(box.accentColor, 0.22)
                    implicitWidth: badge.implicitWidth + 12
                    implicitHeight: badge.implicitHeight + 4
                    Label {
                        id: badge
                        objectName: "scan_card_badge"
                        anchors.centerIn: parent
                        text: box.card.badge || ""
                        color: box.textColor
                        font.bold: true
                    }
                }
            }
            Label {
                objectName: "scan_card_holder"
                Layout.fillWidth: true
                visible: text !== ""
                text: box.card.holder || ""
                color: box.textColor
                font.bold: true
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
            }
            Label {
                objectName: "scan_card_ticket"
                Layout.fillWidth: true
                visible: text !== ""
                text: box.card.ticketLine || ""
                color: Qt.alpha(box.textColor, 0.82)
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
            }
            Label {
                objectName: "scan_card_reason"
                Layout.fillWidth: true
                visible: text !== ""
                text: box.card.reason || ""
                color: box.textColor
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
            }
            Label {
                Layout.fillWidth: true
                visible: text !== ""
                text: box.card.note || ""
                color: box.textColor
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
            }
            // What was read, so a mis-read can be told from a foreign ticket.
            Label {
                objectName: "scan_card_read"
                Layout.fillWidth: true
                visible: text !== ""
                text: (box.card.read || "") !== "" ? "Read: " + box.card.read : ""
                color: box.textColor
                font.family: "monospace"
                elide: Text.ElideRight
            }
            Label {
                objectName: "scan_card_time"
                Layout.fillWidth: true
                text: box.card.timeLine || ""
                color: Qt.alpha(box.textColor, 0.78)
                font.pixelSize: Math.round(12 * Theme.textScale)
            }
        }
    }
}
