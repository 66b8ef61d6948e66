import QtQuick
import QtQuick.Controls
import Korimbet.App

// What the kit's buttons share: an icon and a busy spinner beside the label,
// and the focus ring. Enter presses it as Space does (as every button of
// the window).
Button {
    id: control

    property string iconName
    property bool busy: false
    // The colour of the label, the icon and the spinner.
    property color foreground: Theme.onSurface

    topInset: 0
    bottomInset: 0
    font.weight: Font.DemiBold

    contentItem: ButtonContent {
        iconName: control.iconName
        busy: control.busy
        text: control.text
        font: control.font
        color: control.foreground
    }
}
