/*
 * Brings the station from a cold start to a usable state and afterwards keeps account scope,
 * backend reachability and LAN session in step. initialize() runs the start-up steps, hands a
 * failure to _endFailedStart and then marks the controller ready. From there, signals of the API
 * client, the coordinator, the lifecycle and the network monitor drive handlers that update flags,
 * start detached tasks and request syncs. Much of this waits in coroutines, so a liveness watch
 * taken before a wait is checked before members are touched again, and _accountEpoch separates
 * work of an ended scope from current work.
 */
#include "controller/app_controller.h"

#include "core/error_reporting.h"

namespace kr {

std::string backendReachabilityText(BackendReachability value)
{
    // There is no default case, so a compiler that warns about incomplete switches points here
    // when a value is added. The return after the switch covers a number outside the enum.
    switch (value) {
    case BackendReachability::checking: return "BackendReachability.checking";
    case BackendReachability::online: return "BackendReachability.online";
    case BackendReachability::offline: return "BackendReachability.offline";
    }
    return "BackendReachability.checking";
}

// Members are initialised in the order the class declares them. _clock and _tokenStore read the
// _services member, not the moved-from parameter, so _services must stay declared before both.
AppController::AppController(ScannerApi *api, LocalDatabase &database, bool demoMode, Services services,
                             QObject *parent)
    : QObject(parent), _database(database), _api(api), _demoMode(demoMode), _services(std::move(services)),
      _clock(_services.session.clock),
      _tokenStore(_services.session.secureStorage, api ? api->baseUrl().toString().toStdString() : "local")
{
    // How far off the station's clock is shows, and the sign-in is judged again.
    if (_api)
        connect(_api, &ScannerApi::backendTimeChanged, this, [this] {
            if (_authSession)
                _watchSessionExpiry();
            _notify();
        });
}

AppController::~AppController()
{
    // QObject drops its connections only in its own destructor, after this class's members are
    // gone. Disconnecting here keeps a signal sent during that teardown from running a handler on
    // destroyed fields.
    QObject::disconnect(_scanResultSubscription);
    QObject::disconnect(_coordinatorChangeSubscription);
    QObject::disconnect(_reachabilitySubscription);
}

bool AppController::isAuthenticated() const
{
    // A session past its expiry still counts while the backend's last acceptance stands. With
    // kSessionRecheck at 5 minutes, a token accepted 2 minutes ago keeps the operator signed in
    // even if its expiry passed 1 minute ago.
    return _authSession && (_authSession->isValid(_accountClock()) || _sessionVouched());
}

void AppController::clearError()
{
    // The offer to retry a failed start goes with the text that explained it.
    _canRetryStart = false;
    if (!_errorMessage)
        return;
    _errorMessage.reset();
    _notify();
}

void AppController::_setBusy(bool busy)
{
    _isBusy = busy;
    _notify();
}

// ---- Start-up -------------------------------------------------------------------

QCoro::Task<void> AppController::initialize()
{
    const auto alive = _liveness.watch();
    _canRetryStart = false;
    _setBusy(true);
    // A catch block cannot contain co_await, so the failure is kept here and the clean-up, which
    // waits, runs after the block.
    std::exception_ptr failure;
    try {
        co_await _initializeSteps();
    } catch (...) {
        failure = std::current_exception();
    }
    // The controller may have been destroyed during the wait; from here on no member may be
    // touched.
    if (!alive.alive())
        co_return;
    if (failure) {
        co_await _endFailedStart(failure);
        if (!alive.alive())
            co_return;
    }
    _noteDamagedFiles();
    // Set before _setBusy, whose notification then shows the screens both changes at once.
    _isInitialized = true;
    _setBusy(false);
}

QCoro::Task<void> AppController::retryStart()
{
    // _isBusy starts out true, so a retry that comes before the first start has ended does
    // nothing.
    if (_isBusy || isAuthenticated())
        co_return;
    // initialize() does not clear an old text itself. Left in place, it would outlive a successful
    // retry and also keep _noteDamagedFiles from showing its sentence.
    _errorMessage.reset();
    co_await initialize();
}

// Runs again on a retry, so the device identity, the coordinator and the lifecycle connection are
// each set up only when an earlier run did not get that far. A failure leaves by exception, and
// initialize() does the clean-up.
QCoro::Task<void> AppController::_initializeSteps()
{
    const auto alive = _liveness.watch();
    co_await _database.open();
    alive.ensureAlive();
    if (!_deviceIdentity) {
        // The result waits in a local until the controller is known to be alive; only then is the
        // member written.
        DeviceIdentity identity = co_await _database.loadOrCreateDeviceIdentity();
        alive.ensureAlive();
        _deviceIdentity = std::move(identity);
    }
    // The device is known from here on, so reports about the remaining steps can already carry its
    // id. The account follows once it is settled.
    _updateCrashReportIdentity();

    std::optional<AuthSession> stored = co_await _database.loadAuthSession();
    alive.ensureAlive();
    _authSession = std::move(stored);
    const std::optional<std::string> token = co_await _tokenStore.read();
    alive.ensureAlive();
    // The token must be installed before _confirmSession, which asks the backend with it.
    if (_api)
        _api->setBearerToken(token, _authSession ? std::optional(_authSession->expiresAt()) : std::nullopt);
    // A stored sign-in that looks expired is the backend's to judge; one it
    // does not keep ends with the reason said.
    const bool storedExpired = _authSession && !isAuthenticated();
    // The answer is not needed here: _confirmSession changes the state that isAuthenticated()
    // reads, and the branch below asks that.
    if (storedExpired) {
        (void)co_await _confirmSession();
        alive.ensureAlive();
    }

    if (isAuthenticated()) {
        // The epoch rises before the account's store opens, so work that noted the earlier value
        // finds itself out of date.
        ++_accountEpoch;
        _resetScopeCancelToken();
        // The stored account says its file exists: an empty one is damage.
        co_await _database.activateAccountScope(_authSession->scannerUserId(), true);
        alive.ensureAlive();
        co_await _database.clearAnonymousPeerResume(_deviceIdentity->deviceId());
        alive.ensureAlive();
        // A signed-in account without a stored token can still work on its local data; the
        // recovery is there to obtain a token. Demo mode gets none.
        if ((!token || token->empty()) && !_demoMode)
            _installTokenRecovery();
        _watchSessionExpiry();
    } else {
        // Without a valid session the remains go from memory, client, token store and database
        // alike, so that the next start does not find a token without its session or the reverse.
        _authSession.reset();
        if (_api)
            _api->setBearerToken(std::nullopt);
        co_await _tokenStore.clear();
        alive.ensureAlive();
        co_await _database.clearAuthSession();
        alive.ensureAlive();
        // storedExpired was noted before the session was dropped. A station that had no stored
        // sign-in starts without this message.
        if (storedExpired) {
            addActionBreadcrumb("auth.session_expired");
            _errorMessage = kSessionExpiredMessage;
        }
    }

    // A retry keeps the existing coordinator. It is built only now because it needs the device
    // identity loaded above.
    if (!_coordinator) {
        _coordinator = std::make_unique<LocalSessionCoordinator>(
            [this, watch = _liveness.watch()](Json operation) -> QCoro::Task<Json> {
                watch.ensureAlive();
                return _captureOperation(std::move(operation));
            },
            _database, *_deviceIdentity, _services.session);
    }
    if (!isAuthenticated()) {
        co_await _restoreAnonymousPeer();
        alive.ensureAlive();
    }
    // Subscribing also notes the current role. Done after the peer restore, it takes a session
    // that already exists as the known state and not as a promotion.
    _subscribeToCoordinator();
    if (!_lifecycleObserverRegistered && _services.lifecycle) {
        connect(_services.lifecycle, &AppLifecycle::changed, this, &AppController::onAppLifecycleChanged);
        _lifecycleObserverRegistered = true;
    }
    if (_lifecycleObserverRegistered)
        _watchConnectivity();

    if (isAuthenticated()) {
        _updateCrashReportIdentity();
        const uint64_t epoch = _accountEpoch;
        // The stored list is waited for, so events can show without a network; the backend refresh
        // runs detached and does not hold up the start.
        co_await _loadCachedEvents(epoch);
        alive.ensureAlive();
        startDetached(_refreshEventsFromBackend(epoch), "load-events");
        _startSyncTimers();
    }
    addActionBreadcrumb("app.initialized", Json{{"authenticated", isAuthenticated()}, {"demo_mode", _demoMode}});
}

// Takes the station back to signed out after a failed start. The in-memory state goes first, then
// the coordinator stops, and the store's scope closes last, so a running session does not lose its
// file underneath it.
QCoro::Task<void> AppController::_endFailedStart(std::exception_ptr failure)
{
    const auto alive = _liveness.watch();
    _report(failure, "initialize");
    // Raised before the first wait, so tasks still under way see that their scope has ended.
    ++_accountEpoch;
    _cancelScopeWork();
    _fallbackSyncTimer.reset();
    _pendingAuthSession.reset();
    _authSession.reset();
    _events = {};
    // Nothing of an anonymous peer session restored before the failure may
    // keep running once its scope file is closed below.
    _dropRestoredScanner();
    _isAnonymousPeer = false;
    if (_coordinator)
        co_await _guarded(_coordinator->stop(), "stop-session-after-init-failure");
    if (!alive.alive())
        co_return;
    // A DatabaseError keeps the stored token and session for retryStart; another failure deletes
    // both. In either case the client loses its bearer token and the scope file is closed.
    if (_isStoreFailure(failure)) {
        // A full or read-only disk says nothing about the account: the token
        // is the only way to keep working offline, so it stays for a retry.
        if (_api)
            _api->setBearerToken(std::nullopt);
        _canRetryStart = true;
        co_await _guarded(_database.deactivateScope(), "deactivate-scope-after-init-failure");
    } else {
        co_await _dropCredentials("cleanup-secure-token-after-init-failure",
                                  "cleanup-auth-session-after-init-failure", "deactivate-scope-after-init-failure");
    }
    if (!alive.alive())
        co_return;
    // The sentence comes from the original failure. Failures of the clean-up are only reported and
    // do not replace it.
    _errorMessage = errorMessageFor(failure);
    _updateCrashReportIdentity();
}

// Each step runs through _guarded, so a token store that cannot be cleared does not keep the
// session record or the open scope in place. The caller's operation names tell the reports apart.
QCoro::Task<void> AppController::_dropCredentials(std::string tokenOperation, std::string sessionOperation,
                                                  std::string scopeOperation)
{
    const auto alive = _liveness.watch();
    if (_api)
        _api->setBearerToken(std::nullopt);
    co_await _guarded(_tokenStore.clear(), std::move(tokenOperation));
    if (!alive.alive())
        co_return;
    co_await _guarded(_database.clearAuthSession(), std::move(sessionOperation));
    if (!alive.alive())
        co_return;
    co_await _guarded(_database.deactivateScope(), std::move(scopeOperation));
}

void AppController::_noteDamagedFiles()
{
    const auto damaged = _database.takeDamagedFiles();
    if (damaged.empty() || _errorMessage)
        return;
    int64_t recovered = 0;
    std::optional<int64_t> lost = 0;
    for (const auto &file : damaged) {
        recovered += file.recovered;
        // One file with an unknown loss makes the total unknown for good. Files with 3 and 2
        // recovered and losses of 1 and unknown give 5 recovered and no loss figure, whatever a
        // third file says.
        lost = lost && file.lost ? std::optional(*lost + *file.lost) : std::nullopt;
    }
    _errorMessage = damagedStoreMessage(recovered, lost);
    _notify();
}

bool AppController::_isStoreFailure(std::exception_ptr failure)
{
    try {
        // An exception_ptr does not reveal its type; rethrowing it inside the try lets the
        // handlers sort it. Classes derived from DatabaseError match as well.
        std::rethrow_exception(failure);
    } catch (const DatabaseError &) {
        return true;
    } catch (...) {
        return false;
    }
}

void AppController::_report(std::exception_ptr failure, std::string operation)
{
    // The client takes the report at once; nothing waits for it.
    reportHandledError(std::move(failure), {}, std::move(operation));
}

QCoro::Task<void> AppController::_guarded(QCoro::Task<void> step, std::string operation)
{
    try {
        // QCoro tasks start when they are called, so the step is already under way on arrival. Its
        // exception is held in the task and surfaces at this co_await.
        co_await std::move(step);
    } catch (...) {
        _report(std::current_exception(), std::move(operation));
    }
}

// ---- Scope guards -----------------------------------------------------------------

void AppController::_cancelScopeWork()
{
    // The catch-up has a token of its own, which cancelling the scope token does not reach.
    if (_manifestCatchUp && _manifestCatchUpToken && !_manifestCatchUpToken->isCancelled())
        _manifestCatchUpToken->cancel(kAccountScopeChangedReason);
    if (!_scopeCancelToken.isCancelled())
        _scopeCancelToken.cancel(kAccountScopeChangedReason);
}

void AppController::_resetScopeCancelToken()
{
    // A scope opens: whatever start failed before is over.
    _canRetryStart = false;
    // The old token is cancelled before it is replaced; afterwards nothing here could reach the
    // work that still holds it.
    _cancelScopeWork();
    _scopeCancelToken = CancelToken();
}

bool AppController::_scopeHolds(uint64_t epoch, const LocalSessionCoordinator *coordinator,
                                std::optional<std::string> sessionUuid,
                                std::optional<uint64_t> transitionGeneration) const
{
    // Comparing the pointer also works with null: work begun without a coordinator stays valid
    // only while there is none.
    if (_accountEpoch != epoch || _coordinator.get() != coordinator)
        return false;
    // A requested generation or session id cannot be met without a coordinator, so both checks
    // then fail. An argument left out is not checked.
    if (transitionGeneration && (!coordinator || coordinator->transitionGeneration() != *transitionGeneration))
        return false;
    if (sessionUuid) {
        const auto &session = coordinator ? coordinator->session() : std::nullopt;
        if (!session || session->sessionUuid() != *sessionUuid)
            return false;
    }
    return true;
}

void AppController::_checkScope(uint64_t epoch, const LocalSessionCoordinator *coordinator,
                                std::optional<std::string> sessionUuid,
                                std::optional<uint64_t> transitionGeneration) const
{
    if (!_scopeHolds(epoch, coordinator, std::move(sessionUuid), transitionGeneration))
        throw StateError(kScopeChangedMessage);
}

// ---- Backend reachability and crash-report identity ------------------------------

void AppController::_noteBackendError(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const RequestError &request) {
        // A reply with an error status still proves that the backend answers. Only a request
        // without a response counts as unreachable, and other exception types say nothing about
        // it.
        if (!request.hasResponse())
            _noteBackendUnreachable();
    } catch (...) {
    }
}

