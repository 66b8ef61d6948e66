// The read side of scan_events and its companions: single scans, admissions
// of a ticket, uncommitted scans, card dismissal, the session
// commit log, replication acknowledgements and the receipt change feed.

#include "data/local_database.h"

#include "core/crypto.h"
#include "core/crypto_rsa.h"
#include "core/error_reporting.h"
#include "core/worker_run.h"
#include "data/local_database_rows.h"
#include "data/local_database_sql.h"
#include "data/stored_commit.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_set>

#include <sqlite3.h>

namespace kr {

namespace {

// An admission as the duplicate checks and attendance see it.
constexpr const char *kAdmitted =
    "(status IN ('accepted', 'provisional') OR (authority = 'serverReceipt' AND decision_status = 'alreadyCheckedIn'))";

// Log order puts the leader term first, so commits of an earlier term come before those of a later
// one whichever device wrote them. The text names the alias l, so a query that appends it must
// read the log under that alias.
constexpr const char *kCommitOrder = " ORDER BY l.commit_leader_term, l.commit_device_id, l.commit_sequence";

// An id list runs in chunks well inside SQLite's variable limit.
constexpr size_t kIdChunk = 500;

// The fallback covers three cases: no row, no such column, and a value that is not an integer. The
// last matters for aggregates, since MAX over no rows still gives one row, holding NULL.
int64_t integerOr(const std::optional<SqlRow> &row, const char *column, int64_t fallback)
{
    if (!row)
        return fallback;
    const auto found = row->find(column);
    return found != row->end() && found->is_number_integer() ? found->get<int64_t>() : fallback;
}

std::vector<ScanResultCardModel> cardsOf(const SqlRows &rows)
{
    std::vector<ScanResultCardModel> cards;
    cards.reserve(rows.size());
    for (const auto &row : rows)
        cards.push_back(ScanResultCardModel::fromSql(row));
    return cards;
}

// Stored commit payloads are JSON objects; anything else is a FormatError.
std::vector<Json> payloadsOf(const SqlRows &rows)
{
    std::vector<Json> payloads;
    payloads.reserve(rows.size());
    for (const auto &row : rows)
        payloads.push_back(LocalDatabase::_commitPayloadOf(row));
    return payloads;
}

// A commit stream key: the JSON text of [device id, leader term].
using StreamKey = std::pair<std::string, int64_t>;

// The key ["dev-a",3] gives the pair dev-a and 3. Text that does not parse, or that has another
// shape, gives nullopt instead of an exception, so one bad key in a peer's report costs that entry
// alone and the rest is still used.
std::optional<StreamKey> readStreamKey(const std::string &key)
{
    Json decoded;
    try {
        decoded = json::parse(key);
    } catch (const FormatError &) {
        return std::nullopt;
    }
    if (!decoded.is_array() || decoded.size() != 2 || !decoded[0].is_string() || !decoded[1].is_number())
        return std::nullopt;
    try {
        return StreamKey{decoded[0].get<std::string>(), json::asTruncatedInt(decoded[1], "leader term")};
    } catch (const TypeError &) {
        return std::nullopt;
    }
}

// What a peer holds: per stream, sorted and merged [from, to] ranges of
// sequences. A lookup costs a binary search, however many ranges it reported.
class CommitCoverage {
public:
    // Both reports end in the same table of ranges. A head in the vector stands for everything up
    // to it, a received range only for itself. Entries of the wrong shape are passed over, which
    // leaves their commits uncovered unless another entry holds them.
    CommitCoverage(const Json &commitVector, const Json &receivedRanges)
    {
        // A head has no lower end, so it becomes a range from the smallest integer: a head of 7 is
        // stored as [lowest, 7] and then merges like any other range.
        constexpr auto lowest = std::numeric_limits<int64_t>::min();
        if (commitVector.is_object()) {
            for (auto it = commitVector.begin(); it != commitVector.end(); ++it) {
                const auto stream = readStreamKey(it.key());
                if (stream && it.value().is_number())
                    add(*stream, lowest, headOf(it.value()));
            }
        }
        if (receivedRanges.is_object()) {
            for (auto it = receivedRanges.begin(); it != receivedRanges.end(); ++it) {
                const auto stream = readStreamKey(it.key());
                if (!stream || !it.value().is_array())
                    continue;
                for (const auto &pair : it.value()) {
                    // Unlike a head, a range must have integer ends; a pair such as [1.5, 4] is
                    // skipped whole, not rounded.
                    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() ||
                        !pair[1].is_number_integer())
                        continue;
                    const auto from = pair[0].get<int64_t>();
                    const auto to = pair[1].get<int64_t>();
                    // Sequences in a range count from 1, and a reversed pair such as [9, 4] is
                    // dropped. The merge and the lookup both rely on a range never ending before
                    // it starts.
                    if (from >= 1 && to >= from)
                        add(*stream, from, to);
                }
            }
        }
        // Merging waits until both reports are in, because add only appends and covers gives right
        // answers only on sorted ranges that do not overlap.
        for (auto &[stream, ranges] : _ranges)
            merge(ranges);
    }

    // With ranges [lowest, 7] and [10, 12], sequence 11 finds [10, 12] as the last range starting
    // at or before it, and 12 reaches it. Sequence 8 finds [lowest, 7], which ends too early, so
    // it is not covered. A stream the peer did not name covers nothing.
    bool covers(const StreamKey &stream, int64_t sequence) const
    {
        const auto found = _ranges.find(stream);
        if (found == _ranges.end())
            return false;
        const auto &ranges = found->second;
        // Only the one range before the found position is looked at. That is enough because merged
        // ranges do not overlap: left unmerged, [1, 20] and [5, 6] would have sequence 15 tested
        // against [5, 6] alone and missed.
        auto after = std::upper_bound(ranges.begin(), ranges.end(), sequence,
                                      [](int64_t value, const Range &range) { return value < range.first; });
        return after != ranges.begin() && std::prev(after)->second >= sequence;
    }

private:
    using Range = std::pair<int64_t, int64_t>;

    // Sequences are integers: "at most 7.5" is "at most 7".
    static int64_t headOf(const Json &value)
    {
        // Integers skip the path through double, which would lose digits above 2^53. An unsigned
        // value too large for int64_t is cut to its maximum, as a plain cast would turn it
        // negative.
        if (value.is_number_integer())
            return value.is_number_unsigned() ? int64_t(std::min<uint64_t>(value.get<uint64_t>(), INT64_MAX))
                                              : value.get<int64_t>();
        const double head = std::floor(value.get<double>());
        // Casting a double outside the range of int64_t is undefined, so large values are caught
        // first. The limit sits a little below 2^63, which is about 9.223e18, and whatever reaches
        // it counts as the maximum.
        if (head >= 9.2e18)
            return std::numeric_limits<int64_t>::max();
        if (head <= -9.2e18)
            return std::numeric_limits<int64_t>::min();
        return int64_t(head);
    }

