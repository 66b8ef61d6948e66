import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korimbet.App

// The "External" tab: the keyboard-scanner field, the manual input bar and
// the deck of result cards.
ScrollView {
    id: panel

    required property QtObject pageModel
    readonly property QtObject keyboardInput: pageModel.keyboardInput
    readonly property QtObject manualInput: pageModel.manualInput
    readonly property QtObject deckModel: pageModel.deck

    objectName: "external_scanner_panel"
    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        width: Math.min(560, panel.availableWidth - 32)
        x: Math.round((panel.availableWidth - width) / 2)
        spacing: 12

        Item { implicitHeight: 4 }

        AppTextField {
            id: scannerField
            objectName: "scanner_input_field"
            Layout.fillWidth: true
            iconName: "qr_code_scanner"
            placeholderText: "Scanner input"
            label: "Scanner input"
            rightPadding: 44
            text: panel.keyboardInput.text
            onTextEdited: panel.keyboardInput.text = text
            onAccepted: panel.keyboardInput.submit()
            onActiveFocusChanged: panel.keyboardInput.focused = activeFocus
            EnterKey.type: Qt.EnterKeyDone

            Icon {
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                name: "keyboard_return"
                size: 20
                color: Theme.onSurfaceVariant
            }

            Connections {
                target: panel.keyboardInput
                function onFocusRequested() { scannerField.forceActiveFocus() }
                function onFocusReleased() { if (scannerField.activeFocus) scannerField.focus = false }
                function onTextChanged() {
                    if (scannerField.text !== panel.keyboardInput.text) {
                        scannerField.text = panel.keyboardInput.text
                        scannerField.cursorPosition = scannerField.text.length
                    }
                }
            }
        }

        ManualInputBar {
            Layout.fillWidth: true
            input: panel.manualInput
        }

        // The page's keys belong to the scanner field: whatever took the
        // focus without wanting keys gives it back.
        FocusHome {
            home: scannerField
            enabled: panel.pageModel.keepsScannerFocus
            keep: [deckLoader]
        }

        Loader {
            id: deckLoader
            Layout.fillWidth: true
            Layout.topMargin: 4
            active: panel.pageModel.tabIndex === 0 && panel.deckModel.count > 0
            visible: active
            sourceComponent: ScanFeedbackDeck {
                model: panel.deckModel
            }
        }

        Label {
            objectName: "scan_results_placeholder"
            Layout.fillWidth: true
            Layout.topMargin: 24
            visible: panel.deckModel.count === 0
            text: "Scan results will appear here."
            horizontalAlignment: Text.AlignHCenter
            color: Theme.onSurfaceVariant
        }

        Item { implicitHeight: 12 }
    }
}
