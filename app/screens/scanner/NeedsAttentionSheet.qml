import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korimbet.App

// "Needs attention": the scans the status bar's chip counts, newest first,
// each with why it needs attention.
BottomSheet {
    id: sheet

    required property QtObject model

    objectName: "needs_attention_sheet"

    Label {
        Layout.fillWidth: true
        text: "Needs attention"
        font.pixelSize: Math.round(20 * Theme.textScale)
        font.weight: Font.DemiBold
    }

    Label {
        objectName: "needs_attention_summary"
        Layout.fillWidth: true
        Layout.topMargin: 4
        Layout.bottomMargin: 4
        text: sheet.model.summary
        wrapMode: Text.Wrap
        color: Theme.onSurfaceVariant
    }

    Repeater {
        model: sheet.model.scans
        delegate: ColumnLayout {
            id: row
            required property var modelData
            required property int index
            objectName: "needs_attention_row_" + index
            Layout.fillWidth: true
            Layout.topMargin: 8
            spacing: 2

            Label {
                Layout.fillWidth: true
                text: row.modelData.title
                font.weight: Font.DemiBold
                elide: Text.ElideRight
                color: Theme.onSurface
            }
            Label {
                Layout.fillWidth: true
                text: row.modelData.detail
                elide: Text.ElideRight
                font.pixelSize: Math.round(13 * Theme.textScale)
                color: Theme.onSurfaceVariant
            }
            Label {
                objectName: "needs_attention_reason_" + row.index
                Layout.fillWidth: true
                text: row.modelData.reason
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(13 * Theme.textScale)
                color: Theme.error
            }
            Rectangle {
                Layout.fillWidth: true
                Layout.topMargin: 6
                implicitHeight: 1
                color: Theme.outlineVariant
                visible: row.index < sheet.model.scans.length - 1
            }
        }
    }

    TextButton {
        objectName: "needs_attention_close"
        Layout.fillWidth: true
        Layout.topMargin: 8
        text: "Close"
        onClicked: sheet.model.finish()
    }
}
