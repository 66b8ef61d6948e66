import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korimbet.App

// A flat card: surface colour, 8-pixel corners, a 1-pixel border.
Pane {
    padding: 16
    Material.elevation: 0

    background: Rectangle {
        color: Theme.surface
        radius: Theme.radius
        border.width: Theme.cardBorderWidth
        border.color: Theme.cardBorder
    }
}
