#pragma once
// The scan engine of one open scanner page. It judges every read against the
// event's ticket list at once (an index over the list, the store, a repeat
// window and marks of reads still being resolved), hands the verdict to the
// station's LAN session for commitment and keeps the result cards and the
// attendance counters current as committed scans, other stations' scans and
// backend verdicts arrive.
//
// A change notifier: every change a screen can see ends with a notice to the
// listeners and the signal changed(). The 1 s receipt poll runs only while a
// listener is registered.

#include "core/async.h"
#include "core/clock.h"
#include "core/guest_capture.h"
#include "core/json.h"
#include "core/kvr.h"
#include "core/offline_manifest.h"
#include "core/raruda_models.h"
#include "core/scan_hash.h"
#include "core/scan_record.h"
#include "core/session_records.h"
#include "core/ticket_table.h"
#include "data/local_database.h"
#include "lan/coordinator/local_session_coordinator.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kr {

// The guest capture sheet's answer for an unassigned ticket.
struct GuestCaptureDecision {
    // The operator closed the sheet (or the page went away): the read is dropped.
    bool cancelled = false;
    // The validated details; none with cancelled false: admit without details.
    std::optional<GuestCaptureContact> contact{};

    static GuestCaptureDecision cancel() { return {true, std::nullopt}; }
    static GuestCaptureDecision withoutDetails() { return {false, std::nullopt}; }
    static GuestCaptureDecision withDetails(GuestCaptureContact contact) { return {false, std::move(contact)}; }
};

// One row of the guest search: the ticket and whether it can be admitted now.
struct GuestSearchMatch {
    TicketSnapshot ticket;
    // "Ready to check in", "Unassigned", "Not available for check in",
    // "Provisionally admitted" or "Already checked in".
    std::string label;
    // Only with "Ready to check in".
    bool canCheckIn = false;
};

// At most a page of matches, in the list's ticket order.
struct GuestSearchPage {
    std::vector<GuestSearchMatch> matches;
    // More matches follow this page.
    bool hasMore = false;
};

// The tickets of one manifest by payload hash, with a Bloom filter in front
// that says "certainly not listed" without a lookup. It keeps the manifest's
// shared ticket list alive and points into it.
class ManifestIndex {
public:
    explicit ManifestIndex(OfflineManifest manifest);
    // The index of `next`, taken from `previous` when `next` is its list with
    // a few tickets changed (a page of the change feed applied onto it).
    ManifestIndex(const ManifestIndex &previous, OfflineManifest next);

    // The index of `manifest` (from `previous` when given), built on a worker
    // for a long list and handed back whole; in place for a short one.
    static QCoro::Task<std::shared_ptr<const ManifestIndex>> build(OfflineManifest manifest,
                                                                   std::shared_ptr<const ManifestIndex> previous = {});

    const OfflineManifest &manifest() const { return _tickets.manifest(); }
    bool mightContain(std::string_view payloadHash) const { return _filter.mightContain(payloadHash); }
    // The ticket of the list that counts under that hash (ticketThatCounts).
    const TicketSnapshot *find(std::string_view payloadHash) const { return _tickets.counting(payloadHash); }
    // The first ticket of the list with that hash.
    const TicketSnapshot *first(std::string_view payloadHash) const { return _tickets.first(payloadHash); }
    // The lower-cased holder name of each ticket (empty when blank), in list
    // order, once a guest search over this list has folded them; none before.
    using FoldedNames = std::shared_ptr<const std::vector<std::string>>;
    const FoldedNames &foldedHolderNames() const { return _foldedNames; }
    // Folds them, on a worker for a long list (at a million tickets it takes
    // a tenth of a second), and keeps them with the index. On the main thread.
    static QCoro::Task<FoldedNames> foldHolderNames(std::shared_ptr<const ManifestIndex> index);

private:
    ManifestIndex(TicketTable tickets, BloomFilter filter, size_t filterSizedFor, size_t filterValues);

