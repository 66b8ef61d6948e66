#pragma once
// What a peer link reads and writes in the joined session's scope store. The
// operations carry the store's own names; the application binds them to the
// local database.

#include "core/json.h"
#include "core/session_records.h"

#include <QCoroTask>

#include <string>
#include <vector>

namespace kr {

class PeerLinkStore {
public:
    virtual ~PeerLinkStore() = default;

    virtual QCoro::Task<void> saveScannerSession(ScannerSession session) = 0;
    // Newest last-seen first.
    virtual QCoro::Task<std::vector<RosterEntry>> loadRoster(std::string sessionUuid) = 0;
    virtual QCoro::Task<void> replaceRoster(std::string sessionUuid, std::vector<RosterEntry> entries) = 0;
    // Rows {device_id, certificate_fingerprint, ...}.
    virtual QCoro::Task<std::vector<Json>> loadTrustedDevices(std::string sessionUuid) = 0;
    virtual QCoro::Task<std::vector<Json>> loadTrustedCommitCertificates(std::string sessionUuid) = 0;
    // The lists of a host's welcome.
    virtual QCoro::Task<void> saveTrustedDevices(std::string sessionUuid, Json entries) = 0;
    virtual QCoro::Task<void> saveTrustedCommitCertificates(std::string sessionUuid, Json entries) = 0;
    // The session's signed commits in log order.
    virtual QCoro::Task<std::vector<Json>> loadCommitLog(std::string sessionUuid) = 0;
};

} // namespace kr
