#pragma once
// QR code pictures with libqrencode: black square modules on white, inside a
// white margin, in the smallest version that holds the text, with
// error-correction level L.

#include <QImage>

#include <string_view>

namespace kr {

// A square picture `side` pixels wide with `margin` white pixels on every
// side. Modules are whole pixels when they fit, so the code stays sharp; what
// is left over widens the margin evenly. PlatformError "qr_encode_failed" when
// the text does not fit into a QR code, ArgumentError for a side that leaves
// no room.
QImage renderQrCode(std::string_view text, int side, int margin);

} // namespace kr
