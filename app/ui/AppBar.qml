import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korimbet.App

// A flat app bar with a title at the start. Given its page's route, a back
// button leads and asks the route to close (which the route may refuse).
// Action buttons go after the title.
ToolBar {
    id: bar

    property string title
    property Route route: null
    // Title and back button; a page drawn in fixed colours sets its own.
    property color foreground: Theme.appBarForeground
    default property alias actions: actionRow.data

    implicitHeight: 56
    Material.elevation: 0
    Material.foreground: foreground

    background: Rectangle {
        color: Theme.appBarBackground
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: bar.route ? 4 : 16
        anchors.rightMargin: 4
        spacing: 4

        AppIconButton {
            objectName: "back_button"
            visible: bar.route !== null
            iconName: "arrow_back"
            tooltip: "Back"
            color: bar.foreground
            onClicked: bar.route.requestPop()
        }

        Label {
            Layout.fillWidth: true
            text: bar.title
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignLeft
            color: bar.foreground
            font.pixelSize: Math.round(20 * Theme.textScale)
            font.weight: Font.DemiBold
        }

        Row {
            id: actionRow
            spacing: 0
        }
    }
}
