// Guest details for an accepted ticket that is not assigned to a named
// guest, asked for while the read resolves.

#include "features/scanner/scan_controller.h"

namespace kr {

QCoro::Task<std::optional<ScanResultCardModel>> ScanController::_collectGuestDetails(
    ScanResultCardModel /*card*/, ScanResultCardModel /*loading*/, TicketSnapshot /*ticket*/,
    GuestCapturePolicy /*policy*/, RequestGuestCapture /*requestGuestCapture*/, ConfirmGuestMatch /*confirmGuestMatch*/)
{
    // Collecting, sealing and previewing the details is not built yet: the
    // read ends with the failure card and nothing is admitted without them.
    throw StateError("Guest details cannot be collected on this station yet.");
    co_return std::nullopt;
}

} // namespace kr
