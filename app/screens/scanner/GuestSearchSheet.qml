import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korimbet.App

// Finds a guest's ticket by name; a row that can be checked in closes the
// sheet with it.
BottomSheet {
    id: sheet

    required property GuestSearchSheetModel model

    objectName: "guest_search_sheet"
    height: parent ? Math.round(parent.height * 0.82) : implicitHeight

    onOpened: searchField.forceActiveFocus()

    AppTextField {
        id: searchField
        objectName: "guest_search_field"
        Layout.fillWidth: true
        iconName: "person_search"
        placeholderText: "Search guest name"
        text: sheet.model.query
        onTextEdited: sheet.model.query = text
        onAccepted: sheet.model.chooseOnlyMatch()
    }

    Label {
        objectName: "guest_search_hint"
        visible: sheet.model.body === "hint"
        Layout.fillWidth: true
        Layout.topMargin: 24
        horizontalAlignment: Text.AlignHCenter
        text: "Enter at least two letters."
        color: Theme.onSurfaceVariant
    }

    BusyIndicator {
        objectName: "guest_search_progress"
        visible: sheet.model.body === "progress"
        running: visible
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 24
    }

    TextButton {
        objectName: "guest_search_error_button"
        visible: sheet.model.body === "error"
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 24
        text: sheet.model.error
        color: Theme.error
        iconName: "refresh"
        onClicked: sheet.model.retry()
    }

    Label {
        objectName: "guest_search_empty"
        visible: sheet.model.body === "list" && sheet.model.rows.length === 0
        Layout.fillWidth: true
        Layout.topMargin: 24
        horizontalAlignment: Text.AlignHCenter
        text: "No guests found."
        color: Theme.onSurfaceVariant
    }

    // The rows scroll on their own, under the search field and above the
    // count and the buttons, which stay in place.
    Flickable {
        id: results
        objectName: "guest_search_results"
        visible: sheet.model.body === "list" && sheet.model.rows.length > 0
        Layout.fillWidth: true
        Layout.preferredHeight: Math.max(120, sheet.availableHeight - 20 - searchField.height
                                         - footer.implicitHeight - 2 * 12)
        clip: true
        contentWidth: width
        contentHeight: rowColumn.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        ScrollIndicator.vertical: ScrollIndicator {}

        Column {
            id: rowColumn
            width: results.width

            Repeater {
                model: sheet.model.rows

                delegate: ItemDelegate {
                    id: row

                    required property var modelData
                    required property int index

                    objectName: "guest_search_row_" + index
                    width: rowColumn.width
                    enabled: modelData.enabled
                    leftPadding: 4
                    rightPadding: 4
                    onClicked: sheet.model.choose(index)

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
                                color: row.modelData.enabled ? Theme.onSurface : Qt.alpha(Theme.onSurface, 0.45)
                            }
                            Label {
                                Layout.fillWidth: true
                                text: row.modelData.subtitle
                                wrapMode: Text.Wrap
                                font.pixelSize: 13 * Theme.textScale
                                color: row.modelData.enabled ? Theme.onSurfaceVariant : Qt.alpha(Theme.onSurface, 0.38)
                            }
                            Label {
                                objectName: "guest_search_reason_" + row.index
                                Layout.fillWidth: true
                                visible: text !== ""
                                text: row.modelData.reason
                                wrapMode: Text.Wrap
                                font.pixelSize: 13 * Theme.textScale
                                color: Theme.onSurfaceVariant
                            }
                        }
                        Icon {
                            visible: row.modelData.enabled
                            name: "chevron_right"
                            color: Theme.onSurfaceVariant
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
        }
    }

    ColumnLayout {
        id: footer
        Layout.fillWidth: true
        spacing: 8

        Label {
            objectName: "guest_search_count"
            visible: text !== ""
            Layout.fillWidth: true
            text: sheet.model.countText
            color: Theme.onSurfaceVariant
            font.pixelSize: 13 * Theme.textScale
        }

        TextButton {
            objectName: "guest_search_retry_button"
            visible: sheet.model.error !== "" && sheet.model.rows.length > 0
            Layout.alignment: Qt.AlignHCenter
            text: sheet.model.error
            color: Theme.error
            iconName: "refresh"
            onClicked: sheet.model.retry()
        }

        OutlinedButton {
            objectName: "guest_search_load_more"
            visible: sheet.model.hasMore
            Layout.fillWidth: true
            enabled: !sheet.model.loading
            busy: sheet.model.loading
            text: sheet.model.loading ? "" : "Load more"
            onClicked: sheet.model.loadMore()
        }
    }
}
