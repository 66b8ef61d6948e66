// Sync scheduling (requests, retries, the periodic timers, the session sync
// counters) and the sync run of one event: its scanner sessions' owed scans
// in batches, the backend's verdicts applied and relayed, then the event's
// pending guest-capture operations.

#include "controller/app_controller.h"

#include "core/admission_time_contract.h"
#include "core/backend_scan_result.h"
#include "core/error_reporting.h"
#include "core/request_failure.h"
#include "core/scan_upload_record.h"
#include "core/text.h"
#include "core/worker_run.h"

#include <algorithm>
#include <climits>
#include <set>

namespace kr {

namespace {

using namespace std::chrono_literals;

constexpr char kDemoModeMessage[] = "Check-ins are not sent in demo mode.";
constexpr char kSyncInProgressMessage[] = "A sync is already in progress.";
constexpr char kOpenEventMessage[] = "Open this event before sending check-ins.";
constexpr char kAccountChangedMessage[] = "The account changed.";
constexpr char kNoDeviceIdentityMessage[] = "This station has no device identity yet.";
constexpr char kContractUnsupportedClass[] = "admission_time_contract_unsupported";

constexpr size_t kUploadRowLimit = 200;
constexpr int kMaxRoundsPerSession = 50;
constexpr int kMaxRetryExponent = 6;
constexpr std::chrono::seconds kRetryBase{5};
constexpr std::chrono::seconds kRetryCeiling{300};

SyncOutcome refused(const char *message)
{
    return SyncOutcome({.message = std::string(message)});
}

// The run's account scope ended: it stops with kAccountChangedMessage.
struct AccountChanged {};

// Arms `slot` as a one-shot timer. The timer object is kept and re-armed: this
// may run inside its own timeout, where destroying it is not safe.
void armOneShot(std::unique_ptr<ClockTimer> &slot, Clock &clock, QObject *context, std::chrono::milliseconds delay,
                std::function<void()> fire)
{
    if (slot) {
        slot->stop();
        QObject::disconnect(slot.get(), &ClockTimer::timeout, nullptr, nullptr);
    } else {
        slot = clock.createTimer();
    }
    QObject::connect(slot.get(), &ClockTimer::timeout, context, std::move(fire));
    slot->start(delay, true);
}

std::unique_ptr<ClockTimer> periodicTimer(Clock &clock, QObject *context, std::chrono::milliseconds interval,
                                          std::function<void()> tick)
{
    auto timer = clock.createTimer();
    QObject::connect(timer.get(), &ClockTimer::timeout, context, std::move(tick));
    timer->start(interval, false);
    return timer;
}

std::optional<std::string> textOf(const Json &row, const char *key)
{
    const auto it = row.find(key);
    if (it == row.end() || !it->is_string() || it->get_ref<const std::string &>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

// Legacy-committed scans are already synced and only upload for a receipt.
bool isFresh(const Json &row)
{
    const auto it = row.find("sync_status");
    return it == row.end() || *it != "synced";
}

template<typename E>
const E *failureAs(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const E &error) {
        return &error;
    } catch (...) {
        return nullptr;
    }
}

// The reply as the batch keeps it: each result only by its scan, whose row
// holds the outcome itself (server_receipt_json).
Json keptReply(const Json &reply)
{
    if (!reply.is_object())
        return reply;
    Json kept = reply;
    if (const Json *results = json::optArray(reply, "results")) {
        Json ids = Json::array();
        for (const Json &entry : *results)
            if (entry.is_object())
                ids.push_back(Json{{"client_scan_id", entry.value("client_scan_id", Json())}});
        kept["results"] = std::move(ids);
    }
    return kept;
}

// What a batch takes from the backend's reply.
struct ReadReply {
    bool answered = false;  // the reply carries its results
    std::vector<Json> kept; // the results of the batch's own scans
    std::string keptText;   // the reply as the batch keeps it
};

// A reply may be large: it is read, reduced and freed on a worker, so that
// neither its results nor its destruction hold up the main thread.
QCoro::Task<ReadReply> readReply(Json reply, std::set<std::string> expected)
{
    co_return co_await runOnWorkerIf(true, [reply = std::move(reply), expected = std::move(expected)] {
        ReadReply read;
        const Json *results = reply.is_object() ? json::optArray(reply, "results") : nullptr;
        read.answered = results != nullptr;
        if (results) {
            for (const Json &entry : *results) {
                if (entry.is_object())
                    if (const auto id = textOf(entry, "client_scan_id"); id && expected.count(*id))
                        read.kept.push_back(entry);
            }
        }
        read.keptText = json::dump(keptReply(reply));
        return read;
    });
}

} // namespace

// ---- Requesting a sync ---------------------------------------------------------------

bool AppController::_canKeepSessionCurrent() const
{
    return !_demoMode && _api && isAuthenticated() && _coordinator && _coordinator->session();
}

bool AppController::isSyncRequested() const
{
    return _syncDebounceTimer && _syncDebounceTimer->isActive();
}

void AppController::scheduleSync(std::string reason, std::chrono::milliseconds debounce)
{
    if (!isAuthenticated())
        return;
    std::optional<std::string> eventUuid;
    if (_coordinator && _coordinator->session())
        eventUuid = _coordinator->session()->eventUuid();
    // A steady stream of requests still gets its sync: a burst waits at most
    // kSyncDebounceMaxWait after its first request.
    const auto now = _clock.monotonic();
    if (!_syncDebounceTimer || !_syncDebounceTimer->isActive() || !_syncBurstStartedAt)
        _syncBurstStartedAt = now;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - *_syncBurstStartedAt);
    const auto delay = std::clamp(debounce, 0ms, std::max(0ms, std::chrono::milliseconds(kSyncDebounceMaxWait) - waited));
    _syncDebounceDueAt = now + delay;
    armOneShot(_syncDebounceTimer, _clock, this, delay,
               [this, eventUuid = std::move(eventUuid), reason = std::move(reason)] {
                   _syncBurstStartedAt.reset();
                   startDetached(_runRequestedSync(eventUuid, reason), "run-requested-sync");
               });
}

void AppController::_scheduleSyncRetry(std::string reason)
{
    const int n = std::clamp(_syncRetryAttempt, 0, kMaxRetryExponent);
    if (_syncRetryAttempt < INT_MAX)
        ++_syncRetryAttempt;
    // A wait the backend asked for counts, within the same ceiling.
    const std::chrono::seconds asked = std::exchange(_syncRetryAfter, std::nullopt).value_or(kRetryBase);
    const std::chrono::milliseconds base =
        std::clamp<std::chrono::seconds>(std::max(kRetryBase * (1 << n), asked), kRetryBase, kRetryCeiling);
    // The microseconds within the current millisecond, as milliseconds: stations
    // that failed together do not retry in lockstep.
    const int64_t micros = _clock.now().microsSinceEpoch();
    const std::chrono::milliseconds jitter((micros % 1000 + 1000) % 1000);
    _syncRetryDueAt = _clock.monotonic() + base + jitter;
    armOneShot(_syncRetryTimer, _clock, this, base + jitter,
               [this, reason = std::move(reason)] { scheduleSync("retry-after-" + reason, 0ms); });
}

std::optional<std::chrono::milliseconds> AppController::syncRetryIn() const
{
    if (!_syncRetryTimer || !_syncRetryTimer->isActive())
        return std::nullopt;
    return std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(_syncRetryDueAt - _clock.monotonic()));
}

