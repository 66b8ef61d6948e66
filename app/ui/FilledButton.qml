import QtQuick
import QtQuick.Controls
import Korimbet.App

// The brand's filled button: orange, white label and icon, 8-pixel corners.
Button {
    id: control

    property string iconName
    property bool busy: false

    implicitHeight: Math.max(44, implicitContentHeight + topPadding + bottomPadding)
    topInset: 0
    bottomInset: 0
    leftPadding: 20
    rightPadding: 20
    font.weight: Font.DemiBold

    contentItem: ButtonContent {
        iconName: control.iconName
        busy: control.busy
        text: control.text
        font: control.font
        color: control.enabled ? Theme.onPrimary : Qt.alpha(Theme.onSurface, 0.38)
    }

    background: Rectangle {
        radius: Theme.radius
        color: !control.enabled ? Qt.alpha(Theme.onSurface, 0.12)
             : control.down ? Qt.darker(Theme.primary, 1.12)
             : control.hovered ? Qt.darker(Theme.primary, 1.05)
             : Theme.primary
    }
}
