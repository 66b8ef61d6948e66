import QtQuick
import QtQuick.Controls
import Korimbet.App

// One segment of the sign-in mode switch: an icon and a label over the
// sliding highlight, in white while selected.
AbstractButton {
    id: segment

    property string iconName
    property bool selected: false
    readonly property color foreground: selected ? Theme.onPrimary : Theme.onSurface

    hoverEnabled: true
    Accessible.role: Accessible.Button
    Accessible.checkable: true
    Accessible.checked: selected

    background: Rectangle {
        radius: Theme.radius
        color: !segment.selected && segment.hovered ? Qt.alpha(Theme.onSurface, 0.06) : "transparent"

        FocusRing { control: segment }
    }

    contentItem: Item {
        Row {
            anchors.centerIn: parent
            spacing: 8

            Icon {
                anchors.verticalCenter: parent.verticalCenter
                name: segment.iconName
                size: 20
                color: segment.foreground
                Behavior on color { ColorAnimation { duration: Theme.reducedMotion ? 0 : 200 } }
            }
            Label {
                anchors.verticalCenter: parent.verticalCenter
                text: segment.text
                color: segment.foreground
                font.weight: Font.DemiBold
                Behavior on color { ColorAnimation { duration: Theme.reducedMotion ? 0 : 200 } }
            }
        }
    }
}
