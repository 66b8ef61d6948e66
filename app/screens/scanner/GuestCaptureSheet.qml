import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korimbet.App

// The guest's name and contact for an unassigned ticket being admitted.
BottomSheet {
    id: sheet

    required property GuestCaptureSheetModel model

    objectName: "guest_capture_sheet"

    onOpened: nameField.forceActiveFocus()

    Label {
        objectName: "guest_capture_title"
        text: "Guest details"
        font.weight: Font.Bold
        font.pixelSize: 20 * Theme.textScale
        color: Theme.onSurface
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2

        Label {
            objectName: "guest_capture_ticket"
            Layout.fillWidth: true
            text: sheet.model.ticketName
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
            color: Theme.onSurface
        }
        Label {
            objectName: "guest_capture_note"
            visible: sheet.model.note !== ""
            Layout.fillWidth: true
            text: sheet.model.note
            wrapMode: Text.Wrap
            color: Theme.onSurfaceVariant
        }
    }

    Label {
        objectName: "guest_capture_instruction"
        Layout.fillWidth: true
        text: sheet.model.instruction
        wrapMode: Text.Wrap
        color: Theme.onSurfaceVariant
    }

    Label {
        Layout.topMargin: 4
        text: "Full name"
        font.pixelSize: 12 * Theme.textScale
        font.weight: Font.DemiBold
        color: Theme.onSurfaceVariant
    }

    AppTextField {
        id: nameField
        objectName: "guest_capture_full_name"
        Layout.fillWidth: true
        iconName: "person"
        placeholderText: "Full name"
        text: sheet.model.fullName
        error: sheet.model.errorField === "fullName"
        onTextEdited: sheet.model.fullName = text
        onAccepted: emailField.forceActiveFocus()
    }
    FieldError { field: "fullName" }

    Label {
        Layout.topMargin: 4
        text: "Email address"
        font.pixelSize: 12 * Theme.textScale
        font.weight: Font.DemiBold
        color: Theme.onSurfaceVariant
    }

    AppTextField {
        id: emailField
        objectName: "guest_capture_email"
        Layout.fillWidth: true
        iconName: "mail"
        placeholderText: "Email address"
        text: sheet.model.email
        inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
        error: sheet.model.errorField === "email"
        onTextEdited: sheet.model.email = text
        onAccepted: countryBox.forceActiveFocus()
    }
    FieldError { field: "email" }

    Label {
        Layout.topMargin: 4
        text: "WhatsApp number"
        font.pixelSize: 12 * Theme.textScale
        font.weight: Font.DemiBold
        color: Theme.onSurfaceVariant
    }

    ComboBox {
        id: countryBox
        objectName: "guest_capture_country"
        Layout.fillWidth: true
        model: sheet.model.countries
        textRole: "label"
        valueRole: "code"
        currentIndex: sheet.model.countryIndex
        onActivated: index => sheet.model.countryIndex = index
        implicitHeight: 48
        topInset: 0
        bottomInset: 0
        leftPadding: 14

        background: Rectangle {
            radius: Theme.radius
            color: Theme.surface
            border.width: countryBox.activeFocus ? Theme.focusBorderWidth : 1
            border.color: countryBox.activeFocus ? Theme.accent : Theme.outlineVariant
        }
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 4

        AppTextField {
            objectName: "guest_capture_whatsapp"
            Layout.fillWidth: true
            iconName: "phone"
            placeholderText: "WhatsApp number"
            text: sheet.model.whatsappPhone
            inputMethodHints: Qt.ImhDialableCharactersOnly
            error: sheet.model.errorField === "whatsappPhone"
            onTextEdited: sheet.model.whatsappPhone = text
            onAccepted: sheet.model.checkIn()
        }
        FieldError { field: "whatsappPhone" }
        Label {
            Layout.fillWidth: true
            text: "Use + and the country code for another country."
            wrapMode: Text.Wrap
            font.pixelSize: 12 * Theme.textScale
            color: Theme.onSurfaceVariant
        }
    }

    // The validation's message, under the field it is about.
    component FieldError: Label {
        required property string field
        objectName: "guest_capture_error"
        visible: sheet.model.errorField === field
        Layout.fillWidth: true
        text: visible ? sheet.model.error : ""
        wrapMode: Text.Wrap
        color: Theme.error
        font.pixelSize: 12 * Theme.textScale
    }

    FilledButton {
        objectName: "guest_capture_check_in"
        Layout.fillWidth: true
        Layout.topMargin: 4
        enabled: !sheet.model.submitting
        iconName: "how_to_reg"
        text: "Check in"
        onClicked: sheet.model.checkIn()
    }

    OutlinedButton {
        objectName: "guest_capture_skip"
        visible: sheet.model.canSkip
        Layout.fillWidth: true
        enabled: !sheet.model.submitting
        text: "Skip and check in"
        onClicked: sheet.model.skip()
    }

    TextButton {
        objectName: "guest_capture_cancel"
        Layout.fillWidth: true
        text: "Cancel"
        onClicked: sheet.model.finish()
    }
}