std::optional<std::chrono::milliseconds> AppController::nextSyncIn() const
{
    std::optional<std::chrono::milliseconds> next = syncRetryIn();
    if (isSyncRequested()) {
        const auto requested =
            std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(_syncDebounceDueAt - _clock.monotonic()));
        next = next ? std::min(*next, requested) : requested;
    }
    return next;
}

QCoro::Task<void> AppController::_runRequestedSync(std::optional<std::string> eventUuid, std::string reason)
{
    const auto alive = _liveness.watch();
    const uint64_t epoch = _accountEpoch;
    bool needsRetry = false;
    try {
        const std::vector<ScannerSession> pending = co_await _database.loadSessionsWithPendingSync();
        alive.ensureAlive();
        std::vector<std::string> events;
        const auto add = [&events](const std::string &id) {
            if (std::find(events.begin(), events.end(), id) == events.end())
                events.push_back(id);
        };
        if (eventUuid)
            add(*eventUuid);
        for (const ScannerSession &session : pending)
            add(session.eventUuid());
        for (const std::string &event : events) {
            // A scope change stops the walk and leaves the retry state to the new scope.
            if (_accountEpoch != epoch || !isAuthenticated())
                co_return;
            const bool retry = co_await _syncEventForRequest(event, reason);
            if (!alive.alive())
                co_return;
            needsRetry = needsRetry || retry;
        }
    } catch (...) {
        const auto failure = std::current_exception();
        if (!alive.alive())
            co_return;
        if (_accountEpoch == epoch) {
            _report(failure, "read-pending-sessions");
            needsRetry = true;
        }
    }
    if (_accountEpoch != epoch || !isAuthenticated())
        co_return;
    if (needsRetry) {
        _scheduleSyncRetry(reason);
    } else {
        if (_syncRetryTimer)
            _syncRetryTimer->stop();
        _syncRetryAttempt = 0;
        _syncRetryAfter.reset();
    }
    // Each run left the counts of its own event: the screens show the current session's.
    co_await _recountCurrentSession();
    if (alive.alive())
        _notify();
}

