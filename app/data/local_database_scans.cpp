// Scan persistence: the one writer of whole scan rows, the guest capture that
// travels with a scan, and the conflict marks among admissions of one ticket.

#include "data/local_database.h"
#include "data/local_database_rows.h"

#include "core/admission_time_contract.h"
#include "core/backend_scan_result.h"
#include "data/commit_log_writes.h"
#include "data/lan_relay_proof.h"
#include "data/sqlite_worker.h"
#include "data/stored_commit.h"

#include <QtConcurrent>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <unordered_set>

namespace kr {

using namespace store_rows;

namespace {

using namespace std::chrono_literals;

// With three delays a busy save is tried at most four times, waiting 40, 100 and 250 ms between
// tries (390 ms in all), before the error reaches the caller.
constexpr std::array kBusyRetryDelays = {40ms, 100ms, 250ms};

// An absent key counts as null here, because member() gives a null value for it.
bool isNull(const Json &object, const std::string &key)
{
    return member(object, key).is_null();
}

// Unknown authorities rank below provisional.
int authorityRank(const Json &row)
{
    // The enumerator's integer is the rank. The merge in saveRowOn and the choice of winner in
    // flagAmong both compare these numbers, so reordering ScanAuthority would change which row
    // wins.
    for (const auto authority : {ScanAuthority::provisional, ScanAuthority::hostCommit, ScanAuthority::serverReceipt})
        if (isText(row, "authority", writtenForm(authority)))
            return int(authority);
    return -1;
}

// Null and absent both read as 0, so a row that carries no commit compares as term 0 and sequence
// 0 in _compareCommitIdentity instead of failing.
int64_t integerOr0(const Json &row, const std::string &key)
{
    const Json &value = member(row, key);
    return value.is_null() ? 0 : json::asTruncatedInt(value, key);
}

// Values in first-seen order, without repeats.
class KeySet {
public:
    // Null, empty and repeated values are dropped, so an empty id can never join two unrelated
    // scans through a key search.
    void add(const std::optional<std::string> &value)
    {
        if (value && !value->empty() && std::find(_values.begin(), _values.end(), *value) == _values.end())
            _values.push_back(*value);
    }
    bool empty() const { return _values.empty(); }
    // Gives exactly size() values, which the IN lists built with sqlPlaceholders(size()) rely on.
    SqlParams params() const { return SqlParams(_values.begin(), _values.end()); }
    size_t size() const { return _values.size(); }

private:
    std::vector<std::string> _values;
};

// Throws unless the payload and the row agree on all seven keys. It guards the log against an
// entry that would bind one scan's commit to another scan's row.
void requireMatchingCommitment(const Json &payload, const Json &row)
{
    for (const std::string key : {"client_scan_id", "session_uuid", "commit_device_id", "commit_leader_term",
                                  "commit_sequence", "admission_time_contract_version", "admission_check_in_at"}) {
        Json given = member(payload, key);
        Json own = member(row, key);
        // A missing contract version stands for 0 on either side: a payload without one matches a
        // row that holds 0, but not a row that holds 1.
        if (key == "admission_time_contract_version") {
            if (given.is_null())
                given = 0;
            if (own.is_null())
                own = 0;
        }
        if (!LocalDatabase::_jsonEquals(given, own))
            throw StateError("Commitment does not match scan identity.");
    }
}

// The primary code is compared, so extended forms such as SQLITE_BUSY_SNAPSHOT count as busy too.
// An error without a result code is not retried.
bool isBusy(const DatabaseError &error)
{
    const auto code = error.primaryResultCode();
    return code && (*code == SQLITE_BUSY || *code == SQLITE_LOCKED);
}

// The email and phone enter this JSON in their masked forms alone; the name goes in as the contact
// gives it. The result is what display_json stores.
Json displayOf(const GuestCaptureContact &contact)
{
    Json display = Json::object();
    display["full_name"] = contact.fullName();
    display["masked_email"] = contact.maskedEmail();
    display["masked_phone"] = contact.maskedWhatsappPhone();
    return display;
}

// A scan with no policy, a policy that is not an object, or one without a revision gives 0, and
// that 0 is what a final result's policy_revision is then compared with.
int64_t policyRevisionOf(const ScanResultCardModel &scan)
{
    const auto &policy = scan.capturePolicy();
    if (!policy || !policy->is_object())
        return 0;
    return json::optTruncatedInt(*policy, "revision").value_or(0);
}

// Declared ahead because saveRowOn uses both functions, while their bodies stand with the conflict
// marks at the end.
std::optional<SqlStatement> ticketsOfRow(const Json &row);
void flagAmong(const SqlSteps &steps, const Json &row, const SqlRows &tickets);

// Two absent statements are equal. Otherwise both text and parameters must match: the text alone
// tells how many keys are searched, not which.
bool sameStatement(const std::optional<SqlStatement> &a, const std::optional<SqlStatement> &b)
{
    return a.has_value() == b.has_value() && (!a || (a->sql == b->sql && a->params == b->params));
}

} // namespace

// ---- Saving a scan ---------------------------------------------------------

namespace {

// One scan's save as made on the main thread, before its transaction; shared
// by every attempt of the transaction.
struct PreparedSave {
    ScanResultCardModel scan;
    // Stays unchanged through every attempt: saveRowOn merges into its own copy, so a retry after
    // a busy database starts again from the same values.
    Json row;
    // Null when the caller gave no commit payload; the row itself then serves as the commitment.
    Json commitment;
    std::optional<std::string> checkedFingerprint;
    std::shared_ptr<const stored_commit::Compact> compactForm;
    // A compact form or a signed commit still being made on a pool thread:
    // the row is written meanwhile and the log's entry once it is there.
    std::optional<QFuture<std::optional<stored_commit::Compact>>> compacting;
    // When set, the signed form's payload and compact form are what the log receives, in place of
    // the record's payload and compactForm.
    std::optional<QFuture<std::shared_ptr<const stored_commit::SignedCommit>>> signing;
    // The row's place in the reads, kept with the row but out of its row
    // form: what peers and commits carry is unchanged.
    int64_t readOrder = 0;
};

// The commitment a row's save records in the log, and the entry the log
// holds for its identity.
struct CommitRecord {
    Json payload;
    std::optional<SqlRow> storedEntry;
};

// Writes or merges one scan row by authority and re-marks the admissions of
// its ticket; gives the commitment the log is to record for it. Runs on the
// worker, inside the save's transaction.
std::optional<CommitRecord> saveRowOn(const SqlSteps &steps, const PreparedSave &save)
{
    // Both the insert and the merge change this copy, and what it holds at the end decides which
    // tickets are searched for conflicts.
    Json written = save.row;
    const Json &commitment = save.commitment;
    const Json &commitSource = commitment.is_null() ? written : commitment;
    // Without a statement here there is no commit identity to log, and the function returns no
    // record whatever happens to the row.
    const auto commitRead = commit_log::storedEntryRead(commitSource);
    const auto ticketsRead = ticketsOfRow(written);
    const auto stored = steps.queryFirst("SELECT * FROM scan_events WHERE client_scan_id = ?",
                                         {sqlValueFromJson(written.at("client_scan_id"))});
    // The entry is read for the commit's identity: the key columns are never
    // changed by the merge below.
    auto storedEntry = commitRead ? steps.queryFirst(commitRead->sql, commitRead->params) : std::nullopt;
    SqlRows tickets = ticketsRead ? steps.query(ticketsRead->sql, ticketsRead->params) : SqlRows{};
    std::optional<CommitRecord> record;
    // Copies the row as it stands at the moment of the call, so its place matters: after the
    // origin sequence is settled, before upload state is merged in. It must run at most once for a
    // save, because it moves the stored entry out.
    const auto recordCommitment = [&] {
        if (commitRead)
            record = CommitRecord{commitment.is_null() ? written : commitment, std::move(storedEntry)};
    };
    if (!stored) {
        // A sequence below 1 means the scan is not numbered yet. It takes the next number of its
        // session and device: after a last of 7 it gets 8, and with no earlier one it gets 1.
        // Scans saved in one batch see each other's rows, so the next one would get 9.
        if (json::asTruncatedInt(written.at("origin_sequence")) < 1) {
            const auto last = steps.queryFirst(LocalDatabase::kLastOriginSequenceSql,
                                               {sqlValueFromJson(written.at("session_uuid")),
                                                sqlValueFromJson(written.at("device_id"))});
            written["origin_sequence"] = integerOr0(*last, "last") + 1;
        }
        // Called after the numbering, so that a row standing in for its commitment is logged with
        // its final origin sequence.
        recordCommitment();
        std::string columns;
        SqlParams values;
        // The row's keys become the column list as they are, so every key that toSql or the
        // preparation adds must be a column of scan_events.
        for (const auto &[column, value] : written.items()) {
            columns += (columns.empty() ? "" : ", ") + column;
            values.push_back(storedValue(column, value));
        }
        // Added here and not to the row, which may become the commit payload. The merge branch
        // does not write it, so a scan keeps the place its first save gave it.
        columns += ", read_order";
        values.push_back(save.readOrder);
        steps.execute("INSERT INTO scan_events (" + columns + ") VALUES (" + sqlPlaceholders(values.size()) + ")",
                      values);
    } else {
        // The admission time of a stored scan is fixed. A save that disagrees throws before
        // anything is merged or logged for it.
        if (!sameAdmissionTime(*stored, written))
            throw StateError("Admission command time conflicts with retained history.");
        // The first save decides these two: a later copy that arrives with sequence 0 still keeps
        // the stored 8, and the local verdict is not rewritten by what a host or server said.
        written["origin_sequence"] = stored->at("origin_sequence");
        written["local_verdict"] = stored->at("local_verdict");
        for (const char *key : {"admission_uuid", "raw_payload"})
            if (isNull(written, key))
                written[key] = stored->at(key);
        // Runs before the authority checks below, so a commit that leaves the row untouched is
        // still handed back for the log.
        recordCommitment();

        // A lower authority, or a later commit of the same scan,
        // leaves the stored row as it is.
        const int storedRank = authorityRank(*stored);
        // An unchanged row also returns without new conflict marks. An unknown authority ranks -1
        // and so cannot replace a row of a known one.
        const int newRank = authorityRank(written);
        if (newRank < storedRank)
            return record;
        // Between two host commits the earlier identity stays: a stored term 3 keeps its row
        // against a new term 4, while a new term 2 goes on and replaces it. Equal identities go on
        // as well and merge.
        if (storedRank == newRank && storedRank == int(ScanAuthority::hostCommit) &&
            LocalDatabase::_compareCommitIdentity(*stored, written) < 0)
            return record;

        if (isNull(written, "master_seq"))
            written["master_seq"] = stored->at("master_seq");
        // Once a row is synced, its upload state, receipt and authority outlast any merge;
        // otherwise a peer's older copy could turn it back into an unsent scan.
        if (isText(*stored, "sync_status", writtenForm(SyncStatus::synced)))
            for (const char *key :
                 {"sync_status", "server_status", "server_receipt_json", "uploaded_at", "authority"})
                written[key] = stored->at(key);
        // The upload history belongs to the stored row, whatever the incoming copy says, so a
        // merge does not reset the attempt count.
        for (const char *key : {"upload_attempt_count", "last_upload_attempt_at"})
            written[key] = stored->at(key);

        std::string assignments;
        SqlParams values;
        for (const auto &[column, value] : written.items()) {
            // The key stays out of the assignments; its value is bound last, for the WHERE clause.
            if (column == "client_scan_id")
                continue;
            assignments += (assignments.empty() ? "" : ", ") + column + " = ?";
            values.push_back(storedValue(column, value));
        }
        values.push_back(sqlValueFromJson(written.at("client_scan_id")));
        steps.execute("UPDATE scan_events SET " + assignments + " WHERE client_scan_id = ?", values);
    }
    // The merge may have filled in an admission_uuid from the stored row. The tickets read at the
    // start were then searched without that key and have to be read again; when the statement is
    // the same, the first result is used.
    const auto ticketsNow = ticketsOfRow(written);
    if (!ticketsNow)
        return record;
    if (!sameStatement(ticketsNow, ticketsRead))
        tickets = steps.query(ticketsNow->sql, ticketsNow->params);
    // Comes after the write, because flagAmong reads scan_events and must find this row among the
    // candidates with its new authority and decision.
    flagAmong(steps, written, tickets);
    return record;
}

// The log's writes for a scan's commitment, once its signed or compact form
// (when one is being made) is there.
std::vector<SqlStatement> recordWrites(const PreparedSave &save, const CommitRecord &record)
{
    // Waits for the pool thread if the signature is not finished.
    if (save.signing) {
        const auto signedForm = sqlite::takeFromPool(*save.signing);
        return commit_log::writesAgainst(signedForm->payload, save.checkedFingerprint, record.storedEntry,
                                         signedForm->compact);
    }
    // The fingerprint and the compact form describe the payload the caller gave. When the row
    // stands in for it, neither is passed on.
    const bool given = !save.commitment.is_null();
    auto compact = given ? save.compactForm : nullptr;
    // If compacting gives no form, the pointer stays null and the log's writes are made without
    // one.
    if (given && save.compacting)
        if (auto form = sqlite::takeFromPool(*save.compacting))
            compact = std::make_shared<const stored_commit::Compact>(std::move(*form));
    return commit_log::writesAgainst(record.payload, given ? save.checkedFingerprint : std::nullopt,
                                     record.storedEntry, compact);
}

// Either part is enough: a record without its hash must still reach _persistGuestCapture, which
// refuses it.
bool carriesCapture(const PreparedSave &save)
{
    return save.scan.captureEnvelopeHash() || save.scan.captureRecord();
}

} // namespace

QCoro::Task<void> LocalDatabase::saveScan(ScanResultCardModel scan, std::optional<std::string> rawPayload)
{
    return saveScan(std::move(scan), std::move(rawPayload), SaveScanOptions{});
}

// Runs as a batch of one without reading back, so the empty list of cards is dropped.
QCoro::Task<void> LocalDatabase::saveScan(ScanResultCardModel scan, std::optional<std::string> rawPayload,
                                          SaveScanOptions options)
{
    std::vector<ScanSave> one;
    one.push_back({std::move(scan), std::move(rawPayload), std::move(options)});
    co_await runScanSaves(std::move(one), false);
}

// Gives one card for each scan, in the order given. The scans share one transaction, so a failure
// on one of them fails the whole batch.
QCoro::Task<std::vector<std::optional<ScanResultCardModel>>> LocalDatabase::saveScans(std::vector<ScanSave> scans)
{
    return runScanSaves(std::move(scans), true);
}

QCoro::Task<std::vector<std::optional<ScanResultCardModel>>> LocalDatabase::runScanSaves(std::vector<ScanSave> scans,
                                                                                         bool readBack)
{
    // What does not depend on the database is worked out once here and shared by all attempts. The
    // pointer also keeps the saves alive for the pool threads, which may outlast this coroutine.
    auto prepared = std::make_shared<std::vector<PreparedSave>>();
    prepared->reserve(scans.size());
    for (auto &save : scans) {
        Json row = save.scan.toSql(save.rawPayload);
        validateAdmissionTime(row);
        if (save.options.masterSeq)
            row["master_seq"] = *save.options.masterSeq;
        // Checked before a transaction is opened, so a payload for another scan costs no database
        // work.
        if (save.options.commitPayload)
            requireMatchingCommitment(*save.options.commitPayload, row);
        Json commitment = save.options.commitPayload ? std::move(*save.options.commitPayload) : Json();
        // A noted read instant comes first; without one the scan's latest seen time, in
        // microseconds, gives its place.
        const auto noted = _readInstants.find(save.scan.clientScanId());
        const int64_t readOrder =
            noted != _readInstants.end() ? noted->second : save.scan.latestSeenAt().microsSinceEpoch();
        // The values follow the member order of PreparedSave, so a field added there needs its
        // place here. Everything read from the scan has been read above, before it is moved.
        prepared->push_back({std::move(save.scan), std::move(row), std::move(commitment),
                             std::move(save.options.checkedProofFingerprint), std::move(save.options.compactCommit),
                             std::nullopt, std::move(save.options.signing), readOrder});
    }

    // Taken before the first wait. After each wait it is asked before members are used again,
    // since the database object may be gone by then.
    const auto watch = _liveness.watch();
    // The compact forms the caller did not make are made side by side on pool
    // threads (the deflate and its check are the heaviest step of a commit's
    // save) while the rows are written.
    for (size_t i = 0; i < prepared->size(); ++i) {
        auto &save = (*prepared)[i];
        // Started for a payload with a checked fingerprint when neither a compact form nor a
        // signature was handed in. The index stays valid because the vector no longer grows.
        if (save.checkedFingerprint && !save.commitment.is_null() && !save.compactForm && !save.signing)
            save.compacting = QtConcurrent::run([prepared, i] { return stored_commit::compact((*prepared)[i].commitment); });
    }

    const auto saveRows = [prepared = std::shared_ptr<const std::vector<PreparedSave>>(prepared),
                           readBack](const SqlSteps &steps) {
        // Made anew on each attempt, so a retried transaction does not return cards of the failed
        // one.
        std::vector<std::optional<ScanResultCardModel>> cards;
        cards.reserve(readBack ? prepared->size() : 0);
        for (const auto &save : *prepared) {
            const auto record = saveRowOn(steps, save);
            // Read back before the log's entry, which leaves the row as it
            // is: a signature still being made is waited for as late as can be.
            if (readBack) {
                // The card shows the row after its merge and its marks. A later scan of the same
                // ticket in the batch can still change that row's status, and this card does not
                // follow.
                const auto row = steps.queryFirst("SELECT * FROM scan_events WHERE client_scan_id = ? LIMIT 1",
                                                  {sqlValueFromJson(save.row.at("client_scan_id"))});
                cards.push_back(row ? std::optional(ScanResultCardModel::fromSql(*row)) : std::nullopt);
            }
            // Written before the next scan is handled, so that a second save of the same commit in
            // one batch finds this entry as already stored.
            if (record)
                steps.batch(recordWrites(save, *record));
        }
        return cards;
    };
    // Scans without guest details are saved in one call to the worker, with
    // its transaction. Otherwise guest details are stored first (they may wait
    // for the keychain), then the rows.
    const bool waits = std::any_of(prepared->begin(), prepared->end(), carriesCapture);
    for (size_t retries = 0;; ++retries) {
        // A catch handler may not contain co_await, so it just notes the busy state and the wait
        // happens after it.
        bool busy = false;
        try {
            // Fetched again on each attempt and inside the try, so a busy error while opening is
            // retried too.
            auto db = co_await _scopeDatabase();
            watch.ensureAlive();
            if (!waits)
                co_return co_await db->onWorker(saveRows);
            co_return co_await db->transaction(
                [this, prepared,
                 saveRows](SqlTransaction tx) -> QCoro::Task<std::vector<std::optional<ScanResultCardModel>>> {
                    const auto alive = _liveness.watch();
                    for (const auto &save : *prepared) {
                        if (!carriesCapture(save))
                            continue;
                        co_await _persistGuestCapture(tx, save.scan);
                        alive.ensureAlive();
                    }
                    // The rows are written in the same transaction as the guest details, so
                    // neither is kept without the other.
                    co_return co_await tx.onWorker(saveRows);
                });
        } catch (const DatabaseError &error) {
            if (retries >= kBusyRetryDelays.size() || !isBusy(error))
                throw;
            busy = true;
        }
        if (busy) {
            co_await sleepFor(_clock, kBusyRetryDelays[retries]);
            watch.ensureAlive();
        }
    }
}

// Orders commits by term, then device, then sequence; -1 means a came first. Term 2 with sequence
// 9 comes before term 3 with sequence 1.
int LocalDatabase::_compareCommitIdentity(const Json &a, const Json &b)
{
    const auto termA = integerOr0(a, "commit_leader_term");
    const auto termB = integerOr0(b, "commit_leader_term");
    if (termA != termB)
        return termA < termB ? -1 : 1;
    // Within one term the device text decides before the sequence: device "a" at sequence 9 comes
    // before device "b" at sequence 1. The order depends on the commits alone, so stations
    // comparing the same two agree.
    const auto deviceA = text(a, "commit_device_id").value_or("");
    const auto deviceB = text(b, "commit_device_id").value_or("");
    if (const int order = deviceA.compare(deviceB); order != 0)
        return order < 0 ? -1 : 1;
    const auto sequenceA = integerOr0(a, "commit_sequence");
    const auto sequenceB = integerOr0(b, "commit_sequence");
    if (sequenceA != sequenceB)
        return sequenceA < sequenceB ? -1 : 1;
    return 0;
}

bool LocalDatabase::_jsonEquals(const Json &a, const Json &b)
{
    return json::sameValue(a, b);
}

// ---- The guest capture of a scan --------------------------------------------

QCoro::Task<void> LocalDatabase::_persistGuestCapture(SqlTransaction db, ScanResultCardModel scan)
{
    const auto watch = _liveness.watch();
    const auto &envelopeHash = scan.captureEnvelopeHash();
    // A scan without a hash has no guest details to keep; a record without a hash cannot be tied
    // to its scan and is refused.
    if (!envelopeHash) {
        if (scan.captureRecord())
            throw FormatError("Capture identity is missing.");
        co_return;
    }
    const SqlValue scanId = scan.clientScanId();
    const auto stored =
        co_await db.queryFirst("SELECT envelope_hash, record_json FROM guest_captures WHERE client_scan_id = ?", {scanId});
    // The envelope hash is the capture's identity: a retry may bring a newer record of the same
    // envelope, never another envelope.
    if (stored) {
        if (!isText(*stored, "envelope_hash", *envelopeHash))
            throw FormatError("Capture retry does not match the original.");
        // A record without a local key wrap is a settled one. It stands if its result still
        // verifies; if not, the scan's own record, when it has one, may take its place.
        const auto storedRecord = CaptureRecord::fromJson(json::parseObject(json::asString(stored->at("record_json"))));
        // A settled capture is never replaced by a retry.
        if (!storedRecord.localKeyWrap() && co_await _verifyFinalCaptureResult(db, scan, storedRecord))
            co_return;
        if (!scan.captureRecord())
            co_return;
    }
    // Reached without a record when nothing is stored either: the hash alone cannot make a
    // capture.
    if (!scan.captureRecord())
        throw FormatError("Encrypted guest details are missing.");
    const auto record = CaptureRecord::fromJson(*scan.captureRecord());
    const auto recordedHash = record.captureEnvelope().hash();
    if (recordedHash != *envelopeHash)
        throw FormatError("Encrypted guest details do not match the scan.");

    // A record with no local key wrap is not decrypted here. Its final result has to prove itself
    // instead, and a failed proof throws, which ends the transaction with the scan unsaved.
    if (!record.localKeyWrap()) {
        if (!co_await _verifyFinalCaptureResult(db, scan, record))
            throw FormatError("Final guest capture receipt could not be verified.");
        // The final result can be read without a check, since the verification above gives true
        // just for a record that has one. Only a guest resolution is also kept as resolution_json
        // text.
        const Json resolution =
            isGuestResolution(*record.finalResult()) ? Json(json::dump(*record.finalResult())) : Json();
        const std::string recordJson = json::dump(record.toJson());
        const std::string envelopeJson = json::dump(record.captureEnvelope().toJson());
        if (stored) {
            std::string sql = "UPDATE guest_captures SET record_json = ?, envelope_json = ?, state = 'acknowledged'";
            SqlParams values = {recordJson, envelopeJson};
            // The column is named only when there is a resolution, so an ordinary result does not
            // overwrite an earlier resolution with null.
            if (!resolution.is_null()) {
                sql += ", resolution_json = ?";
                values.push_back(sqlValueFromJson(resolution));
            }
            values.push_back(scanId);
            co_await db.execute(sql + " WHERE client_scan_id = ?", std::move(values));
        } else {
            co_await db.execute(
                "INSERT INTO guest_captures (client_scan_id, event_uuid, session_uuid, envelope_hash, record_json, "
                "envelope_json, state, resolution_json) VALUES (?, ?, ?, ?, ?, ?, 'acknowledged', ?)",
                {scanId, sqlValueFromJson(json::orNull(scan.eventUuid())),
                 sqlValueFromJson(json::orNull(scan.sessionUuid())), recordedHash, recordJson, envelopeJson,
                 sqlValueFromJson(resolution)});
        }
        co_return;
    }

    // The station's own capture: it must open here, in this scope.
    const auto scope = captureScope();
    const auto binding = scan.captureBinding();
    // Decrypting proves that this station can open the capture before it is stored, and gives the
    // contact from which the display form is made.
    const auto contact = co_await _captureCrypto.decryptContact(binding, record, scope);
    watch.ensureAlive();
    // Decrypting waits, so the scope taken before it is checked again before the guest's details
    // are written.
    _requireCaptureScope(scope);
    const std::string display = json::dump(displayOf(contact));
    const std::string recordJson = json::dump(record.toJson());
    if (stored) {
        // The envelope columns are left alone: the stored hash was matched to the scan's above, so
        // the envelope is the same one.
        co_await db.execute("UPDATE guest_captures SET record_json = ?, display_json = ? WHERE client_scan_id = ?",
                            {recordJson, display, scanId});
    } else {
        co_await db.execute("INSERT INTO guest_captures (display_json, client_scan_id, event_uuid, session_uuid, "
                            "envelope_hash, record_json, envelope_json) VALUES (?, ?, ?, ?, ?, ?, ?)",
                            {display, scanId, binding.eventUuid, binding.sessionUuid, recordedHash, recordJson,
                             json::dump(record.captureEnvelope().toJson())});
    }
}

// Answers false instead of throwing, and the caller decides what that means: for a stored record
// the retry goes on, for a new one the save is refused. The relay's proof is checked first, then
// whether the proven result belongs to this very scan.
QCoro::Task<bool> LocalDatabase::_verifyFinalCaptureResult(SqlExecutor db, ScanResultCardModel scan,
                                                           CaptureRecord record)
{
    try {
        if (!record.finalResult() || !record.finalResult()->is_object() || !scan.captureEnvelopeHash() ||
            record.captureEnvelope().hash() != *scan.captureEnvelopeHash())
            co_return false;
        const Json final = *record.finalResult();
        if (!scan.eventUuid() || !scan.sessionUuid())
            co_return false;
        const auto relayKey = co_await _trustedRelayPublicKey(db, *scan.eventUuid());
        if (!relayKey)
            co_return false;
        // A guest resolution and a direct outcome are proven under different types, so a proof
        // made for one does not pass for the other.
        const bool resolution = isGuestResolution(final);
        if (!co_await _relayProofHolds(final, *scan.eventUuid(), scan.sessionUuid(), relayKey,
                                       resolution ? "capture_operation_result" : "server_outcome"))
            co_return false;

        // Compared with the JSON booleans themselves: a missing member or the text "true" fails.
        if (member(final, "durable") != Json(true) || member(final, "retryable") != Json(false))
            co_return false;
        // A resolution names this scan under another key, so the copy gets the scan's id just to
        // be parsed. Whether the result really names the scan is tested further down, on the
        // unchanged result.
        Json own = final;
        own["client_scan_id"] = scan.clientScanId();
        const auto verdict = BackendScanResult::fromJson(own);
        if (!verdict.durable() || verdict.retryable())
            co_return false;
        if (!isText(final, "disposition", "admission") && !isText(final, "disposition", "observation") &&
            !isText(final, "disposition", "rejected"))
            co_return false;
        if (!isText(final, resolution ? "original_client_scan_id" : "client_scan_id", scan.clientScanId()))
            co_return false;
        // Ties the result to the same envelope and policy: a scan made under revision 4 does not
        // accept a result for revision 3.
        if (!isText(final, "capture_envelope_hash", *scan.captureEnvelopeHash()) ||
            !_jsonEquals(member(final, "policy_revision"), Json(policyRevisionOf(scan))))
            co_return false;
        if (!receiptMatchesAdmissionTime(scan.admissionCheckInAt(), final, scan.admissionTimeContractVersion()))
            co_return false;
        // When the result names an original ticket, that one is compared, since the scan still
        // carries the ticket it was made with; otherwise the issued ticket is.
        const Json &original = member(final, "original_issued_ticket_uuid");
        const Json &issued = original.is_null() ? member(final, "issued_ticket_uuid") : original;
        co_return _jsonEquals(issued, json::orNull(scan.issuedTicketUuid()));
    } catch (const std::exception &) {
        // A malformed result that makes a parser throw counts as not verified.
        co_return false;
    }
}

QCoro::Task<std::optional<std::string>> LocalDatabase::_trustedRelayPublicKey(SqlExecutor db, std::string eventUuid)
{
    const auto header =
        co_await db.queryFirst("SELECT trusted_relay_public_key FROM manifest_meta WHERE event_uuid = ? LIMIT 1",
                               {eventUuid});
    if (!header)
        co_return std::nullopt;
    co_return text(*header, "trusted_relay_public_key");
}

QCoro::Task<bool> LocalDatabase::_relayProofHolds(Json result, std::string eventUuid,
                                                  std::optional<std::string> sessionUuid,
                                                  std::optional<std::string> relayPublicKey, std::string type)
{
    if (!result.is_object() || !relayPublicKey)
        co_return false;
    const auto data = co_await verifyRelayProof(eventUuid, member(result, "relay_proof"), relayPublicKey, type,
                                                sessionUuid);
    if (!data)
        co_return false;
    // The proof cannot be part of the data it proves, so it is taken out after it was read. What
    // remains must equal the proven data in full: a changed or added member fails.
    result.erase("relay_proof");
    co_return _jsonEquals(*data, result);
}

// ---- Conflict marks --------------------------------------------------------

QCoro::Task<void> LocalDatabase::_flagConflictingAdmissions(SqlExecutor db, std::vector<Json> rows)
{
    // Steps without writes: _writeAndFlag then does nothing but the marks, one row after another.
    std::vector<MarkedWrite> steps;
    steps.reserve(rows.size());
    for (auto &row : rows)
        steps.push_back({{}, std::move(row)});
    co_await _writeAndFlag(db, std::move(steps));
}

QCoro::Task<void> LocalDatabase::_writeAndFlag(SqlExecutor db, std::vector<MarkedWrite> steps)
{
    struct Step {
        std::vector<SqlStatement> writes;
        Json row;
        std::optional<SqlStatement> tickets;
    };
    std::vector<Step> work;
    work.reserve(steps.size());
    for (auto &step : steps) {
        auto tickets = step.flagged ? ticketsOfRow(*step.flagged) : std::nullopt;
        // A step with nothing to write and no event to search is dropped; if none remain, the
        // worker is not called.
        if (step.writes.empty() && !tickets)
            continue;
        // Braced values are evaluated from left to right, so tickets is tested for the row before
        // it is moved into the last member.
        work.push_back({std::move(step.writes), tickets ? std::move(*step.flagged) : Json(), std::move(tickets)});
    }
    if (work.empty())
        co_return;
    // One call to the worker for all of them, in order: a row's marks are
    // made before the next row's writes and marks.
    co_await db.onWorker([work = std::move(work)](const SqlSteps &sql) {
        for (const auto &step : work) {
            // The writes come first, so the marks are worked out from the rows as just written.
            sql.batch(step.writes);
            if (step.tickets)
                flagAmong(sql, step.row, sql.query(step.tickets->sql, step.tickets->params));
        }
    });
}

namespace {

// The manifest tickets any key of the row names; none when the row names no event.
std::optional<SqlStatement> ticketsOfRow(const Json &row)
{
    const auto eventUuid = text(row, "event_uuid");
    if (!eventUuid)
        return std::nullopt;
    // The row's three ids are pooled and looked for in each of the three ticket columns, so an id
    // is found whichever column holds it.
    KeySet aliases;
    for (const char *key : {"admission_uuid", "guest_ticket_uuid", "issued_ticket_uuid"})
        aliases.add(text(row, key));

    // One indexed branch per key kind: an OR across the columns would make
    // SQLite walk every ticket and scan of the event. The "+" keeps the event
    // column from taking the place of the key's own index.
    const std::string ticketColumns =
        "SELECT admission_uuid, guest_ticket_uuid, issued_ticket_uuid, qr_payload_hash FROM manifest_tickets WHERE ";
    // This branch is always there. A null payload hash finds nothing, since = is not true for null
    // in SQL.
    std::string ticketSql = ticketColumns + "event_uuid = ? AND qr_payload_hash = ?";
    SqlParams ticketParams = {*eventUuid, sqlValueFromJson(member(row, "payload_hash"))};
    if (!aliases.empty()) {
        const auto list = sqlPlaceholders(aliases.size());
        // The parameters follow the branches: with two aliases they are event and hash, then three
        // times the event and both aliases, 2 + 3 × 3 = 11 values.
        for (const char *branch : {"event_uuid = ? AND admission_uuid IN (", "+event_uuid = ? AND guest_ticket_uuid IN (",
                                   "event_uuid = ? AND issued_ticket_uuid IN ("}) {
            // ALL: a UNION would dedupe through a temporary file; the
            // tickets' keys are deduped where they are used.
            ticketSql += " UNION ALL " + ticketColumns + branch + list + ")";
            ticketParams.push_back(*eventUuid);
            const auto values = aliases.params();
            ticketParams.insert(ticketParams.end(), values.begin(), values.end());
        }
    }
    return SqlStatement{std::move(ticketSql), std::move(ticketParams)};
}

// The conflict marks of the row's admissions, given the tickets ticketsOfRow found.
void flagAmong(const SqlSteps &steps, const Json &row, const SqlRows &tickets)
{
    const auto eventUuid = text(row, "event_uuid");
    if (!eventUuid)
        return;
    KeySet aliases;
    for (const char *key : {"admission_uuid", "guest_ticket_uuid", "issued_ticket_uuid"})
        aliases.add(text(row, key));

    // The admission column is searched for all of the row's ids, the guest and issued columns just
    // for ids of their own kind.
    KeySet admissionKeys = aliases;
    KeySet guestKeys;
    KeySet issuedKeys;
    KeySet payloadKeys;
    issuedKeys.add(text(row, "issued_ticket_uuid"));
    payloadKeys.add(text(row, "payload_hash"));
    // The tickets widen the search: a row known by its payload hash alone finds its ticket, and
    // through that the scans that used the ticket's admission, guest or issued id.
    for (const auto &ticket : tickets) {
        for (const char *key : {"admission_uuid", "guest_ticket_uuid", "issued_ticket_uuid"})
            admissionKeys.add(text(ticket, key));
        guestKeys.add(text(ticket, "guest_ticket_uuid"));
        issuedKeys.add(text(ticket, "issued_ticket_uuid"));
        payloadKeys.add(text(ticket, "qr_payload_hash"));
    }
    guestKeys.add(text(row, "guest_ticket_uuid"));

    std::string admissionSql;
    SqlParams params;
    const std::pair<const char *, const KeySet *> sets[] = {{"event_uuid = ? AND admission_uuid", &admissionKeys},
                                                            {"+event_uuid = ? AND guest_ticket_uuid", &guestKeys},
                                                            {"event_uuid = ? AND issued_ticket_uuid", &issuedKeys},
                                                            {"+event_uuid = ? AND payload_hash", &payloadKeys}};
    for (const auto &[condition, keys] : sets) {
        if (keys->empty())
            continue;
        // The filter reads decision_status, not status, because the marks below overwrite status.
        // A scan marked as a conflict earlier thus takes part again and can still win once its
        // authority rises. An alreadyCheckedIn scan counts as an admission only when a server
        // receipt says so.
        admissionSql += std::string(admissionSql.empty() ? "" : " UNION ALL ") +
                        "SELECT client_scan_id, authority, decision_status, commit_leader_term, commit_device_id, "
                        "commit_sequence FROM scan_events WHERE " +
                        condition + " IN (" + sqlPlaceholders(keys->size()) +
                        ") AND record_kind = 'admissionCommand' AND (decision_status IN ('accepted', 'provisional') "
                        "OR (authority = 'serverReceipt' AND decision_status = 'alreadyCheckedIn'))";
        params.push_back(*eventUuid);
        const auto values = keys->params();
        params.insert(params.end(), values.begin(), values.end());
    }
    if (admissionSql.empty())
        return;
    auto rows = steps.query(admissionSql, params);
    // A row can be found through several of its keys.
    SqlRows admissions;
    // The first copy of a row is kept; without this a winner found through two keys would also
    // appear among the losers.
    std::unordered_set<std::string> seen;
    for (auto &row : rows)
        if (seen.insert(json::asString(row.at("client_scan_id"))).second)
            admissions.push_back(std::move(row));
    if (admissions.empty())
        return;

    // True when a comes before b; the first row after sorting is the winner. Higher authority
    // leads, then among server receipts an accepted one before alreadyCheckedIn.
    const auto firstFirst = [](const Json &a, const Json &b) {
        const int rankA = authorityRank(a);
        const int rankB = authorityRank(b);
        if (rankA != rankB)
            return rankA > rankB;
        if (rankA == int(ScanAuthority::serverReceipt)) {
            const bool acceptedA = isText(a, "decision_status", "accepted");
            const bool acceptedB = isText(b, "decision_status", "accepted");
            if (acceptedA != acceptedB)
                return acceptedA;
        }
        // Among host commits the earliest identity wins, the same rule by which saveRowOn keeps a
        // stored commit.
        if (rankA == int(ScanAuthority::hostCommit)) {
            if (const int order = LocalDatabase::_compareCommitIdentity(a, b); order != 0)
                return order < 0;
        }
        // The scan ids are distinct after the dedupe, so this last step leaves no ties and the
        // same rows give the same winner in whatever order they were read.
        return text(a, "client_scan_id").value_or("") < text(b, "client_scan_id").value_or("");
    };
    std::sort(admissions.begin(), admissions.end(), firstFirst);

    const Json winner = admissions.front().at("client_scan_id");
    std::vector<SqlStatement> marks;
    // A winner that shows its decision already is left alone: nothing to
    // write, no change for the attendance feed.
    marks.push_back({"UPDATE scan_events SET status = decision_status WHERE client_scan_id = ? AND status IS NOT "
                     "decision_status",
                     {sqlValueFromJson(winner)}});
    std::vector<SqlValue> losers;
    // Starts behind the winner. A single admission has no losers, and the winner's statement is
    // then the whole batch.
    for (size_t i = 1; i < admissions.size(); ++i)
        losers.push_back(sqlValueFromJson(admissions[i].at("client_scan_id")));
    // Bounds the number of parameters in a statement: 1200 losers make three updates of 500, 500
    // and 200 ids, each with the winner and the message in front.
    for (const auto &chunk : sqlChunks(std::move(losers), 500)) {
        SqlParams values = {sqlValueFromJson(winner), std::string("Conflicting admission · retained for review")};
        values.insert(values.end(), chunk.begin(), chunk.end());
        marks.push_back({"UPDATE scan_events SET status = 'syncConflict', duplicate_of_scan_id = ?, message = ? "
                         "WHERE client_scan_id IN (" +
                             sqlPlaceholders(chunk.size()) + ")",
                         std::move(values)});
    }
    steps.batch(marks);
}

} // namespace

} // namespace kr
