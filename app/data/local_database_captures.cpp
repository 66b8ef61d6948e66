// Guest captures between stations and guest-resolution operations. Every
// operation notes the capture scope before it waits and checks it afterwards,
// so that a sign-out or a session switch never mixes the captures of two
// scopes.

#include "data/local_database.h"
#include "data/local_database_rows.h"

#include "core/admission_time_contract.h"
#include "core/backend_scan_result.h"
#include "core/crypto.h"
#include "data/lan_relay_proof.h"

namespace kr {

using namespace store_rows;

namespace {

// A result with a status outside this list is passed over by applyCaptureOperationResults even
// when it is durable. The two refusals belong here as well, because _applyGuestResolutionResult
// has to record them as a conflict for someone to look at.
const char *const kGuestResolutionStatuses[] = {"accepted", "already_checked_in", "rejected", "sync_conflict"};

// Both flags are compared with JSON booleans, so an absent flag or a text such as "true" does not
// pass. Only a final answer may be stored, since a stored result can't be exchanged for a
// different one later.
bool isDeliverableGuestResult(const Json &result)
{
    if (member(result, "durable") != Json(true) || member(result, "retryable") != Json(false) ||
        !isGuestResolution(result))
        return false;
    for (const char *status : kGuestResolutionStatuses)
        if (isText(result, "status", status))
            return true;
    return false;
}

// Keeps the order of the rows. Nothing is caught here, so one row that can't be decoded fails the
// whole read instead of silently dropping out of the list.
std::vector<Json> decodedColumn(const SqlRows &rows, const char *column)
{
    std::vector<Json> objects;
    objects.reserve(rows.size());
    for (const auto &row : rows)
        objects.push_back(json::parseObject(json::asString(row.at(column), column)));
    return objects;
}

// Without policy text there is no revision, and the caller takes that as a mismatch. A policy that
// does not parse throws, which the caller's try block also turns into a mismatch.
std::optional<Json> revisionOf(const Json &row)
{
    const auto policy = text(row, "capture_policy_json");
    if (!policy)
        return std::nullopt;
    return member(json::parse(*policy), "revision");
}

} // namespace

// ---- Scope checks ------------------------------------------------------------

bool LocalDatabase::_isCaptureScope(const std::string &noted) const
{
    // The scope path is tested first: without one the answer is false and captureScope is not
    // asked at all.
    return _scopePathValue && captureScope() == noted;
}

// A changed scope raises the same exception type as an unavailable key. Code that catches
// CaptureKeyUnavailable must therefore ask _isCaptureScope again before it concludes that the key
// itself is gone.
void LocalDatabase::_requireCaptureScope(const std::string &noted) const
{
    if (!_isCaptureScope(noted))
        throw CaptureKeyUnavailable(kCaptureKeyUnavailableMessage);
}

// Checks only that this object is still alive, not that the scope is unchanged. Callers note the
// scope before calling and compare it afterwards, before they use the record.
QCoro::Task<std::optional<CaptureRecord>> LocalDatabase::_loadCaptureRecord(std::string clientScanId)
{
    const auto watch = _liveness.watch();
    auto db = co_await _scopeDatabase();
    watch.ensureAlive();
    const auto row =
        co_await db->queryFirst("SELECT record_json FROM guest_captures WHERE client_scan_id = ? LIMIT 1", {clientScanId});
    if (!row)
        co_return std::nullopt;
    co_return CaptureRecord::fromJson(json::parseObject(json::asString(row->at("record_json"), "record_json")));
}

// ---- Captures that travel with scans -------------------------------------------

QCoro::Task<ScanResultCardModel> LocalDatabase::attachCaptureRecord(ScanResultCardModel scan,
                                                                    std::optional<Json> sidecar,
                                                                    std::optional<Json> finalCapture)
{
    // A JSON null counts as no sidecar, the same as an absent one. A scan without an envelope hash
    // has nothing that details could be matched to, so a real sidecar beside it is refused.
    const bool hasSidecar = sidecar && !sidecar->is_null();
    if (!scan.captureEnvelopeHash()) {
        if (hasSidecar)
            throw FormatError("Unexpected guest details.");
        co_return scan;
    }
    const auto watch = _liveness.watch();
    const auto scope = captureScope();
    const auto &envelopeHash = *scan.captureEnvelopeHash();

    // The record comes from the first source that applies: the final capture, then a sidecar
    // object, then the row stored here. A sidecar that is neither null nor an object falls through
    // to the stored row.
    std::optional<CaptureRecord> record;
    if (finalCapture && !finalCapture->is_null()) {
        Json settled = Json::object();
        settled["capture_envelope"] = member(*finalCapture, "capture_envelope");
        // The null wrap marks the record as settled. loadCaptureFinal and loadCaptureSidecar both
        // decide by the presence of a wrap which form a capture travels in.
        settled["local_key_wrap"] = nullptr;
        settled["final_result"] = member(*finalCapture, "result");
        record = CaptureRecord::fromJson(settled);
        _requireCaptureScope(scope);
        auto db = co_await _scopeDatabase();
        watch.ensureAlive();
        const bool verified = co_await _verifyFinalCaptureResult(*db, scan, *record);
        watch.ensureAlive();
        if (!verified)
            throw FormatError("Final guest capture receipt could not be verified.");
        // The scope is compared again because opening the database and verifying the receipt both
        // wait, and a switch may have happened during either.
        _requireCaptureScope(scope);
    } else if (hasSidecar && sidecar->is_object()) {
        auto prepared = co_await _captureCrypto.prepareFromSidecar(scan.captureBinding(), scope, *sidecar);
        // The re-wrapped content key is not needed past this point.
        prepared.wipe();
        // These checks can throw, so the wipe stands before them: the key is cleared even when the
        // object is gone or the scope has changed.
        watch.ensureAlive();
        _requireCaptureScope(scope);
        // The envelope that arrived must have the hash the scan already carries. Otherwise the
        // guest details of one scan could be attached to another.
        if (prepared.record().captureEnvelope().hash() != envelopeHash)
            throw FormatError("Guest capture proof does not match.");
        record = prepared.record();
    } else {
        record = co_await _loadCaptureRecord(scan.clientScanId());
        watch.ensureAlive();
        _requireCaptureScope(scope);
        // An absent row and a row for a different envelope end the same way, so a stale stored
        // capture is never attached to the scan.
        if (!record || record->captureEnvelope().hash() != envelopeHash)
            throw FormatError("Encrypted guest details are missing.");
    }
    ScanResultCardModel::Changes changes;
    // The record goes only into the returned copy of the scan. This method issues no write of its
    // own, so keeping the result is up to the caller.
    changes.captureRecord = record->toJson();
    co_return scan.copyWith(changes);
}

// Counterpart of loadCaptureSidecar: a record that still has a local key wrap yields a sidecar
// there and nothing here, and a settled one the reverse. An unsettled or unverified capture gives
// nullopt, whereas a scope change throws.
QCoro::Task<std::optional<Json>> LocalDatabase::loadCaptureFinal(ScanResultCardModel scan)
{
    if (!scan.captureEnvelopeHash())
        co_return std::nullopt;
    const auto watch = _liveness.watch();
    const auto scope = captureScope();
    const auto record = co_await _loadCaptureRecord(scan.clientScanId());
    watch.ensureAlive();
    _requireCaptureScope(scope);
    if (!record || record->localKeyWrap())
        co_return std::nullopt;
    auto db = co_await _scopeDatabase();
    watch.ensureAlive();
    _requireCaptureScope(scope);
    const bool verified = co_await _verifyFinalCaptureResult(*db, scan, *record);
    watch.ensureAlive();
    _requireCaptureScope(scope);
    if (!verified)
        co_return std::nullopt;
    // These two keys are the ones attachCaptureRecord reads from its final capture argument, so
    // both places must change together. Taking the final result without a test relies on the
    // verification above having passed.
    Json final = Json::object();
    final["capture_envelope"] = record->captureEnvelope().toJson();
    final["result"] = *record->finalResult();
    co_return final;
}

// The stored row wins over the copy carried by the scan, which is only a fallback for a scan with
// no row here. The envelope hash is not compared, so each caller does that before using the
// record.
QCoro::Task<std::optional<CaptureRecord>> LocalDatabase::_captureRecordOf(ScanResultCardModel scan)
{
    const auto watch = _liveness.watch();
    auto record = co_await _loadCaptureRecord(scan.clientScanId());
    watch.ensureAlive();
    if (!record && scan.captureRecord())
        record = CaptureRecord::fromJson(*scan.captureRecord());
    co_return record;
}

// Has three outcomes: a sidecar with the content key while the capture is unsettled, nullopt for a
// settled one whose receipt verifies, and an exception when details are absent, do not match or
// can't be verified.
QCoro::Task<std::optional<Json>> LocalDatabase::loadCaptureSidecar(ScanResultCardModel scan)
{
    if (!scan.captureEnvelopeHash())
        co_return std::nullopt;
    const auto watch = _liveness.watch();
    const auto scope = captureScope();
    const auto record = co_await _captureRecordOf(scan);
    watch.ensureAlive();
    _requireCaptureScope(scope);
    if (!record || record->captureEnvelope().hash() != *scan.captureEnvelopeHash())
        throw FormatError("Encrypted guest details are missing.");

    if (record->localKeyWrap()) {
        // The buffer zeroes the content key however this ends.
        const auto dataKey = co_await _captureCrypto.unwrapDataKey(scan.captureBinding(), *record, scope);
        watch.ensureAlive();
        // Checked before the key is encoded, so a session switch during the unwrap ends here and
        // no key of the earlier scope gets into the result.
        _requireCaptureScope(scope);
        Json sidecar = Json::object();
        sidecar["capture_envelope"] = record->captureEnvelope().toJson();
        sidecar["capture_data_key"] = crypto::base64Encode(dataKey.view());
        co_return sidecar;
    }
    _requireCaptureScope(scope);
    auto db = co_await _scopeDatabase();
    watch.ensureAlive();
    const bool verified = co_await _verifyFinalCaptureResult(*db, scan, *record);
    watch.ensureAlive();
    _requireCaptureScope(scope);
    if (!verified)
        throw FormatError("Final guest capture receipt could not be verified.");
    // A settled capture travels as its final form (loadCaptureFinal).
    co_return std::nullopt;
}

QCoro::Task<std::optional<GuestCaptureContact>> LocalDatabase::decryptGuestContact(ScanResultCardModel scan)
{
    if (!scan.captureEnvelopeHash())
        co_return std::nullopt;
    const auto watch = _liveness.watch();
    const auto scope = captureScope();
    const auto record = co_await _captureRecordOf(scan);
    watch.ensureAlive();
    _requireCaptureScope(scope);
    if (!record || record->captureEnvelope().hash() != *scan.captureEnvelopeHash())
        throw FormatError("Encrypted guest details are missing.");

    // The failure is carried out of the try block because C++ does not allow co_await inside a
    // catch handler, and marking the capture below has to wait for the database.
    std::exception_ptr failure;
    bool keyUnavailable = false;
    std::optional<GuestCaptureContact> contact;
    try {
        contact.emplace(co_await _captureCrypto.decryptContact(scan.captureBinding(), *record, scope));
        watch.ensureAlive();
        _requireCaptureScope(scope);
    } catch (const CaptureKeyUnavailable &) {
        // This handler also receives the exception of the scope check just above, which is why the
        // scope is compared once more before the row is marked.
        failure = std::current_exception();
        keyUnavailable = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The contact may already be filled when the scope check throws, so the opened details are
        // dropped before anything else waits.
        contact.reset();
        // Only a key missing in the unchanged scope marks the capture; an
        // acknowledged one no longer needs the key.
        if (keyUnavailable && watch.alive() && _isCaptureScope(scope)) {
            auto db = co_await _scopeDatabase();
            co_await db->execute("UPDATE guest_captures SET state = 'key_unavailable' WHERE client_scan_id = ? AND "
                                 "state != 'acknowledged'",
                                 {scan.clientScanId()});
        }
        // Marking the row does not settle the matter for the caller, who still gets the exception
        // that was caught.
        std::rethrow_exception(failure);
    }
    auto opened = std::move(contact);
    co_return opened;
}

// ---- Guest-resolution operations ---------------------------------------------

QCoro::Task<void> LocalDatabase::applyCaptureOperationResults(std::string eventUuid, std::vector<Json> results)
{
    const auto watch = _liveness.watch();
    auto db = co_await _scopeDatabase();
    watch.ensureAlive();
    const auto scope = captureScope();
    // The key is read once and used for the whole list. Each result then gets its own transaction,
    // so one that is skipped or throws leaves those applied earlier in place.
    const auto relayKey = co_await _trustedRelayPublicKey(*db, eventUuid);
    watch.ensureAlive();
    for (auto &result : results) {
        // No session is given at this stage because the scan row has not been read.
        // _applyGuestResolutionResult checks the proof a second time with the session stored in
        // that row.
        const bool proven =
            co_await _relayProofHolds(result, eventUuid, std::nullopt, relayKey, "capture_operation_result");
        watch.ensureAlive();
        if (!proven || !isDeliverableGuestResult(result))
            continue;
        // An unproven result is only skipped, but a changed scope ends the whole run, since the
        // remaining results belong to the scope that was left.
        if (captureScope() != scope)
            co_return;
        co_await db->transaction([eventUuid, relayKey, result](SqlTransaction tx) -> QCoro::Task<void> {
            co_await _applyGuestResolutionResult(tx, eventUuid, relayKey, result);
        });
        watch.ensureAlive();
    }
}

// Must run inside a transaction, as the operation, the scan, the capture and the change feed have
// to move together. Each mismatch returns quietly before the first write. A different result for
// an operation that already has one throws instead.
QCoro::Task<void> LocalDatabase::_applyGuestResolutionResult(SqlExecutor db, std::string eventUuid,
                                                             std::optional<std::string> trustedRelayPublicKey,
                                                             Json result)
{
    const auto scanId = text(result, "original_client_scan_id");
    const auto operationUuid = text(result, "operation_uuid");
    if (!scanId || !operationUuid || operationUuid->empty())
        co_return;
    // The event is part of the lookup, so a result that names a scan of another event finds no row
    // and changes nothing.
    const auto found = co_await db.queryFirst(
        "SELECT * FROM scan_events WHERE event_uuid = ? AND client_scan_id = ? LIMIT 1", {eventUuid, *scanId});
    if (!found)
        co_return;
    // Status, authority and message are changed on this copy further down, so the final capture
    // and the conflict check see the new values without a second read.
    Json row = *found;

    // The result must name this very scan, capture, policy, ticket, receipt
    // and admission time.
    try {
        std::optional<Timestamp> admittedAt;
        if (const auto at = text(row, "admission_check_in_at"))
            admittedAt = Timestamp::tryParse(*at);
        if (!receiptMatchesAdmissionTime(admittedAt, result, admissionTimeContractVersion(row)))
            co_return;
        if (!co_await verifyRelayProof(eventUuid, member(result, "relay_proof"), trustedRelayPublicKey,
                                       "capture_operation_result", text(row, "session_uuid")))
            co_return;
        const auto receiptUuid = text(result, "original_receipt_uuid");
        if (!receiptUuid || receiptUuid->empty())
            co_return;
        // The null test comes first because two absent hashes would otherwise compare as equal,
        // and a result without a hash would match a scan that has no capture.
        if (member(row, "capture_envelope_hash").is_null() ||
            !_jsonEquals(member(result, "capture_envelope_hash"), member(row, "capture_envelope_hash")))
            co_return;
        const auto revision = revisionOf(row);
        if (!revision || !_jsonEquals(member(result, "policy_revision"), *revision))
            co_return;
        // The scan id is set on a copy. The result itself must stay as received, because it is
        // stored below and compared with later deliveries.
        Json own = result;
        own["client_scan_id"] = row.at("client_scan_id");
        const auto verdict = BackendScanResult::fromJson(own);
        if (!verdict.durable() || verdict.retryable())
            co_return;
        if (const auto receipt = text(row, "server_receipt_json")) {
            Json stored;
            try {
                stored = json::parse(*receipt);
            } catch (const FormatError &) {
                // Not a receipt object: there is no receipt id to match.
            }
            // A stored receipt blocks the result only when it is an object with another receipt
            // id: with R1 stored, a result naming R2 stops here. No receipt, or one that is not an
            // object, leaves this check out.
            if (stored.is_object() && !_jsonEquals(member(stored, "receipt_uuid"), Json(*receiptUuid)))
                co_return;
        }
        // The first ticket id takes precedence. If the result gives A as original and B as issued,
        // the row must hold A; if the original is null, the row must hold B.
        const Json &original = member(result, "original_issued_ticket_uuid");
        const Json &issued = original.is_null() ? member(result, "issued_ticket_uuid") : original;
        if (!_jsonEquals(issued, member(row, "issued_ticket_uuid")) ||
            !_jsonEquals(member(result, "admission_uuid"), member(row, "admission_uuid")))
            co_return;
    } catch (const Error &) {
        // A malformed result is handled like one that does not match. Nothing has been written
        // yet, so there is nothing to undo.
        co_return;
    }

    const auto operation = co_await db.queryFirst(
        "SELECT result_json FROM capture_operations WHERE operation_uuid = ? LIMIT 1", {*operationUuid});
    const std::string resultJson = json::dump(result);
    // A repeated delivery returns before any write, so it adds no second entry to the change feed
    // either.
    if (operation && !member(*operation, "result_json").is_null()) {
        if (_jsonEquals(json::parse(json::asString(operation->at("result_json"), "result_json")), result))
            co_return; // applied before
        throw FormatError("Guest resolution receipt changed.");
    }
    if (operation) {
        co_await db.execute(
            "UPDATE capture_operations SET result_json = ?, state = 'delivered' WHERE operation_uuid = ?",
            {resultJson, *operationUuid});
    } else {
        // The operation has no row here, so an empty object stands in for its request. The
        // delivered state keeps that row out of loadPendingCaptureOperations, which reads pending
        // ones only.
        co_await db.execute("INSERT INTO capture_operations (operation_uuid, event_uuid, session_uuid, client_scan_id, "
                            "request_json, result_json, state) VALUES (?, ?, ?, ?, '{}', ?, 'delivered')",
                            {*operationUuid, sqlValueFromJson(member(row, "event_uuid")),
                             sqlValueFromJson(member(row, "session_uuid")), *scanId, resultJson});
    }

    // For example, "already_checked_in" makes the scan accepted and the capture acknowledged,
    // while "rejected" makes the scan a sync conflict and the capture needs_confirmation, which
    // puts it in loadCapturesNeedingConfirmation.
    const bool admitted = isText(result, "status", "accepted") || isText(result, "status", "already_checked_in");
    const std::string status(writtenForm(admitted ? ScanStatus::accepted : ScanStatus::syncConflict));
    row["status"] = status;
    row["decision_status"] = status;
    // Without an admission the row keeps the authority it had, and the update below writes that
    // same value back.
    if (admitted)
        row["authority"] = writtenForm(ScanAuthority::serverReceipt);
    row["message"] = admitted ? "Guest confirmed · server checked in" : "Guest assignment needs review";
    co_await db.execute("UPDATE scan_events SET status = ?, decision_status = ?, authority = ?, message = ? WHERE "
                        "client_scan_id = ?",
                        {status, status, sqlValueFromJson(row.at("authority")), sqlValueFromJson(row.at("message")),
                         *scanId});
    co_await db.execute(
        "UPDATE guest_captures SET state = ?, resolution_json = ? WHERE client_scan_id = ?",
        {std::string(admitted ? "acknowledged" : "needs_confirmation"), resultJson, *scanId});
    co_await _attachFinalCaptureResult(db, ScanResultCardModel::fromSql(row), result);
    co_await _flagConflictingAdmissions(db, {row});
    // The receipt text did not change, so the feed needs its own entry.
    co_await db.execute("INSERT OR REPLACE INTO receipt_changes (client_scan_id, session_uuid, event_uuid) "
                        "VALUES (?, ?, ?)",
                        {*scanId, sqlValueFromJson(member(row, "session_uuid")),
                         sqlValueFromJson(member(row, "event_uuid"))});
}

// Looking up and inserting share one transaction, so the operation id is tested and taken in one
// step. Sending the same request again does nothing.
QCoro::Task<void> LocalDatabase::saveCaptureOperation(Json request)
{
    const auto watch = _liveness.watch();
    auto db = co_await _scopeDatabase();
    watch.ensureAlive();
    co_await db->transaction([request](SqlTransaction tx) -> QCoro::Task<void> {
        const auto operationUuid = json::requireString(request, "operation_uuid");
        const auto stored = co_await tx.queryFirst(
            "SELECT request_json FROM capture_operations WHERE operation_uuid = ? LIMIT 1", {operationUuid});
        if (stored) {
            // The stored text is parsed before comparing, so only a difference in content counts
            // as a changed retry. An operation id stays bound to its first request.
            if (!_jsonEquals(json::parse(json::asString(stored->at("request_json"), "request_json")), request))
                throw FormatError("Guest resolution retry changed.");
            co_return; // the same operation sent again
        }
        co_await tx.execute("INSERT INTO capture_operations (operation_uuid, event_uuid, session_uuid, client_scan_id, "
                            "request_json) VALUES (?, ?, ?, ?, ?)",
                            {operationUuid, json::requireString(request, "event_uuid"),
                             json::requireString(request, "session_uuid"),
                             json::requireString(request, "original_client_scan_id"), json::dump(request)});
    });
}

// The state condition keeps a late call from pulling a delivered operation back. An unknown id or
// a second call changes no row.
QCoro::Task<void> LocalDatabase::markCaptureOperationNeedsConfirmation(std::string operationUuid)
{
    const auto watch = _liveness.watch();
    auto db = co_await _scopeDatabase();
    watch.ensureAlive();
    co_await db->execute(
        "UPDATE capture_operations SET state = 'needs_confirmation' WHERE operation_uuid = ? AND state = 'pending'",
        {operationUuid});
}

QCoro::Task<std::vector<Json>> LocalDatabase::loadPendingCaptureOperations(std::string eventUuid)
{
    const auto watch = _liveness.watch();
    auto db = co_await _scopeDatabase();
    watch.ensureAlive();
    const auto rows = co_await db->query(
        "SELECT request_json FROM capture_operations WHERE event_uuid = ? AND state = 'pending'", {eventUuid});
    co_return decodedColumn(rows, "request_json");
}

// Goes by the presence of a result and not by state, so refusals are included, as are results for
// operations that were not requested here.
QCoro::Task<std::vector<Json>> LocalDatabase::loadCaptureOperationResults(std::string eventUuid)
{
    const auto watch = _liveness.watch();
    auto db = co_await _scopeDatabase();
    watch.ensureAlive();
    const auto rows = co_await db->query(
        "SELECT result_json FROM capture_operations WHERE event_uuid = ? AND result_json IS NOT NULL", {eventUuid});
    co_return decodedColumn(rows, "result_json");
}

// The inner join leaves out a capture whose scan row is gone. The oldest scans come first.
QCoro::Task<std::vector<Json>> LocalDatabase::loadCapturesNeedingConfirmation(std::string eventUuid)
{
    const auto watch = _liveness.watch();
    auto db = co_await _scopeDatabase();
    watch.ensureAlive();
    auto rows = co_await db->query("SELECT c.*, s.issued_ticket_uuid, s.capture_policy_json,\n"
                                   "      s.server_receipt_json, s.ticket_name, s.admission_time_contract_version "
                                   "FROM guest_captures c\n"
                                   "      JOIN scan_events s ON s.client_scan_id = c.client_scan_id\n"
                                   "      WHERE c.event_uuid = ? AND c.state = 'needs_confirmation' ORDER BY "
                                   "s.captured_at",
                                   {eventUuid});
    for (auto &row : rows) {
        // Without display text the row still gets an empty object, so readers find an object under
        // "display" in each row.
        const auto display = text(row, "display_json");
        row["display"] = display ? json::parseObject(*display) : Json::object();
    }
    co_return rows;
}

} // namespace kr
