import QtQuick
import QtQuick.Controls
import Korimbet.App

// The brand's outlined button: on-surface label, a 1-pixel orange outline,
// 8-pixel corners.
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
        color: control.enabled ? Theme.onSurface : Qt.alpha(Theme.onSurface, 0.38)
    }

    background: Rectangle {
        radius: Theme.radius
        color: control.down ? Qt.alpha(Theme.accent, 0.16)
             : control.hovered ? Qt.alpha(Theme.accent, 0.08)
             : "transparent"
        border.width: 1
        border.color: control.enabled ? Theme.accent : Qt.alpha(Theme.onSurface, 0.12)
    }
}
