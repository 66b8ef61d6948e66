// Starting and ending roles: hosting, joining, resuming and repairing a
// session, and what the host's and the link's notices do to the state.

#include "lan/coordinator/local_session_coordinator.h"

#include "core/text.h"
#include "core/worker_run.h"

#include <QUuid>

namespace kr {

namespace {

// Each of these texts goes with an error thrown before the method concerned calls _teardown, so a
// caller that gets one still has its former role running.
constexpr const char *outdatedSessionText = "Update and re-pair this session. Pending scans are retained.";
constexpr const char *otherEventSessionText = "The saved session belongs to another event.";
constexpr const char *hostNotResumableText = "Saved host session cannot be resumed.";
constexpr const char *peerNotResumableText = "Saved peer session cannot be resumed.";
constexpr const char *peerTrustUnverifiedText = "Saved peer host trust could not be verified.";
constexpr const char *repairOtherEventText = "Repair manifest belongs to another event.";

std::string uuidV4() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

// Gives 32 hex digits: the 36 characters of the dashed form less its 4 dashes. Hosting uses it
// whole for the session secret and cuts the join token from its front.
std::string compactUuid()
{
    std::string id = uuidV4();
    std::erase(id, '-');
    return id;
}

bool isBlank(const std::optional<std::string> &text) { return !text || text::trimWhiteSpace(*text).empty(); }

// A missing key, a null and a number all give nullopt instead of throwing, so callers can compare
// the result directly with another optional.
std::optional<std::string> rowText(const Json &row, const char *key)
{
    const auto it = row.find(key);
    if (it == row.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// The store is kept alive for the whole check.
QCoro::Task<bool> holdsIdentity(std::shared_ptr<LanIdentityStore> identities, std::string deviceId,
                                std::string fingerprint)
{
    co_return co_await identities->holds(std::move(deviceId), std::move(fingerprint));
}

} // namespace

// ---- Hosting --------------------------------------------------------------------

QCoro::Task<ScannerSession> LocalSessionCoordinator::hostSession(
    std::optional<std::string> operatorUserId, int64_t leaderTerm, OfflineManifest manifest,
    std::optional<std::string> participantLabel, std::optional<std::string> sessionUuid, HostSessionOptions options)
{
    // Hosting a saved session again: another station may have taken it over
    // meanwhile, so the host commits no admission before that was checked.
    const bool resumed = sessionUuid.has_value();
    co_return co_await _hostSession(std::move(operatorUserId), leaderTerm, std::move(manifest),
                                    std::move(participantLabel), std::move(sessionUuid), std::move(options), resumed);
}

// Ends the current role, settles which certificate this station must show, starts the host, and
// only then subscribes to it and announces it. Another transition or the end of the coordinator
// can come in at any suspension, so liveness and generation are checked again before members are
// used. _takeOver calls this directly with the check for a newer master off; hostSession turns it
// on whenever a session UUID is given.
QCoro::Task<ScannerSession> LocalSessionCoordinator::_hostSession(
    std::optional<std::string> operatorUserId, int64_t leaderTerm, OfflineManifest manifest,
    std::optional<std::string> participantLabel, std::optional<std::string> sessionUuid, HostSessionOptions options,
    bool checkForNewerMaster)
{
    const auto alive = _liveness.watch();
    // The generation this run owns: the checks below count on _teardown raising the counter by
    // exactly one. Entered at 7, the run owns 8; if another transition makes it 9 during a wait,
    // the next _ensureGeneration ends this run.
    const uint64_t g = _transitionGeneration + 1;
    co_await _teardown();
    alive.ensureAlive();
    _ensureGeneration(g);
    _watchConnectivity();
    _manifest = manifest;
    _operatorUserId = operatorUserId;

    std::vector<RosterEntry> roster;
    if (sessionUuid) {
        roster = co_await _database.loadRoster(*sessionUuid);
        alive.ensureAlive();
    }
    _ensureGeneration(g);

    // Trust and addresses belong to one session. Without clearing them, stations of the session
    // hosted or joined before would carry over into this one.
    _trusted.clear();
    _discovery->clearKnownAddresses();
    if (sessionUuid) {
        co_await _restoreTrustedDevices(*sessionUuid, g);
        alive.ensureAlive();
        _ensureGeneration(g);
    }

    const auto trustedOwn = [this]() -> std::optional<std::string> {
        const auto it = _trusted.find(_device.deviceId());
        return it == _trusted.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // The own fingerprint is looked up from the strongest source to the weakest: restored trust,
    // trust remembered from the roster, the roster entry itself, then the caller's option. The
    // first look comes before _rememberRosterTrust, so a roster entry cannot displace the restored
    // pin.
    std::optional<std::string> ownFingerprint = trustedOwn();
    _rememberRosterTrust(roster);
    if (!ownFingerprint)
        ownFingerprint = trustedOwn();
    if (!ownFingerprint) {
        for (const auto &entry : roster) {
            if (entry.deviceId() == _device.deviceId() && entry.certificateFingerprint()) {
                ownFingerprint = entry.certificateFingerprint();
                break;
            }
        }
    }
    if (!ownFingerprint)
        ownFingerprint = options.expectedLocalCertificateFingerprint;

    // A session UUID alone does not make the session an old one; a roster or a known fingerprint
    // does. After repairHostSession the roster is empty, but the trust entry saved there supplies
    // the fingerprint, so the flag stays false.
    const bool newSession = roster.empty() && !ownFingerprint;
    LanIdentity identity = co_await _identityStore->load(_device.deviceId(), ownFingerprint, newSession);
    alive.ensureAlive();
    _ensureGeneration(g);
    // A long list is indexed on a worker before the host is made.
    auto tickets = co_await runOnWorkerIf(manifest.tickets().size() >= TicketTable::workerBuildFrom,
                                          [manifest] { return std::make_shared<const HostTicketIndex>(manifest); });
    alive.ensureAlive();
    _ensureGeneration(g);

    const Timestamp now = _clock.now();
    ScannerSession::Fields f;
    // Keeping the given UUID is what makes a resume, repair or take-over the same session, with
    // its stored roster and trust; without one a new session begins.
    f.sessionUuid = sessionUuid.value_or(uuidV4());
    f.eventUuid = manifest.eventUuid();
    f.manifestHash = manifest.manifestHash();
    f.role = SessionRole::master;
    f.leaderTerm = leaderTerm;
    f.startedAt = now;
    // The first 12 hex digits stand before the version digit of a version 4 UUID, which is the
    // 13th, so all 48 bits are random. The token expires 600 s, ten minutes, after this start.
    f.joinToken = compactUuid().substr(0, 12);
    f.joinTokenExpiresAt = now.addSeconds(600);
    // A resume or take-over hands on the value the session already had. A repair passes none, so
    // the session gets a new one.
    f.sessionSecret = options.sessionSecret ? *options.sessionSecret : compactUuid();
    f.pairingProtocolVersion = 3;
    f.masterDeviceId = _device.deviceId();
    f.hostCertificateFingerprint = identity.fingerprint();
    f.participantLabel = participantLabel;
    const ScannerSession built(f);

    SessionHost::Services hostServices;
    hostServices.clock = &_clock;
    hostServices.reachability = _reachability;
    hostServices.reporting = _hooks;
    // Copies the two members instead of capturing this, so the host can probe without going
    // through the coordinator.
    hostServices.lanAddressProbe = [reachability = _reachability, interfaces = _interfaces] {
        return probeUsableLanAddress(reachability, interfaces);
    };
    hostServices.serverBinder = _serverBinder;
    hostServices.tickets = std::move(tickets);
    hostServices.formerSelf = [identities = _identityStore](std::string deviceId, std::string fingerprint) {
        return holdsIdentity(identities, std::move(deviceId), std::move(fingerprint));
    };
    // The host may still deliver results when the coordinator is gone. Both callbacks look at this
    // watch first and then drop what they were given.
    const auto watch = _liveness.watch();
    auto applyResults = [this, watch](std::vector<Json> results) -> QCoro::Task<void> {
        if (watch.alive())
            co_await _applyCaptureOperationResults(std::move(results));
    };
    auto applyOutcomes = [this, watch](std::vector<Json> outcomes) -> QCoro::Task<void> {
        if (watch.alive())
            co_await _applyServerOutcomes(std::move(outcomes));
    };
    // The last reference can be dropped inside a slot called by the host itself. deleteLater
    // leaves the deletion to the event loop, so that call can return first.
    std::shared_ptr<SessionHost> host(new SessionHost(operatorUserId, _captureOperation, _database, _device, identity,
                                                      manifest, applyResults, applyOutcomes, built,
                                                      std::move(hostServices)),
                                      [](SessionHost *h) { h->deleteLater(); });
    // Fencing comes before start(), so there is no moment at which a resumed host runs unfenced.
    // The check that follows a fence is started at the end of this method.
    if (checkForNewerMaster)
        host->fence();
    host->awaitPeers(options.awaitedPeers);
    _host = host;
    _session = built;
    SharedTask<ScannerSession> start(host->start());
    // The shared task lets others wait for the same start. The serial number marks the entry as
    // this run's: a later hosting may have put its own start there, and the cleanup below must not
    // remove that one.
    const uint64_t startId = ++_hostStartSerial;
    _hostStart = HostStart{start, startId};

    std::optional<ScannerSession> started;
    // The failure is stored and handled after the catch block because C++ allows no co_await
    // inside one, and stopping the host needs to wait.
    std::exception_ptr startFailure;
    try {
        started = co_await start.get();
    } catch (...) {
        startFailure = std::current_exception();
    }
    if (startFailure) {
        // With the coordinator gone no member may be touched, so the failure is passed on at once.
        if (!alive.alive())
            std::rethrow_exception(startFailure);
        if (_host == host)
            _host = nullptr;
        // The session is cleared only while this run still owns the generation; a transition begun
        // meanwhile may have stored its own session here.
        if (_transitionGeneration == g)
            _session.reset();
        co_await host->stop();
        if (alive.alive() && _hostStart && _hostStart->id == startId)
            _hostStart.reset();
        std::rethrow_exception(startFailure);
    }
    alive.ensureAlive();
    _ensureGeneration(g);
    if (_hostStart && _hostStart->id == startId)
        _hostStart.reset();
    _session = *started;

    // The slots capture the plain pointer, since a shared one held by a connection of the host
    // would keep the host alive through itself. They use it only to compare with _host, so a late
    // notice of a replaced host is ignored.
    SessionHost *raw = host.get();
    _listenToScanResults(QObject::connect(raw, &SessionHost::scans, this,
                                          [this](const ScanResultCardModel &card) { _onInboundScan(card); }));
    _roleSubscriptions.push_back(
        QObject::connect(raw, &SessionHost::rosterChanges, this, [this, raw](const std::vector<RosterEntry> &roster) {
            if (_host.get() != raw)
                return;
            _rememberRosterTrust(roster);
            _notify();
        }));
    _roleSubscriptions.push_back(QObject::connect(raw, &SessionHost::sessionChanges, this,
                                                  [this, raw, g](const ScannerSession &updated) {
                                                      _onHostSession(raw, g, updated);
                                                  }));
    _roleSubscriptions.push_back(QObject::connect(raw, &SessionHost::wentAway, this, [this, raw] {
        if (_host.get() == raw)
            _checkForNewerMaster();
    }));

    // The announcer must not prolong the host's life. Once the host is gone, the payload is a JSON
    // null.
    const std::weak_ptr<SessionHost> weakHost = host;
    co_await _discovery->startAnnouncing([weakHost]() -> Json {
        const auto current = weakHost.lock();
        return current ? current->beaconPayload() : Json(nullptr);
    });
    alive.ensureAlive();
    _ensureGeneration(g);
    _discovery->setWatchedSessions({_session->sessionUuid()});
    co_await _discovery->startListening();
    alive.ensureAlive();
    _ensureGeneration(g);
    _discoverySubscription = QObject::connect(_discovery.get(), &SessionDiscovery::sessions, this,
                                              [this](const std::vector<DiscoveredSession> &s) { _onDiscovered(s); });
    // What was heard while the host started: a newer master may be among it.
    _onDiscovered(_discovery->discoveredSessions());

    // _onDiscovered just above may already have begun a check, and a second one must not run
    // beside it.
    if (host->isFenced() && !_newerMasterCheck)
        _checkForNewerMaster();
    _setStatus(session_status::hosting);
    _notify();
    ScannerSession result = *_session;
    co_return result;
}

void LocalSessionCoordinator::_onHostSession(SessionHost *host, uint64_t generation, const ScannerSession &updated)
{
    // Both tests are needed: the host may have been replaced, or a transition may have begun while
    // the same host is still in place.
    if (_transitionGeneration != generation || _host.get() != host)
        return;
    _session = updated;
    const OfflineManifest &hostManifest = host->manifest();
    // The held manifest never gives way to an older one. Of the others, one with the same hash and
    // cursor is no change and is not published; the same hash with another cursor is.
    if (!_manifest || !hostManifest.isOlderThan(*_manifest)) {
        if (_manifest && _manifest->manifestHash() == hostManifest.manifestHash() &&
            _manifest->cursor() == hostManifest.cursor()) {
            _notify();
            return;
        }
        _manifest = hostManifest;
        _publish(&LocalSessionCoordinator::manifestUpdates, hostManifest);
    }
    _notify();
}

QCoro::Task<ScannerSession> LocalSessionCoordinator::resumeHostSession(ScannerSession saved, OfflineManifest manifest)
{
    const auto alive = _liveness.watch();
    // No teardown happens in this method, so the generation is taken as it stands, without the
    // plus one used by the methods that end a role themselves.
    const uint64_t g = _transitionGeneration;
    if (saved.role() != SessionRole::master || saved.masterDeviceId() != _device.deviceId() ||
        isBlank(saved.sessionSecret()) || !saved.hostCertificateFingerprint() ||
        manifest.eventUuid() != saved.eventUuid())
        throw FormatError(hostNotResumableText);
    // The saved certificate is loaded here although _hostSession loads it again: if it cannot be
    // had, the error comes while the current role still runs. hostSession would tear that role
    // down first.
    co_await _identityStore->load(_device.deviceId(), saved.hostCertificateFingerprint());
    alive.ensureAlive();
    _ensureGeneration(g);
    // The term stays as saved. Because the session UUID is passed, the host starts fenced until it
    // is known whether another station took over. No operator is passed either, so the
    // coordinator's operator is cleared.
    co_return co_await hostSession(std::nullopt, saved.leaderTerm(), std::move(manifest), saved.participantLabel(),
                                   saved.sessionUuid(),
                                   {.expectedLocalCertificateFingerprint = saved.hostCertificateFingerprint(),
                                    .sessionSecret = saved.sessionSecret()});
}

QCoro::Task<ScannerSession> LocalSessionCoordinator::repairHostSession(std::optional<std::string> operatorUserId,
                                                                       OfflineManifest manifest, ScannerSession saved)
{
    if (manifest.eventUuid() != saved.eventUuid())
        throw ArgumentError(repairOtherEventText);
    const auto alive = _liveness.watch();
    const uint64_t g = _transitionGeneration + 1;
    co_await _teardown();
    alive.ensureAlive();
    _ensureGeneration(g);
    // The certificate is replaced only after the teardown, when the role that was using the old
    // one has ended.
    const LanIdentity identity = co_await _identityStore->regenerate(_device.deviceId());
    alive.ensureAlive();
    _ensureGeneration(g);
    // Roster rows may still carry fingerprints from before the repair, and hosting takes trust
    // from the roster, so it is emptied first.
    co_await _database.replaceRoster(saved.sessionUuid(), {});
    // The session keeps trusting this station, under its new certificate:
    // hosting pins the trusted one, and the old one is gone.
    co_await _database.saveTrustedDevices(
        saved.sessionUuid(),
        Json::array({Json{{"device_id", _device.deviceId()}, {"certificate_fingerprint", identity.fingerprint()}}}));
    alive.ensureAlive();
    _ensureGeneration(g);
    // One term higher, so the repaired host outranks claims of its own former term: a session
    // saved at term 4 is hosted at 5. This call tears down a second time and so moves the
    // generation on again.
    co_return co_await hostSession(std::move(operatorUserId), saved.leaderTerm() + 1, std::move(manifest),
                                   saved.participantLabel(), saved.sessionUuid());
}

QCoro::Task<std::optional<ScannerSession>> LocalSessionCoordinator::refreshHostSession()
{
    // Without a host the current session is returned unchanged, which may be a peer's session or
    // none at all.
    if (!_host) {
        auto current = _session;
        co_return current;
    }
    const auto alive = _liveness.watch();
    const uint64_t g = _transitionGeneration;
    const auto host = _host;
    const ScannerSession refreshed = co_await host->refreshSession();
    // The role may have changed while the host was working. Its answer then belongs to a session
    // no longer held and must not overwrite _session.
    if (!alive.alive() || _transitionGeneration != g || _host != host)
        co_return std::nullopt;
    _session = refreshed;
    _notify();
    // A code is only worth showing when other stations can reach what it names.
    if (host->hasUsableLanAddress() && host->listenerPort())
        co_return refreshed;
    co_return std::nullopt;
}

QCoro::Task<std::optional<ScannerSession>> LocalSessionCoordinator::rotatePairingCode()
{
    // Unlike refreshHostSession, nullopt here does not tell of an unreachable address: a rotated
    // session is returned even when no other station could reach it.
    if (!_host)
        co_return std::nullopt;
    const auto alive = _liveness.watch();
    const uint64_t g = _transitionGeneration;
    const auto host = _host;
    const ScannerSession rotated = co_await host->rotateJoinToken();
    if (!alive.alive() || _transitionGeneration != g || _host != host)
        co_return std::nullopt;
    _session = rotated;
    _notify();
    co_return rotated;
}

// ---- Joining --------------------------------------------------------------------

QCoro::Task<ScannerSession> LocalSessionCoordinator::joinAsPeer(ScannerSession session,
                                                                std::optional<std::string> operatorUserId,
                                                                bool preserveOfflineStateOnFailure)
{
    // The fingerprint and master named in the session are what this station will trust, so they
    // must be present and well formed before anything is stored or torn down.
    if (session.pairingProtocolVersion() != 3 || !session.hostCertificateFingerprint() ||
        !isCertificateFingerprint(*session.hostCertificateFingerprint()) || !session.masterDeviceId() ||
        session.masterDeviceId()->empty())
        throw FormatError(outdatedSessionText);

    const auto alive = _liveness.watch();
    const uint64_t g0 = _transitionGeneration;
    const auto stored = co_await _database.loadScannerSession(session.sessionUuid());
    alive.ensureAlive();
    _ensureGeneration(g0);
    // A UUID already stored for another event is refused. This is checked under the old
    // generation, before the teardown, so a refused join leaves the current role alone.
    if (stored && stored->eventUuid() != session.eventUuid())
        throw FormatError(otherEventSessionText);

    const uint64_t g = g0 + 1;
    co_await _teardown();
    alive.ensureAlive();
    _ensureGeneration(g);
    _watchConnectivity();

    // Set before the waits that follow, because _ensureSessionCurrent checks that this session is
    // still the one held.
    _session = session;
    _trusted.clear();
    _discovery->clearKnownAddresses();
    co_await _restoreTrustedDevices(session.sessionUuid(), g);
    alive.ensureAlive();
    _ensureSessionCurrent(g, session);
    const auto roster = co_await _database.loadRoster(session.sessionUuid());
    alive.ensureAlive();
    _ensureSessionCurrent(g, session);
    _rememberRosterTrust(roster);

    // Written after the stored trust and the roster, so for the master the fingerprint of the
    // session being joined wins over an older one.
    _trusted[*session.masterDeviceId()] = *session.hostCertificateFingerprint();
    if (session.localIp())
        _discovery->addKnownAddresses({*session.localIp()});
    _operatorUserId = operatorUserId;

    // A fresh join starts without a manifest. Only a join that keeps offline state takes the
    // stored one, and only if it has a hash and is for the same event.
    _manifest.reset();
    if (preserveOfflineStateOnFailure) {
        auto storedManifest = co_await _database.loadManifest(session.eventUuid());
        alive.ensureAlive();
        _ensureSessionCurrent(g, session);
        if (storedManifest && storedManifest->eventUuid() == session.eventUuid() &&
            !storedManifest->manifestHash().empty())
            _manifest = std::move(storedManifest);
    }

    // Saved before connecting only where nothing usable is stored. A stored session that has its
    // secret is left as it is until the connection succeeds or the offline state is kept.
    if (!stored || isBlank(stored->sessionSecret())) {
        co_await _database.saveScannerSession(session);
        alive.ensureAlive();
        _ensureSessionCurrent(g, session);
    }

    const auto watch = _liveness.watch();
    PeerLink::Callbacks callbacks;
    callbacks.captureOperation = _captureOperation;
    callbacks.applyServerOutcomes = [this, watch](std::vector<Json> outcomes) -> QCoro::Task<void> {
        if (watch.alive())
            co_await _applyServerOutcomes(std::move(outcomes));
    };
    callbacks.applyCaptureOperationResults = [this, watch](std::vector<Json> results) -> QCoro::Task<void> {
        if (watch.alive())
            co_await _applyCaptureOperationResults(std::move(results));
    };
    std::shared_ptr<PeerLink> link(new PeerLink(*_linkStore, _device, session, operatorUserId, *_identityStore,
                                                std::move(callbacks), _clock, _hooks),
                                   [](PeerLink *l) { l->deleteLater(); });
    // The link works on plain references to both stores and is deleted later by the event loop,
    // possibly after the coordinator let go of them, so it is given a share in each.
    link->retain(_linkStore);
    link->retain(_identityStore);
    _link = link;
    PeerLink *raw = link.get();
    _listenToScanResults(QObject::connect(raw, &PeerLink::scans, this,
                                          [this](const ScanResultCardModel &card) { _onInboundScan(card); }));
    _roleSubscriptions.push_back(QObject::connect(
        raw, &PeerLink::states, this, [this, raw, g](PeerConnectionState state) { _onPeerState(raw, g, state); }));
    _roleSubscriptions.push_back(
        QObject::connect(raw, &PeerLink::rosterUpdates, this, [this, raw](const std::vector<RosterEntry> &roster) {
            if (_link.get() != raw)
                return;
            _rememberRosterTrust(roster);
            _notify();
        }));
    _roleSubscriptions.push_back(QObject::connect(
        raw, &PeerLink::manifests, this,
        [this, raw, g](const OfflineManifest &manifest) { _onPeerManifest(raw, g, manifest); }));
    _roleSubscriptions.push_back(
        QObject::connect(raw, &PeerLink::listProgress, this, [this, raw](qint64 received, qint64 total) {
            if (_link.get() != raw)
                return;
            // Progress exists only while something is left to receive: 300 of 1000 is shown, while
            // 1000 of 1000 clears it, and so does 0 of 0.
            if (received < total)
                _listProgress = ListProgress{received, total};
            else
                _listProgress.reset();
            Q_EMIT listProgressChanged();
        }));

    _discovery->setWatchedSessions({session.sessionUuid()});
    co_await _discovery->startListening();
    alive.ensureAlive();
    _ensureSessionCurrent(g, session);
    _discoverySubscription = QObject::connect(_discovery.get(), &SessionDiscovery::sessions, this,
                                              [this](const std::vector<DiscoveredSession> &s) { _onDiscovered(s); });

    _setStatus(session_status::joining);
    std::exception_ptr connectFailure;
    try {
        co_await link->connect();
    } catch (...) {
        connectFailure = std::current_exception();
    }
    alive.ensureAlive();

    if (connectFailure) {
        _ensureSessionCurrent(g, session);
        // Keeping offline state turns a failed connection into a normal return: the link and
        // session stay in place for later retries, and only the status tells the caller that
        // nothing is connected.
        if (preserveOfflineStateOnFailure) {
            co_await _database.saveScannerSession(session);
            alive.ensureAlive();
            _ensureSessionCurrent(g, session);
            if (link->isClosed() || link->fatalError())
                _setStatus(_rejectionStatus(*link));
            else
                _setStatus(session_status::offlineRestored);
            _notify();
            co_return session;
        }
        // A failed fresh join is undone completely. The generation is read again since this second
        // teardown raises it once more; listening stops too, and the session is dropped before the
        // failure is passed on.
        const uint64_t h = _transitionGeneration;
        co_await _teardown();
        alive.ensureAlive();
        _ensureGeneration(h + 1);
        co_await _discovery->stopListening();
        alive.ensureAlive();
        _ensureGeneration(h + 1);
        _session.reset();
        _setStatus(session_status::unableToJoin);
        _notify();
        std::rethrow_exception(connectFailure);
    }

    _ensureSessionCurrent(g, session);
    // The link's session, not the argument, is kept and saved, as it may have changed while
    // connecting. From here on the checks compare with this one.
    const ScannerSession joined = link->session();
    _session = joined;
    co_await _database.saveScannerSession(joined);
    alive.ensureAlive();
    _ensureSessionCurrent(g, joined);
    // An older protocol on the host only changes the status; the join itself stands.
    if (joined.pairingProtocolVersion() < 3)
        _setStatus(session_status::outdatedHost);
    _notify();
    co_return joined;
}

QCoro::Task<ScannerSession> LocalSessionCoordinator::resumePeerSession(ScannerSession saved,
                                                                       std::optional<std::string> authenticatedScannerUserId)
{
    const auto alive = _liveness.watch();
    const uint64_t g = _transitionGeneration;
    if (saved.role() != SessionRole::peer || isBlank(saved.sessionSecret()) || !saved.masterDeviceId() ||
        saved.masterDeviceId()->empty() || !saved.hostCertificateFingerprint() ||
        !isCertificateFingerprint(*saved.hostCertificateFingerprint()))
        throw FormatError(peerNotResumableText);
    const SqlRows rows = co_await _database.loadTrustedDevices(saved.sessionUuid());
    alive.ensureAlive();
    _ensureGeneration(g);
    // Ids may repeat among the rows; the last one counts, and if its fingerprint is not text the
    // pin becomes empty again.
    std::optional<std::string> masterPin;
    std::optional<std::string> ownPin;
    for (const auto &row : rows) {
        const auto id = rowText(row, "device_id");
        if (id == saved.masterDeviceId())
            masterPin = rowText(row, "certificate_fingerprint");
        if (id == _device.deviceId())
            ownPin = rowText(row, "certificate_fingerprint");
    }
    // The master's fingerprint is stored with the session and in the trust rows, and both must
    // agree. A missing row leaves the pin empty, which differs from the saved value and is refused
    // as well.
    if (masterPin != saved.hostCertificateFingerprint())
        throw FormatError(peerTrustUnverifiedText);
    if (!ownPin || !isCertificateFingerprint(*ownPin))
        throw lanIdentityUnavailable();
    // Loaded before joinAsPeer tears anything down, so a missing own certificate fails while the
    // current role is untouched.
    co_await _identityStore->load(_device.deviceId(), ownPin);
    alive.ensureAlive();
    _ensureGeneration(g);
    co_return co_await joinAsPeer(std::move(saved), std::move(authenticatedScannerUserId), true);
}

// ---- Notices of the link --------------------------------------------------------

std::string LocalSessionCoordinator::_rejectionStatus(const PeerLink &link) const
{
    if (const auto reason = link.rejectReason())
        return rejectSentence(*reason);
    // Clocks too far apart: re-pairing would not help, setting them does.
    try {
        // The type of a stored exception can only be found by throwing it again. Anything but a
        // clock error ends in the empty handler and gets the general repair status.
        if (const auto failure = link.fatalError())
            std::rethrow_exception(failure);
    } catch (const ClockSkewError &skew) {
        return skew.what();
    } catch (...) {
    }
    return session_status::needsRepair;
}

void LocalSessionCoordinator::_onPeerState(PeerLink *link, uint64_t generation, PeerConnectionState state)
{
    if (_transitionGeneration != generation || _link.get() != link)
        return;
    switch (state) {
    case PeerConnectionState::connecting:
        _setStatus(session_status::connecting);
        _notify();
        return;
    case PeerConnectionState::connected:
        // Being connected ends the whole loss: the pending grace, retry or re-check is cancelled,
        // the next loss gets a full grace, and stations passed over in an election may be elected
        // again.
        _cancelTimer();
        _masterLostSince.reset();
        _standbyCoolDown.clear();
        _session = link->session();
        // A connection proves that this master holds this term. _newerMasterHeard and
        // _highestClaimedTerm use the claim later, so a take-over does not host at a term already
        // used.
        if (_session->masterDeviceId())
            _noteTermClaim(_session->sessionUuid(), _session->leaderTerm(), *_session->masterDeviceId(),
                           _clock.now(), true);
        _setStatus(session_status::connected);
        _notify();
        return;
    case PeerConnectionState::disconnected:
        // A closed link or a fatal error is final, so no grace is started and no election follows.
        if (link->isClosed() || link->fatalError()) {
            _cancelTimer();
            _setStatus(_rejectionStatus(*link));
            _notify();
            return;
        }
        _setStatus(session_status::disconnected);
        _startPeerGraceTimer();
        _notify();
        return;
    case PeerConnectionState::masterLost:
        _setStatus(session_status::masterLost);
        // A loss that first showed as "disconnected" keeps its earlier time.
        if (!_masterLostSince)
            _masterLostSince = _clock.monotonic();
        _startMasterLost();
        _notify();
        return;
    }
}

void LocalSessionCoordinator::_startPeerGraceTimer()
{
    // The grace runs from the first loss: every failed reconnect reports
    // "disconnected" again and must not push the election back. A pending
    // grace, retry or re-check stays, and a running election arms its own.
    const auto now = _clock.monotonic();
    if (!_masterLostSince)
        _masterLostSince = now;
    if (_timer || _masterLossRunning)
        return;
    // Only what is left of the grace is waited for: a disconnect 2 s after the first loss waits 2
    // s less. Once the grace is used up the difference is negative and becomes 0, so the timer is
    // due at once.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(peerGraceTime - (now - *_masterLostSince));
    _armTimer(std::max(left, std::chrono::milliseconds(0)), [this] {
        if (_link && _link->state() != PeerConnectionState::connected)
            _startMasterLost();
    });
}

void LocalSessionCoordinator::_onReachabilityChanged()
{
    // A changed network may make the master reachable right away, so the rest of a pending wait is
    // dropped. If a loss is already being handled, _handleMasterLost returns at once and no second
    // run begins.
    if (_link && _link->state() != PeerConnectionState::connected) {
        _cancelTimer();
        _startMasterLost();
    }
}

// ---- Scan streams -----------------------------------------------------------------

void LocalSessionCoordinator::_listenToScanResults(QMetaObject::Connection subscription)
{
    // The new subscription is stored and the old one cut in one step, so scans come from one host
    // or link at a time and a change of role does not publish a card twice.
    QObject::disconnect(std::exchange(_scanSubscription, subscription));
}

void LocalSessionCoordinator::_onInboundScan(const ScanResultCardModel &card)
{
    _publish(&LocalSessionCoordinator::inboundScans, card);
    _publish(&LocalSessionCoordinator::scanResults, card);
}

} // namespace kr
