/*
 * Sets up a backend and a station that share one clock, then writes scans straight into the
 * station's database and reads back what became of them. The constructor fills the backend, and
 * start() signs in, saves the manifest and stores a session; the functions that store scans build
 * on the ids left by both. One counter numbers the stored scans across calls, so later scans
 * continue the sequence. Uploads are judged from the requests the backend received, batches and
 * scan rows from the station's own tables.
 */
#include "support/sync_station.h"

#include "core/scan_hash.h"
#include "support/await.h"
#include "support/store_rows.h"

#include <QString>
#include <QUuid>

namespace kr::test {

namespace {

std::string newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

// Adds tickets `first` to `first + count - 1`. The guest ticket id joins the first eight
// characters of the event id and the index: event "1a2b3c4d-..." and ticket 3 give
// "gt-1a2b3c4d-3". storeOwedScans() builds the same form, so change both together or stored scans
// no longer name the backend's tickets.
void addTickets(LocalBackend &backend, const std::string &eventUuid, int first, int count)
{
    for (int i = first; i < first + count; ++i)
        backend.putTicket(eventUuid, {.payload = SyncStation::ticketPayload(i),
                                      .guestTicketUuid = "gt-" + eventUuid.substr(0, 8) + "-" + std::to_string(i),
                                      .holderName = "Guest " + std::to_string(i)});
}

} // namespace

// The station gets a pointer to the backend, which is declared before it and so is built earlier
// and destroyed later. In the body the operator and the event come before the grant, which needs
// both ids.
SyncStation::SyncStation(FakeClock &clock, int tickets)
    : clock(clock), backend(clock), station(clock, &backend), reports(clock)
{
    backend.listen();
    userId = backend.addOperator({.displayName = "Ada Obi", .email = std::string(email), .roles = {"host"}});
    eventUuid = backend.addEvent({.name = "Harbour Gala", .startsAt = clock.now().addSeconds(3600)});
    backend.grantAccess(eventUuid, userId);
    addTickets(backend, eventUuid, 1, tickets);
}

std::string SyncStation::syncPath(const std::string &eventUuid)
{
    return "/v1/events/" + eventUuid + "/offline-check-in/sync";
}

// The event is not part of the code, so ticket 1 is "GALA-1" in every event and has the same hash
// there.
std::string SyncStation::ticketPayload(int index)
{
    return "GALA-" + std::to_string(index);
}

std::string SyncStation::ticketHash(int index)
{
    return scanPayloadHash(ticketPayload(index));
}

// The order matters: the manifest is fetched as the signed-in operator, and storeSession() reads
// the hash of the manifest saved just before. Call this before storing scans without a session id,
// since it sets sessionUuid.
void SyncStation::start()
{
    station.start();
    station.signIn(email);
    manifest = await(station.database().saveManifest(await(station.api().fetchManifest(eventUuid))));
    sessionUuid = storeSession();
}

// An empty event means the station's own, and a start time of 0 microseconds counts as not given
// and becomes the clock's now. The station's device is the master. The manifest hash comes from
// the `manifest` member, also when another event is named.
std::string SyncStation::storeSession(std::string event, Timestamp startedAt)
{
    const std::string id = newId();
    const std::string deviceId = station->deviceIdentity()->deviceId();
    await(station.database().saveScannerSession(
        ScannerSession({.sessionUuid = id,
                        .eventUuid = event.empty() ? eventUuid : event,
                        .manifestHash = manifest.manifestHash(),
                        .role = SessionRole::master,
                        .startedAt = startedAt.microsSinceEpoch() ? startedAt : clock.now(),
                        .masterDeviceId = deviceId})));
    return id;
}

// The new event starts two hours from now, one hour after the first one if the clock has not
// moved. Its manifest goes to the database only; the `manifest` and `eventUuid` members keep the
// first event.
std::string SyncStation::addEvent(const std::string &name, int tickets)
{
    const std::string id = backend.addEvent({.name = name, .startsAt = clock.now().addSeconds(7200)});
    backend.grantAccess(id, userId);
    addTickets(backend, id, 1, tickets);
    await(station.database().saveManifest(await(station.api().fetchManifest(id))));
    return id;
}

std::vector<std::string> SyncStation::storeOwedScans(OwedScans scans)
{
    const std::string deviceId = station->deviceIdentity()->deviceId();
    const std::string session = scans.sessionUuid.empty() ? sessionUuid : scans.sessionUuid;
    const std::string event = scans.eventUuid.empty() ? eventUuid : scans.eventUuid;
    // A fixed base instead of the clock: capture times follow from the scan number alone, however
    // far a test has moved its clock.
    const Timestamp base = Timestamp::local(2026, 3, 14, 17, 0, 0);
    std::vector<Json> rows;
    std::vector<std::string> ids;
    for (int i = 0; i < scans.count; ++i) {
        // The number goes on across calls, so sequences and capture times don't repeat. A first
        // call with firstTicket 5 and count 2 stores tickets 5 and 6 as numbers 1 and 2, captured
        // at 17:00:00.010 and 17:00:00.020; the next call begins at 3.
        const int n = ++_nextScan;
        const int ticket = scans.firstTicket + i;
        const Timestamp captured = base.addMillis(int64_t(n) * 10);
        Json row = scanRowWith({{"client_scan_id", newId()},
                                {"session_uuid", session},
                                {"event_uuid", event},
                                {"device_id", deviceId},
                                {"device_name", "Door A"},
                                {"payload_hash", ticketHash(ticket)},
                                {"raw_payload", ticketPayload(ticket)},
                                {"guest_ticket_uuid", "gt-" + event.substr(0, 8) + "-" + std::to_string(ticket)},
                                {"captured_at", captured.toIso8601()},
                                {"resolved_at", captured.toIso8601()},
                                {"master_seq", n},
                                {"origin_sequence", n},
                                {"commit_device_id", deviceId},
                                {"commit_leader_term", 1},
                                {"commit_sequence", n},
                                {"admission_time_contract_version", scans.contractVersion}});
        // Only contract version 1 carries an admission time of its own, 5 ms after the capture:
        // 17:00:00.015 for scan 1.
        if (scans.contractVersion == 1)
            row["admission_check_in_at"] = captured.addMillis(5).toIso8601();
        ids.push_back(row["client_scan_id"].get<std::string>());
        rows.push_back(std::move(row));
    }
    insertRows(*await(station.database()._scopeDatabase()), "scan_events", rows);
    return ids;
}

// Shares the counter with storeOwedScans(). The client scan id stays scanRowWith()'s default
// "scan" unless `changes` gives one.
void SyncStation::storeScanRow(const Json &changes)
{
    const std::string deviceId = station->deviceIdentity()->deviceId();
    const int n = ++_nextScan;
    Json row = scanRowWith({{"session_uuid", sessionUuid},
                            {"event_uuid", eventUuid},
                            {"device_id", deviceId},
                            {"payload_hash", ticketHash(1)},
                            {"master_seq", n},
                            {"commit_device_id", deviceId},
                            {"commit_leader_term", 1},
                            {"commit_sequence", n}});
    // Laid over after scanRowWith() has run, so a changed status is not carried to decision_status
    // and local_verdict; name them too if they should differ from "accepted".
    for (auto it = changes.begin(); it != changes.end(); ++it)
        row[it.key()] = it.value();
    insertRow(*await(station.database()._scopeDatabase()), "scan_events", row);
}

Json SyncStation::scanRow(const std::string &clientScanId)
{
    const auto row = await(await(station.database()._scopeDatabase())
                               ->queryFirst("SELECT * FROM scan_events WHERE client_scan_id = ?", {clientScanId}));
    return row ? *row : Json();
}

std::vector<std::string> SyncStation::batchLines()
{
    std::vector<std::string> lines;
    // rowid stands for the order of insertion here.
    const auto rows = await(await(station.database()._scopeDatabase())
                                ->query("SELECT status, last_error_class FROM sync_batches ORDER BY rowid"));
    for (const Json &row : rows)
        lines.push_back(row.at("status").get<std::string>() +
                        (row.at("last_error_class").is_string() ? " " + row.at("last_error_class").get<std::string>()
                                                                : std::string()));
    return lines;
}

// A request without scans still gives an empty entry, which keeps syncRequestCount() equal to the
// number of requests. Only the first event's path is read, not that of events from addEvent().
std::vector<std::vector<Json>> SyncStation::uploadedBatches() const
{
    std::vector<std::vector<Json>> batches;
    for (const auto &request : backend.receivedAt("POST", syncPath(eventUuid))) {
        const Json body = request.json();
        std::vector<Json> records;
        if (body.is_object() && body.contains("scans"))
            for (const Json &record : body.at("scans"))
                records.push_back(record);
        batches.push_back(std::move(records));
    }
    return batches;
}

} // namespace kr::test
