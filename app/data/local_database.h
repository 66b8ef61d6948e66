#pragma once
// The station's local store: the main file (the station itself, the signed-in
// account) and at most one scope file (everything of one account or of one
// LAN session joined without an account). Which scope file is open changes
// only through the serial queue; data operations take the connection that is
// current when they start and are not queued.

#include "core/async.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/raruda_models.h"
#include "core/session_records.h"
#include "data/capture_crypto.h"
#include "data/session_secret_sealer.h"
#include "data/sqlite_connection.h"
#include "platform/secure_storage.h"

#include <QCoroTask>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kr {

// Where a station without an account resumes its LAN session.
struct AnonymousPeerResume {
    std::string sessionUuid;
    std::string eventUuid;
    bool operator==(const AnonymousPeerResume &) const = default;
};

class LocalDatabase {
public:
    // Gives the platform's application-support directory; throws the
    // platform's error when there is none.
    using DirectoryProvider = std::function<std::string()>;

    static constexpr int kMainSchemaVersion = 14;
    static constexpr int kScopeSchemaVersion = 9;
    static constexpr const char *kMainFileName = "korimbet_raruda.sqlite";
    static constexpr const char *kAccountScopePrefix = "korimbet_raruda_account_";
    static constexpr const char *kPeerScopePrefix = "korimbet_raruda_peer_";

    // `secureStorage` keeps the keys of what the files hold sealed; `clock`
    // stamps the times the store writes. Both must outlive the store.
    LocalDatabase(DirectoryProvider applicationSupportDirectory, SecureStorage &secureStorage,
                  bool singleInstance = true, const Clock &clock = Clock::system());
    LocalDatabase(const LocalDatabase &) = delete;
    LocalDatabase &operator=(const LocalDatabase &) = delete;
    ~LocalDatabase();

    // Opens the main file once; later calls return at once.
    QCoro::Task<void> open();
    // Scope changes, one at a time through the serial queue.
    QCoro::Task<void> activateAccountScope(std::string scannerUserId);
    QCoro::Task<void> activatePeerScope(std::string sessionUuid);
    // False when this station never joined the session (nothing changes then).
    QCoro::Task<bool> resumePeerScope(std::string sessionUuid);
    QCoro::Task<void> deactivateScope();
    // Closes the scope file, then the main file. A later data operation opens
    // the main file again.
    QCoro::Task<void> close();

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

    // Keeps session_commit_log consistent with a committed scan (one row per
    // commit identity); runs inside the caller's transaction.
    static QCoro::Task<void> _recordCommitment(SqlTransaction db, Json payload);

private:
    QCoro::Task<void> openMainFile();
    template<typename Action>
    auto _serialized(Action action)
    {
        return _queue.run(std::move(action));
    }
    QCoro::Task<void> activateScopePath(std::string path);
    QCoro::Task<std::string> peerScopePath(std::string sessionUuid);
    std::string _scopePath(const std::string &prefix, const std::string &key) const;
    QCoro::Task<SqliteConnectionPtr> _openScopeDatabase(std::string path);
    QCoro::Task<void> _deactivateScope();
    static QCoro::Task<void> _configureDatabase(SqliteConnectionPtr db);

    DirectoryProvider _applicationSupportDirectory;
    const Clock &_clock;
    CaptureCrypto _captureCrypto;
    SessionSecretSealer _secretSealer;
    bool _singleInstance;
    SqliteConnectionPtr _mainConnection;
    SqliteConnectionPtr _scopeConnection;
    std::optional<std::string> _scopePathValue;
    SerialQueue _queue;
    // The open of the main file in flight, so concurrent first calls share it.
    SharedTask<void> _opening;
    LivenessGuard _liveness;
};

} // namespace kr
