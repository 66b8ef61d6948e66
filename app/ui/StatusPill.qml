import QtQuick
import QtQuick.Controls
import Korimbet.App

// A fully rounded capsule with an icon and a bold label in one colour: the
// colour at 10 % fills it and at 28 % outlines it; the label and icon take the
// colour's hue, as dark (or light) as they must be to stay legible. A label
// too long for the room given ends in an ellipsis.
Rectangle {
    id: pill

    property string text
    property string iconName
    property color tint: Theme.primary
    readonly property color foreground: Theme.pillForeground(tint, Theme.surface, Theme.background)
    readonly property real iconRoom: iconName !== "" ? 16 + 6 : 0

    implicitWidth: 20 + iconRoom + label.implicitWidth
    implicitHeight: Math.max(16, label.implicitHeight) + 12
    radius: height / 2
    color: Qt.alpha(tint, 0.10)
    border.width: 1
    border.color: Qt.alpha(tint, 0.28)
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Icon {
        id: icon
        x: 10
        anchors.verticalCenter: parent.verticalCenter
        visible: pill.iconName !== ""
        name: pill.iconName
        size: 16
        color: pill.foreground
    }
    Label {
        id: label
        x: 10 + pill.iconRoom
        anchors.verticalCenter: parent.verticalCenter
        width: Math.max(0, Math.min(implicitWidth, pill.width - 20 - pill.iconRoom))
        text: pill.text
        elide: Text.ElideRight
        color: pill.foreground
        font.bold: true
        font.pixelSize: Math.round(12 * Theme.textScale)
    }
}
