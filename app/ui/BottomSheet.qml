import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korimbet.App

// A modal sheet rising from the bottom edge, at most `maxWidth` wide, with
// rounded top corners and a drag handle. Escape or a press outside is a back
// request, which the route's model may refuse. Its content is laid out in a
// column that scrolls when the window is too low for it.
Popup {
    id: sheet

    required property Route route
    property int maxWidth: 520
    property bool animateClose: true
    // 0 below the bottom edge, 1 fully up.
    property real reveal: 1
    default property alias content: body.data

    modal: true
    focus: true
    closePolicy: route.popAllowed ? (Popup.CloseOnEscape | Popup.CloseOnPressOutside) : Popup.NoAutoClose
    width: parent ? Math.min(maxWidth, parent.width) : maxWidth
    height: parent ? Math.min(implicitHeight, parent.height - 48) : implicitHeight
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? parent.height - height * reveal : 0
    leftPadding: 24
    rightPadding: 24
    topPadding: 12
    bottomPadding: 24

    Overlay.modal: Scrim {}

    background: Rectangle {
        color: Theme.surface
        radius: 24

        // Square bottom corners: the sheet stands on the window's edge.
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 24
            color: parent.color
        }
    }

    contentItem: ColumnLayout {
        spacing: 0

        Rectangle {
            objectName: "sheet_drag_handle"
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 16
            implicitWidth: 32
            implicitHeight: 4
            radius: 2
            color: Theme.onSurfaceVariant
            opacity: 0.4
        }

        // Content taller than the window scrolls.
        Flickable {
            id: scroller
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: body.implicitHeight
            contentWidth: width
            contentHeight: body.implicitHeight
            clip: contentHeight > height
            interactive: contentHeight > height
            boundsBehavior: Flickable.StopAtBounds
            ScrollIndicator.vertical: ScrollIndicator {}

            ColumnLayout {
                id: body
                width: scroller.width
                spacing: 12
            }
        }
    }

    enter: Transition {
        NumberAnimation {
            property: "reveal"
            from: 0
            to: 1
            duration: Theme.reducedMotion ? 0 : 250
            easing.type: Easing.OutCubic
        }
    }
    exit: Transition {
        enabled: sheet.animateClose
        NumberAnimation {
            property: "reveal"
            from: 1
            to: 0
            duration: Theme.reducedMotion ? 0 : 200
            easing.type: Easing.InCubic
        }
    }
}
