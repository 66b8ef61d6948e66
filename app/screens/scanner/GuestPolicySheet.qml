import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korimbet.App

// Whether guest details are collected when an unassigned ticket is admitted.
BottomSheet {
    id: sheet

    required property GuestPolicySheetModel model
    readonly property bool choosable: sheet.model.canManage && !sheet.model.loading && !sheet.model.saving

    objectName: "guest_policy_sheet"

    Label {
        objectName: "guest_policy_title"
        Layout.fillWidth: true
        text: "Guest details for unassigned tickets"
        font.weight: Font.Bold
        font.pixelSize: 20 * Theme.textScale
        wrapMode: Text.Wrap
        color: Theme.onSurface
    }

    AsyncActionIndicator {
        objectName: "guest_policy_progress"
        visible: sheet.model.loading
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 4
        Layout.bottomMargin: 4
    }

    Repeater {
        model: sheet.model.options

        delegate: ItemDelegate {
            id: option

            required property var modelData
            readonly property bool selected: modelData.mode === sheet.model.selected

            objectName: "guest_policy_option_" + modelData.mode
            Layout.fillWidth: true
            enabled: sheet.choosable
            highlighted: selected && enabled
            leftPadding: 8
            rightPadding: 8
            onClicked: sheet.model.choose(modelData.mode)

            contentItem: RowLayout {
                spacing: 12

                Icon {
                    name: option.selected ? "radio_button_checked" : "radio_button_unchecked"
                    color: !option.enabled ? Qt.alpha(Theme.onSurface, 0.38)
                         : option.selected ? Theme.primary : Theme.onSurfaceVariant
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2

                    Label {
                        Layout.fillWidth: true
                        text: option.modelData.title
                        font.weight: Font.DemiBold
                        elide: Text.ElideRight
                        color: option.enabled ? Theme.onSurface : Qt.alpha(Theme.onSurface, 0.6)
                    }
                    Label {
                        Layout.fillWidth: true
                        text: option.modelData.description
                        wrapMode: Text.Wrap
                        font.pixelSize: 13 * Theme.textScale
                        color: option.enabled ? Theme.onSurfaceVariant : Qt.alpha(Theme.onSurface, 0.5)
                    }
                }
            }
        }
    }

    Label {
        objectName: "guest_policy_locked"
        visible: sheet.model.locked
        Layout.fillWidth: true
        text: "Only the event owner and active cohosts can change this setting online."
        wrapMode: Text.Wrap
        color: Theme.onSurfaceVariant
    }

    Label {
        objectName: "guest_policy_error"
        visible: sheet.model.error !== ""
        Layout.fillWidth: true
        text: sheet.model.error
        wrapMode: Text.Wrap
        color: Theme.error
    }

    FilledButton {
        objectName: "guest_policy_save"
        visible: sheet.model.canManage
        Layout.fillWidth: true
        Layout.topMargin: 4
        enabled: !sheet.model.saving && !sheet.model.loading
        busy: sheet.model.saving
        text: sheet.model.saving ? "" : "Save"
        onClicked: sheet.model.save()
    }

    TextButton {
        objectName: "guest_policy_close"
        Layout.fillWidth: true
        enabled: !sheet.model.saving
        text: "Close"
        onClicked: sheet.model.close()
    }
}
