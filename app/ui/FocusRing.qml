import QtQuick
import Korimbet.App

// The ring around a control that has keyboard focus (Tab, or focus handed on
// by a key); a click gives no ring. Put it inside the control's background.
Rectangle {
    // A control or a text field: both say why they have the focus.
    required property Item control
    // How far outside the control the ring lies.
    property real offset: 3

    objectName: control.objectName !== "" ? control.objectName + "_focus_ring" : ""
    anchors.fill: parent
    anchors.margins: -offset
    radius: (parent && parent.radius !== undefined ? parent.radius : 0) + offset
    color: "transparent"
    border.width: 2
    border.color: Theme.onSurface
    visible: control.activeFocus && control.enabled
             && (control.focusReason === Qt.TabFocusReason || control.focusReason === Qt.BacktabFocusReason
                 || control.focusReason === Qt.ShortcutFocusReason)
}
