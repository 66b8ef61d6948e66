import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korimbet.App

// The backend knows guests with the captured contact: the operator picks
// the right one.
BottomSheet {
    id: sheet

    required property GuestMatchChooserModel model

    objectName: "guest_match_chooser"

    Label {
        text: "Confirm guest match"
        font.weight: Font.Bold
        font.pixelSize: 20 * Theme.textScale
        color: Theme.onSurface
    }

    Label {
        Layout.fillWidth: true
        text: "These contacts match an existing guest. Choose the correct guest. Their saved details will stay unchanged."
        wrapMode: Text.Wrap
        color: Theme.onSurfaceVariant
    }

    Repeater {
        model: sheet.model.rows

        delegate: ItemDelegate {
            id: row

            required property var modelData
            required property int index
            readonly property bool selected: modelData.guestUuid === sheet.model.selectedId

            objectName: "guest_match_row_" + index
            Layout.fillWidth: true
            highlighted: selected
            leftPadding: 8
            rightPadding: 8
            onClicked: sheet.model.select(index)

            contentItem: RowLayout {
                spacing: 12

                Icon {
                    name: row.selected ? "radio_button_checked" : "radio_button_unchecked"
                    color: row.selected ? Theme.primary : Theme.onSurfaceVariant
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2

                    Label {
                        Layout.fillWidth: true
                        text: row.modelData.title
                        font.weight: Font.DemiBold
                        elide: Text.ElideRight
                        color: Theme.onSurface
                    }
                    Label {
                        visible: text !== ""
                        Layout.fillWidth: true
                        text: row.modelData.subtitle
                        wrapMode: Text.Wrap
                        color: Theme.onSurfaceVariant
                    }
                }
            }
        }
    }

    FilledButton {
        objectName: "guest_match_confirm"
        Layout.fillWidth: true
        Layout.topMargin: 4
        enabled: sheet.model.selectedId !== ""
        text: "Confirm guest"
        onClicked: sheet.model.confirm()
    }

    TextButton {
        objectName: "guest_match_cancel"
        Layout.fillWidth: true
        text: "Cancel"
        onClicked: sheet.model.finish()
    }
}