    void add(const StreamKey &stream, int64_t from, int64_t to) { _ranges[stream].emplace_back(from, to); }

    static void merge(std::vector<Range> &ranges)
    {
        // Sorting by start means each range need only be compared with the last merged one. The
        // larger end must be kept, since [1, 9] followed by [3, 4] has to stay [1, 9]. Ranges that
        // only adjoin, such as [1, 3] and [4, 6], stay apart, which does no harm to a lookup of
        // whole numbers.
        std::sort(ranges.begin(), ranges.end());
        std::vector<Range> merged;
        for (const auto &range : ranges) {
            if (!merged.empty() && range.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, range.second);
            else
                merged.push_back(range);
        }
        ranges = std::move(merged);
    }

    std::map<StreamKey, std::vector<Range>> _ranges;
};

} // namespace

QCoro::Task<std::optional<ScanResultCardModel>> LocalDatabase::loadScan(std::string clientScanId)
{
    const auto row = co_await loadScanRow(std::move(clientScanId));
    if (!row)
        co_return std::nullopt;
    co_return ScanResultCardModel::fromSql(*row);
}

QCoro::Task<std::optional<SqlRow>> LocalDatabase::loadScanRow(std::string clientScanId)
{
    const auto db = co_await _scopeDatabase();
    co_return co_await db->queryFirst("SELECT * FROM scan_events WHERE client_scan_id = ? LIMIT 1",
                                      {std::move(clientScanId)});
}

// Builds the search for an earlier admission of the same ticket in the same event. The ids of the
// lookup are pooled and each is compared with all three identifier columns, so a ticket is found
// even where a scan stored its id under another column. Both findExistingAdmission and
// loadCommitLookup run this statement, so they agree on what counts as a duplicate.
SqlStatement LocalDatabase::_existingAdmissionStatement(const AdmissionLookup &lookup)
{
    SqlParams aliases;
    for (const auto *alias : {&lookup.admissionUuid, &lookup.guestTicketUuid, &lookup.issuedTicketUuid}) {
        auto trimmed = trimmedOrNull(*alias);
        // The same id often stands in more than one field; keeping it once keeps the IN list and
        // the bound values short. With ids A, A and B the list holds A and B.
        if (trimmed && std::find(aliases.begin(), aliases.end(), SqlValue(*trimmed)) == aliases.end())
            aliases.emplace_back(std::move(*trimmed));
    }
    // One branch per identifier column, each with the event, so that every
    // branch is looked up through an index of its own; "+" keeps the planner
    // off the event index where the column's index does not start with it.
    SqlParams params;
    std::string conditions;
    // Text and values grow together here, the event first and then the ids, because the
    // placeholders are bound by position. Two aliases give three branches of three values, and the
    // payload hash adds two more: eleven in all.
    const auto branch = [&](const char *eventTerm, const char *column, const SqlParams &values) {
        conditions += std::string(conditions.empty() ? "" : " OR ") + "(" + eventTerm + " = ? AND " + column +
                      (values.size() == 1 ? " = ?" : " IN (" + sqlPlaceholders(values.size()) + ")") + ")";
        params.emplace_back(lookup.eventUuid);
        params.insert(params.end(), values.begin(), values.end());
    };
    // Without a usable id the three branches are left out, and the payload hash alone decides.
    if (!aliases.empty()) {
        branch("event_uuid", "admission_uuid", aliases);
        branch("+event_uuid", "guest_ticket_uuid", aliases);
        branch("event_uuid", "issued_ticket_uuid", aliases);
    }
    // This branch is added in every case, so the condition inside the parentheses below is never
    // empty.
    branch("+event_uuid", "payload_hash", {lookup.payloadHash});
    // The parentheses hold the OR branches together, as AND binds tighter and kAdmitted would
    // otherwise limit only the last branch. Of several admissions a server receipt wins over a
    // host commit, and that over the rest; the commit's place and then the scan id settle ties, so
    // the same rows give the same answer each time.
    return {"SELECT * FROM scan_events WHERE (" + conditions + ") AND " + kAdmitted +
                " ORDER BY CASE authority WHEN 'serverReceipt' THEN 0 WHEN 'hostCommit' THEN 1 ELSE 2 END, "
                "commit_leader_term, commit_device_id, commit_sequence, client_scan_id LIMIT 1",
            std::move(params)};
}

QCoro::Task<std::optional<ScanResultCardModel>> LocalDatabase::findExistingAdmission(AdmissionLookup lookup)
{
    auto statement = _existingAdmissionStatement(lookup);
    const auto db = co_await _scopeDatabase();
    const auto row = co_await db->queryFirst(std::move(statement.sql), std::move(statement.params));
    if (!row)
        co_return std::nullopt;
    co_return ScanResultCardModel::fromSql(*row);
}

// Gathers what is needed to commit a scan in one call to the database instead of three. The
// results are told apart by position alone: the stored scan, the last origin sequence, then the
// earlier admission, so the statements must be pushed in that order.
QCoro::Task<LocalDatabase::CommitLookup> LocalDatabase::loadCommitLookup(std::string clientScanId,
                                                                        std::optional<std::string> sessionUuid,
                                                                        std::string deviceId,
                                                                        std::optional<AdmissionLookup> admission)
{
    std::vector<SqlStatement> reads;
    reads.push_back({"SELECT * FROM scan_events WHERE client_scan_id = ? LIMIT 1", {std::move(clientScanId)}});
    reads.push_back({kLastOriginSequenceSql, {store_rows::optionalText(sessionUuid), std::move(deviceId)}});
    if (admission)
        reads.push_back(_existingAdmissionStatement(*admission));
    const auto db = co_await _scopeDatabase();
    const auto rows = co_await db->queries(std::move(reads));
    CommitLookup lookup;
    if (!rows[0].empty())
        lookup.stored = ScanResultCardModel::fromSql(rows[0].front());
    // A last sequence of 41 makes the next one 42. A NULL counts as 0 and gives 1, and with no row
    // at all the field keeps its initial value.
    if (!rows[1].empty())
        lookup.nextOriginSequence = integerOr(rows[1].front(), "last", 0) + 1;
    // The third result exists only if the admission was asked for, so that is tested before the
    // index is used.
    if (admission && !rows[2].empty())
        lookup.existingAdmission = ScanResultCardModel::fromSql(rows[2].front());
    co_return lookup;
}

