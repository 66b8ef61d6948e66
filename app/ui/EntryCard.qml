import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korimbet.App

// A card that is one tappable entry: a leading icon, a bold title and a
// muted line under it, and a chevron.
ItemDelegate {
    id: entry

    property string iconName
    property string subtitle

    padding: 16
    background: Rectangle {
        radius: Theme.radius
        color: entry.down ? Qt.alpha(Theme.onSurface, 0.08)
             : entry.hovered ? Qt.alpha(Theme.onSurface, 0.04)
             : Theme.surface
        border.width: Theme.cardBorderWidth
        border.color: Theme.cardBorder
    }
    Accessible.name: text

    contentItem: RowLayout {
        spacing: 16
        opacity: entry.enabled ? 1 : 0.45

        Icon {
            name: entry.iconName
            color: Theme.primary
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: entry.text
                font.bold: true
                elide: Text.ElideRight
            }
            Label {
                Layout.fillWidth: true
                text: entry.subtitle
                color: Theme.onSurfaceVariant
                wrapMode: Text.Wrap
            }
        }
        Icon {
            name: "chevron_right"
            color: Theme.onSurfaceVariant
        }
    }
}
