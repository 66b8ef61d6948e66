#pragma once
// Texts and helpers that more than one part of the scan controller uses.

#include <string>

namespace kr::scan_messages {

inline constexpr const char *kUpdateToAdmit = "Update Korimbet Raruze before admitting guests.";
inline constexpr const char *kSessionGone = "The scanner session is no longer available.";
inline constexpr const char *kAssignedMeanwhile = "This ticket was assigned while the form was open. Scan it again.";

// A new random (version 4) UUID for a card or an operation.
std::string newUuid();

} // namespace kr::scan_messages
