import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korimbet.App

// A page of every shared control, for view tests and screenshots of the kit.
Page {
    id: page

    required property QtObject model
    required property Route route

    objectName: "kit_showcase"

    header: AppBar {
        title: "Kit showcase"
        route: page.route

        AppIconButton {
            objectName: "showcase_sync_button"
            iconName: "sync"
            tooltip: "Sync"
            busy: page.model.busy
        }
        AppIconButton {
            objectName: "showcase_menu_button"
            iconName: "more_vert"
            tooltip: "More"
            onClicked: menu.open()

            AppMenu {
                id: menu
                objectName: "showcase_menu"
                y: parent.height

                AppMenuItem {
                    text: "Make available offline"
                    iconName: "download"
                }
                AppMenuItem {
                    text: "Send check-ins"
                    iconName: "cloud_upload"
                }
                AppMenuItem {
                    objectName: "showcase_menu_remove"
                    text: "Remove offline access"
                    iconName: "delete"
                    destructive: true
                    onTriggered: page.model.refresh()
                }
            }
        }
    }

    PlatformRefreshShortcuts {
        objectName: "showcase_refresh"
        anchors.fill: parent
        onRefresh: page.model.refresh()

        ScrollView {
            anchors.fill: parent
            contentWidth: availableWidth

            ColumnLayout {
                width: Math.min(520, parent.width - 48)
                x: Math.round((parent.width - width) / 2)
                spacing: 16

                Item { implicitHeight: 8 }
                KorimbetLogo { objectName: "showcase_logo"; height: 44 }
                RowLayout {
                    spacing: 12
                    KorimbetLogo { height: 27 }
                    Rectangle { implicitWidth: 1; implicitHeight: 24; color: Theme.cardBorder }
                    Label { text: "Raruze"; font.bold: true; font.pixelSize: 18 }
                }
                Label {
                    text: "Korimbet Raruze"
                    font.pixelSize: 28
                    font.weight: Font.Bold
                }
                Label {
                    Layout.fillWidth: true
                    text: "Sign in with your Korimbet account. Your email address and WhatsApp number must be verified."
                    wrapMode: Text.Wrap
                    color: Theme.onSurfaceVariant
                }
                AppTextField {
                    objectName: "showcase_email_field"
                    Layout.fillWidth: true
                    iconName: "mail"
                    placeholderText: "Email address"
                }
                AppTextField {
                    Layout.fillWidth: true
                    iconName: "lock_open"
                    text: "12"
                    error: true
                }
                Label { text: "Enter the OTP sent to you."; color: Theme.error; font.pixelSize: 13 }
                FilledButton {
                    objectName: "showcase_request_button"
                    Layout.fillWidth: true
                    text: "Request OTP"
                    iconName: "key"
                    busy: page.model.busy
                    onClicked: page.model.refresh()
                }
                OutlinedButton {
                    Layout.fillWidth: true
                    text: "Resend OTP"
                    iconName: "refresh"
                }
                RowLayout {
                    TextButton { text: "Cancel" }
                    TextButton { text: "Remove"; color: Theme.error }
                    FilledButton { text: "Disabled"; enabled: false }
                }
                TabBar {
                    Layout.fillWidth: true
                    TabButton { text: "External" }
                    TabButton { text: "Camera" }
                }
                AppCard {
                    Layout.fillWidth: true
                    ColumnLayout {
                        anchors.fill: parent
                        spacing: 8
                        Label { text: "Summer Gala"; font.bold: true; font.pixelSize: 16 }
                        RowLayout {
                            Icon { name: "schedule"; size: 18; color: Theme.onSurfaceVariant }
                            Label { text: "Sat, Mar 14, 2026"; color: Theme.onSurfaceVariant }
                        }
                        RowLayout {
                            Icon { name: "verified_user"; size: 18; color: Theme.onlineText }
                            Label { text: "Ready to check in"; color: Theme.onlineText; font.bold: true }
                            Icon { name: "cloud_off"; size: 18; color: Theme.offline }
                            Icon { name: "star"; size: 18; color: Theme.role }
                            AsyncActionIndicator { color: Theme.primary }
                        }
                    }
                }
                Item { implicitHeight: 24 }
            }
        }
    }
}
