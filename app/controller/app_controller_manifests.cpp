// Manifest download and catch-up of the open session's ticket list, and the
// relay of the backend's answers for guest captures awaiting confirmation.

#include "controller/app_controller.h"

#include "core/error_reporting.h"

#include <algorithm>
#include <map>

namespace kr {

namespace {

constexpr char kImmediateCatchUpReason[] = "Immediate manifest catch-up requested.";
constexpr char kCursorDidNotAdvanceMessage[] = "Manifest cursor did not advance.";
// Bounds one run. If has_more is still true after the last permitted page, the loop ends without
// an error and the pages applied so far are handed to the coordinator.
constexpr int kMaxDeltaPages = 100;
// Sent with the first page of a relaying run that is not immediate; other pages are asked for with
// 0.
constexpr int kLongPollSeconds = 15;
constexpr int64_t kNonRelayingSpacingSeconds = 10;
constexpr int64_t kMaxBackoffSeconds = 60;
constexpr int kBackoffExponentLimit = 5;
constexpr int64_t kCaptureRelaySpacingSeconds = 15;
// Taken from the API class, so the batches follow its limit if that changes.
constexpr size_t kStatusBatch = ScannerApi::sessionStatusIdLimit;

// Tells whether a list in memory can stand in for the stored one. The cursor has to match too,
// because the next change page is asked for and applied from it.
bool sameVersion(const OfflineManifest &manifest, const LocalDatabase::ManifestVersion &version)
{
    return manifest.manifestHash() == version.manifestHash && manifest.cursor() == version.cursor
           && manifest.revision() == version.revision;
}

bool sameState(const OfflineManifest &a, const OfflineManifest &b)
{
    return a.manifestHash() == b.manifestHash() && a.cursor() == b.cursor() && a.revision() == b.revision();
}

// Gives nullopt for a page that is no object, and for a cursor that is absent or not a string, so
// a malformed page reads as one without a cursor.
std::optional<std::string> pageCursor(const Json &page)
{
    const Json *cursor = page.is_object() ? json::find(page, "cursor") : nullptr;
    return cursor && cursor->is_string() ? std::optional(cursor->get<std::string>()) : std::nullopt;
}

// Rethrows the exception to learn its type and copies a RequestError into holder, since the caught
// object need not outlive the handler. The returned pointer leads into holder, which must live as
// long as the pointer is used. The failure must not be null, as rethrowing a null exception_ptr is
// undefined.
const RequestError *asRequestError(const std::exception_ptr &failure, std::optional<RequestError> &holder)
{
    try {
        std::rethrow_exception(failure);
    } catch (const RequestError &error) {
        holder = error;
    } catch (...) {
    }
    return holder ? &*holder : nullptr;
}

} // namespace

// ---- Download -----------------------------------------------------------------------

QCoro::Task<OfflineManifest> AppController::downloadManifest(EventSummary event)
{
    // The epoch is taken at the call, and the download is judged against it from then on.
    return _tracedManifestDownload(std::move(event), _accountEpoch, true);
}

QCoro::Task<OfflineManifest> AppController::_tracedManifestDownload(EventSummary event, uint64_t epoch,
                                                                    bool foreground)
{
    // The closure is no coroutine itself: it returns the task of _downloadManifestNow, which owns
    // copies of its parameters, so the captures need not outlive the call.
    return traced([this, event = std::move(event), epoch,
                   foreground]() { return _downloadManifestNow(event, epoch, foreground); },
                  "download offline manifest", "offline.manifest.download", Json{{"foreground", foreground}});
}

// Swaps in the new version of an event that is already listed. An unknown id adds nothing, yet
// listeners are still notified.
void AppController::_replaceEvent(EventSummary event)
{
    std::vector<EventSummary> replaced = _events;
    for (EventSummary &entry : replaced) {
        if (entry.eventUuid() == event.eventUuid())
            entry = event;
    }
    _events = std::move(replaced);
    _notify();
}

// ---- Catch-up -------------------------------------------------------------------------

QCoro::Task<void> AppController::catchUpManifest(bool immediate)
{
    // The code below dereferences the coordinator and its session without asking again, so this
    // check has to come first.
    if (!_canKeepSessionCurrent())
        co_return;
    const auto alive = _liveness.watch();
    const uint64_t epoch = _accountEpoch;
    LocalSessionCoordinator *coordinator = _coordinator.get();
    const std::string sessionUuid = coordinator->session()->sessionUuid();

    if (isManifestCatchUpRunning()) {
        // A copy, because the caller that started the run resets the member when the run ends,
        // while others may still be waiting on it.
        const SharedTask<void> running = *_manifestCatchUp;
        // A routine call joins the running one and shares its outcome, exceptions included.
        if (!immediate) {
            co_await running.get();
            co_return;
        }
        // The running catch-up may be sitting in a long poll; cancelling it spares the immediate
        // call that wait.
        if (_manifestCatchUpToken)
            _manifestCatchUpToken->cancel(kImmediateCatchUpReason);
        try {
            co_await running.get();
        } catch (...) {
            // The cancelled run's end is what this call waited for.
        }
        // Account, coordinator and session may all have changed during the wait. The pointers are
        // compared before the old coordinator is dereferenced.
        if (!alive.alive() || _accountEpoch != epoch || !_canKeepSessionCurrent() || _coordinator.get() != coordinator
            || coordinator->session()->sessionUuid() != sessionUuid)
            co_return;
        // Another waiting call may have resumed first and started a run. That run is shared, not
        // cancelled, or two immediate calls would keep ending each other's work.
        if (isManifestCatchUpRunning()) {
            const SharedTask<void> started = *_manifestCatchUp;
            co_await started.get();
            co_return;
        }
    }

    const Timestamp now = _clock.now();
    if (!immediate && _manifestBackoffUntil && now.isBefore(*_manifestBackoffUntil))
        co_return;
    // Routine calls on a station that does not relay are spaced: after a run at second 0, a call
    // at second 7 returns and one at second 10 goes on. A relaying station is not held back here,
    // as its first page is a long poll.
    const bool relays = coordinator->shouldRelayManifest();
    if (!immediate && !relays && _lastManifestCatchUpAt
        && now.isBefore(_lastManifestCatchUpAt->addSeconds(kNonRelayingSpacingSeconds)))
        co_return;

    // Marks this run as the latest. If run 5 has been installed by the time run 4 is cleaned up,
    // the numbers differ and the member keeps run 5.
    const uint64_t runNumber = ++_manifestCatchUpRun;
    const SharedTask<void> run(_runManifestCatchUp(*coordinator->session(), immediate, relays));
    _manifestCatchUp = run;
    std::exception_ptr failure;
    try {
        co_await run.get();
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.alive() && _manifestCatchUpRun == runNumber)
        _manifestCatchUp.reset();
    if (failure)
        std::rethrow_exception(failure);
}

// Downloads and stores the whole list. The flag tells whether the store now holds the downloaded
// version: if it keeps revision 8 over a downloaded 7, the result is 8 with false. Gives nullopt
// when the scope ended, and lets request errors through to the caller.
QCoro::Task<std::optional<std::pair<OfflineManifest, bool>>>
AppController::_fetchFullManifest(std::string eventUuid, CancelToken token, uint64_t epoch)
{
    const auto alive = _liveness.watch();
    OfflineManifest fetched = co_await _api->fetchManifest(eventUuid, token);
    if (!alive.alive() || _accountEpoch != epoch)
        co_return std::nullopt;
    OfflineManifest stored = co_await _database.saveManifest(fetched);
    if (!alive.alive() || _accountEpoch != epoch)
        co_return std::nullopt;
    // The store keeps the stored list when the download is older.
    const bool kept = sameState(stored, fetched);
    co_return std::pair(std::move(stored), kept);
}

// Brings the stored list up to date, by change pages where its cursor allows and by a whole
// download otherwise, then hands the list and its relay proofs to the coordinator. Failures are
// turned into relay state and back-off here instead of being thrown on.
QCoro::Task<void> AppController::_runManifestCatchUp(ScannerSession session, bool immediate, bool relays)
{
    const auto alive = _liveness.watch();
    const uint64_t epoch = _accountEpoch;
    LocalSessionCoordinator *coordinator = _coordinator.get();
    const std::string eventUuid = session.eventUuid();
    // Belongs to this run alone, so an immediate catch-up can cancel it without cancelling the
    // other requests of the account scope.
    const CancelToken token;
    _manifestCatchUpToken = token;
    _lastManifestCatchUpAt = _clock.now();
    std::vector<Json> relayProofs;

    const auto epochMoved = [this, &alive, epoch] { return !alive.alive() || _accountEpoch != epoch; };
    // Reading the store needs the same account, while handing over to the coordinator also needs
    // the same session, hence two checks. Binding to a const reference keeps the temporary
    // optional of the conditional alive.
    const auto sessionMoved = [this, coordinator, &session] {
        const auto &current = _coordinator.get() == coordinator ? coordinator->session() : std::nullopt;
        return !current || current->sessionUuid() != session.sessionUuid();
    };

    std::exception_ptr failure;
    try {
        // The version, not the whole list: the list itself is read only when
        // no copy of the stored one is at hand.
        const std::optional<LocalDatabase::ManifestVersion> version = co_await _database.loadManifestVersion(eventUuid);
        // Without a stored list there is nothing to continue; the first download is left to other
        // callers.
        if (epochMoved() || !version)
            co_return;
        std::optional<OfflineManifest> held;
        if (const auto &current = coordinator->manifest();
            current && current->eventUuid() == eventUuid && sameVersion(*current, *version))
            held = current;

        const bool hostCursorDiffers = relays && coordinator->hostManifestCursorDiffers(version->cursor);
        std::optional<OfflineManifest> manifest;
        bool changed = false;
        // The closure is a coroutine that reaches its captures through the closure object, so it
        // has to be a named local that outlives each await. False means the scope ended.
        const auto fullDownload = [this, &eventUuid, &token, epoch, &manifest,
                                   &changed]() -> QCoro::Task<bool> {
            auto downloaded = co_await _fetchFullManifest(eventUuid, token, epoch);
            if (!downloaded)
                co_return false;
            manifest = std::move(downloaded->first);
            changed = downloaded->second;
            co_return true;
        };

        // Pages need a cursor to start from. A relaying station whose host stands at a different
        // cursor takes the whole list too, with the proofs that belong to it.
        if (!version->cursor || hostCursorDiffers) {
            if (!co_await fullDownload())
                co_return;
            if (changed)
                relayProofs = manifest->relayProofs();
        } else {
            std::string cursor = *version->cursor;
            for (int page = 0; page < kMaxDeltaPages; ++page) {
                // Later pages are requested because has_more was true, so waiting for news makes
                // sense for the first page alone, and an immediate run does not wait at all.
                const bool longPoll = page == 0 && !immediate && relays;
                const Json delta =
                    co_await _api->fetchManifestDelta(eventUuid, token, cursor, longPoll ? kLongPollSeconds : 0);
                if (epochMoved() || sessionMoved())
                    co_return;
                if (const Json *proof = json::find(delta, "relay_proof"); proof && proof->is_object())
                    relayProofs.push_back(*proof);

                if (!held) {
                    held = co_await _database.loadManifest(eventUuid);
                    if (epochMoved())
                        co_return;
                }
                std::optional<OfflineManifest> applied;
                if (held)
                    applied = co_await _database.applyManifestDeltaOnto(*held, delta, cursor);
                if (epochMoved())
                    co_return;
                if (!applied) {
                    // The page does not continue the stored list.
                    if (!relays)
                        co_return;
                    // The proofs gathered so far belong to pages that the whole list replaces.
                    relayProofs.clear();
                    if (!co_await fullDownload())
                        co_return;
                    if (changed)
                        relayProofs = manifest->relayProofs();
                    break;
                }
                held = applied;
                manifest = applied;
                const std::optional<std::string> next = pageCursor(delta);
                // The store ended at a cursor other than the page's, so the list is still handed
                // over, but without proofs and not as a change.
                if (applied->cursor() != next) {
                    relayProofs.clear();
                    changed = false;
                    break;
                }
                changed = true;
                const Json *more = json::find(delta, "has_more");
                if (!more || *more != true)
                    break;
                // Asking again from the same cursor would fetch the same page: a page for c5 that
                // answers c5 with has_more true ends the run here.
                if (!next || *next == cursor)
                    throw FormatError(kCursorDidNotAdvanceMessage);
                cursor = *next;
            }
        }

        if (epochMoved() || !manifest || sessionMoved())
            co_return;
        _manifestFailureCount = 0;
        _manifestBackoffUntil.reset();
        coordinator->setRelayAvailable(_canKeepSessionCurrent() && !token.isCancelled());
        co_await coordinator->applyManifest(*manifest, relayProofs, false, changed);
        if (epochMoved())
            co_return;
        _noteBackendReachable();
        if (relays)
            startDetached(_relayCaptureOutcomes(eventUuid), "relay-capture-outcomes");
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (epochMoved())
        co_return;

    // An error that is not a request error stops relaying and is reported, but sets no back-off.
    std::optional<RequestError> holder;
    const RequestError *request = asRequestError(failure, holder);
    if (!request) {
        coordinator->setRelayAvailable(false);
        _report(failure, "manifest-refresh");
        co_return;
    }
    // A cancelled run leaves the relay state and the failure count alone, since an immediate run
    // may be about to replace it.
    if (request->isCancelled())
        co_return;
    coordinator->setRelayAvailable(false);
    ++_manifestFailureCount;
    // The first failure gives exponent 2 and 4 seconds, followed by 8, 16 and 32; the fifth would
    // give 64 and is held at 60. Clamping the count also keeps the shift small however long the
    // failures go on.
    const int exponent = std::clamp(_manifestFailureCount, 0, kBackoffExponentLimit) + 1;
    _manifestBackoffUntil = _clock.now().addSeconds(std::min<int64_t>(kMaxBackoffSeconds, int64_t(1) << exponent));
    if (request->status() == 409) {
        // The backend no longer knows the cursor: the whole list again.
        try {
            const OfflineManifest fetched = co_await _api->fetchManifest(eventUuid, token);
            if (epochMoved() || sessionMoved())
                co_return;
            co_await coordinator->applyManifest(fetched, fetched.relayProofs(), true, true);
            if (epochMoved() || sessionMoved())
                co_return;
            coordinator->setRelayAvailable(_canKeepSessionCurrent() && !token.isCancelled());
        } catch (...) {
            // The next run tries again after the back-off.
        }
        co_return;
    }
    // An error with a response shows that the backend was reached, so only a request without one
    // is noted as a backend failure.
    if (!request->hasResponse())
        _noteBackendError(failure);
}

// ---- Relayed guest-capture outcomes -------------------------------------------------------

QCoro::Task<void> AppController::_relayCaptureOutcomes(std::string eventUuid)
{
    // One relay at a time, and at least the spacing apart. The start time is stored before the
    // work, so a failed attempt waits as long as a successful one.
    const Timestamp now = _clock.now();
    if (_captureOutcomeRelayRunning || !isAuthenticated() || !_api
        || (_lastCaptureOutcomeRelayAt && now.isBefore(_lastCaptureOutcomeRelayAt->addSeconds(kCaptureRelaySpacingSeconds))))
        co_return;
    const auto alive = _liveness.watch();
    const uint64_t epoch = _accountEpoch;
    const auto moved = [this, &alive, epoch] { return !alive.alive() || _accountEpoch != epoch; };
    _captureOutcomeRelayRunning = true;
    _lastCaptureOutcomeRelayAt = now;
    try {
        const std::vector<Json> captures = co_await _database.loadCapturesNeedingConfirmation(eventUuid);
        // Status is asked per session, so scans are grouped in order of first appearance: (s1, a),
        // (s2, b), (s1, c) become s1 with a and c, then s2 with b. Captures lacking either id are
        // skipped.
        std::vector<std::pair<std::string, std::vector<std::string>>> bySession;
        for (const Json &capture : captures) {
            const auto sessionUuid = json::optString(capture, "session_uuid");
            const auto scanId = json::optString(capture, "client_scan_id");
            if (!sessionUuid || !scanId)
                continue;
            auto found = std::find_if(bySession.begin(), bySession.end(),
                                      [&sessionUuid](const auto &entry) { return entry.first == *sessionUuid; });
            if (found == bySession.end())
                found = bySession.insert(bySession.end(), {*sessionUuid, {}});
            found->second.push_back(*scanId);
        }
        for (const auto &[sessionUuid, scanIds] : bySession) {
            for (size_t from = 0; from < scanIds.size(); from += kStatusBatch) {
                if (moved())
                    break;
                // With a limit of 2, five ids would go out as 2, 2 and 1.
                std::vector<std::string> batch(scanIds.begin() + ptrdiff_t(from),
                                               scanIds.begin() + ptrdiff_t(std::min(scanIds.size(), from + kStatusBatch)));
                const Json status =
                    co_await _api->fetchSessionStatus(_scopeCancelToken, std::move(batch), eventUuid, sessionUuid);
                if (moved())
                    break;
                std::vector<Json> results;
                if (const Json *list = json::find(status, "capture_operation_results"); list && list->is_array()) {
                    for (const Json &result : *list) {
                        if (result.is_object())
                            results.push_back(result);
                    }
                }
                // Stored before they are published, so peers are not told of a result that this
                // station failed to record.
                co_await _database.applyCaptureOperationResults(eventUuid, results);
                if (moved())
                    break;
                co_await _coordinator->publishCaptureOperationResults(std::move(results));
            }
            // The breaks above leave only the inner loop, so the outer one has to ask again.
            if (moved())
                break;
        }
    } catch (...) {
        // A later catch-up relays again.
    }
    // Depends on liveness but not on the account: if an account change left the flag set, later
    // relays would be turned away.
    if (alive.alive())
        _captureOutcomeRelayRunning = false;
}

} // namespace kr
