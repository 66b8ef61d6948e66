#include "platform/barcode_scanner.h"

namespace kr {

const char *cameraFacingName(CameraFacing facing)
{
    return facing == CameraFacing::front ? "front" : "back";
}

} // namespace kr
