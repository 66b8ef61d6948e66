import QtQuick

// A view whose binding fails on every frame: `frame` counts the frames,
// `missing` stays null.
Item {
    id: page
    objectName: "type_error_page"
    property var missing: null
    property int frame: 0

    FrameAnimation {
        running: true
        onTriggered: page.frame = currentFrame
    }

    Text {
        objectName: "type_error_text"
        text: page.frame + page.missing.name
    }
}
