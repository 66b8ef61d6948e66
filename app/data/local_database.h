#pragma once
// The station's local store: the main file (the station itself, the signed-in
// account) and at most one scope file (everything of one account or of one
// LAN session joined without an account). Which scope file is open changes
// only through the serial queue; data operations take the connection that is
// current when they start and are not queued.

#include "core/async.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/offline_manifest.h"
#include "core/raruda_models.h"
#include "core/scan_record.h"
#include "core/session_records.h"
#include "data/capture_crypto.h"
#include "data/session_secret_sealer.h"
#include "data/sqlite_connection.h"
#include "data/storage_health.h"
#include "data/stored_commit.h"
#include "platform/secure_storage.h"

#include <QCoroTask>
#include <QFuture>

#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace kr {

class DataDirectoryLock;

// A peer's acknowledgement of a commit: the scan and the log index it holds.
struct ReplicationAck {
    std::string clientScanId;
    std::string deviceId;
    int64_t logIndex = 0;
};

// One row of the commit log: its identity, and its payload when the row
// still reads (else why it does not).
struct LoggedCommit {
    stored_commit::Key key;
    std::optional<Json> payload{};
    std::string unreadable{};
    // Kept in the compact form, and with its bytes still those whose proof
    // this station made or checked.
    bool compact = false;
    bool vouched = false;
};

// Where a station without an account resumes its LAN session.
struct AnonymousPeerResume {
    std::string sessionUuid;
    std::string eventUuid;
    bool operator==(const AnonymousPeerResume &) const = default;
};

// A store file found damaged when it was opened (or empty where one was
// recorded): moved aside, and a fresh file took its place with every row of
// it that could still be read.
struct DamagedStoreFile {
    std::string fileName;
    std::string movedTo;
    // The scans it still owed the backend, when they could be counted (by
    // SQLite, or in its pages when they read whole).
    std::optional<int64_t> owedScans{};
    std::string reason;
    // The owed scans the fresh file holds, and those that could not be read
    // (none when that is not known: the file could not be read whole).
    int64_t recovered = 0;
    std::optional<int64_t> lost{};
};

// The steps of setting a damaged file aside, each told when it is done. The
// next open finishes a set-aside cut short after any of them (or, before the
// file moved, starts it again).
enum class SetAsideStep { noted, moved, journalsMoved, salvaging, salvaged, replaced };

class LocalDatabase {
public:
    // Gives the platform's application-support directory; throws the
    // platform's error when there is none.
    using DirectoryProvider = std::function<std::string()>;

    static constexpr int kMainSchemaVersion = 14;
    static constexpr int kScopeSchemaVersion = 15;
    static constexpr const char *kMainFileName = "korimbet_raruda.sqlite";
    static constexpr const char *kAccountScopePrefix = "korimbet_raruda_account_";
    static constexpr const char *kPeerScopePrefix = "korimbet_raruda_peer_";

    // `secureStorage` keeps the keys of what the files hold sealed; `clock`
    // stamps the times the store writes and paces its retries. Both must
    // outlive the store. `captureKeyScope` names the station keys of guest
    // captures (the backend base URL).
    LocalDatabase(DirectoryProvider applicationSupportDirectory, SecureStorage &secureStorage,
                  bool singleInstance = true, Clock &clock = Clock::system(),
                  std::string captureKeyScope = CaptureCrypto::buildKeyScope());
    LocalDatabase(const LocalDatabase &) = delete;
    LocalDatabase &operator=(const LocalDatabase &) = delete;
    ~LocalDatabase();

    // Opens the main file once; later calls return at once.
    QCoro::Task<void> open();
    // Scope changes, one at a time through the serial queue.
    // `recorded`: the main file says this account's file exists already, so
    // an empty one is damage, not a new account.
    QCoro::Task<void> activateAccountScope(std::string scannerUserId, bool recorded = false);
    QCoro::Task<void> activatePeerScope(std::string sessionUuid);
    // False when this station never joined the session (nothing changes then).
    QCoro::Task<bool> resumePeerScope(std::string sessionUuid);
    QCoro::Task<void> deactivateScope();
    // Closes the scope file, then the main file. A later data operation opens
    // the main file again.
    QCoro::Task<void> close();
    // The damaged files set aside since the last call (each already reported).
    std::vector<DamagedStoreFile> takeDamagedFiles();
    // The disk under the open files: the last failure of either file's disk,
    // until a write to that file commits again.
    StorageHealth &storageHealth() { return _storageHealth; }
    // Told each step of a set-aside as it is done (tests stop a station there).
    void observeSetAside(std::function<void(SetAsideStep)> observer) { _setAsideObserver = std::move(observer); }

    // File name of the open scope file; names the scope for capture keys and
    // lets callers see that the scope changed while they waited.
    std::string captureScope() const;
    bool singleInstance() const { return _singleInstance; }
    CaptureCrypto &captureCrypto() { return _captureCrypto; }

