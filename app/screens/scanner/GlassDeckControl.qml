import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korimbet.App

// A small pill-shaped, translucent control of the deck: an icon and an
// optional bold label; drawn at half opacity while it cannot be used.
AbstractButton {
    id: control

    property string iconName
    property string label
    property string tooltip
    property bool screenLight: false
    readonly property color foreground: screenLight ? "#000000" : Theme.onSurface

    implicitHeight: 28
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    leftPadding: label !== "" ? 10 : 6
    rightPadding: leftPadding
    topPadding: 0
    bottomPadding: 0
    opacity: enabled ? 1 : 0.5
    hoverEnabled: true
    // Reached by Tab; a click leaves the keys where they were.
    focusPolicy: Qt.TabFocus

    AppToolTip { control: control; text: control.tooltip }
    Accessible.name: label !== "" ? label : tooltip

    background: Rectangle {
        radius: height / 2
        color: Qt.alpha(control.screenLight ? "#FFFFFF" : Theme.surface, control.hovered ? 0.9 : 0.72)
        border.width: 1
        border.color: Qt.alpha(control.foreground, 0.16)

        FocusRing { control: control; offset: 2 }
    }

    contentItem: RowLayout {
        spacing: 4
        Icon {
            Layout.alignment: Qt.AlignVCenter
            name: control.iconName
            size: 16
            color: control.foreground
        }
        Label {
            Layout.alignment: Qt.AlignVCenter
            visible: control.label !== ""
            text: control.label
            font.bold: true
            font.pixelSize: Math.round(12 * Theme.textScale)
            color: control.foreground
        }
    }
}
