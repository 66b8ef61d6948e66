// The controller's side of the platform's background hooks: handing owed
// uploads to a background transfer service, taking their results back on
// resume, and asking whether an open session is kept alive. On this
// platform the hooks do nothing, so only the reads and the "app-resumed"
// sync request are left.

#include "controller/app_controller.h"

#include "core/error_reporting.h"

namespace kr {

// Hands the stored sessions with pending sync to the uploader one after another. The flag turns
// away a second call while one run is suspended, and an exception from one session ends the loop
// for those after it.
QCoro::Task<void> AppController::_scheduleBackgroundUploads()
{
    if (_isSchedulingBackgroundUploads || !isAuthenticated() || !_api || !_deviceIdentity)
        co_return;
    const auto alive = _liveness.watch();
    const uint64_t epoch = _accountEpoch;
    // Tests the watch first, so that nothing is read through `this` once the controller is gone.
    const auto stillValid = [this, watch = _liveness.watch(), epoch] {
        return watch.alive() && _accountEpoch == epoch && isAuthenticated();
    };
    _isSchedulingBackgroundUploads = true;
    try {
        const std::vector<ScannerSession> sessions = co_await _database.loadSessionsWithPendingSync();
        for (const ScannerSession &session : sessions) {
            if (!stillValid())
                break;
            co_await _backgroundUploader.schedule(_api, &_database, *_deviceIdentity, session, stillValid);
        }
    } catch (...) {
        const auto failure = std::current_exception();
        if (alive.alive())
            _report(failure, "schedule-ios-background-upload");
    }
    // Depends on life alone, not on the account: a run cut short by an account change must still
    // clear the flag, or no later run could start.
    if (alive.alive())
        _isSchedulingBackgroundUploads = false;
}

QCoro::Task<void> AppController::_reconcileBackgroundUploads()
{
    const auto alive = _liveness.watch();
    const uint64_t epoch = _accountEpoch;
    if (!isAuthenticated() && !_isAnonymousPeer)
        co_return;
    // Leaves out isAuthenticated(), unlike the check for scheduling, because an anonymous peer may
    // reconcile too.
    const auto scopeCurrent = [this, watch = _liveness.watch(), epoch] {
        return watch.alive() && _accountEpoch == epoch;
    };
    // A plain lambda, not a coroutine: the arguments move into the member coroutine's own frame
    // and stay valid while it is suspended.
    const IosBackgroundUploader::OutcomeSink sink = [this, scopeCurrent](std::string sessionUuid,
                                                                         std::vector<Json> outcomes) {
        return _publishReconciledOutcomes(scopeCurrent, std::move(sessionUuid), std::move(outcomes));
    };
    try {
        co_await _backgroundUploader.reconcile(&_database, scopeCurrent, sink);
    } catch (...) {
        const auto failure = std::current_exception();
        if (alive.alive())
            _report(failure, "reconcile-ios-background-uploads");
    }
    // Also reached after a reported failure, so a failed reconcile does not hold back the sync.
    if (alive.alive())
        scheduleSync("app-resumed", std::chrono::milliseconds(0));
}

QCoro::Task<void> AppController::_publishReconciledOutcomes(std::function<bool()> scopeCurrent,
                                                             std::string sessionUuid, std::vector<Json> outcomes)
{
    // Outcomes for a session other than the open one are not published here.
    if (!scopeCurrent() || !_coordinator || !_coordinator->session()
        || _coordinator->session()->sessionUuid() != sessionUuid)
        co_return;
    co_await _coordinator->publishServerOutcomes(std::move(outcomes));
}

QCoro::Task<void> AppController::_refreshBackgroundProtection()
{
    const auto alive = _liveness.watch();
    const std::optional<bool> active = co_await _backgroundProtection.status();
    // An empty status means no answer: the previous value stays and no listener is notified.
    if (!alive.alive() || !active)
        co_return;
    _needsBackgroundProtection = !*active;
    _notify();
}

} // namespace kr
