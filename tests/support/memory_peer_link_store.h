/*
 * Keeps a peer link's data in plain maps and vectors, keyed by session, event or client scan id. A
 * batch of scans is checked for refusals, merged row by row with what is stored, then read back,
 * so callers get the stored state and not their own input. Commits that come with scans go into a
 * log per session, from which the commit loads answer. The coroutines wait only where a test has
 * set a held completion, and there is no locking.
 */
#pragma once
// A peer link's store held in memory, for link tests that do not exercise
// the database itself. Writes are recorded so tests can look at them.

#include "core/errors.h"
#include "lan/peer/peer_link_store.h"

#include <algorithm>
#include <map>
#include <set>

namespace kr::test {

// The public fields are both the tables and the controls of a test. Nothing here writes
// receiptChanges, captureOperationResults or refusedScans, so a test has to fill them itself.
class MemoryPeerLinkStore final : public PeerLinkStore {
public:
    std::vector<ScannerSession> savedSessions;
    std::map<std::string, std::vector<RosterEntry>> rosters;
    std::map<std::string, std::vector<Json>> trustedDevices;
    std::map<std::string, std::vector<Json>> trustedCommitCertificates;
    std::map<std::string, std::vector<Json>> commitLogs; // by session, in log order
    std::map<std::string, Json> scans;                   // rows by client scan id
    std::vector<std::string> saveOrder;                  // client scan ids, one per save
    std::vector<size_t> batchSizes;                      // scans per call of saveScans
    std::set<std::string> refusedScans;                  // client scan ids whose saves fail
    // When set, the next saveScans waits for it (so that messages queue up behind).
    std::optional<Completion<bool>> heldSave;
    // The same for the next saveRelayedManifest.
    std::optional<Completion<bool>> heldManifestSave;
    std::vector<Json> receiptChanges;                    // {receipt_rowid, server_receipt_json, session_uuid}
    std::vector<Json> captureOperationResults;
    std::map<std::string, OfflineManifest> manifests;
    std::vector<Json> relayedManifestMessages;

    QCoro::Task<void> saveScannerSession(ScannerSession session) override
    {
        savedSessions.push_back(session);
        co_return;
    }
    QCoro::Task<std::vector<RosterEntry>> loadRoster(std::string sessionUuid) override
    {
        // An unknown session gives an empty list, and the lookup leaves an empty entry in the map.
        // The result is a copy, so later writes do not change it.
        auto rows = rosters[sessionUuid];
        co_return rows;
    }
    QCoro::Task<void> replaceRoster(std::string sessionUuid, std::vector<RosterEntry> entries) override
    {
        rosters[sessionUuid] = std::move(entries);
        co_return;
    }
    QCoro::Task<std::vector<Json>> loadTrustedDevices(std::string sessionUuid) override
    {
        auto rows = trustedDevices[sessionUuid];
        co_return rows;
    }
    QCoro::Task<std::vector<Json>> loadTrustedCommitCertificates(std::string sessionUuid) override
    {
        auto rows = trustedCommitCertificates[sessionUuid];
        co_return rows;
    }
    QCoro::Task<void> saveTrustedDevices(std::string sessionUuid, Json entries) override
    {
        for (const auto &entry : entries)
            upsert(trustedDevices[sessionUuid], entry, false);
        co_return;
    }
    QCoro::Task<void> saveTrustedCommitCertificates(std::string sessionUuid, Json entries) override
    {
        // The fingerprint is part of the key here, so one device can hold several certificates,
        // whereas saveTrustedDevices keeps one row per device.
        for (const auto &entry : entries)
            upsert(trustedCommitCertificates[sessionUuid], entry, true);
        co_return;
    }
    // Nothing is kept as checked here: every commit is checked again.
    QCoro::Task<std::vector<CommitRun>> loadCommitRuns(std::string) override { co_return std::vector<CommitRun>{}; }
    QCoro::Task<std::vector<Json>> loadUncheckedCommits(std::string sessionUuid) override
    {
        auto rows = commitLogs[sessionUuid];
        co_return rows;
    }

