import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korimbet.App

// The passcode sheet: where the passcode went, the passcode field, verify
// and resend. It closes without an animation.
BottomSheet {
    id: sheet

    required property TokenVerificationSheetModel model

    objectName: "token_sheet"
    animateClose: false

    onOpened: passcodeField.forceActiveFocus()

    Connections {
        target: sheet.model
        function onFocusPasscode() { passcodeField.forceActiveFocus() }
        function onChanged() {
            if (passcodeField.text !== sheet.model.passcode)
                passcodeField.text = sheet.model.passcode
        }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8

        Label {
            Layout.fillWidth: true
            text: "Enter your OTP"
            font.pixelSize: Math.round(18 * Theme.textScale)
            font.weight: Font.Bold
        }
        AppIconButton {
            objectName: "close_token_sheet_button"
            iconName: "close"
            tooltip: "Close OTP verification"
            enabled: sheet.model.idle
            onClicked: sheet.model.close()
        }
    }

    Label {
        objectName: "token_sheet_intro"
        Layout.fillWidth: true
        text: sheet.model.intro
        wrapMode: Text.Wrap
        color: Theme.onSurfaceVariant
    }

    ColumnLayout {
        Layout.fillWidth: true
        Layout.topMargin: 4
        spacing: 6

        Label {
            text: sheet.model.demoMode ? "OTP (anything works)" : "OTP"
            font.pixelSize: Math.round(13 * Theme.textScale)
            font.weight: Font.Medium
            color: passcodeField.activeFocus && !passcodeField.error ? Theme.accent : Theme.onSurfaceVariant
        }
        AppTextField {
            id: passcodeField
            objectName: "token_field"
            Layout.fillWidth: true
            iconName: "lock_open"
            text: sheet.model.passcode
            enabled: sheet.model.idle
            error: sheet.model.fieldError !== ""
            inputMethodHints: Qt.ImhNoPredictiveText
            onTextEdited: sheet.model.setPasscode(text)
            onAccepted: {
                if (sheet.model.idle)
                    sheet.model.verify()
            }
        }
        Label {
            objectName: "token_field_error"
            Layout.fillWidth: true
            visible: sheet.model.fieldError !== ""
            text: sheet.model.fieldError
            wrapMode: Text.Wrap
            color: Theme.error
            font.pixelSize: Math.round(12 * Theme.textScale)
        }
    }

    FilledButton {
        objectName: "verify_token_button"
        Layout.fillWidth: true
        Layout.topMargin: 4
        text: "Verify and continue"
        iconName: "login"
        busy: sheet.model.verifying
        enabled: sheet.model.idle
        onClicked: sheet.model.verify()
    }
    TextButton {
        objectName: "sheet_resend_token_button"
        Layout.alignment: Qt.AlignHCenter
        text: "Resend OTP"
        iconName: "refresh"
        busy: sheet.model.resending
        enabled: sheet.model.idle
        onClicked: sheet.model.resend()
    }
    Label {
        objectName: "token_sheet_status"
        Layout.fillWidth: true
        visible: sheet.model.statusMessage !== ""
        text: sheet.model.statusMessage
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        color: sheet.model.statusIsError ? Theme.error : Theme.primary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
