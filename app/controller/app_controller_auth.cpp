// Sign-in by one-time passcode, the account's activation, refresh and
// expiry, sign-out, and the recovery of a lost bearer token.

#include "controller/app_controller.h"

#include "core/error_reporting.h"

#include <QScopeGuard>

namespace kr {

namespace {

// What the demo mode keeps in the token store; it opens nothing anywhere.
constexpr char kDemoBearerToken[] = "korimbet-demo-mode";
constexpr std::chrono::milliseconds kDemoRequestTime{400};
// 2592000 seconds are 30 days of 86400 seconds.
constexpr int64_t kDemoSessionSeconds = 2592000;
constexpr char kSessionPath[] = "/v1/scanner/auth/session";

// The step's failure as a value (empty when it succeeded); a task cannot
// carry a bare exception_ptr.
struct StepFailure {
    std::exception_ptr error;
};

// Awaits one step and hands its exception back as a value, so a sequence such as logout() can go
// on to the next step. Liveness errors are swallowed too, so the caller has to test its own watch
// afterwards.
QCoro::Task<StepFailure> failureOf(QCoro::Task<void> step)
{
    StepFailure failure;
    try {
        co_await std::move(step);
    } catch (...) {
        failure.error = std::current_exception();
    }
    co_return failure;
}

} // namespace

AuthSession AppController::_demoSession(const std::string &identifier) const
{
    return AuthSession({.scannerUserId = "demo-scanner-admin",
                        .displayName = "Scanner Admin",
                        .email = identifier,
                        .expiresAt = _clock.now().addSeconds(kDemoSessionSeconds),
                        .roles = {AccountRole::admin},
                        .isAdmin = true});
}

// ---- Passcode -------------------------------------------------------------------

QCoro::Task<bool> AppController::requestLoginToken(std::optional<std::string> email,
                                                   std::optional<std::string> whatsappPhone)
{
    // Taken before the first await; once that suspends, the controller may be destroyed, and no
    // member may be read until the watch has been asked.
    const auto alive = _liveness.watch();
    _setBusy(true);
    std::exception_ptr failure;
    try {
        if (_demoMode || !_api)
            co_await sleepFor(_clock, kDemoRequestTime);
        else
            co_await _api->requestLoginToken(email, whatsappPhone);
        // If the controller is gone this throws into the catch below, and the alive test after it
        // returns false without touching a member.
        alive.ensureAlive();
        _errorMessage.reset();
        // Only the channel is recorded, not the address or number. When both are given, the
        // request is noted as "email".
        addActionBreadcrumb("auth.token_requested", Json{{"channel", email ? "email" : "whatsapp"}});
        _setBusy(false);
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive.alive())
        co_return false;
    _report(failure, "request-login-token");
    _errorMessage = errorMessageFor(failure);
    _setBusy(false);
    co_return false;
}

// Proves the passcode and leaves the result in _pendingAuthSession; nobody is signed in until
// activateAccountScope() promotes it. Token and session are stored first, so a pending session
// exists only after both writes went through.
QCoro::Task<bool> AppController::verifyLoginToken(std::string identifier, std::string passcode)
{
    const auto alive = _liveness.watch();
    _setBusy(true);
    std::exception_ptr failure;
    try {
        std::optional<AuthSession> session;
        if (_demoMode || !_api) {
            session = _demoSession(identifier);
            co_await _tokenStore.write(std::string(kDemoBearerToken));
        } else {
            session = co_await _api->verifyLoginToken(identifier, passcode);
            alive.ensureAlive();
            // The token is read back from the client after the verification call; if the client
            // holds none, the token store is left untouched.
            if (const auto &token = _api->token())
                co_await _tokenStore.write(*token);
        }
        alive.ensureAlive();
        co_await _database.saveAuthSession(*session);
        alive.ensureAlive();
        _pendingAuthSession = std::move(session);
        _errorMessage.reset();
        addActionBreadcrumb("auth.token_verified");
        _setBusy(false);
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive.alive())
        co_return false;
    _report(failure, "verify-login-token");
    // An earlier pending session goes as well, so a failed attempt can't be followed by activating
    // an older one.
    _pendingAuthSession.reset();
    // The credentials of an account that is still signed in stay.
    if (!_authSession) {
        // Undoes whatever part of the sign-in got through: the token in the client, the stored
        // token and the stored session. Each await is followed by a liveness test because the next
        // line uses a member again.
        if (_api)
            _api->setBearerToken(std::nullopt);
        co_await _guarded(_tokenStore.clear(), "verify-login-token");
        if (!alive.alive())
            co_return false;
        co_await _guarded(_database.clearAuthSession(), "verify-login-token");
        if (!alive.alive())
            co_return false;
    }
    // Set after the clean-up, so the message shown is that of the failed verification and not of a
    // clean-up step.
    _errorMessage = errorMessageFor(failure);
    _setBusy(false);
    co_return false;
}

// ---- Activation -------------------------------------------------------------------

QCoro::Task<void> AppController::activateAccountScope()
{
    if (!_pendingAuthSession)
        co_return;
    const auto alive = _liveness.watch();
    // A copy, because the member can be reset by a sign-out while this task is suspended.
    const AuthSession pending = *_pendingAuthSession;
    // Raising the epoch makes tasks started under the previous scope give up at their next
    // comparison. The value is kept to notice when this activation is itself overtaken.
    const uint64_t epoch = ++_accountEpoch;
    _resetScopeCancelToken();
    std::exception_ptr failure;
    try {
        // The LAN session is stopped before the database changes scope, while the scope it was
        // working in is still the active one.
        if (_coordinator)
            co_await _coordinator->stop();
        alive.ensureAlive();
        co_await _database.activateAccountScope(pending.scannerUserId());
        alive.ensureAlive();
        // Without this the next start would find the pointer and _restoreAnonymousPeer() could
        // bring back the session from before the sign-in.
        if (_deviceIdentity)
            co_await _database.clearAnonymousPeerResume(_deviceIdentity->deviceId());
        alive.ensureAlive();
    } catch (...) {
        failure = std::current_exception();
    }
    // A sign-out or another activation meanwhile owns the state now.
    if (!alive.alive() || _accountEpoch != epoch)
        co_return;
    // A failed activation ends with no pending session and its credentials dropped, so signing in
    // starts again from the passcode.
    if (failure) {
        _report(failure, "activate-account-scope");
        _pendingAuthSession.reset();
        co_await _dropCredentials("activate-account-scope", "activate-account-scope", "activate-account-scope");
        if (!alive.alive())
            co_return;
        _errorMessage = errorMessageFor(failure);
        _notify();
        co_return;
    }

    // From here to _notify() nothing is awaited, so listeners see the old scope replaced by the
    // new account in one step.
    _dropRestoredScanner();
    _isAnonymousPeer = false;
    _authSession = pending;
    _pendingAuthSession.reset();
    _updateCrashReportIdentity();
    addActionBreadcrumb("auth.login_activated");
    _events = {};
    _errorMessage.reset();
    // Stays set after this method returns; _loadEventsAfterActivation() clears it once the cached
    // events have been tried.
    _isBusy = true;
    _notify();
    // Back-off of a previous account's failed syncs does not carry over.
    _syncRetryAttempt = 0;
    _startSyncTimers();
    startDetached(_loadEventsAfterActivation(epoch), "load-cached-events");
    _watchSessionExpiry();
}

// Shows the cached events first and then asks the backend. A failure of the cache is reported but
// does not hold back the backend refresh. The epoch comes from the activation, so a later account
// is never given these results.
QCoro::Task<void> AppController::_loadEventsAfterActivation(uint64_t epoch)
{
    const auto alive = _liveness.watch();
    try {
        co_await _loadCachedEvents(epoch);
    } catch (...) {
        const auto failure = std::current_exception();
        if (alive.alive() && _accountEpoch == epoch) {
            _report(failure, "load-cached-events");
            // Compared again because reporting runs in between, and the error must not land on an
            // account that took over meanwhile.
            if (alive.alive() && _accountEpoch == epoch) {
                _errorMessage = errorMessageFor(failure);
                _notify();
            }
        }
    }
    if (!alive.alive() || _accountEpoch != epoch)
        co_return;
    _setBusy(false);
    startDetached(_refreshEventsFromBackend(epoch), "load-events");
}

// ---- Refresh and expiry -------------------------------------------------------------

QCoro::Task<bool> AppController::refreshAccount()
{
    // Without a signed-in account there is nothing to refresh, and the busy flag is left alone.
    if (!isAuthenticated())
        co_return false;
    const auto alive = _liveness.watch();
    const uint64_t epoch = _accountEpoch;
    _setBusy(true);
    std::exception_ptr failure;
    try {
        // In demo mode, or without a backend client, the current session stands in for the fetched
        // one and passes through the same save and notify steps.
        std::optional<AuthSession> fetched = _authSession;
        if (!_demoMode && _api)
            fetched = co_await _api->fetchSession(_scopeCancelToken);
        if (!alive.alive() || _accountEpoch != epoch)
            co_return false;
        // A token that answers for another user would mix two accounts' data, so the session is
        // ended instead of being switched over.
        if (fetched->scannerUserId() != _authSession->scannerUserId()) {
            co_await reportHandledError(StateError(kRefreshedIdentityMismatchMessage), captureStackTrace(),
                                        "refresh-account-identity-mismatch");
            if (!alive.alive())
                co_return false;
            co_await _handleSessionExpired();
            // Only liveness is tested: the expiry itself raised the epoch, so comparing it would
            // leave the busy flag set.
            if (alive.alive())
                _setBusy(false);
            co_return false;
        }
        // Stored before it replaces the session in memory, so a failed save leaves the old session
        // in force.
        co_await _database.saveAuthSession(*fetched);
        if (!alive.alive() || _accountEpoch != epoch)
            co_return false;
        _authSession = std::move(fetched);
        _errorMessage.reset();
        _noteBackendReachable();
        _updateCrashReportIdentity();
        addActionBreadcrumb("auth.account_refreshed");
        _notify();
        _setBusy(false);
        // The fetched session may carry a new expiry time, so the wait is worked out again.
        _watchSessionExpiry();
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive.alive() || _accountEpoch != epoch)
        co_return false;
    _report(failure, "refresh-account");
    // A rejected token signs the account out; other failures, such as a lost connection, keep it
    // signed in and only show a message.
    if (_endsSession(failure)) {
        co_await _handleSessionExpired();
        if (alive.alive())
            _setBusy(false);
        co_return false;
    }
    _noteBackendError(failure);
    _errorMessage = errorMessageFor(failure);
    _notify();
    // Listeners run inside _notify() and may change the account, in which case the busy flag
    // belongs to the new scope.
    if (_accountEpoch == epoch)
        _setBusy(false);
    co_return false;
}

// Sorts a failure by rethrowing it. A 401 ends the session, and so does a failed token recovery,
// whether it arrives bare or as the cause of a request error. A request error without a status,
// such as a cancelled one, does not.
bool AppController::_endsSession(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const RequestError &request) {
        return request.status() == 401 || request.isCausedBy<ScannerTokenRecoveryRequired>();
    } catch (const ScannerTokenRecoveryRequired &) {
        return true;
    } catch (...) {
        return false;
    }
}

