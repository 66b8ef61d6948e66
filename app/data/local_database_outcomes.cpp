// Backend verdicts applied to stored scans: delivery state, authority, status,
// receipts, guest-capture state and conflict marks.

#include "data/local_database.h"
#include "data/local_database_rows.h"

#include "core/admission_time_contract.h"
#include "core/backend_scan_result.h"
#include "core/worker_run.h"

#include <QCoroTimer>

#include <cctype>
#include <chrono>
#include <map>
#include <utility>

namespace kr {

using namespace store_rows;

namespace {

// Ids per lookup statement. The session uuid is bound on top, so a full chunk carries 401 values;
// 900 ids are read in chunks of 400, 400 and 100.
constexpr size_t kLookupChunk = 400;
// The counter is raised before the check, so with 20 legacy proofs the loop yields twice, just
// before the 8th and the 16th.
constexpr int kProofsPerYield = 8;

// A result whose members have the wrong kind is skipped, not fatal: the
// other results of the list still apply.
std::optional<BackendScanResult> readResult(const Json &result)
{
    try {
        return BackendScanResult::fromJson(result);
    } catch (const Error &) {
        // The empty value still takes a slot in the caller's list, which keeps parsed[i] and
        // results[i] about the same result.
        return std::nullopt;
    }
}

// Both halves count: a durable result that is still retryable is not final, so its row is marked
// failed and gets no receipt.
bool isFinal(const BackendScanResult &result)
{
    return result.durable() && !result.retryable();
}

// Raw statuses compare without "_" and case.
std::string statusKey(const std::string &status)
{
    // "Already_Checked_In" and "alreadycheckedin" both become "alreadycheckedin", so a change of
    // spelling alone is not a changed verdict.
    std::string key;
    // The cast in the loop is needed because std::tolower is undefined for negative char values
    // other than EOF.
    for (const char c : status)
        if (c != '_')
            key += char(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

// Works on its own copy, so the caller's JSON keeps its proof. Both sides of a comparison pass
// through here, which lets a stored receipt equal the same receipt sent again with a proof.
Json withoutProof(Json result)
{
    if (result.is_object())
        result.erase("relay_proof");
    return result;
}

// A final result's receipt as its row keeps it.
struct StoredReceipt {
    // The plain JSON dump. It goes into the in-memory row, where later steps read the receipt as
    // text.
    std::string text;
    // The same receipt as storedValue makes it for the column; this is what the UPDATE statements
    // bind.
    SqlValue stored;
};

// The inputs a phase 1 proof check succeeded with. Phase 2 compares them with the row and key it
// reads inside the transaction, because either may have changed in between.
struct VerifiedLegacyRelayProof {
    std::string eventUuid;
    std::string sessionUuid;
    std::string relayPublicKey;
};

// Trusted relay keys, read once per event per phase.
class RelayKeys {
public:
    // An event without a key is cached too, as an empty optional, so it is not queried again. The
    // uuid is taken by value because the coroutine uses it after suspending.
    QCoro::Task<std::optional<std::string>> get(SqlExecutor db, std::string eventUuid)
    {
        auto found = _keys.find(eventUuid);
        if (found == _keys.end()) {
            auto key = co_await LocalDatabase::_trustedRelayPublicKey(db, eventUuid);
            // If another call stored this event while the query was suspended, emplace keeps that
            // first value and returns it.
            found = _keys.emplace(eventUuid, std::move(key)).first;
        }
        auto key = found->second;
        co_return key;
    }

private:
    std::map<std::string, std::optional<std::string>> _keys;
};

} // namespace

// Returns the ids whose stored row agrees with a final verdict, either because it was written now
// or because it was synced before with the same outcome. A retryable result still marks its row
// failed, but its id is not returned. Without expectedScanIds every readable result with an id is
// applied; with an empty set none is.
QCoro::Task<std::set<std::string>> LocalDatabase::applyServerOutcomes(
    std::vector<Json> results, std::string sessionUuid, std::optional<std::set<std::string>> expectedScanIds)
{
    // Taken before the first suspension. The object may be gone when an await resumes, so the
    // liveness check has to come before members are used again.
    const auto watch = _liveness.watch();
    auto db = co_await _scopeDatabase();
    watch.ensureAlive();

    std::vector<std::optional<BackendScanResult>> parsed;
    parsed.reserve(results.size());
    for (const auto &result : results)
        parsed.push_back(readResult(result));
    // Judges an index, not an id: two results for the same scan are both wanted and are applied in
    // list order.
    const auto wanted = [&](size_t index) {
        const auto &result = parsed[index];
        return result && !result->clientScanId().empty() &&
               (!expectedScanIds || expectedScanIds->contains(result->clientScanId()));
    };

    // Phase 1, outside any transaction: the signatures that upgrade legacy
    // receipts, checked before the writes start, and which rows are synced
    // already.
    std::set<std::string> finalIds;
    for (size_t i = 0; i < results.size(); ++i)
        if (wanted(i) && isFinal(*parsed[i]))
            finalIds.insert(parsed[i]->clientScanId());
    std::set<std::string> synced;
    std::map<std::string, Json> legacyRows;
    if (!finalIds.empty()) {
        const auto rows = co_await db->queryChunked(
            SqlParams(finalIds.begin(), finalIds.end()), kLookupChunk, [&sessionUuid](const SqlParams &chunk) {
                // The ids come first and the session last, matching the order of the placeholders
                // in the statement.
                SqlParams params = chunk;
                params.push_back(sessionUuid);
                return SqlStatement{
                    "SELECT client_scan_id, event_uuid, session_uuid, authority, commit_device_id, master_seq, "
                    "server_receipt_json IS NULL AS without_receipt FROM scan_events WHERE client_scan_id IN (" +
                        sqlPlaceholders(chunk.size()) +
                        // "+": by the ids, not by walking the session's rows.
                        ") AND +sync_status = 'synced' AND +session_uuid = ?",
                    std::move(params)};
            });
        watch.ensureAlive();
        for (const auto &row : rows) {
            const auto id = json::asString(row.at("client_scan_id"));
            synced.insert(id);
            // Only a row that already holds server authority and a sequence number, was committed
            // by "legacy" and has no receipt can be upgraded. The receipt test is done in SQL, so
            // stored receipts are not loaded just to be checked for null.
            if (isText(row, "authority", writtenForm(ScanAuthority::serverReceipt)) &&
                isText(row, "commit_device_id", "legacy") && !member(row, "master_seq").is_null() &&
                isOne(row, "without_receipt"))
                legacyRows.emplace(id, row);
        }
    }
    // Keyed by result index because two results for one scan can carry different proofs; a proof
    // that held for one says nothing about the other.
    std::map<size_t, VerifiedLegacyRelayProof> verifiedLegacy;
    RelayKeys phaseOneKeys;
    int counted = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        if (!wanted(i) || !isFinal(*parsed[i]))
            continue;
        const auto legacy = legacyRows.find(parsed[i]->clientScanId());
        if (legacy == legacyRows.end())
            continue;
        const auto eventUuid = text(legacy->second, "event_uuid");
        const auto rowSession = text(legacy->second, "session_uuid");
        if (!eventUuid || !rowSession)
            continue;
        const auto key = co_await phaseOneKeys.get(*db, *eventUuid);
        watch.ensureAlive();
        // Without a trusted key there is nothing to check the proof against, so the row stays a
        // legacy row without a receipt.
        if (!key)
            continue;
        if (++counted % kProofsPerYield == 0) {
            // A sleep of zero returns control to the event loop, so a long run of signature checks
            // does not block it.
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
            watch.ensureAlive();
        }
        if (co_await _relayProofHolds(results[i], *eventUuid, rowSession, key, "server_outcome"))
            verifiedLegacy[i] = {*eventUuid, *rowSession, *key};
        watch.ensureAlive();
    }

    // The receipts of the final results in their stored form, made on a pool
    // thread before the writes start: the compact form's deflate and its
    // check are the heaviest step of a verdict. Rows synced already mostly
    // only compare theirs; any receipt not made here is made where written.
    std::vector<std::pair<size_t, std::string>> receiptTexts;
    // Example: of three final results, one for an unsynced row, one for a legacy row with a
    // verified proof and one for an ordinary synced row, the first two get their receipt here.
    for (size_t i = 0; i < results.size(); ++i)
        if (wanted(i) && isFinal(*parsed[i]) &&
            (!synced.contains(parsed[i]->clientScanId()) || verifiedLegacy.contains(i)))
            receiptTexts.emplace_back(i, json::dump(results[i]));
    auto made = co_await runOnWorkerIf(!receiptTexts.empty(), [texts = std::move(receiptTexts)]() mutable {
        std::vector<std::pair<size_t, StoredReceipt>> receipts;
        receipts.reserve(texts.size());
        for (auto &[index, text] : texts) {
            // Must come before the next line, which moves the text away.
            auto stored = storedValue("server_receipt_json", text);
            receipts.push_back({index, {std::move(text), std::move(stored)}});
        }
        return receipts;
    });
    watch.ensureAlive();
    std::vector<std::optional<StoredReceipt>> receipts(results.size());
    for (auto &[index, receipt] : made)
        receipts[index] = std::move(receipt);
    // Fills an empty slot on first use, for instance when a synced row with a capture gets its
    // receipt again with a proof. The vector is not resized after this point, so the returned
    // reference stays valid.
    const auto receiptOf = [&](size_t index) -> const StoredReceipt & {
        auto &receipt = receipts[index];
        if (!receipt) {
            auto text = json::dump(results[index]);
            auto stored = storedValue("server_receipt_json", text);
            receipt = StoredReceipt{std::move(text), std::move(stored)};
        }
        return *receipt;
    };

    // Phase 2: every write in one transaction, kept short: the reply's rows
    // are read again in one go and kept current in memory as its results
    // apply, and the writes wait, in order with each row's conflict marks,
    // for one call to the worker. A row with a capture reads and writes on
    // its own, after the writes before it.
    std::set<std::string> named;
    // Unlike finalIds this includes results that are not final, since those write their row as
    // well.
    for (size_t i = 0; i < results.size(); ++i)
        if (wanted(i))
            named.insert(parsed[i]->clientScanId());
    auto applied = co_await db->transaction([&, this](SqlTransaction tx) -> QCoro::Task<std::set<std::string>> {
        const auto alive = _liveness.watch();
        std::set<std::string> settled;
        // A new cache rather than phaseOneKeys, so that the keys are read again inside the
        // transaction.
        RelayKeys keys;
        // The newest known state of each row. If the list holds "accepted" and then "rejected" for
        // one scan, the second result finds the row synced by the first and changes nothing.
        std::map<std::string, Json> rows;
        if (!named.empty()) {
            const auto found = co_await tx.queryChunked(
                SqlParams(named.begin(), named.end()), kLookupChunk, [&sessionUuid](const SqlParams &chunk) {
                    SqlParams params = chunk;
                    params.push_back(sessionUuid);
                    // "+": by the ids, not by walking the session's rows.
                    return SqlStatement{"SELECT * FROM scan_events WHERE client_scan_id IN (" +
                                            sqlPlaceholders(chunk.size()) + ") AND +session_uuid = ?",
                                        std::move(params)};
                });
            alive.ensureAlive();
            for (const auto &row : found)
                rows.emplace(json::asString(row.at("client_scan_id")), row);
        }
        std::vector<MarkedWrite> pending;
        for (size_t i = 0; i < results.size(); ++i) {
            if (!wanted(i))
                continue;
            const Json &result = results[i];
            const auto &verdict = *parsed[i];
            const auto &scanId = verdict.clientScanId();
            const bool final = isFinal(verdict);
            const auto current = rows.find(scanId);
            // A scan that is not stored under this session is passed over and not reported as
            // settled.
            if (current == rows.end())
                continue;
            Json &row = current->second;
            const bool hasCapture = !member(row, "capture_envelope_hash").is_null();
            // The exchange empties the queue as it is handed over, so the flush at the end cannot
            // run these writes a second time.
            if (hasCapture) {
                // Its row and capture as the writes before it left them.
                co_await _writeAndFlag(tx, std::exchange(pending, {}));
                const auto again = co_await tx.queryFirst(
                    "SELECT * FROM scan_events WHERE client_scan_id = ? AND session_uuid = ? LIMIT 1",
                    {scanId, sessionUuid});
                alive.ensureAlive();
                if (!again)
                    continue;
                row = *again;
            }
            // A final result that does not fit the capture leaves the row as it is and its id
            // unreported. A result that is not final skips this check, as it carries no verdict to
            // record.
            if (hasCapture && final && !co_await _verifyCaptureOutcome(tx, row, result))
                continue;

            // Every path through this branch ends in continue, so the general update further down
            // never touches a synced row.
            if (isText(row, "sync_status", writtenForm(SyncStatus::synced))) {
                // A synced row keeps its verdict; the result is only compared.
                const Json receipt = member(row, "server_receipt_json");
                // Stays empty when the receipt is an empty string, cannot be read or names another
                // scan; the result then does not settle.
                std::optional<BackendScanResult> stored;
                if (receipt.is_string() && !receipt.get_ref<const std::string &>().empty()) {
                    try {
                        const auto decoded = json::parseObject(receipt.get_ref<const std::string &>());
                        if (isText(decoded, "client_scan_id", scanId))
                            stored = BackendScanResult::fromJson(decoded);
                    } catch (const Error &) {
                    }
                } else if (receipt.is_null()) {
                    // A row without a receipt has only its status left. Wrapping it as a minimal
                    // result lets the same parser derive finality and disposition for the
                    // comparison below.
                    Json legacy = Json::object();
                    legacy["client_scan_id"] = scanId;
                    legacy["status"] = member(row, "server_status");
                    stored = readResult(legacy);
                }
                // A disagreement is dropped without a write. "ACCEPTED" against a stored
                // "accepted" agrees as long as the dispositions are equal too.
                if (!stored || !final || !isFinal(*stored) ||
                    statusKey(verdict.status()) != statusKey(stored->status()) ||
                    verdict.disposition() != stored->disposition())
                    continue;

                // Only the receipt is added; the verdict columns stay. The proof must belong to
                // this very result, and the row must still meet the conditions phase 1 found.
                if (isText(row, "commit_device_id", "legacy") && receipt.is_null()) {
                    const auto proof = verifiedLegacy.find(i);
                    if (proof == verifiedLegacy.end() || !isText(row, "event_uuid", proof->second.eventUuid) ||
                        !isText(row, "session_uuid", proof->second.sessionUuid) ||
                        !isText(row, "authority", writtenForm(ScanAuthority::serverReceipt)) ||
                        member(row, "master_seq").is_null())
                        continue;
                    const auto key = co_await keys.get(tx, proof->second.eventUuid);
                    alive.ensureAlive();
                    // A key that was replaced or removed since phase 1 differs here, and the
                    // earlier check no longer counts.
                    if (key != proof->second.relayPublicKey)
                        continue;
                    // No row is attached to this write, since a receipt alone cannot create an
                    // admission conflict.
                    pending.push_back({{{"UPDATE scan_events SET server_receipt_json = ? WHERE client_scan_id = ?",
                                         {receiptOf(i).stored, scanId}}},
                                       std::nullopt});
                    // A second copy of the result later in the list now finds a receipt and does
                    // not queue the upgrade again.
                    row["server_receipt_json"] = receiptOf(i).text;
                }

                if (hasCapture && receipt.is_string()) {
                    // The same receipt again, now with its proof: the capture
                    // may settle although the verdict does not change.
                    std::optional<Json> decoded;
                    try {
                        decoded = json::parse(receipt.get_ref<const std::string &>());
                    } catch (const Error &) {
                    }
                    const auto eventUuid = text(row, "event_uuid");
                    // Apart from the proof the two receipts must be equal in full; agreement of
                    // status and disposition is not enough to replace the stored one.
                    if (decoded && eventUuid && _jsonEquals(withoutProof(*decoded), withoutProof(result))) {
                        const auto key = co_await keys.get(tx, *eventUuid);
                        if (co_await _relayProofHolds(result, *eventUuid, text(row, "session_uuid"), key,
                                                      "server_outcome")) {
                            co_await tx.defer(
                                {{"UPDATE scan_events SET server_receipt_json = ? WHERE client_scan_id = ?",
                                  {receiptOf(i).stored, scanId}}});
                            // Set before fromSql, so the model passed on is built from the row
                            // with the new receipt.
                            row["server_receipt_json"] = receiptOf(i).text;
                            co_await _attachFinalCaptureResult(tx, ScanResultCardModel::fromSql(row), result);
                        }
                        alive.ensureAlive();
                    }
                }
                // Reached whether or not the proof held: the verdicts agree, so the result counts
                // as settled even if the capture does not change.
                settled.insert(scanId);
                continue;
            }

            Json changes = Json::object();
            // When the result is not final, this and server_status are the only columns written.
            // Authority, decision and receipt stay, and a later final result can still replace the
            // failed state.
            changes["sync_status"] = writtenForm(final ? SyncStatus::synced : SyncStatus::failed);
            changes["server_status"] = verdict.status();
            // A capture with a stored resolution keeps its authority, status, message and ticket
            // ids; the backend result then updates only the delivery columns and the receipt.
            bool resolved = false;
            if (hasCapture) {
                resolved = co_await tx.queryFirst("SELECT 1 FROM guest_captures WHERE client_scan_id = ? AND "
                                                  "resolution_json IS NOT NULL LIMIT 1",
                                                  {scanId}) != std::nullopt;
            }
            const auto disposition = verdict.disposition().value_or("");
            if (final) {
                settled.insert(scanId);
                alive.ensureAlive();
                changes["uploaded_at"] = _clock.now().toIso8601();
                changes["server_receipt_json"] = receiptOf(i).text;
                if (!resolved) {
                    // A pending capture still waits for a guest match, so the row does not take
                    // server authority yet.
                    if (disposition != "pending_capture")
                        changes["authority"] = writtenForm(ScanAuthority::serverReceipt);
                    if (verdict.scanStatus()) {
                        changes["status"] = writtenForm(*verdict.scanStatus());
                        changes["decision_status"] = writtenForm(*verdict.scanStatus());
                    }
                    // The tests run in order and the last match wins: a "rejected" disposition
                    // with status "already_checked_in" ends as "Already checked in · server
                    // confirmed". With no match the row keeps its old message.
                    std::optional<std::string> message;
                    if (disposition == "pending_capture")
                        message = "Needs attention — confirm guest match";
                    if (disposition == "rejected") {
                        const auto &reason = verdict.reason();
                        // With no reason, or an empty one, the status takes its place: status
                        // "expired" gives "Server review required: expired".
                        message = "Server review required: " +
                                  (reason && !reason->empty() ? *reason : verdict.status());
                    }
                    if (disposition == "admission" && verdict.status() == "accepted")
                        message = "Checked in · server confirmed";
                    if (verdict.status() == "already_checked_in")
                        message = "Already checked in · server confirmed";
                    if (message)
                        changes["message"] = *message;
                    // Missing or empty ids are left out of the update, so they never clear an id
                    // the row already has.
                    for (const char *key : {"admission_uuid", "issued_ticket_uuid", "guest_ticket_uuid"}) {
                        const auto value = text(result, key);
                        if (value && !value->empty())
                            changes[key] = *value;
                    }
                }
            }
            // Column names come from the literals above and only values are bound. Text and values
            // grow in the same loop, so they stay paired in whatever order the keys come. A result
            // that is not final gives two assignments and three values, the last being the scan
            // id.
            std::string assignments;
            SqlParams values;
            for (const auto &[column, value] : changes.items()) {
                assignments += (assignments.empty() ? "" : ", ") + column + " = ?";
                // The receipt uses the form already prepared instead of being converted again,
                // while the next line keeps its plain text in the in-memory row.
                values.push_back(column == "server_receipt_json" ? receiptOf(i).stored : storedValue(column, value));
                row[column] = value;
            }
            values.push_back(scanId);
            std::vector<SqlStatement> writes{
                {"UPDATE scan_events SET " + assignments + " WHERE client_scan_id = ?", std::move(values)}};
            if (final) {
                // The CASE lets a stored resolution win: even a pending_capture verdict then
                // leaves the capture acknowledged. Without a resolution that verdict gives
                // needs_confirmation.
                writes.push_back(
                    {"UPDATE guest_captures SET state = CASE WHEN resolution_json IS NOT NULL THEN 'acknowledged' "
                     "ELSE ? END WHERE client_scan_id = ?",
                     {std::string(disposition == "pending_capture" ? "needs_confirmation" : "acknowledged"),
                      scanId}});
            }
            // The capture steps read and write guest_captures themselves, so this row cannot wait
            // in the queue. Other rows are queued with a copy of their present state for the
            // conflict marks.
            if (hasCapture) {
                co_await tx.defer(std::move(writes));
                co_await _attachFinalCaptureResult(tx, ScanResultCardModel::fromSql(row), result);
                co_await _flagConflictingAdmissions(tx, {row});
                alive.ensureAlive();
            } else {
                pending.push_back({std::move(writes), row});
            }
        }
        // The last flush has to happen before the lambda returns, while the transaction is still
        // open.
        co_await _writeAndFlag(tx, std::move(pending));
        alive.ensureAlive();
        co_return settled;
    });
    watch.ensureAlive();
    co_return applied;
}

// Ties a result to one stored capture: first the relay proof, then scan id, envelope hash, policy
// revision, ticket and admission time. The field comparisons mean something only once the proof
// has held, hence the order. Missing data gives false, and the caller then skips the result.
QCoro::Task<bool> LocalDatabase::_verifyCaptureOutcome(SqlExecutor db, Json row, Json result)
{
    try {
        const auto eventUuid = text(row, "event_uuid");
        if (!eventUuid)
            co_return false;
        const auto header = co_await db.queryFirst(
            "SELECT trusted_relay_public_key FROM manifest_meta WHERE event_uuid = ? LIMIT 1", {*eventUuid});
        if (!header)
            co_return false;
        const auto policyText = text(row, "capture_policy_json");
        if (!policyText)
            co_return false;
        if (!co_await _relayProofHolds(result, *eventUuid, text(row, "session_uuid"),
                                       text(*header, "trusted_relay_public_key"), "server_outcome"))
            co_return false;
        if (!_jsonEquals(member(result, "client_scan_id"), member(row, "client_scan_id")) ||
            !_jsonEquals(member(result, "capture_envelope_hash"), member(row, "capture_envelope_hash")))
            co_return false;
        const auto policy = json::parse(*policyText);
        if (!_jsonEquals(member(result, "policy_revision"), member(policy, "revision")))
            co_return false;
        // The original ticket takes precedence where the result names one. If the row holds ticket
        // A and the result says original A, issued B, it passes; without the original field B
        // would be compared and fail.
        const Json &original = member(result, "original_issued_ticket_uuid");
        const Json &issued = original.is_null() ? member(result, "issued_ticket_uuid") : original;
        if (!_jsonEquals(issued, member(row, "issued_ticket_uuid")))
            co_return false;
        // A missing or unreadable time stays empty and is passed on as such;
        // receiptMatchesAdmissionTime decides what that means for the row's contract version.
        std::optional<Timestamp> admittedAt;
        if (const auto at = text(row, "admission_check_in_at"))
            admittedAt = Timestamp::tryParse(*at);
        co_return receiptMatchesAdmissionTime(admittedAt, result, admissionTimeContractVersion(row));
    } catch (const std::exception &) {
        // A malformed policy or field counts as a refusal, so one bad result does not end the
        // transaction for the others.
        co_return false;
    }
}

// Builds the new record in memory and writes it only once it verifies. Callers also pass results
// that are not final, so that check decides whether the capture changes. A scan without an
// envelope hash or stored capture is left alone.
QCoro::Task<void> LocalDatabase::_attachFinalCaptureResult(SqlExecutor db, ScanResultCardModel scan, Json result)
{
    if (!scan.captureEnvelopeHash())
        co_return;
    const auto stored = co_await db.queryFirst("SELECT record_json FROM guest_captures WHERE client_scan_id = ?",
                                               {scan.clientScanId()});
    if (!stored)
        co_return;
    const auto storedRecord = CaptureRecord::fromJson(json::parseObject(json::asString(stored->at("record_json"))));
    // From here on the station keeps only the sealed envelope and the
    // backend's verdict: its own key wrap is dropped.
    const CaptureRecord settled(storedRecord.captureEnvelope(), std::nullopt, result);
    // Must precede the UPDATE: the new record no longer holds the key wrap, so on failure the old
    // record has to stay in place.
    if (!co_await _verifyFinalCaptureResult(db, scan, settled))
        co_return;
    co_await db.execute("UPDATE guest_captures SET record_json = ? WHERE client_scan_id = ?",
                        {json::dump(settled.toJson()), scan.clientScanId()});
}

} // namespace kr