// A scan counts as uncommitted while it has no master_seq. Scans captured at the same time are
// ordered by when they were resolved and then by id, so the order does not change between calls.
QCoro::Task<SqlRows> LocalDatabase::loadUncommittedScans(std::string sessionUuid)
{
    const auto db = co_await _scopeDatabase();
    co_return co_await db->query("SELECT * FROM scan_events WHERE session_uuid = ? AND master_seq IS NULL "
                                 "ORDER BY captured_at, resolved_at, client_scan_id",
                                 {std::move(sessionUuid)});
}

QCoro::Task<SqlRows> LocalDatabase::loadUncommittedDeviceScans(std::string deviceId, std::string sessionUuid)
{
    const auto db = co_await _scopeDatabase();
    co_return co_await db->query("SELECT * FROM scan_events WHERE session_uuid = ? AND device_id = ? AND "
                                 "master_seq IS NULL ORDER BY captured_at",
                                 {std::move(sessionUuid), std::move(deviceId)});
}

// The aggregate gives one row even for a session without committed scans, with NULL in it;
// integerOr turns that into 0.
QCoro::Task<int64_t> LocalDatabase::loadMaxMasterSeq(std::string sessionUuid)
{
    const auto db = co_await _scopeDatabase();
    const auto row = co_await db->queryFirst("SELECT MAX(master_seq) AS seq FROM scan_events WHERE session_uuid = ?",
                                             {std::move(sessionUuid)});
    co_return integerOr(row, "seq", 0);
}

// Newest read first and at most 20. Scans without a read_order have no place in this order and are
// left out.
QCoro::Task<std::vector<ScanResultCardModel>> LocalDatabase::loadRecentScans(std::string eventUuid)
{
    const auto db = co_await _scopeDatabase();
    const auto rows = co_await db->query("SELECT * FROM scan_events WHERE event_uuid = ? AND read_order IS NOT NULL "
                                         "ORDER BY read_order DESC LIMIT 20",
                                         {std::move(eventUuid)});
    co_return cardsOf(rows);
}

// An id is missing from the result if its scan is unknown, belongs to another event or has no raw
// payload; the caller can't tell these apart. All ids are bound in one statement, so the list must
// stay within SQLite's variable limit.
QCoro::Task<std::map<std::string, std::string>> LocalDatabase::loadRawPayloads(std::string eventUuid,
                                                                               std::vector<std::string> clientScanIds)
{
    std::map<std::string, std::string> reads;
    if (clientScanIds.empty())
        co_return reads;
    std::string sql = "SELECT client_scan_id, raw_payload FROM scan_events WHERE event_uuid = ? AND "
                      "raw_payload IS NOT NULL AND client_scan_id IN (";
    std::vector<SqlValue> values{std::move(eventUuid)};
    for (auto &id : clientScanIds) {
        // The event id already fills the first place in values, so a size of 1 means this is the
        // first id, which takes no comma before it.
        sql += values.size() == 1 ? "?" : ", ?";
        values.emplace_back(std::move(id));
    }
    sql += ")";
    const auto db = co_await _scopeDatabase();
    const auto rows = co_await db->query(sql, std::move(values));
    for (const auto &row : rows)
        reads[row.at("client_scan_id").get<std::string>()] = row.at("raw_payload").get<std::string>();
    co_return reads;
}

void LocalDatabase::noteReadInstant(std::string clientScanId, Timestamp instant)
{
    // As many as the repeat window holds: more reads than that are never
    // waiting for their first save at once.
    constexpr size_t kKept = 300;
    // The result is true only for a new id. Noting the same id again replaces its instant but
    // leaves its place in the queue, so the queue holds each id once; a second entry would later
    // drop an instant that was still wanted.
    if (_readInstants.insert_or_assign(clientScanId, instant.microsSinceEpoch()).second)
        _readInstantOrder.push_back(std::move(clientScanId));
    // The oldest id leaves first: noting a 301st drops the first one noted. The map entry is
    // erased while the front of the queue still names it, so the pop has to come second.
    while (_readInstantOrder.size() > kKept) {
        _readInstants.erase(_readInstantOrder.front());
        _readInstantOrder.pop_front();
    }
}

// read_order holds microseconds since the epoch, so the highest value for this device and event is
// the instant of its last read. Nullopt means that no stored scan of the device has one.
QCoro::Task<std::optional<Timestamp>> LocalDatabase::loadLastReadInstant(std::string eventUuid, std::string deviceId)
{
    const auto db = co_await _scopeDatabase();
    const auto row = co_await db->queryFirst("SELECT read_order FROM scan_events WHERE event_uuid = ? AND device_id = ? "
                                             "AND read_order IS NOT NULL ORDER BY read_order DESC LIMIT 1",
                                             {std::move(eventUuid), std::move(deviceId)});
    if (!row)
        co_return std::nullopt;
    co_return Timestamp::fromMicrosSinceEpoch(json::asTruncatedInt(row->at("read_order"), "read_order"));
}

// ---- Card dismissal ---------------------------------------------------------

QCoro::Task<int64_t> LocalDatabase::dismissFeedback(std::string clientScanId, std::string deviceId,
                                                    Timestamp dismissedAt, std::string eventUuid)
{
    const auto db = co_await _scopeDatabase();
    // Only a card still open is changed, so a second dismissal keeps the first time and returns 0.
    // A scan of another event or device also gives 0.
    const auto result = co_await db->execute(
        "UPDATE scan_events SET feedback_dismissed_at = ? WHERE client_scan_id = ? AND event_uuid = ? AND "
        "device_id = ? AND feedback_dismissed_at IS NULL",
        {dismissedAt.toLocal().toIso8601(), std::move(clientScanId), std::move(eventUuid), std::move(deviceId)});
    co_return result.changes;
}

