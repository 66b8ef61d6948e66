import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtMultimedia
import Korimbet.App

// Joins another station's session: first this station's name, then the
// host's pairing QR by keyboard scanner, paste or camera.
Page {
    id: page

    required property JoinSessionPageModel model
    required property Route route

    objectName: "join_session_page"
    background: null

    header: ColumnLayout {
        spacing: 0
        AppBar {
            Layout.fillWidth: true
            title: "Join session"
            route: page.route
        }
        TabBar {
            id: tabs
            objectName: "join_tabs"
            visible: page.model.pairingStep
            Layout.fillWidth: true
            currentIndex: page.model.tabIndex
            onCurrentIndexChanged: page.model.selectTab(currentIndex)
            AppTabButton {
                id: externalTab
                objectName: "join_external_tab"
                text: "External"
                iconName: "keyboard"
            }
            AppTabButton {
                id: cameraTab
                objectName: "join_camera_tab"
                text: "Camera"
                iconName: "photo_camera"
            }
        }
    }

    Connections {
        target: page.model
        function onPayloadFocusRequested() { payloadField.forceActiveFocus() }
        function onPayloadFocusReleased() { payloadField.focus = false }
    }

    // While a join runs the page takes no input.
    MouseArea {
        z: 10
        anchors.fill: parent
        visible: page.model.joining
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: (wheel) => wheel.accepted = true
    }

    // Name step
    Flickable {
        visible: !page.model.pairingStep
        anchors.fill: parent
        contentWidth: width
        contentHeight: nameColumn.implicitHeight + 32

        ColumnLayout {
            id: nameColumn
            width: Math.min(560, parent.width - 32)
            x: Math.round((parent.width - width) / 2)
            y: 16
            spacing: 0

            Label {
                text: "Name this scanner"
                font.bold: true
                font.pixelSize: Math.round(20 * Theme.textScale)
            }
            Label {
                Layout.fillWidth: true
                Layout.topMargin: 8
                wrapMode: Text.Wrap
                color: Theme.onSurfaceVariant
                text: "The event team will see this name, and it will be attached to scans captured by this device."
            }
            AppTextField {
                id: labelField
                objectName: "scanner_name_field"
                Layout.fillWidth: true
                Layout.topMargin: 16
                iconName: "badge"
                placeholderText: "Yorla — North Gate"
                maximumLength: 50
                focus: !page.model.pairingStep
                text: page.model.label
                onTextEdited: page.model.label = text
                onAccepted: page.model.continueToPairing()
                label: "Scanner name"
                Component.onCompleted: forceActiveFocus()
            }
            FilledButton {
                objectName: "continue_to_pairing_button"
                Layout.fillWidth: true
                Layout.topMargin: 8
                text: "Continue to scan QR"
                iconName: "qr_code_scanner"
                onClicked: page.model.continueToPairing()
            }
            Label {
                objectName: "join_name_error"
                visible: page.model.error !== "" && !page.model.pairingStep
                Layout.fillWidth: true
                Layout.topMargin: 16
                wrapMode: Text.Wrap
                color: Theme.error
                text: page.model.error
            }
        }
    }

    // Pairing step
    StackLayout {
        visible: page.model.pairingStep
        anchors.fill: parent
        currentIndex: page.model.tabIndex

        Flickable {
            contentWidth: width
            contentHeight: externalColumn.implicitHeight + 32

            ColumnLayout {
                id: externalColumn
                width: Math.min(560, parent.width - 32)
                x: Math.round((parent.width - width) / 2)
                y: 16
                spacing: 0

                PairingNotice { Layout.fillWidth: true }

                AppTextField {
                    id: payloadField
                    objectName: "external_pairing_payload_field"
                    Layout.fillWidth: true
                    Layout.topMargin: 16
                    iconName: "qr_code_2"
                    placeholderText: "Scan with a USB reader or paste the QR content"
                    inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase | Qt.ImhSensitiveData
                    enabled: !page.model.joining
                    text: page.model.payload
                    onTextEdited: page.model.payload = text
                    onAccepted: page.model.submitExternalPayload()
                    label: "Pairing QR content"
                }
                Label {
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                    wrapMode: Text.Wrap
                    color: Theme.onSurfaceVariant
                    font.pixelSize: Math.round(12 * Theme.textScale)
                    text: "Use the full secure pairing QR. A host address and session code alone cannot verify the host."
                }
                FilledButton {
                    objectName: "connect_external_pairing_button"
                    Layout.fillWidth: true
                    Layout.topMargin: 12
                    text: page.model.joining ? "Connecting…" : "Connect"
                    iconName: "link"
                    busy: page.model.joining
                    enabled: !page.model.joining
                    onClicked: page.model.submitExternalPayload()
                }
                Label {
                    objectName: "join_list_progress"
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                    visible: text !== ""
                    wrapMode: Text.Wrap
                    color: Theme.onSurfaceVariant
                    text: page.model.listProgress
                }
                ErrorLine { Layout.topMargin: 16 }
            }
        }

        Flickable {
            contentWidth: width
            contentHeight: cameraColumn.implicitHeight + 32

            ColumnLayout {
                id: cameraColumn
                width: Math.min(560, parent.width - 32)
                x: Math.round((parent.width - width) / 2)
                y: 16
                spacing: 0

                Label {
                    text: "Scan the host's pairing QR"
                    font.bold: true
                    font.pixelSize: Math.round(18 * Theme.textScale)
                }
                Rectangle {
                    objectName: "pairing_camera_preview"
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                    implicitHeight: width
                    radius: 8
                    color: "black"
                    clip: true

                    VideoOutput {
                        id: preview
                        anchors.fill: parent
                        fillMode: VideoOutput.PreserveAspectCrop
                        Component.onCompleted: page.model.setVideoSink(preview.videoSink)
                    }
                    Rectangle {
                        objectName: "pairing_camera_connecting"
                        anchors.fill: parent
                        visible: page.model.joining
                        color: Qt.rgba(0, 0, 0, 0.8)
                        ColumnLayout {
                            anchors.centerIn: parent
                            spacing: 12
                            ProgressRing {
                                Layout.alignment: Qt.AlignHCenter
                                implicitWidth: 36
                                implicitHeight: 36
                                strokeWidth: 3
                                color: "white"
                            }
                            Label {
                                Layout.alignment: Qt.AlignHCenter
                                text: page.model.listProgress !== "" ? page.model.listProgress : "Connecting to host…"
                                color: "white"
                            }
                        }
                    }
                    // Over the preview, so it is seen without scrolling.
                    Rectangle {
                        objectName: "pairing_camera_failure"
                        anchors.fill: parent
                        visible: page.model.cameraFailed
                        color: Qt.rgba(0, 0, 0, 0.8)
                        ColumnLayout {
                            anchors.centerIn: parent
                            width: Math.min(parent.width - 48, 400)
                            spacing: 16
                            Icon {
                                Layout.alignment: Qt.AlignHCenter
                                name: "videocam_off"
                                size: 36
                                color: "white"
                            }
                            Label {
                                objectName: "pairing_camera_error"
                                Layout.fillWidth: true
                                horizontalAlignment: Text.AlignHCenter
                                wrapMode: Text.Wrap
                                color: "white"
                                text: page.model.error
                                Accessible.role: Accessible.AlertMessage
                                Accessible.name: text
                            }
                            FilledButton {
                                objectName: "pairing_camera_retry_button"
                                Layout.alignment: Qt.AlignHCenter
                                text: "Try again"
                                iconName: "refresh"
                                onClicked: page.model.retryCamera()
                            }
                        }
                    }
                }
                PairingNotice { Layout.fillWidth: true; Layout.topMargin: 20 }
                ErrorLine { Layout.topMargin: 16; visible: page.model.error !== "" && !page.model.cameraFailed }
            }
        }
    }

    component PairingNotice: AppCard {
        RowLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 12
            Icon { Layout.alignment: Qt.AlignTop; name: "verified_user"; color: Theme.primary }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                Label { text: "A secure pairing QR is required"; font.bold: true }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    color: Theme.onSurfaceVariant
                    text: "Ask the host to open Add more device and display its QR. A host address and session code alone cannot verify the host certificate. Previously paired devices reconnect automatically when their trusted host returns."
                }
            }
        }
    }

    component ErrorLine: Label {
        objectName: "join_pairing_error"
        visible: page.model.error !== "" && page.model.pairingStep
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: Theme.error
        text: page.model.error
    }
}
