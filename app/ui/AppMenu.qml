import QtQuick
import QtQuick.Controls
import Korimbet.App

// A menu drawn by the kit: the style's own needs a GPU renderer for its shadow
// and shows no background without one. Fill it with AppMenuItems.
Menu {
    id: menu

    topPadding: 8
    bottomPadding: 8
    // Kept clear of the window's edges.
    margins: 8

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: Theme.reducedMotion ? 0 : 120 }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: Theme.reducedMotion ? 0 : 80 }
    }

    // Opened with its first entry focused: Enter chooses it, arrows move on.
    // (focused as by Tab: it shows its ring).
    onOpened: {
        const first = itemAt(0)
        if (first)
            first.forceActiveFocus(Qt.TabFocusReason)
    }

    background: Rectangle {
        implicitWidth: 264
        color: Theme.surfaceContainer
        radius: Theme.radius
        border.width: 1
        border.color: Theme.outlineVariant
    }
}