QCoro::Task<bool> AppController::_syncEventForRequest(std::string eventUuid, std::string reason)
{
    const auto alive = _liveness.watch();
    std::exception_ptr failure;
    try {
        const SyncOutcome outcome = co_await _tracedSync(eventUuid);
        if (!alive.alive())
            co_return false;
        _notify();
        co_return outcome.pending() > 0 || outcome.pendingReceipts() > 0 || outcome.message().has_value();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive.alive())
        co_return false;
    reportHandledError(failure, {}, "run-requested-sync", Json{{"sync", {{"reason", reason}}}});
    _notify();
    co_return true;
}

QCoro::Task<SyncOutcome> AppController::_tracedSync(std::string eventUuid)
{
    co_return co_await traced([this, eventUuid] { return _synchronizeEvent(eventUuid); }, "synchronize offline scans",
                              "offline.sync");
}

QCoro::Task<SyncOutcome> AppController::syncEvent(EventSummary event)
{
    const auto alive = _liveness.watch();
    const SyncOutcome outcome = co_await _tracedSync(event.eventUuid());
    alive.ensureAlive();
    const auto &session = _coordinator ? _coordinator->session() : std::nullopt;
    if (session && session->eventUuid() != event.eventUuid()) {
        co_await _recountCurrentSession();
        alive.ensureAlive();
    }
    _notify();
    co_return outcome;
}

// ---- Timers --------------------------------------------------------------------------

void AppController::_startSyncTimers()
{
    _startManifestTicker();
    scheduleSync("account-ready", 0ms);
    _fallbackSyncTimer = periodicTimer(_clock, this, kFallbackSyncInterval, [this] {
        // An armed retry owns the next attempt.
        if (!_syncRetryTimer || !_syncRetryTimer->isActive())
            scheduleSync("periodic-fallback", 0ms);
    });
}

void AppController::_startManifestTicker()
{
    _manifestTicker = periodicTimer(_clock, this, kManifestTickInterval, [this] {
        const bool catchUpRunning = _manifestCatchUp && !_manifestCatchUp->isDone();
        if (_canKeepSessionCurrent() && !catchUpRunning)
            startDetached(catchUpManifest(false), "manifest-refresh");
    });
}

// ---- Session sync counters ---------------------------------------------------------

QCoro::Task<void> AppController::_refreshSessionSyncState(ScannerSession session)
{
    const auto alive = _liveness.watch();
    const uint64_t epoch = _accountEpoch;
    const LocalSessionCoordinator *coordinator = _coordinator.get();
    const auto sessionIdOf = [](const LocalSessionCoordinator *c) -> std::optional<std::string> {
        if (!c || !c->session())
            return std::nullopt;
        return c->session()->sessionUuid();
    };
    const std::optional<std::string> currentId = sessionIdOf(coordinator);
    const auto isCurrent = [&] {
        return alive.alive() && _accountEpoch == epoch && _coordinator.get() == coordinator
               && sessionIdOf(coordinator) == currentId;
    };
    const int64_t pending = co_await _database.countPendingBackendWork(session.eventUuid());
    if (!isCurrent())
        co_return;
    const std::optional<Timestamp> acknowledged =
        co_await _database.loadLastAcknowledgedSyncAt(session.eventUuid(), session.sessionUuid());
    if (!isCurrent())
        co_return;
    const int64_t undelivered = co_await _database.countUndeliveredScans(session.eventUuid());
    if (!isCurrent())
        co_return;
    _pendingUploadCount = pending;
    _lastAcknowledgedUploadAt = acknowledged;
    _undeliveredScanCount = undelivered;
}

