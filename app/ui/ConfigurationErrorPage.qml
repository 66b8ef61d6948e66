import QtQuick
import QtQuick.Controls
import Korimbet.App

// The only screen of a build without a backend: one centred sentence.
Page {
    objectName: "configuration_error_screen"

    Label {
        objectName: "configuration_error_text"
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 520)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: "This Korimbet Raruze build is not configured for a backend. Contact the release administrator."
    }
}
