import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korimbet.App

// The "Manual input" field and its send button; a refused ticket code stays
// in the field with the reason under it.
RowLayout {
    id: bar

    required property QtObject input

    spacing: 8

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 4

        AppTextField {
            id: field
            objectName: "manual_input_field"
            Layout.fillWidth: true
            iconName: "edit"
            placeholderText: "Manual input"
            error: bar.input.rejection !== ""
            text: bar.input.text
            onTextEdited: bar.input.text = text
            onAccepted: bar.input.submit()
            EnterKey.type: Qt.EnterKeyDone

            Connections {
                target: bar.input
                function onTextChanged() {
                    if (field.text !== bar.input.text)
                        field.text = bar.input.text
                }
            }
        }
        Label {
            objectName: "manual_input_rejection"
            Layout.fillWidth: true
            visible: bar.input.rejection !== ""
            text: bar.input.rejection
            color: Theme.error
            font.pixelSize: Math.round(12 * Theme.textScale)
            wrapMode: Text.Wrap
        }
    }

    RoundButton {
        id: send
        objectName: "manual_input_submit"
        Layout.alignment: Qt.AlignTop
        implicitWidth: 48
        implicitHeight: 48
        topInset: 0
        bottomInset: 0
        leftInset: 0
        rightInset: 0
        // Reached by Tab; a click leaves the keys in the field.
        focusPolicy: Qt.TabFocus
        Accessible.name: "Submit manual input"
        onClicked: bar.input.submit()

        background: Rectangle {
            radius: Theme.radius
            color: send.down ? Qt.darker(Theme.primary, 1.12) : Theme.primary

            FocusRing { control: send }
        }

        AppToolTip { control: send; text: "Submit manual input" }
        contentItem: Icon {
            name: "send"
            size: 20
            color: Theme.onPrimary
        }
    }
}
