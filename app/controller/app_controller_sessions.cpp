// Scanner sessions: preparing the scanner of an event, hosting, resuming,
// repairing, joining and leaving LAN sessions, and the station's scanner name.

#include "controller/app_controller.h"

#include "core/error_reporting.h"
#include "core/participant_label.h"
#include "core/text.h"
#include "scan/scan_controller.h"

#include <QUuid>

namespace kr {

namespace {

constexpr char kNotInitializedMessage[] = "Initialize the scanner before opening an event.";
constexpr char kSignInToHostMessage[] = "Sign in before starting a scanner host.";
constexpr char kSignInToRepairMessage[] = "Sign in before repairing this session.";
constexpr char kNothingToRepairMessage[] = "No saved host session is available to repair.";
constexpr char kAccountChangedDuringRepairMessage[] = "The account changed during session repair.";
constexpr char kAccountChangedWhileJoiningMessage[] = "The account changed while joining the session.";
constexpr char kHostManifestTimeoutMessage[] =
    "The host did not send the event manifest in time. Check the network and try again.";
constexpr char kSavedPeerRequiresPairingMessage[] =
    "This saved peer session needs a fresh secure pairing QR. Update the scanners if needed, then use Account \u2192 "
    "Join another scanner. Pending scans are retained.";
// The longest stretch without progress from the host, not a limit on the whole transfer.
constexpr std::chrono::seconds kHostManifestWait{15};
constexpr std::chrono::milliseconds kHostManifestPoll{250};

// Gives the plain hyphenated form without the braces that QUuid adds by default.
std::string newSessionUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

} // namespace

// ---- Preparing the scanner of an event ------------------------------------------------

QCoro::Task<std::shared_ptr<ScanController>> AppController::prepareScanner(EventSummary event)
{
    // Read before the event is moved into the closure below.
    const bool cached = event.offlineReady();
    return traced([this, event = std::move(event)]() { return _prepareScanner(event); }, "prepare scanner",
                  "scanner.prepare", Json{{"manifest_cached", cached}});
}

// Loads or downloads the ticket list, opens or reuses the session, builds the scan engine, and
// starts the background work last, once nothing can fail the opening any more. repairHostSession
// and prepareScanner both end up here.
QCoro::Task<std::shared_ptr<ScanController>> AppController::_prepareScanner(EventSummary event)
{
    const auto alive = _liveness.watch();
    const uint64_t epoch = _accountEpoch;
    LocalSessionCoordinator *coordinator = _coordinator.get();
    if (!coordinator || !_deviceIdentity)
        throw StateError(kNotInitializedMessage);
    // One snapshot of the account serves the whole preparation; a change of account meanwhile is
    // caught by the epoch.
    const std::optional<AuthSession> account = isAuthenticated() ? _authSession : std::nullopt;
    // Lets the checks notice another operation that starts or stops a session on the same
    // coordinator before this one has its own.
    const uint64_t generation = coordinator->transitionGeneration();
    const auto checkScope = [this, &alive, epoch, coordinator](std::optional<std::string> sessionUuid,
                                                              std::optional<uint64_t> transition) {
        // Liveness comes first, because _checkScope is a member and needs the controller to exist.
        alive.ensureAlive();
        _checkScope(epoch, coordinator, std::move(sessionUuid), transition);
    };

    const std::optional<OfflineManifest> stored = co_await _database.loadManifest(event.eventUuid());
    checkScope(std::nullopt, generation);
    std::optional<OfflineManifest> manifest = stored;
    const std::string serverHash = std::string(text::trimmed(event.manifestHash().value_or("")));
    // Without a stored list the download has to succeed, and its failure ends the opening. With
    // one, a download is tried only if the listing's hash is new: with h3 stored and h2 last
    // downloaded, a listing of h2 is merely old and is ignored, while h4 starts a download.
    if (!stored) {
        manifest = co_await downloadManifest(event);
    } else if (_backendReachability != BackendReachability::offline && !serverHash.empty()
               && serverHash != stored->manifestHash()
               && serverHash != text::trimmed(event.cachedManifestHash().value_or(""))) {
        // A listing of the list last downloaded is older than the stored one
        // whenever change pages have moved it on since.
        try {
            manifest = co_await downloadManifest(event);
        } catch (...) {
            // The download reported itself; the stored list serves meanwhile.
        }
    }
    checkScope(std::nullopt, generation);

    // A session already open for this event is used as it is, so opening the scanner again does
    // not restart hosting.
    ScannerSession session = coordinator->session() && coordinator->session()->eventUuid() == event.eventUuid()
                                 ? *coordinator->session()
                                 : co_await _startOrResumeSession(
                                       coordinator, event, *manifest,
                                       account ? std::optional(account->scannerUserId()) : std::nullopt, epoch,
                                       generation);
    // Starting or resuming a session moves the generation on, so the later checks need the new
    // number.
    const uint64_t current = coordinator->transitionGeneration();
    checkScope(session.sessionUuid(), current);
    // The coordinator may have received changes since the list was loaded. At equal age its copy
    // is preferred as well.
    if (const auto &held = coordinator->manifest();
        held && held->eventUuid() == manifest->eventUuid() && !held->isOlderThan(*manifest))
        manifest = held;

    co_await _refreshSessionSyncState(session);
    checkScope(session.sessionUuid(), current);

    const std::shared_ptr<ScanController> scanner = co_await _buildScanController(
        *manifest, session, account ? *account : _anonymousPeerSession(session.participantLabel()));
    try {
        co_await scanner->loadResults();
        checkScope(session.sessionUuid(), current);
    } catch (...) {
        // The caller does not receive the scanner on this path, so it has to be disposed here.
        scanner->dispose();
        throw;
    }
    // Detached, so the scanner opens without waiting for the protection, the catch-up or the sync.
    startDetached(_beginBackgroundProtection(event.name()), "begin-background-protection");
    _startManifestTicker();
    startDetached(catchUpManifest(true), "manifest-refresh");
    scheduleSync("scanner-opened", std::chrono::milliseconds(0));
    addActionBreadcrumb("scanner.prepared", Json{{"session_role", std::string(writtenForm(session.role()))},
                                                 {"manifest_cached", stored.has_value()}});
    co_return scanner;
}

// Continues the event's latest saved session. A saved peer session is resumed as a peer or
// refused, but not turned into a host; a saved master session is hosted again under its own id;
// otherwise a new one is created and hosted.
QCoro::Task<ScannerSession> AppController::_startOrResumeSession(LocalSessionCoordinator *coordinator,
                                                                 EventSummary event, OfflineManifest manifest,
                                                                 std::optional<std::string> operatorUserId,
                                                                 uint64_t epoch, uint64_t generation)
{
    const auto alive = _liveness.watch();
    const auto checkScope = [this, &alive, epoch, coordinator](std::optional<std::string> sessionUuid,
                                                              std::optional<uint64_t> transition) {
        alive.ensureAlive();
        _checkScope(epoch, coordinator, std::move(sessionUuid), transition);
    };
    const std::optional<ScannerSession> saved = co_await _database.loadLatestScannerSession(event.eventUuid());
    checkScope(std::nullopt, generation);

    if (saved && saved->role() == SessionRole::peer) {
        std::optional<ScannerSession> resumed;
        bool needsPairing = false;
        try {
            resumed = co_await coordinator->resumePeerSession(*saved, operatorUserId);
        } catch (const LanIdentityUnavailable &) {
            needsPairing = true;
        } catch (const FormatError &) {
            needsPairing = true;
        }
        // The scope is checked before the pairing message is thrown, so an account change is not
        // mistaken for a lost pairing.
        if (needsPairing) {
            checkScope(std::nullopt, std::nullopt);
            throw SavedPeerSessionRequiresPairing(kSavedPeerRequiresPairingMessage);
        }
        // The generation is left out of this check, since resuming has itself moved it.
        checkScope(resumed->sessionUuid(), std::nullopt);
        co_return *resumed;
    }

    // Hosting needs an account, while the peer branch above works without one.
    if (!isAuthenticated())
        throw StateError(kSignInToHostMessage);
    const std::optional<ScannerSession> master =
        saved && saved->role() == SessionRole::master ? saved : std::optional<ScannerSession>();
    // Keeping the saved id lets the station go on with the same session; only a station without
    // one asks the backend for a new id.
    const std::string sessionUuid = master ? master->sessionUuid() : co_await _createOfflineSession(event, manifest);
    checkScope(std::nullopt, generation);
    // A missing or blank saved label falls back to the account's display name.
    std::optional<std::string> label = master ? master->participantLabel() : std::nullopt;
    if (!label || text::trimmed(*label).empty())
        label = normalizeParticipantLabel(_authSession->displayName());
    // Hosting again raises the leader term: a session saved at term 3 comes back at 4, and a new
    // one starts at 1. The saved secret, where there is one, is passed on with it.
    const ScannerSession hosted = co_await coordinator->hostSession(
        operatorUserId, master ? master->leaderTerm() + 1 : 1, manifest, label, sessionUuid,
        HostSessionOptions{.sessionSecret = master ? master->sessionSecret() : std::nullopt});
    checkScope(hosted.sessionUuid(), std::nullopt);
    co_return hosted;
}

// Asks the backend to open a session under a locally made id and returns the id it confirms. The
// local id is used in demo mode, without an API or device identity, and when the request fails
// without an answer. A cancelled request and an answered refusal are thrown on.
QCoro::Task<std::string> AppController::_createOfflineSession(EventSummary event, OfflineManifest manifest)
{
    const auto alive = _liveness.watch();
    const uint64_t epoch = _accountEpoch;
    LocalSessionCoordinator *coordinator = _coordinator.get();
    // Taken before the request, so a session started or stopped on the coordinator meanwhile
    // invalidates the answer.
    const uint64_t generation = coordinator ? coordinator->transitionGeneration() : 0;
    const auto checkScope = [this, &alive, epoch, coordinator, generation] {
        alive.ensureAlive();
        _checkScope(epoch, coordinator, std::nullopt, generation);
    };
    const std::string localUuid = newSessionUuid();
    if (_demoMode || !_api || !_deviceIdentity)
        co_return localUuid;
    std::exception_ptr failure;
    try {
        std::string confirmed = co_await _api->openOfflineSession(_deviceIdentity->deviceId(), event.eventUuid(),
                                                                  manifest.manifestHash(), localUuid,
                                                                  _scopeCancelToken);
        checkScope();
        co_return confirmed;
    } catch (...) {
        failure = std::current_exception();
    }
    // A scope error thrown inside the try lands in failure as well. Checking again here throws it
    // on to the caller before it can be taken for a missing backend.
    checkScope();
    try {
        std::rethrow_exception(failure);
    } catch (const RequestError &request) {
        // A cancellation is passed on without a report, as it is no fault of the request.
        if (request.isCancelled())
            throw;
        _report(failure, "create-offline-session");
        // The backend refused: that is not a reason to host offline.
        if (request.hasResponse())
            throw;
    } catch (...) {
        _report(failure, "create-offline-session");
    }
    // Without the backend the station hosts under its own id.
    _noteBackendError(failure);
    // Hosting under the local id goes ahead, so no error message is left standing.
    _errorMessage.reset();
    co_return localUuid;
}

// Tells the user interface whether protection still has to be granted: a grant of true clears the
// flag, false sets it, and no answer leaves it as it was.
QCoro::Task<void> AppController::_beginBackgroundProtection(std::string eventName)
{
    const auto alive = _liveness.watch();
    const std::optional<bool> granted = co_await _backgroundProtection.begin(std::move(eventName), _undeliveredScanCount);
    if (!alive.alive() || !granted)
        co_return;
    _needsBackgroundProtection = !*granted;
    _notify();
}

// ---- Repair ---------------------------------------------------------------------------------

QCoro::Task<std::shared_ptr<ScanController>> AppController::repairHostSession(EventSummary event)
{
    // Repairs the saved host session and then opens it like any other. It needs a signed-in
    // account, a saved session with the master role and a stored ticket list, all checked before
    // the coordinator is asked to change anything.
    LocalSessionCoordinator *coordinator = _coordinator.get();
    if (!isAuthenticated() || !coordinator)
        throw StateError(kSignInToRepairMessage);
    const auto alive = _liveness.watch();
    const uint64_t epoch = _accountEpoch;
    const std::string operatorUserId = _authSession->scannerUserId();
    const std::optional<ScannerSession> saved = co_await _database.loadLatestScannerSession(event.eventUuid());
    alive.ensureAlive();
    const std::optional<OfflineManifest> manifest = co_await _database.loadManifest(event.eventUuid());
    alive.ensureAlive();
    // An account change during the two reads gives the same message as missing data, because rows
    // read for the earlier account are of no use.
    if (_accountEpoch != epoch || !saved || saved->role() != SessionRole::master || !manifest)
        throw StateError(kNothingToRepairMessage);
    co_await coordinator->repairHostSession(operatorUserId, *manifest, *saved);
    alive.ensureAlive();
    if (_accountEpoch != epoch)
        throw StateError(kAccountChangedDuringRepairMessage);
    // Goes to _prepareScanner, which uses the repaired session if the coordinator has it open.
    co_return co_await _prepareScanner(std::move(event));
}

// ---- Joining from a pairing QR -----------------------------------------------------------------

QCoro::Task<std::shared_ptr<ScanController>> AppController::joinScannerSession(std::string pairingPayload,
                                                                                std::string participantLabel)
{
    // The label is checked as it was typed, before normalizing, and a problem ends the join before
    // anything is stored or any session is touched.
    if (const auto problem = validateParticipantLabel(participantLabel))
        throw FormatError(*problem);
    const std::string label = normalizeParticipantLabel(participantLabel);
    LocalSessionCoordinator *coordinator = _coordinator.get();
    if (!coordinator || !_deviceIdentity)
        throw StateError(kNotInitializedMessage);
    const auto alive = _liveness.watch();
    const std::optional<AuthSession> account = isAuthenticated() ? _authSession : std::nullopt;
    // Not const, because joining without an account opens a new scope and replaces both numbers.
    uint64_t epoch = _accountEpoch;
    uint64_t generation = coordinator->transitionGeneration();

    std::optional<ScannerSession> parsed;
    try {
        // A malformed code raises FormatError, an expected outcome that is passed on without a
        // report, unlike anything else that goes wrong in parsing.
        parsed = coordinator->parsePairingPayload(pairingPayload).copyWith({.participantLabel = label});
    } catch (const FormatError &) {
        throw;
    } catch (...) {
        _report(std::current_exception(), "parse-pairing-qr");
        throw;
    }
    co_await _database.saveParticipantLabel(label);
    alive.ensureAlive();
    _checkScope(epoch, coordinator, std::nullopt, generation);

    // Declared outside the try, so the failure path can dispose the scanner and tell whether the
    // coordinator is still in the state this join left.
    std::shared_ptr<ScanController> scanner;
    std::optional<uint64_t> joinedGeneration;
    std::exception_ptr failure;
    try {
        if (!account) {
            // Opening the anonymous scope raises the account epoch, so the checks below would fail
            // if the old numbers were kept.
            std::tie(epoch, generation) = co_await _activateAnonymousPeerScope(parsed->sessionUuid());
            alive.ensureAlive();
        }
        _checkScope(epoch, coordinator, std::nullopt, generation);
        const std::optional<std::string> operatorUserId =
            account ? std::optional(account->scannerUserId()) : std::nullopt;
        const ScannerSession joined = co_await coordinator->joinAsPeer(*parsed, operatorUserId);
        alive.ensureAlive();
        // Identifies this join: a later operation on the coordinator moves the generation and
        // makes both the checks and the clean-up stand back.
        joinedGeneration = coordinator->transitionGeneration();
        // Captures by value, including its own copy of the liveness watch, because it is handed to
        // another coroutine and must not depend on this frame's variables.
        const std::function<void()> checkJoinedScope = [this, watch = alive, epoch, coordinator,
                                                        sessionUuid = joined.sessionUuid(), g = *joinedGeneration] {
            watch.ensureAlive();
            _checkScope(epoch, coordinator, sessionUuid, g);
        };
        checkJoinedScope();

        const OfflineManifest manifest = co_await _waitForHostManifest(joined, checkJoinedScope);
        checkJoinedScope();
        if (!account) {
            // The coordinator's session is preferred, as it may have been updated since the join
            // returned; the joined one serves if none is open.
            co_await _database.saveAnonymousPeerResume(coordinator->session().value_or(joined));
            checkJoinedScope();
        }
        co_await _refreshSessionSyncState(joined);
        checkJoinedScope();

        // Assigned before the results are loaded, so a failure in loading still reaches the
        // dispose below.
        scanner = co_await _buildScanController(manifest, joined, account ? *account : _anonymousPeerSession(label));
        co_await scanner->loadResults();
        checkJoinedScope();

        startDetached(_beginBackgroundProtection(manifest.eventName()), "begin-background-protection");
        // The ticker and the catch-up from the backend are started for a signed-in station only;
        // an anonymous peer relies on its host for the list.
        if (account) {
            _startManifestTicker();
            startDetached(catchUpManifest(true), "manifest-refresh");
        }
        scheduleSync("peer-scanner-opened", std::chrono::milliseconds(0));
        addActionBreadcrumb("session.joined", Json{{"join_method", "qr"}, {"authenticated", account.has_value()}});
        co_return scanner;
    } catch (...) {
        failure = std::current_exception();
    }
    if (scanner)
        scanner->dispose();
    // Once the scope has changed hands, the failure goes to the caller without a report or
    // clean-up, since leaving the scope now could disturb its new owner.
    if (!alive.alive() || _accountEpoch != epoch || _coordinator.get() != coordinator)
        std::rethrow_exception(failure);
    reportHandledError(failure, {}, "join-scanner-session", Json{{"join_method", "qr"}});
    // A station that joined without an account goes back to signed out,
    // unless another operation owns the coordinator by now.
    if (!account
        && (!coordinator->session()
            || (joinedGeneration && coordinator->transitionGeneration() == *joinedGeneration))) {
        try {
            // Keeps the saved resume pointer, which leaveAnonymousScope would otherwise clear.
            co_await leaveAnonymousScope(true);
        } catch (...) {
            // The join's own failure is what the caller hears of.
        }
    }
    std::rethrow_exception(failure);
}

// Polls until the coordinator or the store has the event's ticket list. The coordinator's copy
// counts as soon as its event matches; the stored copy counts only with the hash the session
// announced. Throws TimeoutError when the host makes no progress for the whole wait.
QCoro::Task<OfflineManifest> AppController::_waitForHostManifest(ScannerSession session,
                                                                 std::function<void()> checkScope)
{
    const auto alive = _liveness.watch();
    constexpr auto wait = std::chrono::duration_cast<std::chrono::microseconds>(kHostManifestWait);
    // Measured on the monotonic clock, so a correction of the station's time neither shortens nor
    // stretches the wait.
    std::chrono::microseconds deadline = _clock.monotonic() + wait;
    const std::string &expectedHash = session.manifestHash();
    int64_t received = 0;
    while (_clock.monotonic() < deadline) {
        checkScope();
        // A long list arriving in pages is waited for as long as it comes on.
        if (const auto &progress = _coordinator->listProgress(); progress && progress->received > received) {
            // Only a growing count moves the deadline: items arriving at second 12 extend it to
            // second 27, while a count that stands still lets it run out.
            received = progress->received;
            deadline = _clock.monotonic() + wait;
        }
        if (const auto &held = _coordinator->manifest(); held && held->eventUuid() == session.eventUuid())
            co_return *held;
        // Without an announced hash a stored list cannot be recognised as the host's, so only the
        // coordinator's copy ends the wait.
        if (!expectedHash.empty()) {
            // The version first: the whole list is read only once it is the
            // one the host announced.
            const auto version = co_await _database.loadManifestVersion(session.eventUuid());
            checkScope();
            if (version && version->manifestHash == expectedHash) {
                std::optional<OfflineManifest> stored = co_await _database.loadManifest(session.eventUuid());
                checkScope();
                // Compared again, because the stored list may have been replaced between the two
                // reads.
                if (stored && stored->manifestHash() == expectedHash)
                    co_return std::move(*stored);
            }
        }
        co_await sleepFor(_clock, kHostManifestPoll);
        // The loop condition reads the clock through the controller before checkScope runs, so
        // liveness has to be settled here.
        alive.ensureAlive();
    }
    throw TimeoutError(kHostManifestTimeoutMessage);
}

// Moves the station from its present scope into that of an anonymous peer and returns the new
// epoch and generation, which the caller must use from then on.
QCoro::Task<std::pair<uint64_t, uint64_t>> AppController::_activateAnonymousPeerScope(std::string sessionUuid)
{
    const auto alive = _liveness.watch();
    // Raised before anything is awaited, so work still running for the earlier scope finds itself
    // outdated as soon as it resumes.
    const uint64_t epoch = ++_accountEpoch;
    _resetScopeCancelToken();
    LocalSessionCoordinator *coordinator = _coordinator.get();
    // A QCoro task runs at once up to its first suspension, so the generation read next already
    // includes what the stop did by then. Any operation that moves it during the wait fails the
    // check below.
    QCoro::Task<void> stopping = coordinator->stop();
    const uint64_t generation = coordinator->transitionGeneration();
    co_await std::move(stopping);
    if (!alive.alive() || _accountEpoch != epoch || _coordinator.get() != coordinator)
        throw StateError(kAccountChangedWhileJoiningMessage);
    _checkScope(epoch, coordinator, std::nullopt, generation);
    // Comes after the old session has stopped, so that session no longer works against the store
    // while its scope is switched.
    co_await _database.activatePeerScope(std::move(sessionUuid));
    alive.ensureAlive();
    _checkScope(epoch, coordinator, std::nullopt, generation);
    // Set once the store has switched, so a failure before this line does not mark the station as
    // an anonymous peer.
    _isAnonymousPeer = true;
    _updateCrashReportIdentity();
    co_return std::pair(epoch, generation);
}

// ---- Leaving the anonymous peer scope ----------------------------------------------------------

QCoro::Task<void> AppController::leaveAnonymousScope(bool preserveResumePointer)
{
    // Does nothing for a signed-in or signed-out station, which also makes a second call harmless.
    if (!_isAnonymousPeer)
        co_return;
    const auto alive = _liveness.watch();
    // From here to the notification nothing is awaited, so listeners see the scope already left,
    // even if stopping the coordinator takes long.
    const uint64_t epoch = ++_accountEpoch;
    _cancelScopeWork();
    _isAnonymousPeer = false;
    LocalSessionCoordinator *coordinator = _coordinator.get();
    std::optional<QCoro::Task<void>> stopping;
    if (coordinator)
        stopping.emplace(coordinator->stop());
    const uint64_t generation = coordinator ? coordinator->transitionGeneration() : 0;
    _dropRestoredScanner();
    _resetSessionSyncCounters();
    _notify();

    // A failed stop is held back until the end, so the local clean-up still takes place and the
    // caller hears of the failure afterwards.
    std::exception_ptr failure;
    if (stopping) {
        try {
            co_await std::move(*stopping);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Unlike the checks that throw, this one lets the remaining steps be skipped quietly when
    // another operation has taken over. Liveness is tested first, as the other conditions read
    // members.
    const auto stillOwnsScope = [this, &alive, epoch, coordinator, generation] {
        return alive.alive() && _accountEpoch == epoch && _coordinator.get() == coordinator
               && (!coordinator || coordinator->transitionGeneration() == generation);
    };
    // Clearing the pointer gives up resuming this peer session; a failed join asks to keep it.
    if (stillOwnsScope() && !preserveResumePointer && _deviceIdentity)
        co_await _database.clearAnonymousPeerResume(_deviceIdentity->deviceId());
    if (stillOwnsScope()) {
        co_await _backgroundProtection.end();
        // Asked again after the await, so a scope that was opened meanwhile is not deactivated.
        if (stillOwnsScope())
            co_await _database.deactivateScope();
    }
    if (stillOwnsScope()) {
        _updateCrashReportIdentity();
        addActionBreadcrumb("session.left");
    }
    if (failure)
        std::rethrow_exception(failure);
}

// ---- Scanner name ----------------------------------------------------------------------------------

QCoro::Task<std::optional<std::string>> AppController::suggestedParticipantLabel()
{
    const auto alive = _liveness.watch();
    std::optional<std::string> saved = co_await _database.loadParticipantLabel();
    alive.ensureAlive();
    // validateParticipantLabel returns the problem, so an empty result means the label is valid. A
    // saved label that is no longer valid is passed over in favour of the account's name, and if
    // that fails too there is no suggestion.
    if (saved && !validateParticipantLabel(*saved))
        co_return saved;
    std::string fromAccount = normalizeParticipantLabel(_authSession ? _authSession->displayName() : std::string());
    if (!validateParticipantLabel(fromAccount))
        co_return fromAccount;
    co_return std::nullopt;
}

// ---- The scan engine of a session ----------------------------------------------------------------

QCoro::Task<std::shared_ptr<ScanController>> AppController::_buildScanController(OfflineManifest manifest,
                                                                               ScannerSession session,
                                                                               AuthSession account)
{
    // Checked here and again after the index is built, because the coordinator or the device
    // identity can go away during that await.
    if (!_coordinator || !_deviceIdentity)
        throw StateError(kNotInitializedMessage);
    // A long list is indexed on a worker before the engine is made.
    const auto watch = _liveness.watch();
    // The manifest is moved into the index, so from here on it is read through index->manifest().
    std::shared_ptr<const ManifestIndex> index = co_await ManifestIndex::build(std::move(manifest));
    watch.ensureAlive();
    if (!_coordinator || !_deviceIdentity)
        throw StateError(kNotInitializedMessage);
    LocalSessionCoordinator *coordinator = _coordinator.get();
    const uint64_t epoch = _accountEpoch;
    // Both ids are copied out before the session is moved into the dependencies below.
    const std::string eventUuid = session.eventUuid();
    const std::string sessionUuid = session.sessionUuid();
    // The callbacks outlive this coroutine, so they capture by value. The liveness watch guards
    // their use of the controller, and the epoch of this moment lets a scanner from an ended scope
    // learn that it is outdated.
    co_return ScanController::create(ScanController::Dependencies{
        .catchUpManifest = [this, watch]() -> QCoro::Task<void> {
            watch.ensureAlive();
            // Immediate, so a request from the scan engine is not held up by back-off, spacing or
            // a running long poll.
            return catchUpManifest(true);
        },
        .database = _database,
        .device = *_deviceIdentity,
        .isScopeCurrent = [this, watch, epoch,
                           coordinator] { return watch.alive() && _scopeHolds(epoch, coordinator); },
        .manifest = index->manifest(),
        .index = index,
        .manifestUpdates = SignalStream<OfflineManifest>(coordinator, &LocalSessionCoordinator::manifestUpdates),
        .captureOperation = [watch, coordinator, eventUuid, sessionUuid](Json operation) -> QCoro::Task<Json> {
            watch.ensureAlive();
            Json stamped = std::move(operation);
            // Overwrites any ids the operation already carries, so a capture is booked under the
            // session this scanner was built for.
            stamped["event_uuid"] = eventUuid;
            stamped["session_uuid"] = sessionUuid;
            return coordinator->submitCaptureOperation(std::move(stamped));
        },
        .account = std::move(account),
        .serverOutcomes = SignalStream<std::vector<Json>>(coordinator, &LocalSessionCoordinator::serverOutcomes),
        .session = std::move(session),
        .coordinator = *coordinator,
        .clock = _clock});
}

} // namespace kr
