/*
 * Holds the state every role of a local scanner session shares: the current session, the trusted
 * certificate fingerprints, one timer slot, the discovery of other hosts and the probes that check
 * them. Each teardown raises `_transitionGeneration`, and work that waits compares the number it
 * started with against the current one before it touches state again. Discovered sessions pass
 * from `_onDiscovered` through the probe queue to `_runProbe`, and a healthy one that still fits
 * the session reaches `_actOnHealthyProbe`. Coroutines that use the object after a wait also take
 * a `_liveness` watch first, because the object may be gone by then.
 */
#include "features/networking/local_session_coordinator.h"

#include "features/networking/session_pairing.h"

#include <exception>

namespace kr {

std::string session_status::promoted(int64_t leaderTerm)
{
    return "Promoted to master (term " + std::to_string(leaderTerm) + ").";
}

namespace {

// An already finished task. It seeds `_lastTeardown`, so the first teardown has a predecessor to
// wait for and needs no special case.
QCoro::Task<void> completed() { co_return; }

// Waits for a teardown whose failure must not reach the next one.
QCoro::Task<void> settled(SharedTask<void> task)
{
    try {
        co_await task.get();
    } catch (...) {
    }
}

} // namespace

// `_discovery` is built from the members `_clock` and `_hooks`, not from `services`, whose hooks
// have been moved out by then. Those members must therefore be initialised before it.
LocalSessionCoordinator::LocalSessionCoordinator(CaptureOperation captureOperation, LocalDatabase &database,
                                                 DeviceIdentity device, Services services, QObject *parent)
    : QObject(parent), _captureOperation(std::move(captureOperation)), _database(database),
      _device(std::move(device)), _secureStorage(services.secureStorage), _reachability(services.reachability),
      _clock(services.clock), _hooks(std::move(services.hooks)), _interfaces(std::move(services.interfaces)),
      _discovery(std::make_unique<SessionDiscovery>(_clock, _hooks, std::move(services.discovery))),
      _identityStore(_secureStorage, _clock), _lastTeardown(completed())
{
}

LocalSessionCoordinator::~LocalSessionCoordinator() = default;

// ---- Transitions --------------------------------------------------------------

void LocalSessionCoordinator::_ensureGeneration(uint64_t expected) const
{
    // Throws once a teardown has begun since `expected` was read, which ends the calling
    // transition before it writes into its successor's state.
    if (_transitionGeneration != expected)
        throw SessionTransitionCancelled();
}

// Stricter than the generation check: the session must also still be the same one by session and
// event. Role and leader term are not compared, so a change of role within the session passes here
// unless the generation moved as well.
void LocalSessionCoordinator::_ensureSessionCurrent(uint64_t expected, const ScannerSession &session) const
{
    _ensureGeneration(expected);
    if (!_session || _session->sessionUuid() != session.sessionUuid() || _session->eventUuid() != session.eventUuid())
        throw SessionTransitionCancelled();
}

void LocalSessionCoordinator::_setStatus(std::string status) { _status = std::move(status); }

QCoro::Task<void> LocalSessionCoordinator::_runTeardown(std::vector<QCoro::Task<void>> steps)
{
    // The steps already run side by side; this only collects their ends.
    std::exception_ptr first;
    // Every step is awaited even after one has failed, so the caller goes on only when all have
    // ended. The first failure is kept and rethrown at the end; later ones are dropped.
    for (auto &step : steps) {
        try {
            co_await std::move(step);
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    }
    if (first)
        std::rethrow_exception(first);
}

// Ends the current role's work and waits for the previous teardown too, so overlapping calls
// finish as a chain. Callers may start it, change state and await it afterwards, as `stop` does.
QCoro::Task<void> LocalSessionCoordinator::_teardown()
{
    // Everything up to the first wait happens at the call, so the slots are
    // empty before the caller goes on.
    ++_transitionGeneration;
    // Queued probes belong to the generation just left. Probes already running are not stopped
    // here; they notice the new generation in `_runProbe`.
    _probes.clearQueue();
    _cancelTimer();
    for (auto &subscription : std::exchange(_roleSubscriptions, {}))
        QObject::disconnect(subscription);
    QObject::disconnect(std::exchange(_discoverySubscription, {}));

    std::vector<QCoro::Task<void>> steps;
    // The previous teardown goes in through `settled`, so its failure is not reported a second
    // time by this one.
    steps.push_back(settled(_lastTeardown));
    steps.push_back(_discovery->stopAnnouncing());
    SharedTask<void> run(_runTeardown(std::move(steps)));
    // The same run is shared by two waiters: the caller gets its failure from `run.get()`, while
    // the next teardown gets the settled version. It is stored before the first wait, so a
    // teardown that starts meanwhile queues behind this one.
    _lastTeardown = SharedTask<void>(settled(run));
    co_await run.get();
}

QCoro::Task<void> LocalSessionCoordinator::stop()
{
    // Read before `_teardown` raises the generation by one. If it was 4, it is 5 after this
    // teardown, and any other value after the wait means that another transition has started.
    const uint64_t g = _transitionGeneration;
    auto teardown = _teardown();
    // The fields are cleared and listeners told before the wait, so the session counts as ended at
    // once even when closing the network side takes time.
    _session.reset();
    _manifest.reset();
    _operatorUserId.reset();
    _status.reset();
    _notify();
    const auto alive = _liveness.watch();
    co_await std::move(teardown);
    // Listening stops only when no newer transition has begun, since that one may rely on
    // discovery still listening. The liveness test comes first because the generation is a member
    // of an object that may be gone.
    if (alive.alive() && _transitionGeneration == g + 1)
        co_await _discovery->stopListening();
}

QCoro::Task<void> LocalSessionCoordinator::startDiscovery() { co_await _discovery->startListening(); }

QCoro::Task<void> LocalSessionCoordinator::stopDiscovery() { co_await _discovery->stopListening(); }

// ---- The one timer slot ---------------------------------------------------------

void LocalSessionCoordinator::_armTimer(std::chrono::milliseconds delay, std::function<void()> action)
{
    // Arming replaces whatever was pending, so at most one action waits at a time.
    _cancelTimer();
    _timer = _clock.createTimer();
    ClockTimer *timer = _timer.get();
    QObject::connect(timer, &ClockTimer::timeout, this, [this, timer, action = std::move(action)] {
        // Guards against a timeout from a timer that no longer holds the slot; without it an old
        // timer could run its action and release its successor.
        if (_timer.get() != timer)
            return;
        // The slot is free before the action runs, so it may arm the next one;
        // the timer itself goes once its signal has returned.
        _timer.release()->deleteLater();
        action();
    });
    // The second argument makes it a single shot, which fits the handler, since that gives the
    // timer up on its first timeout.
    timer->start(delay, true);
}

void LocalSessionCoordinator::_cancelTimer() { _timer.reset(); }

// ---- Trust ----------------------------------------------------------------------

void LocalSessionCoordinator::_rememberRosterTrust(const std::vector<RosterEntry> &roster)
{
    for (const auto &entry : roster) {
        const auto &fingerprint = entry.certificateFingerprint();
        // An entry with a missing or malformed fingerprint is skipped whole: it neither overwrites
        // a fingerprint remembered earlier nor adds an address.
        if (!fingerprint || !isCertificateFingerprint(*fingerprint))
            continue;
        _trusted[entry.deviceId()] = *fingerprint;
        // This device's own address is left out, so discovery is not pointed back at itself.
        if (entry.deviceId() != _device.deviceId() && entry.currentIp())
            _discovery->addKnownAddresses({*entry.currentIp()});
    }
}

QCoro::Task<void> LocalSessionCoordinator::_restoreTrustedDevices(std::string sessionUuid, uint64_t generation)
{
    const auto alive = _liveness.watch();
    const SqlRows rows = co_await _database.loadTrustedDevices(sessionUuid);
    alive.ensureAlive();
    // The rows were loaded for the session of `generation`. After a teardown they are dropped, or
    // one session's devices would become trusted in the next.
    if (_transitionGeneration != generation)
        co_return;
    for (const auto &row : rows) {
        const auto deviceId = row.find("device_id");
        const auto fingerprint = row.find("certificate_fingerprint");
        // A row without both texts is skipped and the rest are still restored. The address is
        // optional and does not decide trust.
        if (deviceId == row.end() || !deviceId->is_string() || fingerprint == row.end() || !fingerprint->is_string())
            continue;
        const std::string id = deviceId->get<std::string>();
        _trusted[id] = fingerprint->get<std::string>();
        const auto ip = row.find("current_ip");
        if (id != _device.deviceId() && ip != row.end() && ip->is_string())
            _discovery->addKnownAddresses({ip->get<std::string>()});
    }
}

// Looks the announced master up by device id among the devices already trusted. Nothing comes back
// for another protocol version, an announcement without a master or an unknown device, and
// `_onDiscovered` then ignores the session. The announcement itself cannot add trust.
std::optional<std::string> LocalSessionCoordinator::_trustedFingerprintFor(const DiscoveredSession &discovered) const
{
    if (discovered.protocolVersion != 3 || !discovered.masterDeviceId)
        return std::nullopt;
    const auto it = _trusted.find(*discovered.masterDeviceId);
    if (it == _trusted.end())
        return std::nullopt;
    return it->second;
}

// ---- Pairing and roster views ----------------------------------------------------

ScannerSession LocalSessionCoordinator::parsePairingPayload(const std::string &text) const
{
    return ::kr::parsePairingPayload(text, _clock);
}

std::vector<RosterEntry> LocalSessionCoordinator::roster() const { return {}; }

std::vector<std::string> LocalSessionCoordinator::rosterLabels() const { return rosterDisplayLabels(roster()); }

bool LocalSessionCoordinator::hasDuplicateRosterLabels() const { return hasDuplicateDisplayLabels(roster()); }

std::optional<std::string> LocalSessionCoordinator::hostLabel() const
{
    if (!_session)
        return std::nullopt;
    // A master names itself, by its participant label or else its device name, without needing a
    // roster.
    if (_session->role() == SessionRole::master) {
        if (_session->participantLabel())
            return *_session->participantLabel();
        return _device.deviceName();
    }
    for (const auto &entry : roster()) {
        // The first entry that matches by role or by the session's master id wins, so a host is
        // still found when its roster role is out of date.
        if (entry.role() == SessionRole::master || entry.deviceId() == _session->masterDeviceId())
            return entry.displayLabel();
    }
    return std::nullopt;
}

int LocalSessionCoordinator::outdatedPeerCount() const { return 0; }

// ---- Submission ------------------------------------------------------------------

QCoro::Task<ScanResultCardModel> LocalSessionCoordinator::submitScan(ScanResultCardModel card,
                                                                     std::optional<std::string> rawPayload)
{
    // The card is returned as it was passed in; this version waits for the local save and no host.
    co_await _database.saveScan(card, rawPayload);
    co_return card;
}

QCoro::Task<Json> LocalSessionCoordinator::submitCaptureOperation(Json operation)
{
    (void)operation;
    // No path returns a value. The two errors tell the caller whether the session or the relay is
    // what is lacking.
    if (!_session)
        throw FormatError("An active scanner session is required.");
    throw FormatError("No authorized online relay is available.");
}

bool LocalSessionCoordinator::shouldRelayManifest() const { return false; }

bool LocalSessionCoordinator::hostManifestCursorDiffers(const std::optional<std::string> &cursor) const
{
    (void)cursor;
    return false;
}

// ---- Reachability -------------------------------------------------------------------

void LocalSessionCoordinator::_watchConnectivity()
{
    // The kept connection makes repeated calls harmless: a second one would otherwise call the
    // handler twice for each change.
    if (_reachabilitySubscription || !_reachability)
        return;
    _reachabilitySubscription = QObject::connect(_reachability, &NetworkReachability::kindsChanged, this,
                                                 [this](const std::vector<ConnectivityKind> &) { _onReachabilityChanged(); });
}

void LocalSessionCoordinator::_onReachabilityChanged() {}

// ---- Discovery probes ----------------------------------------------------------------

void LocalSessionCoordinator::_onDiscovered(const std::vector<DiscoveredSession> &sessions)
{
    // Without a session there is nothing to compare with, but listeners still hear that the list
    // of discovered sessions changed.
    if (!_session) {
        _notify();
        return;
    }
    for (const auto &discovered : sessions) {
        const auto fingerprint = _trustedFingerprintFor(discovered);
        if (!fingerprint)
            continue;
        if (discovered.sessionUuid != _session->sessionUuid() || discovered.eventUuid != _session->eventUuid())
            continue;
        // This device's own announcement can come back to it through discovery, and probing it
        // would tell nothing about another host.
        if (!discovered.masterDeviceId || discovered.masterDeviceId->empty() ||
            *discovered.masterDeviceId == _device.deviceId())
            continue;
        if (!isPrivateLanSource(discovered.host) || discovered.port < 1 || discovered.port > 65535)
            continue;
        // The probe carries a copy of the session and the generation, so `_runProbe` can later
        // tell whether its result still applies.
        _enqueueProbe(PendingDiscoveryProbe{*_session, discovered, *fingerprint, _transitionGeneration});
    }
    _notify();
}

void LocalSessionCoordinator::_enqueueProbe(PendingDiscoveryProbe probe)
{
    // The queue hands a probe back when it may start at once. Otherwise there is nothing to start
    // here, and `_drainProbeQueue` asks the queue again when a running probe ends.
    if (auto start = _probes.enqueue(std::move(probe), _clock.now(), _transitionGeneration))
        _startProbes({std::move(*start)});
}

void LocalSessionCoordinator::_startProbes(std::vector<PendingDiscoveryProbe> probes)
{
    for (auto &probe : probes)
        startDetached(_runProbe(std::move(probe)), "discovery-probe");
}

void LocalSessionCoordinator::_drainProbeQueue() { _startProbes(_probes.drain(_clock.now(), _transitionGeneration)); }

QCoro::Task<void> LocalSessionCoordinator::_runProbe(PendingDiscoveryProbe probe)
{
    const auto alive = _liveness.watch();
    bool healthy = false;
    try {
        // The health request is made with the remembered fingerprint, not with one taken from the
        // announcement. A failed request leaves `healthy` false and is treated like a bad answer.
        const auto health =
            co_await fetchHealth(probe.discovered.host, probe.discovered.port, probe.fingerprint, _clock);
        healthy = isHealthyProbe(health, probe.discovered);
    } catch (...) {
    }
    if (!alive.alive())
        co_return;
    // Must come on every path where the object still lives, before the drain, so the queue no
    // longer counts this probe as running.
    _probes.finish(probe);
    if (!healthy) {
        // The cooldown is recorded before the drain, so the choice of the next probes already
        // takes it into account.
        _probes.coolDown(probe.key(), _clock.now());
        _drainProbeQueue();
        co_return;
    }
    // The request took time, so everything the decision rests on is compared again: generation,
    // session, term, role, master and trusted fingerprint. A probe started under term 3 has no
    // effect once the session is at term 4, even if the host answered well.
    const bool snapshotCurrent =
        probe.generation == _transitionGeneration && _session &&
        _session->sessionUuid() == probe.session.sessionUuid() && _session->eventUuid() == probe.session.eventUuid() &&
        _session->leaderTerm() == probe.session.leaderTerm() && _session->role() == probe.session.role() &&
        _session->masterDeviceId() == probe.session.masterDeviceId() &&
        _trustedFingerprintFor(probe.discovered) == probe.fingerprint;
    if (snapshotCurrent) {
        _discovery->addKnownAddresses({probe.discovered.host});
        _actOnHealthyProbe(probe);
    }
    _drainProbeQueue();
}

void LocalSessionCoordinator::_actOnHealthyProbe(const PendingDiscoveryProbe &probe) { (void)probe; }

} // namespace kr
