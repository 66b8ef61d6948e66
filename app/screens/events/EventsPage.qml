import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korimbet.App

// The signed-in operator's home: the account's events by section, with
// what each card can do.
Page {
    id: page

    required property EventsPageModel model
    required property Route route

    objectName: "events_page"
    background: null

    readonly property bool wide: page.width >= 680
    readonly property int inset: wide ? 24 : 16

    header: ToolBar {
        implicitHeight: 72
        background: Rectangle { color: Theme.appBarBackground }

        RowLayout {
            width: Math.min(1200, parent.width) - 2 * page.inset
            x: Math.round((parent.width - width) / 2)
            height: parent.height
            spacing: 12

            RowLayout {
                objectName: "brand_lockup"
                spacing: 12
                Accessible.role: Accessible.Heading
                Accessible.name: "Korimbet Raruze"
                KorimbetLogo { height: 27 }
                Rectangle { implicitWidth: 1; implicitHeight: 24; color: Theme.cardBorder }
                Label {
                    text: "Raruze"
                    font.bold: true
                    font.pixelSize: Math.round(18 * Theme.textScale)
                    color: Theme.appBarForeground
                    Accessible.ignored: true
                }
            }
            Item { Layout.fillWidth: true }
            AbstractButton {
                id: accountButton
                objectName: "account_button"
                implicitHeight: 48
                implicitWidth: Math.max(48, accountRow.implicitWidth + (page.wide ? 16 : 8))
                hoverEnabled: true
                onClicked: page.model.openAccount()
                Accessible.role: Accessible.Button
                Accessible.name: "Open account for " + page.model.accountName
                AppToolTip { control: accountButton; text: page.wide ? "" : "Account" }
                background: Rectangle {
                    radius: 24
                    color: accountButton.down ? Qt.alpha(Theme.onSurface, 0.12)
                         : accountButton.hovered ? Qt.alpha(Theme.onSurface, 0.06) : "transparent"

                    FocusRing { control: accountButton }
                }
                contentItem: Item {
                    RowLayout {
                        id: accountRow
                        anchors.centerIn: parent
                        spacing: 8
                        Rectangle {
                            implicitWidth: 34
                            implicitHeight: 34
                            radius: 17
                            color: Qt.alpha(Theme.primary, 0.16)
                            Label {
                                anchors.centerIn: parent
                                text: page.model.accountInitials
                                font.bold: true
                                color: Theme.primary
                            }
                        }
                        Label {
                            objectName: "account_button_name"
                            visible: page.wide
                            Layout.maximumWidth: 180
                            elide: Text.ElideRight
                            text: page.model.accountName
                            color: Theme.appBarForeground
                        }
                    }
                }
            }
        }
    }

    PlatformRefreshShortcuts {
        anchors.fill: parent
        onRefresh: page.model.refresh()

        Flickable {
            id: list
            objectName: "events-list"
            anchors.fill: parent
            contentWidth: width
            contentHeight: body.implicitHeight + 16 + 32
            boundsBehavior: Flickable.DragOverBounds
            onDragEnded: if (contentY < -72) page.model.refresh()
            ScrollIndicator.vertical: ScrollIndicator {}

            ProgressRing {
                anchors.horizontalCenter: parent.horizontalCenter
                y: 4
                width: 24
                height: 24
                strokeWidth: 2.5
                color: Theme.primary
                visible: page.model.refreshing || list.contentY < -24
            }

            ColumnLayout {
                id: body
                width: Math.min(1200, list.width) - 2 * page.inset
                x: Math.round((list.width - width) / 2)
                y: 16
                spacing: 0

                Label {
                    text: "Your events"
                    font.bold: true
                    font.pixelSize: Math.round(26 * Theme.textScale)
                    Accessible.role: Accessible.Heading
                }

                Banner {
                    objectName: "offline_banner"
                    visible: page.model.offline
                    Layout.topMargin: 16
                    iconName: "cloud_off"
                    text: "You’re offline. Events saved on this device are still available."
                    fill: Qt.alpha(Theme.offline, 0.14)
                    foreground: Theme.onSurface
                }
                Banner {
                    objectName: "error_banner"
                    visible: page.model.errorMessage !== ""
                    Layout.topMargin: 16
                    iconName: "error"
                    text: page.model.errorMessage
                    fill: Theme.errorContainer
                    foreground: Theme.onErrorContainer
                }

                ColumnLayout {
                    objectName: "events_initial_loading"
                    visible: page.model.initialLoading
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 56
                    spacing: 12
                    ProgressRing {
                        Layout.alignment: Qt.AlignHCenter
                        implicitWidth: 36
                        implicitHeight: 36
                        strokeWidth: 3
                        color: Theme.primary
                    }
                    Label {
                        objectName: "events_initial_loading_text"
                        text: "Loading your events…"
                        color: Theme.onSurfaceVariant
                    }
                }

                Repeater {
                    model: page.model.sections

                    ColumnLayout {
                        id: section
                        required property var modelData
                        objectName: "section_" + modelData.title
                        Layout.fillWidth: true
                        Layout.topMargin: 28
                        spacing: 12

                        RowLayout {
                            spacing: 8
                            Icon { name: section.modelData.icon; size: 20; color: Theme.primary }
                            Label {
                                text: section.modelData.title
                                font.bold: true
                                font.pixelSize: Math.round(18 * Theme.textScale)
                                Accessible.role: Accessible.Heading
                            }
                        }

                        GridLayout {
                            id: grid
                            objectName: "grid_" + section.modelData.title
                            Layout.fillWidth: true
                            columns: page.model.columnsFor(body.width)
                            columnSpacing: 16
                            rowSpacing: 16
                            readonly property real cellWidth: (body.width - (columns - 1) * 16) / columns

                            Repeater {
                                model: section.modelData.cards
                                EventCard {
                                    required property var modelData
                                    objectName: "grid-item-" + modelData.eventId
                                    card: modelData
                                    Layout.preferredWidth: grid.cellWidth
                                    Layout.maximumWidth: grid.cellWidth
                                    Layout.fillHeight: true
                                    Layout.alignment: Qt.AlignTop
                                }
                            }
                        }
                    }
                }

                ColumnLayout {
                    objectName: "events_empty"
                    visible: page.model.empty
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 56
                    Layout.maximumWidth: 360
                    spacing: 8
                    Icon {
                        Layout.alignment: Qt.AlignHCenter
                        name: "event_busy"
                        size: 48
                        color: Theme.onSurfaceVariant
                    }
                    Label {
                        objectName: "events_empty_title"
                        Layout.alignment: Qt.AlignHCenter
                        text: "No events yet"
                        font.bold: true
                    }
                    Label {
                        objectName: "events_empty_text"
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        color: Theme.onSurfaceVariant
                        text: "Events available to your account will appear here automatically."
                    }
                }
            }
        }
    }

    component EventCard: AppCard {
        id: cardView
        property EventCardModel card

        ColumnLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Label {
                    id: title
                    Layout.fillWidth: true
                    Layout.minimumHeight: 2 * lineMetrics.height
                    Layout.alignment: Qt.AlignTop
                    text: cardView.card.name
                    font.bold: true
                    font.pixelSize: Math.round(16 * Theme.textScale)
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    HoverHandler { id: titleHover }
                    ToolTip.visible: titleHover.hovered && title.truncated
                    ToolTip.text: cardView.card.name
                    TextMetrics { id: lineMetrics; font: title.font; text: "M" }
                }
                AppIconButton {
                    objectName: "more-" + cardView.card.eventId
                    visible: cardView.card.approved
                    Layout.alignment: Qt.AlignTop
                    // No taller than the title's two lines, so that cards with and
                    // without the menu line up their details.
                    Layout.preferredHeight: Math.min(implicitHeight, title.Layout.minimumHeight)
                    iconName: "more_vert"
                    tooltip: "More event actions"
                    enabled: !cardView.card.busy
                    onClicked: cardMenu.open()

                    AppMenu {
                        id: cardMenu
                        objectName: "menu-" + cardView.card.eventId
                        y: parent.height
                        AppMenuItem {
                            objectName: "menu-offline-" + cardView.card.eventId
                            text: cardView.card.offlineLabel
                            iconName: "download"
                            onTriggered: cardView.card.chooseAction(EventCardModel.Offline)
                        }
                        AppMenuItem {
                            objectName: "menu-sync-" + cardView.card.eventId
                            visible: cardView.card.canSync
                            height: visible ? implicitHeight : 0
                            text: "Send check-ins"
                            iconName: "cloud_upload"
                            onTriggered: cardView.card.chooseAction(EventCardModel.Sync)
                        }
                        AppMenuItem {
                            objectName: "menu-clear-" + cardView.card.eventId
                            visible: cardView.card.canClearOffline
                            height: visible ? implicitHeight : 0
                            text: "Remove offline access"
                            iconName: "delete"
                            destructive: true
                            onTriggered: cardView.card.chooseAction(EventCardModel.ClearOffline)
                        }
                    }
                }
            }

            DetailRow {
                Layout.topMargin: 12
                iconName: "schedule"
                text: cardView.card.startsText
                reserved: 1
            }
            DetailRow {
                Layout.topMargin: 8
                iconName: "location_on"
                text: cardView.card.venue
                reserved: 2
            }

            Flow {
                Layout.fillWidth: true
                Layout.topMargin: 14
                spacing: 8
                StatusPill {
                    visible: cardView.card.isPrivate
                    text: "Private"
                    iconName: "lock"
                    tint: Theme.onSurfaceVariant
                }
                StatusPill {
                    text: cardView.card.roleLabel
                    iconName: cardView.card.roleIcon
                    tint: Theme.role
                }
            }
            Flow {
                Layout.fillWidth: true
                Layout.topMargin: 8
                spacing: 8
                StatusPill {
                    objectName: "access-" + cardView.card.eventId
                    text: cardView.card.accessLabel
                    iconName: cardView.card.accessIcon
                    tint: cardView.card.accessColor
                }
                StatusPill {
                    visible: cardView.card.offlineReady
                    text: "Available offline"
                    iconName: "offline_pin"
                    tint: Theme.online
                }
            }

            Item {
                Layout.fillHeight: true
            }

            ColumnLayout {
                visible: cardView.card.actionable || cardView.card.running || cardView.card.inlineMessage !== ""
                Layout.fillWidth: true
                Layout.topMargin: 18
                spacing: 0

                ProgressBar {
                    visible: cardView.card.running
                    Layout.fillWidth: true
                    Layout.bottomMargin: cardView.card.actionable ? 16 : 0
                    implicitHeight: 2
                    indeterminate: true
                }
                FilledButton {
                    objectName: "check-in-" + cardView.card.eventId
                    visible: cardView.card.approved
                    Layout.fillWidth: true
                    implicitHeight: 48
                    text: "Check in guests"
                    iconName: "qr_code_scanner"
                    busy: cardView.card.runningAction === EventCardModel.OpenScanner
                    enabled: !cardView.card.busy
                    onClicked: cardView.card.openScanner()
                }
                OutlinedButton {
                    objectName: "raruda-" + cardView.card.eventId
                    visible: cardView.card.rarudaLabel !== ""
                    Layout.fillWidth: true
                    implicitHeight: 48
                    text: cardView.card.rarudaLabel
                    iconName: "outgoing_mail"
                    busy: cardView.card.runningAction === EventCardModel.Access
                    enabled: !cardView.card.busy
                    onClicked: cardView.card.requestRaruda()
                }
                Label {
                    objectName: "inline-message-" + cardView.card.eventId
                    visible: cardView.card.inlineMessage !== ""
                    Layout.fillWidth: true
                    Layout.topMargin: 10
                    wrapMode: Text.Wrap
                    color: Theme.error
                    font.pixelSize: Math.round(12 * Theme.textScale)
                    text: cardView.card.inlineMessage
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
            }
        }
    }

    component DetailRow: RowLayout {
        id: detail
        property string iconName
        property string text
        property int reserved: 1
        Layout.fillWidth: true
        spacing: 8
        Icon {
            Layout.alignment: Qt.AlignTop
            name: detail.iconName
            size: 18
            color: Theme.onSurfaceVariant
        }
        Label {
            id: detailText
            Layout.fillWidth: true
            Layout.minimumHeight: detail.reserved * detailMetrics.height
            text: detail.text
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            color: Theme.onSurfaceVariant
            TextMetrics { id: detailMetrics; font: detailText.font; text: "M" }
        }
    }
}
