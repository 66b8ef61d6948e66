#pragma once
// What the screens read about a session's stations and how a station joins:
// the reader of a host's pairing QR text and the labels of the roster.

#include "core/clock.h"
#include "core/session_records.h"

#include <string>
#include <string_view>
#include <vector>

namespace kr {

inline constexpr const char *notAPairingQrText = "Not a Korimbet Raruze pairing QR.";
inline constexpr const char *outdatedPairingQrText =
    "Update the host and scan a fresh secure pairing QR. Pending scans are retained.";
inline constexpr const char *expiredPairingQrText = "This pairing code has expired. Ask the host for a fresh QR.";

// The peer session a pairing QR text names. Every failure is a FormatError
// with one of the three texts above; the first failing check decides.
ScannerSession parsePairingPayload(std::string_view text, const Clock &clock = Clock::system());

// One label per entry, in entry order: the display label, and for labels that
// several entries share " · " and the first four characters of the device id
// without dashes, upper-cased.
std::vector<std::string> rosterDisplayLabels(const std::vector<RosterEntry> &entries);
bool hasDuplicateDisplayLabels(const std::vector<RosterEntry> &entries);

} // namespace kr
