import QtQuick
import QtQuick.Controls
import Korimbet.App

// A menu entry 48 high: an icon of 20, a gap of 12 and the label; a
// destructive entry in the error colour.
MenuItem {
    id: item

    property string iconName
    property bool destructive: false
    // Keeps the icon's place empty, so the label lines up with entries that have one.
    property bool reserveIconSpace: false
    readonly property color foreground: !enabled ? Qt.alpha(Theme.onSurface, 0.38)
                                      : destructive ? Theme.error : Theme.onSurface

    implicitHeight: 48
    leftPadding: 16
    rightPadding: 16

    contentItem: Row {
        spacing: 12

        Item {
            visible: item.iconName === "" && item.reserveIconSpace
            width: 20
            height: 20
        }
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            visible: item.iconName !== ""
            name: item.iconName
            size: 20
            color: item.foreground
        }
        Label {
            anchors.verticalCenter: parent.verticalCenter
            text: item.text
            color: item.foreground
        }
    }

    background: Rectangle {
        color: item.down ? Qt.alpha(Theme.onSurface, 0.12)
             : item.highlighted || item.hovered ? Qt.alpha(Theme.onSurface, 0.08)
             : "transparent"

        FocusRing { control: item; offset: -2 }
    }
}
