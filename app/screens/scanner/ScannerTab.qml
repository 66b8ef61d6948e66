import QtQuick
import QtQuick.Controls
import Korimbet.App

// A tab of the scanner page with its icon; black labels in screen-light mode
// (54 % for the tab not selected).
AppTabButton {
    id: tab

    property bool screenLight: false

    foreground: screenLight ? Qt.alpha("#000000", checked ? 1 : 0.54)
                            : (checked ? Theme.accent : Theme.onSurfaceVariant)
    // Reached by Tab; a click leaves the keys where the page puts them.
    focusPolicy: Qt.TabFocus
}