void AppController::_noteBackendUnreachable()
{
    _backendReachability = BackendReachability::offline;
    // Nothing else may ask the backend for minutes (retries back off): the
    // station finds out by itself when it answers again.
    if (!_reachabilityProbeTimer && isAuthenticated()) {
        _reachabilityProbeTimer = _clock.createTimer();
        // The start of the outage lives on the timer and goes with it. Later failures find the
        // timer present and keep the first time, and the monotonic clock is unaffected when the
        // wall clock is set.
        _reachabilityProbeTimer->setProperty("offlineSince", qint64(_clock.monotonic().count()));
        connect(_reachabilityProbeTimer.get(), &ClockTimer::timeout, this,
                [this] { startDetached(_probeBackend(), "probe-backend"); });
        _reachabilityProbeTimer->start(kReachabilityProbeInterval, false);
    }
}

// Must look at the state and the timer before changing them. With the 5 s probe interval, an
// outage noted at 10 s and answered at 12 s only turns the state online; answered at 15 s it also
// requests a sync.
void AppController::_noteBackendReachable()
{
    // Only a return after an outage that outlasted a probe reshuffles the
    // sync schedule; a blip (a timed-out poll) does not.
    const bool returned =
        _backendReachability == BackendReachability::offline && _reachabilityProbeTimer &&
        std::chrono::microseconds(_clock.monotonic().count() -
                                  _reachabilityProbeTimer->property("offlineSince").toLongLong()) >=
            kReachabilityProbeInterval;
    _backendReachability = BackendReachability::online;
    if (_reachabilityProbeTimer)
        _reachabilityProbeTimer->stop();
    _reachabilityProbeTimer.reset();
    // What waited for the connection goes now, whichever page is open. A
    // run that noted it is itself sending; uploads the backend refused keep
    // their back-off.
    if (returned && !_isSyncRunning && !_uploadsRefused)
        scheduleSync("connectivity-restored", std::chrono::milliseconds(0));
}

