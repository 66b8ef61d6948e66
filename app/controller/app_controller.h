#pragma once
// The application's one controller. It starts the station, signs operators in
// and out, keeps the account's events and ticket lists current, schedules and
// runs the upload of committed scans, hosts, joins and leaves LAN sessions and
// turns failures into the sentences the screens show. It is a change
// notifier: every visible change ends with changed(), and the screens read
// the getters again.
//
// Scope guards: the account-scope epoch rises (never falls) with every change
// of account or storage scope. Asynchronous work notes it before its first
// wait and compares it after every wait; work that touches a LAN session also
// compares the coordinator, its transition generation and the session id
// (_checkScope). Work of an ended scope stops, and its backend requests are
// cancelled through the scope cancel token.
//
// The class is one, its code is split by concern: app_controller.cpp (state,
// start-up, lifecycle, reachability, scope guards), then app_controller_ +
// auth.cpp (sign-in, sign-out, refresh, expiry, token recovery),
// error_messages.cpp (the sentences shown for failures), anonymous_peer.cpp,
// background.cpp (platform hooks), events.cpp, manifests.cpp, sync.cpp,
// sessions.cpp (scanner sessions and the builder of scan engines), account.cpp
// (counts over the whole signed-in scope) and
// capture.cpp (guest-capture operations).

#include "core/async.h"
#include "core/background_protection.h"
#include "core/clock.h"
#include "core/guest_capture.h"
#include "core/json.h"
#include "core/offline_manifest.h"
#include "core/raruda_models.h"
#include "core/session_records.h"
#include "data/local_database.h"
#include "data/scanner_api.h"
#include "data/scanner_token_store.h"
#include "lan/coordinator/local_session_coordinator.h"
#include "controller/ios_background_uploader.h"
#include "platform/app_lifecycle.h"
#include "platform/network_reachability.h"

#include <QCoroTask>
#include <QMetaObject>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kr {

class ScanController;

// Whether the backend answered the last request.
enum class BackendReachability { checking, online, offline };
// "BackendReachability." followed by the value's name.
std::string backendReachabilityText(BackendReachability value);

inline constexpr char kScopeChangedMessage[] = "The account or scanner session changed.";
inline constexpr char kAccountScopeChangedReason[] = "The account scope changed.";
inline constexpr char kSessionExpiredMessage[] = "Your scanner session expired. Sign in again to continue.";
inline constexpr char kRefreshedIdentityMismatchMessage[] = "The refreshed account identity did not match.";
inline constexpr char kAppEnteredBackgroundReason[] = "App entered background.";
inline constexpr char kSavedPeerUnavailableMessage[] =
    "The saved scanner session is unavailable on this device. Its saved resume pointer was kept; pair again to "
    "continue.";
inline constexpr char kSavedPeerNotResumedMessage[] =
    "The saved scanner data is still on this device, but its trusted session could not be resumed. Pair with the "
    "same session to reconnect; pending work was retained.";

class AppController : public QObject {
    Q_OBJECT
public:
    // What the platform gives the controller. The session services also feed
    // the controller itself: its clock, its secure storage (the bearer token)
    // and its reachability monitor.
    struct Services {
        LocalSessionCoordinator::Services session;
        // None: the controller registers for no lifecycle and watches no reachability.
        AppLifecycle *lifecycle = nullptr;
    };

    // Opens and starts nothing. Without a backend client the token store's
    // account is "local". `api` and `database` must outlive the controller.
    AppController(ScannerApi *api, LocalDatabase &database, bool demoMode, Services services,
                  QObject *parent = nullptr);
    ~AppController() override;

