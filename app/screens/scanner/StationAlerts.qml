import QtQuick
import QtQuick.Layouts
import Korimbet.App

// The station-level messages above the decks (ScannerStationAlerts): the
// disk under the store while it fails saves, and a clock too far off the
// backend's for the event's admissions.
ColumnLayout {
    id: alerts

    required property QtObject model

    visible: model.storage !== "" || model.clock !== ""
    spacing: 8

    Banner {
        objectName: "scanner_storage_alert"
        visible: alerts.model.storage !== ""
        iconName: "error"
        text: alerts.model.storage
        fill: Theme.errorContainer
        foreground: Theme.onErrorContainer
    }
    Banner {
        objectName: "scanner_clock_alert"
        visible: alerts.model.clock !== ""
        iconName: "schedule"
        text: alerts.model.clock
        fill: Theme.errorContainer
        foreground: Theme.onErrorContainer
    }
}
