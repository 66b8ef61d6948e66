import QtQuick
import QtQuick.Controls
import Korimbet.App

// The brand's filled button: orange, white label and icon, 8-pixel corners.
AppButton {
    id: control

    implicitHeight: Math.max(44, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: 20
    rightPadding: 20

    foreground: control.enabled ? Theme.onPrimary : Qt.alpha(Theme.onSurface, 0.38)

    background: Rectangle {
        radius: Theme.radius
        color: !control.enabled ? Qt.alpha(Theme.onSurface, 0.12)
             : control.down ? Qt.darker(Theme.primary, 1.12)
             : control.hovered ? Qt.darker(Theme.primary, 1.05)
             : Theme.primary

        FocusRing { control: control }
    }
}