    // ---- State the screens read ----
    bool isInitialized() const { return _isInitialized; }
    // The last start failed on the store and kept the credentials: the
    // operator may try it again (retryStart) once the disk is back.
    bool canRetryStart() const { return _canRetryStart; }
    // How far the backend's time is ahead of this station's clock, as the
    // backend's replies taught it (negative: behind it); zero without one.
    std::chrono::microseconds backendTimeOffset() const;
    // An account is signed in and its session has not expired.
    bool isAuthenticated() const;
    bool isBusy() const { return _isBusy; }
    const std::optional<std::string> &errorMessage() const { return _errorMessage; }
    const std::optional<AuthSession> &authSession() const { return _authSession; }
    const std::optional<AuthSession> &pendingAuthSession() const { return _pendingAuthSession; }
    const std::optional<DeviceIdentity> &deviceIdentity() const { return _deviceIdentity; }
    LocalSessionCoordinator *coordinator() const { return _coordinator.get(); }
    const std::vector<EventSummary> &events() const { return _events; }
    BackendReachability backendReachability() const { return _backendReachability; }
    const std::shared_ptr<ScanController> &restoredScanController() const { return _restoredScanController; }
    const std::optional<EventSummary> &restoredEvent() const { return _restoredEvent; }
    bool demoMode() const { return _demoMode; }
    bool isAnonymousPeer() const { return _isAnonymousPeer; }
    uint64_t accountEpoch() const { return _accountEpoch; }
    const CancelToken &scopeCancelToken() const { return _scopeCancelToken; }
    bool isForeground() const { return _isForeground; }
    bool isNetworkAvailable() const { return _isNetworkAvailable; }
    // Session sync counters and flags of the sync scheduling.
    bool isSyncRunning() const { return _isSyncRunning; }
    bool isSyncQueued() const { return _isSyncQueued; }
    // A requested sync still waits for its debounce.
    bool isSyncRequested() const;
    bool isSchedulingBackgroundUploads() const { return _isSchedulingBackgroundUploads; }
    int syncRetryAttempt() const { return _syncRetryAttempt; }
    int64_t pendingUploadCount() const { return _pendingUploadCount; }
    int64_t undeliveredScanCount() const { return _undeliveredScanCount; }
    const std::optional<Timestamp> &lastAcknowledgedUploadAt() const { return _lastAcknowledgedUploadAt; }
    // The backend answered the last upload, but with a refusal or a reply
    // that could not be read.
    bool uploadsRefused() const { return _uploadsRefused; }
    // The last upload got no answer (timed out, or the connection dropped),
    // whatever other requests got since.
    bool uploadsUnanswered() const { return _uploadsUnanswered; }
    // Until the armed sync retry fires; none while no retry is armed.
    std::optional<std::chrono::milliseconds> syncRetryIn() const;
    // Until the next sync starts by itself: a requested one or the retry,
    // whichever comes first; none while neither is pending.
    std::optional<std::chrono::milliseconds> nextSyncIn() const;

    // ---- Start-up and lifecycle ----
    // The start-up sequence; never fails. It reports its own failure, signs
    // out, and always ends initialised and not busy.
    QCoro::Task<void> initialize();
    // The operator's retry after a start that failed on the store (a full or
    // read-only disk): the kept credentials are tried again. Does nothing
    // while busy or signed in.
    QCoro::Task<void> retryStart();
    // Clears the error text (and notifies) when there is one.
    void clearError();
    void onAppLifecycleChanged(AppLifecycleState state);

    // ---- Sign-in and sign-out ----
    // Exactly one of the two is given. True when a passcode was requested.
    QCoro::Task<bool> requestLoginToken(std::optional<std::string> email, std::optional<std::string> whatsappPhone);
    // True when verified: the session is stored and pending until activated.
    QCoro::Task<bool> verifyLoginToken(std::string identifier, std::string passcode);
    // Makes the verified account the signed-in one; nothing without one.
    QCoro::Task<void> activateAccountScope();
    // True when the signed-in account was read again from the backend.
    QCoro::Task<bool> refreshAccount();
    // Signs out locally whatever happens; fails only when a local clean-up
    // failed, after every other step has run.
    QCoro::Task<void> logout();
    // The scans of every event of the signed-in scope not yet delivered
    // (undeliveredScanCount counts one event's); 0 without a scope.
    QCoro::Task<int64_t> countScopeUndeliveredScans();

    // The sentence a screen shows for a failure; none only for a time-out
    // without a message.
    static std::optional<std::string> errorMessageFor(std::exception_ptr error);
    static std::optional<std::string> errorMessageFor(const std::exception &error);
    // The sentence for a failure of the disk under the store; none for others.
    static std::optional<std::string> storageFailureMessageFor(std::exception_ptr error);
    // Tells the operator that damaged store files were set aside, with the
    // check-ins still owed that came back from them and those that could not
    // (none when that is not known).
    static std::string damagedStoreMessage(int64_t recovered, std::optional<int64_t> lost);

    // ---- Events, event access and offline data ----
    // The stored list, then the backend's; fails only when the stored list
    // cannot be read.
    QCoro::Task<void> refreshEvents();
    // True when access was asked for, or not needed (host or co-host).
    QCoro::Task<bool> requestEventRaruda(EventSummary event);
    // Removes the event's ticket list and scans once nothing is owed; never
    // fails (the refusal is the error text).
    QCoro::Task<void> clearOfflineData(EventSummary event);

