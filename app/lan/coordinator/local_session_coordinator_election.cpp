// When the master is gone: reach it again, else elect a standby host among
// the session's fresh, trusted, host-capable stations; the winner takes the
// session over at the next leader term (past one more for each station it
// passed over), the others wait for its beacon.

#include "lan/coordinator/local_session_coordinator.h"

#include <limits>

namespace kr {

bool LocalSessionCoordinator::_isMasterStillLost(const ScannerSession &snapshot, const PeerLink *link) const
{
    return _session && _session->sessionUuid() == snapshot.sessionUuid() &&
           _session->eventUuid() == snapshot.eventUuid() && _session->leaderTerm() == snapshot.leaderTerm() &&
           _session->role() == snapshot.role() && _session->masterDeviceId() == snapshot.masterDeviceId() &&
           _link.get() == link && link && link->state() != PeerConnectionState::connected &&
           !_newerMasterHeard(snapshot);
}

namespace {

// A master stops confirming the lease time after a peer last showed that it
// heard it, and a door shows a confirmation at most the confirmation wait
// after that; a peer elects no standby before the watchdog's time after it
// last heard its master. So the old master's last confirmation comes before
// the new master's first even when the two clocks run 10 % apart.
static_assert(HostLease::leaseTime * 11 / 10 + PeerLink::confirmationWait <= PeerLink::heartbeatTimeout * 9 / 10);

// Whether a claim of (term, master) outranks the claim held.
bool outranks(const std::optional<LocalSessionCoordinator::TermClaim> &held, const std::string &sessionUuid,
              int64_t leaderTerm, const std::string &masterDeviceId)
{
    return !held || held->sessionUuid != sessionUuid || leaderTerm > held->leaderTerm ||
           (leaderTerm == held->leaderTerm && masterDeviceId < held->masterDeviceId);
}

} // namespace

void LocalSessionCoordinator::_noteTermClaim(const std::string &sessionUuid, int64_t leaderTerm,
                                             const std::string &masterDeviceId, Timestamp heardAt, bool proven)
{
    // A term nobody can outrank is no claim a session can follow.
    if (masterDeviceId.empty() || masterDeviceId == _device.deviceId() ||
        leaderTerm == std::numeric_limits<int64_t>::max())
        return;
    auto &claim = proven ? _provenClaim : _heardClaim;
    if (outranks(claim, sessionUuid, leaderTerm, masterDeviceId)) {
        claim = TermClaim{sessionUuid, leaderTerm, masterDeviceId, heardAt};
        return;
    }
    if (leaderTerm == claim->leaderTerm && masterDeviceId == claim->masterDeviceId && claim->heardAt.isBefore(heardAt))
        claim->heardAt = heardAt;
}

bool LocalSessionCoordinator::_newerMasterHeard(const ScannerSession &s) const
{
    const auto &claim = _provenClaim;
    if (!claim || claim->sessionUuid != s.sessionUuid() ||
        claim->heardAt.isBefore(_clock.now().addSeconds(-standbyFreshness.count())))
        return false;
    if (claim->leaderTerm != s.leaderTerm())
        return claim->leaderTerm > s.leaderTerm();
    return s.masterDeviceId() && claim->masterDeviceId < *s.masterDeviceId();
}

int64_t LocalSessionCoordinator::_highestClaimedTerm(const ScannerSession &s, int64_t stations) const
{
    int64_t term = 0;
    if (_provenClaim && _provenClaim->sessionUuid == s.sessionUuid())
        term = _provenClaim->leaderTerm;
    // A beacon that was not confirmed may still be a standby this station
    // could not reach: its term is not taken a second time. What it claims
    // beyond the furthest term a standby takes proves nothing and moves the
    // term no further.
    if (_heardClaim && _heardClaim->sessionUuid == s.sessionUuid())
        term = std::max(term, std::min(_heardClaim->leaderTerm, s.leaderTerm() + std::max<int64_t>(stations, 1)));
    return term;
}

void LocalSessionCoordinator::_retryWhileNewerMasterHeard()
{
    if (_link && !_link->isClosed() && _link->state() != PeerConnectionState::connected && _session &&
        _newerMasterHeard(*_session))
        _scheduleMasterLostRetry();
}

void LocalSessionCoordinator::_startMasterLost() { startDetached(_handleMasterLost(), "master-lost"); }

void LocalSessionCoordinator::_scheduleMasterLostRetry()
{
    _armTimer(lanRetryTime, [this] {
        if (!_link || _link->state() != PeerConnectionState::connected)
            _startMasterLost();
    });
}

QCoro::Task<void> LocalSessionCoordinator::_handleMasterLost()
{
    if (_masterLossRunning || !_link || _link->isClosed() || _link->fatalError())
        co_return;
    _masterLossRunning = true;
    const auto alive = _liveness.watch();
    std::exception_ptr failure;
    try {
        co_await _runMasterLost();
    } catch (const SessionTransitionCancelled &) {
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.alive()) {
        _masterLossRunning = false;
        if (!_timer)
            _retryWhileNewerMasterHeard();
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> LocalSessionCoordinator::_runMasterLost()
{
    if (!_session)
        co_return;
    const auto alive = _liveness.watch();
    const ScannerSession s = *_session;
    const auto link = _link;
    const uint64_t g = _transitionGeneration;
    const auto stillLost = [&] { return alive.alive() && _transitionGeneration == g && _isMasterStillLost(s, link.get()); };

    const auto address = co_await probeUsableLanAddress(_reachability, _interfaces);
    if (!stillLost())
        co_return;
    if (!address) {
        _setStatus(session_status::networkUnavailable);
        _scheduleMasterLostRetry();
        _notify();
        co_return;
    }

    try {
        co_await link->connect();
    } catch (...) {
    }
    if (!stillLost() || !_device.hostCapable() || link->isClosed() || link->fatalError())
        co_return;

    // Whatever started this run, no standby before the watchdog's time has
    // passed since the link last heard its master: a master with peers
    // confirms only while none of them can have come this far.
    const auto heardFor = _clock.monotonic() - link->watchdogArmedAt();
    if (heardFor < PeerLink::heartbeatTimeout) {
        _armTimer(std::chrono::ceil<std::chrono::milliseconds>(PeerLink::heartbeatTimeout - heardFor), [this] {
            if (!_link || _link->state() != PeerConnectionState::connected)
                _startMasterLost();
        });
        co_return;
    }

    // The roster of the master's last heartbeat, judged as of that heartbeat:
    // the loss shows only after 8 s of silence, when every entry looks stale
    // at the election's own time, and every station that heard it must rank
    // the same candidates. Without one this link heard, the stored roster,
    // judged now by the host's clock.
    std::vector<RosterEntry> roster;
    std::optional<Timestamp> heardAt;
    if (const auto arrived = link->rosterUpdatedAt()) {
        roster = link->roster();
        heardAt = link->rosterSentAt().value_or(*arrived);
    } else {
        roster = co_await _database.loadRoster(s.sessionUuid());
        if (!stillLost())
            co_return;
        // Its last-seen times are on the host's clock, as far as this link
        // learnt that clock.
        if (const auto offset = link->hostClockOffset())
            heardAt = _clock.now().addMicros(offset->count());
    }

    const auto field = co_await _standbyCandidates(s, roster, heardAt);
    if (!stillLost())
        co_return;
    const auto &candidates = field.candidates;
    std::string elected;
    try {
        elected = StandbyElection::elect(candidates);
    } catch (const StateError &) {
        co_return;
    }

    if (elected == _device.deviceId()) {
        const auto again = co_await probeUsableLanAddress(_reachability, _interfaces);
        if (!stillLost())
            co_return;
        if (!again) {
            _setStatus(session_status::networkUnavailable);
            _scheduleMasterLostRetry();
            _notify();
            co_return;
        }
        co_await _takeOver(s, g, link, field.everyone);
        co_return;
    }

    const PeerLink *raw = link.get();
    _armTimer(electionRecheckTime, [this, s, g, raw, elected] {
        if (_transitionGeneration != g)
            return;
        if (!_isMasterStillLost(s, raw)) {
            _retryWhileNewerMasterHeard();
            return;
        }
        _standbyCoolDown[elected] = _clock.now().addSeconds(standbyCoolDownTime.count());
        _startMasterLost();
    });
}

QCoro::Task<LocalSessionCoordinator::StandbyField>
LocalSessionCoordinator::_standbyCandidates(ScannerSession snapshot, std::vector<RosterEntry> roster,
                                            std::optional<Timestamp> heardAt)
{
    const auto alive = _liveness.watch();
    // Only the runs of the log count here, not the commits themselves.
    const auto runs = co_await _database.loadCommitRuns(snapshot.sessionUuid());
    alive.ensureAlive();
    SessionCommitCoverage coverage;
    for (const auto &run : runs)
        coverage.addRun(commitStreamKey(run.commitDeviceId, run.commitLeaderTerm), run.first, run.last);
    const RosterCandidate self{
        .deviceId = _device.deviceId(),
        .platform = _device.platform(),
        .hostCapable = _device.hostCapable(),
        .lastLogIndex = coverage.logIndex(),
    };
    const std::optional<std::string> excludedMaster = _link ? _link->masterDeviceId() : std::nullopt;
    const Timestamp now = _clock.now();
    co_return StandbyField{.everyone = standbyCandidates(self, roster, excludedMaster, {}, now, heardAt),
                           .candidates = standbyCandidates(self, roster, excludedMaster, _standbyCoolDown, now, heardAt)};
}

QCoro::Task<void> LocalSessionCoordinator::_takeOver(ScannerSession snapshot, uint64_t generation,
                                                     std::shared_ptr<PeerLink> link,
                                                     std::vector<RosterCandidate> everyone)
{
    const auto alive = _liveness.watch();
    std::optional<OfflineManifest> manifest = _manifest;
    if (!manifest) {
        manifest = co_await _database.loadManifest(snapshot.eventUuid());
        alive.ensureAlive();
    }
    if (_transitionGeneration != generation || !_isMasterStillLost(snapshot, link.get()))
        co_return;
    if (!manifest) {
        _setStatus(session_status::noManifestForTakeOver);
        _notify();
        co_return;
    }
    // A term another station was heard to master is never hosted twice, nor
    // the term a station passed over may still take.
    const int64_t term = std::max(snapshot.leaderTerm(), _highestClaimedTerm(snapshot, int64_t(everyone.size()))) + 1 +
                         StandbyElection::passedOver(everyone, _device.deviceId());
    std::vector<std::string> awaited;
    for (const auto &candidate : everyone) {
        if (candidate.hostCapable && candidate.deviceId != _device.deviceId())
            awaited.push_back(candidate.deviceId);
    }
    // Elected now, at a term of its own: no newer master to listen for, but
    // the stations that could have taken over too are awaited.
    co_await _hostSession(_operatorUserId, term, *manifest, snapshot.participantLabel(), snapshot.sessionUuid(),
                          {.sessionSecret = snapshot.sessionSecret(), .awaitedPeers = std::move(awaited)}, false);
    alive.ensureAlive();
    if (_transitionGeneration == generation + 1 && _session && _session->sessionUuid() == snapshot.sessionUuid() &&
        _session->role() == SessionRole::master && _session->masterDeviceId() == _device.deviceId()) {
        _setStatus(session_status::promoted(term));
        _notify();
    }
}

} // namespace kr
