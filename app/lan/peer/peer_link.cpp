/*
 * Keeps a device's websocket to the session's host: opens it, waits for the pairing handshake,
 * sends and receives session messages, and reconnects after a loss. connect and retarget both go
 * through _connectOnce, which runs _openSocket beside a wait on a shared handshake. Incoming
 * frames pass from _onFrame to a serial queue, whose jobs check again that their message is still
 * wanted. A generation number, raised when the link is retargeted or closed, marks older work as
 * stale, and a liveness watch tells a resumed coroutine whether the link still exists.
 */
#include "lan/peer/peer_link.h"

#include "core/errors.h"
#include "lan/peer/mapped_text.h"

#include <QDebug>
#include <QNetworkRequest>
#include <QUrl>
#include <QtConcurrent>

#include <algorithm>

namespace kr {
namespace {

constexpr const char *closedText = "Peer link is closed.";
constexpr const char *cancelledText = "Peer connection was cancelled.";
constexpr const char *handshakeTimeoutText =
    "The host did not complete the secure pairing handshake. Ask the host to reopen Add more device and scan the "
    "refreshed QR.";
constexpr const char *unreachableText = "The trusted host address could not be reached.";
constexpr const char *closedDuringPairingText = "Host connection closed during pairing.";
// Longest wait for the socket to report its disconnection after a close; then _teardownSocket
// aborts it, so a silent host cannot hold up a retarget or a close for long.
constexpr std::chrono::milliseconds closeWait{2000};

// Failures after which the link waits for a new target instead of retrying.
bool isFatal(std::exception_ptr error)
{
    try {
        // The type behind an exception_ptr can only be seen by rethrowing it. The pointer must not
        // be null, so callers ask only once a failure is set.
        std::rethrow_exception(error);
    } catch (const LanIdentityUnavailable &) {
        return true;
    } catch (const TlsHandshakeError &) {
        return true;
    } catch (const FormatError &) {
        return true;
    } catch (...) {
        return false;
    }
}

// Tells a passing refusal from a lasting one: 503 or 429 is worth another try, 401 is not. Without
// a status the answer is false, and _openSocket then records the upgrade error as fatal.
bool isRetryableUpgradeStatus(std::optional<int> status)
{
    return status && (*status == 408 || *status == 429 || (*status >= 500 && *status <= 599));
}

// Queues an empty job and waits for it, so the jobs queued before it have had their turn when this
// returns.
QCoro::Task<void> drain(SerialQueue &queue)
{
    co_await queue.run([]() -> QCoro::Task<void> { co_return; });
}

} // namespace

const char *peerConnectionStateName(PeerConnectionState state)
{
    switch (state) {
    case PeerConnectionState::connecting: return "connecting";
    case PeerConnectionState::connected: return "connected";
    case PeerConnectionState::disconnected: return "disconnected";
    case PeerConnectionState::masterLost: return "masterLost";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new state is left out.
    return "disconnected";
}

const char *rejectSentence(SessionRejectReason reason)
{
    switch (reason) {
    case SessionRejectReason::badToken: return "Pairing token is invalid or has expired. Ask the host for a fresh QR.";
    case SessionRejectReason::wrongSession: return "This pairing code is for a different session.";
    case SessionRejectReason::sessionFull: return "This session already has the maximum number of devices.";
    case SessionRejectReason::notMaster: return "That device is no longer hosting the session.";
    case SessionRejectReason::captureUpdateRequired:
        return "Update this scanner to collect guest details. Pending scans are retained.";
    case SessionRejectReason::admissionTimeUpdateRequired:
        return "Update every scanner to preserve admission times. Pending scans are retained.";
    }
    return "Pairing token is invalid or has expired. Ask the host for a fresh QR.";
}

const std::vector<std::string> &PeerLink::capabilities()
{
    // Built once, on the first call, and kept for the life of the program, so the returned
    // reference stays valid.
    static const std::vector<std::string> list = sessionCapabilities().get<std::vector<std::string>>();
    return list;
}

PeerLink::PeerLink(PeerLinkStore &database, DeviceIdentity device, ScannerSession session,
                   std::optional<std::string> operatorUserId, LanIdentityStore &identityStore, Callbacks callbacks,
                   Clock &clock, ReportingHooks hooks, QObject *parent)
    : QObject(parent), _database(database), _device(std::move(device)), _session(std::move(session)),
      _operatorUserId(std::move(operatorUserId)), _identityStore(identityStore), _callbacks(std::move(callbacks)),
      _clock(clock), _hooks(std::move(hooks))
{
    // Lets the state travel as a signal argument through queued connections, which need a
    // registered type.
    qRegisterMetaType<kr::PeerConnectionState>();
    // With one thread, the pages of a list are read one at a time in the order they arrived.
    _listReader.setMaxThreadCount(1);
}

PeerLink::~PeerLink()
{
    // A destructor cannot await, so the socket is dropped at once, without the close exchange that
    // _teardownSocket waits for.
    if (_client)
        _client->close();
    if (_channel && _channel->socket)
        _channel->socket->abort();
}

// ---- Connect ------------------------------------------------------------------

QCoro::Task<void> PeerLink::connect()
{
    const auto alive = _liveness.watch();
    if (_closed)
        throw StateError(closedText);
    // A retarget may replace the session, so its outcome is awaited first. The call then starts
    // over, because state, fatal error and running attempt may all have changed meanwhile.
    if (_pendingRetargets > 0) {
        co_await drain(_retargetQueue);
        alive.ensureAlive();
        co_await connect();
        co_return;
    }
    if (_state == PeerConnectionState::connected)
        co_return;
    // A fatal error is sticky: later calls fail with it at once, without touching the network,
    // until a retarget clears it.
    if (_fatalError)
        std::rethrow_exception(_fatalError);
    if (_connecting) {
        // Callers that arrive during an attempt share its result. The copy keeps the task alive,
        // since runAttempt clears _connecting before the waiters are done.
        const auto attempt = *_connecting;
        co_await attempt.get();
        co_return;
    }
    _reconnectTimer.reset();
    const uint64_t attemptId = ++_connectingId;
    const auto attempt = SharedTask<void>(runAttempt(_generation, attemptId));
    // The attempt may already have finished inside the line above, and its own cleanup has then
    // run. Storing it now would leave a finished attempt in place that nothing clears, and later
    // calls would only join that one.
    if (!attempt.isDone() && _connectingId == attemptId)
        _connecting = attempt;
    co_await attempt.get();
}

QCoro::Task<void> PeerLink::runAttempt(uint64_t generation, uint64_t attemptId)
{
    const auto alive = _liveness.watch();
    std::exception_ptr failure;
    try {
        co_await _connectOnce(generation);
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.alive()) {
        // Cleared before the reconnect is scheduled, because _scheduleReconnect starts no timer
        // while an attempt is registered. The id check keeps an older attempt from clearing a
        // newer one.
        if (_connectingId == attemptId)
            _connecting.reset();
        if (!_closed && _generation == generation && _state != PeerConnectionState::connected && !_fatalError)
            _scheduleReconnect();
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> PeerLink::_connectOnce(uint64_t generation)
{
    const auto alive = _liveness.watch();
    // Liveness is tested first: the other operands read members, which are gone once the link is
    // destroyed.
    const auto stillCurrent = [this, &alive, generation] {
        return alive.alive() && !_closed && _generation == generation;
    };
    std::exception_ptr failure;
    try {
        if (!_identity)
            co_await _ensureIdentity();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        if (!stillCurrent())
            throw StateError(cancelledText);
        // The previous socket goes first, so that two channels are never open for one link. The
        // wait inside may outlast a retarget or a close, hence the second check.
        co_await _teardownSocket();
        if (!stillCurrent())
            throw StateError(cancelledText);
    }

    Handshake handshake;
    _handshake = handshake;
    if (!failure) {
        // The task starts running as soon as it is created, so the socket is being opened while
        // the handshake is awaited below. Both sides hold copies of one shared handshake.
        auto opening = _openSocket(generation, handshake);
        try {
            if (!co_await handshake.waitFor(_clock, connectionTimeout))
                failure = std::make_exception_ptr(TimeoutError(handshakeTimeoutText));
        } catch (...) {
            failure = std::current_exception();
        }
        // The opening is awaited even after a timeout, so it is not left running behind the
        // attempt. If both fail, the handshake's failure is the one reported.
        try {
            co_await std::move(opening);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (!alive.alive())
        throw StateError(cancelledText);
    // A later attempt may have put its own handshake here, and that one must stay.
    if (_handshake && *_handshake == handshake)
        _handshake.reset();

    if (!failure) {
        if (!stillCurrent())
            throw StateError(cancelledText);
        // Only a completed handshake resets the back-off; a socket that merely opened does not.
        _reconnectAttempt = 0;
        co_return;
    }
    if (stillCurrent()) {
        // The first fatal error is kept, since _openSocket may already have recorded a refused
        // upgrade.
        if (!_fatalError && isFatal(failure))
            _fatalError = failure;
        co_await _teardownSocket();
        if (alive.alive() && !_closed && _generation == generation)
            _setState(PeerConnectionState::disconnected);
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> PeerLink::_openSocket(uint64_t generation, Handshake handshake)
{
    const auto alive = _liveness.watch();
    const auto &session = _session;
    // The session secret takes precedence; the join token serves only while there is no secret.
    const auto token = session.sessionSecret() ? session.sessionSecret() : session.joinToken();
    // Reported as a FormatError, which isFatal counts as final: retrying cannot fill in an
    // address, port or token.
    if (!session.localIp() || session.localIp()->empty() || !session.localPort() || !token || token->empty()) {
        handshake.failWith(FormatError("Saved host is incomplete."));
        co_return;
    }
    // Host, port and token are copied before the first suspension, because a retarget may replace
    // _session while the socket opens.
    const QString host = QString::fromStdString(*session.localIp());
    const int port = int(*session.localPort());
    const QByteArray authorization = "Bearer " + QByteArray::fromStdString(*token);

    _setState(PeerConnectionState::connecting);
    std::shared_ptr<PinnedHttpClient> client;
    try {
        client = pinnedHttpClient(session.hostCertificateFingerprint().value_or(""), _clock);
    } catch (...) {
        // The attempt ends with this failure, without waiting out the handshake limit.
        handshake.fail(std::current_exception());
        throw;
    }
    client->setConnectionTimeout(connectionTimeout);
    // Published before the wait below, so that _teardownSocket can close the client and end an
    // opening still under way.
    _client = client;
    _keyProofSent = false;
    // Numbers of another host, or of this one's earlier run, name nothing here.
    _heardHeartbeat.reset();

    try {
        QUrl url;
        url.setScheme("wss");
        url.setHost(host);
        url.setPort(port);
        url.setPath("/ws");
        QNetworkRequest request(url);
        request.setRawHeader("authorization", authorization);
        std::unique_ptr<QWebSocket> socket;
        try {
            // Only a timeout is reworded for the user; other errors keep their type, which decides
            // below and in isFatal whether to retry.
            socket = co_await client->openWebSocket(request);
        } catch (const TimeoutError &) {
            client->close();
            throw TimeoutError(unreachableText);
        }
        if (!alive.alive())
            co_return;
        // The link was closed or retargeted while the socket opened. It never became the channel,
        // so no teardown would find it and it is closed here.
        if (_closed || _generation != generation) {
            socket->close(QWebSocketProtocol::CloseCodeNormal);
            socket.release()->deleteLater();
            co_return;
        }
        // The host is pinned: from the first frame on it may send what a session needs.
        limitIncomingMessages(*socket, maxSessionMessageBytes);
        // What is read in one turn of the loop is bounded: a long list's
        // pages are taken one turn at a time, with all else between.
        socket->setReadBufferSize(readPerTurnBytes);
        // The listener is the context object of the socket's connections. Deleting it cuts them
        // all in one step, which is how _teardownSocket silences a channel.
        auto channel = std::make_shared<Channel>();
        channel->socket = std::move(socket);
        channel->listener = std::make_unique<QObject>();
        _channel = channel;

        // The handlers hold the channel weakly. A strong pointer would form a cycle, as the
        // channel owns the listener whose connections own the handlers.
        const std::weak_ptr<Channel> weak = channel;
        QWebSocket *raw = channel->socket.get();
        QObject::connect(raw, &QWebSocket::textMessageReceived, channel->listener.get(), [this, weak](const QString &text) {
            if (const auto c = weak.lock())
                _onFrame(c, text);
        });
        const auto ended = [this, weak] {
            if (const auto c = weak.lock())
                _onSocketClosed(c);
        };
        QObject::connect(raw, &QWebSocket::disconnected, channel->listener.get(), ended);
        QObject::connect(raw, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), channel->listener.get(),
                         [ended, raw](QAbstractSocket::SocketError) {
                             // The first error ends the subscription.
                             QObject::disconnect(raw, nullptr, nullptr, nullptr);
                             ended();
                         });

        // Comes after _channel is set, because send writes to the current channel and refuses when
        // there is none.
        co_await _sendHello(generation, channel);
        if (!alive.alive())
            co_return;
        // The channel may have been replaced while the hello was sent, and the watchdog belongs to
        // the current one only.
        if (!_closed && _generation == generation && _channel == channel)
            _armMasterWatchdog();
    } catch (...) {
        const auto error = std::current_exception();
        client->close();
        if (!alive.alive())
            co_return;
        // The error is handed over through the handshake and not rethrown. For a stale generation
        // nothing is done, since the retarget or close that raised it has failed the handshake
        // already.
        if (!_closed && _generation == generation) {
            try {
                std::rethrow_exception(error);
            } catch (const WebSocketUpgradeError &upgrade) {
                // Only a refused upgrade is judged here, by its status. Other errors are left to
                // isFatal in _connectOnce.
                if (!isRetryableUpgradeStatus(upgrade.status()) && !_fatalError)
                    _fatalError = error;
            } catch (...) {
            }
            handshake.fail(error);
        }
    }
}

QCoro::Task<void> PeerLink::_teardownSocket()
{
    // The client aborts what it opened, so a channel it handed over is closed
    // (with its close frame) by the code below, not by the client.
    const auto client = std::exchange(_client, nullptr);
    _masterWatchdog.reset();
    _reconnectTimer.reset();
    // Taken out of the member before any wait, so frames and close events of the old channel no
    // longer match _channel and are dropped.
    const auto old = std::exchange(_channel, nullptr);
    if (!old) {
        if (client)
            client->close();
        co_return;
    }
    // Cut before closing, or our own close would reach _onSocketClosed and schedule a reconnect.
    old->listener.reset();
    QWebSocket *socket = old->socket.get();
    if (socket->state() != QAbstractSocket::UnconnectedState) {
        Completion<std::monostate> closed;
        QObject::connect(socket, &QWebSocket::disconnected, socket, [closed]() mutable { closed.complete({}); });
        socket->close(QWebSocketProtocol::CloseCodeNormal);
        // The close may have finished within the call, and then there is nothing to wait for.
        if (socket->state() != QAbstractSocket::UnconnectedState) {
            try {
                co_await closed.waitFor(_clock, closeWait);
            } catch (...) {
            }
        }
    }
    // From here on only locals are used, so the link itself may be gone after the wait. The socket
    // is deleted later, as this code may be running inside one of its signals.
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    socket->abort();
    old->socket.release()->deleteLater();
    if (client)
        client->close();
}

// ---- Retarget -------------------------------------------------------------------

QCoro::Task<void> PeerLink::retarget(ScannerSession target)
{
    if (_closed)
        throw StateError(closedText);
    const auto alive = _liveness.watch();
    // While this is above zero, connect waits for the retarget queue and _scheduleReconnect starts
    // no timer.
    ++_pendingRetargets;
    std::exception_ptr failure;
    try {
        co_await _retargetQueue.run([this, target]() { return runRetarget(target); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive.alive()) {
        if (failure)
            std::rethrow_exception(failure);
        co_return;
    }
    // Lowered before _scheduleReconnect, which would otherwise see a retarget pending and leave
    // the link without a timer.
    --_pendingRetargets;
    if (!_closed && _state != PeerConnectionState::connected)
        _scheduleReconnect();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> PeerLink::runRetarget(ScannerSession target)
{
    const auto alive = _liveness.watch();
    if (_closed)
        throw StateError(closedText);
    const auto trusted = co_await _database.loadTrustedDevices(_session.sessionUuid());
    alive.ensureAlive();
    if (_closed)
        throw StateError(closedText);
    std::optional<std::string> fingerprint;
    // The first row for the target's master decides. If its fingerprint is missing or not a
    // string, the search still stops and the target is refused below.
    for (const auto &row : trusted) {
        const Json *device = json::find(row, "device_id");
        if (device && target.masterDeviceId() && json::sameValue(*device, Json(*target.masterDeviceId()))) {
            const Json *value = json::find(row, "certificate_fingerprint");
            if (value && value->is_string())
                fingerprint = value->get<std::string>();
            break;
        }
    }
    // The target must name the same session and event, speak this protocol version and present the
    // certificate fingerprint already stored for that master. A mismatch throws before the current
    // connection is touched.
    if (target.sessionUuid() != _session.sessionUuid() || target.eventUuid() != _session.eventUuid() ||
        target.pairingProtocolVersion() != protocolVersion || !target.masterDeviceId() || !fingerprint ||
        fingerprint != target.hostCertificateFingerprint())
        throw lanIdentityUnavailable();

    // A target from an older term is ignored without an error, so the caller sees a normal return
    // and the link stays as it was.
    if (target.leaderTerm() < _session.leaderTerm())
        co_return;
    // Within one term the smaller device id wins. With master b in term 4, a target c of term 4 is
    // ignored while a is taken, so devices that see both settle on the same one.
    if (target.leaderTerm() == _session.leaderTerm() && _session.masterDeviceId() &&
        *target.masterDeviceId() > *_session.masterDeviceId())
        co_return;

    const ScannerSession previousSession = _session;
    const std::exception_ptr previousFatal = _fatalError;
    // From here the running attempt is stale. Failing its handshake and closing its client wakes
    // it, so that it can be waited for below.
    const uint64_t generation = ++_generation;
    failHandshake(std::make_exception_ptr(StateError("Peer connection was retargeted.")));
    co_await _teardownSocket();
    alive.ensureAlive();
    // The old attempt must wind down before _session changes, so that two attempts never overlap.
    // Its error belongs to those who called connect and is dropped here.
    if (_connecting) {
        const auto attempt = *_connecting;
        try {
            co_await attempt.get();
        } catch (...) {
        }
        alive.ensureAlive();
    }
    if (_closed || _generation != generation)
        throw StateError(cancelledText);

    _session = target;
    _fatalError = nullptr;
    _rejectReason.reset();
    _reconnectAttempt = 0;
    std::exception_ptr failure;
    try {
        // Calls _connectOnce and not connect: with a retarget pending, connect would wait for the
        // queue this job is running on, and neither would finish.
        co_await _connectOnce(generation);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    if (alive.alive() && !_closed && _generation == generation) {
        // The new host failed, so the link goes back to the earlier one, including a fatal error
        // it may have had. Saving that session makes the stored one agree again.
        _session = previousSession;
        _fatalError = previousFatal;
        co_await _database.saveScannerSession(previousSession);
        // The retarget still counts as pending, so this only reports the disconnected state; the
        // timer is started by retarget once the count is lowered.
        if (alive.alive() && !_closed && _generation == generation)
            _scheduleReconnect();
    }
    std::rethrow_exception(failure);
}

// ---- Close ----------------------------------------------------------------------

QCoro::Task<void> PeerLink::close()
{
    const auto alive = _liveness.watch();
    _closed = true;
    ++_generation;
    failHandshake(std::make_exception_ptr(StateError(closedText)));
    // Must come after _closed is set, which lets nothing but a bye through, and before the state
    // changes, since a bye is sent only while connected.
    send(SessionMessageKind::bye, Json::object());
    _setState(PeerConnectionState::disconnected);
    co_await _teardownSocket();
    if (!alive.alive())
        co_return;
    // Both queues are drained before the streams are closed, so signals raised by jobs already
    // queued are still emitted.
    co_await drain(_messageQueue);
    if (!alive.alive())
        co_return;
    co_await drain(_waiterQueue);
    if (!alive.alive())
        co_return;
    _streamsOpen = false;
}

// ---- Sending --------------------------------------------------------------------

SessionMessage PeerLink::outgoing(SessionMessageKind kind, Json data) const
{
    // The message carries the session and leader term of the moment it is built; a receiver that
    // has moved on can tell it is old.
    return SessionMessage(kind, _session.sessionUuid(), _session.leaderTerm(), std::move(data));
}

bool PeerLink::send(SessionMessageKind kind, Json data)
{
    return send(outgoing(kind, std::move(data)));
}

bool PeerLink::send(const SessionMessage &message)
{
    const auto kind = message.kind();
    if (_closed && kind != SessionMessageKind::bye)
        return false;
    if (!_channel || !_channel->socket)
        return false;
    // Until the host has accepted the device, only the two messages that lead there may be sent.
    // Others are refused with false, and the caller has to keep what must not be lost.
    if (_state != PeerConnectionState::connected && kind != SessionMessageKind::hello &&
        kind != SessionMessageKind::keyProof)
        return false;
    try {
        // Encoding happens inside the try, so a message that cannot be turned into text is
        // reported like a failed write and does not throw at the caller.
        const auto text = QString::fromStdString(message.toJson());
        if (_channel->socket->sendTextMessage(text) < 0 && !text.isEmpty())
            throw SocketError("The frame could not be written.");
        return true;
    } catch (const std::exception &error) {
        const std::string type = errorTypeName(error);
        qWarning().noquote() << QString::fromStdString("PeerLink send failed (" + type + ")");
        // Only the error's type and the message kind are reported, not the content of the message.
        _hooks.report(std::make_exception_ptr(StateError("Peer send failed (" + type + ")")), "peer-send",
                      Json{{"message", Json{{"kind", std::string(wireName(kind))}}}});
        return false;
    }
}

// ---- Inbound --------------------------------------------------------------------

void PeerLink::_onFrame(const ChannelPtr &channel, const QString &text)
{
    if (_closed || channel != _channel)
        return;
    // A list, or a page of one, is known by the head of its frame (the
    // envelope comes first) and read on the link's list thread, one after
    // the other; its turn on the queue waits for its reading. Its text is
    // copied out of the socket's string first, which the loop then frees at
    // once (see MappedText).
    if (text.size() >= kReadAsideFrom) {
        const auto envelope = peekSessionEnvelope(text.first(kEnvelopeHead).toStdString());
        if (envelope && envelope->kind == SessionMessageKind::manifest) {
            // Checked before the text is copied and a reading started, so a list of another
            // session or term costs only the look at its envelope.
            if (envelope->sessionUuid != _session.sessionUuid() || envelope->leaderTerm != _session.leaderTerm())
                return;
            // Shared with the reading job, so the mapping lasts until the reader is done, even if
            // the channel is gone by then.
            auto page = std::make_shared<const MappedText>(text);
            ManifestReading reading =
                QtConcurrent::run(&_listReader, [page] { return readManifestMessage(page->view()); });
            enqueueManifest(channel, SessionMessage(envelope->kind, envelope->sessionUuid, envelope->leaderTerm),
                            std::move(reading));
            return;
        }
    }
    const auto utf8 = text.toStdString();
    // A frame that does not parse, or belongs to another session or term, is dropped without a
    // reply.
    auto message = SessionMessage::parse(utf8);
    if (!message || message->sessionUuid() != _session.sessionUuid() || message->leaderTerm() != _session.leaderTerm())
        return;
    const auto kind = message->kind();
    if (kind == SessionMessageKind::manifest) {
        // A short list was parsed in full above, so it is queued with an empty reading.
        enqueueManifest(channel, std::move(*message), {});
        return;
    }
    // While a list is read and stored, what came after it waits; the host's
    // heartbeat is answered as it arrives all the same, so that neither side
    // takes the other for gone meanwhile. Its turn on the queue comes later.
    if (kind == SessionMessageKind::heartbeat && _listsTaken.use_count() > 1 &&
        _state == PeerConnectionState::connected)
        heartbeatHeard(message->data());
    const uint64_t generation = _generation;
    // Every queued message takes a number, so a gap between two waiting commits shows that
    // something else came between them: commits 5 and 6 are neighbours, while 6 and 8 are not.
    const uint64_t serial = ++_messageSerial;
    if (kind == SessionMessageKind::scanCommit || kind == SessionMessageKind::scanAck) {
        // The host has taken the scan in, whatever the answer turns out to be.
        if (const Json *scan = json::find(message->data(), "scan"); scan && scan->is_object())
            if (const Json *id = json::find(*scan, "client_scan_id"); id && id->is_string())
                replayAnswered(id->get<std::string>());
        // Commits and acknowledgements are kept in a list beside the queue; the queued job carries
        // only the serial up to which it was asked to work.
        _waitingCommits.push_back({serial, channel, generation, std::move(*message)});
        enqueueHandling([this, serial] { return _applyWaitingCommits(serial); });
        return;
    }
    enqueueHandling([this, channel, generation, message = std::move(*message)] {
        return _handleMessage(channel, generation, message);
    });
}

void PeerLink::enqueueManifest(const ChannelPtr &channel, SessionMessage message, ManifestReading reading)
{
    const uint64_t generation = _generation;
    // A list uses up a serial too, so commits on either side of it do not look adjacent.
    ++_messageSerial;
    // The copy of _listsTaken lives as long as this job, which is what the heartbeat check in
    // _onFrame counts.
    enqueueHandling([this, channel, generation, message = std::move(message), reading = std::move(reading),
                     taking = _listsTaken] { return _handleManifest(channel, generation, message, reading, taking); });
}

void PeerLink::enqueueHandling(std::function<QCoro::Task<void>()> handling)
{
    const auto alive = _liveness.watch();
    startDetached(_messageQueue.run([alive, handling = std::move(handling)]() -> QCoro::Task<void> {
                      // The job may get its turn after the link is destroyed, and the handler uses
                      // the link's members.
                      if (!alive.alive())
                          co_return;
                      try {
                          co_await handling();
                      } catch (const std::exception &error) {
                          // Caught here so that one bad message does not end the processing of
                          // those behind it. The link may be gone after the wait, so the report
                          // must not need it.
                          reportMessageFailure(error);
                      }
                  }),
                  "peer-message");
}

void PeerLink::reportMessageFailure(const std::exception &error)
{
    qWarning().noquote() << QString::fromStdString("PeerLink message failed (" + errorTypeName(error) + ")");
}

bool PeerLink::acceptsMessage(const ChannelPtr &channel, uint64_t generation, const SessionMessage &message) const
{
    using Kind = SessionMessageKind;
    // Tested when the message gets its turn, not when it arrived: a retarget or a new socket in
    // between makes it stale.
    if (_closed || _generation != generation || !_isCurrentMessage(channel, message))
        return false;
    const Kind kind = message.kind();
    // Before the link is connected only the handshake's own messages are let in; the rest are
    // dropped.
    return _state == PeerConnectionState::connected || kind == Kind::keyChallenge || kind == Kind::welcome ||
           kind == Kind::reject;
}

bool PeerLink::_isCurrentMessage(const ChannelPtr &channel, const SessionMessage &message) const
{
    // Session and term are compared again, although _onFrame did so, because both may change while
    // a message waits in the queue.
    return !_closed && channel && channel == _channel && message.sessionUuid() == _session.sessionUuid() &&
           message.leaderTerm() == _session.leaderTerm();
}

bool PeerLink::isCurrent(const ChannelPtr &channel, uint64_t generation) const
{
    return !_closed && _generation == generation && channel && channel == _channel;
}

QCoro::Task<void> PeerLink::_handleMessage(ChannelPtr channel, uint64_t generation, SessionMessage message)
{
    using Kind = SessionMessageKind;
    if (!acceptsMessage(channel, generation, message))
        co_return;
    switch (message.kind()) {
    case Kind::keyChallenge:
        _answerKeyChallenge(channel, message);
        break;
    case Kind::welcome:
        co_await _handleWelcome(channel, message);
        break;
    case Kind::reject:
        co_await _handleReject(channel, message);
        break;
    case Kind::heartbeat:
        co_await _handleHeartbeat(channel, message);
        break;
    case Kind::manifest: // see _onFrame
        break;
    case Kind::serverOutcomes:
        co_await handleServerOutcomes(channel, generation, message);
        break;
    case Kind::captureOperationRequest:
        // It waits for the backend, so the queue goes on beside it.
        startDetached(_handleCaptureOperationRequest(channel, message), "peer-capture-operation");
        break;
    case Kind::captureOperationResults:
        co_await _handleCaptureOperationResults(channel, message);
        break;
    // Kinds that have no business here are ignored, so a host may send one without breaking the
    // link.
    default:
        break;
    }
}

void PeerLink::_onSocketClosed(const ChannelPtr &channel)
{
    if (_closed || channel != _channel)
        return;
    // Ends a running attempt at once instead of letting it wait out its limit. In that case
    // _scheduleReconnect starts no timer, and runAttempt schedules the retry when it finishes.
    failHandshake(std::make_exception_ptr(StateError(closedDuringPairingText)));
    _scheduleReconnect();
}

void PeerLink::failHandshake(std::exception_ptr error)
{
    // A handshake that is already settled keeps its first result.
    if (_handshake && _handshake->isPending())
        _handshake->fail(std::move(error));
}

// ---- Reconnect, state and watchdog ------------------------------------------------

void PeerLink::_scheduleReconnect()
{
    if (_closed || _fatalError)
        return;
    // The state is reported even when no timer follows, so listeners learn of the loss while an
    // attempt or a retarget is still under way.
    _setState(PeerConnectionState::disconnected);
    if (_connecting || _pendingRetargets > 0 || (_reconnectTimer && _reconnectTimer->isActive()))
        return;
    ++_reconnectAttempt;
    // The wait grows by two seconds with each try: 2 s, 4 s, 6 s, 8 s, then 10 s from the fifth
    // on.
    const auto delay = std::clamp<std::chrono::milliseconds>(std::chrono::milliseconds(2000) * _reconnectAttempt,
                                                             std::chrono::milliseconds(1000),
                                                             std::chrono::milliseconds(10000));
    _reconnectTimer = _clock.createTimer();
    QObject::connect(_reconnectTimer.get(), &ClockTimer::timeout, this, [this] {
        if (_closed)
            return;
        // Deleted later: this runs inside the timer's own signal.
        if (_reconnectTimer)
            _reconnectTimer.release()->deleteLater();
        // The link is passed as a parameter because parameters are copied into the coroutine's
        // frame, while the captures of this temporary lambda would be gone after the first
        // suspension.
        startDetached(
            [](PeerLink *link) -> QCoro::Task<void> {
                try {
                    co_await link->connect();
                } catch (...) {
                    // A failed attempt schedules the next reconnect itself.
                }
            }(this),
            "peer-reconnect");
    });
    _reconnectTimer->start(delay, true);
}

void PeerLink::_setState(PeerConnectionState state)
{
    // There is no check for an unchanged state, so listeners may get the same one twice in a row,
    // as when a failed attempt is followed by _scheduleReconnect.
    _state = state;
    if (state == PeerConnectionState::disconnected || state == PeerConnectionState::masterLost) {
        // What came of a list in pages is the old socket's, and goes with it.
        dropListPages();
        // Taken out as a whole before any is completed, so a second disconnected state finds none
        // left and each waiter is queued once.
        const auto waiters = std::exchange(_scanWaiters, {});
        const auto alive = _liveness.watch();
        for (const auto &[clientScanId, waiter] : waiters) {
            // No answer will come over this socket any more, so each waiter is settled from what
            // the store holds for its scan.
            startDetached(_waiterQueue.run([this, alive, id = clientScanId, waiter]() -> QCoro::Task<void> {
                              if (alive.alive())
                                  co_await _completeWaiterFromStore(id, waiter);
                          }),
                          "peer-scan-waiter");
        }
        failPendingOperations();
    }
    if (_streamsOpen)
        Q_EMIT states(state);
}

void PeerLink::dropListPages()
{
    // The progress is reset to zero only if pages were actually held, so an ordinary disconnect
    // emits no progress.
    if (std::exchange(_listPages, std::nullopt) && _streamsOpen)
        Q_EMIT listProgress(0, 0);
}

void PeerLink::_armMasterWatchdog()
{
    _masterWatchdog = _clock.createTimer();
    QObject::connect(_masterWatchdog.get(), &ClockTimer::timeout, this, [this] { _onMasterTimeout(); });
    _masterWatchdog->start(heartbeatTimeout, true);
    // The due time is kept on the monotonic clock, so that _onMasterTimeout can tell how late the
    // timer fired.
    _masterWatchdogDue = _clock.monotonic() + std::chrono::microseconds(heartbeatTimeout);
    _masterWatchdogExtended = false;
}

void PeerLink::_onMasterTimeout()
{
    // Fired late, the loop was held up (busy, or starved of the processor)
    // and has not read what the host sent meanwhile: it gets as long again.
    const auto late = std::chrono::ceil<std::chrono::milliseconds>(_clock.monotonic() - _masterWatchdogDue);
    // Firing 1.2 s late gives the host 1200 ms more, and rounding up makes even a fraction of a
    // millisecond count. This happens once per arming, so a loop that is always late cannot put
    // off the verdict forever.
    if (late.count() > 0 && !_masterWatchdogExtended) {
        _masterWatchdogExtended = true;
        _masterWatchdog->start(late, true);
        return;
    }
    qWarning().noquote() << "PeerLink: master heartbeat timed out";
    _hooks.breadcrumb("peer.heartbeat_timed_out");
    // Scan waiters and pending operations are settled through the state change. This method
    // neither closes the socket nor schedules a reconnect.
    _setState(PeerConnectionState::masterLost);
}

} // namespace kr