void AppController::_forgetAccount()
{
    // Raised before anything is cleared, so a suspended task that resumes later sees a foreign
    // epoch and drops its result.
    ++_accountEpoch;
    _cancelScopeWork();
    _cancelSyncTimers();
    // Stopped, not deleted: this may run inside the timer's own signal.
    if (_sessionExpiryTimer)
        _sessionExpiryTimer->stop();
    // The backend's confirmation belongs to the account being forgotten and must not prolong the
    // next one.
    _sessionVouchedUntil.reset();
    _isSyncQueued = false;
    _pendingAuthSession.reset();
    _authSession.reset();
    _events = {};
    _resetSessionSyncCounters();
}

// Stops the LAN role first and ends the background protection after it, so the protection still
// covers the shutdown.
QCoro::Task<void> AppController::_endSessionRole()
{
    const auto alive = _liveness.watch();
    if (_coordinator)
        co_await _coordinator->stop();
    alive.ensureAlive();
    co_await _backgroundProtection.end();
}

QCoro::Task<void> AppController::_leaveExpiredSession()
{
    const auto alive = _liveness.watch();
    co_await _backgroundUploader.cancelAll(&_database);
    alive.ensureAlive();
    co_await _endSessionRole();
}

QCoro::Task<void> AppController::_handleSessionExpired()
{
    const auto alive = _liveness.watch();
    // Runs before the first await, so the account is already gone for everyone else while uploads
    // are cancelled and credentials dropped.
    _forgetAccount();
    _updateCrashReportIdentity();
    addActionBreadcrumb("auth.session_expired");
    co_await _guarded(_leaveExpiredSession(), "leave-expired-session");
    if (!alive.alive())
        co_return;
    // The expiry goes on whatever fails here.
    co_await _dropCredentials("leave-expired-session", "leave-expired-session", "leave-expired-session");
    if (!alive.alive())
        co_return;
    _errorMessage = kSessionExpiredMessage;
    _notify();
}

