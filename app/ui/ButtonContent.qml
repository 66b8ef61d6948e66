import QtQuick
import QtQuick.Controls
import Korimbet.App

// A button's icon and label, centred; while `busy` the busy spinner takes the
// icon's place.
Item {
    id: content

    property string iconName
    property bool busy: false
    property string text
    property color color
    property font font

    implicitWidth: row.implicitWidth
    implicitHeight: Math.max(row.implicitHeight, 18)

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 8

        Item {
            anchors.verticalCenter: parent.verticalCenter
            width: 18
            height: 18
            visible: content.iconName !== "" || content.busy

            Icon {
                anchors.centerIn: parent
                name: content.iconName
                size: 18
                color: content.color
                visible: !content.busy
            }
            AsyncActionIndicator {
                anchors.fill: parent
                color: content.color
                visible: content.busy
            }
        }

        Label {
            anchors.verticalCenter: parent.verticalCenter
            text: content.text
            font: content.font
            color: content.color
            elide: Text.ElideRight
        }
    }
}
