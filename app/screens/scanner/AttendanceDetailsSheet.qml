import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korimbet.App

// "Attendance details": the status bar's figures spelled out, with the
// session's role, host, scanner names, status and direct upload.
BottomSheet {
    id: sheet

    required property QtObject model

    objectName: "attendance_details_sheet"

    Label {
        Layout.fillWidth: true
        text: "Attendance details"
        font.pixelSize: Math.round(20 * Theme.textScale)
        font.weight: Font.DemiBold
    }

    Repeater {
        model: sheet.model.lines
        delegate: RowLayout {
            required property var modelData
            required property int index
            objectName: "detail_line_" + index
            Layout.fillWidth: true
            spacing: 12
            Label {
                Layout.preferredWidth: 145
                Layout.alignment: Qt.AlignTop
                text: modelData.label
                font.bold: true
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "detail_value_" + parent.index
                Layout.fillWidth: true
                text: modelData.value
                wrapMode: Text.Wrap
                color: Theme.onSurfaceVariant
            }
        }
    }
}
