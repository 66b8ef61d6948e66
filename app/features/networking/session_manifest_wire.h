#pragma once
// The forms in which a session host sends its event manifest to peers: the
// whole list, or only what changed since the list a peer already holds, and
// how a peer turns either back into a manifest.

#include "core/json.h"
#include "core/offline_manifest.h"

#include <optional>

namespace kr {

inline constexpr const char *kManifestDeltaBaseMissingText = "Manifest delta base is missing.";

// One ticket as the host sends it: its row form with "assigned" as a boolean
// and "check_in_time" added, so the manifest reader takes it as it is.
Json ticketWire(const TicketSnapshot &ticket);
// The whole manifest, keys in their fixed order; no "delta" key.
Json manifestWire(const OfflineManifest &manifest);
// A delta from `previous` to `next`, or the whole of `next` when the changed
// and removed tickets are at least as many as next's tickets.
Json manifestUpdateWire(const OfflineManifest &previous, const OfflineManifest &next);
// A peer's reading of a "manifest" message against the manifest it holds. A
// delta whose base is not `current` is "Manifest delta base is missing."
// (FormatError); malformed data fails as the manifest reader does.
OfflineManifest applyManifestWire(const std::optional<OfflineManifest> &current, const Json &data);

} // namespace kr
