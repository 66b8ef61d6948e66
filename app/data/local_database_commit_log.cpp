// The session commit log: one row per commit identity (session, committing
// device, leader term, sequence).

#include "data/local_database.h"

#include "data/commit_log_writes.h"
#include "data/stored_commit.h"

namespace kr {

namespace {

// A JSON null counts as absent, so a proof or an identity field that is present but null is
// treated as not given.
bool hasValue(const Json &payload, const char *key)
{
    const auto found = payload.find(key);
    return found != payload.end() && !found->is_null();
}

// The cell must hold binary data, otherwise get_binary throws. The bytes are copied, so the result
// does not depend on the row staying alive.
QByteArray bytesOf(const Json &cell)
{
    const auto &bytes = cell.get_binary();
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

// Commits signed under one certificate share its row. The upsert leaves the row id as it is, which
// matters because log rows refer to it, and an unchanged text causes no write.
SqlStatement certificateWrite(const stored_commit::Compact &form, const std::string &fingerprint)
{
    // A stored text that no longer matches its fingerprint is put right.
    return {"INSERT INTO commit_certificates (certificate_fingerprint, certificate_pem) VALUES (?, ?) ON CONFLICT "
            "(certificate_fingerprint) DO UPDATE SET certificate_pem = excluded.certificate_pem WHERE certificate_pem "
            "IS NOT excluded.certificate_pem",
            {fingerprint, form.certificatePem}};
}

// The values of master_seq, signed_scan, signature and (by kCertificateId) certificate_id.
SqlParams compactValues(const stored_commit::Compact &form, const std::string &fingerprint,
                        const stored_commit::Key &key)
{
    // The order is bound by position: the fingerprint comes last because it fills the placeholder
    // inside kCertificateId. The signed scan is stored in a form tied to fingerprint and key,
    // which _loggedCommitOf tests through vouches.
    return {form.masterSeq ? SqlValue(*form.masterSeq) : SqlValue(nullptr),
            stored_commit::vouchedForm(form.signedScan, form.signature, fingerprint, key), form.signature,
            fingerprint};
}

// An absent column or a cell that is not binary gives empty bytes instead of an exception.
QByteArray bytesAt(const SqlRow &row, const char *column)
{
    const auto found = row.find(column);
    return found != row.end() && found->is_binary() ? bytesOf(*found) : QByteArray();
}

constexpr const char *kCertificateId = "(SELECT id FROM commit_certificates WHERE certificate_fingerprint = ?)";

} // namespace

// Includes the FROM part, so a query puts SELECT and further columns before it and WHERE after it.
// The left join keeps rows stored as plain JSON, which have no certificate.
const char *const LocalDatabase::kCommitColumns =
    "l.payload_json AS payload_json, l.signed_scan AS signed_scan, l.signature AS signature, "
    "c.certificate_pem AS certificate_pem, c.certificate_fingerprint AS certificate_fingerprint FROM "
    "session_commit_log l LEFT JOIN commit_certificates c ON c.id = l.certificate_id";

// Ends with a comma because it is meant to stand directly before kCommitColumns.
const char *const LocalDatabase::kCommitIdentityColumns =
    "l.session_uuid AS session_uuid, l.commit_device_id AS commit_device_id, l.commit_leader_term AS "
    "commit_leader_term, l.commit_sequence AS commit_sequence, l.client_scan_id AS client_scan_id, ";

// A payload that can't be read is reported in the entry, so one bad row does not stop a walk
// through the log. The identity columns are read outside the try block, and a bad value there does
// throw.
LoggedCommit LocalDatabase::_loggedCommitOf(const SqlRow &row)
{
    LoggedCommit commit{.key = {json::asString(row.at("session_uuid")), json::asString(row.at("commit_device_id")),
                                json::asInt(row.at("commit_leader_term")), json::asInt(row.at("commit_sequence")),
                                json::asString(row.at("client_scan_id"))}};
    try {
        commit.payload = _commitPayloadOf(row);
    } catch (const std::exception &error) {
        commit.unreadable = error.what();
    }
    const auto signedScan = row.find("signed_scan");
    commit.compact = signedScan != row.end() && !signedScan->is_null();
    const auto fingerprint = row.find("certificate_fingerprint");
    // Only a compact row whose payload could be expanded and whose certificate was found is
    // tested. A row kept as plain JSON is not marked as vouched here.
    if (commit.compact && commit.payload && fingerprint != row.end() && fingerprint->is_string())
        commit.vouched = stored_commit::vouches(bytesAt(row, "signed_scan"), bytesAt(row, "signature"),
                                                fingerprint->get<std::string>(), commit.key);
    return commit;
}

// A binary signed scan decides the form. The payload column of a compact row holds just '{}', so
// the payload has to be rebuilt from scan, signature and certificate.
Json LocalDatabase::_commitPayloadOf(const SqlRow &row)
{
    const auto signedScan = row.find("signed_scan");
    if (signedScan != row.end() && signedScan->is_binary())
        return stored_commit::expand(bytesOf(*signedScan), bytesOf(row.at("signature")),
                                     json::asString(row.at("certificate_pem"), "certificate_pem"));
    return json::parseObject(json::asString(row.at("payload_json"), "payload_json"));
}

// Replaces whatever is stored without comparing it, unlike _recordCommitment, which goes through
// the checks of writesAgainst. Passing no stored row makes writesAgainst take its insert branch.
QCoro::Task<void> LocalDatabase::replaceCommitment(Json payload, std::string checkedFingerprint)
{
    auto read = commit_log::storedEntryRead(payload);
    if (!read)
        throw ArgumentError("A commit to put in the log must name its identity.");
    const auto db = co_await _scopeDatabase();
    // Only the parameters of the read are used: its four key values stand in the same order as the
    // placeholders of the delete.
    co_await db->onWorker([read = std::move(*read), payload = std::move(payload),
                           fingerprint = std::move(checkedFingerprint)](const SqlSteps &steps) {
        // The row goes whole, and its runs with it, before the new one is written.
        steps.execute("DELETE FROM session_commit_log WHERE session_uuid = ? AND commit_device_id = ? AND "
                      "commit_leader_term = ? AND commit_sequence = ?",
                      read.params);
        steps.batch(commit_log::writesAgainst(payload, fingerprint, std::nullopt));
    });
}

// A payload without an identity is skipped quietly here, while replaceCommitment throws for it.
// Reading the stored row, deciding and writing happen in one call on the worker, so the decision
// rests on the row just read.
QCoro::Task<void> LocalDatabase::_recordCommitment(SqlTransaction db, Json payload,
                                                   std::optional<std::string> checkedFingerprint,
                                                   std::shared_ptr<const stored_commit::Compact> compactForm)
{
    auto read = commit_log::storedEntryRead(payload);
    if (!read)
        co_return;
    co_await db.onWorker([read = std::move(*read), payload = std::move(payload),
                          checkedFingerprint = std::move(checkedFingerprint),
                          compactForm = std::move(compactForm)](const SqlSteps &steps) {
        steps.batch(commit_log::writesAgainst(payload, checkedFingerprint, steps.queryFirst(read.sql, read.params),
                                              compactForm));
    });
}

namespace commit_log {

namespace {

// The leader term is not required, because entryKey has a value for its absence.
bool namesCommit(const Json &payload)
{
    return payload.is_object() && hasValue(payload, "session_uuid") && hasValue(payload, "commit_device_id") &&
           hasValue(payload, "commit_sequence");
}

// Needs a payload that passed namesCommit, since at() throws on an absent key. Session S, device D
// and sequence 7 without a term give S, D, 0, 7.
SqlParams entryKey(const Json &payload)
{
    const Json term = hasValue(payload, "commit_leader_term") ? payload.at("commit_leader_term") : Json(0);
    return {sqlValueFromJson(payload.at("session_uuid")), sqlValueFromJson(payload.at("commit_device_id")),
            sqlValueFromJson(term), sqlValueFromJson(payload.at("commit_sequence"))};
}

// The identity the digest of a compact row covers, as the row's columns hold it.
stored_commit::Key keyOf(const Json &payload)
{
    const auto text = [&payload](const char *key) {
        const Json &value = payload.value(key, Json());
        return value.is_string() ? value.get<std::string>() : json::dump(value);
    };
    // An absent term becomes 0 as in entryKey. Both must agree, because _loggedCommitOf rebuilds
    // the key from the stored columns and the vouching would fail on a different number.
    const auto number = [&payload](const char *key) {
        const Json &value = payload.value(key, Json());
        return value.is_number() ? json::asTruncatedInt(value) : int64_t(0);
    };
    return {text("session_uuid"), text("commit_device_id"), number("commit_leader_term"), number("commit_sequence"),
            text("client_scan_id")};
}

} // namespace

// The scan id is read along with the payload because writesAgainst has to notice a second scan
// under the same identity.
std::optional<SqlStatement> storedEntryRead(const Json &payload)
{
    if (!namesCommit(payload))
        return std::nullopt;
    return SqlStatement{std::string("SELECT l.client_scan_id AS client_scan_id, ") + LocalDatabase::kCommitColumns +
                            " WHERE l.session_uuid = ? AND l.commit_device_id = ? AND l.commit_leader_term = ? AND "
                            "l.commit_sequence = ?",
                        entryKey(payload)};
}

// Only works out the statements and leaves running them, in order, to the caller. An empty list
// means the log already holds what it needs, and a contradiction with the stored row throws.
std::vector<SqlStatement> writesAgainst(const Json &payload, const std::optional<std::string> &checkedFingerprint,
                                        const std::optional<SqlRow> &stored,
                                        const std::shared_ptr<const stored_commit::Compact> &compactForm)
{
    if (!namesCommit(payload))
        return {};
    const SqlParams key = entryKey(payload);
    const Json clientScanId = payload.value("client_scan_id", Json());
    const stored_commit::Key identity = keyOf(payload);
    // Only a proof this station made or checked is kept compact (and counts
    // as checked when the log is restored).
    const auto form = !checkedFingerprint ? std::nullopt
                      : compactForm      ? std::optional(*compactForm)
                                         : stored_commit::compact(payload);

    if (!stored) {
        SqlParams values = key;
        values.push_back(sqlValueFromJson(clientScanId));
        if (!form) {
            values.push_back(json::dump(payload));
            return {{"INSERT INTO session_commit_log (session_uuid, commit_device_id, commit_leader_term, "
                     "commit_sequence, client_scan_id, payload_json) VALUES (?, ?, ?, ?, ?, ?)",
                     std::move(values)}};
        }
        // Makes nine bound values for the insert: four of the key, the scan id, then master
        // sequence, signed scan, signature and fingerprint. The payload is a literal and takes no
        // placeholder.
        const auto compact = compactValues(*form, *checkedFingerprint, identity);
        values.insert(values.end(), compact.begin(), compact.end());
        // The certificate goes first because the insert after it looks up that row's id by
        // fingerprint.
        return {certificateWrite(*form, *checkedFingerprint),
                {std::string("INSERT INTO session_commit_log (session_uuid, commit_device_id, commit_leader_term, "
                             "commit_sequence, client_scan_id, payload_json, master_seq, signed_scan, signature, "
                             "certificate_id) VALUES (?, ?, ?, ?, ?, '{}', ?, ?, ?, ") +
                     kCertificateId + ")",
                 std::move(values)}};
    }
    // Tested before the stored payload is read, so even an unreadable row does not give way to a
    // commit of another scan.
    if (!json::sameValue(stored->at("client_scan_id"), clientScanId))
        throw StateError("A commitment sequence cannot identify two scan attempts.");

    // A stored payload changes only once: when its signature arrives. One
    // that no longer reads gives way to a proof checked here, and to
    // nothing else.
    std::optional<Json> storedPayload;
    try {
        storedPayload = LocalDatabase::_commitPayloadOf(*stored);
    } catch (const std::exception &) {
    }
    if (!storedPayload) {
        if (!form || !hasValue(payload, "host_commit_proof"))
            return {};
        // The call without a stored row takes the insert branch, so it goes only one level deep.
        // The delete is put in front because the old row still occupies the same identity.
        auto writes = writesAgainst(payload, checkedFingerprint, std::nullopt, compactForm);
        writes.insert(writes.begin(), {"DELETE FROM session_commit_log WHERE session_uuid = ? AND commit_device_id = ? "
                                       "AND commit_leader_term = ? AND commit_sequence = ?",
                                       key});
        return writes;
    }
    // Nothing is written when the incoming payload has no proof or the stored one already has its
    // own. A late unsigned copy therefore can't remove a signature.
    if (!hasValue(payload, "host_commit_proof") || hasValue(*storedPayload, "host_commit_proof"))
        return {};
    // Apart from the proof, both payloads must be the same. Stored sequence 7 for scan A accepts
    // the signed form of exactly that payload, while any other changed field throws.
    Json unsigned_ = payload;
    unsigned_.erase("host_commit_proof");
    if (!json::sameValue(*storedPayload, unsigned_))
        throw StateError("Signed commitment conflicts with retained history.");
    if (form) {
        // Here the key comes last, as the WHERE clause follows the assignments: four compact
        // values, then four key values. The insert above has them the other way round.
        SqlParams values = compactValues(*form, *checkedFingerprint, identity);
        values.insert(values.end(), key.begin(), key.end());
        return {certificateWrite(*form, *checkedFingerprint),
                {std::string("UPDATE session_commit_log SET payload_json = '{}', master_seq = ?, signed_scan = ?, "
                             "signature = ?, certificate_id = ") +
                     kCertificateId +
                     " WHERE session_uuid = ? AND commit_device_id = ? AND commit_leader_term = ? AND "
                     "commit_sequence = ?",
                 std::move(values)}};
    }
    // A signature without a checked fingerprint is still recorded, but as full JSON, so the row
    // does not count as compact when it is read back.
    SqlParams values = {json::dump(payload)};
    values.insert(values.end(), key.begin(), key.end());
    return {{"UPDATE session_commit_log SET payload_json = ? WHERE session_uuid = ? AND commit_device_id = ? AND "
             "commit_leader_term = ? AND commit_sequence = ?",
             std::move(values)}};
}

} // namespace commit_log

} // namespace kr
