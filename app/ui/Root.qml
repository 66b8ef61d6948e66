import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korimbet.App

// The root window: the navigator's pages in one StackView, its sheets and
// dialogs over them, and the one snack-bar host. Colours, font and text scale
// come from the theme.
ApplicationWindow {
    id: window

    required property Navigator navigator
    required property SnackBarHost snackBars

    objectName: "root_window"
    title: "Korimbet Raruze"
    width: 1100
    height: 760
    color: Theme.background
    Behavior on color {
        ColorAnimation { duration: Theme.reducedMotion ? 0 : 200 }
    }

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.primary: Theme.primary
    Material.accent: Theme.accent
    Material.background: Theme.background
    Material.foreground: Theme.onSurface
    font.family: Theme.fontFamily
    font.pixelSize: Math.round(14 * Theme.textScale)
    // Labels as written: the style would capitalise tabs and buttons.
    font.capitalization: Font.MixedCase

    RouteStackView {
        id: stack
        objectName: "root_stack"
        anchors.fill: parent
        navigator: window.navigator
    }

    // A page with a bar of its own at the bottom says how high it is, so the
    // snack bar floats above it instead of over it. It lies over sheets and
    // dialogs too: what it says may be about them.
    SnackBarView {
        parent: window.Overlay.overlay
        z: 1000
        host: window.snackBars
        bottomClearance: stack.currentItem && stack.currentItem.snackBarClearance !== undefined
                         ? stack.currentItem.snackBarClearance : 0
    }

    Connections {
        target: window.navigator

        function onRouteOpened(route) {
            if (route.kind === Route.Page || !route.view)
                return
            route.view.parent = window.Overlay.overlay
            route.view.closed.connect(route.viewClosed)
            route.view.open()
        }

        function onRouteEnded(route) {
            if (route.kind !== Route.Page && route.view)
                route.view.close()
        }
    }
}