QCoro::Task<void> AppController::_recountCurrentSession()
{
    if (!_coordinator || !_coordinator->session())
        co_return;
    const auto alive = _liveness.watch();
    try {
        co_await _refreshSessionSyncState(*_coordinator->session());
    } catch (...) {
        if (alive.alive())
            _report(std::current_exception(), "refresh-session-sync-state");
    }
}

QCoro::Task<int64_t> AppController::refreshPendingScanCount()
{
    if (_coordinator && _coordinator->session()) {
        const auto alive = _liveness.watch();
        co_await _refreshSessionSyncState(*_coordinator->session());
        alive.ensureAlive();
        _notify();
    }
    co_return _undeliveredScanCount;
}

bool AppController::canUploadScans() const
{
    if (!_coordinator || !_coordinator->session())
        return false;
    if (isAuthenticated())
        return true;
    const std::vector<RosterEntry> roster = _coordinator->roster();
    return std::any_of(roster.begin(), roster.end(), [](const RosterEntry &entry) {
        return entry.scannerUserId() && !text::trimmed(*entry.scannerUserId()).empty();
    });
}

// ---- The sync run --------------------------------------------------------------------

// One run of one event. Its steps re-check the account-scope epoch after the
// waits that matter and end with kAccountChangedMessage when it moved; the
// object lives in the frame of _synchronizeEvent, which awaits every step.
class AppController::SyncRun {
public:
    SyncRun(AppController &controller, std::string eventUuid, std::optional<ScannerSession> coordinatorSession)
        : _c(controller), _alive(controller._liveness.watch()), _eventUuid(std::move(eventUuid)),
          _epoch(controller._accountEpoch), _token(controller._scopeCancelToken),
          _coordinatorSession(std::move(coordinatorSession))
    {
    }

    QCoro::Task<SyncOutcome> perform();

private:
    struct BatchEnd {
        bool sessionOpened = false;
        bool stop = false;
    };

    QCoro::Task<void> uploadSessions();
    QCoro::Task<void> uploadSession(ScannerSession session);
    QCoro::Task<BatchEnd> uploadBatch(ScannerSession session, AdmissionTimeContractGroup group, bool sessionOpened);
    QCoro::Task<void> runCaptureOperations();
    QCoro::Task<SyncOutcome> finish();
    QCoro::Task<SyncOutcome> recoverFrom(std::exception_ptr failure);

    // The rows that can be sent. A row that cannot is set aside with its
    // error, counted as failed and reported once; the others still go.
    std::vector<Json> sendableRows(std::vector<Json> rows);
    void countBatch(const std::vector<Json> &rows, const std::vector<Json> &kept, const std::set<std::string> &applied);
    // Whether the run meets a failure of this kind (type, request failure
    // kind and status) for the first time: each is reported once per run.
    bool firstOfItsKind(const std::exception_ptr &failure)
    {
        std::string kind = errorTypeName(failure);
        if (const RequestError *request = failureAs<RequestError>(failure))
            kind += std::string(" ") + requestFailureKindName(request->kind()) + " "
                    + (request->status() ? std::to_string(*request->status()) : std::string("-"));
        return _reportedKinds.insert(kind).second;
    }
    void checkEpoch() const
    {
        _alive.ensureAlive();
        if (!_c._isEpochCurrent(_epoch))
            throw AccountChanged{};
    }
    SyncOutcome outcomeWith(int64_t pending, int64_t pendingReceipts, int64_t awaitingHost) const
    {
        return SyncOutcome({.uploaded = _uploaded,
                            .alreadyAccepted = _alreadyAccepted,
                            .conflicted = _conflicted,
                            .pending = pending,
                            .failed = _failed,
                            .pendingReceipts = pendingReceipts,
                            .awaitingHost = awaitingHost});
    }
    void afterCounts(int64_t pending, int64_t undelivered)
    {
        _c._pendingUploadCount = pending;
        _c._undeliveredScanCount = undelivered;
        startDetached(_c._backgroundProtection.updatePendingCount(undelivered), "update-background-protection");
        startDetached(_c._scheduleBackgroundUploads(), "schedule-ios-background-upload");
    }

