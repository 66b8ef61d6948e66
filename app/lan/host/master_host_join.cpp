// The host's message routing and the join handshake: hello, key challenge,
// key proof, pinning, capacity, admission and welcome.

#include "lan/host/master_host.h"
#include "lan/host/master_host_peer.h"

#include "core/errors.h"
#include "data/local_database.h"
#include "lan/session_proofs.h"
#include "lan/session_protocol.h"
#include "lan/session_transport.h"

namespace kr {
namespace {

// Anything but an array counts as not holding the item, so a caller can pass the null that stands
// in for a missing field. Entries that are not strings are skipped.
bool hasStringItem(const Json &list, std::string_view item)
{
    if (!list.is_array())
        return false;
    for (const auto &value : list) {
        if (value.is_string() && value.get_ref<const std::string &>() == item)
            return true;
    }
    return false;
}

} // namespace

// Routes one frame. Frames that don't parse, or that carry another session or leader term, are
// dropped without closing the connection, so late traffic from an earlier term changes nothing
// here. The peer and the text are taken by value because a coroutine can outlive its caller's
// arguments.
QCoro::Task<void> SessionHost::handleFrame(Peer peer, std::string text)
{
    if (peer->removed)
        co_return;
    const auto message = SessionMessage::parse(text);
    if (!message)
        co_return;
    if (message->sessionUuid() != _session.sessionUuid() || message->leaderTerm() != _session.leaderTerm())
        co_return;
    const auto kind = message->kind();
    // Until a peer is registered, only the two handshake messages get past this point, so the
    // handlers below can count on an admitted station.
    if (kind != SessionMessageKind::hello && kind != SessionMessageKind::keyProof && !isRegistered(peer))
        co_return;
    const Json &data = message->data();
    switch (kind) {
    case SessionMessageKind::hello:
        co_await handleHello(peer, data);
        break;
    case SessionMessageKind::keyProof:
        // A registered peer already has its device id, so handleKeyProof ends the connection of a
        // station that sends a second proof.
        if (isRegistered(peer)) {
            co_await handleKeyProof(peer, data);
        } else {
            // The admission joins the line of every peer's messages.
            const auto alive = _liveness.watch();
            // The lambda runs only when its turn in the chain comes, by which time the host may be
            // gone, hence the check first. It is a plain function returning handleKeyProof's task,
            // so its captures need not outlive the call.
            co_await _messageChain.run([this, alive, peer, data]() -> QCoro::Task<void> {
                alive.ensureAlive();
                return handleKeyProof(peer, data);
            });
        }
        break;
    case SessionMessageKind::scan:
        co_await handlePeerScan(peer, data);
        break;
    case SessionMessageKind::replicateAck:
        handleReplicateAck(peer, data);
        break;
    case SessionMessageKind::commitReplay:
        co_await handleCommitReplay(data);
        break;
    case SessionMessageKind::heartbeat:
        handlePeerHeartbeat(peer, data);
        break;
    case SessionMessageKind::replayRequest: {
        std::optional<Json> ranges;
        if (const auto found = data.find("ranges"); found != data.end() && !found->is_null()) {
            if (!found->is_object())
                throw TypeError("A replay request's ranges must be an object.");
            ranges = *found;
        }
        // There is one slot per peer: a newer request replaces one that has not started yet, so a
        // burst of requests ends in one replay of the latest ranges.
        peer->waitingReplay = std::move(ranges);
        serveDueReplay(peer);
        break;
    }
    case SessionMessageKind::manifestRelay:
        co_await handleManifestRelay(peer, data);
        break;
    case SessionMessageKind::manifestRequest:
        sendList(peer, true);
        break;
    case SessionMessageKind::serverOutcomes:
        co_await handleRelayedOutcomes(data);
        break;
    case SessionMessageKind::captureOperationRequest: {
        // Beside the chain: the operation may wait for another peer's answer,
        // which arrives on this very chain.
        keepRunning(handleCaptureOperationRequest(peer, data));
        break;
    }
    case SessionMessageKind::captureOperationResults:
        co_await handleCaptureOperationResultsMessage(peer, data);
        break;
    case SessionMessageKind::bye:
        // It left the session: it elects no standby, and what waited for
        // its answer is committed.
        _lease.left(peer->deviceId);
        removePeer(peer);
        scheduleReconcile();
        break;
    // These kinds are ignored when a peer sends them. Naming them in place of a default lets a
    // compiler's switch warnings point out a kind added later.
    case SessionMessageKind::keyChallenge:
    case SessionMessageKind::welcome:
    case SessionMessageKind::reject:
    case SessionMessageKind::manifest:
    case SessionMessageKind::scanCommit:
    case SessionMessageKind::scanAck:
        break;
    }
}

// Keeps a handle to a task nobody awaits until it is done. A task that finished at once is not
// stored, and finished ones are cleared out only when another is added.
void SessionHost::keepRunning(QCoro::Task<void> task)
{
    SharedTask<void> running(std::move(task));
    if (!running.isDone()) {
        std::erase_if(_peerOperations, [](const SharedTask<void> &task) { return task.isDone(); });
        _peerOperations.push_back(running);
    }
}

// Starts the waiting replay if none is running and the last one started at least
// replayRequestInterval ago; otherwise the request stays in its slot. It is called when a request
// arrives, when the timer fires and when a replay ends, so a waiting request is picked up again
// without the peer asking twice.
void SessionHost::serveDueReplay(const Peer &peer)
{
    if (peer->removed || peer->replaying || !peer->waitingReplay)
        return;
    const auto now = clock().monotonic();
    if (peer->replayStartedAt && now < *peer->replayStartedAt + replayRequestInterval) {
        if (!peer->replayTimer) {
            peer->replayTimer = clock().createTimer();
            // The peer owns this timer, so a strong reference in its callback would keep the peer
            // alive in a cycle.
            const std::weak_ptr<PeerConnection> weak = peer;
            connect(peer->replayTimer.get(), &ClockTimer::timeout, this, [this, weak] {
                if (const auto peer = weak.lock())
                    serveDueReplay(peer);
            });
        }
        if (!peer->replayTimer->isActive()) {
            // With an interval of 5 s, for example, a replay started at 100 s and a request at 102
            // s give a wait of 3 s. The wait is rounded up to whole milliseconds, since a timer
            // firing early would find the request not yet due.
            const auto wait = *peer->replayStartedAt + replayRequestInterval - now;
            peer->replayTimer->start(std::chrono::ceil<std::chrono::milliseconds>(wait), true);
        }
        return;
    }
    // The flag, the start time and the emptied slot must be in place before the task starts: it
    // can finish within the call and come back into serveDueReplay, which would otherwise serve
    // the same request again.
    peer->replaying = true;
    peer->replayStartedAt = now;
    auto ranges = std::move(*peer->waitingReplay);
    peer->waitingReplay.reset();
    // Beside the chain.
    keepRunning(serveReplayRequest(peer, std::move(ranges)));
}

// Runs one replay and then releases the peer for the next. The caller must have set the replaying
// flag. A failure is held until the flag is cleared, because a flag left set would block every
// later replay to this peer, and is then thrown on.
QCoro::Task<void> SessionHost::serveReplayRequest(Peer peer, std::optional<Json> ranges,
                                                  std::map<std::string, int64_t> vector)
{
    const auto alive = _liveness.watch();
    std::exception_ptr failure;
    try {
        co_await handleReplayRequest(peer, std::move(ranges), std::move(vector));
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.alive()) {
        peer->replaying = false;
        serveDueReplay(peer);
    }
    if (failure)
        std::rethrow_exception(failure);
}

// A missing or empty policy requires nothing. A policy without a mode, or with any mode other than
// "off", requires guest capture.
bool SessionHost::hostRequiresGuestCapture() const
{
    const Json &policy = _manifest.capturePolicy();
    if (!policy.is_object() || policy.empty())
        return false;
    const auto mode = policy.find("mode");
    return mode == policy.end() || *mode != Json("off");
}

// Gives the same reason as rejectForCaptureUpdate, but also names the capability that the station
// lacks.
void SessionHost::rejectForAdmissionTime(const Peer &peer)
{
    send(peer, SessionMessageKind::reject,
         rejectData(SessionRejectReason::captureUpdateRequired, std::string(kAdmissionTimeCapability)));
    removePeer(peer);
}

void SessionHost::rejectForCaptureUpdate(const Peer &peer)
{
    send(peer, SessionMessageKind::reject, rejectData(SessionRejectReason::captureUpdateRequired));
    removePeer(peer);
}

// Checks the station's claims and answers with a key challenge. Nothing is registered yet: the
// device id stays unset on the peer until admitPeer. A full session or a missing capability is
// answered with a reject message, while a malformed hello just ends the connection.
QCoro::Task<void> SessionHost::handleHello(Peer peer, Json data)
{
    const auto deviceId = data.find("device_id");
    if (!peer->deviceId.empty() || deviceId == data.end() || !deviceId->is_string() ||
        deviceId->get_ref<const std::string &>().empty() ||
        deviceId->get_ref<const std::string &>().size() > RosterEntry::maxTextBytes ||
        *deviceId == Json(_device.deviceId())) {
        removePeer(peer, 1008);
        co_return;
    }
    const std::string id = deviceId->get<std::string>();
    // The host takes one of the places. With a limit of 8, seven peers fill the session; a station
    // already among them still passes, because its new connection replaces the old one.
    if (int(_peers.size()) >= maxDevices - 1 && !_peers.contains(id)) {
        send(peer, SessionMessageKind::reject, rejectData(SessionRejectReason::sessionFull));
        removePeer(peer, 1008);
        co_return;
    }
    const Json capabilities = data.value("capabilities", Json());
    if (!hasStringItem(capabilities, kAdmissionTimeCapability)) {
        rejectForAdmissionTime(peer);
        co_return;
    }
    if (hostRequiresGuestCapture() && !hasStringItem(capabilities, kGuestCaptureCapability)) {
        rejectForCaptureUpdate(peer);
        co_return;
    }
    const auto version = data.find("protocol_version");
    // A second hello while a challenge is open also ends the connection, so a peer cannot swap its
    // claims or draw a fresh challenge.
    if (version == data.end() || !json::sameValue(*version, Json(protocolVersion)) ||
        !isCertificateFingerprint(data.value("certificate_fingerprint", Json())) || peer->challenge) {
        removePeer(peer, 1008);
        co_return;
    }
    // Kept because the proof is verified against this hello, and admitPeer later reads the
    // station's details from it.
    peer->hello = data;
    peer->challenge =
        std::make_shared<LanProofChallenge>(_session.sessionUuid(), _device.deviceId(), _session.leaderTerm(), clock());
    send(peer, SessionMessageKind::keyChallenge, peer->challenge->toJson());
}

QCoro::Task<void> SessionHost::handleKeyProof(Peer peer, Json data)
{
    // The peer may have been removed while this call waited its turn in the chain.
    if (peer->removed)
        co_return;
    if (!peer->hello || !peer->challenge || !peer->deviceId.empty()) {
        removePeer(peer, 1008);
        co_return;
    }
    // Only these two fields may come with the proof. The merge below overwrites equal keys, so any
    // other field could replace what the hello stated, such as the device id.
    for (const auto &[key, value] : data.items()) {
        if (key != "nonce" && key != "key_proof") {
            removePeer(peer, 1008);
            co_return;
        }
    }
    Json merged = *peer->hello;
    for (const auto &[key, value] : data.items())
        merged[key] = value;
    if (!verifyKeyProof(*peer->challenge, merged, clock())) {
        removePeer(peer, 1008);
        co_return;
    }
    const std::string deviceId = peer->hello->value("device_id", std::string());
    const auto pinned = _trustedDevicePins.find(deviceId);
    // A station with a pin must show the pinned certificate unless it joined with a token;
    // admitPeer then pins the new one. A station without a pin passes.
    if (!peer->joinedWithToken && pinned != _trustedDevicePins.end() &&
        peer->hello->value("certificate_fingerprint", Json()) != Json(pinned->second)) {
        removePeer(peer, 1008);
        co_return;
    }
    // Checked again because other stations may have been admitted since this one's hello.
    if (int(_peers.size()) >= maxDevices - 1 && !_peers.contains(deviceId)) {
        removePeer(peer, 1008);
        co_return;
    }
    peer->registrationTimer.reset();
    try {
        co_await admitPeer(peer, *peer->hello);
    } catch (...) {
        // A connection the handshake could not admit has no timer left to end it.
        if (!isRegistered(peer))
            removePeer(peer, 1008);
        throw;
    }
}

// Registers a proven peer, saves it and sends the welcome. Everything up to the database save runs
// without suspending, so no other code sees a half-registered peer.
QCoro::Task<void> SessionHost::admitPeer(Peer peer, Json hello)
{
    const auto alive = _liveness.watch();
    const auto entry = RosterEntry::fromJson(hello, _session.eventUuid(), _session.sessionUuid(), clock())
                           .markSeen(clock().now(), {.currentIp = peer->remoteAddress, .role = SessionRole::peer});
    // From here on both handshake handlers refuse further messages from this peer, as they require
    // an empty device id.
    peer->deviceId = entry.deviceId();
    if (const auto version = hello.find("protocol_version"); version != hello.end() && version->is_number())
        peer->protocolVersion = int(json::asTruncatedInt(*version));
    peer->capabilities.clear();
    if (const auto capabilities = hello.find("capabilities"); capabilities != hello.end() && capabilities->is_array()) {
        for (const auto &item : *capabilities) {
            if (item.is_string())
                peer->capabilities.insert(item.get<std::string>());
        }
    }
    if (!peer->capabilities.contains(std::string(kAdmissionTimeCapability))) {
        rejectForAdmissionTime(peer);
        co_return;
    }
    // The policy is read afresh, so one that changed after the hello still applies.
    if (hostRequiresGuestCapture() && !peer->capabilities.contains(std::string(kGuestCaptureCapability))) {
        rejectForCaptureUpdate(peer);
        co_return;
    }

    peer->rosterEntry = entry;
    peer->lastHeard = clock().monotonic();
    // From here it sends at a station's rate, not a handshake's.
    peer->frameAllowance = frameBurst;
    peer->allowanceAt = peer->lastHeard;
    const auto earlier = _peers.find(peer->deviceId);
    if (earlier != _peers.end() && earlier->second != peer) {
        // Replaced by this newer connection of the same station.
        const Peer old = earlier->second;
        // Makes handleFrame drop whatever the old connection still has queued, so it cannot act
        // under the id that now belongs to the new one.
        old->removed = true;
        old->registrationTimer.reset();
        old->replayTimer.reset();
        std::erase(_connections, old);
        old->retire(1001);
    }
    _peers[peer->deviceId] = peer;
    // Its hello came on this connection: it heard this host no earlier.
    _lease.admitted(peer->deviceId, entry.hostCapable(), peer->connectedAt);
    if (peer->remoteAddress)
        _knownAddresses.insert(*peer->remoteAddress);
    updatePreferredAddresses();

    co_await _database.saveRosterEntry(entry);
    if (!alive.alive())
        co_return;
    _hadPeers = true;
    if (entry.certificateFingerprint()) {
        _trustedDevicePins[peer->deviceId] = *entry.certificateFingerprint();
        trustCommitCertificate(peer->deviceId, *entry.certificateFingerprint());
    }

    WelcomeFields welcome;
    // The host counts too: three peers make four devices.
    welcome.deviceCount = int64_t(_peers.size()) + 1;
    welcome.masterSeq = _masterSeq;
    welcome.masterDeviceId = _device.deviceId();
    welcome.sessionSecret = _session.sessionSecret().value_or("");
    // This peer's own pin was set just above, so the list it receives includes itself.
    for (const auto &[deviceId, fingerprint] : _trustedDevicePins)
        welcome.trustedDevices.push_back({deviceId, fingerprint});
    for (const auto &[deviceId, fingerprints] : _trustedCommitCertificates) {
        for (const auto &fingerprint : fingerprints)
            welcome.trustedCommitCertificates.push_back({deviceId, fingerprint});
    }
    send(peer, SessionMessageKind::welcome, welcomeData(welcome, _coverage));
    // The list follows the welcome, written a page at a time.
    sendList(peer, false);
    // The log goes beside the line of every peer's messages: a whole shift's
    // would hold every other door's scans for as long as it takes to send.
    // The peer's own requests for commits wait for it.
    peer->replaying = true;
    keepRunning(finishWelcome(peer, parseCommitVector(hello.value("commit_vector", Json()))));
}

// Second half of the welcome, run beside the chain: first the log, from the commit vector in the
// hello, then the stored capture results, then a heartbeat. Each wait is followed by a check that
// the host still exists.
QCoro::Task<void> SessionHost::finishWelcome(Peer peer, std::map<std::string, int64_t> vector)
{
    const auto alive = _liveness.watch();
    co_await serveReplayRequest(peer, std::nullopt, std::move(vector));
    if (!alive.alive())
        co_return;
    // During a long log the server may have stopped, or the peer may have left or been replaced by
    // a newer connection.
    if (!_server || !isRegistered(peer) || !peer->isOpen())
        co_return;
    peer->welcomed = true;
    replayTo(peer);
    co_await sendStoredCaptureResults(peer);
    if (!alive.alive())
        co_return;
    if (peer->protocolVersion == protocolVersion) {
        // Comes last, so a join that breaks off earlier does not change the token here.
        co_await rotateJoinToken();
        if (!alive.alive())
            co_return;
    }
    sendHeartbeat();
}

} // namespace kr
