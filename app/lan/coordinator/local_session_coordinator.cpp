/*
 * Ends roles, remembers which certificates belong to which stations, and turns beacons into
 * checked decisions to reconnect, re-target or step down. A beacon passes the trust and session
 * filters, becomes a probe stamped with the transition generation, and once its health check
 * succeeds is acted on only if the session still matches the one it was taken from. The teardown
 * ties this together: it raises the generation and empties the role slots before its first wait,
 * so older work resuming later finds that it is outdated. Timers, the fence and the demotion share
 * flags that the teardown also clears.
 */
#include "lan/coordinator/local_session_coordinator.h"

#include "lan/session_pairing.h"

#include <exception>

namespace kr {

std::string session_status::promoted(int64_t leaderTerm)
{
    return "Promoted to master (term " + std::to_string(leaderTerm) + ").";
}

namespace {

// Has already ended when it is returned, so that the very first teardown has a previous one to
// wait for without a special case.
QCoro::Task<void> completed() { co_return; }

// Waits for a teardown whose failure must not reach the next one.
QCoro::Task<void> settled(SharedTask<void> task)
{
    try {
        co_await task.get();
    } catch (...) {
    }
}

// Starts an operation of the link whose failure its own states report.
QCoro::Task<void> ignoringFailure(std::shared_ptr<PeerLink> link, std::function<QCoro::Task<void>(PeerLink &)> run)
{
    // Both parameters are held by value in the coroutine, so the link and anything the function
    // captured, such as a re-target's session, live until the operation ends.
    try {
        co_await run(*link);
    } catch (...) {
    }
}

// The role objects stay alive until their end has been awaited.
QCoro::Task<void> stopHost(std::shared_ptr<SessionHost> host) { co_await host->stop(); }
// Takes its own share of the link because the coordinator's slot is already empty by then; the
// same holds for the host above.
QCoro::Task<void> closeLink(std::shared_ptr<PeerLink> link) { co_await link->close(); }
} // namespace

// A host start that was overtaken may still be running or may fail; the teardown needs only its
// end, so the result and the exception are both dropped here.
QCoro::Task<void> LocalSessionCoordinator::_settledStart(SharedTask<ScannerSession> start)
{
    try {
        co_await start.get();
    } catch (...) {
    }
}

// Members are initialised in the order of their declaration, not of this list: the clock, the
// hooks and the secure storage must stay declared before the discovery and the identity store,
// which are built from them.
LocalSessionCoordinator::LocalSessionCoordinator(CaptureOperation captureOperation, LocalDatabase &database,
                                                 DeviceIdentity device, Services services, QObject *parent)
    : QObject(parent), _captureOperation(std::move(captureOperation)), _database(database),
      _device(std::move(device)), _secureStorage(services.secureStorage), _reachability(services.reachability),
      _clock(services.clock), _hooks(std::move(services.hooks)), _interfaces(std::move(services.interfaces)),
      _discovery(std::make_unique<SessionDiscovery>(_clock, _hooks, std::move(services.discovery))),
      _identityStore(std::make_shared<LanIdentityStore>(_secureStorage, _clock)),
      _serverBinder(std::move(services.serverBinder)), _linkStore(std::make_shared<LocalPeerLinkStore>(_database)),
      _lastTeardown(completed())
{
}

LocalSessionCoordinator::~LocalSessionCoordinator() = default;

// ---- Transitions --------------------------------------------------------------

void LocalSessionCoordinator::_ensureGeneration(uint64_t expected) const
{
    if (_transitionGeneration != expected)
        throw SessionTransitionCancelled();
}

// Stricter than the generation check: the session must also still exist with the same session and
// event ids. The term and the endpoint are not compared, so an update of those within the same
// session does not cancel the caller.
void LocalSessionCoordinator::_ensureSessionCurrent(uint64_t expected, const ScannerSession &session) const
{
    _ensureGeneration(expected);
    if (!_session || _session->sessionUuid() != session.sessionUuid() || _session->eventUuid() != session.eventUuid())
        throw SessionTransitionCancelled();
}

// Stores the sentence without telling listeners; a caller that wants it shown at once follows with
// _notify().
void LocalSessionCoordinator::_setStatus(std::string status) { _status = std::move(status); }

// Each step is awaited even after one has failed, so that no role object is abandoned halfway.
// Only the first failure is kept and thrown at the end; later ones are dropped. It is static and
// touches no member, so it does not depend on the coordinator living on.
QCoro::Task<void> LocalSessionCoordinator::_runTeardown(std::vector<QCoro::Task<void>> steps)
{
    // The steps already run side by side; this only collects their ends.
    std::exception_ptr first;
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

// A QCoro task starts running when it is called, which is what lets callers rely on the empty
// slots before they await it. Moving a wait further up would let new role state be set and then
// wiped by this older teardown.
QCoro::Task<void> LocalSessionCoordinator::_teardown()
{
    // Everything up to the first wait happens at the call, so the slots are
    // empty before the caller goes on.
    ++_transitionGeneration;
    // Waiting probes belong to the role that ends. Those already in flight are not stopped; they
    // carry the old generation and are ignored when they return.
    _probes.clearQueue();
    _cancelTimer();
    _masterLostSince.reset();
    _newerMasterCheck.reset();
    _fenceBackstop.reset();
    _newerMasterFound = false;
    // The list is swapped out first, so the member is already empty while the connections are
    // being cut.
    for (auto &subscription : std::exchange(_roleSubscriptions, {}))
        QObject::disconnect(subscription);
    if (std::exchange(_listProgress, std::nullopt))
        Q_EMIT listProgressChanged();
    QObject::disconnect(std::exchange(_discoverySubscription, {}));
    QObject::disconnect(std::exchange(_scanSubscription, {}));

    // From here on isHosting() and hasPeerLink() answer false, while these locals keep the objects
    // alive for the steps below.
    auto host = std::exchange(_host, nullptr);
    auto hostStart = std::exchange(_hostStart, std::nullopt);
    auto link = std::exchange(_link, nullptr);

    std::vector<QCoro::Task<void>> steps;
    // An earlier teardown may still be closing its role. This one does not end before it, but its
    // failure was its own caller's to handle and is swallowed here.
    steps.push_back(settled(_lastTeardown));
    steps.push_back(_discovery->stopAnnouncing());
    if (host)
        steps.push_back(stopHost(host));
    if (hostStart)
        steps.push_back(_settledStart(hostStart->task));
    if (link)
        steps.push_back(closeLink(link));
    // The task is shared because two sides wait on it: this caller, who receives a failure, and
    // the next teardown, which through the settled copy sees only the end.
    SharedTask<void> run(_runTeardown(std::move(steps)));
    _lastTeardown = SharedTask<void>(settled(run));
    co_await run.get();
}

QCoro::Task<void> LocalSessionCoordinator::stop()
{
    // Noted before the teardown, which raises the generation by exactly one. With 7 here, 8 after
    // the wait means that nothing else began; 9 means a newer transition did, and its browsing
    // must be left running.
    const uint64_t g = _transitionGeneration;
    // Started but not yet awaited: the role slots are empty before the state is cleared and
    // listeners are told, so they never see a live role without a session.
    auto teardown = _teardown();
    _session.reset();
    _manifest.reset();
    _operatorUserId.reset();
    _status.reset();
    _notify();
    const auto alive = _liveness.watch();
    co_await std::move(teardown);
    if (alive.alive() && _transitionGeneration == g + 1)
        co_await _discovery->stopListening();
}

QCoro::Task<void> LocalSessionCoordinator::startDiscovery() { co_await _discovery->startListening(); }

QCoro::Task<void> LocalSessionCoordinator::stopDiscovery()
{
    // A peer keeps browsing, since beacons are how it learns that its master has moved to another
    // endpoint or was replaced.
    if (!_link)
        co_await _discovery->stopListening();
}

// ---- The one timer slot ---------------------------------------------------------

void LocalSessionCoordinator::_armTimer(std::chrono::milliseconds delay, std::function<void()> action)
{
    _cancelTimer();
    _armSlot(_timer, delay, std::move(action));
}

// The callback keeps a reference to the slot, so the slot must be a member of this coordinator and
// never a local variable. Arming a slot that is in use destroys the timer it held, which cancels
// that timer's action.
void LocalSessionCoordinator::_armSlot(std::unique_ptr<ClockTimer> &slot, std::chrono::milliseconds delay,
                                       std::function<void()> action)
{
    slot = _clock.createTimer();
    ClockTimer *timer = slot.get();
    QObject::connect(timer, &ClockTimer::timeout, this, [&slot, timer, action = std::move(action)] {
        // A timer that is no longer the one in the slot does nothing, so a replaced timer cannot
        // run its action or empty its successor's slot.
        if (slot.get() != timer)
            return;
        // The slot is free before the action runs, so it may arm the next one;
        // the timer itself goes once its signal has returned.
        slot.release()->deleteLater();
        action();
    });
    timer->start(delay, true);
}

void LocalSessionCoordinator::_cancelTimer() { _timer.reset(); }

// ---- Trust ----------------------------------------------------------------------

void LocalSessionCoordinator::_rememberRosterTrust(const std::vector<RosterEntry> &roster)
{
    for (const auto &entry : roster) {
        const auto &fingerprint = entry.certificateFingerprint();
        // An entry without a well-formed fingerprint is passed over, which leaves a fingerprint
        // remembered earlier for that device in place.
        if (!fingerprint || !isCertificateFingerprint(*fingerprint))
            continue;
        _trusted[entry.deviceId()] = *fingerprint;
        // This station's own certificate is remembered like the others, but its own address is not
        // added to those the discovery knows.
        if (entry.deviceId() != _device.deviceId() && entry.currentIp())
            _discovery->addKnownAddresses({*entry.currentIp()});
    }
}

QCoro::Task<void> LocalSessionCoordinator::_restoreTrustedDevices(std::string sessionUuid, uint64_t generation)
{
    const auto alive = _liveness.watch();
    const SqlRows rows = co_await _database.loadTrustedDevices(sessionUuid);
    alive.ensureAlive();
    // The session may have changed during the database read. Its rows would then mix an old
    // session's devices into the new one, so they are dropped quietly, without an exception.
    if (_transitionGeneration != generation)
        co_return;
    for (const auto &row : rows) {
        const auto deviceId = row.find("device_id");
        const auto fingerprint = row.find("certificate_fingerprint");
        if (deviceId == row.end() || !deviceId->is_string() || fingerprint == row.end() || !fingerprint->is_string())
            continue;
        const std::string id = deviceId->get<std::string>();
        _trusted[id] = fingerprint->get<std::string>();
        const auto ip = row.find("current_ip");
        if (id != _device.deviceId() && ip != row.end() && ip->is_string())
            _discovery->addKnownAddresses({ip->get<std::string>()});
    }
}

std::optional<std::string> LocalSessionCoordinator::_trustedFingerprintFor(const DiscoveredSession &discovered) const
{
    // A beacon of another protocol version, or one that names no master, has nothing to look a
    // fingerprint up by and counts as untrusted.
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
    // The full qualification is needed: inside the class the plain name finds this member, which
    // hides the free function of the same name.
    return ::kr::parsePairingPayload(text, _clock);
}

std::vector<RosterEntry> LocalSessionCoordinator::roster() const
{
    if (_host)
        return _host->rosterEntries();
    // A link that is not connected gives an empty roster, not its last known one; labels and
    // counts built on it become empty too.
    if (_link && _link->state() == PeerConnectionState::connected)
        return _link->roster();
    return {};
}

std::vector<std::string> LocalSessionCoordinator::rosterLabels() const { return rosterDisplayLabels(roster()); }

bool LocalSessionCoordinator::hasDuplicateRosterLabels() const { return hasDuplicateDisplayLabels(roster()); }

std::optional<std::string> LocalSessionCoordinator::hostLabel() const
{
    if (!_session)
        return std::nullopt;
    if (_session->role() == SessionRole::master) {
        if (_session->participantLabel())
            return *_session->participantLabel();
        return _device.deviceName();
    }
    // A peer takes the first entry that either has the master role or carries the session's master
    // id. Without a connected link the roster is empty, so there is no label.
    for (const auto &entry : roster()) {
        if (entry.role() == SessionRole::master || entry.deviceId() == _session->masterDeviceId())
            return entry.displayLabel();
    }
    return std::nullopt;
}

int LocalSessionCoordinator::outdatedPeerCount() const { return _host ? _host->outdatedPeerCount() : 0; }

// ---- Reachability -------------------------------------------------------------------

void LocalSessionCoordinator::_watchConnectivity()
{
    // Connects once and stays connected across roles, so calling it again for each new role adds
    // no second handler.
    if (_reachabilitySubscription || !_reachability)
        return;
    _reachabilitySubscription = QObject::connect(_reachability, &NetworkReachability::kindsChanged, this,
                                                 [this](const std::vector<ConnectivityKind> &) { _onReachabilityChanged(); });
}


// ---- Discovery probes ----------------------------------------------------------------

void LocalSessionCoordinator::_onDiscovered(const std::vector<DiscoveredSession> &sessions)
{
    // Without a session there is nothing to confirm, but listeners are still told, since the list
    // of found sessions has changed.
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
        if (!discovered.masterDeviceId || discovered.masterDeviceId->empty() ||
            *discovered.masterDeviceId == _device.deviceId())
            continue;
        if (!isPrivateLanSource(discovered.host) || discovered.port < 1 || discovered.port > 65535)
            continue;
        // Recorded as unproven and at the time the beacon was heard. It is noted before the checks
        // below, so a claim counts even when no probe follows.
        _noteTermClaim(discovered.sessionUuid, discovered.leaderTerm, *discovered.masterDeviceId, discovered.lastSeen,
                       false);
        // A peer heard claiming a newer term is not taken for gone while it
        // is silent; nothing else follows from a beacon before its probe.
        if (_host && isNewerMaster(*_session, discovered, true, _device.deviceId()))
            _host->noteNewerTermClaim(*discovered.masterDeviceId);
        // A connected peer hearing its own master at the known endpoint and term would learn
        // nothing from a probe. Any difference, such as a new port or a term going from 3 to 4,
        // still leads to one.
        if (_link && _link->state() == PeerConnectionState::connected && _session->localIp() == discovered.host &&
            _session->localPort() == int64_t(discovered.port) &&
            _session->masterDeviceId() == discovered.masterDeviceId &&
            _session->leaderTerm() == discovered.leaderTerm)
            continue;
        // The probe takes copies of the session and generation, because both may have changed by
        // the time the health check returns.
        _enqueueProbe(PendingDiscoveryProbe{*_session, discovered, *fingerprint, _transitionGeneration});
    }
    _notify();
}

void LocalSessionCoordinator::_enqueueProbe(PendingDiscoveryProbe probe)
{
    // No value means that the probe waits or was dropped; a waiting one is offered again by
    // _drainProbeQueue().
    if (auto start = _probes.enqueue(std::move(probe), _clock.monotonic(), _transitionGeneration))
        _startProbes({std::move(*start)});
}

void LocalSessionCoordinator::_startProbes(std::vector<PendingDiscoveryProbe> probes)
{
    for (auto &probe : probes)
        startDetached(_runProbe(std::move(probe)), "discovery-probe");
}

void LocalSessionCoordinator::_drainProbeQueue()
{
    _startProbes(_probes.drain(_clock.monotonic(), _transitionGeneration));
}

// A time-out, a refused certificate and a document that does not match the beacon all end the same
// way, as unhealthy. The coordinator may be gone after the fetch, so no member is touched before
// the liveness check.
QCoro::Task<void> LocalSessionCoordinator::_runProbe(PendingDiscoveryProbe probe)
{
    const auto alive = _liveness.watch();
    bool healthy = false;
    try {
        const auto health =
            co_await fetchHealth(probe.discovered.host, probe.discovered.port, probe.fingerprint, _clock);
        healthy = isHealthyProbe(health, probe.discovered);
    } catch (...) {
    }
    if (!alive.alive())
        co_return;
    // Must come before the queue is drained, or this probe would still occupy its place and its
    // master, and a waiting probe could be held back by it.
    _probes.finish(probe);
    if (!healthy) {
        _drainProbeQueue();
        _liftFenceWhenChecked();
        co_return;
    }
    // The answer is used only if the situation it was asked in still holds. If the probe began at
    // term 3 and the session has since moved to term 4, or another fingerprint is now remembered
    // for that master, a healthy answer changes nothing.
    const bool snapshotCurrent =
        probe.generation == _transitionGeneration && _session &&
        _session->sessionUuid() == probe.session.sessionUuid() && _session->eventUuid() == probe.session.eventUuid() &&
        _session->leaderTerm() == probe.session.leaderTerm() && _session->role() == probe.session.role() &&
        _session->masterDeviceId() == probe.session.masterDeviceId() &&
        _trustedFingerprintFor(probe.discovered) == probe.fingerprint;
    if (snapshotCurrent) {
        _discovery->addKnownAddresses({probe.discovered.host});
        // The pinned connection reached this master, so the claim is now proven and dated at the
        // present moment instead of when the beacon was heard.
        if (const auto &master = probe.discovered.masterDeviceId)
            _noteTermClaim(probe.discovered.sessionUuid, probe.discovered.leaderTerm, *master, _clock.now(), true);
        _actOnHealthyProbe(probe);
    }
    _drainProbeQueue();
    // Comes after the action, so that a master found newer has already set its flag and the fence
    // is not lifted under it.
    _liftFenceWhenChecked();
}

void LocalSessionCoordinator::_actOnHealthyProbe(const PendingDiscoveryProbe &probe)
{
    const DiscoveredSession &discovered = probe.discovered;
    if (_host) {
        // For example, a host at term 4 steps down for a master at term 5. At equal terms the
        // smaller device id wins, so two hosts that both took term 4 do not both step down.
        if (isNewerMaster(*_session, discovered, _trustedFingerprintFor(discovered).has_value(), _device.deviceId())) {
            // Proven: nothing more is confirmed here while it steps down.
            _host->fence();
            // Set before the demotion starts, because a teardown clears it; set afterwards it
            // could outlast this role and keep a later host fenced.
            _newerMasterFound = true;
            startDetached(_demoteToPeer(*_session, discovered), "demote-stale-master");
        }
    }
    if (!_link || discovered.masterDeviceId == _device.deviceId())
        return;
    const auto link = _link;
    switch (peerProbeAction(*_session, discovered, link->state() == PeerConnectionState::connected)) {
    case PeerProbeAction::none:
        return;
    case PeerProbeAction::reconnect:
        startDetached(ignoringFailure(link, [](PeerLink &l) { return l.connect(); }), "peer-reconnect");
        return;
    // The session keeps its identity and secret fields, while the term, endpoint, master and
    // fingerprint come from the confirmed probe. The link pins the very certificate that the probe
    // has just been checked against.
    case PeerProbeAction::retarget: {
        const ScannerSession target = _session->copyWith({
            .role = SessionRole::peer,
            .leaderTerm = discovered.leaderTerm,
            .localIp = discovered.host,
            .localPort = discovered.port,
            .pairingProtocolVersion = 3,
            .masterDeviceId = discovered.masterDeviceId,
            .hostCertificateFingerprint = probe.fingerprint,
        });
        _setStatus(session_status::reconnecting);
        _notify();
        startDetached(ignoringFailure(link, [target](PeerLink &l) { return l.retarget(target); }), "peer-retarget");
        return;
    }
    }
}

void LocalSessionCoordinator::_checkForNewerMaster()
{
    // One probe that is still out when the listening ends may yet confirm a
    // newer master: it is waited for, but no longer than a probe may take,
    // so beacons alone never hold the fence longer.
    _fenceCheckDeadline = _clock.monotonic() + std::chrono::microseconds(newerMasterCheckTime + wholeProbeTimeout);
    _fenceBackstop.reset();
    _armSlot(_newerMasterCheck, newerMasterCheckTime, [this] { _liftFenceWhenChecked(); });
}

// Called when the listening ends, after each probe and by the backstop, in whatever order these
// come. Each call looks at the whole state again, so an early one does no harm.
void LocalSessionCoordinator::_liftFenceWhenChecked()
{
    // Still listening, or a newer master confirmed (the demotion tears the
    // host down): the fence stays.
    if (!_host || !_host->isFenced() || _newerMasterCheck || _newerMasterFound || _masterLossRunning)
        return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(_fenceCheckDeadline - _clock.monotonic());
    // Time left is cut to whole milliseconds, so less than one counts as none and the backstop
    // does not arm itself again for a remainder.
    if (_probes.inFlightCount() > 0 && left.count() > 0) {
        if (!_fenceBackstop)
            _armSlot(_fenceBackstop, left, [this] { _liftFenceWhenChecked(); });
        return;
    }
    _fenceBackstop.reset();
    _host->liftFence();
}

QCoro::Task<void> LocalSessionCoordinator::_demoteToPeer(ScannerSession current, DiscoveredSession discovered)
{
    // The flag is shared with the handling of a lost master, so a demotion and an election never
    // run together, and a second confirmed probe does not start a second demotion.
    if (_masterLossRunning)
        co_return;
    _masterLossRunning = true;
    const auto alive = _liveness.watch();
    const uint64_t g = _transitionGeneration;
    _setStatus(session_status::newerMasterFound);
    const ScannerSession target = current.copyWith({
        .role = SessionRole::peer,
        .leaderTerm = discovered.leaderTerm,
        .localIp = discovered.host,
        .localPort = discovered.port,
        .pairingProtocolVersion = 3,
        .masterDeviceId = discovered.masterDeviceId,
        .hostCertificateFingerprint = _trustedFingerprintFor(discovered),
    });
    try {
        // The last argument asks that the offline state be kept if the join fails, so that
        // scanning can go on locally.
        co_await joinAsPeer(target, _operatorUserId, true);
    } catch (const SessionTransitionCancelled &) {
    } catch (...) {
        const auto failure = std::current_exception();
        // The join's own teardown raises the generation by one. Any other value means a newer
        // transition has taken over, and this failure must not overwrite its status.
        if (alive.alive() && _transitionGeneration == g + 1) {
            _hooks.report(failure, "demote-stale-master",
                          Json{{"session_uuid", current.sessionUuid()},
                               {"local_term", current.leaderTerm()},
                               {"remote_term", discovered.leaderTerm}});
            _setStatus(session_status::rejoinFailed);
            _notify();
        }
    }
    if (alive.alive())
        _masterLossRunning = false;
}

} // namespace kr
