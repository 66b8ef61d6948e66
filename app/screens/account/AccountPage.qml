import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korimbet.App

// The signed-in operator: identity, contact details, the connection, joining
// another station, the about sheet and signing out.
Page {
    id: page

    required property AccountPageModel model
    required property Route route

    objectName: "account_page"
    background: null

    header: AppBar {
        title: "Account"
        route: page.route
    }

    PlatformRefreshShortcuts {
        anchors.fill: parent
        onRefresh: page.model.refresh()

        Label {
            objectName: "account_unavailable"
            visible: !page.model.hasAccount
            anchors.centerIn: parent
            text: "Account details unavailable."
        }

        Flickable {
            id: list
            objectName: "account-list"
            visible: page.model.hasAccount
            anchors.fill: parent
            contentWidth: width
            contentHeight: body.implicitHeight + 48
            // Pulling down past the top refreshes.
            boundsBehavior: Flickable.DragOverBounds
            onDragEnded: if (contentY < -72) page.model.refresh()
            ScrollIndicator.vertical: ScrollIndicator {}

            // Above the content: in the room a pull opens, or in the room the
            // content gives up while a refresh runs.
            ProgressRing {
                objectName: "account_refresh_arc"
                anchors.horizontalCenter: parent.horizontalCenter
                y: page.model.refreshing ? 12 : -36
                width: 24
                height: 24
                strokeWidth: 2.5
                color: Theme.primary
                visible: page.model.refreshing || list.contentY < -24
            }

            ColumnLayout {
                id: body
                width: Math.min(720, list.width - 32)
                x: Math.round((list.width - width) / 2)
                y: page.model.refreshing ? 52 : 24
                spacing: 16

                // Identity
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 10

                    Rectangle {
                        objectName: "account_avatar"
                        Layout.alignment: Qt.AlignHCenter
                        implicitWidth: 72
                        implicitHeight: 72
                        radius: 36
                        color: Qt.alpha(Theme.primary, 0.16)
                        Label {
                            anchors.centerIn: parent
                            text: page.model.initials
                            color: Theme.primary
                            font.bold: true
                            font.pixelSize: Math.round(24 * Theme.textScale)
                        }
                    }
                    Label {
                        objectName: "account_display_name"
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: page.model.displayName
                        font.bold: true
                        font.pixelSize: Math.round(22 * Theme.textScale)
                        Accessible.role: Accessible.Heading
                    }
                    // At most three badges: they always fit on one line.
                    Row {
                        objectName: "account_roles"
                        visible: page.model.roleLabels.length > 0
                        Layout.alignment: Qt.AlignHCenter
                        spacing: 8
                        Repeater {
                            model: page.model.roleLabels
                            StatusPill {
                                required property int index
                                required property string modelData
                                objectName: "role_badge_" + index
                                text: modelData
                                iconName: page.model.roleIcons[index]
                                tint: Theme.role
                            }
                        }
                    }
                }

                // Contact details
                AppCard {
                    Layout.fillWidth: true
                    padding: 0

                    ColumnLayout {
                        anchors.left: parent.left
                        anchors.right: parent.right
                        spacing: 0

                        Label {
                            Layout.fillWidth: true
                            Layout.margins: 16
                            Layout.bottomMargin: 4
                            text: "Contact details"
                            font.bold: true
                        }
                        ContactRow {
                            objectName: "contact_email"
                            Layout.fillWidth: true
                            label: "Email"
                            iconName: "mail"
                            value: page.model.email
                        }
                        Rectangle {
                            Layout.fillWidth: true
                            Layout.leftMargin: 16
                            Layout.rightMargin: 16
                            implicitHeight: 1
                            color: Theme.outlineVariant
                        }
                        ContactRow {
                            objectName: "contact_whatsapp"
                            Layout.fillWidth: true
                            label: "WhatsApp"
                            iconName: "chat"
                            value: page.model.whatsapp
                        }
                    }
                }

                // Connection
                AppCard {
                    objectName: "connection_card"
                    Layout.fillWidth: true

                    RowLayout {
                        anchors.left: parent.left
                        anchors.right: parent.right
                        spacing: 16

                        readonly property color tint: page.model.reachability === AccountPageModel.Online ? Theme.onlineText
                                                    : page.model.reachability === AccountPageModel.Offline ? Theme.offline
                                                    : "#858585"

                        Rectangle {
                            Layout.alignment: Qt.AlignTop
                            implicitWidth: 44
                            implicitHeight: 44
                            radius: 22
                            color: Qt.alpha(parent.tint, 0.14)
                            Icon {
                                anchors.centerIn: parent
                                name: page.model.reachability === AccountPageModel.Online ? "cloud_done"
                                    : page.model.reachability === AccountPageModel.Offline ? "cloud_off"
                                    : "cloud_sync"
                                color: parent.parent.tint
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                objectName: "connection_title"
                                text: page.model.reachability === AccountPageModel.Online ? "Online"
                                    : page.model.reachability === AccountPageModel.Offline ? "Offline"
                                    : "Checking connection"
                                font.bold: true
                            }
                            Label {
                                objectName: "connection_line"
                                Layout.fillWidth: true
                                wrapMode: Text.Wrap
                                color: Theme.onSurfaceVariant
                                text: page.model.reachability === AccountPageModel.Online
                                      ? "Connected and ready to send check-ins."
                                      : page.model.reachability === AccountPageModel.Offline
                                        ? "Saved check-ins will send when a connection is available."
                                        : "Checking whether check-ins can be sent."
                            }
                            Label {
                                objectName: "connection_waiting"
                                visible: page.model.waitingText !== ""
                                Layout.fillWidth: true
                                Layout.topMargin: 4
                                wrapMode: Text.Wrap
                                text: page.model.waitingText
                                font.bold: true
                            }
                        }
                    }
                }

                EntryCard {
                    objectName: "join_session_button"
                    Layout.fillWidth: true
                    enabled: page.model.canJoin
                    text: "Join another scanner"
                    subtitle: "Connect to a host using its secure pairing QR."
                    iconName: "qr_code_scanner"
                    onClicked: page.model.openJoinSession()
                }

                EntryCard {
                    objectName: "about_app_button"
                    Layout.fillWidth: true
                    text: "About Korimbet Raruze"
                    subtitle: "App information"
                    iconName: "info"
                    onClicked: page.model.openAbout()
                }

                Rectangle {
                    objectName: "account_error"
                    visible: page.model.pageError !== ""
                    Layout.fillWidth: true
                    implicitHeight: errorRow.implicitHeight + 24
                    radius: Theme.radius
                    color: Theme.errorContainer
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: page.model.pageError

                    RowLayout {
                        id: errorRow
                        anchors.fill: parent
                        anchors.margins: 12
                        spacing: 12
                        Icon {
                            name: "error"
                            color: Theme.onErrorContainer
                        }
                        Label {
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            color: Theme.onErrorContainer
                            text: page.model.pageError
                        }
                    }
                }

                TextButton {
                    objectName: "sign_out_button"
                    Layout.fillWidth: true
                    implicitHeight: 48
                    text: "Sign out"
                    iconName: "logout"
                    color: Theme.error
                    busy: page.model.signingOut
                    enabled: !page.model.refreshing && !page.model.signingOut
                    onClicked: page.model.signOut()
                }
            }
        }
    }

    component ContactRow: RowLayout {
        id: row

        property string label
        property string iconName
        property string value

        spacing: 16

        Icon {
            Layout.leftMargin: 16
            name: row.iconName
            color: Theme.accent
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.topMargin: 12
            Layout.bottomMargin: 12
            spacing: 2
            Label {
                text: row.label
                color: Theme.onSurfaceVariant
                font.pixelSize: Math.round(12 * Theme.textScale)
            }
            TextEdit {
                objectName: row.objectName + "_value"
                Layout.fillWidth: true
                visible: row.value !== ""
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                color: Theme.onSurface
                selectionColor: Qt.alpha(Theme.accent, 0.35)
                font.family: Theme.fontFamily
                font.pixelSize: Math.round(14 * Theme.textScale)
                text: row.value
            }
            Label {
                visible: row.value === ""
                text: "Not available"
                color: Theme.onSurfaceVariant
            }
        }
        StatusPill {
            objectName: row.objectName + "_verified"
            Layout.rightMargin: 16
            visible: row.value !== ""
            text: "Verified"
            iconName: "check"
            tint: Theme.onlineText
        }
    }
}