QCoro::Task<void> AppController::_probeBackend()
{
    // One probe runs at a time, and only while the state is offline, so a timer tick during a slow
    // request adds no second one.
    if (_probingBackend || !_api || !isAuthenticated() || _backendReachability != BackendReachability::offline)
        co_return;
    const auto alive = _liveness.watch();
    const uint64_t epoch = _accountEpoch;
    _probingBackend = true;
    bool answered = true;
    try {
        (void)co_await _api->fetchSession(_scopeCancelToken);
    } catch (const RequestError &request) {
        // A refusal is an answer too, so an error reply from the backend ends the outage just as a
        // success does.
        answered = request.hasResponse();
    } catch (...) {
        answered = false;
    }
    if (!alive.alive())
        co_return;
    _probingBackend = false;
    // Another request may have noted the return during the wait, or the account may have changed;
    // the result is then dropped.
    if (answered && _accountEpoch == epoch && _backendReachability == BackendReachability::offline) {
        _noteBackendReachable();
        _notify();
    }
}

void AppController::_updateCrashReportIdentity()
{
    if (!_deviceIdentity)
        return;
    std::optional<std::string> userId;
    std::string accountType;
    // Demo mode decides the account type even with a session present, while the user id is still
    // taken from that session.
    if (_demoMode) {
        accountType = "demo";
    } else if (!_authSession) {
        accountType = _isAnonymousPeer ? "anonymous_peer" : "anonymous";
    } else {
        accountType = _authSession->isAdmin() ? "admin" : "operator";
    }
    if (_authSession)
        userId = _authSession->scannerUserId();
    configureCrashReportIdentity(std::move(userId), std::move(accountType), _deviceIdentity->deviceId());
}