    // Walks the log in order and returns commits the caller lacks. With a vector value of 5 and a
    // range 8 to 9 for a stream, a log of 1 to 10 yields 6, 7 and 10; a limit of 2 stops after 7.
    QCoro::Task<std::vector<Json>> loadUncoveredCommits(std::string sessionUuid, CommitVector vector, int limit,
                                                        CommitRanges ranges) override
    {
        std::vector<Json> out;
        for (const auto &commit : commitLogs[sessionUuid]) {
            if (int(out.size()) >= limit)
                break;
            const auto stream = commitStreamKey(commit);
            const auto sequence = commitSequenceOf(commit);
            // Without a stream and a sequence there is nothing to compare, so such a commit is
            // left out here, though loadUncheckedCommits still returns it.
            if (!stream || !sequence)
                continue;
            // A stream missing from the vector counts as not covered at all; only its ranges can
            // then cover a commit.
            bool covered = vector.contains(*stream) && *sequence <= vector[*stream];
            for (const auto &range : ranges[*stream])
                covered = covered || (*sequence >= range.start && *sequence <= range.end);
            if (!covered)
                out.push_back(commit);
        }
        co_return out;
    }

    // One save of saveScans; tests also seed the store with it.
    QCoro::Task<void> saveScan(ScanResultCardModel scan, std::optional<std::string> rawPayload,
                               std::optional<int64_t> masterSeq, std::optional<Json> commitPayload)
    {
        Json row = scan.toSql(rawPayload);
        const auto found = scans.find(scan.clientScanId());
        if (found != scans.end()) {
            // A stronger authority is never replaced by a weaker one.
            const auto stored = ScanResultCardModel::fromSql(found->second);
            // Equal authority still replaces the row. A weaker save ends here, so it adds nothing
            // to saveOrder and its commit is not logged either.
            if (stored.authority() > scan.authority())
                co_return;
            // The new row replaces the old one whole, so a known sequence has to be carried over:
            // a row stored with 17 keeps 17 when a later save brings none.
            if (!masterSeq && found->second.contains("master_seq"))
                row["master_seq"] = found->second["master_seq"];
        }
        if (masterSeq)
            row["master_seq"] = *masterSeq;
        scans[scan.clientScanId()] = row;
        saveOrder.push_back(scan.clientScanId());
        if (commitPayload && scan.sessionUuid()) {
            // One entry per commit identity.
            const auto identity = std::pair(commitStreamKey(*commitPayload).value_or(""),
                                            commitSequenceOf(*commitPayload).value_or(0));
            // The first commit with an identity wins; a repeat leaves the log and its order as
            // they were.
            if (_commitIdentities[*scan.sessionUuid()].insert(identity).second)
                commitLogs[*scan.sessionUuid()].push_back(*commitPayload);
        }
        co_return;
    }
    // All or none: a refused scan fails the batch before anything is saved.
    QCoro::Task<std::vector<std::optional<ScanResultCardModel>>> saveScans(std::vector<ScanToStore> batch) override
    {
        // Recorded before the wait and the refusal check, so held and refused batches count too.
        batchSizes.push_back(batch.size());
        if (heldSave) {
            // Clearing the field before waiting means only this call is held; the next one passes
            // unless the test sets it again.
            const auto held = *std::exchange(heldSave, std::nullopt);
            co_await held.wait();
        }
        // Runs after the wait, so an id added to refusedScans while the batch was held is still
        // refused.
        for (const auto &scan : batch) {
            if (refusedScans.contains(scan.scan.clientScanId()))
                throw StateError("The test store refuses this scan.");
        }
        std::vector<std::optional<ScanResultCardModel>> stored;
        for (auto &scan : batch) {
            // Copied first, because the scan is moved away before it is read back.
            const std::string id = scan.scan.clientScanId();
            co_await saveScan(std::move(scan.scan), std::move(scan.rawPayload), scan.masterSeq,
                              std::move(scan.commitPayload));
            // One result per scan, in batch order. Where a stronger row was already stored, the
            // caller receives that row instead of the scan it sent.
            stored.push_back(co_await loadScan(id));
        }
        co_return stored;
    }
    QCoro::Task<std::optional<ScanResultCardModel>> loadScan(std::string clientScanId) override
    {
        const auto found = scans.find(clientScanId);
        if (found == scans.end())
            co_return std::nullopt;
        std::optional<ScanResultCardModel> card = ScanResultCardModel::fromSql(found->second);
        co_return card;
    }
    QCoro::Task<std::vector<Json>> loadUncommittedDeviceScans(std::string deviceId, std::string sessionUuid) override
    {
        std::vector<Json> rows;
        for (const auto &[id, row] : scans) {
            // The session is compared as Json, so a row whose session is null or missing simply
            // does not match. A master_seq that is absent and one that is null both mean
            // uncommitted.
            if (row.value("device_id", "") == deviceId && row.value("session_uuid", Json()) == Json(sessionUuid) &&
                (!row.contains("master_seq") || row["master_seq"].is_null()))
                rows.push_back(row);
        }
        // The map runs by client scan id, so rows are put in capture order here, with the id
        // settling ties. Times compare as text, which needs them all in one format.
        std::sort(rows.begin(), rows.end(), [](const Json &a, const Json &b) {
            return std::pair(a.value("captured_at", ""), a.value("client_scan_id", "")) <
                   std::pair(b.value("captured_at", ""), b.value("client_scan_id", ""));
        });
        co_return rows;
    }
    QCoro::Task<std::vector<Json>> loadReceiptChanges(std::string sessionUuid, int64_t afterChangeId) override
    {
        std::vector<Json> rows;
        for (const auto &row : receiptChanges) {
            // The bound is exclusive and a page holds at most 200 rows: with ids 1 to 450, asking
            // after 0, 200 and 400 returns 200, 200 and 50. Rows come in vector order, so tests
            // must add them by ascending id for paging to work.
            if (row.value("session_uuid", "") == sessionUuid && row.value("receipt_rowid", int64_t(0)) > afterChangeId &&
                rows.size() < 200)
                rows.push_back(row);
        }
        co_return rows;
    }