    TicketTable _tickets;
    // Dropped tickets stay in the filter (it may say "maybe" of them); the
    // filter is built anew once it holds a quarter more values than it was
    // sized for.
    BloomFilter _filter;
    size_t _filterSizedFor = 0;
    size_t _filterValues = 0;
    // Set on the main thread only.
    mutable FoldedNames _foldedNames;
};

class ScanController : public QObject {
    Q_OBJECT
public:
    using CatchUpManifest = std::function<QCoro::Task<void>()>;
    using ScopeCheck = std::function<bool()>;
    using CaptureOperation = std::function<QCoro::Task<Json>(Json operation)>;
    // The page's guest capture sheet for an unassigned ticket.
    using RequestGuestCapture =
        std::function<QCoro::Task<GuestCaptureDecision>(TicketSnapshot ticket, GuestCapturePolicy policy)>;
    // The page's chooser of a guest the backend already knows; none: closed.
    using ConfirmGuestMatch = std::function<QCoro::Task<std::optional<Json>>(Json preview)>;
    using Listener = std::function<void()>;
    using ListenerId = uint64_t;

    // Everything the creator hands over. The database, the coordinator and
    // the clock must outlive the controller; nothing of it is closed here.
    struct Dependencies {
        // An immediate manifest catch-up of the application controller.
        CatchUpManifest catchUpManifest;
        LocalDatabase &database;
        DeviceIdentity device;
        // True while the account scope the controller was made in is current.
        ScopeCheck isScopeCurrent;
        OfflineManifest manifest;
        // The index of `manifest` when the creator built it already (see
        // ManifestIndex::build); else it is built here.
        std::shared_ptr<const ManifestIndex> index{};
        // The coordinator's manifest updates.
        SignalStream<OfflineManifest> manifestUpdates;
        // One guest-capture operation through the session.
        CaptureOperation captureOperation;
        // The operator named on every card.
        AuthSession account;
        // The coordinator's stored backend verdicts (their content is not read).
        SignalStream<std::vector<Json>> serverOutcomes;
        ScannerSession session;
        // Commits the scans and reports the inbound ones.
        LocalSessionCoordinator &coordinator;
        Clock &clock = Clock::system();
    };

    static constexpr size_t maxResults = 20;
    static constexpr size_t repeatWindowLimit = 300;
    static constexpr std::chrono::seconds repeatWindow{60};
    static constexpr std::chrono::seconds inFlightLimit{5};
    static constexpr std::chrono::seconds catchUpWait{3};
    // A catch-up that started this recently is joined, not asked for again.
    static constexpr std::chrono::seconds catchUpJoinWindow{5};
    static constexpr std::chrono::seconds receiptPollInterval{1};

    explicit ScanController(Dependencies dependencies, QObject *parent = nullptr);
    // For owners that share the controller: the last owner to let go
    // disposes it, and the object goes on the next loop turn.
    static std::shared_ptr<ScanController> create(Dependencies dependencies);
    ~ScanController() override;

    // ---- State ----
    const OfflineManifest &manifest() const { return _index->manifest(); }
    int64_t manifestRevision() const { return _manifestRevision; }
    const AttendanceSummary &attendanceSummary() const { return _attendanceSummary; }
    // The event's admissions saved provisionally that wait for a session
    // host's commit (counted with the attendance).
    int64_t awaitingHost() const { return _awaitingHost; }
    // Every listed card, newest first, also those of other stations.
    std::vector<ScanResultCardModel> results() const { return _results; }
    // The cards the deck shows: this station's own, not dismissed, and not
    // loading cards the operator hid.
    std::vector<ScanResultCardModel> visibleResults() const;
    // Off with revision 0 for a manifest without a policy; a malformed
    // policy throws its FormatError.
    GuestCapturePolicy capturePolicy() const;
    const ScannerSession &session() const { return _session; }
    const AuthSession &account() const { return _account; }
    const DeviceIdentity &device() const { return _device; }
    bool isDisposed() const { return _disposed; }
    // The disk's failure that keeps saves from being stored (full, read-only,
    // I/O error, damaged file) while it lasts, as the store reports it: set
    // by any save that failed on it (a read, a repeated read, another door's
    // read), cleared by the next save that commits. Null while saves commit.
    std::exception_ptr storageFailure() const { return _database.storageHealth().failure(); }
    // The account scope and coordinator it was made for are still the current ones.
    bool isScopeCurrent() const { return _isScopeCurrent && _isScopeCurrent(); }

