import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korimbet.App

// A sheet for view tests: a title, a line and a button that answers true.
BottomSheet {
    id: sheet

    required property QtObject model

    objectName: "test_sheet"

    Label {
        text: "Enter your OTP"
        font.bold: true
        font.pixelSize: 18
    }
    Label {
        Layout.fillWidth: true
        text: "We sent an OTP to ada@example.com."
        wrapMode: Text.Wrap
    }
    AppTextField {
        objectName: "test_sheet_field"
        Layout.fillWidth: true
        iconName: "lock_open"
        placeholderText: "OTP"
    }
    FilledButton {
        objectName: "test_sheet_verify_button"
        Layout.fillWidth: true
        text: "Verify and continue"
        iconName: "login"
        onClicked: sheet.model.finish(true)
    }
}
