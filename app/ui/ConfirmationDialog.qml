import QtQuick
import QtQuick.Controls
import Korimbet.App

// A question answered yes or no; closing it any other way answers no.
AppDialog {
    id: dialog

    required property ConfirmationDialogModel model

    objectName: "confirmation_dialog"
    title: model.title
    // Wide enough for the text on one line, between 280 and 560 and inside
    // the window.
    width: Math.max(280, Math.min(560, textWidth.advanceWidth + leftPadding + rightPadding,
                                  Overlay.overlay ? Overlay.overlay.width - 48 : 560))

    TextMetrics {
        id: textWidth
        font: message.font
        text: dialog.model.widestText
    }

    contentItem: Column {
        spacing: 0

        Label {
            id: message
            objectName: "dialog_text"
            visible: dialog.model.lines.length === 0
            width: parent.width
            text: dialog.model.text
            wrapMode: Text.Wrap
            color: Theme.onSurfaceVariant
        }
        Repeater {
            model: dialog.model.lines

            Label {
                required property var modelData
                required property int index
                objectName: "dialog_line_" + index
                width: parent.width
                topPadding: modelData.gapBefore
                text: modelData.text
                wrapMode: Text.Wrap
                color: modelData.heading ? Theme.onSurface : Theme.onSurfaceVariant
                font.pixelSize: modelData.heading ? Math.round(18 * Theme.textScale) : message.font.pixelSize
                font.weight: modelData.heading ? Font.DemiBold : Font.Normal
            }
        }
    }

    footer: Item {
        implicitHeight: answers.implicitHeight + 16

        Row {
            id: answers
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.top: parent.top
            spacing: 8

            TextButton {
                objectName: "dialog_cancel_button"
                visible: dialog.model.hasCancel
                text: dialog.model.cancelLabel
                onClicked: dialog.model.answer(false)
            }
            TextButton {
                objectName: "dialog_confirm_button"
                text: dialog.model.confirmLabel
                color: dialog.model.destructive ? Theme.error : Theme.primary
                onClicked: dialog.model.answer(true)
            }
        }
    }
}
