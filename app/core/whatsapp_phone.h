#pragma once
// The one reading of a typed WhatsApp number, shared by the sign-in page and
// the guest capture sheet, so that a number reaches the backend in one form
// whichever screen took it.

#include "core/guest_capture.h"

#include <string>
#include <string_view>

namespace kr {

// "+" and the international digits, or empty for a blank text. A number
// typed with "+" or "00" keeps its own country code; otherwise the
// country's dial code goes before the national digits (one trunk zero
// dropped where the country has one). Fails with
// GuestCaptureValidationException and the sentence to show.
std::string normalizeWhatsappPhone(std::string_view input, std::string_view countryCode = kDefaultCaptureCountryCode);

} // namespace kr
