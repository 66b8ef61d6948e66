// What changes the cards after a read: scans the session relays (inbound),
// backend verdicts written into the store, and the store's receipt feed,
// polled every second while somebody listens. None of it plays feedback.

#include "scan/scan_controller.h"

#include "core/error_reporting.h"

#include <unordered_map>

namespace kr {

// ---- Inbound scans ---------------------------------------------------------------------

void ScanController::_onInboundScan(const ScanResultCardModel &card)
{
    // The coroutine takes its card by value, so the copy in its frame outlives the caller's
    // reference while the scan waits in the queue.
    startDetached(_queueInboundScan(card), "apply-inbound-scan");
}

// Cards are applied strictly in arrival order; a failing one is reported
// and the next goes on.
QCoro::Task<void> ScanController::_queueInboundScan(ScanResultCardModel card)
{
    // Taken before the first suspension. After the await it is the only thing that tells whether
    // members may still be touched.
    const auto watch = _liveness.watch();
    std::exception_ptr failure;
    try {
        // A queued job can come up after the controller is gone, so the controller travels as a
        // plain pointer beside the watch, and _applyInboundIfAlive tests the watch before using
        // it.
        co_await _inboundQueue.run(
            [this, watch, card]() { return _applyInboundIfAlive(watch, this, card); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !watch.alive())
        co_return;
    try {
        // Thrown again only to sort it by type: a std::exception is reported as it was caught,
        // anything else is replaced by a StateError with a fixed text.
        std::rethrow_exception(failure);
    } catch (const std::exception &) {
        reportHandledError(failure, {}, "apply-inbound-scan");
    } catch (...) {
        reportHandledError(StateError("Unknown inbound scan error"), {}, "apply-inbound-scan");
    }
}

QCoro::Task<void> ScanController::_applyInboundIfAlive(LivenessGuard::Watch watch, ScanController *controller,
                                                  ScanResultCardModel card)
{
    if (!watch.alive())
        co_return;
    co_await controller->_applyInboundScan(std::move(card));
}

QCoro::Task<void> ScanController::_applyInboundScan(ScanResultCardModel card)
{
    const auto watch = _liveness.watch();
    // The event may have changed while the card waited in the queue. A card of another event, or
    // one without an event, is dropped before it touches any state.
    if (_disposed || card.eventUuid() != std::optional(manifest().eventUuid()))
        co_return;
    if (!card.rawPayloadHash().empty())
        _putRecent(card.rawPayloadHash(), card);

    // A relayed card must not bring back feedback that was already dismissed. The time comes from
    // the listed card if there is one, otherwise from the store for an own scan. A scan from
    // elsewhere that is not listed has none.
    std::optional<Timestamp> dismissal;
    if (const auto listed = _positionOfScan(card.clientScanId())) {
        dismissal = _results[*listed].feedbackDismissedAt();
    } else if (_isOwn(card)) {
        dismissal = co_await _database.loadFeedbackDismissedAt(card.clientScanId());
        if (!watch.alive() || _disposed)
            co_return;
    }
    // Looked up again because the load above may have suspended, and the list can have moved or
    // gained this very scan meanwhile. Such a new entry may also supply the dismissal the store
    // did not have.
    const auto position = _positionOfScan(card.clientScanId());
    if (position && !dismissal)
        dismissal = _results[*position].feedbackDismissedAt();
    if (dismissal)
        card = card.copyWith({.feedbackDismissedAt = *dismissal});
    if (card.status() != ScanStatus::loading)
        _hiddenLoadingIds.erase(card.clientScanId());

    if (!position) {
        _insertResult(std::move(card));
        _startAttendanceRefresh();
        co_return;
    }
    // Nothing suspends between the lookup and this write, so the index still points at the same
    // card.
    _unstoredIds.erase(card.clientScanId());
    _putInPlace(*position, std::move(card));
    _startAttendanceRefresh();
    _notify();
}

// ---- Refresh from the store ----------------------------------------------------------------

QCoro::Task<void> ScanController::refreshServerOutcomes(bool quiet)
{
    return _requestRefresh(_outcomeRuns, quiet, "refresh-server-scan-outcomes");
}

// One refresh. Refreshes run one after another (with at most one waiting),
// so a burst of outcomes costs at most two reads of the store. A failed
// attendance load fails the refresh.
QCoro::Task<void> ScanController::_refreshFromStore()
{
    const auto watch = _liveness.watch();
    if (_disposed)
        co_return;
    const std::string eventUuid = manifest().eventUuid();
    // Asked after each await. The event is compared with the copy taken at the start, so rows read
    // for one event are never written over the cards of another.
    const auto stillCurrent = [&] { return watch.alive() && !_disposed && manifest().eventUuid() == eventUuid; };
    // Comes first so that a failure here leaves the cards untouched: the exception ends the
    // refresh before any row is read.
    co_await refreshAttendanceSummary(true);
    if (!stillCurrent())
        co_return;
    auto rows = co_await _database.loadRecentScans(eventUuid);
    if (!stillCurrent())
        co_return;

    // The pointers lead into `rows`, which must not change size while the map is in use. If a scan
    // id came twice, emplace would keep the first row. Rows without a listed card are ignored, so
    // a refresh replaces cards but adds none.
    std::unordered_map<std::string, ScanResultCardModel *> byScan;
    for (auto &row : rows)
        byScan.emplace(row.clientScanId(), &row);
    bool replaced = false;
    for (size_t i = 0; i < _results.size(); ++i) {
        const auto found = byScan.find(_results[i].clientScanId());
        if (found == byScan.end())
            continue;
        ScanResultCardModel card = *found->second;
        // A dismissal on the listed card wins over the row, which may have been read before it was
        // saved.
        if (const auto &dismissed = _results[i].feedbackDismissedAt())
            card = card.copyWith({.feedbackDismissedAt = *dismissed});
        if (!card.rawPayloadHash().empty())
            _putRecent(card.rawPayloadHash(), card);
        _unstoredIds.erase(card.clientScanId());
        _putInPlace(i, std::move(card));
        replaced = true;
    }
    if (replaced)
        _notify();
}

// ---- Receipt poll ----------------------------------------------------------------------------

void ScanController::_pollReceiptChanges()
{
    if (_disposed || _listeners.empty() || _receiptPollRunning)
        return;
    // Set before the start, not after: the task may run to its end at once and clear the flag, and
    // setting it afterwards would block all later polls.
    _receiptPollRunning = true;
    startDetached(_pollOnce(), "poll-receipt-changes");
}

QCoro::Task<void> ScanController::_pollOnce()
{
    const auto watch = _liveness.watch();
    const std::string eventUuid = manifest().eventUuid();
    const auto stillListened = [&] {
        return watch.alive() && !_disposed && !_listeners.empty() && manifest().eventUuid() == eventUuid;
    };
    try {
        const int64_t latest = co_await _database.loadLatestReceiptChangeId(eventUuid);
        // With 40 handled and 42 in the store, the cards are refreshed and 42 is remembered. If
        // the refresh throws or the event changes, 40 stays and a later tick tries again. As
        // `latest` was read before the refresh, a change 43 arriving during it is still seen as
        // new.
        if (stillListened() && _lastReceiptChangeId < latest) {
            co_await refreshServerOutcomes(true);
            if (stillListened())
                _lastReceiptChangeId = latest;
        }
    } catch (...) {
        // The next tick tries again.
    }
    // Reached after success and failure alike, since the handler above swallows exceptions.
    // Otherwise one failed poll would end polling.
    if (watch.alive())
        _receiptPollRunning = false;
}

} // namespace kr
