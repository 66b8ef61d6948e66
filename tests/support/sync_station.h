#pragma once
// A signed-in station with scans to upload, against the local backend on the
// test's virtual clock: the backend knows the operator, one event and its
// tickets; the station holds the event's ticket list (downloaded, so the
// backend's relay key verifies its results), one stored session of its own
// and whatever owed scans a test stores for it.

#include "core/offline_manifest.h"
#include "core/session_records.h"
#include "support/controller_station.h"
#include "support/crash_report_sink.h"
#include "support/fake_clock.h"
#include "support/local_backend.h"

#include <memory>
#include <string>
#include <vector>

namespace kr::test {

class SyncStation {
public:
    static constexpr const char *email = "ada@korimbet.test";

    // The backend listens at once; nothing else starts.
    explicit SyncStation(FakeClock &clock, int tickets = 500);

    // Signs in, downloads the event's ticket list and stores the station's session.
    void start();

    // The backend's sync endpoint of the event.
    static std::string syncPath(const std::string &eventUuid);
    // The code printed on ticket `index` (1-based) and its payload hash.
    static std::string ticketPayload(int index);
    static std::string ticketHash(int index);

    struct OwedScans {
        int firstTicket = 1;
        int count = 1;
        int contractVersion = 0;
        // Empty: the station's session.
        std::string sessionUuid{};
        std::string eventUuid{};
    };
    // Stores committed admissions still owed to the backend, oldest first;
    // gives their client scan ids.
    std::vector<std::string> storeOwedScans(OwedScans scans);
    // Stores one scan row as given (over a committed admission of ticket 1).
    void storeScanRow(const Json &changes);
    // Another stored session of the station (for `eventUuid`, or the event).
    std::string storeSession(std::string eventUuid = {}, Timestamp startedAt = {});
    // A second event at the backend, with its own tickets, downloaded too.
    std::string addEvent(const std::string &name, int tickets);

    // The scan's stored row (null when there is none).
    Json scanRow(const std::string &clientScanId);
    // One text per batch: its status and last error class, oldest first.
    std::vector<std::string> batchLines();
    // The scan upload records of every sync request the backend received, by request.
    std::vector<std::vector<Json>> uploadedBatches() const;
    int syncRequestCount() const { return int(uploadedBatches().size()); }

    FakeClock &clock;
    LocalBackend backend;
    ControllerStation station;
    CrashReportSink reports;
    std::string userId;
    std::string eventUuid;
    std::string sessionUuid;
    OfflineManifest manifest{OfflineManifest::Fields{}};

private:
    int _nextScan = 0;
};

} // namespace kr::test