    // ---- Reads ----
    // One read of a code. Nothing when the read is dropped (empty code, code
    // still being resolved, controller disposed or scope changed meanwhile,
    // guest details cancelled); otherwise the card to give feedback for.
    QCoro::Task<std::optional<ScanResultCardModel>> submit(std::string rawValue, ScanSource source,
                                                           RequestGuestCapture requestGuestCapture,
                                                           ConfirmGuestMatch confirmGuestMatch);

    // ---- Guests ----
    static constexpr size_t guestSearchPageSize = 50;
    // Holder names containing the query (trimmed, lower-cased; at least two
    // characters), a page from `offset` on, each with its admission state.
    QCoro::Task<GuestSearchPage> searchGuests(std::string query, int64_t offset);
    // Admits the ticket of a search row; a refusal is a StateError with the
    // text to show. The session's answer otherwise.
    QCoro::Task<ScanResultCardModel> checkInGuest(TicketSnapshot ticket);

    // ---- Cards ----
    // Adopts a newer list of the same event; a list of another event is
    // ignored. A long list is indexed on a worker first, and reads go on
    // against the list held until its index is handed over.
    void updateManifest(OfflineManifest manifest);
    // The event's stored recent cards replace the list.
    QCoro::Task<void> loadResults();
    // What was read for the stored cards that loadResults brought of codes
    // the list does not know, by client scan id.
    const std::map<std::string, std::string> &storedReads() const { return _storedReads; }
    // The payload a raw read counts as: without whitespace, a well-formed
    // KVR code in its canonical form.
    static std::string payloadOf(const std::string &rawValue);
    // The deck's clear-all of the cards it shows: `loadingIds` are its
    // loading cards, which stay.
    QCoro::Task<void> clearFeedback(std::set<std::string> loadingIds);
    QCoro::Task<void> dismissFeedback(std::string clientScanId);
    // Quiet passes a failure on instead of reporting it.
    QCoro::Task<void> refreshAttendanceSummary(bool quiet = false);
    // The scans the attention counter counts, newest first, at most `limit`.
    struct AttentionScan {
        ScanResultCardModel card;
        // The state of its guest capture ("needs_confirmation", ...), none without one.
        std::optional<std::string> captureState;
    };
    QCoro::Task<std::vector<AttentionScan>> loadScansNeedingAttention(int64_t limit);
    // Re-reads the listed cards that the store holds, and the counters.
    QCoro::Task<void> refreshServerOutcomes(bool quiet = false);

    // ---- Change notifier ----
    ListenerId addListener(Listener listener);
    void removeListener(ListenerId id);
    bool hasListeners() const { return !_listeners.empty(); }
    // Idempotent: stops the poll and the subscriptions and drops the listeners.
    void dispose();

Q_SIGNALS:
    // After every visible change, as the listeners are told.
    void changed();

private:
    // Windows and marks run on the monotonic clock: a wall clock set back
    // or forward must not stretch or end them.
    struct RepeatEntry {
        std::string hash;
        ScanResultCardModel card;
        std::chrono::microseconds seenAt{};
    };
    // The code's read in progress: the card that holds the mark, and since when.
    struct InFlightMark {
        std::string cardId;
        std::chrono::microseconds since{};
    };
    // A resolution that the controller abandoned: no card, no feedback.
    struct Abandoned {};
    // A verdict with the ticket it was decided on (also one found only in
    // the store), when there was one.
    struct Verdict {
        ScanResultCardModel card;
        std::optional<TicketSnapshot> ticket;
    };
    struct CatchUp {
        Completion<bool> done;
        std::chrono::microseconds startedAt;
    };