    // ---- Manifest download and catch-up ----
    // The traced foreground download; yields the manifest now stored.
    QCoro::Task<OfflineManifest> downloadManifest(EventSummary event);
    // Pulls the backend's changes into the open session's ticket list. A
    // non-immediate call joins the run in progress and honours the back-off;
    // an immediate one cancels and replaces it. Never fails for a backend
    // failure.
    QCoro::Task<void> catchUpManifest(bool immediate = false);
    bool isManifestCatchUpRunning() const { return _manifestCatchUp && !_manifestCatchUp->isDone(); }
    const std::optional<Timestamp> &manifestBackoffUntil() const { return _manifestBackoffUntil; }
    int manifestFailureCount() const { return _manifestFailureCount; }

    // ---- Scanner sessions ----
    // Loads or downloads the event's ticket list, hosts or resumes its
    // session and yields a loaded scan engine, which the caller owns.
    QCoro::Task<std::shared_ptr<ScanController>> prepareScanner(EventSummary event);
    // A new LAN identity for the saved host session, then as prepareScanner.
    QCoro::Task<std::shared_ptr<ScanController>> repairHostSession(EventSummary event);
    // Joins the session of a pairing QR under the given scanner name; without
    // an account in an anonymous peer scope of its own.
    QCoro::Task<std::shared_ptr<ScanController>> joinScannerSession(std::string pairingPayload,
                                                                    std::string participantLabel);
    // Ends the anonymous peer scope; nothing outside one.
    QCoro::Task<void> leaveAnonymousScope(bool preserveResumePointer = false);
    // Proposes the station's scanner name.
    QCoro::Task<std::optional<std::string>> suggestedParticipantLabel();

    // ---- Sync scheduling and the sync run (app_controller_sync.cpp) ----
    // Requests a sync of the current session's event and of every event that
    // owes the backend work, one debounce after the last request (and at
    // most kSyncDebounceMaxWait after the first of a burst). Nothing while
    // nobody is signed in.
    void scheduleSync(std::string reason, std::chrono::milliseconds debounce = std::chrono::seconds(1));
    // One run for the event, now; arms no retry. A failure reaches the caller.
    QCoro::Task<SyncOutcome> syncEvent(EventSummary event);
    // Reads the current session's counters again (when there is a session)
    // and gives the undelivered count.
    QCoro::Task<int64_t> refreshPendingScanCount();
    // Whether scans of the current session can reach the backend: this
    // station is signed in, or a station of its roster is.
    bool canUploadScans() const;

    static constexpr std::chrono::seconds kSyncDebounceMaxWait{5};
    static constexpr std::chrono::seconds kFallbackSyncInterval{20};
    static constexpr std::chrono::seconds kManifestTickInterval{1};
    // While the backend is unreachable, how often it is asked whether it answers again.
    static constexpr std::chrono::seconds kReachabilityProbeInterval{5};
    // How long the backend's acceptance of a token that the clock says has
    // expired stands before it is asked again.
    static constexpr std::chrono::minutes kSessionRecheck{5};