    // ---- The station and the signed-in account (main file) ----
    // The station's identity, created on the first call; racing first calls
    // end with one identity.
    QCoro::Task<DeviceIdentity> loadOrCreateDeviceIdentity();
    QCoro::Task<void> saveParticipantLabel(std::string label);
    // Trimmed; none when blank or never saved.
    QCoro::Task<std::optional<std::string>> loadParticipantLabel();
    // Replaces the stored account: at most one is kept.
    QCoro::Task<void> saveAuthSession(AuthSession session);
    // None unless exactly one account is stored; expiry is the caller's check.
    QCoro::Task<std::optional<AuthSession>> loadAuthSession();
    QCoro::Task<void> clearAuthSession();
    // The station's one resume pointer, replaced by every save.
    QCoro::Task<void> saveAnonymousPeerResume(ScannerSession session);
    QCoro::Task<std::optional<AnonymousPeerResume>> loadAnonymousPeerResume(std::string deviceId);
    QCoro::Task<void> clearAnonymousPeerResume(std::string deviceId);

    // ---- The operator's events (scope file) ----
    // Inserts or replaces each event; stored events not in the list stay.
    QCoro::Task<void> saveEvents(std::vector<EventSummary> events);
    QCoro::Task<void> saveEvent(EventSummary event);
    // Ordered by start time text.
    QCoro::Task<std::vector<EventSummary>> loadEvents();

    static SqlParams _eventToSql(const EventSummary &event);
    static EventSummary _eventFromSql(const SqlRow &row);

    // ---- LAN sessions, their rosters and trusted certificates (scope file) ----
    // The session secret is sealed before it is written.
    QCoro::Task<void> saveScannerSession(ScannerSession session);
    QCoro::Task<std::optional<ScannerSession>> loadScannerSession(std::string sessionUuid);
    // The session of the event with the greatest start time text.
    QCoro::Task<std::optional<ScannerSession>> loadLatestScannerSession(std::string eventUuid);
    // Stores the entry and trusts its certificate, in one transaction.
    QCoro::Task<void> saveRosterEntry(RosterEntry entry);
    // The session's roster becomes `entries`, or stays as it was when any
    // entry fails. Trust is only ever added.
    QCoro::Task<void> replaceRoster(std::string sessionUuid, std::vector<RosterEntry> entries);
    // Newest last-seen first.
    QCoro::Task<std::vector<RosterEntry>> loadRoster(std::string sessionUuid);
    // The trust lists of a host's welcome: arrays of objects with device_id,
    // certificate_fingerprint (and current_ip). Malformed entries are skipped;
    // only the first 200 entries are looked at.
    QCoro::Task<void> saveTrustedDevices(std::string sessionUuid, Json entries);
    QCoro::Task<void> saveTrustedCommitCertificates(std::string sessionUuid, Json entries);
    // Rows {device_id, certificate_fingerprint, current_ip}, by device.
    QCoro::Task<SqlRows> loadTrustedDevices(std::string sessionUuid);
    // Rows {device_id, certificate_fingerprint}, by device and fingerprint.
    QCoro::Task<SqlRows> loadTrustedCommitCertificates(std::string sessionUuid);

    static constexpr size_t kTrustEntryLimit = 200;
    // From this many rows on, a page of the commit log is decoded on a pool thread.
    static constexpr size_t commitsReadAsideFrom = 100;
    // Exactly 64 lower-case hexadecimal digits.
    static bool isCanonicalFingerprint(std::string_view fingerprint);

    // Every reader of scanner_sessions rows goes through here: the secrets
    // come back opened. A sealed secret that does not open (its key is gone,
    // or the value was altered or moved) reads as none.
    QCoro::Task<std::vector<ScannerSession>> _scannerSessionsFromSql(SqlRows rows);
    static SqlParams _rosterToSql(const RosterEntry &entry);
    static RosterEntry _rosterFromSql(const SqlRow &row);
    static QCoro::Task<void> _recordTrust(SqlTransaction db, std::string sessionUuid, std::string deviceId,
                                          std::optional<std::string> fingerprint, std::optional<std::string> currentIp);
    static QCoro::Task<void> _recordRosterTrust(SqlTransaction db, RosterEntry entry);

    // Entry points of every main-file and scope-file operation.
    QCoro::Task<SqliteConnectionPtr> _mainDatabase();
    QCoro::Task<SqliteConnectionPtr> _scopeDatabase();
    // The highest origin sequence of one station in one session.
    static constexpr const char *kLastOriginSequenceSql =
        "SELECT MAX(origin_sequence) AS last FROM scan_events WHERE session_uuid IS ? AND device_id = ?";

    // ==== Scan reads, upload bookkeeping and manifest storage (scope file) ====

