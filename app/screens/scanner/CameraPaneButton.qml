import QtQuick
import QtQuick.Controls
import Korimbet.App

// A filled button over the camera preview: brand colour with white text, or
// white with black text and a thin dark border in screen-light mode.
Button {
    id: control

    property string iconName
    property bool busy: false
    property bool screenLight: false
    readonly property color foreground: screenLight ? "#000000" : Theme.onPrimary

    implicitHeight: 40
    topInset: 0
    bottomInset: 0
    leftPadding: 14
    rightPadding: 16
    focusPolicy: Qt.NoFocus
    opacity: enabled ? 1 : 0.6
    font.weight: Font.DemiBold

    contentItem: ButtonContent {
        iconName: control.iconName
        busy: control.busy
        text: control.text
        font: control.font
        color: control.foreground
    }

    background: Rectangle {
        radius: Theme.radius
        color: control.screenLight ? "#FFFFFF" : (control.down ? Qt.darker(Theme.primary, 1.12) : Theme.primary)
        border.width: control.screenLight ? 1 : 0
        border.color: Qt.alpha("#000000", 0.6)
    }
}
