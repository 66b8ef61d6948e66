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

    background: Rectangle {
        implicitWidth: 264
        color: Theme.surfaceContainer
        radius: Theme.radius
        border.width: 1
        border.color: Theme.outlineVariant
    }
}