    // The identifiers a new scan of a ticket carries; blank ones are ignored.
    struct AdmissionLookup {
        std::string eventUuid;
        std::string payloadHash;
        std::optional<std::string> admissionUuid{};
        std::optional<std::string> guestTicketUuid{};
        std::optional<std::string> issuedTicketUuid{};
    };

    QCoro::Task<std::optional<ScanResultCardModel>> loadScan(std::string clientScanId);
    // The stored row itself, master_seq and raw payload included.
    QCoro::Task<std::optional<SqlRow>> loadScanRow(std::string clientScanId);
    // The stored admission a new scan of the same ticket runs into: server
    // receipts first, then the earliest host commit.
    QCoro::Task<std::optional<ScanResultCardModel>> findExistingAdmission(AdmissionLookup lookup);
    // What a host reads before it commits a scan, in one call to the store:
    // the stored row, the next origin sequence of the scan's station in its
    // session, and (when asked) the admission the scan runs into.
    struct CommitLookup {
        std::optional<ScanResultCardModel> stored;
        int64_t nextOriginSequence = 1;
        std::optional<ScanResultCardModel> existingAdmission;
    };
    QCoro::Task<CommitLookup> loadCommitLookup(std::string clientScanId, std::optional<std::string> sessionUuid,
                                               std::string deviceId, std::optional<AdmissionLookup> admission);
    static SqlStatement _existingAdmissionStatement(const AdmissionLookup &lookup);
    // Rows without a master sequence, in the order the host commits them.
    QCoro::Task<SqlRows> loadUncommittedScans(std::string sessionUuid);
    // One device's uncommitted rows, oldest first.
    QCoro::Task<SqlRows> loadUncommittedDeviceScans(std::string deviceId, std::string sessionUuid);
    QCoro::Task<int64_t> loadMaxMasterSeq(std::string sessionUuid);
    // The event's 20 latest reads, newest first: this station's own by the
    // instant noted for them (noteReadInstant), every other scan by its
    // resolved time.
    QCoro::Task<std::vector<ScanResultCardModel>> loadRecentScans(std::string eventUuid);
    // What was read for the event's scans among `clientScanIds` (a card's
    // worth at most), by client scan id; scans stored without it are left out.
    QCoro::Task<std::map<std::string, std::string>> loadRawPayloads(std::string eventUuid,
                                                                    std::vector<std::string> clientScanIds);
    // The instant this station read a scan it is about to store; it becomes
    // the row's place in the reads when the row is first written. Only the
    // latest notes are kept.
    void noteReadInstant(std::string clientScanId, Timestamp instant);
    // The latest read instant stored for the device's scans of the event.
    QCoro::Task<std::optional<Timestamp>> loadLastReadInstant(std::string eventUuid, std::string deviceId);
    QCoro::Task<AttendanceSummary> loadAttendanceSummary(std::string eventUuid);
    // The event's scans that the attention counter counts, newest first,
    // each row with its guest capture's "capture_state" (null without one).
    QCoro::Task<SqlRows> loadScansNeedingAttention(std::string eventUuid, int64_t limit);

    // Only this device's cards are dismissed; each returns the rows changed.
    QCoro::Task<int64_t> dismissFeedback(std::string clientScanId, std::string deviceId, Timestamp dismissedAt,
                                         std::string eventUuid);
    // Dismisses the device's cards read at or before `readUntil` (their read
    // instant, not the wall-clock text) and `requiredIds`, except `keepIds`;
    // fails without a change when one of `requiredIds` is not stored.
    QCoro::Task<int64_t> dismissAllFeedback(std::string deviceId, Timestamp dismissedAt, std::string eventUuid,
                                            std::set<std::string> requiredIds, std::vector<std::string> keepIds,
                                            Timestamp readUntil);
    QCoro::Task<std::optional<Timestamp>> loadFeedbackDismissedAt(std::string clientScanId);

