import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korimbet.App

// A modal dialog in the middle of the window. Escape or a press outside is a
// back request (a dismissal, which answers no), unless the route's model
// refuses it.
Dialog {
    id: dialog

    required property Route route

    modal: true
    focus: true
    closePolicy: route.popAllowed ? (Popup.CloseOnEscape | Popup.CloseOnPressOutside) : Popup.NoAutoClose
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? Math.round((parent.height - height) / 2) : 0
    Material.background: Theme.surfaceContainer

    // Drawn here, not by the style: its shadow effect needs a GPU renderer,
    // and its title band would square the rounded corners.
    background: Rectangle {
        color: Theme.surfaceContainer
        radius: 28
    }

    header: Label {
        visible: dialog.title !== ""
        text: dialog.title
        wrapMode: Text.Wrap
        leftPadding: 24
        rightPadding: 24
        topPadding: 24
        color: Theme.onSurface
        font.pixelSize: Math.round(20 * Theme.textScale)
        font.weight: Font.Bold
    }

    Overlay.modal: Scrim {}

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: Theme.reducedMotion ? 0 : 150 }
        NumberAnimation { property: "scale"; from: 0.92; to: 1; duration: Theme.reducedMotion ? 0 : 150; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: Theme.reducedMotion ? 0 : 100 }
    }
}
