import QtQuick
import QtQuick.Controls
import Korimbet.App

// A text field filled with the surface colour in an outlined, 8-pixel-round
// border: the outline-variant colour, or 2 pixels of brand orange with focus;
// the error colour while `error` is set. An optional icon leads. A `label`
// names the field for screen readers and, once text is typed over the
// placeholder, floats as a caption on the top border.
TextField {
    id: field

    property string iconName
    property bool error: false
    property string label

    implicitHeight: 48
    topInset: 0
    bottomInset: 0
    topPadding: 12
    bottomPadding: 12
    leftPadding: iconName !== "" ? 44 : 14
    rightPadding: 14
    color: Theme.onSurface
    placeholderTextColor: Theme.onSurfaceVariant
    selectionColor: Qt.alpha(Theme.accent, 0.35)
    selectedTextColor: Theme.onSurface
    verticalAlignment: TextInput.AlignVCenter
    Accessible.name: label !== "" ? label : placeholderText

    background: Rectangle {
        radius: Theme.radius
        color: Theme.surface
        border.width: field.activeFocus ? Theme.focusBorderWidth : 1
        border.color: field.error ? Theme.error
                    : field.activeFocus ? Theme.accent
                    : field.enabled ? Theme.outlineVariant : Qt.alpha(Theme.onSurface, 0.12)

        Icon {
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            visible: field.iconName !== ""
            name: field.iconName
            size: 20
            color: field.error ? Theme.error : Theme.onSurfaceVariant
        }
        Label {
            objectName: field.objectName !== "" ? field.objectName + "_label" : ""
            x: 10
            y: -Math.round(height / 2)
            visible: field.label !== "" && field.text !== ""
            leftPadding: 4
            rightPadding: 4
            text: field.label
            font.pixelSize: Math.round(11 * Theme.textScale)
            font.weight: Font.Medium
            color: field.error ? Theme.error : Theme.onSurfaceVariant
            background: Rectangle { color: Theme.surface }
            Accessible.ignored: true
        }
        FocusRing { control: field }
    }
}