    // Commit payloads in log order (leader term, committing device, sequence).
    QCoro::Task<std::vector<Json>> loadCommitLog(std::string sessionUuid);
    // The scan's commit as logged; a row that does not read is a FormatError.
    QCoro::Task<std::optional<Json>> loadCommitPayload(ScanResultCardModel scan);
    // The scan's commit-log row, read or not.
    QCoro::Task<std::optional<LoggedCommit>> loadLoggedCommit(ScanResultCardModel scan);
    // What restoring a session's commit state needs, without reading each
    // commit: its log as runs (CommitRun) in log order, each run's signer
    // known when this station made or checked its proofs. Read from the
    // runs the log's triggers keep.
    QCoro::Task<std::vector<CommitRun>> loadCommitRuns(std::string sessionUuid);
    // The same runs counted from the log's rows, in one grouped query; kept
    // runs that disagree are reported and counted again from the log.
    QCoro::Task<std::vector<CommitRun>> recountCommitRuns(std::string sessionUuid);
    // The session's commits kept in their compact form whose bytes no longer
    // vouch for themselves (changed, or stored before they did), in log order.
    QCoro::Task<std::vector<stored_commit::Row>> loadUnvouchedCompactCommits(std::string sessionUuid);
    // Stores the rows (whose proofs hold) in the form that vouches for them.
    QCoro::Task<void> vouchCompactCommits(std::vector<stored_commit::Row> rows);
    // The rows of the session's scans that `deviceId` committed and the log
    // holds no commit for, by term and sequence.
    QCoro::Task<SqlRows> loadScansWithoutCommit(std::string sessionUuid, std::string deviceId);
    // Puts `payload` (signed, its proof checked or made by this station as
    // `checkedFingerprint`) in the log in place of the row of its identity,
    // whatever that row holds: for a row found damaged.
    QCoro::Task<void> replaceCommitment(Json payload, std::string checkedFingerprint);
    // The payloads of the commits stored unchecked, in log order.
    QCoro::Task<std::vector<Json>> loadUncheckedCommits(std::string sessionUuid);
    // The payloads of the commits stored unchecked that may count once their
    // proof is checked again, in log order: of the legacy stream, or with a
    // proof that holds the signed payload and certificate a check reads.
    // The others are not read whole, nor parsed, at every start.
    QCoro::Task<std::vector<Json>> loadUncheckedCommitsThatMayCount(std::string sessionUuid);
    // A read of the commit log a page at a time, in log order: each page is
    // one query of at most commitsPerPage rows, so that however long the log,
    // the store's worker takes every other operation between two pages, and
    // only a page is held at once. Its owner awaits one page at a time.
    class CommitLogRead {
    public:
        // The next commits asked for, each once; none when the read is done.
        QCoro::Task<std::vector<LoggedCommit>> next();
        // Every commit still to read.
        QCoro::Task<std::vector<LoggedCommit>> all();

    private:
        friend class LocalDatabase;
        struct Stream {
            std::string deviceId;
            int64_t leaderTerm = 0;
            std::vector<std::pair<double, double>> pairs;
            double lowest = 0;
            double highest = 0;
        };
        SqliteConnectionPtr _db;
        std::string _sessionUuid;
        // In log order; never changed once the read is made.
        std::shared_ptr<const std::vector<Stream>> _streams;
        // The first stream not read to its end, and the last sequence read of it.
        size_t _stream = 0;
        std::optional<int64_t> _after;
    };
    // A page takes the worker a few milliseconds, so that a door's read
    // waits for little more than that behind a long read.
    static constexpr size_t commitsPerPage = 100;
    // The session's commits above `commitVector`'s head of each stream (a
    // stream key -> contiguous head; every commit of a stream it does not
    // name), in log order. Reads only those.
    QCoro::Task<CommitLogRead> readCommitsAbove(std::string sessionUuid, Json commitVector);
    QCoro::Task<std::vector<LoggedCommit>> loadCommitsAbove(std::string sessionUuid, Json commitVector);
    // The session's commits that `ranges` (a stream key -> [from, to] pairs;
    // items that are not two numbers are ignored) asks for, in log order.
    // Reads only those streams and spans, however long the log is.
    QCoro::Task<CommitLogRead> readCommitsInRanges(std::string sessionUuid, Json ranges);
    QCoro::Task<std::vector<LoggedCommit>> loadCommitsInRanges(std::string sessionUuid, Json ranges);
    // Signed commits a peer does not hold yet. `commitVector` maps a stream
    // key (the JSON text of [device id, leader term]) to its contiguous head,
    // `receivedRanges` a stream key to [from, to] pairs it holds besides.
    QCoro::Task<std::vector<Json>> loadUncoveredCommits(std::string sessionUuid, Json commitVector, int64_t limit,
                                                        Json receivedRanges = Json::object());
    // Records acknowledgements that arrived together, in order and in one
    // transaction; each also marks its device seen in the session's roster.
    QCoro::Task<void> recordReplicationAck(std::vector<ReplicationAck> acks, std::string sessionUuid);
    // Rows {receipt_rowid, server_receipt_json} after a change id, at most 200.
    QCoro::Task<SqlRows> loadReceiptChanges(std::string sessionUuid, int64_t afterChangeId);
    QCoro::Task<int64_t> loadLatestReceiptChangeId(std::string eventUuid);

