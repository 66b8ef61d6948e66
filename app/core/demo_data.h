#pragma once
// The built-in demo: three events and a six-ticket list for any of them, for
// a station that runs without a backend. Both builders depend only on the
// clock's current time and their argument.

#include "core/clock.h"
#include "core/offline_manifest.h"
#include "core/raruda_models.h"

#include <vector>

namespace kr {

std::vector<EventSummary> demoEvents(const Clock &clock = Clock::system());

// The demo ticket list of `event`: two of its six tickets carry KVR codes,
// although the list itself is of protocol "LEGACY".
OfflineManifest demoOfflineManifest(const EventSummary &event, const Clock &clock = Clock::system());

// The two KVR codes of the demo tickets (kind Guest).
inline constexpr char kDemoKvrGuestCode[] = "11KRDEM0C0DE";
inline constexpr char kDemoKvrCardCode[] = "11KRCARD2026";

} // namespace kr
