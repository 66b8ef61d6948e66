#pragma once
// A peer link's store held in memory, for link tests that do not exercise
// the database itself. Writes are recorded so tests can look at them.

#include "features/networking/peer_link_store.h"

#include <map>

namespace kr::test {

class MemoryPeerLinkStore final : public PeerLinkStore {
public:
    std::vector<ScannerSession> savedSessions;
    std::map<std::string, std::vector<RosterEntry>> rosters;
    std::map<std::string, std::vector<Json>> trustedDevices;
    std::map<std::string, std::vector<Json>> trustedCommitCertificates;
    std::map<std::string, std::vector<Json>> commitLogs;

    QCoro::Task<void> saveScannerSession(ScannerSession session) override
    {
        savedSessions.push_back(session);
        co_return;
    }
    QCoro::Task<std::vector<RosterEntry>> loadRoster(std::string sessionUuid) override
    {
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
        for (const auto &entry : entries)
            upsert(trustedCommitCertificates[sessionUuid], entry, true);
        co_return;
    }
    QCoro::Task<std::vector<Json>> loadCommitLog(std::string sessionUuid) override
    {
        auto rows = commitLogs[sessionUuid];
        co_return rows;
    }

private:
    // One row per device (or per device and fingerprint).
    static void upsert(std::vector<Json> &rows, const Json &entry, bool byFingerprint)
    {
        if (!entry.is_object() || !entry.contains("device_id"))
            return;
        for (auto &row : rows) {
            if (row["device_id"] == entry["device_id"] &&
                (!byFingerprint || row["certificate_fingerprint"] == entry["certificate_fingerprint"])) {
                row = entry;
                return;
            }
        }
        rows.push_back(entry);
    }
};

} // namespace kr::test
