/*
 * Gives a camera facing its text and flips it; two flips lead back to the first.
 */
#include "platform/barcode_scanner.h"

namespace kr {

const char *cameraFacingName(CameraFacing facing)
{
    return facing == CameraFacing::front ? "front" : "back";
}

CameraFacing otherFacing(CameraFacing facing)
{
    return facing == CameraFacing::back ? CameraFacing::front : CameraFacing::back;
}

} // namespace kr