// Dismisses the device's open cards up to readUntil, together with the ids the caller names, in
// one transaction. An id in keepIds stays open even when it is also required: with a and b
// required and b kept, only a goes. The result counts the cards that really changed.
QCoro::Task<int64_t> LocalDatabase::dismissAllFeedback(std::string deviceId, Timestamp dismissedAt,
                                                       std::string eventUuid, std::set<std::string> requiredIds,
                                                       std::vector<std::string> keepIds, Timestamp readUntil)
{
    const auto db = co_await _scopeDatabase();
    co_return co_await db->transaction([=](SqlTransaction tx) -> QCoro::Task<int64_t> {
        // The check comes before the first update, so when a required scan is not stored yet the
        // call fails with no card touched.
        if (!requiredIds.empty()) {
            const auto stored = co_await tx.queryChunked(
                SqlParams(requiredIds.begin(), requiredIds.end()), kIdChunk, [&](const SqlParams &chunk) {
                    // The event and device go in front of each chunk, so a full chunk of 500 ids
                    // binds 502 values.
                    SqlParams params = {eventUuid, deviceId};
                    params.insert(params.end(), chunk.begin(), chunk.end());
                    return SqlStatement{"SELECT client_scan_id FROM scan_events WHERE event_uuid = ? AND "
                                        "device_id = ? AND client_scan_id IN (" +
                                            sqlPlaceholders(chunk.size()) + ")",
                                        std::move(params)};
                });
            std::set<std::string> found;
            for (const auto &row : stored)
                found.insert(json::asString(row.at("client_scan_id")));
            // The query returns only ids that were asked for, so the sets can differ only by a
            // required id that is missing, or that belongs to another event or device.
            if (found != requiredIds)
                throw StateError("Some scan feedback has not been saved yet.");
        }
        const std::string dismissed = dismissedAt.toLocal().toIso8601();
        // By the instant of the read, which never goes back for the device's
        // own reads, so a clock set back does not keep earlier cards.
        const SqlParams scope = {eventUuid, deviceId, readUntil.microsSinceEpoch()};
        // The placeholders follow the order of scope: event, device, instant. A scan without a
        // read_order never passes the comparison, since NULL is neither above nor below a value;
        // it can go only as a required id.
        const std::string candidates = "event_uuid = ? AND device_id = ? AND read_order <= ? AND "
                                       "feedback_dismissed_at IS NULL";
        int64_t changed = 0;
        const std::unordered_set<std::string> keep(keepIds.begin(), keepIds.end());
        SqlParams ids;
        // With nothing to keep, one update does the work and no ids need to be fetched.
        if (keepIds.empty()) {
            SqlParams params = {dismissed};
            params.insert(params.end(), scope.begin(), scope.end());
            changed += (co_await tx.execute("UPDATE scan_events SET feedback_dismissed_at = ? WHERE " + candidates,
                                            std::move(params)))
                           .changes;
        } else {
            // The keep list may be longer than one statement can bind: pick
            // the rows first, then dismiss them by id in chunks.
            for (const auto &row :
                 co_await tx.query("SELECT client_scan_id FROM scan_events WHERE " + candidates, scope)) {
                // The keep list is applied here in memory, so its length does not affect how many
                // values the query binds.
                auto id = json::asString(row.at("client_scan_id"));
                if (!keep.contains(id))
                    ids.emplace_back(std::move(id));
            }
        }
        // The cards shown go whatever their place in the reads.
        for (const auto &id : requiredIds)
            if (!keep.contains(id))
                ids.emplace_back(id);
        // An id can be here twice, as a candidate and as a required one, and with an empty keep
        // list the update above may already have dismissed it. The test for NULL in this update
        // stops such a card from being counted or stamped again.
        for (auto &chunk : sqlChunks(std::move(ids), kIdChunk)) {
            SqlParams params = {dismissed};
            params.insert(params.end(), std::make_move_iterator(chunk.begin()), std::make_move_iterator(chunk.end()));
            changed += (co_await tx.execute("UPDATE scan_events SET feedback_dismissed_at = ? WHERE client_scan_id IN (" +
                                                sqlPlaceholders(params.size() - 1) + ") AND feedback_dismissed_at IS NULL",
                                            std::move(params)))
                           .changes;
        }
        co_return changed;
    });
}

// Nullopt means either that the scan is not stored or that its card is still open.
QCoro::Task<std::optional<Timestamp>> LocalDatabase::loadFeedbackDismissedAt(std::string clientScanId)
{
    const auto db = co_await _scopeDatabase();
    const auto row = co_await db->queryFirst(
        "SELECT feedback_dismissed_at FROM scan_events WHERE client_scan_id = ? LIMIT 1", {std::move(clientScanId)});
    if (!row || row->at("feedback_dismissed_at").is_null())
        co_return std::nullopt;
    co_return Timestamp::parse(json::asString(row->at("feedback_dismissed_at"), "feedback_dismissed_at"));
}

// ---- Commit log -------------------------------------------------------------

QCoro::Task<std::vector<Json>> LocalDatabase::loadCommitLog(std::string sessionUuid)
{
    const auto db = co_await _scopeDatabase();
    // kCommitColumns brings the FROM part with it, with the log as l, which is why WHERE follows
    // it directly here and in the other commit queries.
    const auto rows = co_await db->query(
        std::string("SELECT ") + kCommitColumns + " WHERE l.session_uuid = ?" + kCommitOrder,
        {std::move(sessionUuid)});
    co_return payloadsOf(rows);
}

namespace {

// The text stops at FROM so that the caller can name the source: the kept table commit_runs, or a
// subquery counted from the log. Either has to be called r, with the certificates joined as c.
const char *const kRunColumns =
    "SELECT r.commit_device_id AS commit_device_id, r.commit_leader_term AS commit_leader_term, "
    "c.certificate_fingerprint AS certificate_fingerprint, r.first AS first, r.last AS last FROM ";
// Runs of one stream differ in where they start, so this order is the same for kept and counted
// runs, and recountCommitRuns can compare the two lists item by item.
const char *const kRunOrder = " ORDER BY r.commit_leader_term, r.commit_device_id, r.first";

// A run without a certificate comes out of the left join with NULL for the fingerprint, and its
// checkedFingerprint is left unset.
std::vector<CommitRun> runsOf(const SqlRows &rows)
{
    std::vector<CommitRun> runs;
    runs.reserve(rows.size());
    for (const auto &row : rows) {
        CommitRun run{.commitDeviceId = json::asString(row.at("commit_device_id"), "commit_device_id"),
                      .commitLeaderTerm = json::asInt(row.at("commit_leader_term")),
                      .first = json::asInt(row.at("first")),
                      .last = json::asInt(row.at("last"))};
        if (const auto &fingerprint = row.at("certificate_fingerprint"); fingerprint.is_string())
            run.checkedFingerprint = fingerprint.get<std::string>();
        runs.push_back(std::move(run));
    }
    return runs;
}

} // namespace

// Reads the kept table, which is cheap but only as good as that copy; recountCommitRuns counts the
// log itself. The left join keeps runs that have no certificate, where an inner join would lose
// them.
QCoro::Task<std::vector<CommitRun>> LocalDatabase::loadCommitRuns(std::string sessionUuid)
{
    const auto db = co_await _scopeDatabase();
    co_return runsOf(co_await db->query(std::string(kRunColumns) +
                                            "commit_runs r LEFT JOIN commit_certificates c ON c.id = r.certificate_id "
                                            "WHERE r.session_uuid = ?" + kRunOrder,
                                        {std::move(sessionUuid)}));
}

