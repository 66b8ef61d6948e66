import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korimbet.App

// Captured guest details that wait for an owner's confirmation; a row asks
// the backend again and then for the choice.
BottomSheet {
    id: sheet

    required property GuestCaptureReviewSheetModel model

    objectName: "guest_capture_review_sheet"

    Label {
        objectName: "guest_capture_review_title"
        Layout.fillWidth: true
        text: "Confirm guest matches"
        font.weight: Font.Bold
        font.pixelSize: 20 * Theme.textScale
        wrapMode: Text.Wrap
        color: Theme.onSurface
    }

    AsyncActionIndicator {
        objectName: "guest_capture_review_progress"
        visible: sheet.model.loading || sheet.model.busy
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 4
        Layout.bottomMargin: 4
    }

    Label {
        objectName: "guest_capture_review_empty"
        visible: sheet.model.empty
        Layout.fillWidth: true
        Layout.topMargin: 8
        Layout.bottomMargin: 8
        horizontalAlignment: Text.AlignHCenter
        text: "No guest matches need confirmation."
        wrapMode: Text.Wrap
        color: Theme.onSurfaceVariant
    }

    Repeater {
        model: sheet.model.rows

        delegate: ItemDelegate {
            id: row

            required property var modelData
            required property int index

            objectName: "guest_capture_review_row_" + index
            Layout.fillWidth: true
            enabled: !sheet.model.busy
            leftPadding: 4
            rightPadding: 4
            onClicked: sheet.model.review(index)

            contentItem: RowLayout {
                spacing: 12

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2

                    Label {
                        Layout.fillWidth: true
                        text: row.modelData.title
                        font.weight: Font.DemiBold
                        elide: Text.ElideRight
                        color: row.enabled ? Theme.onSurface : Qt.alpha(Theme.onSurface, 0.45)
                    }
                    Label {
                        Layout.fillWidth: true
                        text: row.modelData.subtitle
                        wrapMode: Text.Wrap
                        font.pixelSize: 13 * Theme.textScale
                        color: row.enabled ? Theme.onSurfaceVariant : Qt.alpha(Theme.onSurface, 0.38)
                    }
                }
                Icon {
                    name: "chevron_right"
                    color: row.enabled ? Theme.onSurfaceVariant : Qt.alpha(Theme.onSurface, 0.38)
                }
            }

            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                height: 1
                color: Theme.outlineVariant
                visible: row.index < sheet.model.rows.length - 1
            }
        }
    }

    Label {
        objectName: "guest_capture_review_error"
        visible: sheet.model.error !== ""
        Layout.fillWidth: true
        text: sheet.model.error
        wrapMode: Text.Wrap
        color: Theme.error
    }

    TextButton {
        objectName: "guest_capture_review_close"
        Layout.fillWidth: true
        Layout.topMargin: 4
        enabled: !sheet.model.busy
        text: "Close"
        onClicked: sheet.model.close()
    }
}
