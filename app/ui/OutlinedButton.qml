import QtQuick
import QtQuick.Controls
import Korimbet.App

// The brand's outlined button: on-surface label, a 1-pixel orange outline,
// 8-pixel corners.
AppButton {
    id: control

    implicitHeight: Math.max(44, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: 20
    rightPadding: 20

    foreground: control.enabled ? Theme.onSurface : Qt.alpha(Theme.onSurface, 0.38)

    background: Rectangle {
        radius: Theme.radius
        color: control.down ? Qt.alpha(Theme.accent, 0.16)
             : control.hovered ? Qt.alpha(Theme.accent, 0.08)
             : "transparent"
        border.width: 1
        border.color: control.enabled ? Theme.accent : Qt.alpha(Theme.onSurface, 0.12)

        FocusRing { control: control }
    }
}
