import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korimbet.App

// The bar at the bottom of the scanner page: attendance metrics, the server
// attendance line and the session chips. A tap opens "Attendance details".
Pane {
    id: bar

    required property QtObject model
    property bool screenLight: false
    readonly property color foreground: screenLight ? "#000000" : Theme.onSurface
    readonly property real available: availableWidth
    readonly property int perRow: Theme.textScale > 1.3 || available < 360 ? 2 : 4
    readonly property real metricWidth: (available - (perRow * 6 - 6)) / perRow
    // Read once per change. The rows are made per entry, not per change:
    // every read changes a count, and only the rows' texts follow it.
    readonly property var metrics: model.metrics
    readonly property var chips: model.chips

    objectName: "scanner_status_bar"
    padding: 12
    Material.elevation: 8
    implicitHeight: Math.min(content.implicitHeight + topPadding + bottomPadding,
                             (Window.window ? Window.window.height : 760) * 0.35)

    // Reached by Tab like a button: Enter or Space opens the details.
    focusPolicy: Qt.TabFocus
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            bar.model.openDetails()
            event.accepted = true
        }
    }

    background: Rectangle {
        color: bar.screenLight ? "#FFFFFF" : Theme.surface

        FocusRing { control: bar; offset: -3 }
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            height: 1
            color: bar.screenLight ? Qt.alpha("#000000", 0.12) : Theme.outlineVariant
        }
    }

    Accessible.role: Accessible.Button
    Accessible.name: "Attendance details"

    // A tap anywhere on the bar; the content under it only shows. On the
    // "Needs attention" chip, while it counts scans, it opens their list.
    MouseArea {
        anchors.fill: parent
        z: 1
        onClicked: (mouse) => {
            for (let i = 0; i < chipRepeater.count; ++i) {
                const chip = chipRepeater.itemAt(i)
                if (chip && chip.entry.action === "attention" && chip.contains(mapToItem(chip, mouse.x, mouse.y))) {
                    bar.model.openAttention()
                    return
                }
            }
            bar.model.openDetails()
        }
    }

    Flickable {
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.implicitHeight
        clip: contentHeight > height
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: content
            width: parent.width
            spacing: 8

            Flow {
                Layout.fillWidth: true
                spacing: 6

                Repeater {
                    model: bar.metrics.length
                    delegate: ColumnLayout {
                        id: metric
                        required property int index
                        // Empty for a moment while the list shrinks.
                        readonly property var entry: bar.metrics[index] || ({ label: "", value: "" })
                        objectName: "status_metric_" + index
                        width: bar.metricWidth
                        spacing: 0
                        Label {
                            objectName: "status_metric_value_" + parent.index
                            Layout.fillWidth: true
                            text: metric.entry.value
                            horizontalAlignment: Text.AlignHCenter
                            font.weight: Font.ExtraBold
                            font.pixelSize: Math.round(20 * Theme.textScale)
                            color: bar.foreground
                        }
                        Label {
                            Layout.fillWidth: true
                            text: metric.entry.label
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                            maximumLineCount: 4
                            font.pixelSize: Math.round(12 * Theme.textScale)
                            color: Qt.alpha(bar.foreground, 0.72)
                        }
                    }
                }
            }

            GridLayout {
                Layout.fillWidth: true
                columns: Theme.textScale > 1.3 ? 1 : 3
                columnSpacing: 6
                rowSpacing: 2

                Label {
                    objectName: "server_attendance_line"
                    Layout.fillWidth: true
                    text: bar.model.serverAttendance
                    maximumLineCount: 2
                    wrapMode: Text.Wrap
                    elide: Text.ElideRight
                    font.pixelSize: Math.round(11 * Theme.textScale)
                    color: Qt.alpha(bar.foreground, 0.72)
                }
                Label {
                    text: "Tap for details"
                    font.pixelSize: Math.round(11 * Theme.textScale)
                    color: Qt.alpha(bar.foreground, 0.72)
                }
                Icon {
                    visible: Theme.textScale <= 1.3
                    name: "expand_less"
                    size: 16
                    color: Qt.alpha(bar.foreground, 0.72)
                }
            }

            Flow {
                Layout.fillWidth: true
                spacing: 5

                Repeater {
                    id: chipRepeater
                    model: bar.chips.length
                    delegate: Rectangle {
                        id: chip
                        required property int index
                        readonly property var entry: bar.chips[index] || ({ label: "", value: "", highlighted: false, action: "" })
                        objectName: "status_chip_" + index
                        radius: 8
                        implicitWidth: chipText.implicitWidth + 16
                        implicitHeight: chipText.implicitHeight + 8
                        width: Math.min(implicitWidth, bar.available)
                        height: implicitHeight
                        color: chip.entry.highlighted ? Theme.errorContainer
                             : (bar.screenLight ? Qt.alpha("#000000", 0.06) : Theme.surfaceContainer)
                        Label {
                            id: chipText
                            anchors.centerIn: parent
                            width: Math.min(implicitWidth, bar.available - 16)
                            elide: Text.ElideRight
                            text: chip.entry.label + " " + chip.entry.value
                            font.pixelSize: Math.round(12 * Theme.textScale)
                            font.weight: chip.entry.highlighted ? Font.Bold : Font.Medium
                            color: chip.entry.highlighted ? Theme.onErrorContainer : bar.foreground
                        }
                    }
                }
            }
        }
    }
}
