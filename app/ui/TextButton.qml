import QtQuick
import QtQuick.Controls
import Korimbet.App

// A button without outline or fill; its label in the primary colour, or in
// `color` when given (the error colour of a destructive answer).
Button {
    id: control

    property string iconName
    property bool busy: false
    property color color: Theme.primary

    implicitHeight: Math.max(40, implicitContentHeight + topPadding + bottomPadding)
    topInset: 0
    bottomInset: 0
    leftPadding: 12
    rightPadding: 12
    font.weight: Font.DemiBold

    contentItem: ButtonContent {
        iconName: control.iconName
        busy: control.busy
        text: control.text
        font: control.font
        color: control.enabled ? control.color : Qt.alpha(Theme.onSurface, 0.38)
    }

    background: Rectangle {
        radius: Theme.radius
        color: control.down ? Qt.alpha(control.color, 0.16)
             : control.hovered ? Qt.alpha(control.color, 0.08)
             : "transparent"
    }
}
