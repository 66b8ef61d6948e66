import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korimbet.App

// The deck of result cards: the newest in front, older ones stacked behind
// it. Keys (arrows, Page Up/Down, Home, Delete, Shift+Delete), the mouse
// wheel and the two controls drive its model; at most six cards are painted.
// An item, not a focus scope: Tab and Shift+Tab both stop on it, then on
// its controls.
Item {
    id: deck

    required property QtObject model
    property bool screenLight: false
    // Room above the cards for "Clear all".
    readonly property int topRoom: 32
    readonly property real textGrowth: Math.max(0, Math.min(Theme.textScale - 1, 1))
    readonly property real screenHeight: Window.window ? Window.window.height : 760
    // A card is as tall as the front card's lines need, never shorter than
    // the deck's usual height, so that no line is cut off at its edge.
    property real frontNeededHeight: 0
    readonly property real cardHeight: Math.max(Math.max(Math.min(146 + 36 * textGrowth, 0.46 * screenHeight), 104) - 30,
                                                frontNeededHeight)
    // The wheel's position in cards, animated towards the selection.
    property real position: 0
    // Read once per change of the list.
    readonly property var cards: model.cards
    readonly property bool softwareRendering: GraphicsInfo.api === GraphicsInfo.Software

    objectName: "scan-feedback-deck"
    implicitHeight: cardHeight + 30 + topRoom
    activeFocusOnTab: true

    Accessible.role: Accessible.List
    Accessible.name: "Recent scan results"
    Accessible.description: deck.model.description + " Use up or down to browse. Delete dismisses this result."
    Accessible.focusable: true
    Accessible.onIncreaseAction: deck.model.select(deck.model.selectedIndex + 1)
    Accessible.onDecreaseAction: deck.model.select(deck.model.selectedIndex - 1)

    NumberAnimation {
        id: positionAnimation
        target: deck
        property: "position"
        duration: Theme.reducedMotion ? 0 : 260
        easing.type: Easing.OutCubic
    }

    function moveTo(index) {
        positionAnimation.stop()
        positionAnimation.from = deck.position
        positionAnimation.to = index
        positionAnimation.start()
    }

    Component.onCompleted: position = model.selectedIndex

    Connections {
        target: deck.model
        function onSelectedIndexChanged() { deck.moveTo(deck.model.selectedIndex) }
        function onPositionJumped(index) {
            positionAnimation.stop()
            deck.position = index
        }
        function onFocusRequested() { deck.forceActiveFocus() }
    }

    Keys.onPressed: (event) => {
        event.accepted = deck.model.handleKey(event.key, event.modifiers, event.text)
    }

    // A press anywhere on the deck gives it the keyboard; the wheel browses.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onPressed: (mouse) => {
            deck.forceActiveFocus()
            mouse.accepted = false
        }
        property real pending: 0
        onWheel: (wheel) => {
            const delta = wheel.pixelDelta.y !== 0 ? wheel.pixelDelta.y / 64 : wheel.angleDelta.y / 120
            pending -= delta
            const cards = pending > 0 ? Math.floor(pending) : Math.ceil(pending)
            if (cards !== 0) {
                pending -= cards
                deck.model.scrollBy(cards)
            }
        }
    }

    GlassDeckControl {
        objectName: "scan-feedback-clear-all"
        anchors.right: parent.right
        anchors.top: parent.top
        iconName: "clear_all"
        label: "Clear all"
        screenLight: deck.screenLight
        enabled: !deck.model.busy
        onClicked: deck.model.clearAll()
    }

    // The deck has the keys (Tab or a click): arrows browse, Delete dismisses.
    Rectangle {
        objectName: "scan-feedback-deck_focus_ring"
        anchors.fill: stack
        anchors.margins: -3
        radius: 11
        color: "transparent"
        border.width: 2
        border.color: deck.screenLight ? "#000000" : Theme.onSurface
        visible: deck.activeFocus
    }

    Item {
        id: stack
        anchors.fill: parent
        anchors.topMargin: deck.topRoom

        // Six layers at most, reused as the list changes: cards are never
        // made per scan, only the layers' contents change.
        Repeater {
            model: 6
            delegate: ScanResultCard {
                id: layer

                required property int index
                // The card this layer paints.
                readonly property int cardIndex: Math.max(Math.floor(deck.position) - 1, 0) + index
                readonly property var cardData: cardIndex < deck.cards.length ? deck.cards[cardIndex] : null
                readonly property real depth: cardIndex - deck.position
                readonly property real e: Math.min(Math.abs(depth), 3)
                readonly property bool front: cardIndex === deck.model.selectedIndex
                readonly property bool painted: cardData !== null && cardIndex <= Math.ceil(deck.position) + 3

                objectName: !cardData ? "" : front ? "scan-feedback-foreground-" + cardData.id
                                                   : "scan-feedback-layer-" + cardData.id
                // The software renderer paints a rounded rectangle under a
                // rotation into a new image on every frame, and text as
                // paths: a tilted card is drawn once into its layer and the
                // frames only place that image. A card at rest is drawn as is.
                layer.enabled: deck.softwareRendering && depth !== 0 && visible
                layer.smooth: true
                card: cardData || ({})
                screenLight: deck.screenLight
                keepControlRoom: front
                visible: painted && opacity > 0
                width: stack.width
                height: deck.cardHeight
                z: 10 - Math.abs(depth)
                y: depth >= 0 ? 10 * e : 62 * depth
                opacity: depth >= 0 ? Math.max(0, 1 - 0.16 * e) : Math.max(0, 1 - e)
                contentOpacity: Math.max(0, Math.min(1, 1 - 1.6 * Math.abs(depth)))
                transform: [
                    Scale {
                        origin.x: layer.width / 2
                        xScale: layer.depth >= 0 ? 1 - 0.035 * layer.e : 1 - 0.06 * layer.e
                        yScale: xScale
                    },
                    Rotation {
                        origin.x: layer.width / 2
                        axis { x: 1; y: 0; z: 0 }
                        angle: Theme.reducedMotion ? 0
                               : (layer.depth >= 0 ? 0.035 * layer.e : 0.42 * layer.depth) * 180 / Math.PI
                    }
                ]

                Binding {
                    target: deck
                    property: "frontNeededHeight"
                    value: layer.neededHeight
                    when: layer.front && layer.cardData !== null
                    restoreMode: Binding.RestoreNone
                }

                GlassDeckControl {
                    objectName: "scan-feedback-dismiss-foreground"
                    visible: layer.front
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 4
                    iconName: "close"
                    tooltip: "Dismiss result"
                    screenLight: deck.screenLight
                    enabled: !deck.model.busy
                    onClicked: deck.model.dismissSelected()
                }
            }
        }
    }
}