    // ---- Guest-capture operations (app_controller_capture.cpp) ----
    // The event's guest matches waiting for an owner's confirmation.
    QCoro::Task<std::vector<Json>> loadPendingGuestMatches(std::string eventUuid);
    // The signed-in account's access record for the event.
    QCoro::Task<Json> fetchEventRaruda(std::string eventUuid);
    // Asks the backend for the match again; a durable answer is stored and
    // relayed, a preview only returned.
    QCoro::Task<Json> refreshCaptureMatch(std::string eventUuid, std::string clientScanId);
    // Confirms the guest `fields` ("guest_uuid", "guest_confirmation") name
    // for the scan's captured details.
    QCoro::Task<void> confirmExistingGuest(std::string eventUuid, std::string clientScanId, Json fields);
    QCoro::Task<void> updateCapturePolicy(std::string eventUuid, GuestCaptureMode mode, int64_t expectedRevision,
                                          std::string operationUuid);

Q_SIGNALS:
    void changed();

private:
    // ---- State, start-up and guards (app_controller.cpp) ----
    void _notify() { Q_EMIT changed(); }
    void _setBusy(bool busy);
    QCoro::Task<void> _initializeSteps();
    static bool _isStoreFailure(std::exception_ptr failure);
    // Shows the sentence for the damaged files the store set aside.
    void _noteDamagedFiles();
    QCoro::Task<void> _endFailedStart(std::exception_ptr failure);
    void _cancelScopeWork();
    void _resetScopeCancelToken();
    // StateError kScopeChangedMessage unless the epoch, the coordinator and,
    // when given, the session id and the transition generation are unchanged.
    void _checkScope(uint64_t epoch, const LocalSessionCoordinator *coordinator,
                     std::optional<std::string> sessionUuid = std::nullopt,
                     std::optional<uint64_t> transitionGeneration = std::nullopt) const;
    bool _scopeHolds(uint64_t epoch, const LocalSessionCoordinator *coordinator,
                     std::optional<std::string> sessionUuid = std::nullopt,
                     std::optional<uint64_t> transitionGeneration = std::nullopt) const;
    void _noteBackendError(std::exception_ptr error);
    void _noteBackendReachable();
    // Marks the backend unreachable and starts asking it, every few seconds,
    // whether it answers again.
    void _noteBackendUnreachable();
    // Asks the backend for the account, only to learn whether it answers.
    QCoro::Task<void> _probeBackend();
    void _updateCrashReportIdentity();
    void _subscribeToCoordinator();
    void _onCoordinatorChanged();
    void _watchConnectivity();
    void _onConnectivity(std::vector<ConnectivityKind> kinds);
    QCoro::Task<void> _readConnectivity();
    QCoro::Task<void> _restoreLanAfterResume();
    void _cancelSyncTimers();
    void _resetSessionSyncCounters();
    // Disposes the restored scan controller and forgets it and its event.
    void _dropRestoredScanner();
    // Removes the client's bearer token, deletes the stored token and session
    // and closes the scope file; a failed step is reported under its
    // operation name and the next one still runs.
    QCoro::Task<void> _dropCredentials(std::string tokenOperation, std::string sessionOperation,
                                       std::string scopeOperation);
    // Hands a handled failure to crash reporting; never fails.
    static void _report(std::exception_ptr failure, std::string operation);
    // Runs `step`; a failure is reported under `operation` and kept from the caller.
    QCoro::Task<void> _guarded(QCoro::Task<void> step, std::string operation);

    // ---- Sign-in, sign-out and account scope (app_controller_auth.cpp) ----
    QCoro::Task<void> _loadEventsAfterActivation(uint64_t epoch);
    // The signed-in account is forgotten in memory: a new epoch, its work
    // cancelled, its timers, events and counters gone.
    void _forgetAccount();
    // Ends the station's session role and its background protection.
    QCoro::Task<void> _endSessionRole();
    QCoro::Task<void> _leaveExpiredSession();
    // Never fails: every clean-up failure is reported.
    QCoro::Task<void> _handleSessionExpired();
    // The clock a sign-in is judged by: the backend's, which issued it.
    const Clock &_accountClock() const;
    // The backend accepted the session's token at a check a short while ago.
    bool _sessionVouched() const;
    // Arms the timer that looks at the signed-in session again once its
    // expiry has passed by the backend's time; then the backend is asked.
    void _watchSessionExpiry();
    // The one check of a session that the clock says has expired: the
    // backend's answer keeps it, anything else ends it with the message.
    QCoro::Task<void> _checkExpiredSession();
    // Asks the backend for the signed-in session with the installed token.
    // True when it accepted it for the same account: the session it gave is
    // stored and stands for kSessionRecheck, whatever the clock says. False
    // for a refusal, a failure to answer, another account or a scope change.
    QCoro::Task<bool> _confirmSession();
    // A 401, or a token that could not be recovered.
    static bool _endsSession(std::exception_ptr error);
    void _installTokenRecovery();
    QCoro::Task<std::string> _recoverToken(LivenessGuard::Watch alive, uint64_t epoch,
                                           std::optional<std::string> scannerUserId, CancelToken cancelToken);
    AuthSession _demoSession(const std::string &identifier) const;