    AppController &_c;
    const LivenessGuard::Watch _alive;
    const std::string _eventUuid;
    const uint64_t _epoch;
    const CancelToken _token;
    const std::optional<ScannerSession> _coordinatorSession;
    int64_t _uploaded = 0;
    int64_t _alreadyAccepted = 0;
    int64_t _conflicted = 0;
    int64_t _failed = 0;
    bool _networkAttempted = false;
    bool _batchFailed = false;
    // The backend answered a batch with a refusal or an unreadable reply.
    bool _refused = false;
    // A batch got no answer at all.
    bool _unanswered = false;
    std::set<std::string> _setAside;
    std::set<std::string> _reportedKinds;
    // A failed batch whose own "failed" mark did not go through.
    std::optional<std::string> _batchBeingMarkedFailed;
};

QCoro::Task<SyncOutcome> AppController::_synchronizeEvent(std::string eventUuid)
{
    if (_demoMode || !_api)
        co_return refused(kDemoModeMessage);
    if (_isSyncRunning) {
        _isSyncQueued = true;
        co_return refused(kSyncInProgressMessage);
    }
    std::optional<ScannerSession> coordinatorSession;
    if (_coordinator)
        coordinatorSession = _coordinator->session();
    if (!isAuthenticated())
        co_return refused(kOpenEventMessage);

    const auto alive = _liveness.watch();
    SyncRun run(*this, std::move(eventUuid), std::move(coordinatorSession));
    _isSyncRunning = true;
    std::optional<SyncOutcome> outcome;
    std::exception_ptr unexpected;
    try {
        outcome = co_await run.perform();
    } catch (...) {
        unexpected = std::current_exception();
    }
    if (alive.alive()) {
        _isSyncRunning = false;
        if (_isSyncQueued) {
            _isSyncQueued = false;
            scheduleSync("queued-during-drain");
        }
    }
    if (unexpected)
        std::rethrow_exception(unexpected);
    co_return *outcome;
}

QCoro::Task<SyncOutcome> AppController::SyncRun::perform()
{
    std::exception_ptr failure;
    try {
        co_await uploadSessions();
        co_await runCaptureOperations();
        co_return co_await finish();
    } catch (const AccountChanged &) {
        co_return refused(kAccountChangedMessage);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!_alive.alive())
        std::rethrow_exception(failure);
    if (!_c._isEpochCurrent(_epoch))
        co_return refused(kAccountChangedMessage);
    co_return co_await recoverFrom(failure);
}

QCoro::Task<void> AppController::SyncRun::uploadSessions()
{
    const std::vector<ScannerSession> pending = co_await _c._database.loadSessionsWithPendingSync();
    checkEpoch();
    std::vector<ScannerSession> sessions;
    const auto indexOf = [&sessions](const std::string &id) {
        return std::find_if(sessions.begin(), sessions.end(),
                            [&id](const ScannerSession &s) { return s.sessionUuid() == id; });
    };
    for (const ScannerSession &session : pending) {
        if (session.eventUuid() == _eventUuid && indexOf(session.sessionUuid()) == sessions.end())
            sessions.push_back(session);
    }
    if (_coordinatorSession && _coordinatorSession->eventUuid() == _eventUuid) {
        if (const auto stored = indexOf(_coordinatorSession->sessionUuid()); stored != sessions.end())
            *stored = *_coordinatorSession;
        else
            sessions.push_back(*_coordinatorSession);
    }
    for (const ScannerSession &session : sessions)
        co_await uploadSession(session);
}

