/*
 * Builds scan records in memory, writes the manifest, scan and capture rows around them through a
 * SQLite connection, and reads tables back as JSON or text. The record builders stack, a host
 * commit being the default scan with its authority and commit position replaced. Each database
 * call is awaited before the function returns, so a test can read the rows at once. Attaching a
 * capture takes the event and session from the scan's own row, so that scan has to be stored
 * first.
 */
#include "support/scan_store_fixtures.h"

#include "core/crypto.h"
#include "support/await.h"

namespace kr::test {

ScanResultCardModel::Fields scanFields(const std::string &clientScanId)
{
    // Both ids and the payload hash come from the one argument, so scans with different ids also
    // carry different tickets: "a" gives the hash "hash-a". The origin sequence is 1 on each call,
    // so a test that depends on the order of one device's scans has to set it.
    ScanResultCardModel::Fields f;
    f.id = clientScanId;
    f.clientScanId = clientScanId;
    f.source = ScanSource::camera;
    f.rawPayloadHash = "hash-" + clientScanId;
    f.status = ScanStatus::accepted;
    f.eventUuid = kScanEvent;
    f.sessionUuid = kScanSession;
    f.authority = ScanAuthority::provisional;
    f.originSequence = 1;
    f.capturedAt = Timestamp::local(2026, 3, 14, 18, 0, 0);
    f.latestSeenAt = Timestamp::local(2026, 3, 14, 18, 0, 1);
    f.deviceId = "device-a";
    f.deviceName = "Door A";
    f.scannerName = "Ada";
    f.message = "Checked in";
    f.syncStatus = SyncStatus::pendingBackend;
    return f;
}

ScanResultCardModel::Fields hostCommitFields(const std::string &clientScanId, const std::string &commitDevice,
                                             int64_t term, int64_t sequence)
{
    // Only the authority and the commit position change. The capturing device stays device-a even
    // when another device commits, and the scan still waits for the backend.
    auto f = scanFields(clientScanId);
    f.authority = ScanAuthority::hostCommit;
    f.commitDeviceId = commitDevice;
    f.commitLeaderTerm = term;
    f.commitSequence = sequence;
    return f;
}

void insertManifestHeader(const SqliteConnectionPtr &db, const std::string &eventUuid,
                          const std::optional<std::string> &relayPublicKey)
{
    // The ticket count is stored as 1 however many tickets a test inserts afterwards. Without a
    // relay key the column is NULL, not empty text.
    await(db->execute("INSERT INTO manifest_meta (event_uuid, event_name, manifest_hash, generated_at, "
                      "stale_after_minutes, ticket_count, trusted_relay_public_key) VALUES (?, 'Gala', 'm1', "
                      "'2026-03-14T17:00:00.000', 60, 1, ?)",
                      {eventUuid, relayPublicKey ? SqlValue(*relayPublicKey) : SqlValue(nullptr)}));
}

void insertManifestTicket(const SqliteConnectionPtr &db, const std::string &eventUuid, const std::string &payloadHash,
                          const std::optional<std::string> &admissionUuid,
                          const std::optional<std::string> &guestTicketUuid,
                          const std::optional<std::string> &issuedTicketUuid)
{
    // Missing admission and issued ticket ids become NULL, while a missing guest ticket id is
    // stored as empty text.
    const auto orNull = [](const std::optional<std::string> &value) {
        return value ? SqlValue(*value) : SqlValue(nullptr);
    };
    await(db->execute("INSERT INTO manifest_tickets (event_uuid, guest_ticket_uuid, qr_payload_hash, ticket_name, "
                      "ticket_holder_name, quantity, issued_ticket_uuid, admission_uuid) VALUES (?, ?, ?, 'General', "
                      "'Guest', 1, ?, ?)",
                      {eventUuid, guestTicketUuid.value_or(""), payloadHash, orNull(issuedTicketUuid),
                       orNull(admissionUuid)}));
}

Json signedResult(const RelayTestSigner &signer, const std::string &type, Json result,
                  const std::optional<std::string> &sessionUuid, const std::string &eventUuid)
{
    // A proof can't cover itself, so an old one is removed before signing and the new one added
    // after. This also lets a test alter a signed result and sign it again; the caller's copy is
    // untouched, as the result is passed by value.
    result.erase("relay_proof");
    const Json proof = signer.proof(type, eventUuid, result, sessionUuid);
    result["relay_proof"] = proof;
    return result;
}

CaptureRecord craftedCaptureRecord()
{
    // The argument counts raw bytes, not characters: 12 bytes become 16 characters of base64.
    // Fresh randomness on each call gives every record its own envelope hash.
    const auto random = [](int size) { return crypto::base64Encode(crypto::randomBytes(size)); };
    CaptureEnvelope envelope("event-key-1", random(256), random(12), random(64));
    CaptureLocalKeyWrap wrap(crypto::sha256Hex(crypto::randomBytes(32)), random(12), random(48));
    return CaptureRecord(envelope, wrap);
}

void attachCraftedCapture(const SqliteConnectionPtr &db, const std::string &clientScanId, const CaptureRecord &record)
{
    // One hash goes into both the scan row and the capture row, which ties the two together.
    const auto hash = record.captureEnvelope().hash();
    await(db->execute("UPDATE scan_events SET capture_envelope_hash = ?, capture_policy_json = "
                      "'{\"mode\":\"required\",\"revision\":2}', issued_ticket_uuid = 'it-1' "
                      "WHERE client_scan_id = ?",
                      {hash, clientScanId}));
    // Selecting from scan_events fills in the scan's event and session. For an unknown scan id the
    // update changes nothing and this inserts nothing, without an error.
    await(db->execute("INSERT INTO guest_captures (client_scan_id, event_uuid, session_uuid, envelope_hash, "
                      "record_json, envelope_json) SELECT client_scan_id, event_uuid, session_uuid, ?, ?, ? "
                      "FROM scan_events WHERE client_scan_id = ?",
                      {hash, json::dump(record.toJson()), json::dump(record.captureEnvelope().toJson()),
                       clientScanId}));
}

Json scanRow(const SqliteConnectionPtr &db, const std::string &clientScanId)
{
    const auto row = await(db->queryFirst("SELECT * FROM scan_events WHERE client_scan_id = ?", {clientScanId}));
    return row ? *row : Json();
}

std::vector<std::string> tableLines(const SqliteConnectionPtr &db, const std::string &table,
                                    const std::vector<std::string> &columns)
{
    // Column names can't be bound as parameters, so they are joined into the SQL text: "a" and "b"
    // become "a, b". At least one column is required, because the first also sets the order; rows
    // equal in it come in no fixed order.
    std::string list;
    for (const auto &column : columns)
        list += (list.empty() ? "" : ", ") + column;
    const auto rows = await(db->query("SELECT " + list + " FROM " + table + " ORDER BY " + columns.front()));
    std::vector<std::string> lines;
    for (const auto &row : rows) {
        std::string line;
        bool first = true;
        // Values follow the key order of the row object, not a lookup through the requested
        // columns.
        for (const auto &[key, value] : row.items()) {
            line += first ? "" : "|";
            first = false;
            // Text goes in without quotes and other values as JSON, so 7, "x" and NULL read
            // "7|x|∅". Empty text leaves nothing between the bars and so stays distinct from NULL.
            line += value.is_null() ? "∅" : value.is_string() ? value.get<std::string>() : json::dump(value);
        }
        lines.push_back(line);
    }
    return lines;
}

int64_t rowCount(const SqliteConnectionPtr &db, const std::string &table)
{
    // A count without grouping yields one row even for an empty table, so the result is read
    // without a check.
    return await(db->queryFirst("SELECT count(*) AS n FROM " + table))->at("n").get<int64_t>();
}

} // namespace kr::test
