import QtQuick
import QtQuick.Controls
import Korimbet.App

// A button without outline or fill; its label in the primary colour, or in
// `color` when given (the error colour of a destructive answer).
AppButton {
    id: control

    property color color: Theme.primary

    implicitHeight: Math.max(40, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: 12
    rightPadding: 12

    foreground: control.enabled ? control.color : Qt.alpha(Theme.onSurface, 0.38)

    background: Rectangle {
        radius: Theme.radius
        color: control.down ? Qt.alpha(control.color, 0.16)
             : control.hovered ? Qt.alpha(control.color, 0.08)
             : "transparent"

        FocusRing { control: control }
    }
}
