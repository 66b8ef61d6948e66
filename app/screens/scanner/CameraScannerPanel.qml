import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtMultimedia
import Korimbet.App

// The "Camera" tab: the live preview with the aiming square, the camera
// switch and light buttons, the deck, and the retry overlay after a failed
// start. The reader decodes the frames the preview shows.
Item {
    id: panel

    required property QtObject pageModel
    readonly property QtObject camera: pageModel.camera
    readonly property QtObject deckModel: pageModel.deck
    readonly property bool screenLight: camera.screenLightActive
    // The values of the controller's camera action.
    readonly property int togglingTorch: 1
    readonly property int switchingCamera: 2

    objectName: "camera_scanner_panel"
    clip: true

    Rectangle {
        anchors.fill: parent
        color: panel.screenLight ? "#FFFFFF" : "#000000"
    }

    VideoOutput {
        id: preview
        objectName: "camera_preview"
        anchors.fill: parent
        fillMode: VideoOutput.PreserveAspectCrop
        visible: !panel.camera.readerFailed
        Component.onCompleted: panel.camera.attachVideoSink(preview.videoSink)
    }

    Rectangle {
        objectName: "camera_aiming_square"
        anchors.centerIn: parent
        width: 260
        height: 260
        radius: 8
        color: "transparent"
        border.width: 3
        border.color: panel.screenLight ? "#000000" : "#FFFFFF"
    }

    RowLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 12

        CameraPaneButton {
            objectName: "camera_switch_button"
            iconName: "cameraswitch"
            text: panel.camera.facingLabel
            busy: panel.camera.cameraAction === panel.switchingCamera
            screenLight: panel.screenLight
            enabled: panel.camera.controlsEnabled
            onClicked: panel.camera.switchCamera()
        }
        Item { Layout.fillWidth: true }
        CameraPaneButton {
            objectName: "camera_light_button"
            iconName: panel.camera.cameraFacing === "front"
                      ? (panel.camera.screenLightOn ? "light_mode" : "brightness_low")
                      : (panel.camera.torchOn ? "flash_on" : "flash_off")
            text: panel.camera.lightLabel
            busy: panel.camera.cameraAction === panel.togglingTorch
            screenLight: panel.screenLight
            enabled: panel.camera.controlsEnabled
            onClicked: panel.camera.toggleCameraLight()
        }
    }

    // Only while the tab is shown: the other tab's deck follows the list then.
    Loader {
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 12
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(560, parent.width - 24)
        active: panel.pageModel.tabIndex === 1 && panel.deckModel.count > 0
        sourceComponent: ScanFeedbackDeck {
            model: panel.deckModel
            screenLight: panel.screenLight
        }
    }

    Rectangle {
        objectName: "camera_error_overlay"
        anchors.fill: parent
        visible: panel.camera.cameraError !== ""
        color: Qt.rgba(0, 0, 0, 0.82)

        // The veil takes the pointer: the preview under it is dead.
        MouseArea { anchors.fill: parent }

        AppCard {
            anchors.centerIn: parent
            width: Math.min(360, parent.width - 32)

            ColumnLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: 12

                Icon {
                    Layout.alignment: Qt.AlignHCenter
                    name: "no_photography"
                    size: 48
                    color: Theme.onSurfaceVariant
                }
                Label {
                    objectName: "camera_error_text"
                    Layout.fillWidth: true
                    text: panel.camera.cameraError
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
                FilledButton {
                    objectName: "camera_retry_button"
                    Layout.fillWidth: true
                    text: "Retry camera"
                    iconName: "refresh"
                    onClicked: panel.camera.retryCamera()
                }
                OutlinedButton {
                    objectName: "camera_use_external_button"
                    Layout.fillWidth: true
                    text: "Use external scanner"
                    iconName: "keyboard"
                    onClicked: panel.camera.useExternalScanner()
                }
            }
        }
    }
}