std::chrono::microseconds AppController::backendTimeOffset() const
{
    return _api ? _api->backendClock().offset() : std::chrono::microseconds::zero();
}

// Expiry times are judged by the backend's clock when there is a client, so a device clock that is
// set wrong does not end a session early.
const Clock &AppController::_accountClock() const
{
    return _api ? static_cast<const Clock &>(_api->backendClock()) : _clock;
}

bool AppController::_sessionVouched() const
{
    // Measured on the monotonic clock, so setting the device's time neither prolongs nor shortens
    // the confirmation. An unset value means not vouched for.
    return _sessionVouchedUntil && _clock.monotonic() < *_sessionVouchedUntil;
}

// Waits for the session's expiry and calls itself again from the timer until none is left. Call it
// after each change of the session or its confirmation, because the wait is worked out from both.
void AppController::_watchSessionExpiry()
{
    if (!_authSession)
        return;
    int64_t left = _accountClock().now().microsUntil(_authSession->expiresAt());
    // The later of the two limits counts. With an expiry 10 seconds past and 60 seconds of
    // confirmation left, the wait is 60 seconds; without this, a confirmed session would be
    // checked again at once, over and over.
    if (_sessionVouchedUntil)
        left = std::max<int64_t>(left, (*_sessionVouchedUntil - _clock.monotonic()).count());
    if (left <= 0) {
        // The clock alone drops no credentials: the backend is asked once.
        if (!_sessionCheckRunning)
            startDetached(_checkExpiredSession(), "session-expired");
        return;
    }
    if (!_sessionExpiryTimer) {
        _sessionExpiryTimer = _clock.createTimer();
        // The timer is created once and reused for later accounts, so the handler first asks
        // whether anyone is signed in.
        connect(_sessionExpiryTimer.get(), &ClockTimer::timeout, this, [this] {
            if (_authSession)
                _watchSessionExpiry();
        });
    }
    // Looked at again at least hourly, whatever moves the backend's offset meanwhile.
    constexpr int64_t kLongestWaitMs = 3600 * 1000;
    // The division drops a fraction of a millisecond and the added one keeps the timer from firing
    // early: 90000500 microseconds give 90001 ms. Two hours give 7200001 ms and are cut to
    // 3600000.
    _sessionExpiryTimer->start(std::chrono::milliseconds(std::min(left / 1000 + 1, kLongestWaitMs)), true);
}

