import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korimbet.App

// "Add more device": the session's pairing QR code on its host, or where to
// find it on a peer.
Page {
    id: page

    required property PairingPageModel model
    required property Route route

    objectName: "pairing_page"
    background: null

    header: AppBar {
        title: "Add more device"
        route: page.route
    }

    readonly property int codeSide: Math.max(220, Math.min(340, Math.min(page.Window.width, page.Window.height) - 96))

    Label {
        objectName: "pairing_inactive_text"
        visible: page.model.codeState === PairingPageModel.Inactive
        anchors.centerIn: parent
        width: Math.min(420, parent.width - 48)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: "This session is no longer active. Go back and start or join a session to pair more devices."
    }

    Flickable {
        id: scroller
        visible: page.model.codeState !== PairingPageModel.Inactive
        anchors.fill: parent
        contentWidth: width
        contentHeight: body.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        ScrollIndicator.vertical: ScrollIndicator {}

        ColumnLayout {
            id: body
            width: Math.min(420, scroller.width - 48)
            x: Math.round((scroller.width - width) / 2)
            y: 24
            spacing: 0

            Item {
                objectName: "pairing_code_area"
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: page.codeSide
                implicitHeight: page.codeSide
                Accessible.role: Accessible.Graphic
                Accessible.name: {
                    switch (page.model.codeState) {
                    case PairingPageModel.Ready: return "Session pairing QR code"
                    case PairingPageModel.Unavailable: return "Pairing code unavailable"
                    case PairingPageModel.Peer: return "Pairing code available on the session host"
                    default: return "Preparing pairing code"
                    }
                }

                QrCodeImage {
                    objectName: "pairing_qr_code"
                    anchors.fill: parent
                    visible: page.model.codeState === PairingPageModel.Ready
                    text: page.model.pairingPayload
                    margin: 10
                }
                AsyncActionIndicator {
                    objectName: "pairing_preparing"
                    anchors.centerIn: parent
                    visible: page.model.codeState === PairingPageModel.Preparing
                    color: Theme.primary
                }
                Icon {
                    objectName: "pairing_peer_icon"
                    anchors.centerIn: parent
                    visible: page.model.codeState === PairingPageModel.Peer
                    name: "devices"
                    size: 64
                    color: Theme.onSurfaceVariant
                }
            }

            Label {
                objectName: "pairing_failed_text"
                visible: page.model.codeState === PairingPageModel.Unavailable
                Layout.fillWidth: true
                Layout.topMargin: 16
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: Theme.error
                text: "Couldn’t prepare a pairing code. Tap New code to try again."
            }

            TextEdit {
                objectName: "pairing_address"
                visible: page.model.codeState === PairingPageModel.Ready
                Layout.fillWidth: true
                Layout.topMargin: 16
                readOnly: true
                selectByMouse: true
                horizontalAlignment: Text.AlignHCenter
                color: Theme.onSurface
                selectionColor: Qt.alpha(Theme.accent, 0.35)
                font.family: Theme.fontFamily
                font.pixelSize: Math.round(22 * Theme.textScale)
                font.weight: Font.DemiBold
                text: page.model.address
            }
            TextEdit {
                objectName: "pairing_session_code"
                visible: page.model.codeState === PairingPageModel.Ready
                Layout.fillWidth: true
                Layout.topMargin: 4
                readOnly: true
                selectByMouse: true
                horizontalAlignment: Text.AlignHCenter
                color: Theme.onSurfaceVariant
                selectionColor: Qt.alpha(Theme.accent, 0.35)
                font.family: Theme.fontFamily
                font.pixelSize: Math.round(15 * Theme.textScale)
                text: page.model.sessionCode
            }

            Label {
                objectName: "pairing_note"
                Layout.fillWidth: true
                Layout.topMargin: 12
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: Theme.onSurfaceVariant
                text: page.model.note
            }

            Rectangle {
                objectName: "pairing_outdated_card"
                visible: page.model.master && page.model.outdatedNote !== ""
                Layout.fillWidth: true
                Layout.topMargin: 12
                implicitHeight: outdatedText.implicitHeight + 24
                radius: Theme.radius
                color: Theme.errorContainer

                Label {
                    id: outdatedText
                    anchors.fill: parent
                    anchors.margins: 12
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    wrapMode: Text.Wrap
                    color: Theme.onErrorContainer
                    text: page.model.outdatedNote
                }
            }

            FilledButton {
                objectName: "pairing_new_code_button"
                visible: page.model.master
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 20
                text: "New code"
                iconName: "refresh"
                busy: page.model.working
                enabled: !page.model.working
                onClicked: page.model.newCode()
            }
        }
    }
}