    // ---- Scanner sessions (app_controller_sessions.cpp) ----
    // A scan engine for the session, tied to the current account scope and
    // coordinator. Its owners share it; the last one to let go disposes it.
    QCoro::Task<std::shared_ptr<ScanController>> _buildScanController(OfflineManifest manifest,
                                                                      ScannerSession session, AuthSession account);
    QCoro::Task<std::shared_ptr<ScanController>> _prepareScanner(EventSummary event);
    QCoro::Task<ScannerSession> _startOrResumeSession(LocalSessionCoordinator *coordinator, EventSummary event,
                                                      OfflineManifest manifest,
                                                      std::optional<std::string> operatorUserId, uint64_t epoch,
                                                      uint64_t generation);
    // A new session id: the backend's, or a local one when it cannot be reached.
    QCoro::Task<std::string> _createOfflineSession(EventSummary event, OfflineManifest manifest);
    QCoro::Task<std::shared_ptr<ScanController>> _joinScannerSession(std::string pairingPayload,
                                                                     std::string participantLabel);
    // Raises the epoch, ends the session role and opens the session's peer
    // scope file; yields the new epoch and the coordinator's generation.
    QCoro::Task<std::pair<uint64_t, uint64_t>> _activateAnonymousPeerScope(std::string sessionUuid);
    // Asks the platform to keep the open session alive in the background.
    QCoro::Task<void> _beginBackgroundProtection(std::string eventName);
    // The ticket list the host of a joined session sends, within 15 s.
    QCoro::Task<OfflineManifest> _waitForHostManifest(ScannerSession session, std::function<void()> checkScope);

    // ---- Manifest download and catch-up (app_controller_manifests.cpp) ----
    QCoro::Task<OfflineManifest> _tracedManifestDownload(EventSummary event, uint64_t epoch, bool foreground);
    // Replaces every entry of the event in the list, in place, and notifies.
    void _replaceEvent(EventSummary event);
    // The whole list, stored; with whether the store kept it (it was not
    // older). None when the account scope moved.
    QCoro::Task<std::optional<std::pair<OfflineManifest, bool>>> _fetchFullManifest(std::string eventUuid,
                                                                                  CancelToken token, uint64_t epoch);
    QCoro::Task<void> _runManifestCatchUp(ScannerSession session, bool immediate, bool relays);
    QCoro::Task<void> _relayCaptureOutcomes(std::string eventUuid);

    // ---- Anonymous peer session (app_controller_anonymous_peer.cpp) ----
    QCoro::Task<void> _restoreAnonymousPeer();
    AuthSession _anonymousPeerSession(std::optional<std::string> label) const;

    // ---- Platform hooks (app_controller_background.cpp) ----
    QCoro::Task<void> _scheduleBackgroundUploads();
    QCoro::Task<void> _reconcileBackgroundUploads();
    QCoro::Task<void> _publishReconciledOutcomes(std::function<bool()> scopeCurrent, std::string sessionUuid,
                                                 std::vector<Json> outcomes);
    QCoro::Task<void> _refreshBackgroundProtection();

    // ---- Events (app_controller_events.cpp) ----
    QCoro::Task<void> _loadCachedEvents(uint64_t epoch);
    QCoro::Task<void> _refreshEventsFromBackend(uint64_t epoch);
    // A background download of an event whose stored list the backend changed.
    QCoro::Task<void> _refreshStoredManifest(EventSummary event, uint64_t epoch);
    // The body of a download: fetch, store, mark the event offline-ready.
    QCoro::Task<OfflineManifest> _downloadManifestNow(EventSummary event, uint64_t epoch, bool foreground);
    QCoro::Task<void> _clearOfflineData(EventSummary event);

    // ---- Sync scheduling and the sync run (app_controller_sync.cpp) ----
    void _scheduleSyncRetry(std::string reason);
    QCoro::Task<void> _runRequestedSync(std::optional<std::string> eventUuid, std::string reason);
    // True when the event needs a retry.
    QCoro::Task<bool> _syncEventForRequest(std::string eventUuid, std::string reason);
    // The run inside the trace "offline.sync".
    QCoro::Task<SyncOutcome> _tracedSync(std::string eventUuid);
    QCoro::Task<SyncOutcome> _synchronizeEvent(std::string eventUuid);
    // The manifest ticker, an "account-ready" sync and the fallback timer.
    void _startSyncTimers();
    // (Re)starts the 1 s ticker that starts manifest catch-ups.
    void _startManifestTicker();
    bool _canKeepSessionCurrent() const;
    // Reads the session's three counters; a change of scope meanwhile leaves them.
    QCoro::Task<void> _refreshSessionSyncState(ScannerSession session);
    // The counters of the coordinator's current session, when there is one;
    // a failed read is reported and changes nothing.
    QCoro::Task<void> _recountCurrentSession();
    bool _isEpochCurrent(uint64_t epoch) const { return _accountEpoch == epoch; }
    // One run's working state and steps (app_controller_sync.cpp).
    class SyncRun;