QCoro::Task<void> AppController::_checkExpiredSession()
{
    const auto alive = _liveness.watch();
    const uint64_t epoch = _accountEpoch;
    const bool holds = co_await _confirmSession();
    // If the account changed during the check, the answer concerns the old one and must not expire
    // the new one.
    if (!alive.alive() || _accountEpoch != epoch)
        co_return;
    if (holds) {
        _notify();
        _watchSessionExpiry();
        co_return;
    }
    co_await _handleSessionExpired();
}

// True only when the backend returned the same user and the session was saved. Demo mode, a
// missing client or token, and a failed request all yield false, which _checkExpiredSession()
// takes as the end of the session.
QCoro::Task<bool> AppController::_confirmSession()
{
    if (!_authSession || _demoMode || !_api || !_api->token())
        co_return false;
    const auto alive = _liveness.watch();
    const uint64_t epoch = _accountEpoch;
    const std::string userId = _authSession->scannerUserId();
    _sessionCheckRunning = true;
    // Clears the flag on every way out, exceptions included; the watch is copied in because the
    // guard may run after the controller is gone.
    const auto ended = qScopeGuard([this, alive] {
        if (alive.alive())
            _sessionCheckRunning = false;
    });
    try {
        const AuthSession fetched = co_await _api->fetchSession(_scopeCancelToken);
        if (!alive.alive() || _accountEpoch != epoch || !_authSession || fetched.scannerUserId() != userId)
            co_return false;
        co_await _database.saveAuthSession(fetched);
        if (!alive.alive() || _accountEpoch != epoch)
            co_return false;
        _authSession = fetched;
        // Needed even after a successful fetch, since the returned expiry may already be past by
        // the account clock.
        _sessionVouchedUntil = _clock.monotonic() + std::chrono::duration_cast<std::chrono::microseconds>(kSessionRecheck);
        _noteBackendReachable();
        addActionBreadcrumb("auth.session_confirmed");
        co_return true;
    } catch (...) {
        const auto failure = std::current_exception();
        if (alive.alive() && _accountEpoch == epoch) {
            _report(failure, "confirm-session");
            _noteBackendError(failure);
        }
    }
    co_return false;
}

// ---- Sign-out -------------------------------------------------------------------------