// Returns the runs as the log has them, whatever the kept table says, and rewrites that table for
// the session when the two differ. If the log holds 1 to 5 and the table claims 1 to 9, the caller
// gets 1 to 5 and the table is replaced.
QCoro::Task<std::vector<CommitRun>> LocalDatabase::recountCommitRuns(std::string sessionUuid)
{
    const auto db = co_await _scopeDatabase();
    // Counted from the log itself, in one grouped pass: the runs its
    // triggers keep are a copy, which a damaged file may widen.
    struct Counted {
        // kept says whether the table agreed with the log. It travels back with the runs so that
        // the report can be made after the worker's steps are done.
        std::vector<CommitRun> runs;
        bool kept = true;
    };
    const auto counted = co_await db->onWorker([sessionUuid](const SqlSteps &steps) {
        Counted counted{runsOf(steps.query(std::string(kRunColumns) + "(" +
                                               store_sql::commitRunsOfLog("session_uuid = ?") +
                                               ") r LEFT JOIN commit_certificates c ON c.id = r.certificate_id" +
                                               kRunOrder,
                                           {sessionUuid})),
                        true};
        // Both sides pass through runsOf and share one order, so a difference here is a difference
        // in the runs and not in how they were read.
        counted.kept = runsOf(steps.query(std::string(kRunColumns) +
                                              "commit_runs r LEFT JOIN commit_certificates c ON c.id = "
                                              "r.certificate_id WHERE r.session_uuid = ?" + kRunOrder,
                                          {sessionUuid})) == counted.runs;
        if (!counted.kept) {
            // The kept copy is put right, for every later reader.
            steps.execute("DELETE FROM commit_runs WHERE session_uuid = ?", {sessionUuid});
            // The old rows are deleted first, so a run that the log does not bear out cannot
            // survive beside the new ones. The select must yield its columns in the order listed
            // here.
            steps.execute("INSERT INTO commit_runs (session_uuid, commit_device_id, commit_leader_term, "
                          "certificate_id, first, last) " + store_sql::commitRunsOfLog("session_uuid = ?"),
                          {sessionUuid});
        }
        return counted;
    });
    // The disagreement is reported and not thrown: the caller already has the right runs, and the
    // table has been rewritten.
    if (!counted.kept)
        reportHandledError(DatabaseError("The kept runs of the commit log disagreed with the log", SQLITE_CORRUPT), {},
                           "count-commit-runs", Json{{"session_uuid", sessionUuid}, {"runs", counted.runs.size()}});
    co_return counted.runs;
}

// A commit is unchecked as long as its log row names no certificate.
QCoro::Task<std::vector<Json>> LocalDatabase::loadUncheckedCommits(std::string sessionUuid)
{
    const auto db = co_await _scopeDatabase();
    const auto rows = co_await db->query(std::string("SELECT ") + kCommitColumns +
                                             " WHERE l.session_uuid = ? AND l.certificate_id IS NULL" + kCommitOrder,
                                         {std::move(sessionUuid)});
    co_return payloadsOf(rows);
}

QCoro::Task<std::vector<Json>> LocalDatabase::loadUncheckedCommitsThatMayCount(std::string sessionUuid)
{
    const auto db = co_await _scopeDatabase();
    // A search of the text in place, no parse: a proof that a check reads
    // names both keys, literally unless the text escapes characters, and
    // the codec decides on whatever passes.
    const auto rows = co_await db->query(
        std::string("SELECT ") + kCommitColumns +
            " WHERE l.session_uuid = ? AND l.certificate_id IS NULL AND (l.commit_device_id = 'legacy' OR "
            "l.signed_scan IS NOT NULL OR instr(l.payload_json, '\\u') > 0 OR (instr(l.payload_json, "
            "'\"payload_base64\"') > 0 AND instr(l.payload_json, '\"certificate_pem\"') > 0))" +
            kCommitOrder,
        {std::move(sessionUuid)});
    co_return payloadsOf(rows);
}

// Turns a vector of heads into open-ended ranges and leaves the rest to readCommitsInRanges. The
// streams come from the log and not from the vector, so a stream the peer has never heard of is
// read from its start.
QCoro::Task<LocalDatabase::CommitLogRead> LocalDatabase::readCommitsAbove(std::string sessionUuid,
                                                                         Json commitVector)
{
    const auto db = co_await _scopeDatabase();
    // The log's streams from its runs, a few rows however long it is.
    const auto streams = co_await db->query(
        "SELECT DISTINCT commit_device_id, commit_leader_term FROM commit_runs WHERE session_uuid = ?", {sessionUuid});
    // Every stream from just above its head; sequences are integers, so a
    // head of 7.5 holds 7.
    Json ranges = Json::object();
    for (const auto &row : streams) {
        // The vector is searched by the text of the key, so it must be spelled as json::dump
        // writes it. A key that differs only in spacing is not found, and its stream is then read
        // from 1.
        const auto key = json::dump(Json::array({row.at("commit_device_id"), row.at("commit_leader_term")}));
        const auto head = commitVector.is_object() ? commitVector.find(key) : commitVector.end();
        // A head of 7.5 starts the read at 8, a negative head at 1, and a missing or non-numeric
        // one also at 1.
        const double from =
            head != commitVector.end() && head->is_number() ? std::max(0.0, std::floor(head->get<double>())) + 1 : 1;
        // The largest double stands for no upper end; readCommitsInRanges takes both ends as
        // doubles.
        ranges[key] = Json::array({Json::array({from, std::numeric_limits<double>::max()})});
    }
    co_return co_await readCommitsInRanges(std::move(sessionUuid), std::move(ranges));
}

// Holds every commit found in memory at once; readCommitsAbove gives the same commits page by
// page.
QCoro::Task<std::vector<LoggedCommit>> LocalDatabase::loadCommitsAbove(std::string sessionUuid, Json commitVector)
{
    auto read = co_await readCommitsAbove(std::move(sessionUuid), std::move(commitVector));
    co_return co_await read.all();
}