    // ---- Guest-capture operations (app_controller_capture.cpp) ----
    // Runs one operation online for the event and session it names and
    // gives its verified result; writes nothing locally.
    QCoro::Task<Json> _captureOperation(Json operation);
    // A new request of `type` about the scan's pending guest match.
    QCoro::Task<Json> _guestMatchRequest(std::string eventUuid, std::string clientScanId, std::string type);

    // ---- Fields ----
    LocalDatabase &_database;
    ScannerApi *_api;
    bool _demoMode;
    Services _services;
    Clock &_clock;
    ScannerTokenStore _tokenStore;
    const BackgroundProtection _backgroundProtection;
    const IosBackgroundUploader _backgroundUploader;
    std::optional<DeviceIdentity> _deviceIdentity;
    std::optional<AuthSession> _authSession;
    std::optional<AuthSession> _pendingAuthSession;
    std::vector<EventSummary> _events;
    bool _isBusy = true;
    bool _isInitialized = false;
    bool _canRetryStart = false;
    std::optional<std::string> _errorMessage;
    std::unique_ptr<LocalSessionCoordinator> _coordinator;
    std::unique_ptr<ClockTimer> _fallbackSyncTimer;
    std::unique_ptr<ClockTimer> _manifestTicker;
    // Manifest catch-up: the run in progress, its token, when the last run
    // started, the back-off end and the request failures since the last success.
    std::optional<SharedTask<void>> _manifestCatchUp;
    // Numbers the runs, so that a run clears only its own entry.
    uint64_t _manifestCatchUpRun = 0;
    std::optional<CancelToken> _manifestCatchUpToken;
    std::optional<Timestamp> _lastManifestCatchUpAt;
    std::optional<Timestamp> _manifestBackoffUntil;
    int _manifestFailureCount = 0;
    bool _isForeground = true;
    std::unique_ptr<ClockTimer> _syncDebounceTimer;
    // When the first request of the pending burst came (monotonic).
    std::optional<std::chrono::microseconds> _syncBurstStartedAt;
    // Stored scans that could not be sent, with their error: reported once.
    std::set<std::string> _setAsideScans;
    // When the pending requested sync runs (monotonic).
    std::chrono::microseconds _syncDebounceDueAt{0};
    std::unique_ptr<ClockTimer> _syncRetryTimer;
    // When the armed retry fires (monotonic).
    std::chrono::microseconds _syncRetryDueAt{0};
    std::unique_ptr<ClockTimer> _reachabilityProbeTimer;
    std::unique_ptr<ClockTimer> _sessionExpiryTimer;
    // Until when (monotonic) the backend's last acceptance of the token stands.
    std::optional<std::chrono::microseconds> _sessionVouchedUntil;
    bool _sessionCheckRunning = false;
    bool _probingBackend = false;
    bool _uploadsRefused = false;
    bool _uploadsUnanswered = false;
    QMetaObject::Connection _scanResultSubscription;
    QMetaObject::Connection _coordinatorChangeSubscription;
    QMetaObject::Connection _reachabilitySubscription;
    bool _isSyncRunning = false;
    bool _isSchedulingBackgroundUploads = false;
    bool _isSyncQueued = false;
    int _syncRetryAttempt = 0;
    // The longest wait the backend asked for (Retry-After) since the last retry was armed.
    std::optional<std::chrono::seconds> _syncRetryAfter;
    std::optional<SessionRole> _lastSessionRole;
    BackendReachability _backendReachability = BackendReachability::checking;
    std::optional<Timestamp> _lastAcknowledgedUploadAt;
    int64_t _pendingUploadCount = 0;
    // Relay of guest-capture outcomes: when the last run started, and whether one runs.
    std::optional<Timestamp> _lastCaptureOutcomeRelayAt;
    bool _captureOutcomeRelayRunning = false;
    int64_t _undeliveredScanCount = 0;
    uint64_t _accountEpoch = 0;
    CancelToken _scopeCancelToken;
    bool _isAnonymousPeer = false;
    std::shared_ptr<ScanController> _restoredScanController;
    std::optional<EventSummary> _restoredEvent;
    bool _lifecycleObserverRegistered = false;
    bool _isNetworkAvailable = true;
    // The last reachability answer, so that a repeat is dropped.
    std::optional<std::vector<ConnectivityKind>> _lastConnectivity;
    // The negation of the background-protection hook's last answer.
    bool _needsBackgroundProtection = false;
    LivenessGuard _liveness;
};

} // namespace kr
