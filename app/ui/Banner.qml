import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korimbet.App

// A strip of text with an icon that tells the operator of a state of the
// page, in the colours given; read out as an alert.
Rectangle {
    id: banner
    property string iconName
    property string text
    property color fill
    property color foreground
    Layout.fillWidth: true
    implicitHeight: bannerRow.implicitHeight + 24
    radius: Theme.radius
    color: fill
    Accessible.role: Accessible.AlertMessage
    Accessible.name: text
    RowLayout {
        id: bannerRow
        anchors.fill: parent
        anchors.margins: 12
        spacing: 12
        Icon { name: banner.iconName; color: banner.foreground }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: banner.text
            color: banner.foreground
        }
    }
}
