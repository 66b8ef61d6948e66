/*
 * Answers the peer link's storage requests by forwarding each one to the local database and
 * awaiting the result. No state is kept between calls and no error is caught, so an exception from
 * the database reaches the awaiting caller. Arguments are taken by value because a coroutine may
 * resume after the caller's own variables are gone. The work done on this side is translation:
 * commit vectors and ranges become JSON, scans become the database's save records, and an absent
 * capture record becomes JSON null.
 */
#include "lan/peer/local_peer_link_store.h"

namespace kr {

QCoro::Task<void> LocalPeerLinkStore::saveScannerSession(ScannerSession session)
{
    co_await _database.saveScannerSession(std::move(session));
}

QCoro::Task<std::vector<RosterEntry>> LocalPeerLinkStore::loadRoster(std::string sessionUuid)
{
    auto entries = co_await _database.loadRoster(std::move(sessionUuid));
    // Returning a local by name moves it into the task's result, so the roster is not copied on
    // the way out.
    co_return entries;
}

QCoro::Task<void> LocalPeerLinkStore::replaceRoster(std::string sessionUuid, std::vector<RosterEntry> entries)
{
    co_await _database.replaceRoster(std::move(sessionUuid), std::move(entries));
}

QCoro::Task<std::vector<Json>> LocalPeerLinkStore::loadTrustedDevices(std::string sessionUuid)
{
    auto rows = co_await _database.loadTrustedDevices(std::move(sessionUuid));
    co_return rows;
}

QCoro::Task<std::vector<Json>> LocalPeerLinkStore::loadTrustedCommitCertificates(std::string sessionUuid)
{
    auto rows = co_await _database.loadTrustedCommitCertificates(std::move(sessionUuid));
    co_return rows;
}

QCoro::Task<void> LocalPeerLinkStore::saveTrustedDevices(std::string sessionUuid, Json entries)
{
    co_await _database.saveTrustedDevices(std::move(sessionUuid), std::move(entries));
}

QCoro::Task<void> LocalPeerLinkStore::saveTrustedCommitCertificates(std::string sessionUuid, Json entries)
{
    co_await _database.saveTrustedCommitCertificates(std::move(sessionUuid), std::move(entries));
}

QCoro::Task<std::vector<CommitRun>> LocalPeerLinkStore::loadCommitRuns(std::string sessionUuid)
{
    auto runs = co_await _database.loadCommitRuns(std::move(sessionUuid));
    co_return runs;
}

QCoro::Task<std::vector<Json>> LocalPeerLinkStore::loadUncheckedCommits(std::string sessionUuid)
{
    auto commits = co_await _database.loadUncheckedCommits(std::move(sessionUuid));
    co_return commits;
}

QCoro::Task<std::vector<Json>> LocalPeerLinkStore::loadUncoveredCommits(std::string sessionUuid, CommitVector vector,
                                                                        int limit, CommitRanges ranges)
{
    // The database takes the vector and the ranges as JSON, so both are encoded here; limit passes
    // through unchanged, with no check for zero or negative values.
    auto commits = co_await _database.loadUncoveredCommits(std::move(sessionUuid), commitVectorJson(vector), limit,
                                                           commitRangesJson(ranges));
    co_return commits;
}

QCoro::Task<std::vector<std::optional<ScanResultCardModel>>> LocalPeerLinkStore::saveScans(std::vector<ScanToStore> scans)
{
    // One save record is built per scan, in the same order. An empty input still reaches the
    // database, as an empty vector.
    std::vector<LocalDatabase::ScanSave> saves;
    saves.reserve(scans.size());
    // The non-const reference lets the payloads be moved out, so the scans are spent after this
    // loop; masterSeq is copied.
    for (auto &scan : scans)
        saves.push_back({std::move(scan.scan), std::move(scan.rawPayload),
                         {.masterSeq = scan.masterSeq,
                          .commitPayload = std::move(scan.commitPayload),
                          .checkedProofFingerprint = std::move(scan.checkedProofFingerprint)}});
    auto stored = co_await _database.saveScans(std::move(saves));
    co_return stored;
}

QCoro::Task<std::optional<ScanResultCardModel>> LocalPeerLinkStore::loadScan(std::string clientScanId)
{
    auto scan = co_await _database.loadScan(std::move(clientScanId));
    co_return scan;
}

QCoro::Task<std::vector<Json>> LocalPeerLinkStore::loadUncommittedDeviceScans(std::string deviceId,
                                                                              std::string sessionUuid)
{
    auto rows = co_await _database.loadUncommittedDeviceScans(std::move(deviceId), std::move(sessionUuid));
    co_return rows;
}

QCoro::Task<std::vector<Json>> LocalPeerLinkStore::loadReceiptChanges(std::string sessionUuid, int64_t afterChangeId)
{
    auto rows = co_await _database.loadReceiptChanges(std::move(sessionUuid), afterChangeId);
    co_return rows;
}

QCoro::Task<ScanResultCardModel> LocalPeerLinkStore::attachCaptureRecord(ScanResultCardModel scan, Json sidecar,
                                                                         std::optional<Json> finalCapture)
{
    // A null sidecar means that none was given, which the database expects as an empty optional.
    // finalCapture is optional already and passes as it is: one that holds JSON null stays a
    // present value, unlike the sidecar.
    std::optional<Json> given;
    if (!sidecar.is_null())
        given = std::move(sidecar);
    auto attached = co_await _database.attachCaptureRecord(std::move(scan), std::move(given), std::move(finalCapture));
    co_return attached;
}

QCoro::Task<Json> LocalPeerLinkStore::loadCaptureSidecar(ScanResultCardModel scan)
{
    const auto sidecar = co_await _database.loadCaptureSidecar(std::move(scan));
    // The reverse of the mapping in attachCaptureRecord: an empty optional becomes JSON null,
    // while an empty object stays an empty object. A caller cannot tell an absent sidecar from one
    // whose value is null.
    Json value = sidecar ? *sidecar : Json(nullptr);
    co_return value;
}

QCoro::Task<Json> LocalPeerLinkStore::loadCaptureFinal(ScanResultCardModel scan)
{
    const auto final = co_await _database.loadCaptureFinal(std::move(scan));
    // Absence is reported as a null value and not as an error, so the caller has to test for null
    // before reading fields.
    Json value = final ? *final : Json(nullptr);
    co_return value;
}

QCoro::Task<std::vector<Json>> LocalPeerLinkStore::loadCaptureOperationResults(std::string eventUuid)
{
    auto results = co_await _database.loadCaptureOperationResults(std::move(eventUuid));
    co_return results;
}

QCoro::Task<std::optional<OfflineManifest>> LocalPeerLinkStore::loadManifest(std::string eventUuid)
{
    // Absence stays an empty optional here, since the result is a typed manifest and has no null
    // value of its own.
    auto manifest = co_await _database.loadManifest(std::move(eventUuid));
    co_return manifest;
}

QCoro::Task<OfflineManifest> LocalPeerLinkStore::saveRelayedManifest(OfflineManifest manifest, Json message)
{
    auto stored = co_await _database.saveRelayedManifest(std::move(manifest), std::move(message));
    co_return stored;
}

} // namespace kr
