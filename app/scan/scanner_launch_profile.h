#pragma once
// What the scanner and join pages start with: the input tab shown first and
// the camera that faces the guest.

#include "platform/barcode_scanner.h"

#include <QSizeF>

namespace kr {

enum class ScannerInitialTab { camera, external };

struct ScannerLaunchProfile {
    ScannerInitialTab initialTab = ScannerInitialTab::external;
    CameraFacing cameraFacing = CameraFacing::back;

    // Desktop stations read codes with a keyboard scanner first, whatever
    // the size of the window.
    static ScannerLaunchProfile forSize(QSizeF windowSize);

    bool operator==(const ScannerLaunchProfile &) const = default;
};

} // namespace kr
