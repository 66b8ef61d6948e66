import QtQuick
import QtQuick.Controls
import Korimbet.App

// The tooltip of a button: shown while the pointer rests on it, gone once the
// button is pressed (so it never covers what the press opened) until the
// pointer has left.
ToolTip {
    id: tip

    // A button: its hover and its presses drive the tip.
    required property Item control
    property bool dismissed: false

    objectName: control.objectName !== "" ? control.objectName + "_tooltip" : ""
    parent: control
    delay: 600
    visible: control.hovered && !dismissed && text !== ""

    Connections {
        target: tip.control
        function onPressed() { tip.dismissed = true }
        function onHoveredChanged() {
            if (!tip.control.hovered)
                tip.dismissed = false
        }
    }
}
