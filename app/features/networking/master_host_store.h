/*
 * Declares the host's queries as coroutines over a borrowed `LocalDatabase`, together with the
 * keys used to look up an earlier admission. Arguments are taken by value, so a suspended query
 * keeps its own copies after the caller's are gone.
 */
#pragma once
// The store reads the host needs, behind one door so the host does not care
// where they live.

#include "core/json.h"
#include "core/offline_manifest.h"
#include "core/scan_record.h"
#include "data/local_database.h"

#include <QCoroTask>

#include <optional>
#include <string>
#include <vector>

namespace kr {

struct HostAdmissionLookup {
    std::string eventUuid;
    std::string payloadHash;
    // The three ids are optional and may repeat one another; blank and repeated ones are ignored.
    // The event and the payload hash are always part of the search.
    std::optional<std::string> admissionUuid{};
    std::optional<std::string> guestTicketUuid{};
    std::optional<std::string> issuedTicketUuid{};
};

class HostStore {
public:
    explicit HostStore(LocalDatabase &database) : _database(database) {}

    QCoro::Task<std::optional<ScanResultCardModel>> loadScan(std::string clientScanId);
    QCoro::Task<std::optional<ScanResultCardModel>> findExistingAdmission(HostAdmissionLookup lookup);
    QCoro::Task<std::vector<Json>> loadUncommittedScans(std::string sessionUuid);
    QCoro::Task<int64_t> loadMaxMasterSeq(std::string sessionUuid);
    QCoro::Task<std::vector<Json>> loadCommitLog(std::string sessionUuid);
    QCoro::Task<std::optional<Json>> loadCommitPayload(ScanResultCardModel scan);
    QCoro::Task<void> recordReplicationAck(std::string clientScanId, std::string deviceId, int64_t logIndex,
                                           std::string sessionUuid);
    QCoro::Task<std::vector<Json>> loadReceiptChanges(std::string sessionUuid, int64_t afterChangeId);
    QCoro::Task<OfflineManifest> saveManifest(OfflineManifest manifest);

private:
    // Borrowed, not owned: the database must outlive the store and any query still running.
    LocalDatabase &_database;
};

} // namespace kr
