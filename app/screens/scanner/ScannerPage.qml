import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korimbet.App

// The scanner page of one event: the app bar, the "External" and "Camera"
// tabs with their result decks, and the session status bar at the bottom.
// In screen-light mode the whole window is white to light a code held up to
// the front camera.
Page {
    id: page

    required property QtObject model
    required property Route route
    readonly property bool screenLight: model.camera.screenLightActive
    readonly property color foreground: screenLight ? "#000000" : Theme.appBarForeground
    // The snack bar stays clear of the status bar's chips.
    readonly property real snackBarClearance: footer && footer.visible ? footer.height : 0

    objectName: "scanner_page"
    background: Rectangle {
        color: page.screenLight ? "#FFFFFF" : Theme.background
    }

    Component.onCompleted: Qt.callLater(page.model.viewReady)

    // A keyboard scanner's code is read wherever the keys land while the
    // page is open, also under a page or dialog that covers it.
    Binding {
        target: page.model.keyBurst
        property: "own"
        value: page
    }
    // The stack hands the page the focus once it is in front: the field of
    // the tab shown takes it from there.
    StackView.onActivated: page.model.viewReady()

    header: ColumnLayout {
        spacing: 0

        AppBar {
            Layout.fillWidth: true
            title: page.model.title
            route: page.route
            foreground: page.foreground
            background: Rectangle {
                color: page.screenLight ? "#FFFFFF" : Theme.appBarBackground
            }

            AppIconButton {
                objectName: "scanner_find_guest_button"
                iconName: "person_search"
                tooltip: "Find guest"
                color: page.foreground
                onClicked: page.model.openGuestSearch()
            }
            AppIconButton {
                objectName: "scanner_add_device_button"
                iconName: "devices"
                tooltip: "Add more device"
                color: page.foreground
                enabled: page.model.canOpenPairing
                onClicked: page.model.openPairingPage()
            }
            AppIconButton {
                objectName: "scanner_sync_button"
                iconName: "sync"
                tooltip: "Sync"
                color: page.foreground
                busy: page.model.syncing
                enabled: !page.model.syncing
                Accessible.name: page.model.syncing ? "Syncing event" : "Sync event"
                onClicked: page.model.syncEventNow()
            }
            AppIconButton {
                objectName: "scanner_menu_button"
                iconName: "more_vert"
                tooltip: "More scanner options"
                color: page.foreground
                onClicked: menu.open()

                AppMenu {
                    id: menu
                    objectName: "scanner_menu"
                    y: parent.height
                    // Room for the longest entry beside the icon column.
                    width: 312

                    AppMenuItem {
                        objectName: "scanner_menu_guest_details"
                        reserveIconSpace: true
                        text: "Guest details for unassigned tickets"
                        onTriggered: page.model.selectMenuAction("guestDetails")
                    }
                    AppMenuItem {
                        objectName: "scanner_menu_guest_review"
                        reserveIconSpace: true
                        text: "Confirm guest matches"
                        onTriggered: page.model.selectMenuAction("guestReview")
                    }
                    AppMenuItem {
                        objectName: "scanner_menu_feedback_info"
                        text: "Scanner feedback info"
                        iconName: "info"
                        onTriggered: page.model.selectMenuAction("feedbackInfo")
                    }
                }
            }
        }

        TabBar {
            id: tabs
            objectName: "scanner_tabs"
            Layout.fillWidth: true
            currentIndex: page.model.tabIndex
            onCurrentIndexChanged: page.model.tabIndex = currentIndex
            Material.accent: page.screenLight ? "#000000" : Theme.accent
            background: Rectangle {
                color: page.screenLight ? "#FFFFFF" : Theme.appBarBackground
            }

            ScannerTab {
                objectName: "scanner_tab_external"
                text: "External"
                iconName: "keyboard"
                screenLight: page.screenLight
            }
            ScannerTab {
                objectName: "scanner_tab_camera"
                text: "Camera"
                iconName: "photo_camera"
                screenLight: page.screenLight
            }
        }

        StationAlerts {
            Layout.fillWidth: true
            Layout.margins: 8
            model: page.model.alerts
        }
        // A back request sends the owed scans before the page goes.
        Rectangle {
            objectName: "scanner_closing_status"
            Layout.fillWidth: true
            visible: page.model.closingStatus !== ""
            implicitHeight: closingRow.implicitHeight + 20
            color: Theme.surfaceContainer

            RowLayout {
                id: closingRow
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                spacing: 12

                Item {
                    implicitWidth: 24
                    implicitHeight: 24

                    AsyncActionIndicator {
                        anchors.centerIn: parent
                        color: Theme.onSurface
                    }
                }
                Label {
                    objectName: "scanner_closing_status_text"
                    Layout.fillWidth: true
                    text: page.model.closingStatus
                    wrapMode: Text.Wrap
                    color: Theme.onSurface
                }
            }
        }
    }

    StackLayout {
        anchors.fill: parent
        currentIndex: page.model.tabIndex

        ExternalScannerPanel {
            pageModel: page.model
        }
        CameraScannerPanel {
            pageModel: page.model
        }
    }

    footer: ScannerSessionStatusBar {
        model: page.model.statusBar
        screenLight: page.screenLight
    }
}