// ---- Coordinator changes ------------------------------------------------------------

void AppController::_subscribeToCoordinator()
{
    // The exchange empties the member as the old connection goes. Without the disconnect a retried
    // start would connect twice and handle each signal twice.
    QObject::disconnect(std::exchange(_scanResultSubscription, {}));
    QObject::disconnect(std::exchange(_coordinatorChangeSubscription, {}));
    if (!_coordinator)
        return;
    const auto &session = _coordinator->session();
    _lastSessionRole = session ? std::optional<SessionRole>(session->role()) : std::nullopt;
    _scanResultSubscription = connect(_coordinator.get(), &LocalSessionCoordinator::scanResults, this,
                                      [this](const ScanResultCardModel &card) {
                                          // Only a result that still owes the backend an upload
                                          // asks for a sync; cards with another status are
                                          // ignored.
                                          if (card.syncStatus() == SyncStatus::pendingBackend
                                              || card.syncStatus() == SyncStatus::failed)
                                              scheduleSync("scan-committed");
                                      });
    _coordinatorChangeSubscription = connect(_coordinator.get(), &LocalSessionCoordinator::changed, this,
                                             &AppController::_onCoordinatorChanged);
}

void AppController::_onCoordinatorChanged()
{
    const auto &session = _coordinator ? _coordinator->session() : std::nullopt;
    const std::optional<SessionRole> role = session ? std::optional<SessionRole>(session->role()) : std::nullopt;
    // A standby that took over as host uploads at once.
    if (role == SessionRole::master && _lastSessionRole != SessionRole::master)
        scheduleSync("promoted", std::chrono::milliseconds(0));
    // Noted at every change, so taking over as host triggers the request once, and later changes
    // while still host do not.
    _lastSessionRole = role;
}