    // ---- Notifier and list operations ----
    void _notify();
    bool _isActive() const;
    void _insertResult(ScanResultCardModel card);
    // Replaces the listed card with that id (or, failing that, that client
    // scan id) keeping its place and id; inserts when there is none. Does
    // not notify.
    void _replaceResult(const std::string &cardId, ScanResultCardModel card);
    void _putInPlace(size_t position, ScanResultCardModel card);
    std::optional<size_t> _positionOfScan(const std::string &clientScanId) const;
    std::optional<size_t> _positionOfOwnScan(const std::string &clientScanId) const;
    bool _isOwn(const ScanResultCardModel &card) const { return card.deviceId() == _device.deviceId(); }
    // The disk's failure was reported; again only after a save committed.
    bool _storageFailureReported = false;

    // ---- Manifest ----
    // Adopts the stored manifest when it is not the one held.
    QCoro::Task<void> _adoptStoredManifest();
    QCoro::Task<void> _indexOnWorker(OfflineManifest manifest, uint64_t request);
    void _adoptIndex(std::shared_ptr<const ManifestIndex> index);
    QCoro::Task<void> _catchUpForUnknownTicket();

    // ---- Repeat window and in-flight marks ----
    void _pruneInFlight();
    void _pruneRecent();
    void _putRecent(const std::string &hash, ScanResultCardModel card);
    const ScanResultCardModel *_recent(const std::string &hash) const;
    void _markInFlight(const std::string &hash, const std::string &cardId);
    void _endInFlight(const std::string &hash, const std::string &cardId);
    // Notes with the store the instant of a new read here: the wall clock,
    // but never before the last read plus the time measured since it, so a
    // clock set back keeps the reads in the order they were made.
    void _noteRead(const std::string &clientScanId);

    // ---- Resolution ----
    // This station, its operator, the event and the session, as every card
    // of a read here names them.
    void _stampStation(ScanResultCardModel::Fields &fields) const;
    ScanResultCardModel _loadingCard(const std::string &hash, ScanSource source, const Timestamp &now) const;
    ScanResultCardModel _shortVerdict(const ScanResultCardModel &loading, ScanStatus status, std::string message,
                                      const Timestamp &now) const;
    ScanResultCardModel _ticketVerdict(const ScanResultCardModel &loading, const TicketSnapshot &ticket,
                                       ScanStatus status, std::string message, std::optional<Timestamp> checkInTime,
                                       std::optional<std::string> duplicateOfScanId, const Timestamp &now) const;
    static std::string _admissionMessage(const TicketSnapshot &ticket, const std::optional<KvrTid> &credential);
    QCoro::Task<Verdict> _classifyOffline(ScanResultCardModel loading, std::string hash, KvrParseResult parse);
    QCoro::Task<std::optional<ScanResultCardModel>> _recordRepeatedScan(ScanResultCardModel earlier,
                                                                        std::string hash, std::string payload,
                                                                        ScanSource source);
    QCoro::Task<std::optional<ScanResultCardModel>> _resolveScan(ScanResultCardModel loading, std::string payload,
                                                                 std::string hash, KvrParseResult parse,
                                                                 RequestGuestCapture requestGuestCapture,
                                                                 ConfirmGuestMatch confirmGuestMatch);
    // The steps up to and including the hand-off; throws Abandoned.
    QCoro::Task<ScanResultCardModel> _decideAndHandOff(ScanResultCardModel loading, std::string payload,
                                                       std::string hash, KvrParseResult parse,
                                                       RequestGuestCapture requestGuestCapture,
                                                       ConfirmGuestMatch confirmGuestMatch);
    // The guest-details step for an accepted unassigned ticket: the card
    // with the guest's sealed details, a fresh verdict that is no longer an
    // admission, or none when the read ends here.
    QCoro::Task<std::optional<ScanResultCardModel>> _collectGuestDetails(ScanResultCardModel card,
                                                                         ScanResultCardModel loading,
                                                                         std::string hash, KvrParseResult parse,
                                                                         TicketSnapshot ticket,
                                                                         GuestCapturePolicy policy,
                                                                         RequestGuestCapture requestGuestCapture,
                                                                         ConfirmGuestMatch confirmGuestMatch);
    // The admission state of one ticket, as a search row.
    QCoro::Task<GuestSearchMatch> _guestSearchMatch(TicketSnapshot ticket);
    void _removeResult(const std::string &cardId);
    // The failure card in place of the loading card; none when inactive.
    std::optional<ScanResultCardModel> _failResolution(const ScanResultCardModel &loading,
                                                       std::exception_ptr failure);
    void _ensureActive() const;
    QCoro::Task<ScanResultCardModel> _submitToSession(const ScanResultCardModel &card,
                                                      const std::string &payload) const;

