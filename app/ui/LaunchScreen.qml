import QtQuick
import QtQuick.Controls
import Korimbet.App

// Shown until the application is ready: a small progress ring in the middle.
Page {
    objectName: "launch_screen"

    ProgressRing {
        objectName: "launch_progress_indicator"
        anchors.centerIn: parent
        width: 32
        height: 32
        strokeWidth: 3
        color: Theme.primary
    }
}