// ---- Network reachability -------------------------------------------------------------

void AppController::_watchConnectivity()
{
    QObject::disconnect(std::exchange(_reachabilitySubscription, {}));
    NetworkReachability *reachability = _services.session.reachability;
    if (!reachability)
        return;
    _reachabilitySubscription = connect(reachability, &NetworkReachability::kindsChanged, this,
                                        [this](std::vector<ConnectivityKind> kinds) { _onConnectivity(kinds); });
    // The signal tells of changes only, so the present state is read once as well. The connection
    // is made first, so a change during that read is not missed.
    startDetached(_readConnectivity(), "watch-connectivity");
}

QCoro::Task<void> AppController::_readConnectivity()
{
    const auto alive = _liveness.watch();
    NetworkReachability *reachability = _services.session.reachability;
    try {
        std::vector<ConnectivityKind> kinds = co_await reachability->currentKinds();
        if (alive.alive())
            _onConnectivity(std::move(kinds));
    } catch (...) {
        // The monitor's failures change nothing.
    }
}

// The signal and the first read both end here, and an answer equal to the last is dropped. One
// kind other than none is enough to count as online; a list holding only none is offline.
void AppController::_onConnectivity(std::vector<ConnectivityKind> kinds)
{
    // An empty answer means the platform cannot tell; it is no answer.
    if (kinds.empty() || _lastConnectivity == kinds)
        return;
    _lastConnectivity = kinds;
    const bool online =
        std::any_of(kinds.begin(), kinds.end(), [](ConnectivityKind kind) { return kind != ConnectivityKind::none; });
    // Compares with the previous state, so _isNetworkAvailable may be updated only at the end.
    if (online && !_isNetworkAvailable)
        scheduleSync("connectivity-restored", std::chrono::milliseconds(0));
    // No connection at all: the backend cannot be reached either.
    if (!online && _backendReachability != BackendReachability::offline) {
        _noteBackendUnreachable();
        _notify();
    }
    _isNetworkAvailable = online;
}

