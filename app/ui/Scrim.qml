import QtQuick
import Korimbet.App

// The shade over the window behind a modal sheet or dialog; fades with it.
Rectangle {
    color: Qt.rgba(0, 0, 0, 0.54)
    Behavior on opacity {
        NumberAnimation { duration: Theme.reducedMotion ? 0 : 150 }
    }
}
