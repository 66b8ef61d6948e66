import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korimbet.App

// Holds the place of a screen that is not built yet: its title, a line that
// says so, and at most one button.
Page {
    id: page

    required property PlaceholderPageModel model
    required property Route route

    objectName: "placeholder_page"

    header: AppBar {
        title: page.model.title
        route: page.model.showsBack ? page.route : null
    }

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 520)
        spacing: 24

        Label {
            objectName: "placeholder_message"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: page.model.message
            color: Theme.onSurfaceVariant
        }
        OutlinedButton {
            objectName: page.model.actionKey
            Layout.alignment: Qt.AlignHCenter
            visible: page.model.actionLabel !== ""
            text: page.model.actionLabel
            onClicked: page.model.runAction()
        }
    }
}