// Looks the commit up by session, device, term and sequence as the scan carries them. A part that
// is bound as NULL matches no row, because an equality with NULL is never true in SQL.
QCoro::Task<std::optional<LoggedCommit>> LocalDatabase::loadLoggedCommit(ScanResultCardModel scan)
{
    const auto db = co_await _scopeDatabase();
    const auto row = co_await db->queryFirst(
        std::string("SELECT ") + kCommitIdentityColumns + kCommitColumns +
            " WHERE l.session_uuid = ? AND l.commit_device_id = ? AND l.commit_leader_term = ? AND "
            "l.commit_sequence = ? LIMIT 1",
        {store_rows::optionalText(scan.sessionUuid()), store_rows::optionalText(scan.commitDeviceId()),
         store_rows::optionalInt(scan.commitLeaderTerm()), store_rows::optionalInt(scan.commitSequence())});
    if (!row)
        co_return std::nullopt;
    co_return _loggedCommitOf(*row);
}

// Tells an absent commit from a damaged one: no log row gives nullopt, while a row whose payload
// could not be read throws a FormatError with the reason kept by loadLoggedCommit.
QCoro::Task<std::optional<Json>> LocalDatabase::loadCommitPayload(ScanResultCardModel scan)
{
    auto logged = co_await loadLoggedCommit(std::move(scan));
    if (!logged)
        co_return std::nullopt;
    if (!logged->payload)
        throw FormatError(logged->unreadable);
    co_return std::move(logged->payload);
}

QCoro::Task<std::vector<stored_commit::Row>> LocalDatabase::loadUnvouchedCompactCommits(std::string sessionUuid)
{
    const auto db = co_await _scopeDatabase();
    // The list is shared with the row callback, which runs on the worker, so both sides own it for
    // as long as they need it.
    auto commits = std::make_shared<std::vector<stored_commit::Row>>();
    // Each signer's certificate is checked against its fingerprint once.
    auto certificates = std::make_shared<std::map<std::string, bool>>();
    // Each row's digest is checked where it is read, on the worker: only the
    // rows that fail it (or whose certificate does not) leave there.
    co_await db->queryEach(
        "SELECT l.session_uuid, l.commit_device_id, l.commit_leader_term, l.commit_sequence, l.client_scan_id, "
        "l.signed_scan, l.signature, c.certificate_fingerprint, c.certificate_pem FROM session_commit_log l JOIN "
        "commit_certificates c ON c.id = l.certificate_id WHERE l.session_uuid = ? AND l.signed_scan IS NOT NULL" +
            std::string(kCommitOrder),
        {std::move(sessionUuid)}, [commits, certificates](const SqlCursor &row) {
            // The kind is asked first: reading a value as text makes it text.
            const auto bytes = [&row](int column) {
                // A column of another kind counts as empty instead of being converted. The same
                // holds for the text and integer helpers below, where the empty values are an
                // empty string and 0.
                if (row.kind(column) != SqlCursor::Kind::blob)
                    return QByteArray();
                const auto data = row.text(column);
                return QByteArray(data.data(), qsizetype(data.size()));
            };
            const auto text = [&row](int column) {
                return row.kind(column) == SqlCursor::Kind::text ? std::string(row.text(column)) : std::string();
            };
            const auto integer = [&row](int column) {
                return row.kind(column) == SqlCursor::Kind::integer ? row.integer(column) : int64_t(0);
            };
            // The columns are read by position, so these numbers must follow the select list
            // above: 0 to 4 are the commit's key, 5 and 6 the blobs, 7 the fingerprint and 8 the
            // certificate.
            stored_commit::Row commit{.key = {text(0), text(1), integer(2), integer(3), text(4)},
                                      .signedScan = bytes(5),
                                      .signature = bytes(6),
                                      .certificateFingerprint = text(7),
                                      .certificatePem = {}};
            // The outcome is remembered by fingerprint, failures included: a log of 3000 commits
            // by two signers decodes two certificates and not 3000.
            auto certificate = certificates->find(commit.certificateFingerprint);
            if (certificate == certificates->end()) {
                bool matches = false;
                // A certificate that cannot be decoded counts as not matching, so its rows are
                // returned to the caller and the read of the others goes on.
                try {
                    matches = crypto::sha256Hex(crypto::pemDecode(text(8), "CERTIFICATE")) ==
                              commit.certificateFingerprint;
                } catch (const std::exception &) {
                }
                certificate = certificates->emplace(commit.certificateFingerprint, matches).first;
            }
            // A row is left out only if its certificate matches the fingerprint and its own digest
            // holds. The certificate text is copied just for the rows that are returned, which
            // spares the copy for all the others.
            if (!certificate->second ||
                !stored_commit::vouches(commit.signedScan, commit.signature, commit.certificateFingerprint, commit.key)) {
                commit.certificatePem = text(8);
                commits->push_back(std::move(commit));
            }
            return true;
        });
    co_return std::move(*commits);
}

// Stores the vouched form of each row, so that a later loadUnvouchedCompactCommits can pass it by
// its digest. The caller must have checked the rows first, as nothing is verified here. The
// signature is part of the condition, so a log row that has since got another signature is left as
// it is.
QCoro::Task<void> LocalDatabase::vouchCompactCommits(std::vector<stored_commit::Row> rows)
{
    if (rows.empty())
        co_return;
    const auto db = co_await _scopeDatabase();
    std::vector<SqlStatement> writes;
    for (const auto &row : rows)
        writes.push_back({"UPDATE session_commit_log SET signed_scan = ? WHERE session_uuid = ? AND commit_device_id = ? "
                          "AND commit_leader_term = ? AND commit_sequence = ? AND signature = ?",
                          {stored_commit::vouchedForm(row.signedScan, row.signature, row.certificateFingerprint, row.key),
                           row.key.sessionUuid, row.key.commitDeviceId, row.key.commitLeaderTerm,
                           row.key.commitSequence, row.signature}});
    co_await db->batch(std::move(writes));
}

QCoro::Task<SqlRows> LocalDatabase::loadScansWithoutCommit(std::string sessionUuid, std::string deviceId)
{
    const auto db = co_await _scopeDatabase();
    // Finds scans that carry a full place in the log while the log has no row there. All four
    // parts of the key are compared, since the same sequence number occurs again in other terms
    // and sessions. Provisional scans are left out.
    co_return co_await db->query(
        "SELECT s.* FROM scan_events s WHERE s.session_uuid = ? AND s.commit_device_id = ? AND "
        "s.commit_sequence IS NOT NULL AND s.master_seq IS NOT NULL AND s.authority <> 'provisional' AND NOT EXISTS "
        "(SELECT 1 FROM session_commit_log l WHERE l.session_uuid = s.session_uuid AND l.commit_device_id = "
        "s.commit_device_id AND l.commit_leader_term = s.commit_leader_term AND l.commit_sequence = "
        "s.commit_sequence) ORDER BY s.commit_leader_term, s.commit_sequence",
        {std::move(sessionUuid), std::move(deviceId)});
}