QCoro::Task<void> AppController::SyncRun::uploadSession(ScannerSession session)
{
    bool sessionOpened = false;
    for (int round = 0; round < kMaxRoundsPerSession; ++round) {
        SqlRows rows = co_await _c._database.loadPendingUploadScans(_eventUuid, session.sessionUuid());
        checkEpoch();
        if (rows.empty())
            co_return;
        const size_t loaded = rows.size();
        const std::vector<Json> sendable = sendableRows(std::move(rows));
        // A load of nothing but rows set aside would come back the same next round.
        bool stop = sendable.empty();
        for (AdmissionTimeContractGroup &group : groupByAdmissionTimeContract(sendable)) {
            const BatchEnd end = co_await uploadBatch(session, std::move(group), sessionOpened);
            sessionOpened = end.sessionOpened;
            stop = stop || end.stop;
        }
        if (stop || loaded < kUploadRowLimit)
            co_return;
    }
}

std::vector<Json> AppController::SyncRun::sendableRows(std::vector<Json> rows)
{
    const std::string deviceId = _c._deviceIdentity ? _c._deviceIdentity->deviceId() : std::string();
    std::vector<Json> sendable;
    sendable.reserve(rows.size());
    for (Json &row : rows) {
        try {
            (void)toUploadScan(row, deviceId);
            admissionTimeContractVersion(row);
            sendable.push_back(std::move(row));
            continue;
        } catch (...) {
            const auto failure = std::current_exception();
            const std::string id = textOf(row, "client_scan_id").value_or(std::string());
            // A later round of the run meets it again: it counts once.
            if (_setAside.insert(id).second && isFresh(row))
                ++_failed;
            if (_c._setAsideScans.insert(id + '\n' + kr::errorMessage(failure)).second)
                reportHandledError(failure, {}, "sync-scan-record",
                                   Json{{"event_uuid", _eventUuid}, {"client_scan_id", id}});
        }
    }
    return sendable;
}

QCoro::Task<AppController::SyncRun::BatchEnd> AppController::SyncRun::uploadBatch(ScannerSession session,
                                                                                 AdmissionTimeContractGroup group,
                                                                                 bool sessionOpened)
{
    BatchEnd end{.sessionOpened = sessionOpened};
    std::vector<std::string> scanIds;
    for (const Json &row : group.commands) {
        if (auto id = textOf(row, "client_scan_id"))
            scanIds.push_back(std::move(*id));
    }
    std::optional<std::string> batchId;
    std::exception_ptr failure;
    try {
        if (!_c._deviceIdentity)
            throw StateError(kNoDeviceIdentityMessage);
        const std::string deviceId = _c._deviceIdentity->deviceId();
        batchId = co_await _c._database.createSyncBatch(scanIds, deviceId, _eventUuid, session.sessionUuid());
        _alive.ensureAlive();
        co_await _c._database.markUploadAttempt(scanIds);
        _alive.ensureAlive();
        co_await _c._database.updateSyncBatch(*batchId, "uploading");
        _alive.ensureAlive();
        _networkAttempted = true;
        if (!end.sessionOpened) {
            co_await _c._api->openOfflineSession(deviceId, _eventUuid, session.manifestHash(), session.sessionUuid(),
                                                 _token);
            checkEpoch();
            end.sessionOpened = true;
        }
        std::vector<Json> records;
        records.reserve(group.commands.size());
        for (const Json &row : group.commands)
            records.push_back(toUploadScan(row, deviceId));
        Json reply = co_await _c._api->uploadScans({.contractVersion = group.version,
                                                          .cancelToken = _token,
                                                          .deviceId = deviceId,
                                                          .eventUuid = _eventUuid,
                                                          .leaderTerm = session.leaderTerm(),
                                                          .manifestHash = session.manifestHash(),
                                                          .scans = std::move(records),
                                                          .sessionUuid = session.sessionUuid()});
        checkEpoch();

        const std::set<std::string> expected(scanIds.begin(), scanIds.end());
        ReadReply read = co_await readReply(std::move(reply), expected);
        checkEpoch();
        const std::vector<Json> &kept = read.kept;
        const std::set<std::string> applied = co_await _c._database.applyServerOutcomes(kept, session.sessionUuid(), expected);
        checkEpoch();
        countBatch(group.commands, kept, applied);
        const auto &current = _c._coordinator ? _c._coordinator->session() : std::nullopt;
        if (current && current->sessionUuid() == session.sessionUuid()) {
            std::vector<Json> settled;
            for (const Json &entry : kept) {
                if (applied.count(entry.at("client_scan_id").get<std::string>()))
                    settled.push_back(entry);
            }
            co_await _c._coordinator->publishServerOutcomes(std::move(settled));
            _alive.ensureAlive();
        }
        const bool complete = applied.size() == expected.size();
        // A reply that settles fewer scans than it was sent (no results, an
        // empty list, results that cannot be read) refused the others.
        if (!read.answered || !complete)
            _refused = true;
        co_await _c._database.updateSyncBatch(*batchId, complete ? "acknowledged" : "failed",
                                              std::move(read.keptText));
        _alive.ensureAlive();
        end.stop = !complete;
        co_return end;
    } catch (const AccountChanged &) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }

    if (!_alive.alive())
        std::rethrow_exception(failure);
    if (!_c._isEpochCurrent(_epoch))
        throw AccountChanged{};
    _c._noteBackendError(failure);
    const RequestError *request = failureAs<RequestError>(failure);
    if (const auto wait = request ? retryAfterOf(*request) : std::nullopt)
        _c._syncRetryAfter = std::max(_c._syncRetryAfter.value_or(std::chrono::seconds(0)), *wait);
    if (!request || request->hasResponse())
        _refused = true;
    else if (request->kind() != RequestFailureKind::cancel)
        _unanswered = true;
    const bool contractRejection =
        failureAs<AdmissionTimeBackendUnavailable>(failure)
        || (request && isAdmissionTimeContractRejection(request->status(), request->body(), group.version));
    if (batchId) {
        _batchBeingMarkedFailed = batchId;
        co_await _c._database.updateSyncBatch(*batchId, "failed", std::nullopt,
                                              contractRejection ? std::string(kContractUnsupportedClass)
                                                                : errorTypeName(failure));
        _alive.ensureAlive();
        _batchBeingMarkedFailed.reset();
    }
    if (!contractRejection && firstOfItsKind(failure))
        reportHandledError(failure, {}, "sync-contract-group",
                           Json{{"event_uuid", _eventUuid}, {"session_uuid", session.sessionUuid()},
                                {"admission_time_contract_version", group.version}});
    _batchFailed = true;
    end.stop = true;
    co_return end;
}