    // Sessions with scans or guest-resolution operations still owed to the
    // backend, oldest first.
    QCoro::Task<std::vector<ScannerSession>> loadSessionsWithPendingSync();
    // At most 200 owed rows, each with its sealed guest details as
    // "capture_envelope_json" when it has some; a sealed row whose details
    // are missing comes without them.
    QCoro::Task<SqlRows> loadPendingUploadScans(std::string eventUuid, std::string sessionUuid);
    QCoro::Task<int64_t> countUndeliveredScans(std::string eventUuid);
    // Over every event of the open scope.
    QCoro::Task<int64_t> countUndeliveredScopeScans();
    static QCoro::Task<int64_t> _countUndeliveredIn(SqliteConnectionPtr db);
    // The rows that may still owe the backend something, counted from their
    // index alone (the table's pages are not read).
    static QCoro::Task<int64_t> _countOwedCandidatesIn(SqliteConnectionPtr db);
    QCoro::Task<int64_t> countUndeliveredSessionScans(std::string eventUuid, std::string sessionUuid);
    QCoro::Task<int64_t> countLegacyScansAwaitingReceipt(std::string eventUuid);
    QCoro::Task<int64_t> countPendingBackendWork(std::string eventUuid);
    // Admissions of the event saved provisionally that wait for a session
    // host's commit; the backend is sent only committed scans.
    QCoro::Task<int64_t> countScansAwaitingHost(std::string eventUuid);
    QCoro::Task<void> markUploadAttempt(std::vector<std::string> clientScanIds);
    // Returns the new batch id.
    QCoro::Task<std::string> createSyncBatch(std::vector<std::string> clientScanIds, std::string createdByDeviceId,
                                             std::string eventUuid, std::string sessionUuid,
                                             std::optional<std::string> payloadFilePath = std::nullopt);
    // Both optional texts are written also when absent, clearing older values.
    QCoro::Task<void> updateSyncBatch(std::string batchUuid, std::string status,
                                      std::optional<std::string> responseJson = std::nullopt,
                                      std::optional<std::string> lastErrorClass = std::nullopt);
    QCoro::Task<std::optional<Timestamp>> loadLastAcknowledgedSyncAt(std::string eventUuid, std::string sessionUuid);
    // Deletes the event's offline data once nothing is owed; the event stays listed.
    QCoro::Task<void> clearEvent(std::string eventUuid);
    // Fails with the StateError clearEvent would fail with now; changes nothing.
    QCoro::Task<void> ensureEventClearable(std::string eventUuid);
    static QCoro::Task<void> _ensureEventClearable(SqlExecutor db, std::string eventUuid);

    QCoro::Task<std::optional<OfflineManifest>> loadManifest(std::string eventUuid);
    // What tells one stored list from the next, read without its tickets.
    struct ManifestVersion {
        std::string manifestHash;
        std::optional<std::string> cursor;
        std::optional<int64_t> revision;
        bool operator==(const ManifestVersion &) const = default;
    };
    QCoro::Task<std::optional<ManifestVersion>> loadManifestVersion(std::string eventUuid);
    // Returns the manifest in force afterwards: the stored one when the given
    // one is older.
    QCoro::Task<OfflineManifest> saveManifest(OfflineManifest manifest);
    // False when the page does not continue the stored manifest (the caller
    // then downloads the full manifest).
    QCoro::Task<bool> applyManifestDelta(std::string eventUuid, Json page, std::optional<std::string> baseCursor);
    // As applyManifestDelta, for a caller that holds the stored manifest in
    // `base`: gives the manifest stored afterwards (none when the page was not
    // applied), reading back only the page's tickets when `base` is what the
    // store held.
    QCoro::Task<std::optional<OfflineManifest>> applyManifestDeltaOnto(OfflineManifest base, Json page,
                                                                      std::optional<std::string> baseCursor);
    QCoro::Task<OfflineManifest> saveRelayedManifest(OfflineManifest manifest, Json message);
    QCoro::Task<std::optional<TicketSnapshot>> findTicketByPayloadHash(std::string eventUuid, std::string payloadHash);

    // Moves admissions recorded under a ticket's older identifiers to its new
    // admission key; runs inside the caller's transaction. The tickets are
    // shared, not copied: a whole list may be a million.
    using TicketList = std::shared_ptr<const std::vector<TicketSnapshot>>;
    static QCoro::Task<void> _resolveTicketAliases(SqlTransaction db, std::string eventUuid, TicketList tickets);
    static QCoro::Task<std::optional<OfflineManifest>> _loadManifest(SqlExecutor db, std::string eventUuid);
    static QCoro::Task<OfflineManifest> _saveManifest(SqlTransaction db, OfflineManifest manifest);
    static QCoro::Task<bool> _applyManifestDelta(SqlTransaction db, std::string eventUuid, Json page,
                                                 std::optional<std::string> baseCursor,
                                                 std::optional<std::string> baseManifestHash);

    // ==== end of scan reads, upload bookkeeping and manifest storage ====

    // ---- Schema and upgrades (they run inside the file-open transaction) ----
    static QCoro::Task<void> _createSchema(SqlTransaction db, bool includeMetadata = true, bool includeScoped = true);
    static QCoro::Task<void> _upgradeSchema(SqlTransaction db, int oldVersion, int newVersion);
    static QCoro::Task<void> _upgradeScopedSchema(SqlTransaction db, int oldVersion, int newVersion);

