import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korimbet.App

// What the product is, with its version and build.
BottomSheet {
    id: sheet

    required property AboutSheetModel model

    objectName: "about_sheet"
    maxWidth: 560

    RowLayout {
        Layout.fillWidth: true

        Item { implicitWidth: 40 }
        Item { Layout.fillWidth: true }
        RowLayout {
            objectName: "about_brand_lockup"
            spacing: 12
            Accessible.role: Accessible.Heading
            Accessible.name: "Korimbet Raruze"

            KorimbetLogo { height: 28 }
            Rectangle { implicitWidth: 1; implicitHeight: 24; color: Theme.cardBorder }
            Label {
                text: "Raruze"
                font.bold: true
                font.pixelSize: Math.round(18 * Theme.textScale)
                Accessible.ignored: true
            }
        }
        Item { Layout.fillWidth: true }
        AppIconButton {
            objectName: "close_about_app"
            iconName: "close"
            tooltip: "Close"
            onClicked: sheet.model.finish()
        }
    }

    Label {
        objectName: "about_description"
        Layout.alignment: Qt.AlignHCenter
        Layout.maximumWidth: 460
        Layout.fillWidth: true
        Layout.topMargin: 8
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: "Fast, reliable guest check-in for Korimbet events—even when internet access is limited."
    }

    Label {
        objectName: "about_metadata"
        Layout.fillWidth: true
        Layout.topMargin: 8
        horizontalAlignment: Text.AlignHCenter
        color: Theme.onSurfaceVariant
        font.pixelSize: Math.round(12 * Theme.textScale)
        font.letterSpacing: 1.2
        text: sheet.model.buildCode
        Accessible.name: "App build code " + text
    }
}
