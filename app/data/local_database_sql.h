#pragma once
// The store's table, index and trigger definitions, shared by the creation of
// a fresh file and by the upgrade steps that add the same objects to older
// files. Tables that later steps widen are given here in their first shape.

#include <string>
#include <string_view>
#include <vector>

namespace kr::store_sql {

// "CREATE TABLE [IF NOT EXISTS] name (...)"; `name` must be one of ours.
std::string createTable(std::string_view name, bool ifNotExists);
// "CREATE INDEX [IF NOT EXISTS] name ON ..."
std::string createIndex(std::string_view name, bool ifNotExists);
// "CREATE TRIGGER IF NOT EXISTS name ..."
std::string createTrigger(std::string_view name);
// The triggers that feed attendance_changes.
const std::vector<std::string> &attendanceTriggerNames();
// The indexes of the lookups whose cost would otherwise grow with a shift.
const std::vector<std::string> &shiftIndexNames();
// The indexes of commit_runs and of the commits stored unchecked.
const std::vector<std::string> &commitRunIndexNames();
// The statements creating the triggers that keep commit_runs.
std::vector<std::string> commitRunTriggers();
// The log's runs of consecutive sequences per stream and signer, counted
// from its rows that `where` selects (a condition on session_commit_log, or
// empty for all): session_uuid, commit_device_id, commit_leader_term,
// certificate_id, first, last.
std::string commitRunsOfLog(const std::string &where);

// The scan rows that may still owe the backend something, the condition of
// scan_events_owed_idx. A query that selects owed rows repeats it word for
// word (unqualified) among its AND terms, so that SQLite can use that index.
extern const char *const kOwedCandidate;

} // namespace kr::store_sql
