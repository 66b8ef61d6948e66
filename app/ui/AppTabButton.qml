import QtQuick
import QtQuick.Controls
import Korimbet.App

// A tab with its icon: the label in the brand orange when selected, muted
// otherwise (or in `foreground` when given), and the focus ring.
TabButton {
    id: tab

    property string iconName
    property color foreground: checked ? Theme.accent : Theme.onSurfaceVariant

    contentItem: ButtonContent {
        iconName: tab.iconName
        text: tab.text
        font: tab.font
        color: tab.foreground
    }

    FocusRing { control: tab; offset: -2 }
}
