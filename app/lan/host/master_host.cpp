// The host's server, endpoints, connections and lifecycle.

#include "lan/host/master_host.h"
#include "lan/host/master_host_peer.h"

#include "core/crypto.h"
#include "core/errors.h"
#include "data/local_database.h"
#include "lan/coordinator/session_discovery.h"
#include "lan/session_proofs.h"
#include "lan/session_protocol.h"
#include "lan/session_transport.h"

#include <QCoreApplication>
#include <QTimer>

namespace kr {
namespace {

// Runs the listening side of a scanning session: it restores stored state, binds a TLS server,
// admits connections, queues their frames and rebinds when the LAN address changes. start() hands
// the bound server to serve(), which routes HTTP requests to handleRequest() and upgraded sockets
// to acceptWebSocket(). From there a frame passes through enqueueFrame(), schedulePump() and
// pumpInbox() to handleFrame(); admitted peers share one message chain, the others each have a
// queue of their own. Coroutines take a _liveness watch and test it after waiting, because the
// host may be destroyed meanwhile. _endpointGeneration marks refreshes and listeners that a
// shutdown has overtaken.
constexpr const char *loopbackAddress = "127.0.0.1";

// Nobody awaits a spawned task, so its exception ends here as a log line with the error's type.
// Both parameters are taken by value because the coroutine frame outlives the call that started
// it.
QCoro::Task<void> runSpawned(QCoro::Task<void> task, std::string what)
{
    try {
        co_await std::move(task);
    } catch (...) {
        qWarning().noquote() << QString::fromStdString("SessionHost " + what + " failed (" +
                                                       errorTypeName(std::current_exception()) + ")");
    }
}

// The job that does nothing, for queues that are merely waited on. It is a free function, so a
// queued callback can also return it once the host is gone.
QCoro::Task<void> nothing()
{
    co_return;
}

// Waits until every job queued so far has run.
QCoro::Task<void> drain(SerialQueue &queue)
{
    co_await queue.run([] { return nothing(); });
}

} // namespace

// ---- Construction -------------------------------------------------------------

SessionHost::SessionHost(std::optional<std::string> operatorUserId, CaptureOperation captureOperation,
                         LocalDatabase &database, DeviceIdentity device, LanIdentity identity, OfflineManifest manifest,
                         ResultsApplier applyCaptureOperationResults, ResultsApplier applyServerOutcomes,
                         ScannerSession session, Services services, QObject *parent)
    : QObject(parent), _operatorUserId(std::move(operatorUserId)), _captureOperation(std::move(captureOperation)),
      _database(database), _device(std::move(device)), _identity(std::move(identity)), _manifest(std::move(manifest)),
      _applyCaptureOperationResults(std::move(applyCaptureOperationResults)),
      _applyServerOutcomes(std::move(applyServerOutcomes)), _session(std::move(session)),
      _clock(services.clock ? services.clock : &Clock::system()), _reachability(services.reachability),
      _reporting(std::move(services.reporting)), _lanAddressProbe(std::move(services.lanAddressProbe)),
      _serverBinder(std::move(services.serverBinder))
{
    _formerSelf = std::move(services.formerSelf);
    // The fallback index is built from the member _manifest, since the constructor's parameter has
    // already been moved from.
    _tickets = services.tickets ? std::move(services.tickets) : std::make_shared<HostTicketIndex>(_manifest);
    if (!_lanAddressProbe) {
        // The QPointer turns null when the reachability object is destroyed, so the stored probe
        // then passes null and not a dangling pointer.
        QPointer<NetworkReachability> reachability = _reachability;
        _lanAddressProbe = [reachability] { return probeUsableLanAddress(reachability.data()); };
    }
    if (!_serverBinder) {
        Clock *clock = _clock;
        _serverBinder = [clock](QSslConfiguration tls) { return HostServer::bind(std::move(tls), *clock); };
    }
}

SessionHost::~SessionHost()
{
    // Scans whose group was never stored fail once this host is gone: their
    // callers must not wait for ever, nor run while it is being taken apart.
    std::vector<Completion<Committed>> unstored;
    // These completions are copied out because _commitGroup dies with the host, while the failure
    // is delivered on a later turn of the event loop. The application object is the timer's
    // context: a timer tied to this host would be dropped with it.
    for (const auto &grouped : _commitGroup)
        unstored.push_back(grouped.done);
    if (!unstored.empty()) {
        QTimer::singleShot(0, QCoreApplication::instance(), [unstored] {
            for (const auto &done : unstored)
                Completion<Committed>(done).failWith(StateError("The session host stopped."));
        });
    }
    _tickTimer.reset();
    for (const auto &peer : _connections)
        peer->retire(1001);
    if (_server)
        _server->close();
}

std::optional<quint16> SessionHost::listenerPort() const
{
    if (!_server)
        return std::nullopt;
    return _server->port();
}

void SessionHost::spawn(QCoro::Task<void> task, const char *what)
{
    runSpawned(std::move(task), what);
}

// ---- Start and stop -------------------------------------------------------------

QCoro::Task<ScannerSession> SessionHost::start()
{
    const auto alive = _liveness.watch();
    // Shutting down first lets start() be called on a host that already runs. It also means that
    // the version and identity checks below throw with the host stopped.
    co_await shutdown();
    alive.ensureAlive();
    if (_session.pairingProtocolVersion() != protocolVersion)
        throw FormatError("Update and re-pair this session. Pending scans are retained.");

    const std::string sessionUuid = _session.sessionUuid();
    const auto roster = co_await _database.loadRoster(sessionUuid);
    alive.ensureAlive();
    const auto trusted = co_await _database.loadTrustedDevices(sessionUuid);
    alive.ensureAlive();

    // The certificate that peers have pinned for this station, from the trusted rows or, failing
    // that, from the roster. If one is recorded and differs from the current identity, starting is
    // refused, as peers holding the old pin would not accept the new certificate. With none
    // recorded, as on a first start, the check passes.
    std::optional<std::string> expected;
    for (const auto &row : trusted) {
        if (json::optString(row, "device_id") == _device.deviceId())
            expected = json::optString(row, "certificate_fingerprint");
    }
    if (!expected) {
        for (const auto &entry : roster) {
            if (entry.deviceId() == _device.deviceId() && entry.certificateFingerprint())
                expected = entry.certificateFingerprint();
        }
    }
    if (expected && *expected != _identity.fingerprint())
        throw lanIdentityUnavailable();

    // Both are rebuilt from the stored rows, so nothing is left over from an earlier run. A row
    // without a device id or fingerprint gives no pin and does not count as a peer. Once one real
    // peer is found, the rest of the rows still add their pins but _formerSelf is no longer asked.
    _trustedDevicePins.clear();
    _hadPeers = false;
    for (const auto &row : trusted) {
        const auto deviceId = json::optString(row, "device_id");
        const auto fingerprint = json::optString(row, "certificate_fingerprint");
        if (!deviceId || !fingerprint)
            continue;
        _trustedDevicePins[*deviceId] = *fingerprint;
        if (*deviceId == _device.deviceId() || _hadPeers)
            continue;
        // A station that lost its main file comes back under a new device
        // id; its old one is itself and nobody to wait for.
        const bool self = _formerSelf && co_await _formerSelf(*deviceId, *fingerprint);
        alive.ensureAlive();
        _hadPeers = !self;
    }
    // The welcome hands the pins to every peer; a session's first start has
    // no stored row for this station yet.
    _trustedDevicePins[_device.deviceId()] = _identity.fingerprint();
    if (!_hadPeers)
        _fenced = false;
    co_await restoreCommitState();
    alive.ensureAlive();

    const auto address = co_await probeLanAddress();
    alive.ensureAlive();
    _lanAddressAvailable = address.has_value();
    // With peers, pending scans are committed here only if there is a LAN address and no fence;
    // otherwise a reconcile is due first, since a peer may have taken the session over. Without
    // peers the fence was lifted above, so they are committed even with no address, and no
    // reconcile is due.
    _reconcileDue = _hadPeers && (!_lanAddressAvailable || _fenced);
    if ((!_hadPeers || _lanAddressAvailable) && !_fenced) {
        co_await commitPendingProvisionalScans();
        alive.ensureAlive();
    }

    // Bound before the session is saved, so that the stored port is the one really in use. The
    // handlers are attached in serve(), after the session and this station's roster entry are on
    // disk.
    auto server = _serverBinder(_identity.serverContext());
    const quint16 port = server->port();
    _session = _session.copyWith({.role = SessionRole::master,
                                  .localIp = address.value_or(loopbackAddress),
                                  .localPort = int64_t(port),
                                  .masterDeviceId = _device.deviceId(),
                                  .hostCertificateFingerprint = _identity.fingerprint()});
    co_await _database.saveScannerSession(_session);
    alive.ensureAlive();
    co_await _database.saveRosterEntry(ownRosterEntry());
    alive.ensureAlive();

    serve(std::move(server));
    _tickTimer = clock().createTimer();
    _lastTickAt = clock().monotonic();
    connect(_tickTimer.get(), &ClockTimer::timeout, this, &SessionHost::tick);
    _tickTimer->start(tickInterval, false);
    if (_reachability) {
        _connectivitySubscription = connect(_reachability, &NetworkReachability::kindsChanged, this,
                                            [this] { spawn(refreshEndpoint(), "endpoint refresh"); });
    }
    // Peers cannot reach a loopback address, so the listener is closed again until a refresh finds
    // a LAN address; refreshEndpointNow() then sees the availability change and binds anew. A host
    // that had no peers keeps its listener.
    if (_hadPeers && !_lanAddressAvailable)
        closeServer();
    ScannerSession result = _session;
    co_return result;
}

// The streams close after the shutdown, so a session save that finishes while it drains can still
// be announced. A restart through start() calls shutdown() alone and leaves _streamsOpen as it
// was.
QCoro::Task<void> SessionHost::stop()
{
    const auto alive = _liveness.watch();
    co_await shutdown();
    if (!alive.alive())
        co_return;
    _streamsOpen = false;
}

// Takes the host down in an order that lets running work finish: listener and timers are detached,
// the refresh is awaited, peers are retired, then the queues are drained one after another.
// Between waits it returns at once if the host was destroyed.
QCoro::Task<void> SessionHost::shutdown()
{
    const auto alive = _liveness.watch();
    ++_endpointGeneration;
    // Moved into a local, so listenerPort() and verifyListener() see no listener from here on,
    // while the server object lives until the queues are drained. An early return destroys it
    // through the unique_ptr.
    std::unique_ptr<HostServer> server = std::move(_server);
    failPendingCaptureOperations();
    _tickTimer.reset();
    if (_connectivitySubscription)
        disconnect(_connectivitySubscription);
    _connectivitySubscription = {};
    if (_refreshInFlight && !_refreshInFlight->isDone()) {
        // A copy of the shared task is awaited because runRefresh() resets _refreshInFlight before
        // the task ends. Its failure does not matter here, only that it is over.
        const auto running = *_refreshInFlight;
        try {
            co_await running.get();
        } catch (...) {
        }
        if (!alive.alive())
            co_return;
    }
    // The member is emptied before the first peer is retired, so a removePeer() set off by a
    // closing socket does not alter the container being walked.
    for (const auto &peer : std::exchange(_connections, {}))
        peer->retire(1001);
    _peers.clear();
    // Messages are drained before commits because pumpInLine() can itself put a job on the commit
    // queue. In the other order that job could start after the commit queue was taken for idle.
    co_await drain(_messageChain);
    if (!alive.alive())
        co_return;
    co_await onCommitQueue([] { return nothing(); });
    if (!alive.alive())
        co_return;
    co_await drain(_rosterSaveChain);
    if (!alive.alive())
        co_return;
    // Completed before the acknowledgement chain is drained, so that a job on it that waits for
    // this flush cannot hold up the shutdown.
    _ackFlush.complete(true);
    co_await drain(_ackChain);
    if (!alive.alive())
        co_return;
    // The list is taken out of the member first, so replays that end or are added during the waits
    // do not disturb the loop. A replay that failed is as finished as one that succeeded.
    for (const auto &task : std::exchange(_replays, {})) {
        try {
            co_await task.get();
        } catch (...) {
        }
        if (!alive.alive())
            co_return;
    }
    for (const auto &task : std::exchange(_peerOperations, {})) {
        try {
            co_await task.get();
        } catch (...) {
        }
        if (!alive.alive())
            co_return;
    }
    if (server) {
        server->close();
        server.release()->deleteLater();
    }
}

// ---- Serving --------------------------------------------------------------------

void SessionHost::serve(std::unique_ptr<HostServer> server)
{
    HostServer *raw = server.get();
    // The generation in force now travels with the failure handler. After a shutdown has raised
    // it, a late failure of this listener no longer starts a refresh.
    const uint64_t generation = _endpointGeneration;
    raw->setHandlers([this](const HostRequest &request) { return handleRequest(request); },
                     [this](HostWebSocket *socket, const HostRequest &request) { acceptWebSocket(socket, request); });
    connect(raw, &HostServer::failed, this,
            [this, raw, generation](const QString &error) { onListenerFailed(raw, generation, error); });
    // The listener keeps its port through failed accepts; they are only told.
    connect(raw, &HostServer::acceptFailed, this, [this](const QString &error) {
        if (isRunning())
            reportListenerFailure(error);
    });
    _server = std::move(server);
    // Called after _server is set, as it does nothing without one. A newly bound server has not
    // been given the known addresses yet.
    updatePreferredAddresses();
}

void SessionHost::closeServer()
{
    if (!_server)
        return;
    // Released before it is closed, so a failure signalled by close() no longer matches _server
    // and is ignored. Deletion waits for the event loop because onListenerFailed() gets here from
    // within the server's own signal.
    HostServer *server = _server.release();
    server->close();
    server->deleteLater();
}

// Drops a failed listener and has a new one bound. A signal from a server that was already
// replaced is ignored. The spawned refresh finds a LAN address without a _server and rebinds on
// that ground, even though the address itself is unchanged.
void SessionHost::onListenerFailed(HostServer *server, uint64_t generation, QString error)
{
    if (_server.get() != server)
        return;
    if (isRunning())
        reportListenerFailure(error);
    closeServer();
    if (isRunning() && _endpointGeneration == generation)
        spawn(refreshEndpoint(), "endpoint refresh");
}

void SessionHost::reportListenerFailure(const QString &error)
{
    _reporting.report(std::make_exception_ptr(StateError("Session listener failed (SocketError)")),
                      "session-host-listener", Json{{"error", error.toStdString()}});
}

// Turns an exception into a dropped connection so that none escapes into the server's callback.
// The report names the error type, the method and the path, and carries neither the bearer token
// nor the error's own text. A plain request for /ws without an upgrade falls through to the 404.
HostResponse SessionHost::handleRequest(const HostRequest &request)
{
    try {
        if (request.webSocketUpgrade && request.path == "/ws")
            return isAuthorized(request.bearerToken()) ? HostResponse::upgrade() : HostResponse::bare(401);
        return handleHttpRequest(request);
    } catch (...) {
        const std::string type = errorTypeName(std::current_exception());
        qWarning().noquote() << QString::fromStdString("SessionHost request error (" + type + ")");
        _reporting.report(std::make_exception_ptr(StateError("Session host request failed (" + type + ")")),
                          "session-host-request",
                          Json{{"request", Json{{"method", request.method}, {"path", request.path}}}});
        return HostResponse::drop();
    }
}

HostResponse SessionHost::handleHttpRequest(const HostRequest &request)
{
    // Answered without a token; verifyListener() sends none when it asks this host for its own
    // health.
    if (request.path == "/health")
        return HostResponse::json(200, healthBody());
    if (request.path == "/manifest") {
        if (!isAuthorized(request.bearerToken()))
            return HostResponse::json(401, Json{{"error", "unauthorized"}});
        return manifestResponse();
    }
    return HostResponse::json(404, Json{{"error", "not_found"}});
}

// verifyListener() compares session_uuid, master_device_id, leader_term and protocol_version with
// its own values, so a renamed field would make each check fail and cause a rebind. The host
// counts itself as a device: two admitted peers give a device_count of 3.
Json SessionHost::healthBody() const
{
    return Json{{"ok", true},
                {"session_uuid", _session.sessionUuid()},
                {"event_uuid", _session.eventUuid()},
                {"leader_term", _session.leaderTerm()},
                {"device_count", int64_t(_peers.size()) + 1},
                {"max_devices", maxDevices},
                {"protocol_version", protocolVersion},
                {"master_device_id", _device.deviceId()}};
}

Json SessionHost::beaconPayload() const
{
    DiscoveryBeacon beacon;
    beacon.sessionUuid = _session.sessionUuid();
    beacon.eventUuid = _session.eventUuid();
    beacon.eventName = _manifest.eventName();
    beacon.manifestHash = _session.manifestHash();
    beacon.host = _session.localIp();
    // A session without a stored port is announced with port 0.
    beacon.port = int(_session.localPort().value_or(0));
    beacon.leaderTerm = _session.leaderTerm();
    beacon.masterDeviceId = _device.deviceId();
    beacon.protocolVersion = int(_session.pairingProtocolVersion());
    beacon.deviceCount = int(_peers.size()) + 1;
    beacon.maxDevices = maxDevices;
    return beacon.toJson();
}

// Accepts the session secret or, failing that, the join token; an empty token is refused before
// either comparison. The comparisons take constant time, so their duration does not tell how much
// of a token matched. The expiry concerns the join token alone and is exclusive: one that expires
// at noon is already refused at noon exactly. Without a stored expiry the token has no time limit.
bool SessionHost::isAuthorized(const std::optional<std::string> &token) const
{
    if (!token || token->empty())
        return false;
    if (_session.sessionSecret() && crypto::constantTimeEquals(*token, *_session.sessionSecret()))
        return true;
    if (!_session.joinToken() || !crypto::constantTimeEquals(*token, *_session.joinToken()))
        return false;
    if (!_session.joinTokenExpiresAt())
        return true;
    return clock().now().isBefore(*_session.joinTokenExpiresAt());
}

// ---- Connections ----------------------------------------------------------------

void SessionHost::acceptWebSocket(HostWebSocket *socket, const HostRequest &request)
{
    socket->setMaxMessageBytes(maxSessionMessageBytes);
    auto peer = std::make_shared<PeerConnection>(socket, this);
    // The connection is wrapped before this test so that a socket arriving during a shutdown still
    // gets a proper close, 1001 for "going away".
    if (!isRunning()) {
        peer->retire(1001);
        return;
    }
    peer->remoteAddress = request.remoteAddress;
    const auto token = request.bearerToken();
    // isAuthorized() only tells that some token fitted; this records that it was the join token
    // and not the session secret. The expiry was already tested before the upgrade was granted.
    peer->joinedWithToken = token && _session.joinToken() && crypto::constantTimeEquals(*token, *_session.joinToken());
    peer->connectedAt = clock().monotonic();
    // The allowance starts full, so the first frames of a handshake need not wait for it to
    // refill.
    peer->allowanceAt = peer->connectedAt;
    peer->frameAllowance = handshakeFrameBurst;
    _connections.push_back(peer);
    boundUnadmitted(peer->remoteAddress);

    // The timer belongs to the peer, so a handler holding a strong pointer would keep both alive
    // for good. The socket's handlers use the same weak pointer.
    const std::weak_ptr<PeerConnection> weak = peer;
    peer->registrationTimer = clock().createTimer();
    connect(peer->registrationTimer.get(), &ClockTimer::timeout, this, [this, weak] {
        if (const auto peer = weak.lock(); peer && peer->deviceId.empty())
            removePeer(peer, 1008);
    });
    peer->registrationTimer->start(registrationTimeout, true);

    // A message is judged by its first bytes before the rest is taken in:
    // until its key is proven a connection may send no more than a hello
    // needs, and then what the largest honest message of its kind needs.
    socket->setMessageJudge([this, weak](QByteArrayView firstBytes) -> quint64 {
        const auto peer = weak.lock();
        if (!peer || peer->removed)
            return 0;
        if (!isRegistered(peer))
            return maxHandshakeMessageBytes;
        // The kind leads the envelope; a head that does not tell it is
        // bounded as one the routing ignores.
        const auto envelope = peekSessionEnvelope(std::string_view(firstBytes.data(), size_t(firstBytes.size())));
        // enqueueFrame() also takes a frame without a readable envelope for a hello, so the head
        // and the whole message are held to the same bound.
        return maxIncomingMessageBytes(envelope ? envelope->kind : SessionMessageKind::hello);
    });
    connect(socket, &HostWebSocket::textMessageReceived, this, [this, weak](const std::string &text) {
        if (const auto peer = weak.lock())
            enqueueFrame(peer, text);
    });
    // A list being sent goes on as the connection drains.
    if (const auto transport = socket->findChild<QSslSocket *>(QString(), Qt::FindDirectChildrenOnly)) {
        connect(transport, &QSslSocket::encryptedBytesWritten, this, [this, weak] {
            if (const auto peer = weak.lock(); peer && peer->listText)
                schedulePumpList(peer);
        });
    }
    connect(socket, &HostWebSocket::disconnected, this, [this, weak] {
        if (const auto peer = weak.lock())
            removePeer(peer);
    });
}

// Keeps the number of connections without admission within two limits, per address and overall, by
// closing the oldest with 1008. The caller has already listed the new connection, so it is counted
// too. Connections whose address is unknown share one per-address limit, since two empty optionals
// compare equal. The loops end because removePeer() marks a peer removed, which takes it out of
// the count.
void SessionHost::boundUnadmitted(const std::optional<std::string> &address)
{
    const auto oldest = [this](const std::function<bool(const Peer &)> &which) -> Peer {
        Peer found;
        for (const auto &peer : _connections) {
            if (!peer->removed && !isRegistered(peer) && which(peer) && (!found || peer->connectedAt < found->connectedAt))
                found = peer;
        }
        return found;
    };
    const auto count = [this](const std::function<bool(const Peer &)> &which) {
        return std::count_if(_connections.begin(), _connections.end(),
                             [&](const Peer &peer) { return !peer->removed && !isRegistered(peer) && which(peer); });
    };
    const auto sameAddress = [&address](const Peer &peer) { return peer->remoteAddress == address; };
    while (count(sameAddress) > maxUnadmittedPerAddress) {
        if (const auto peer = oldest(sameAddress))
            removePeer(peer, 1008);
    }
    // Strangers give way before stations admitted earlier that reconnect.
    const auto any = [](const Peer &) { return true; };
    const auto stranger = [this](const Peer &peer) {
        return !peer->remoteAddress || !_knownAddresses.contains(*peer->remoteAddress);
    };
    // The newcomer itself can be the one to go: if it is the sole stranger among connections from
    // known addresses, it is the oldest stranger. Known addresses are touched only when no
    // stranger is left.
    while (count(any) > maxUnadmitted) {
        if (const auto peer = oldest(stranger))
            removePeer(peer, 1008);
        else if (const auto known = oldest(any))
            removePeer(known, 1008);
    }
}

// Leaves room for the two handshake messages, hello and key proof, at full size. With a message
// limit of M, two frames of M bytes add up to 2M and pass; one byte more closes the connection.
static_assert(SessionHost::maxHandshakeBytes == 2 * maxHandshakeMessageBytes);

// Charges one frame to the peer's limits: size of its kind, total handshake bytes, and rate. On
// false the peer has already been removed, with 1009 for an oversized frame and 1008 otherwise, so
// the caller must simply return. The byte total grows only while the peer is not admitted.
bool SessionHost::withinBudget(const Peer &peer, SessionMessageKind kind, size_t bytes)
{
    const bool admitted = isRegistered(peer);
    if (bytes > maxIncomingMessageBytes(kind)) {
        removePeer(peer, 1009);
        return false;
    }
    if (!admitted && (peer->handshakeBytes += bytes) > maxHandshakeBytes) {
        removePeer(peer, 1008);
        return false;
    }
    // The rate: an allowance that refills with time, spent by every frame.
    const auto now = clock().monotonic();
    const double rate = admitted ? framesPerSecond : handshakeFramesPerSecond;
    const double burst = admitted ? frameBurst : handshakeFrameBurst;
    const double elapsed = std::chrono::duration<double>(now - peer->allowanceAt).count();
    // The refill is capped at the burst, so a long silence saves up no more than that, and a
    // negative time span counts as zero.
    peer->frameAllowance = std::min(burst, peer->frameAllowance + std::max(0.0, elapsed) * rate);
    peer->allowanceAt = now;
    // With an allowance of 1 and no time passed, the next frame brings it to 0 and is accepted;
    // the one after brings it to -1 and closes the connection.
    peer->frameAllowance -= 1;
    if (peer->frameAllowance < 0) {
        removePeer(peer, 1008);
        return false;
    }
    return true;
}

void SessionHost::enqueueFrame(Peer peer, std::string bytes)
{
    if (peer->removed)
        return;
    // Judged on its envelope before anything is queued: frames the routing
    // ignores cost no more than that, and a kind beyond its size closes.
    const auto envelope = peekSessionEnvelope(bytes);
    const bool admitted = isRegistered(peer);
    const auto kind = envelope ? envelope->kind : SessionMessageKind::hello;
    // The budget is charged before the session and term are compared, so frames that are then
    // ignored still use up the sender's allowance.
    if (!withinBudget(peer, kind, bytes.size()))
        return;
    // A frame of another session or term is dropped and the connection stays open, as a peer may
    // have sent it just before it learned of a new term.
    if (!envelope || envelope->sessionUuid != _session.sessionUuid() || envelope->leaderTerm != _session.leaderTerm())
        return;
    const bool handshake = kind == SessionMessageKind::hello || kind == SessionMessageKind::keyProof;
    if (!admitted && !handshake)
        return;
    if (!admitted && peer->inbox.size() >= maxQueuedHandshakeFrames) {
        removePeer(peer, 1008);
        return;
    }
    // inboxBytes must change together with inbox, because the pausing and resuming of reads depend
    // on both. The size is added before the next line moves the bytes away.
    peer->inboxBytes += bytes.size();
    peer->inbox.push_back({std::move(bytes), kind});
    // An admitted peer that sends faster than its frames are handled is not
    // read from until they are: what it sends meanwhile waits in TCP.
    if (admitted && (peer->inbox.size() >= maxQueuedFrames || peer->inboxBytes >= maxQueuedBytes) && peer->socket)
        peer->socket->pauseReading();
    schedulePump(peer);
}

// Starts the handling of one frame, unless one is already under way. The pumping flag keeps a peer
// to one frame at a time and so in order; only the front is looked at, so frames behind a waiting
// scan wait with it. Whoever clears the flag or makes room for a scan has to call this again.
void SessionHost::schedulePump(const Peer &peer)
{
    if (peer->pumping || peer->inbox.empty() || peer->removed)
        return;
    // A scan waits while this peer has its share of scans being committed;
    // the commit of one of them pumps it again.
    if (peer->inbox.front().kind == SessionMessageKind::scan && peer->scansCommitting >= maxScansCommittingPerPeer)
        return;
    peer->pumping = true;
    const auto alive = _liveness.watch();
    auto job = [this, alive, peer]() -> QCoro::Task<void> {
        if (!alive.alive())
            return nothing();
        return pumpInbox(peer);
    };
    // A connection without a proven key never waits in line with admitted peers.
    if (isRegistered(peer)) {
        // Counted when queued and taken off in pumpInLine(), whether the frame succeeds or fails.
        // A count that never returned to zero would keep an open commit group from being started
        // there.
        ++_messagesInLine;
        spawn(_messageChain.run([this, alive, peer]() -> QCoro::Task<void> {
                  if (!alive.alive())
                      return nothing();
                  return pumpInLine(peer);
              }),
              "message");
    } else {
        spawn(peer->handshake.run(job), "message");
    }
}

// Handles one frame of an admitted peer and keeps the count of messages in line. A failure is held
// until the count is lowered and the group looked at, then rethrown for the log. If the last
// message leaves a group open with no commit job waiting or running, an empty job is queued so
// that the group does not wait for a later commit.
QCoro::Task<void> SessionHost::pumpInLine(Peer peer)
{
    const auto alive = _liveness.watch();
    std::exception_ptr failure;
    try {
        co_await pumpInbox(peer);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive.alive())
        co_return;
    --_messagesInLine;
    // The open group of commits waited for the scans still in line.
    if (!_commitGroup.empty() && _messagesInLine == 0 && _commitJobsWaiting == 0 && !_commitQueue.isBusy())
        spawn(onCommitQueue([] { return nothing(); }), "commit group");
    if (failure)
        std::rethrow_exception(failure);
}

// Handles the frame at the front and then queues the peer again. Reading resumes only when both
// frames and bytes are down to half their limits: were the frame limit 100, a peer paused at 100
// would be read again at 50, which avoids switching at each frame.
QCoro::Task<void> SessionHost::pumpInbox(Peer peer)
{
    const auto alive = _liveness.watch();
    if (peer->inbox.empty() || peer->removed) {
        peer->pumping = false;
        co_return;
    }
    const std::string text = std::move(peer->inbox.front().text);
    peer->inbox.pop_front();
    // The size is read from the local string, since the queue's entry has been moved from and
    // removed.
    peer->inboxBytes -= text.size();
    if (peer->isHeldBack())
        peer->heldBackAt = clock().monotonic();
    // Read from again once half its queue has gone.
    if (peer->socket && peer->socket->isReadingPaused() && peer->inbox.size() <= maxQueuedFrames / 2 &&
        peer->inboxBytes <= maxQueuedBytes / 2)
        peer->socket->resumeReading();
    // Kept until the peer has been pumped again; otherwise one failing frame would leave pumping
    // set and the rest of the inbox stuck.
    std::exception_ptr failure;
    try {
        co_await handleFrame(peer, text);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive.alive())
        co_return;
    // Its next frame goes to the back of the line, behind every other peer's.
    peer->pumping = false;
    schedulePump(peer);
    if (failure)
        std::rethrow_exception(failure);
}

// Takes a connection out of the books and closes it. The caller must pass a pointer of its own,
// not a reference into _connections or _peers, as both are erased from here. The flag is set
// first, so the socket's disconnected signal, which calls this again, returns at once.
void SessionHost::removePeer(const Peer &peer, std::optional<int> code)
{
    if (peer->removed)
        return;
    peer->removed = true;
    peer->registrationTimer.reset();
    peer->replayTimer.reset();
    peer->inbox.clear();
    peer->inboxBytes = 0;
    // Asked before the erase, which would make the answer false. If the device has reconnected,
    // _peers holds the newer connection, this one does not count as admitted, and the newer entry
    // stays.
    const bool wasAdmitted = isRegistered(peer);
    if (wasAdmitted)
        _peers.erase(peer->deviceId);
    std::erase(_connections, peer);
    peer->retire(code);
    // A stranger leaving changes no roster.
    if (wasAdmitted)
        scheduleHeartbeat();
}

// Gathers roster changes into one heartbeat on the next turn of the event loop: five peers removed
// in one go cause one heartbeat, not five.
void SessionHost::scheduleHeartbeat()
{
    if (_heartbeatDue)
        return;
    _heartbeatDue = true;
    const auto alive = _liveness.watch();
    QTimer::singleShot(0, this, [this, alive] {
        if (!alive.alive())
            return;
        // Cleared before sending, so a change made during the heartbeat schedules another one.
        _heartbeatDue = false;
        sendHeartbeat();
    });
}

void SessionHost::updatePreferredAddresses()
{
    if (!_server)
        return;
    std::set<std::string> addresses = _knownAddresses;
    for (const auto &[deviceId, peer] : _peers) {
        if (peer->remoteAddress)
            addresses.insert(*peer->remoteAddress);
    }
    _server->setPreferredAddresses(std::move(addresses));
}

// Compares the connection and not just the device id, so an older connection of a device that has
// since been admitted on a new one is not registered.
bool SessionHost::isRegistered(const Peer &peer) const
{
    if (peer->deviceId.empty())
        return false;
    const auto it = _peers.find(peer->deviceId);
    return it != _peers.end() && it->second == peer;
}

std::string SessionHost::messageText(SessionMessageKind kind, Json data) const
{
    return SessionMessage(kind, _session.sessionUuid(), _session.leaderTerm(), std::move(data)).toJson();
}

std::string SessionHost::messageTextWithData(SessionMessageKind kind, const std::string &dataText) const
{
    return SessionMessage::textWithData(kind, _session.sessionUuid(), _session.leaderTerm(), dataText);
}

// A message to a closed connection is dropped without an error, so callers cannot take a return
// from here as delivery.
void SessionHost::send(const Peer &peer, SessionMessageKind kind, Json data) const
{
    if (peer->isOpen())
        peer->sendText(messageText(kind, std::move(data)));
}

// Built afresh for each use, because the address, the port, the term, _masterSeq and the time all
// change while the host runs.
RosterEntry SessionHost::ownRosterEntry() const
{
    return RosterEntry({.sessionUuid = _session.sessionUuid(),
                        .eventUuid = _session.eventUuid(),
                        .deviceId = _device.deviceId(),
                        .deviceName = _device.deviceName(),
                        .platform = _device.platform(),
                        .hostCapable = _device.hostCapable(),
                        .role = SessionRole::master,
                        .leaderTerm = _session.leaderTerm(),
                        .lastSeenAt = clock().now(),
                        .lastLogIndex = _masterSeq,
                        .currentIp = _session.localIp(),
                        .currentPort = _session.localPort(),
                        .participantLabel = _session.participantLabel(),
                        .scannerUserId = _operatorUserId,
                        .certificateFingerprint = _identity.fingerprint()});
}

// This station comes first, then the admitted peers that have a roster entry. The list can
// therefore be shorter than the device count: three peers, one of them without an entry, give
// three entries where healthBody() reports four devices.
std::vector<RosterEntry> SessionHost::rosterEntries() const
{
    std::vector<RosterEntry> entries{ownRosterEntry()};
    for (const auto &[deviceId, peer] : _peers) {
        if (peer->rosterEntry)
            entries.push_back(*peer->rosterEntry);
    }
    return entries;
}

int SessionHost::outdatedPeerCount() const
{
    int count = 0;
    for (const auto &[deviceId, peer] : _peers) {
        if (peer->protocolVersion < 2)
            ++count;
    }
    return count;
}

// The new session takes effect in memory before the first wait, so requests served meanwhile
// already see it and the roster entry is built from it. If a save throws, nothing is announced.
// The signal carries _session and not the parameter, so listeners get the newest state if another
// change came in during the saves.
QCoro::Task<void> SessionHost::saveSession(ScannerSession session, bool announce)
{
    const auto alive = _liveness.watch();
    _session = session;
    co_await _database.saveScannerSession(session);
    alive.ensureAlive();
    co_await _database.saveRosterEntry(ownRosterEntry());
    alive.ensureAlive();
    if (announce && _streamsOpen)
        Q_EMIT sessionChanges(_session);
}

// The old join token stops working as soon as _session is replaced, before the new one is stored;
// the session secret is untouched. The caller gets the token made by its own call, even if another
// rotation overlaps.
QCoro::Task<ScannerSession> SessionHost::rotateJoinToken()
{
    const auto alive = _liveness.watch();
    _session = _session.copyWith({.joinToken = secureRandomToken(9),
                                  .joinTokenExpiresAt = clock().now().addSeconds(joinTokenLifetime.count())});
    const ScannerSession rotated = _session;
    co_await _database.saveScannerSession(rotated);
    alive.ensureAlive();
    if (_streamsOpen)
        Q_EMIT sessionChanges(_session);
    co_return rotated;
}

// ---- Endpoint refresh -------------------------------------------------------------

QCoro::Task<std::optional<std::string>> SessionHost::probeLanAddress()
{
    // start() treats a failed probe like a missing address. refreshEndpointNow() calls the probe
    // itself because it handles the two differently.
    try {
        co_return co_await _lanAddressProbe();
    } catch (...) {
        co_return std::nullopt;
    }
}

// Lets at most one refresh run and has callers share it. A caller joins the running one, and gets
// its failure, unless it wants the listener checked and that run does not check it. In that case
// it waits, ignores the outcome and asks again, since by then yet another refresh may have
// started.
QCoro::Task<void> SessionHost::refreshEndpoint(bool verifyListener)
{
    const auto alive = _liveness.watch();
    if (!isRunning())
        co_return;
    if (_refreshInFlight && !_refreshInFlight->isDone()) {
        const auto running = *_refreshInFlight;
        if (!verifyListener || _refreshVerifiesListener) {
            co_await running.get();
            co_return;
        }
        try {
            co_await running.get();
        } catch (...) {
        }
        if (!alive.alive())
            co_return;
        co_await refreshEndpoint(true);
        co_return;
    }
    _refreshVerifiesListener = verifyListener;
    SharedTask<void> task(runRefresh(_endpointGeneration, verifyListener));
    // The coroutine runs at once up to its first wait, so it may already be over, with
    // _refreshInFlight cleared by runRefresh(). Storing it then would leave a finished task
    // behind.
    if (!task.isDone())
        _refreshInFlight = task;
    co_await task.get();
}

QCoro::Task<ScannerSession> SessionHost::refreshSession()
{
    const auto alive = _liveness.watch();
    co_await refreshEndpoint(true);
    alive.ensureAlive();
    ScannerSession current = _session;
    co_return current;
}

// Wraps one refresh with its clean-up. The serial lets a run clear _refreshInFlight only if no
// later run has begun, and the reconcile is scheduled even when the refresh failed.
QCoro::Task<void> SessionHost::runRefresh(uint64_t generation, bool verify)
{
    const auto alive = _liveness.watch();
    const uint64_t serial = ++_refreshSerial;
    std::exception_ptr failure;
    try {
        co_await refreshEndpointNow(generation, verify);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive.alive())
        co_return;
    if (_refreshSerial == serial)
        _refreshInFlight.reset();
    scheduleReconcile();
    if (failure)
        std::rethrow_exception(failure);
}

// Probes the address and rebinds if it changed, became available or was lost, if the listener is
// missing, or if a requested check fails. After each wait it gives up when the generation is no
// longer current, so a refresh overtaken by a shutdown changes nothing more.
QCoro::Task<void> SessionHost::refreshEndpointNow(uint64_t generation, bool verify)
{
    const auto alive = _liveness.watch();
    std::optional<std::string> found;
    bool probeFailed = false;
    try {
        found = co_await _lanAddressProbe();
    } catch (...) {
        probeFailed = true;
    }
    if (!alive.alive() || !stillCurrent(generation))
        co_return;

    // A failed probe counts as a lost address, but only the first time: if none was available
    // before, everything stays as it is. Otherwise rebindServer() closes the listener and, without
    // an address, binds no other, so the session is saved with loopback and no port.
    if (probeFailed) {
        const bool previous = std::exchange(_lanAddressAvailable, false);
        if (!previous)
            co_return;
        if (_hadPeers)
            _reconcileDue = true;
        co_await rebindServer(generation);
        if (!alive.alive() || !stillCurrent(generation))
            co_return;
        const auto port = listenerPort();
        co_await saveSession(_session.copyWith({.localIp = std::string(loopbackAddress),
                                                .localPort = port ? std::optional<int64_t>(*port) : std::nullopt}),
                             true);
        co_return;
    }

    const bool previous = _lanAddressAvailable;
    _lanAddressAvailable = found.has_value();
    // While this host is cut off its peers may elect another, so what they hold must be compared
    // before it goes on.
    if (_hadPeers && previous && !_lanAddressAvailable)
        _reconcileDue = true;
    const std::string address = found.value_or(loopbackAddress);
    // A host without peers that started on loopback and still finds no address has no change in
    // either value, so its listener is left alone.
    bool rebind = _session.localIp() != address || previous != _lanAddressAvailable;
    if (!rebind)
        rebind = _lanAddressAvailable && !_server;
    if (!rebind && _lanAddressAvailable && verify) {
        const bool listening = co_await verifyListener();
        if (!alive.alive() || !stillCurrent(generation))
            co_return;
        rebind = !listening;
    }
    if (!rebind)
        co_return;
    co_await rebindServer(generation);
    if (!alive.alive() || !stillCurrent(generation))
        co_return;
    const auto port = listenerPort();
    co_await saveSession(_session.copyWith({.localIp = address,
                                            .localPort = port ? std::optional<int64_t>(*port) : std::nullopt}),
                         true);
}

QCoro::Task<void> SessionHost::rebindServer(uint64_t generation)
{
    // The old listener goes first, since serve() would otherwise replace and delete it on the
    // spot. If binding then throws, _server stays empty, and a later refresh with an address takes
    // that as its reason to bind.
    closeServer();
    if (!_lanAddressAvailable || !stillCurrent(generation))
        co_return;
    auto server = _serverBinder(_identity.serverContext());
    if (!stillCurrent(generation)) {
        server->close();
        co_return;
    }
    serve(std::move(server));
}

// Asks this host's own /health over its advertised address, pinned to its own certificate, so
// another service answering there does not pass. A failure of whatever kind gives false, on which
// the refresh rebinds.
QCoro::Task<bool> SessionHost::verifyListener()
{
    if (!_server)
        co_return false;
    const auto alive = _liveness.watch();
    HostServer *server = _server.get();
    const quint16 port = server->port();
    const QString host = QString::fromStdString(_session.localIp().value_or(loopbackAddress));
    std::shared_ptr<PinnedHttpClient> client;
    try {
        client = pinnedHttpClient(_identity.fingerprint(), clock());
    } catch (...) {
        co_return false;
    }
    client->setConnectionTimeout(listenerCheckTimeout);
    // Bounds the whole exchange and not just the connecting: closing the client ends a request
    // that was accepted but never answered.
    auto deadline = clock().createTimer();
    connect(deadline.get(), &ClockTimer::timeout, client.get(), [client] { client->close(); });
    deadline->start(listenerCheckTimeout, true);

    bool answered = false;
    try {
        const auto response = co_await client->get(host, port, QStringLiteral("/health"));
        // The liveness test comes first because _server may be read only while the host exists. If
        // the listener was replaced during the request, even a good answer says nothing about the
        // new one and counts as false.
        if (alive.alive() && response.status == 200 && _server.get() == server) {
            const Json body = json::parse(response.body.toStdString());
            answered = body.is_object() && body.value("session_uuid", Json()) == Json(_session.sessionUuid()) &&
                       body.value("master_device_id", Json()) == Json(_device.deviceId()) &&
                       json::sameValue(body.value("leader_term", Json()), Json(_session.leaderTerm())) &&
                       json::sameValue(body.value("protocol_version", Json()), Json(protocolVersion));
        }
    } catch (...) {
        answered = false;
    }
    client->close();
    co_return answered;
}

} // namespace kr
