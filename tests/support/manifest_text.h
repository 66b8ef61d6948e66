#pragma once
// The text of a large backend manifest, written straight into the string (no
// document), so that generating it leaves the heap as small as the text.

#include <string>

namespace kr::test {

inline constexpr const char *manifestTextEvent = "5f0c1a9e-7b3d-4e21-9a55-3c2d8e6f1b70";

// Tickets as the backend writes them: the required keys, optional ones only
// on some tickets (now and then as null), a few fractions, check-in times and
// notes. With `envelope` the manifest is the "data" of the reply.
std::string manifestText(int ticketCount, bool envelope = false);

} // namespace kr::test
