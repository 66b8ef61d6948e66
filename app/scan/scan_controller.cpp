// The scan controller's state: construction and disposal, the change
// notifier with its receipt poll, the manifest index, the card list and the
// operations the deck calls on it, and the attendance counters.

#include "scan/scan_controller.h"

#include "core/error_reporting.h"
#include "core/worker_run.h"

#include <QDebug>

#include <algorithm>

namespace kr {

namespace {

constexpr const char *kNotSavedYet = "Scan feedback has not been saved yet.";

// Runs `work` only while the controller exists; the work is a member
// coroutine, so it must not start on a gone object.
QCoro::Task<void> whileAlive(LivenessGuard::Watch watch, std::function<QCoro::Task<void>()> work)
{
    if (!watch.alive())
        co_return;
    // The watch and the closure are parameters taken by value, so they live in the coroutine frame
    // for as long as the work is suspended.
    co_await work();
}

} // namespace

// ---- ManifestIndex --------------------------------------------------------------

ManifestIndex::ManifestIndex(OfflineManifest manifest)
    : _tickets(std::move(manifest), TicketTable::payloadHashOf),
      _filter(BloomFilter::sized(int64_t(_tickets.tickets().size()))), _filterSizedFor(_tickets.tickets().size()),
      _filterValues(_tickets.tickets().size())
{
    // Reads the hashes from the table, because the manifest has been moved into it by now.
    for (const auto &ticket : _tickets.tickets())
        _filter.add(ticket.qrPayloadHash());
}

ManifestIndex::ManifestIndex(TicketTable tickets, BloomFilter filter, size_t filterSizedFor, size_t filterValues)
    : _tickets(std::move(tickets)), _filter(std::move(filter)), _filterSizedFor(filterSizedFor),
      _filterValues(filterValues)
{
}

// Delegates to the value a lambda returns, which is either a full build of `next` or the previous
// table and filter carried forward with the edit applied.
ManifestIndex::ManifestIndex(const ManifestIndex &previous, OfflineManifest next)
    : ManifestIndex([&] {
          const auto edit = ticketListEdit(previous._tickets, next.tickets());
          // Without an edit, or once the filter would hold more than 5/4 of the values it was
          // sized for, everything is built anew. Sized for 1000, a total of 1250 still passes
          // (5000 > 5000 is false) and 1251 rebuilds. A filter sized for 0 is rebuilt as soon as
          // one ticket is added.
          if (!edit || (previous._filterValues + edit->added.size()) * 4 > previous._filterSizedFor * 5)
              return ManifestIndex(std::move(next));
          ManifestIndex index(previous._tickets.updatedTo(std::move(next), edit), previous._filter,
                              previous._filterSizedFor, previous._filterValues + edit->added.size());
          // The positions refer to the new list, so the hashes come from the updated table and not
          // from the previous one.
          for (const uint32_t position : edit->added)
              index._filter.add(index._tickets.tickets()[position].qrPayloadHash());
          return index;
      }())
{
}

QCoro::Task<std::shared_ptr<const ManifestIndex>> ManifestIndex::build(OfflineManifest manifest,
                                                                       std::shared_ptr<const ManifestIndex> previous)
{
    // Decided before the manifest moves into the closure below, after which its ticket count could
    // no longer be read here.
    const bool heavy = manifest.tickets().size() >= TicketTable::workerBuildFrom;
    auto make = [manifest = std::move(manifest), previous = std::move(previous), heavy]() mutable {
        auto built = previous ? std::make_unique<ManifestIndex>(*previous, std::move(manifest))
                              : std::make_unique<ManifestIndex>(std::move(manifest));
        return heavy ? sharedFreedOnWorker(std::move(built)) : std::shared_ptr<const ManifestIndex>(std::move(built));
    };
    co_return co_await runOnWorkerIf(heavy, std::move(make));
}

// ---- Construction and disposal ---------------------------------------------------

ScanController::ScanController(Dependencies d, QObject *parent)
    : QObject(parent), _catchUpManifest(std::move(d.catchUpManifest)), _database(d.database),
      _device(std::move(d.device)), _isScopeCurrent(std::move(d.isScopeCurrent)),
      _captureOperation(std::move(d.captureOperation)), _account(std::move(d.account)),
      _session(std::move(d.session)), _coordinator(&d.coordinator), _clock(d.clock),
      _index(d.index ? std::move(d.index) : std::make_shared<const ManifestIndex>(std::move(d.manifest))),
      _attendanceRuns([this, watch = _liveness.watch()] { return whileAlive(watch, [this] { return _loadAttendance(); }); }),
      _outcomeRuns([this, watch = _liveness.watch()] { return whileAlive(watch, [this] { return _refreshFromStore(); }); })
{
    _inboundSubscription = connect(&d.coordinator, &LocalSessionCoordinator::inboundScans, this,
                                   [this](const ScanResultCardModel &card) { _onInboundScan(card); });
    _manifestSubscription =
        d.manifestUpdates.subscribe(this, [this](const OfflineManifest &manifest) { updateManifest(manifest); });
    _outcomeSubscription = d.serverOutcomes.subscribe(this, [this](const std::vector<Json> &) {
        startDetached(refreshServerOutcomes(false), "refresh-server-scan-outcomes");
    });
    _storageSubscription = connect(&_database.storageHealth(), &StorageHealth::changed, this, [this] {
        if (!_database.storageHealth().failure())
            _storageFailureReported = false;
        // Failure and recovery both send a notice, because storageFailure() is read straight from
        // the store and keeps no copy here that could show a change.
        _notify();
    });
    // Nothing waits for this load, so the counters hold their defaults until it finishes.
    _startAttendanceRefresh();
}

std::shared_ptr<ScanController> ScanController::create(Dependencies dependencies)
{
    // The deleter disposes at once but leaves the deletion to the event loop, so the last owner
    // can let go even from inside a listener without freeing the object under the running call.
    // The destructor's own dispose() then finds the work done.
    return std::shared_ptr<ScanController>(new ScanController(std::move(dependencies)), [](ScanController *controller) {
        controller->dispose();
        controller->deleteLater();
    });
}

ScanController::~ScanController()
{
    dispose();
}

void ScanController::dispose()
{
    if (_disposed)
        return;
    // Set before the teardown, so that a nested dispose() returns at once and _notify() stays
    // silent from here on.
    _disposed = true;
    _stopReceiptPoll();
    for (auto *subscription :
         {&_inboundSubscription, &_manifestSubscription, &_outcomeSubscription, &_storageSubscription})
        QObject::disconnect(std::exchange(*subscription, {}));
    _listeners.clear();
}

bool ScanController::_isActive() const
{
    // A controller made without a scope check counts as active here, whereas isScopeCurrent()
    // answers false for it.
    return !_disposed && (!_isScopeCurrent || _isScopeCurrent());
}

// ---- Change notifier ---------------------------------------------------------------

ScanController::ListenerId ScanController::addListener(Listener listener)
{
    // Ids start at 1, so 0 marks a refused registration and matches no listener when it is passed
    // to removeListener.
    if (_disposed)
        return 0;
    const ListenerId id = _nextListenerId++;
    _listeners.emplace(id, std::move(listener));
    // The timer pointer doubles as the running flag: the first listener starts the poll, later
    // ones find it set, and _stopReceiptPoll empties it so that the next listener starts a fresh
    // timer.
    if (!_receiptTimer)
        _startReceiptPoll();
    return id;
}

void ScanController::removeListener(ListenerId id)
{
    _listeners.erase(id);
    if (_listeners.empty())
        _stopReceiptPoll();
}

void ScanController::_startReceiptPoll()
{
    _receiptTimer = _clock.createTimer();
    connect(_receiptTimer.get(), &ClockTimer::timeout, this, [this] { _pollReceiptChanges(); });
    _receiptTimer->start(receiptPollInterval, false);
}

void ScanController::_stopReceiptPoll()
{
    if (auto timer = std::exchange(_receiptTimer, nullptr))
        timer->stop();
}

void ScanController::_notify()
{
    if (_disposed)
        return;
    // A listener may remove itself or others while it runs.
    std::vector<ListenerId> ids;
    ids.reserve(_listeners.size());
    for (const auto &[id, listener] : _listeners)
        ids.push_back(id);
    const auto watch = _liveness.watch();
    // Walks the ids noted at the start. If listener 1 removes 2 and adds 4 while 1, 2 and 3 are
    // registered, then 2 is skipped, 3 still runs and 4 waits for the next notice.
    for (const auto id : ids) {
        // A listener may have disposed or even destroyed the controller. The watch is asked first,
        // because _disposed cannot be read once the object is gone.
        if (!watch.alive() || _disposed)
            return;
        const auto found = _listeners.find(id);
        if (found == _listeners.end())
            continue;
        // Called through a copy, because a listener that removes itself would otherwise destroy
        // the function while it runs.
        const Listener listener = found->second;
        listener();
    }
    if (watch.alive() && !_disposed)
        Q_EMIT changed();
}

// ---- Views -------------------------------------------------------------------------

std::vector<ScanResultCardModel> ScanController::visibleResults() const
{
    std::vector<ScanResultCardModel> visible;
    for (const auto &card : _results) {
        if (!_isOwn(card) || card.feedbackDismissedAt())
            continue;
        // The hide mark counts only while the card is loading; once the read has a verdict, the
        // card shows again.
        if (card.status() == ScanStatus::loading && _hiddenLoadingIds.contains(card.clientScanId()))
            continue;
        visible.push_back(card);
    }
    return visible;
}

GuestCapturePolicy ScanController::capturePolicy() const
{
    const Json &policy = manifest().capturePolicy();
    // Null, any other value that is not an object, and an empty object count as no policy; only a
    // filled object reaches the parser, which may throw.
    if (!policy.is_object() || policy.empty())
        return GuestCapturePolicy();
    return GuestCapturePolicy::fromJson(policy);
}

// ---- List operations ---------------------------------------------------------------

std::optional<size_t> ScanController::_positionOfScan(const std::string &clientScanId) const
{
    for (size_t i = 0; i < _results.size(); ++i)
        if (_results[i].clientScanId() == clientScanId)
            return i;
    return std::nullopt;
}

std::optional<size_t> ScanController::_positionOfOwnScan(const std::string &clientScanId) const
{
    // Dismissal looks its card up this way, so a card from another station is never dismissed from
    // here.
    for (size_t i = 0; i < _results.size(); ++i)
        if (_results[i].clientScanId() == clientScanId && _isOwn(_results[i]))
            return i;
    return std::nullopt;
}

void ScanController::_insertResult(ScanResultCardModel card)
{
    _results.insert(_results.begin(), std::move(card));
    // New cards go in at the front, so the trim takes the end of the list: with 20 cards listed, a
    // 21st pushes out the last one.
    if (_results.size() > maxResults) {
        _results.erase(_results.begin() + maxResults, _results.end());
        // Only listed cards can be dismissed, so only they need the mark.
        std::erase_if(_unstoredIds, [this](const std::string &id) { return !_positionOfScan(id); });
    }
    _notify();
}

void ScanController::_putInPlace(size_t position, ScanResultCardModel card)
{
    // A listed card keeps its id through every later version, so that the
    // resolution of a read finds its card however often it was replaced.
    auto &listed = _results[position];
    if (card.id() == listed.id()) {
        listed = std::move(card);
        return;
    }
    // Only the id is kept from the listed card: if "a" is listed and "b" comes in for the same
    // scan, the content of "b" ends up under the id "a".
    auto fields = card.fields();
    fields.id = listed.id();
    listed = ScanResultCardModel(std::move(fields));
}

void ScanController::_replaceResult(const std::string &cardId, ScanResultCardModel card)
{
    std::optional<size_t> position;
    for (size_t i = 0; i < _results.size() && !position; ++i)
        if (_results[i].id() == cardId)
            position = i;
    // A version from the session or the store may already have taken the
    // card's place; the scan is the same.
    if (!position)
        position = _positionOfScan(card.clientScanId());
    if (!position) {
        // Inserting sends its own notice; the in-place path below leaves that to the caller.
        _insertResult(std::move(card));
        return;
    }
    _hiddenLoadingIds.erase(card.clientScanId());
    // A dismissal made while the new version was under way is carried over; without this the
    // dismissed card would come back to the deck.
    if (const auto &dismissed = _results[*position].feedbackDismissedAt())
        card = card.copyWith({.feedbackDismissedAt = *dismissed});
    _putInPlace(*position, std::move(card));
}

// ---- Manifest ----------------------------------------------------------------------

void ScanController::updateManifest(OfflineManifest manifest)
{
    if (_disposed || manifest.eventUuid() != this->manifest().eventUuid())
        return;
    // Counted for short lists too, so that a long list still being indexed goes stale when a newer
    // short one is adopted directly.
    const uint64_t request = ++_indexRequests;
    if (manifest.tickets().size() < TicketTable::workerBuildFrom) {
        _adoptIndex(std::make_shared<const ManifestIndex>(*_index, std::move(manifest)));
        return;
    }
    startDetached(_indexOnWorker(std::move(manifest), request), "index-manifest");
}

QCoro::Task<void> ScanController::_indexOnWorker(OfflineManifest manifest, uint64_t request)
{
    const auto watch = _liveness.watch();
    // Serves as the base of the build and as the mark to compare with afterwards. Holding it also
    // keeps its address from being reused, so an equal pointer really means the same index.
    const auto previous = _index;
    auto built = co_await ManifestIndex::build(std::move(manifest), previous);
    // A later list, or another index meanwhile, makes this one stale.
    if (!watch.alive() || _disposed || request != _indexRequests || _index != previous)
        co_return;
    _adoptIndex(std::move(built));
}

void ScanController::_adoptIndex(std::shared_ptr<const ManifestIndex> index)
{
    _index = std::move(index);
    ++_manifestRevision;
    // A read after a new list is judged afresh, never as a repeat.
    _recentResults.clear();
    // The map holds iterators into the list just cleared, so both must be emptied together.
    _recentByHash.clear();
    _startAttendanceRefresh();
    _notify();
}

QCoro::Task<void> ScanController::_adoptStoredManifest()
{
    const auto watch = _liveness.watch();
    const std::string eventUuid = manifest().eventUuid();
    // The version record is compared first, so the whole ticket list is loaded only when the hash,
    // cursor or revision differs.
    const auto version = co_await _database.loadManifestVersion(eventUuid);
    if (!watch.alive() || _disposed || !version)
        co_return;
    // Taken after the wait, since another list may have been adopted meanwhile. For the same
    // reason this reference must not be used past the next co_await.
    const auto &held = manifest();
    if (version->manifestHash == held.manifestHash() && version->cursor == held.cursor() &&
        version->revision == held.revision())
        co_return;
    auto stored = co_await _database.loadManifest(eventUuid);
    if (!watch.alive() || _disposed || !stored)
        co_return;
    updateManifest(std::move(*stored));
}

// ---- Cards from the store ------------------------------------------------------------

QCoro::Task<void> ScanController::loadResults()
{
    const auto watch = _liveness.watch();
    const std::string eventUuid = manifest().eventUuid();
    auto cards = co_await _database.loadRecentScans(eventUuid);
    if (!watch.alive() || _disposed)
        co_return;
    // Reads here go on from the last one stored, also after a restart with
    // the clock set back.
    const auto lastStored = co_await _database.loadLastReadInstant(eventUuid, _device.deviceId());
    if (!watch.alive() || _disposed)
        co_return;
    // The mark only moves forward, and the monotonic reading is paired with it so that later reads
    // can add the time elapsed. With a stored instant of 12:05:00 and the clock set back to
    // 12:00:00, a read ten seconds later is noted as 12:05:10.
    if (lastStored && (!_lastRead || _lastRead->at.isBefore(*lastStored)))
        _lastRead = ReadMark{*lastStored, _clock.monotonic()};
    std::vector<std::string> unknown;
    for (const auto &card : cards) {
        if (card.status() == ScanStatus::unknownTicket)
            unknown.push_back(card.clientScanId());
    }
    if (!unknown.empty()) {
        auto reads = co_await _database.loadRawPayloads(eventUuid, std::move(unknown));
        if (!watch.alive() || _disposed)
            co_return;
        _storedReads = std::move(reads);
    }
    // Replaced only after every load above has succeeded, so a load that throws leaves the shown
    // cards as they were.
    _results = std::move(cards);
    if (_results.size() > maxResults)
        _results.erase(_results.begin() + maxResults, _results.end());
    _notify();
}

QCoro::Task<void> ScanController::clearFeedback(std::set<std::string> loadingIds)
{
    const auto watch = _liveness.watch();
    const Timestamp now = _clock.now();
    // The cards shown now, and in the store every earlier read of this
    // station: by read instant, which a clock set back does not move. Reads
    // after this one come later than the latest noted read.
    std::set<std::string> shown;
    std::set<std::string> stored;
    for (const auto &card : _results) {
        if (_isOwn(card) && card.status() != ScanStatus::loading && !card.feedbackDismissedAt() &&
            !loadingIds.contains(card.clientScanId())) {
            // Failure cards enter only the first set: they are dismissed in memory, but the store
            // holds nothing to mark for them.
            shown.insert(card.clientScanId());
            if (!_unstoredIds.contains(card.clientScanId()))
                stored.insert(card.clientScanId());
        }
    }
    // With no read noted yet the bound is the epoch, which lies before real reads.
    const Timestamp readUntil = _lastRead ? _lastRead->at : Timestamp::fromMicrosSinceEpoch(0);
    co_await _database.dismissAllFeedback(_device.deviceId(), now, manifest().eventUuid(), std::move(stored),
                                          std::vector<std::string>(loadingIds.begin(), loadingIds.end()), readUntil);
    if (!watch.alive() || _disposed)
        co_return;
    // The list may have changed during the wait, so it is walked afresh and matched by scan id.
    // With "a" shown and "b" loading at the call, "a" is dismissed, "b" is hidden if it still
    // loads, and a card "c" that arrived meanwhile is in neither set and stays.
    for (size_t i = 0; i < _results.size(); ++i) {
        const auto &card = _results[i];
        if (!_isOwn(card))
            continue;
        if (loadingIds.contains(card.clientScanId())) {
            if (card.status() == ScanStatus::loading)
                _hiddenLoadingIds.insert(card.clientScanId());
        } else if (shown.contains(card.clientScanId()) && !card.feedbackDismissedAt()) {
            _results[i] = card.copyWith({.feedbackDismissedAt = now});
        }
    }
    _notify();
}

QCoro::Task<void> ScanController::dismissFeedback(std::string clientScanId)
{
    const auto watch = _liveness.watch();
    const auto position = _positionOfOwnScan(clientScanId);
    if (!position)
        co_return;
    if (_results[*position].status() == ScanStatus::loading) {
        // There is no verdict to dismiss yet, so the card is hidden in memory and the store is not
        // touched.
        _hiddenLoadingIds.insert(clientScanId);
        _notify();
        co_return;
    }
    Timestamp dismissedAt = _clock.now();
    // A failure card was never stored: it goes from the deck only.
    if (!_unstoredIds.contains(clientScanId)) {
        const auto changed = co_await _database.dismissFeedback(clientScanId, _device.deviceId(), dismissedAt,
                                                                manifest().eventUuid());
        if (!watch.alive())
            co_return;
        // No changed row can mean that the scan was dismissed earlier; then the stored time is
        // adopted, so that memory and store agree. If the store has no dismissal either, the
        // caller gets the error.
        if (changed == 0) {
            const auto earlier = co_await _database.loadFeedbackDismissedAt(clientScanId);
            if (!watch.alive())
                co_return;
            if (!earlier)
                throw StateError(kNotSavedYet);
            dismissedAt = *earlier;
        }
    }
    // Tested only after the store has answered, so a dismissal that could not be saved still
    // throws when the controller was disposed meanwhile.
    if (_disposed)
        co_return;
    // Looked up again, because during the waits the earlier position may have passed to another
    // card or the card may have been trimmed.
    const auto again = _positionOfScan(clientScanId);
    if (!again)
        co_return;
    _results[*again] = _results[*again].copyWith({.feedbackDismissedAt = dismissedAt});
    _notify();
}

// ---- Attendance ----------------------------------------------------------------------

void ScanController::_startAttendanceRefresh()
{
    startDetached(refreshAttendanceSummary(false), "refresh-attendance-summary");
}

QCoro::Task<void> ScanController::refreshAttendanceSummary(bool quiet)
{
    return _requestRefresh(_attendanceRuns, quiet, "refresh-attendance-summary");
}

// The runner is taken by value, so the copy in the coroutine frame stays valid if the controller
// goes away during the wait. A failure that is not quiet ends here and does not reach the caller.
QCoro::Task<void> ScanController::_requestRefresh(CoalescingRunner runs, bool quiet, std::string operation)
{
    const auto watch = _liveness.watch();
    if (_disposed)
        co_return;
    const std::string eventUuid = manifest().eventUuid();
    try {
        co_await runs.request();
    } catch (...) {
        if (quiet)
            throw;
        // Requests that joined one run share its failure: one report.
        const auto failure = std::current_exception();
        // Compares exception objects, not texts: two runs that fail with the same message are two
        // failures and both are reported.
        if (watch.alive() && !_disposed && failure != _lastReportedRefreshFailure) {
            _lastReportedRefreshFailure = failure;
            reportHandledError(failure, {}, operation, Json{{"event_uuid", eventUuid}});
        }
    }
}

// One load of the counters. Loads run one after another (with at most one
// waiting), so a request during a load is served by the next one.
QCoro::Task<void> ScanController::_loadAttendance()
{
    const auto watch = _liveness.watch();
    // Numbers this load, so that its result is dropped if a newer load has started by the time the
    // store answers.
    const uint64_t generation = ++_attendanceGeneration;
    if (_disposed)
        co_return;
    const std::string eventUuid = manifest().eventUuid();
    auto summary = co_await _database.loadAttendanceSummary(eventUuid);
    const auto current = [&] {
        return watch.alive() && !_disposed && generation == _attendanceGeneration && manifest().eventUuid() == eventUuid;
    };
    if (!current())
        co_return;
    const int64_t awaitingHost = co_await _database.countScansAwaitingHost(eventUuid);
    if (!current())
        co_return;
    // Both values are gathered first and set together, so a listener never sees one from this load
    // beside the other from an earlier one.
    _attendanceSummary = std::move(summary);
    _awaitingHost = awaitingHost;
    _notify();
}

QCoro::Task<std::vector<ScanController::AttentionScan>> ScanController::loadScansNeedingAttention(int64_t limit)
{
    // The rest works on local values only, so no liveness check follows this wait.
    const SqlRows rows = co_await _database.loadScansNeedingAttention(manifest().eventUuid(), limit);
    std::vector<AttentionScan> scans;
    scans.reserve(rows.size());
    for (const Json &row : rows) {
        // A row that cannot be read is left out of the list, not the list itself.
        try {
            // Only an Error skips the row; an exception of another type still ends the whole call.
            scans.push_back({ScanResultCardModel::fromSql(row), json::optString(row, "capture_state")});
        } catch (const Error &) {
        }
    }
    co_return scans;
}

} // namespace kr