    // ---- Refreshes and streams ----
    QCoro::Task<void> _loadAttendance();
    QCoro::Task<void> _refreshFromStore();
    void _startAttendanceRefresh();
    // One request of a coalesced refresh; unless quiet, a failure is
    // reported under `operation` (once for all requests the run served).
    QCoro::Task<void> _requestRefresh(CoalescingRunner runs, bool quiet, std::string operation);
    void _onInboundScan(const ScanResultCardModel &card);
    QCoro::Task<void> _queueInboundScan(ScanResultCardModel card);
    QCoro::Task<void> _applyInboundScan(ScanResultCardModel card);
    static QCoro::Task<void> _applyInboundIfAlive(LivenessGuard::Watch watch, ScanController *controller,
                                                  ScanResultCardModel card);
    void _pollReceiptChanges();
    QCoro::Task<void> _pollOnce();
    void _startReceiptPoll();
    void _stopReceiptPoll();

    // First, so that the members after it can take watches when they are made.
    LivenessGuard _liveness;
    CatchUpManifest _catchUpManifest;
    LocalDatabase &_database;
    std::map<std::string, std::string> _storedReads;
    DeviceIdentity _device;
    ScopeCheck _isScopeCurrent;
    CaptureOperation _captureOperation;
    AuthSession _account;
    ScannerSession _session;
    QPointer<LocalSessionCoordinator> _coordinator;
    Clock &_clock;

    std::shared_ptr<const ManifestIndex> _index;
    // The fold of the holder names under way, and the index it is for:
    // searches typed meanwhile await the same fold.
    std::weak_ptr<const ManifestIndex> _foldingFor;
    SharedTask<ManifestIndex::FoldedNames> _folding;
    // Counts the lists handed to updateManifest: only the last one's index is adopted.
    uint64_t _indexRequests = 0;
    int64_t _manifestRevision = 0;
    std::vector<ScanResultCardModel> _results;
    std::set<std::string> _hiddenLoadingIds;
    // Cards that exist only here (failure cards): dismissed in memory.
    std::set<std::string> _unstoredIds;
    std::list<RepeatEntry> _recentResults;
    std::unordered_map<std::string, std::list<RepeatEntry>::iterator> _recentByHash;
    std::unordered_map<std::string, InFlightMark> _inFlightPayloads;
    struct ReadMark {
        Timestamp at;
        std::chrono::microseconds measuredAt{};
    };
    // The latest read of this station in the event (its noted instant).
    std::optional<ReadMark> _lastRead;
    std::optional<CatchUp> _catchUp;

    AttendanceSummary _attendanceSummary;
    int64_t _awaitingHost = 0;
    uint64_t _attendanceGeneration = 0;
    CoalescingRunner _attendanceRuns;
    CoalescingRunner _outcomeRuns;
    std::exception_ptr _lastReportedRefreshFailure;

    SerialQueue _inboundQueue;
    std::unique_ptr<ClockTimer> _receiptTimer;
    bool _receiptPollRunning = false;
    int64_t _lastReceiptChangeId = 0;

    QMetaObject::Connection _inboundSubscription;
    QMetaObject::Connection _manifestSubscription;
    QMetaObject::Connection _outcomeSubscription;
    QMetaObject::Connection _storageSubscription;

    std::map<ListenerId, Listener> _listeners;
    ListenerId _nextListenerId = 1;
    bool _disposed = false;
};

} // namespace kr