    static QCoro::Task<bool> _hasTable(SqlTransaction db, std::string table);
    static QCoro::Task<std::set<std::string>> _columnNames(SqlTransaction db, std::string table);
    static QCoro::Task<void> _addColumnIfMissing(SqlTransaction db, std::string table, std::string column,
                                                 std::string definition);
    static std::optional<std::string> _admissionFallbackExpression(const std::set<std::string> &columns);

    static QCoro::Task<void> _rebuildManifestTickets(SqlTransaction db);
    static QCoro::Task<void> _dropLegacyEventTables(SqlTransaction db);
    static QCoro::Task<void> _migrateUploadBookkeeping(SqlTransaction db);
    static QCoro::Task<void> _migrateCommitModel(SqlTransaction db);
    static QCoro::Task<void> _migrateTrustedCertificates(SqlTransaction db);
    static QCoro::Task<void> _migrateAdmissionIds(SqlTransaction db);
    static QCoro::Task<void> _migrateReceiptChanges(SqlTransaction db);
    static QCoro::Task<void> _migrateGuestCapture(SqlTransaction db);
    static QCoro::Task<void> _migrateAdmissionTimeContract(SqlTransaction db);
    // The (event, resolved time) index and the attendance change feed.
    static QCoro::Task<void> _migrateAttendanceFeed(SqlTransaction db);
    // Each scan's place in the reads of its event; old rows take their
    // resolved time, so they order as before.
    static QCoro::Task<void> _migrateReadOrder(SqlTransaction db);
    // Indexes that keep the lookups of a save and of the regular reads from
    // growing with the scans a shift stores.
    static QCoro::Task<void> _migrateShiftIndexes(SqlTransaction db);
    // The columns and certificate table of compact commits.
    static QCoro::Task<void> _migrateCompactCommits(SqlTransaction db);
    // The runs of the commit log (commit_runs) and the triggers that keep them.
    static QCoro::Task<void> _migrateCommitRuns(SqlTransaction db);
    static QCoro::Task<void> _migrateAttendanceSnapshot(SqlTransaction db);
    // Keeps the connection's attendance counters in the file for the next open.
    static QCoro::Task<void> _saveAttendanceSnapshot(SqliteConnectionPtr db);
    // Puts the event's ticket list on the attendance change feed: every
    // count of the event is recounted at its next read.
    static SqlStatement _noteTicketListChanged(const std::string &eventUuid);
    // Puts the event's tickets that `where` selects (a condition on
    // manifest_tickets with its values) on the feed: their keys and the scans
    // that may take a key from them are recounted at the next read. Noted
    // before a ticket row is replaced or dropped, and after it is written.
    static SqlStatement _noteTicketsChanged(const std::string &eventUuid, const std::string &where, SqlParams values);

    // Keeps session_commit_log consistent with a committed scan (one row per
    // commit identity); runs inside the caller's transaction.
    // `checkedFingerprint`: the certificate whose proof on the payload this
    // station made or checked; `compactForm`: the payload's compact form when
    // it was made beforehand.
    static QCoro::Task<void> _recordCommitment(SqlTransaction db, Json payload,
                                               std::optional<std::string> checkedFingerprint = std::nullopt,
                                               std::shared_ptr<const stored_commit::Compact> compactForm = nullptr);
    // The columns a commit payload is read from (commit log as l, its
    // certificate as c), and the payload of such a row, in either stored form.
    static const char *const kCommitColumns;
    static Json _commitPayloadOf(const SqlRow &row);
    // A row of kCommitColumns with the log's identity columns (l.session_uuid,
    // l.commit_device_id, l.commit_leader_term, l.commit_sequence,
    // l.client_scan_id under their own names).
    static LoggedCommit _loggedCommitOf(const SqlRow &row);
    static const char *const kCommitIdentityColumns;


    // ==== Scans, server outcomes and guest captures (scope file) ====