// Only prepares the read: it sorts the request into streams, and no log row is fetched until next
// is called. Keys and pairs of the wrong shape are skipped, and a request with nothing usable
// gives a reader that ends at once.
QCoro::Task<LocalDatabase::CommitLogRead> LocalDatabase::readCommitsInRanges(std::string sessionUuid, Json ranges)
{
    // Per stream, the [from, to] pairs asked for (compared as numbers, as
    // they came) and the span that holds them all.
    std::map<StreamKey, CommitLogRead::Stream> wanted;
    if (ranges.is_object()) {
        for (auto it = ranges.begin(); it != ranges.end(); ++it) {
            const auto stream = readStreamKey(it.key());
            if (!stream || !it.value().is_array())
                continue;
            for (const auto &pair : it.value()) {
                if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number() || !pair[1].is_number())
                    continue;
                // The entry is made only once a pair has proved usable, so a stream with nothing
                // but malformed pairs does not appear in wanted and costs no query.
                auto &entry = wanted[*stream];
                const double from = pair[0].get<double>();
                const double to = pair[1].get<double>();
                // The first pair sets the span and later ones widen it. Pairs [2, 4] and [9, 12]
                // give 2 to 12; next fetches that whole span and then drops 5 to 8.
                entry.lowest = entry.pairs.empty() ? from : std::min(entry.lowest, from);
                entry.highest = entry.pairs.empty() ? to : std::max(entry.highest, to);
                entry.pairs.emplace_back(from, to);
            }
        }
    }
    CommitLogRead read;
    if (wanted.empty())
        co_return read;
    auto streams = std::make_shared<std::vector<CommitLogRead::Stream>>();
    for (auto &[key, entry] : wanted) {
        entry.deviceId = key.first;
        entry.leaderTerm = key.second;
        streams->push_back(std::move(entry));
    }
    // In log order: by term, then device.
    std::sort(streams->begin(), streams->end(), [](const auto &a, const auto &b) {
        return std::tie(a.leaderTerm, a.deviceId) < std::tie(b.leaderTerm, b.deviceId);
    });
    read._sessionUuid = std::move(sessionUuid);
    read._streams = std::move(streams);
    read._db = co_await _scopeDatabase();
    co_return read;
}

// Returns the next commits in log order, and an empty list only when nothing is left. The position
// is kept in _stream and _after between calls, so calls on one reader must follow one another and
// not overlap.
QCoro::Task<std::vector<LoggedCommit>> LocalDatabase::CommitLogRead::next()
{
    // One branch per stream, each on the log's primary key, merged in log
    // order; a page starts just after the last row of the one before.
    constexpr size_t streamsPerStatement = 100;
    // This copy keeps the list of streams alive while the query and the pool thread are at work.
    const auto streams = _streams;
    while (streams && _stream < streams->size()) {
        const size_t first = _stream;
        // Each stream binds five values and the limit one more, so a full statement of 100 streams
        // binds 501.
        const size_t end = std::min(streams->size(), first + streamsPerStatement);
        std::string sql;
        SqlParams params;
        for (size_t i = first; i < end; ++i) {
            const auto &stream = (*streams)[i];
            // Only the first stream of the statement can be half read. It continues strictly above
            // the last sequence seen, while the others start at the low end of their span.
            const bool resumed = i == first && _after;
            sql += std::string(i == first ? "" : " UNION ALL ") + "SELECT " + kCommitIdentityColumns + kCommitColumns +
                   " WHERE l.session_uuid = ? AND l.commit_device_id = ? AND l.commit_leader_term = ? AND "
                   "l.commit_sequence " + (resumed ? ">" : ">=") + " ? AND l.commit_sequence <= ?";
            params.insert(params.end(), {_sessionUuid, stream.deviceId, stream.leaderTerm,
                                         resumed ? SqlValue(*_after) : SqlValue(stream.lowest), stream.highest});
        }
        // The order applies to the whole union, so it uses the names of the result columns;
        // kCommitOrder, with its alias l, would not fit here.
        sql += " ORDER BY commit_leader_term, commit_device_id, commit_sequence LIMIT ?";
        params.emplace_back(int64_t(commitsPerPage));
        auto rows = co_await _db->query(std::move(sql), std::move(params));
        // The stream of a row, looked for from `at` on: rows come in the
        // streams' order.
        const auto streamOf = [streams, end](const SqlRow &row, size_t at) {
            const std::string deviceId = json::asString(row.at("commit_device_id"));
            const int64_t leaderTerm = json::asInt(row.at("commit_leader_term"));
            while (at < end && ((*streams)[at].deviceId != deviceId || (*streams)[at].leaderTerm != leaderTerm))
                ++at;
            return at;
        };
        // Fewer rows than asked for means these streams are exhausted, so the next statement
        // starts with the following group. _after has to be cleared, or it would cut off the start
        // of a stream it has nothing to do with.
        if (rows.size() < commitsPerPage) {
            _stream = end;
            _after.reset();
        } else {
            // A full page may have stopped in the middle of a stream. If the last row is sequence
            // 40 of stream 3, the next statement starts at stream 3 above 40. If that was in fact
            // the end, it returns few rows or none and the group is finished then.
            _stream = std::min(streamOf(rows.back(), first), end - 1);
            _after = json::asInt(rows.back().at("commit_sequence"));
        }
        // Each row is inflated and parsed: a page of a whole shift's log (a
        // station joining) is read on a pool thread, not on the loop every
        // door waits on. The pool's work holds its own share of what was
        // asked for.
        auto read = co_await runOnWorkerIf(rows.size() >= commitsReadAsideFrom, [rows = std::move(rows), streams,
                                                                                 streamOf, first, end] {
            std::vector<LoggedCommit> read;
            size_t at = first;
            for (const auto &row : rows) {
                // The search goes on from the stream of the row before, so a page passes over the
                // streams once. A row that fits none of them is skipped without moving that
                // position.
                const size_t found = streamOf(row, at);
                if (found == end)
                    continue;
                at = found;
                const double sequence = double(json::asInt(row.at("commit_sequence")));
                const auto &pairs = (*streams)[at].pairs;
                // The query asked for the whole span, so the gaps between the pairs are removed
                // here.
                if (std::any_of(pairs.begin(), pairs.end(),
                                [&](const auto &pair) { return pair.first <= sequence && sequence <= pair.second; }))
                    read.push_back(_loggedCommitOf(row));
            }
            return read;
        });
        // All rows of a page may have fallen into gaps. The loop then reads on, because an empty
        // list would tell the caller that the log has ended. For the same reason a short page does
        // not mean the last one.
        if (!read.empty())
            co_return read;
    }
    co_return std::vector<LoggedCommit>{};
}

