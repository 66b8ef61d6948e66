import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korimbet.App

// A page for view tests whose buttons move down as the pointer reaches
// them, as a page does when a banner comes in above its controls: one at
// once, the other when its column lays it out again.
Page {
    id: page

    required property QtObject model
    required property Route route
    property bool bannerShown: false

    objectName: "shifting_page"

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 16
        spacing: 12

        Rectangle {
            objectName: "shifting_banner"
            Layout.fillWidth: true
            implicitHeight: 64
            visible: page.bannerShown
            color: Theme.errorContainer
        }
        FilledButton {
            objectName: "shifting_layout_button"
            text: "Refresh"
            onClicked: page.model.refresh()
            HoverHandler { onHoveredChanged: if (hovered) page.bannerShown = true }
        }
    }
    FilledButton {
        objectName: "shifting_button"
        x: 16
        y: page.bannerShown ? 276 : 200
        text: "Refresh"
        onClicked: page.model.refresh()
        HoverHandler { onHoveredChanged: if (hovered) page.bannerShown = true }
    }
}
