#pragma once
// What a peer link reads and writes in the joined session's scope store. The
// operations carry the store's own names; the application binds them to the
// local database.

#include "core/json.h"
#include "core/offline_manifest.h"
#include "core/scan_record.h"
#include "core/session_records.h"
#include "lan/session_protocol.h"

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
    // The session's log as runs of one stream and signer, in log order (see
    // LocalDatabase::loadCommitRuns), and the commits stored unchecked.
    virtual QCoro::Task<std::vector<CommitRun>> loadCommitRuns(std::string sessionUuid) = 0;
    virtual QCoro::Task<std::vector<Json>> loadUncheckedCommits(std::string sessionUuid) = 0;
    // Signed commits of the session that neither the vector nor the ranges
    // cover, in log order, at most `limit`.
    virtual QCoro::Task<std::vector<Json>> loadUncoveredCommits(std::string sessionUuid, CommitVector vector, int limit,
                                                                CommitRanges ranges) = 0;

    struct ScanToStore {
        ScanResultCardModel scan;
        std::optional<std::string> rawPayload;
        std::optional<int64_t> masterSeq;
        std::optional<Json> commitPayload;
        // The signer's certificate fingerprint when the link checked the
        // commit's proof (see LocalDatabase::SaveScanOptions).
        std::optional<std::string> checkedProofFingerprint{};
    };
    // Stores the scans in order, all or none (with the master sequence and
    // commit payload a host commit adds); gives each scan as stored right
    // after its own save.
    virtual QCoro::Task<std::vector<std::optional<ScanResultCardModel>>> saveScans(std::vector<ScanToStore> scans) = 0;
    virtual QCoro::Task<std::optional<ScanResultCardModel>> loadScan(std::string clientScanId) = 0;
    // This device's scans of the session without a master sequence, oldest first.
    virtual QCoro::Task<std::vector<Json>> loadUncommittedDeviceScans(std::string deviceId, std::string sessionUuid) = 0;
    // At most 200 rows {receipt_rowid, server_receipt_json} after the change id.
    virtual QCoro::Task<std::vector<Json>> loadReceiptChanges(std::string sessionUuid, int64_t afterChangeId) = 0;

    // Guest details travelling with scans; null when a scan has none.
    virtual QCoro::Task<ScanResultCardModel> attachCaptureRecord(ScanResultCardModel scan, Json sidecar,
                                                                 std::optional<Json> finalCapture) = 0;
    virtual QCoro::Task<Json> loadCaptureSidecar(ScanResultCardModel scan) = 0;
    virtual QCoro::Task<Json> loadCaptureFinal(ScanResultCardModel scan) = 0;
    virtual QCoro::Task<std::vector<Json>> loadCaptureOperationResults(std::string eventUuid) = 0;

    virtual QCoro::Task<std::optional<OfflineManifest>> loadManifest(std::string eventUuid) = 0;
    // Stores a manifest a host sent; gives the one now in force.
    virtual QCoro::Task<OfflineManifest> saveRelayedManifest(OfflineManifest manifest, Json message) = 0;
};

} // namespace kr