    // What a host commit adds to a saved scan.
    struct SaveScanOptions {
        std::optional<int64_t> masterSeq{};
        // The commit payload (signed or not); it must name the scan's identity.
        std::optional<Json> commitPayload{};
        // The fingerprint of the certificate whose proof on commitPayload this
        // station made or checked: the log then keeps it compact and trusts
        // it when restored, without checking the signature again.
        std::optional<std::string> checkedProofFingerprint{};
        // stored_commit::compact(commitPayload), when the caller made it already.
        std::shared_ptr<const stored_commit::Compact> compactCommit{};
        // The signed form of commitPayload, still being made: the row is
        // written meanwhile and the log's entry once it is there, in the
        // same transaction. commitPayload is then the payload before signing.
        std::optional<QFuture<std::shared_ptr<const stored_commit::SignedCommit>>> signing{};
    };
    // The one writer of whole scan rows: stores the scan's guest capture,
    // writes or merges the row by authority, records the commitment and
    // re-marks the admissions of its ticket, all in one transaction. A busy or
    // locked file re-runs the whole transaction after 40, 100 and 250 ms.
    QCoro::Task<void> saveScan(ScanResultCardModel scan, std::optional<std::string> rawPayload,
                               SaveScanOptions options);
    QCoro::Task<void> saveScan(ScanResultCardModel scan, std::optional<std::string> rawPayload = std::nullopt);
    struct ScanSave {
        ScanResultCardModel scan;
        std::optional<std::string> rawPayload{};
        SaveScanOptions options{};
    };
    // Saves the scans in order, each as saveScan does, all in one
    // transaction: all are stored or none is. Gives each scan as it is
    // stored right after its own save, read inside the transaction.
    QCoro::Task<std::vector<std::optional<ScanResultCardModel>>> saveScans(std::vector<ScanSave> scans);

    // Applies backend verdicts to the scans of a session and gives the ids
    // whose final verdict is now applied. Results that cannot be read,
    // matched or verified are skipped.
    QCoro::Task<std::set<std::string>> applyServerOutcomes(
        std::vector<Json> results, std::string sessionUuid,
        std::optional<std::set<std::string>> expectedScanIds = std::nullopt);

    // Guest captures. Each of these notes the capture scope first and fails
    // with CaptureKeyUnavailable when it changed while they waited.
    // The scan with its capture record attached (from the final form, the
    // sidecar or the stored record); nothing is written.
    QCoro::Task<ScanResultCardModel> attachCaptureRecord(ScanResultCardModel scan, std::optional<Json> sidecar,
                                                         std::optional<Json> finalCapture = std::nullopt);
    // {"capture_envelope", "result"} of a settled capture, else none.
    QCoro::Task<std::optional<Json>> loadCaptureFinal(ScanResultCardModel scan);
    // {"capture_envelope", "capture_data_key"} of a capture this station can
    // open; none for a settled one.
    QCoro::Task<std::optional<Json>> loadCaptureSidecar(ScanResultCardModel scan);
    // A missing station key marks the capture "key_unavailable" (unless it is
    // acknowledged) before the failure is passed on.
    QCoro::Task<std::optional<GuestCaptureContact>> decryptGuestContact(ScanResultCardModel scan);
    // Relayed or direct results of guest-resolution operations, each applied
    // in its own transaction.
    QCoro::Task<void> applyCaptureOperationResults(std::string eventUuid, std::vector<Json> results);
    QCoro::Task<std::vector<Json>> loadCaptureOperationResults(std::string eventUuid);
    QCoro::Task<std::vector<Json>> loadPendingCaptureOperations(std::string eventUuid);
    QCoro::Task<std::vector<Json>> loadCapturesNeedingConfirmation(std::string eventUuid);
    // A retry must repeat the stored request exactly.
    QCoro::Task<void> saveCaptureOperation(Json request);
    QCoro::Task<void> markCaptureOperationNeedsConfirmation(std::string operationUuid);

    // Steps shared by the scan, outcome, manifest and capture operations;
    // `db` is the caller's transaction.
    QCoro::Task<void> _persistGuestCapture(SqlTransaction db, ScanResultCardModel scan);
    // Keeps exactly one admission of each row's ticket admitted; the others
    // show as conflicts that point to it. The rows are taken in order.
    static QCoro::Task<void> _flagConflictingAdmissions(SqlExecutor db, std::vector<Json> rows);
    // Writes of one row, then, when `flagged` is set, its conflict marks.
    struct MarkedWrite {
        std::vector<SqlStatement> writes;
        std::optional<Json> flagged;
    };
    // The steps in order, all in one call to the worker: each step's marks
    // see the writes before them and none after.
    static QCoro::Task<void> _writeAndFlag(SqlExecutor db, std::vector<MarkedWrite> steps);
    // Orders two rows by (leader term, committing device, sequence).
    static int _compareCommitIdentity(const Json &a, const Json &b);
    // Whether the record carries a final backend result, signed by the
    // event's relay key, that belongs to this scan. Never throws.
    static QCoro::Task<bool> _verifyFinalCaptureResult(SqlExecutor db, ScanResultCardModel scan, CaptureRecord record);
    // Deep equality of decoded JSON: an integer read back from SQLite equals
    // the same integer received in JSON; object key order does not count.
    static bool _jsonEquals(const Json &a, const Json &b);
    static QCoro::Task<bool> _verifyCaptureOutcome(SqlExecutor db, Json row, Json result);
    static QCoro::Task<void> _attachFinalCaptureResult(SqlExecutor db, ScanResultCardModel scan, Json result);
    static QCoro::Task<void> _applyGuestResolutionResult(SqlExecutor db, std::string eventUuid,
                                                         std::optional<std::string> trustedRelayPublicKey,
                                                         Json result);
    // The event's relay key from its manifest header; none without one.
    static QCoro::Task<std::optional<std::string>> _trustedRelayPublicKey(SqlExecutor db, std::string eventUuid);
    // Whether `result` carries a relay proof of `type` under `relayPublicKey`
    // whose data is the result itself without its "relay_proof".
    static QCoro::Task<bool> _relayProofHolds(Json result, std::string eventUuid,
                                              std::optional<std::string> sessionUuid,
                                              std::optional<std::string> relayPublicKey, std::string type);
    QCoro::Task<std::optional<CaptureRecord>> _loadCaptureRecord(std::string clientScanId);
    // The stored record of the scan, else the one it carries.
    QCoro::Task<std::optional<CaptureRecord>> _captureRecordOf(ScanResultCardModel scan);
    // CaptureKeyUnavailable unless the open scope is still the noted one.
    void _requireCaptureScope(const std::string &noted) const;
    bool _isCaptureScope(const std::string &noted) const;

