import QtQuick
import Korimbet.App

// The long brand logo at the height it is given, in its version for the
// theme's background.
Image {
    height: 44
    width: implicitHeight > 0 ? Math.round(height * implicitWidth / implicitHeight) : 0
    sourceSize.height: Math.ceil(height * Screen.devicePixelRatio)
    fillMode: Image.PreserveAspectFit
    smooth: true
    source: Theme.dark ? "qrc:/assets/brand/korimbet-logo-long-dark-bg.png"
                       : "qrc:/assets/brand/korimbet-logo-long-light-bg.png"
    Accessible.role: Accessible.Graphic
    Accessible.name: "Korimbet"
}
