import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korimbet.App

// The sign-in page: a brand bar pinned to the top and, scrolling beneath it,
// one centred column with the mode switch, the identifier field, the passcode
// actions and the way to join a session without signing in.
Page {
    id: page

    required property AuthPageModel model

    readonly property bool wide: width >= 600
    readonly property int margin: wide ? 40 : 24
    readonly property int motion: Theme.reducedMotion ? 0 : 1

    objectName: "auth_page"

    // "Next" on a field: on to the button that sends the request, as a
    // keyboard move, so Enter or Space presses it and its ring shows.
    function moveOnFromField() {
        if (requestButton.visible && requestButton.enabled)
            requestButton.forceActiveFocus(Qt.TabFocusReason)
        else
            nextItemInFocusChain().forceActiveFocus(Qt.TabFocusReason)
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: form.implicitHeight + brandSurface.height + 48
        boundsBehavior: Flickable.StopAtBounds
        ScrollIndicator.vertical: ScrollIndicator {}

        ColumnLayout {
            id: form
            objectName: "auth_body"
            width: Math.min(520, scroller.width - 2 * page.margin)
            x: Math.round((scroller.width - width) / 2)
            y: brandSurface.height + 24
            spacing: 16

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 6

                Label {
                    text: "Korimbet Raruze"
                    font.pixelSize: Math.round(28 * Theme.textScale)
                    font.weight: Font.Bold
                }
                Label {
                    text: "Check-in guest with ease"
                    font.pixelSize: Math.round(17 * Theme.textScale)
                    font.weight: Font.Medium
                    color: Theme.primary
                }
                Label {
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                    text: "Sign in with your Korimbet account. Your email address and WhatsApp number must be verified."
                    wrapMode: Text.Wrap
                    color: Theme.onSurfaceVariant
                }
            }

            // The two-segment switch with its sliding highlight.
            Rectangle {
                id: modeSelector
                Layout.fillWidth: true
                Layout.topMargin: 8
                implicitHeight: 48
                radius: Theme.radius + 4
                color: Theme.surface
                border.width: 1
                border.color: Theme.outlineVariant
                enabled: !page.model.requesting
                opacity: enabled ? 1 : 0.5
                Accessible.role: Accessible.Grouping
                Accessible.name: "Choose how to receive your sign-in OTP"

                Rectangle {
                    id: indicator

                    // The mode the highlight last moved to.
                    property bool shownWhatsapp: false

                    objectName: "identifier_mode_indicator"
                    y: 4
                    width: (modeSelector.width - 8) / 2
                    height: modeSelector.height - 8
                    x: 4 + (page.model.whatsappMode ? width : 0)
                    radius: Theme.radius
                    color: Theme.primary
                    transform: Scale {
                        id: stretch
                        origin.x: indicator.width / 2
                        origin.y: indicator.height / 2
                    }

                    Behavior on x {
                        NumberAnimation { duration: 260 * page.motion; easing.type: Easing.InOutCubic }
                    }
                }

                // Wider and flatter half-way through the move.
                ParallelAnimation {
                    id: stretchAnimation
                    SequentialAnimation {
                        NumberAnimation { target: stretch; property: "xScale"; to: 1.12; duration: 130; easing.type: Easing.OutQuad }
                        NumberAnimation { target: stretch; property: "xScale"; to: 1; duration: 130; easing.type: Easing.InQuad }
                    }
                    SequentialAnimation {
                        NumberAnimation { target: stretch; property: "yScale"; to: 0.84; duration: 130; easing.type: Easing.OutQuad }
                        NumberAnimation { target: stretch; property: "yScale"; to: 1; duration: 130; easing.type: Easing.InQuad }
                    }
                }

                Connections {
                    target: page.model
                    function onChanged() {
                        if (page.model.whatsappMode !== indicator.shownWhatsapp) {
                            indicator.shownWhatsapp = page.model.whatsappMode
                            if (page.motion > 0)
                                stretchAnimation.restart()
                        }
                    }
                }

                RowLayout {
                    anchors.fill: parent
                    anchors.margins: 4
                    spacing: 0

                    ModeSegment {
                        objectName: "email_mode_option"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        text: "Email"
                        iconName: "mail"
                        selected: !page.model.whatsappMode
                        Accessible.name: "Use email for sign-in"
                        onClicked: page.model.setIdentifierMode(false)
                    }
                    ModeSegment {
                        objectName: "whatsapp_mode_option"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        text: "WhatsApp"
                        iconName: "chat"
                        selected: page.model.whatsappMode
                        Accessible.name: "Use WhatsApp for sign-in"
                        onClicked: page.model.setIdentifierMode(true)
                    }
                }
            }

            // The two fields, cross-faded; each keeps its own text.
            Item {
                Layout.fillWidth: true
                implicitHeight: 48

                AppTextField {
                    id: emailField
                    objectName: "email_field"
                    anchors.fill: parent
                    opacity: page.model.whatsappMode ? 0 : 1
                    visible: opacity > 0
                    enabled: !page.model.requesting && !page.model.whatsappMode
                    iconName: "mail"
                    placeholderText: "Email address"
                    inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                    text: page.model.emailText
                    onTextEdited: page.model.setEmailText(text)
                    onAccepted: page.moveOnFromField()

                    Behavior on opacity {
                        NumberAnimation { duration: 200 * page.motion }
                    }
                }

                AppTextField {
                    id: whatsappField
                    objectName: "whatsapp_field"
                    anchors.fill: parent
                    opacity: page.model.whatsappMode ? 1 : 0
                    visible: opacity > 0
                    enabled: !page.model.requesting && page.model.whatsappMode
                    leftPadding: prefix.width + 14
                    placeholderText: "8123456789"
                    inputMethodHints: Qt.ImhDialableCharactersOnly
                    text: page.model.whatsappText
                    onTextEdited: page.model.setWhatsappText(text)
                    onAccepted: page.moveOnFromField()

                    Behavior on opacity {
                        NumberAnimation { duration: 200 * page.motion }
                    }

                    Row {
                        id: prefix
                        anchors.left: parent.left
                        anchors.leftMargin: 4
                        anchors.verticalCenter: parent.verticalCenter
                        height: parent.height - 8
                        spacing: 6

                        AbstractButton {
                            id: countryPicker
                            objectName: "country_picker"
                            height: parent.height
                            width: pickerContent.implicitWidth + 12
                            enabled: !page.model.requesting
                            hoverEnabled: true
                            Accessible.name: "Select country code"
                            onClicked: countryMenu.open()

                            background: Rectangle {
                                radius: Theme.radius
                                color: countryPicker.down ? Qt.alpha(Theme.onSurface, 0.12)
                                     : countryPicker.hovered ? Qt.alpha(Theme.onSurface, 0.06) : "transparent"

                                FocusRing { control: countryPicker; offset: 0 }
                            }
                            contentItem: Row {
                                id: pickerContent
                                anchors.centerIn: parent
                                spacing: 2

                                Label {
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: page.model.countryFlag
                                    font.family: Theme.emojiFontFamily
                                    font.pixelSize: 20
                                }
                                Icon {
                                    anchors.verticalCenter: parent.verticalCenter
                                    name: "unfold_more"
                                    size: 16
                                    color: Theme.onSurfaceVariant
                                }
                            }

                            AppToolTip { control: countryPicker; text: "Select country code" }

                            AppMenu {
                                id: countryMenu
                                objectName: "country_menu"
                                y: countryPicker.height

                                Repeater {
                                    model: page.model.countries

                                    AppMenuItem {
                                        required property var modelData
                                        required property int index
                                        objectName: "country_option_" + index
                                        text: modelData.label
                                        onTriggered: page.model.selectCountry(index)
                                    }
                                }
                            }
                        }
                        Label {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "+" + page.model.countryDialCode
                            color: Theme.onSurface
                        }
                        Rectangle {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 1
                            height: parent.height - 12
                            color: Theme.outlineVariant
                        }
                    }
                }
            }

            Label {
                objectName: "auth_local_error"
                Layout.fillWidth: true
                visible: page.model.localError !== ""
                text: page.model.localError
                wrapMode: Text.Wrap
                color: Theme.error
                font.pixelSize: Math.round(13 * Theme.textScale)
            }

            FilledButton {
                id: requestButton
                objectName: "request_token_button"
                Layout.fillWidth: true
                visible: !page.model.otpRequested
                text: page.model.demoMode ? "Use demo OTP" : "Request OTP"
                iconName: "key"
                busy: page.model.requesting
                enabled: page.model.canRequest
                onClicked: page.model.requestToken()
            }

            // After a passcode was sent.
            AppCard {
                objectName: "otp_sent_panel"
                Layout.fillWidth: true
                visible: page.model.otpRequested
                Accessible.role: Accessible.StaticText
                Accessible.name: "OTP sent " + page.model.requestedIdentifierLabel

                RowLayout {
                    anchors.fill: parent
                    spacing: 12

                    Icon {
                        name: "mark_email_read"
                        color: Theme.primary
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2

                        Label {
                            text: "OTP sent"
                            font.weight: Font.Bold
                        }
                        Label {
                            objectName: "otp_sent_identifier"
                            Layout.fillWidth: true
                            text: page.model.requestedIdentifierLabel
                            elide: Text.ElideMiddle
                            color: Theme.onSurfaceVariant
                        }
                    }
                }
            }
            FilledButton {
                objectName: "enter_token_button"
                Layout.fillWidth: true
                visible: page.model.otpRequested
                text: "Enter OTP"
                iconName: "lock_open"
                enabled: page.model.canEnterOtp
                onClicked: page.model.showTokenSheet()
            }
            OutlinedButton {
                objectName: "resend_token_button"
                Layout.fillWidth: true
                visible: page.model.otpRequested
                text: "Resend OTP"
                iconName: "refresh"
                busy: page.model.requesting
                enabled: page.model.canRequest
                onClicked: page.model.requestToken()
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 4
                spacing: 12

                Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.outlineVariant }
                Label { text: "or"; color: Theme.onSurfaceVariant }
                Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.outlineVariant }
            }

            OutlinedButton {
                objectName: "join_session_button"
                Layout.fillWidth: true
                text: "Join by session QR"
                iconName: "qr_code_scanner"
                enabled: page.model.canJoinSession
                onClicked: page.model.openJoinSession()
            }

            Label {
                Layout.fillWidth: true
                visible: page.model.demoMode
                text: "Demo mode is active because KORIMBET_API_BASE_URL is not set."
                wrapMode: Text.Wrap
                color: Theme.onSurfaceVariant
                font.pixelSize: Math.round(13 * Theme.textScale)
            }

            Label {
                objectName: "auth_controller_error"
                Layout.fillWidth: true
                visible: page.model.controllerError !== ""
                text: page.model.controllerError
                wrapMode: Text.Wrap
                color: Theme.error
                font.pixelSize: Math.round(13 * Theme.textScale)
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }

            // A start that failed on the disk: the saved sign-in is kept, so
            // once the disk is back the station starts as it was.
            OutlinedButton {
                objectName: "retry_start_button"
                visible: page.model.canRetryStart || page.model.retryingStart
                Layout.alignment: Qt.AlignLeft
                text: "Try again"
                iconName: "refresh"
                busy: page.model.retryingStart
                enabled: !page.model.busy && !page.model.retryingStart
                onClicked: page.model.retryStart()
            }
        }
    }

    // The brand bar, over the form as it scrolls.
    Rectangle {
        id: brandSurface
        objectName: "auth_brand_surface"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: logo.height + 32
        color: Qt.alpha(Theme.background, 0.9)

        KorimbetLogo {
            id: logo
            objectName: "auth_logo"
            anchors.left: parent.left
            anchors.leftMargin: page.margin
            anchors.verticalCenter: parent.verticalCenter
            height: page.wide ? 44 : 40
            width: Math.min(220, implicitHeight > 0 ? Math.round(height * implicitWidth / implicitHeight) : 0)
        }

        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: Theme.outlineVariant
            opacity: scroller.contentY > 0 ? 1 : 0
        }
    }
}
