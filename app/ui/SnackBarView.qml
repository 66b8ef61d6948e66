import QtQuick
import QtQuick.Controls
import Korimbet.App

// The snack bar of the root window: the host's message floating at the bottom.
Rectangle {
    id: bar

    required property SnackBarHost host
    // Room kept free under it, above the window's bottom edge.
    property real bottomClearance: 0

    objectName: "snack_bar"
    anchors.horizontalCenter: parent.horizontalCenter
    anchors.bottom: parent.bottom
    anchors.bottomMargin: 16 + bottomClearance
    width: Math.min(560, parent.width - 32)
    height: message.implicitHeight + 28
    radius: 4
    color: Theme.inverseSurface
    opacity: host.showing ? 1 : 0
    visible: opacity > 0
    Behavior on opacity {
        NumberAnimation { duration: Theme.reducedMotion ? 0 : 150 }
    }
    Accessible.role: Accessible.AlertMessage
    Accessible.name: host.text

    Label {
        id: message
        objectName: "snack_bar_text"
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        verticalAlignment: Text.AlignVCenter
        text: bar.host.text
        color: Theme.onInverseSurface
        wrapMode: Text.Wrap
    }
}