QCoro::Task<void> AppController::logout()
{
    const auto alive = _liveness.watch();
    _setBusy(true);
    // Done before the first await, so the screens show the signed-out state at once and running
    // tasks lose their epoch while the slower steps follow.
    _forgetAccount();
    _dropRestoredScanner();
    _errorMessage.reset();
    _updateCrashReportIdentity();
    addActionBreadcrumb("auth.logged_out");
    _notify();

    // A failed local clean-up is passed on at the end: every other step,
    // the revocation at the backend included, still runs.
    std::exception_ptr localFailure;
    // Only the first failure is kept: if clearing the token and leaving the scope both fail, the
    // token's error is rethrown. A successful step stores null and leaves the place open for a
    // later failure.
    const auto keepFirst = [&localFailure](StepFailure failure) {
        if (!localFailure)
            localFailure = std::move(failure.error);
    };
    if (_deviceIdentity) {
        keepFirst(co_await failureOf(_database.clearAnonymousPeerResume(_deviceIdentity->deviceId())));
        if (!alive.alive())
            co_return;
    }
    // A failure in leaving the LAN role does not go into localFailure, so the caller is not told
    // of it.
    co_await _guarded(_endSessionRole(), "leave-session-on-logout");
    if (!alive.alive())
        co_return;
    keepFirst(co_await failureOf(_backgroundUploader.cancelAll(&_database)));
    keepFirst(co_await failureOf(_tokenStore.clear()));
    if (!alive.alive())
        co_return;
    keepFirst(co_await failureOf(_database.clearAuthSession()));
    if (!alive.alive())
        co_return;
    keepFirst(co_await failureOf(_database.deactivateScope()));
    if (!alive.alive())
        co_return;
    _isAnonymousPeer = false;
    if (!_demoMode && _api) {
        // The client still holds the token in memory, so the revocation is authorised.
        try {
            co_await _api->logout();
        } catch (...) {
            const auto failure = std::current_exception();
            if (!alive.alive())
                co_return;
            _report(failure, "revoke-session");
        }
        if (!alive.alive())
            co_return;
    }
    // Has to come after the revocation call, which still needs the token.
    if (_api)
        _api->setBearerToken(std::nullopt);
    // Cleared before the rethrow, so a failed clean-up does not leave the screens busy.
    _setBusy(false);
    if (localFailure)
        std::rethrow_exception(localFailure);
}

// ---- Token recovery ---------------------------------------------------------------------

void AppController::_installTokenRecovery()
{
    if (!_api)
        return;
    // The handler is bound to the epoch and user of this moment. After a later epoch change it
    // refuses, and one installed with nobody signed in refuses too, so it has to be installed
    // again for a new account.
    const uint64_t epoch = _accountEpoch;
    std::optional<std::string> userId;
    if (_authSession)
        userId = _authSession->scannerUserId();
    _api->setTokenRecovery([this, alive = _liveness.watch(), epoch, userId](CancelToken cancelToken) {
        return _recoverToken(alive, epoch, userId, std::move(cancelToken));
    });
}

// Tries the token from the legacy store: the backend must accept it for the same, still valid user
// before it is written to the current store and returned. The parameters are values, so they last
// through the awaits even if the handler is replaced.
QCoro::Task<std::string> AppController::_recoverToken(LivenessGuard::Watch alive, uint64_t epoch,
                                                      std::optional<std::string> scannerUserId,
                                                      CancelToken cancelToken)
{
    // Repeated after each await, so one account's token is never stored for another. It throws a
    // cancelled request with no status, which _endsSession() does not take as a reason to sign
    // out.
    const auto requireCurrentScope = [this, &alive, epoch, &scannerUserId] {
        if (!alive.alive() || _accountEpoch != epoch || !scannerUserId || !_authSession
            || _authSession->scannerUserId() != *scannerUserId)
            throw RequestError(RequestFailureKind::cancel, "GET", kSessionPath, std::nullopt, {},
                               kAccountChangedDuringRecoveryMessage);
    };
    requireCurrentScope();
    const std::optional<std::string> legacy = co_await _tokenStore.readLegacy();
    requireCurrentScope();
    if (legacy && !legacy->empty()) {
        const AuthSession session = co_await _api->fetchSession(cancelToken, *legacy);
        requireCurrentScope();
        if (session.isValid(_accountClock()) && session.scannerUserId() == *scannerUserId) {
            co_await _tokenStore.write(*legacy);
            requireCurrentScope();
            co_return *legacy;
        }
    }
    // Reached when there is no legacy token, or it belongs to another user or an expired session.
    // _endsSession() recognises this error and ends the session.
    throw ScannerTokenRecoveryRequired(kScannerTokenRecoveryRequiredMessage);
}

} // namespace kr
