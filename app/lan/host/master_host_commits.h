#pragma once
// The stored form of a host commit, as every receiving station keeps it (the
// host when it merges an earlier host's commit, and each peer).

#include "core/json.h"

namespace kr {

// A copy of the signed commit with authority "hostCommit", sync status
// "pendingBackend" for an admission that still needs the backend (else
// "localOnly"), and no backend state: that only ever comes from the backend.
Json toHostCommitRow(const Json &signedCommit);

} // namespace kr