QCoro::Task<std::vector<LoggedCommit>> LocalDatabase::CommitLogRead::all()
{
    std::vector<LoggedCommit> commits;
    // Starts from the reader's present position, so after earlier calls to next it returns only
    // what remains.
    for (auto page = co_await next(); !page.empty(); page = co_await next())
        std::move(page.begin(), page.end(), std::back_inserter(commits));
    co_return commits;
}

QCoro::Task<std::vector<LoggedCommit>> LocalDatabase::loadCommitsInRanges(std::string sessionUuid, Json ranges)
{
    auto read = co_await readCommitsInRanges(std::move(sessionUuid), std::move(ranges));
    co_return co_await read.all();
}

// Only signed commits are offered. The coverage is checked here rather than
// as SQL conditions: a peer may report more ranges than one statement can
// bind, and a binary search per commit stays cheap however many it reports.
QCoro::Task<std::vector<Json>> LocalDatabase::loadUncoveredCommits(std::string sessionUuid, Json commitVector,
                                                                   int64_t limit, Json receivedRanges)
{
    if (limit < 1)
        co_return std::vector<Json>{};
    const CommitCoverage coverage(commitVector, receivedRanges);
    const auto db = co_await _scopeDatabase();
    // Only keys are read at first, since the session's whole signed log is passed over; the
    // payloads are fetched afterwards for the commits that were chosen.
    const auto keys = co_await db->query(
        std::string("SELECT l.rowid AS id, l.commit_device_id AS commit_device_id, l.commit_leader_term AS "
                    "commit_leader_term, l.commit_sequence AS commit_sequence FROM session_commit_log l WHERE "
                    "l.session_uuid = ? AND (l.certificate_id IS NOT NULL OR json_type(l.payload_json, "
                    "'$.host_commit_proof') = 'object')") +
            kCommitOrder,
        {sessionUuid});
    SqlParams wanted;
    // The limit counts uncovered commits and not rows examined, and the earliest in log order are
    // taken. With sequences 1 to 5, a head of 2, a received range [4, 4] and a limit of 2, commits
    // 3 and 5 are offered.
    for (const auto &key : keys) {
        if (int64_t(wanted.size()) >= limit)
            break;
        const StreamKey stream{json::asString(key.at("commit_device_id")), json::asInt(key.at("commit_leader_term"))};
        if (!coverage.covers(stream, json::asInt(key.at("commit_sequence"))))
            wanted.emplace_back(json::asInt(key.at("id")));
    }
    if (wanted.empty())
        co_return std::vector<Json>{};
    // Rows fetched by id come back in no promised order, so each id's place is noted here, before
    // wanted is moved into the query.
    std::map<int64_t, size_t> position;
    for (size_t i = 0; i < wanted.size(); ++i)
        position[std::get<int64_t>(wanted[i])] = i;
    const auto rows = co_await db->queryChunked(std::move(wanted), kIdChunk, [](const SqlParams &chunk) {
        return SqlStatement{std::string("SELECT l.rowid AS id, ") + kCommitColumns + " WHERE l.rowid IN (" +
                                sqlPlaceholders(chunk.size()) + ")",
                            chunk};
    });
    // Back in log order; a row gone in between is simply not offered.
    std::vector<std::optional<Json>> ordered(position.size());
    for (const auto &row : rows)
        ordered[position.at(json::asInt(row.at("id")))] = _commitPayloadOf(row);
    std::vector<Json> payloads;
    // A place left empty belongs to a row that was not found the second time, so the result can be
    // shorter than the choice made above.
    for (auto &payload : ordered)
        if (payload)
            payloads.push_back(std::move(*payload));
    co_return payloads;
}

QCoro::Task<void> LocalDatabase::recordReplicationAck(std::vector<ReplicationAck> acks, std::string sessionUuid)
{
    // One time is taken for the whole call, so all acknowledgements in it carry the same stamp.
    const auto now = _clock.now().toLocal().toIso8601();
    const auto db = co_await _scopeDatabase();
    std::vector<SqlStatement> statements;
    for (auto &ack : acks) {
        // The device id is copied here and moved only in the statement below, so the two must stay
        // in this order.
        statements.push_back({"INSERT OR REPLACE INTO replication_ack (session_uuid, client_scan_id, device_id, "
                              "acknowledged_at) VALUES (?, ?, ?, ?)",
                              {sessionUuid, std::move(ack.clientScanId), ack.deviceId, now}});
        // MAX keeps the roster from going back when acknowledgements arrive out of order: a stored
        // index of 40 stays 40 after an acknowledgement of 35, though last_seen_at is still
        // renewed. A device that is not in the roster gets no row from this.
        statements.push_back({"UPDATE session_roster SET last_log_index = MAX(last_log_index, ?), last_seen_at = ? "
                              "WHERE session_uuid = ? AND device_id = ?",
                              {ack.logIndex, now, sessionUuid, std::move(ack.deviceId)}});
    }
    if (!statements.empty())
        co_await db->batch(std::move(statements));
}

// ---- Receipt change feed ----------------------------------------------------

QCoro::Task<SqlRows> LocalDatabase::loadReceiptChanges(std::string sessionUuid, int64_t afterChangeId)
{
    const auto db = co_await _scopeDatabase();
    // Gives up to 200 changes after the given id, oldest first; the caller goes on from the last
    // receipt_rowid it got. The receipt comes from the scan and not from the change, so two
    // changes of one scan both show its present receipt.
    co_return co_await db->query(
        "SELECT c.change_id AS receipt_rowid, s.server_receipt_json FROM receipt_changes c JOIN scan_events s ON "
        "s.client_scan_id = c.client_scan_id WHERE c.session_uuid = ? AND c.change_id > ? AND "
        "s.server_receipt_json IS NOT NULL ORDER BY c.change_id LIMIT 200",
        {std::move(sessionUuid), afterChangeId});
}

// Looks across the whole event, while loadReceiptChanges is limited to one session. With no
// changes recorded the result is 0.
QCoro::Task<int64_t> LocalDatabase::loadLatestReceiptChangeId(std::string eventUuid)
{
    const auto db = co_await _scopeDatabase();
    const auto row = co_await db->queryFirst("SELECT MAX(change_id) AS id FROM receipt_changes WHERE event_uuid = ?",
                                             {std::move(eventUuid)});
    co_return integerOr(row, "id", 0);
}

} // namespace kr
