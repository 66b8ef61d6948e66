// The signed-in account's events: the stored list and its refresh from the backend.

#include "controller/app_controller.h"

#include "core/demo_data.h"
#include "core/error_reporting.h"
#include "core/text.h"

#include <algorithm>
#include <map>
#include <set>

namespace kr {

namespace {

// Used twice in _downloadManifestNow, so the caller reads the same words whether the scope ended
// during an await that succeeded or one that failed.
constexpr char kDownloadScopeChangedMessage[] = "The account scope changed during the download.";

} // namespace

// Puts the stored list on screen before the backend has answered. The epoch comes from the caller,
// so an account change during the read makes the result stale.
QCoro::Task<void> AppController::_loadCachedEvents(uint64_t epoch)
{
    const auto alive = _liveness.watch();
    std::vector<EventSummary> stored = co_await _database.loadEvents();
    // An empty stored list keeps what is shown.
    if (!alive.alive() || _accountEpoch != epoch || stored.empty())
        co_return;
    _events = std::move(stored);
    _notify();
}

QCoro::Task<void> AppController::refreshEvents()
{
    const auto alive = _liveness.watch();
    // Read once for both steps: if the account changes while the stored list loads, the backend
    // step sees a moved epoch and drops what it fetched.
    const uint64_t epoch = _accountEpoch;
    co_await _loadCachedEvents(epoch);
    alive.ensureAlive();
    co_await _refreshEventsFromBackend(epoch);
}

// Fetches the listing, merges in what the stored rows know about local ticket lists, shows and
// saves the result, then starts downloads for outdated lists. The account may change during an
// await, so moved() is asked before work goes on.
QCoro::Task<void> AppController::_refreshEventsFromBackend(uint64_t epoch)
{
    const auto alive = _liveness.watch();
    const auto moved = [this, &alive, epoch] { return !alive.alive() || _accountEpoch != epoch; };
    // Read before the request, so the stamp is not later than the data it describes.
    const Timestamp refreshedAt = _clock.now();
    // C++ allows no co_await inside a catch handler, so the exception is kept and dealt with after
    // the block, where the end of an expired session is awaited.
    std::exception_ptr failure;
    try {
        std::vector<EventSummary> fetched = (_demoMode || !_api) ? demoEvents(_clock)
                                                                 : co_await _api->fetchEvents(_scopeCancelToken);
        if (moved())
            co_return;
        // Read after the fetch, so a ticket list downloaded while the request ran still has its
        // flags carried over.
        const std::vector<EventSummary> stored = co_await _database.loadEvents();
        if (moved())
            co_return;

        std::map<std::string, const EventSummary *> storedById;
        for (const EventSummary &event : stored)
            storedById.emplace(event.eventUuid(), &event);
        std::set<std::string> listed;
        std::vector<EventSummary> merged;
        merged.reserve(fetched.size() + stored.size());
        for (const EventSummary &event : fetched) {
            listed.insert(event.eventUuid());
            const auto found = storedById.find(event.eventUuid());
            const EventSummary *kept = found == storedById.end() ? nullptr : found->second;
            // The listing's fields are taken over, except those that describe this station's copy,
            // which come from the stored row. If the row has cached hash h1 and the listing says
            // h2, the merged event carries both, and the loop at the end sees the difference. An
            // event without a row starts as not ready.
            EventSummary::Changes changes{.lastServerRefreshAt = refreshedAt, .offlineReady = kept && kept->offlineReady()};
            if (kept) {
                changes.cachedManifestHash = kept->cachedManifestHash();
                changes.lastManifestDownloadAt = kept->lastManifestDownloadAt();
            }
            merged.push_back(event.copyWith(changes));
        }
        // An event whose ticket list is on this station stays listed even
        // when the backend no longer lists it.
        for (const EventSummary &event : stored) {
            // With A, B and C stored, A and C ready, and A and D fetched, the result is A, D, C,
            // and B is dropped.
            if (event.offlineReady() && !listed.contains(event.eventUuid()))
                merged.push_back(event);
        }

        // Copied, not moved, because merged is still read for the save, the counts and the
        // downloads below.
        _events = merged;
        co_await _database.saveEvents(merged);
        if (moved())
            co_return;
        _errorMessage.reset();
        _noteBackendReachable();
        const auto offlineReady =
            std::count_if(merged.begin(), merged.end(), [](const EventSummary &event) { return event.offlineReady(); });
        addActionBreadcrumb("events.refreshed",
                            Json{{"event_count", merged.size()}, {"offline_ready_count", offlineReady}});
        _notify();

        // A stored ticket list the backend has since changed is fetched again
        // in the background.
        for (const EventSummary &event : merged) {
            // A missing or blank hash from the backend starts no download, as there is nothing to
            // compare. The task takes its event by value and so does not depend on merged after
            // this method returns.
            const std::string serverHash(text::trimmed(event.manifestHash().value_or("")));
            if (event.offlineReady() && !serverHash.empty()
                && serverHash != text::trimmed(event.cachedManifestHash().value_or("")))
                startDetached(_refreshStoredManifest(event, epoch), "download-manifest");
        }
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure of an ended scope is dropped here, so it cannot put a message on the next
    // account's screen.
    if (moved())
        co_return;
    _report(failure, "load-events");
    if (_endsSession(failure)) {
        co_await _handleSessionExpired();
        co_return;
    }
    _noteBackendError(failure);
    // A failed refresh shows a message only when there is no list to look at.
    if (_events.empty())
        _errorMessage = errorMessageFor(failure);
    else
        _errorMessage.reset();
    _notify();
}

// Passes foreground as false, so the busy flag stays untouched and a failure sets no message, and
// lets no download error out of the detached task.
QCoro::Task<void> AppController::_refreshStoredManifest(EventSummary event, uint64_t epoch)
{
    try {
        co_await _tracedManifestDownload(std::move(event), epoch, false);
    } catch (...) {
        // The download reported its own failure; the stored list stays.
    }
}

// Gives true without a request for roles other than admin, true once the answered status is
// stored, and false on a failure or when the scope ended during an await.
QCoro::Task<bool> AppController::requestEventRaruda(EventSummary event)
{
    if (event.effectiveRole() != EffectiveEventRole::admin)
        co_return true;
    const auto alive = _liveness.watch();
    const uint64_t epoch = _accountEpoch;
    const auto moved = [this, &alive, epoch] { return !alive.alive() || _accountEpoch != epoch; };
    _setBusy(true);
    std::exception_ptr failure;
    try {
        const RarudaStatus status = (_demoMode || !_api)
                                        ? RarudaStatus::pending
                                        : co_await _api->requestEventRaruda(event.eventUuid(), _scopeCancelToken);
        // The answer of an ended account scope is not stored in the next one.
        if (moved())
            co_return false;
        EventSummary requested = event.copyWith({.rarudaStatus = status});
        _replaceEvent(requested);
        co_await _database.saveEvent(std::move(requested));
        if (moved())
            co_return false;
        _errorMessage.reset();
        addActionBreadcrumb("event.raruda_requested");
        _setBusy(false);
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (moved())
        co_return false;
    _report(failure, "request-event-access");
    _errorMessage = errorMessageFor(failure);
    _setBusy(false);
    co_return false;
}

// Adds the busy flag and error handling around _clearOfflineData. A refusal because of undelivered
// scans is no exception: the inner method sets its own message and returns, so nothing is reported
// for it.
QCoro::Task<void> AppController::clearOfflineData(EventSummary event)
{
    const auto alive = _liveness.watch();
    const uint64_t epoch = _accountEpoch;
    _setBusy(true);
    std::exception_ptr failure;
    try {
        co_await _clearOfflineData(std::move(event));
    } catch (...) {
        failure = std::current_exception();
    }
    // Liveness alone decides here: the busy flag is lowered even if the account changed, while the
    // error is shown only in the scope it belongs to.
    if (!alive.alive())
        co_return;
    if (failure && _accountEpoch == epoch) {
        _report(failure, "clear-offline-data");
        _errorMessage = errorMessageFor(failure);
    }
    _setBusy(false);
}

// Sync, count and database check come first, so whatever can refuse does so before the session is
// ended and the data deleted. A change of account makes ensureScope throw, which leaves the
// remaining steps undone.
QCoro::Task<void> AppController::_clearOfflineData(EventSummary event)
{
    const auto alive = _liveness.watch();
    const uint64_t epoch = _accountEpoch;
    const auto ensureScope = [this, &alive, epoch] {
        alive.ensureAlive();
        if (_accountEpoch != epoch)
            throw StateError(kScopeChangedMessage);
    };
    // Asked twice, because the session can end or change during the awaits in between.
    const auto runsEvent = [this, &event] {
        return _coordinator && _coordinator->session() && _coordinator->session()->eventUuid() == event.eventUuid();
    };
    if (runsEvent()) {
        co_await _tracedSync(event.eventUuid());
        ensureScope();
    }
    // Whatever the event still owes counts, from any of its sessions: the
    // running session is stopped only once nothing will refuse the clearing,
    // so a host's peers do not lose their host for nothing.
    const int64_t undelivered = co_await _database.countUndeliveredScans(event.eventUuid());
    ensureScope();
    if (undelivered > 0) {
        _undeliveredScanCount = undelivered;
        _errorMessage = "Cannot clear offline data: " + std::to_string(undelivered)
                        + (undelivered == 1 ? " scan is" : " scans are") + " still awaiting durable delivery.";
        co_return;
    }
    // No result is read, so a refusal arrives as an exception and leaves the session running and
    // the data in place.
    co_await _database.ensureEventClearable(event.eventUuid());
    ensureScope();
    if (runsEvent()) {
        co_await _endSessionRole();
        ensureScope();
    }
    co_await _database.clearEvent(event.eventUuid());
    ensureScope();
    // The event stays listed. With offlineReady false, a later refresh neither downloads its list
    // in the background nor keeps it once the backend drops it.
    EventSummary cleared = event.copyWith({.cachedManifestHash = std::string(),
                                           .lastManifestDownloadAt = Timestamp::fromMillisSinceEpoch(0, false),
                                           .offlineReady = false});
    _replaceEvent(cleared);
    co_await _database.saveEvent(std::move(cleared));
    ensureScope();
    _errorMessage.reset();
}

// Serves both the downloads a user waits for and the background ones; foreground adds the busy
// flag and the error message. The result is what the store kept, which can be newer than what was
// fetched. A failure within the scope is reported here and rethrown, so callers may swallow it
// without losing the report.
QCoro::Task<OfflineManifest> AppController::_downloadManifestNow(EventSummary event, uint64_t epoch, bool foreground)
{
    const auto alive = _liveness.watch();
    const auto ensureScope = [this, &alive, epoch] {
        if (!alive.alive() || _accountEpoch != epoch)
            throw StateError(kDownloadScopeChangedMessage);
    };
    if (foreground)
        _setBusy(true);
    std::exception_ptr failure;
    try {
        OfflineManifest fetched = (_demoMode || !_api)
                                      ? demoOfflineManifest(event, _clock)
                                      : co_await _api->fetchManifest(event.eventUuid(), _scopeCancelToken);
        ensureScope();
        // The store keeps the newer of the two; the rest goes by what it kept.
        OfflineManifest stored = co_await _database.saveManifest(std::move(fetched));
        ensureScope();
        // The list just downloaded is the backend's latest: the listing's hash
        // is no newer, and an opening does not fetch it again.
        EventSummary ready = event.copyWith({.manifestHash = stored.manifestHash(),
                                             .cachedManifestHash = stored.manifestHash(),
                                             .lastManifestDownloadAt = _clock.now(),
                                             .offlineReady = true});
        _replaceEvent(ready);
        co_await _database.saveEvent(std::move(ready));
        ensureScope();
        _errorMessage.reset();
        _noteBackendReachable();
        addActionBreadcrumb("manifest.downloaded",
                            Json{{"ticket_count", stored.tickets().size()}, {"foreground", foreground}});
        if (foreground)
            _setBusy(false);
        else
            _notify();
        co_return stored;
    } catch (...) {
        failure = std::current_exception();
    }
    // A download of an ended scope only tells its caller.
    if (!alive.alive() || _accountEpoch != epoch)
        throw StateError(kDownloadScopeChangedMessage);
    _report(failure, "download-manifest");
    _noteBackendError(failure);
    if (foreground) {
        _errorMessage = errorMessageFor(failure);
        _setBusy(false);
    } else {
        _notify();
    }
    std::rethrow_exception(failure);
}

} // namespace kr
