/*
 * Declares the adapter through which the peer link, written against an abstract store, reaches one
 * local database. Calls come in through the PeerLinkStore interface, run as coroutines and end in
 * the database object held by reference, which is the only state here.
 */
#pragma once
// The peer link's store on the station's local database (the joined
// session's scope file).

#include "data/local_database.h"
#include "lan/peer/peer_link_store.h"

namespace kr {

// Each operation is marked override, so a signature changed in the base class stops the build here
// instead of leaving a method that is no longer called.
class LocalPeerLinkStore final : public PeerLinkStore {
public:
    // The database must outlive the store.
    explicit LocalPeerLinkStore(LocalDatabase &database) : _database(database) {}

    QCoro::Task<void> saveScannerSession(ScannerSession session) override;
    QCoro::Task<std::vector<RosterEntry>> loadRoster(std::string sessionUuid) override;
    QCoro::Task<void> replaceRoster(std::string sessionUuid, std::vector<RosterEntry> entries) override;
    QCoro::Task<std::vector<Json>> loadTrustedDevices(std::string sessionUuid) override;
    QCoro::Task<std::vector<Json>> loadTrustedCommitCertificates(std::string sessionUuid) override;
    QCoro::Task<void> saveTrustedDevices(std::string sessionUuid, Json entries) override;
    QCoro::Task<void> saveTrustedCommitCertificates(std::string sessionUuid, Json entries) override;
    QCoro::Task<std::vector<CommitRun>> loadCommitRuns(std::string sessionUuid) override;
    QCoro::Task<std::vector<Json>> loadUncheckedCommits(std::string sessionUuid) override;
    QCoro::Task<std::vector<Json>> loadUncoveredCommits(std::string sessionUuid, CommitVector vector, int limit,
                                                        CommitRanges ranges) override;
    // Consumes the scans: their payloads are moved into the database's own records.
    QCoro::Task<std::vector<std::optional<ScanResultCardModel>>> saveScans(std::vector<ScanToStore> scans) override;
    QCoro::Task<std::optional<ScanResultCardModel>> loadScan(std::string clientScanId) override;
    QCoro::Task<std::vector<Json>> loadUncommittedDeviceScans(std::string deviceId, std::string sessionUuid) override;
    QCoro::Task<std::vector<Json>> loadReceiptChanges(std::string sessionUuid, int64_t afterChangeId) override;
    // A null sidecar counts as not given, whereas finalCapture says so by being empty.
    QCoro::Task<ScanResultCardModel> attachCaptureRecord(ScanResultCardModel scan, Json sidecar,
                                                         std::optional<Json> finalCapture) override;
    // Yields JSON null when there is no sidecar; loadCaptureFinal does the same.
    QCoro::Task<Json> loadCaptureSidecar(ScanResultCardModel scan) override;
    QCoro::Task<Json> loadCaptureFinal(ScanResultCardModel scan) override;
    QCoro::Task<std::vector<Json>> loadCaptureOperationResults(std::string eventUuid) override;
    QCoro::Task<std::optional<OfflineManifest>> loadManifest(std::string eventUuid) override;
    QCoro::Task<OfflineManifest> saveRelayedManifest(OfflineManifest manifest, Json message) override;

private:
    // Borrowed, not owned. A suspended task may still use it, so it has to outlive pending calls
    // too.
    LocalDatabase &_database;
};

} // namespace kr
