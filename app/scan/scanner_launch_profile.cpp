/*
 * Gives every window size the external input tab and the back camera.
 */
#include "scan/scanner_launch_profile.h"

namespace kr {

ScannerLaunchProfile ScannerLaunchProfile::forSize(QSizeF /*windowSize*/)
{
    return ScannerLaunchProfile{ScannerInitialTab::external, CameraFacing::back};
}

} // namespace kr
