import QtQuick
import Korimbet.App

// A Material icon by its name ("mail", "refresh", "qr_code_scanner").
Text {
    property string name
    property real size: 24

    width: size
    height: size
    text: name
    font.family: Theme.iconFontFamily
    font.pixelSize: size
    color: Theme.onSurface
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    Accessible.ignored: true
}