// ---- Application lifecycle -----------------------------------------------------------------

void AppController::onAppLifecycleChanged(AppLifecycleState state)
{
    switch (state) {
    case AppLifecycleState::resumed:
        _isForeground = true;
        startDetached(_restoreLanAfterResume(), "restore-lan-connection-after-resume");
        startDetached(catchUpManifest(true), "manifest-refresh");
        startDetached(_refreshBackgroundProtection(), "refresh-background-protection");
        startDetached(_reconcileBackgroundUploads(), "reconcile-ios-background-uploads");
        return;
    case AppLifecycleState::paused:
    case AppLifecycleState::hidden:
        _isForeground = false;
        // With a signed-in account and an open session, the catch-up and the relay go on in the
        // background. Otherwise the catch-up is cancelled and the coordinator is told that this
        // station cannot relay.
        if (!_canKeepSessionCurrent()) {
            if (_manifestCatchUp && _manifestCatchUpToken)
                _manifestCatchUpToken->cancel(kAppEnteredBackgroundReason);
            if (_coordinator)
                _coordinator->setRelayAvailable(false);
        }
        startDetached(_scheduleBackgroundUploads(), "schedule-ios-background-upload");
        return;
    // These states change nothing: the foreground flag keeps its value until a resume, pause or
    // hide arrives.
    case AppLifecycleState::inactive:
    case AppLifecycleState::detached:
        return;
    }
}

QCoro::Task<void> AppController::_restoreLanAfterResume()
{
    if (!_coordinator)
        co_return;
    const auto alive = _liveness.watch();
    const uint64_t epoch = _accountEpoch;
    try {
        co_await _coordinator->recoverAfterResume();
    } catch (...) {
        // A failure that arrives after the account has changed belongs to an ended scope and is
        // not reported.
        if (alive.alive() && _accountEpoch == epoch)
            _report(std::current_exception(), "restore-lan-connection-after-resume");
    }
}

// ---- Shared clean-ups ------------------------------------------------------------------------

void AppController::_cancelSyncTimers()
{
    // Destroying a timer also ends its pending timeout. Dropping the probe timer discards the
    // noted start of the outage, so the next answer from the backend does not count as a return.
    _fallbackSyncTimer.reset();
    _manifestTicker.reset();
    _syncDebounceTimer.reset();
    _syncRetryTimer.reset();
    _reachabilityProbeTimer.reset();
}

void AppController::_resetSessionSyncCounters()
{
    // These values describe one session and must not carry over into the next. Clearing
    // _uploadsRefused also lets _noteBackendReachable request a sync again.
    _pendingUploadCount = 0;
    _undeliveredScanCount = 0;
    _lastAcknowledgedUploadAt.reset();
    _uploadsRefused = false;
    _uploadsUnanswered = false;
}

} // namespace kr