void AppController::SyncRun::countBatch(const std::vector<Json> &rows, const std::vector<Json> &kept,
                                        const std::set<std::string> &applied)
{
    std::set<std::string> fresh;
    for (const Json &row : rows) {
        if (const auto id = textOf(row, "client_scan_id"); id && isFresh(row))
            fresh.insert(*id);
    }
    for (const Json &entry : kept) {
        const std::string id = entry.at("client_scan_id").get<std::string>();
        if (!applied.count(id) || !fresh.count(id))
            continue;
        const BackendScanResult result = BackendScanResult::fromJson(entry);
        if (!result.durable() || result.retryable())
            continue;
        const std::string disposition = result.disposition().value_or(std::string());
        if (disposition == "admission" && result.status() == "accepted")
            ++_uploaded;
        if (result.status() == "already_checked_in")
            ++_alreadyAccepted;
        if (disposition == "rejected" || disposition == "pending_capture")
            ++_conflicted;
    }
    _failed += int64_t(std::count_if(fresh.begin(), fresh.end(), [&applied](const std::string &id) {
        return !applied.count(id);
    }));
}

QCoro::Task<void> AppController::SyncRun::runCaptureOperations()
{
    checkEpoch();
    const std::vector<Json> operations = co_await _c._database.loadPendingCaptureOperations(_eventUuid);
    checkEpoch();
    for (const Json &operation : operations) {
        checkEpoch();
        try {
            const Json result = co_await _c._captureOperation(operation);
            checkEpoch();
            co_await _c._database.applyCaptureOperationResults(_eventUuid, {result});
            _alive.ensureAlive();
            if (_c._coordinator) {
                co_await _c._coordinator->publishCaptureOperationResults({result});
                checkEpoch();
            }
        } catch (const AccountChanged &) {
            throw;
        } catch (...) {
            // The operation stays pending for a later run.
            if (!_alive.alive())
                throw;
            if (!_c._isEpochCurrent(_epoch))
                throw AccountChanged{};
        }
    }
}