    // ==== end of scans, server outcomes and guest captures ====

private:
    QCoro::Task<void> openMainFile();
    // The saves of saveScan and saveScans, with the retries on a busy file;
    // the stored rows only when `readBack`.
    QCoro::Task<std::vector<std::optional<ScanResultCardModel>>> runScanSaves(std::vector<ScanSave> scans,
                                                                             bool readBack);
    template<typename Action>
    auto _serialized(Action action)
    {
        return _queue.run(std::move(action));
    }
    QCoro::Task<void> activateScopePath(std::string path, bool recorded = false);
    // Opens the file; one found damaged is set aside and opened fresh, with
    // what could be read of it.
    QCoro::Task<SqliteConnectionPtr> _openChecked(std::string path, SqliteOpenOptions options, bool recorded);
    // The set-aside of a damaged file from its first step, and from the
    // step after the journals moved; `note` is what its note file holds.
    QCoro::Task<SqliteConnectionPtr> _setAside(std::string path, SqliteOpenOptions options, std::string reason);
    QCoro::Task<SqliteConnectionPtr> _completeSetAside(std::string path, SqliteOpenOptions options, Json note);
    // A set-aside a crash cut short, finished; none when it had not moved
    // the file yet (its note is then dropped and the file checked again).
    QCoro::Task<SqliteConnectionPtr> _resumeSetAside(std::string path, SqliteOpenOptions options, Json note);
    // Copies what the file at `aside` still holds into `fresh`: the owed
    // scans counted, and those lost when that is known.
    struct Salvaged {
        std::optional<int64_t> owedBefore;
        int64_t recovered = 0;
        std::optional<int64_t> lost;
    };
    // `owedByIndex`: owedBefore counts the rows that may be owed
    // (_countOwedCandidatesIn), not those owed.
    QCoro::Task<Salvaged> _salvage(std::string aside, SqliteConnectionPtr fresh, bool scopeFile,
                                   std::optional<int64_t> owedBefore, bool owedByIndex);
    void _tellSetAside(SetAsideStep step) const;
    QCoro::Task<std::string> peerScopePath(std::string sessionUuid);
    std::string _scopePath(const std::string &prefix, const std::string &key) const;
    QCoro::Task<SqliteConnectionPtr> _openScopeDatabase(std::string path, bool recorded);
    QCoro::Task<void> _deactivateScope();
    static QCoro::Task<void> _configureDatabase(SqliteConnectionPtr db);
    // Puts `next` in `slot`, the storage health watching it (by `watch`) instead.
    void _useConnection(SqliteConnectionPtr &slot, uint64_t &watch, SqliteConnectionPtr next);
    void _noteStorage();

    DirectoryProvider _applicationSupportDirectory;
    Clock &_clock;
    CaptureCrypto _captureCrypto;
    SessionSecretSealer _secretSealer;
    bool _singleInstance;
    SqliteConnectionPtr _mainConnection;
    SqliteConnectionPtr _scopeConnection;
    uint64_t _mainStorageWatch = 0;
    uint64_t _scopeStorageWatch = 0;
    StorageHealth _storageHealth;
    std::optional<std::string> _scopePathValue;
    std::vector<DamagedStoreFile> _damagedFiles;
    std::function<void(SetAsideStep)> _setAsideObserver;
    // This process's hold of the data directory, from the main file's open
    // to the store's close.
    std::shared_ptr<const DataDirectoryLock> _directoryLock;
    // Read instants of scans not stored yet, oldest note first.
    std::unordered_map<std::string, int64_t> _readInstants;
    std::deque<std::string> _readInstantOrder;
    SerialQueue _queue;
    // The open of the main file in flight, so concurrent first calls share it.
    SharedTask<void> _opening;
    LivenessGuard _liveness;
};

} // namespace kr
