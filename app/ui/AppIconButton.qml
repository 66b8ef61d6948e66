import QtQuick
import QtQuick.Controls
import Korimbet.App

// An icon button with a tooltip; while `busy` the busy spinner takes the
// icon's place.
ToolButton {
    id: control

    property string iconName
    property string tooltip
    property bool busy: false
    property color color: Theme.onSurface

    contentItem: Item {
        implicitWidth: 24
        implicitHeight: 24

        Icon {
            anchors.centerIn: parent
            name: control.iconName
            color: control.enabled ? control.color : Qt.alpha(control.color, 0.38)
            visible: !control.busy
        }
        AsyncActionIndicator {
            anchors.centerIn: parent
            color: control.color
            visible: control.busy
        }
    }

    FocusRing { control: control; offset: 0; radius: Math.min(width, height) / 2 }

    AppToolTip { control: control; text: control.tooltip }
    Accessible.name: tooltip
}