QCoro::Task<SyncOutcome> AppController::SyncRun::finish()
{
    checkEpoch();
    _c._errorMessage.reset();
    if (_networkAttempted) {
        _c._uploadsRefused = _refused;
        _c._uploadsUnanswered = _unanswered && !_refused;
    }
    if (_networkAttempted && !_batchFailed)
        _c._noteBackendReachable();
    const int64_t pending = co_await _c._database.countPendingBackendWork(_eventUuid);
    checkEpoch();
    const int64_t receipts = co_await _c._database.countLegacyScansAwaitingReceipt(_eventUuid);
    checkEpoch();
    const int64_t undelivered = co_await _c._database.countUndeliveredScans(_eventUuid);
    checkEpoch();
    const int64_t awaitingHost = co_await _c._database.countScansAwaitingHost(_eventUuid);
    checkEpoch();
    // The last direct upload is what the backend acknowledged, not when it was asked.
    const auto &current = _c._coordinator ? _c._coordinator->session() : std::nullopt;
    if (_networkAttempted && current && current->eventUuid() == _eventUuid) {
        const std::string sessionUuid = current->sessionUuid();
        const std::optional<Timestamp> acknowledged =
            co_await _c._database.loadLastAcknowledgedSyncAt(_eventUuid, sessionUuid);
        checkEpoch();
        const auto &now = _c._coordinator ? _c._coordinator->session() : std::nullopt;
        if (now && now->sessionUuid() == sessionUuid)
            _c._lastAcknowledgedUploadAt = acknowledged;
    }
    afterCounts(pending, undelivered);
    const SyncOutcome outcome = outcomeWith(pending, receipts, awaitingHost);
    addActionBreadcrumb("sync.completed", Json{{"uploaded", outcome.uploaded()},
                                               {"already_accepted", outcome.alreadyAccepted()},
                                               {"conflicted", outcome.conflicted()},
                                               {"pending", outcome.pending()},
                                               {"failed", outcome.failed()},
                                               {"network_attempted", _networkAttempted}});
    co_return outcome;
}

QCoro::Task<SyncOutcome> AppController::SyncRun::recoverFrom(std::exception_ptr failure)
{
    Json context{{"event_uuid", _eventUuid}};
    if (_coordinatorSession) {
        context["session_uuid"] = _coordinatorSession->sessionUuid();
        context["leader_term"] = _coordinatorSession->leaderTerm();
    }
    reportHandledError(failure, {}, "sync-session", context);
    _c._noteBackendError(failure);
    if (_networkAttempted) {
        _c._uploadsRefused = _refused;
        _c._uploadsUnanswered = _unanswered && !_refused;
    }
    if (_batchBeingMarkedFailed) {
        try {
            co_await _c._database.updateSyncBatch(*_batchBeingMarkedFailed, "failed", std::nullopt,
                                                  errorTypeName(failure));
        } catch (...) {
            if (_alive.alive())
                _c._report(std::current_exception(), "mark-failed-sync-batch");
        }
        _alive.ensureAlive();
    }
    int64_t pending = std::max<int64_t>(_c._pendingUploadCount, 1);
    int64_t undelivered = std::max(_c._undeliveredScanCount, pending);
    int64_t receipts = 1;
    int64_t awaitingHost = 0;
    try {
        pending = co_await _c._database.countPendingBackendWork(_eventUuid);
        _alive.ensureAlive();
        receipts = co_await _c._database.countLegacyScansAwaitingReceipt(_eventUuid);
        _alive.ensureAlive();
        undelivered = co_await _c._database.countUndeliveredScans(_eventUuid);
        _alive.ensureAlive();
        awaitingHost = co_await _c._database.countScansAwaitingHost(_eventUuid);
    } catch (...) {
        if (_alive.alive() && _c._isEpochCurrent(_epoch))
            _c._report(std::current_exception(), "read-sync-state-after-failure");
    }
    _alive.ensureAlive();
    if (!_c._isEpochCurrent(_epoch))
        co_return refused(kAccountChangedMessage);
    afterCounts(pending, undelivered);
    const SyncOutcome outcome = outcomeWith(pending, receipts, awaitingHost);
    addActionBreadcrumb("sync.failed",
                        Json{{"uploaded", outcome.uploaded()}, {"pending", outcome.pending()}, {"failed", outcome.failed()}});
    co_return outcome;
}

} // namespace kr
