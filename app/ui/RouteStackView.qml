import QtQuick
import QtQuick.Controls
import Korimbet.App

// Shows the navigator's page routes, bottom first. A change of the top route
// animates (a jump under reduced motion); changes below it are made at once.
// Views of ended routes are handed back once no transition shows them.
StackView {
    id: stack

    required property Navigator navigator

    function sync() {
        const wanted = navigator.pageViews()
        let common = 0
        while (common < depth && common < wanted.length && get(common, StackView.DontLoad) === wanted[common])
            ++common
        const still = Theme.reducedMotion
        if (common === depth && common === wanted.length) {
            // Nothing to show differently.
        } else if (wanted.length === 0) {
            clear(StackView.Immediate)
        } else if (common === depth) {
            push(wanted.slice(common), still ? StackView.Immediate : StackView.PushTransition)
        } else if (common === wanted.length) {
            pop(wanted[common - 1], still ? StackView.Immediate : StackView.PopTransition)
        } else if (wanted[wanted.length - 1] === currentItem) {
            clear(StackView.Immediate)
            push(wanted, StackView.Immediate)
        } else {
            replace(get(common, StackView.DontLoad), wanted.slice(common),
                    still ? StackView.Immediate : StackView.ReplaceTransition)
        }
        releaseHidden()
    }

    function releaseHidden() {
        if (busy)
            return
        const shown = []
        for (let i = 0; i < depth; ++i)
            shown.push(get(i, StackView.DontLoad))
        navigator.releasePageViews(shown)
    }

    onBusyChanged: releaseHidden()

    // Escape is Back on a page with a way back, as its back button is.
    Keys.onEscapePressed: (event) => {
        const page = currentItem
        event.accepted = depth > 1 && page && page.route
        if (event.accepted)
            page.route.requestPop()
    }
    Component.onCompleted: sync()

    Connections {
        target: stack.navigator
        function onRoutesChanged() { Qt.callLater(stack.sync) }
    }
}
