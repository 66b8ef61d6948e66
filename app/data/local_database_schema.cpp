// What a fresh file holds.

#include "data/local_database.h"
#include "data/local_database_sql.h"

namespace kr {

// Queues the table and index statements for the requested kinds of data, runs them as one batch,
// then applies the upgrade steps to scoped data. Either flag can be set alone: opening a scope
// file passes false and true, so it gets no metadata tables. With both flags false the batch is
// empty and no upgrade step runs.
QCoro::Task<void> LocalDatabase::_createSchema(SqlTransaction db, bool includeMetadata, bool includeScoped)
{
    std::vector<SqlStatement> batch;
    if (includeMetadata) {
        for (const char *table : {"local_devices", "auth_sessions", "anonymous_peer_resumes"})
            batch.push_back({store_sql::createTable(table, false), {}});
    }
    if (includeScoped) {
        for (const char *table :
             {"event_raruda", "scanner_sessions", "session_roster", "trusted_session_devices",
              "trusted_session_commit_certificates", "manifest_meta", "manifest_guests", "manifest_tickets",
              "scan_events", "replication_ack", "sync_batches", "sync_batch_scans"})
            batch.push_back({store_sql::createTable(table, false), {}});
        // Indexes are queued behind the tables because SQLite refuses an index on a table that
        // does not exist yet.
        for (const char *index :
             {"manifest_tickets_guest_ticket_uuid_idx", "scan_events_guest_ticket_status_idx",
              "manifest_admission_lookup_idx", "scan_admission_lookup_idx", "scan_events_payload_status_idx",
              "scan_events_device_payload_idx", "scan_events_session_seq_idx", "session_roster_session_device_idx",
              "sync_batch_scans_scan_idx", "sync_batches_session_status_idx"})
            batch.push_back({store_sql::createIndex(index, false), {}});
    }
    // The batch has to finish first, since the steps below build on these tables. They are awaited
    // one by one, so a step that throws keeps the later ones from running.
    co_await db.batch(std::move(batch));
    if (includeScoped) {
        // The later columns, tables, indexes and triggers come from the same
        // steps that bring older files up to date.
        co_await _migrateCommitModel(db);
        co_await _migrateReceiptChanges(db);
        co_await _migrateGuestCapture(db);
        co_await _migrateAdmissionTimeContract(db);
        co_await _migrateAttendanceFeed(db);
        co_await _migrateShiftIndexes(db);
        co_await _migrateReadOrder(db);
        co_await _migrateCommitRuns(db);
        co_await _migrateAttendanceSnapshot(db);
    }
}

} // namespace kr
