// The session commit log: one row per commit identity (session, committing
// device, leader term, sequence).

#include "data/local_database.h"

namespace kr {

namespace {

bool hasValue(const Json &payload, const char *key)
{
    const auto found = payload.find(key);
    return found != payload.end() && !found->is_null();
}

} // namespace

QCoro::Task<void> LocalDatabase::_recordCommitment(SqlTransaction db, Json payload)
{
    if (!payload.is_object() || !hasValue(payload, "session_uuid") || !hasValue(payload, "commit_device_id") ||
        !hasValue(payload, "commit_sequence"))
        co_return;
    const Json term = hasValue(payload, "commit_leader_term") ? payload.at("commit_leader_term") : Json(0);
    const SqlParams key = {sqlValueFromJson(payload.at("session_uuid")), sqlValueFromJson(payload.at("commit_device_id")),
                           sqlValueFromJson(term), sqlValueFromJson(payload.at("commit_sequence"))};
    const Json clientScanId = payload.value("client_scan_id", Json());

    const auto stored = co_await db.queryFirst(
        "SELECT client_scan_id, payload_json FROM session_commit_log WHERE session_uuid = ? AND commit_device_id = ? "
        "AND commit_leader_term = ? AND commit_sequence = ?",
        key);
    if (!stored) {
        SqlParams values = key;
        values.push_back(sqlValueFromJson(clientScanId));
        values.push_back(json::dump(payload));
        co_await db.defer({{"INSERT INTO session_commit_log (session_uuid, commit_device_id, commit_leader_term, "
                            "commit_sequence, client_scan_id, payload_json) VALUES (?, ?, ?, ?, ?, ?)",
                            std::move(values)}});
        co_return;
    }
    if (!json::sameValue(stored->at("client_scan_id"), clientScanId))
        throw StateError("A commitment sequence cannot identify two scan attempts.");

    // A stored payload changes only once: when its signature arrives.
    const auto storedPayload = json::parse(stored->at("payload_json").get<std::string>());
    if (!hasValue(payload, "host_commit_proof") || hasValue(storedPayload, "host_commit_proof"))
        co_return;
    Json unsigned_ = payload;
    unsigned_.erase("host_commit_proof");
    if (!json::sameValue(storedPayload, unsigned_))
        throw StateError("Signed commitment conflicts with retained history.");
    SqlParams values = {json::dump(payload)};
    values.insert(values.end(), key.begin(), key.end());
    co_await db.defer({{"UPDATE session_commit_log SET payload_json = ? WHERE session_uuid = ? AND "
                        "commit_device_id = ? AND commit_leader_term = ? AND commit_sequence = ?",
                        std::move(values)}});
}

} // namespace kr