    QCoro::Task<ScanResultCardModel> attachCaptureRecord(ScanResultCardModel scan, Json sidecar,
                                                         std::optional<Json> finalCapture) override
    {
        // Guest details are accepted only for a scan that has an envelope hash. The scan comes
        // back unchanged and nothing is stored, which is why both capture loads below answer null.
        if (!scan.captureEnvelopeHash() && !sidecar.is_null())
            throw FormatError("Unexpected guest details.");
        (void)finalCapture;
        co_return scan;
    }
    QCoro::Task<Json> loadCaptureSidecar(ScanResultCardModel) override { co_return Json(nullptr); }
    QCoro::Task<Json> loadCaptureFinal(ScanResultCardModel) override { co_return Json(nullptr); }
    QCoro::Task<std::vector<Json>> loadCaptureOperationResults(std::string) override
    {
        auto results = captureOperationResults;
        co_return results;
    }

    QCoro::Task<std::optional<OfflineManifest>> loadManifest(std::string eventUuid) override
    {
        const auto found = manifests.find(eventUuid);
        std::optional<OfflineManifest> manifest;
        if (found != manifests.end())
            manifest = found->second;
        co_return manifest;
    }
    QCoro::Task<OfflineManifest> saveRelayedManifest(OfflineManifest manifest, Json message) override
    {
        if (heldManifestSave) {
            const auto held = *std::exchange(heldManifestSave, std::nullopt);
            co_await held.wait();
        }
        // Both writes follow the wait, so neither shows while the save is held. The message list
        // keeps every save, but the map keeps just the latest manifest per event.
        relayedManifestMessages.push_back(message);
        manifests.insert_or_assign(manifest.eventUuid(), manifest);
        co_return manifest;
    }

private:
    // Filled by saveScan alone, so commits a test puts straight into commitLogs are not known here
    // as duplicates.
    std::map<std::string, std::set<std::pair<std::string, int64_t>>> _commitIdentities;

    // One row per device (or per device and fingerprint).
    static void upsert(std::vector<Json> &rows, const Json &entry, bool byFingerprint)
    {
        // Entries that are no object or lack a device id are skipped silently.
        if (!entry.is_object() || !entry.contains("device_id"))
            return;
        for (auto &row : rows) {
            if (row["device_id"] == entry["device_id"] &&
                (!byFingerprint || row["certificate_fingerprint"] == entry["certificate_fingerprint"])) {
                // The whole row is replaced in place: it keeps its position, and fields missing
                // from the new entry are gone.
                row = entry;
                return;
            }
        }
        rows.push_back(entry);
    }
};

} // namespace kr::test
