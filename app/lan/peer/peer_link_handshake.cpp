// The peer's half of joining: its LAN identity, the certificates whose
// commits it accepts, the hello, the key proof and the welcome or reject.

#include "lan/peer/peer_link.h"

#include "core/admission_time_contract.h"
#include "core/errors.h"

#include <QDebug>

namespace kr {
namespace {

constexpr const char *repairText = "Update and re-pair this session. Pending scans are retained.";
constexpr const char *incompleteHandshakeText = "The host did not complete the secure pairing handshake.";

// A matching row whose fingerprint is missing or not a string does not end the search, so a later
// row for the same device can still supply one. No usable row gives nullopt, which lets
// _ensureIdentity fall back to the roster.
std::optional<std::string> fingerprintOfDevice(const std::vector<Json> &rows, const std::string &deviceId)
{
    for (const auto &row : rows) {
        const Json *device = json::find(row, "device_id");
        if (!device || !device->is_string() || device->get_ref<const std::string &>() != deviceId)
            continue;
        const Json *fingerprint = json::find(row, "certificate_fingerprint");
        if (fingerprint && fingerprint->is_string())
            return fingerprint->get<std::string>();
    }
    return std::nullopt;
}

// Takes a null pointer so the result of json::find can be passed straight in; an absent or
// non-numeric field is simply false. The comparison is made as double, so 2 and 2.0 are equal
// while the string "2" never matches.
bool isNumber(const Json *value, double expected)
{
    return value && value->is_number() && value->get<double>() == expected;
}

} // namespace

// Failure is reported by throwing. _identity is assigned only as the last step, so a throw or a
// link that ended during a wait leaves the earlier value untouched.
QCoro::Task<void> PeerLink::_ensureIdentity()
{
    const auto alive = _liveness.watch();
    // A local copy, because _session can be replaced by _handleWelcome while this coroutine is
    // suspended; all the checks below must judge one and the same session.
    const ScannerSession session = _session;
    // A missing host fingerprint or master id is turned into an empty string, so absent and empty
    // values take the same path. This runs before the store is read.
    if (session.pairingProtocolVersion() != protocolVersion ||
        !isCertificateFingerprint(session.hostCertificateFingerprint().value_or("")) ||
        session.masterDeviceId().value_or("").empty())
        throw FormatError(repairText);

    const auto roster = co_await _database.loadRoster(session.sessionUuid());
    alive.ensureAlive();
    const auto trusted = co_await _database.loadTrustedDevices(session.sessionUuid());
    alive.ensureAlive();
    // The trusted device rows take precedence; the roster is consulted only when they hold no
    // fingerprint for this device.
    std::optional<std::string> expected = fingerprintOfDevice(trusted, _device.deviceId());
    if (!expected) {
        for (const auto &entry : roster) {
            if (entry.deviceId() == _device.deviceId()) {
                expected = entry.certificateFingerprint();
                break;
            }
        }
    }

    // A first join has a join token but no session secret yet. Then no fingerprint is demanded of
    // the identity store and a differing one is accepted. Once _handleWelcome has stored a secret,
    // a token that is still present no longer counts: token and secret both set gives false, and
    // the loaded identity must match the expected fingerprint.
    const bool firstJoin = session.joinToken() && !session.sessionSecret();
    auto identity = co_await _identityStore.load(_device.deviceId(), firstJoin ? std::nullopt : expected);
    alive.ensureAlive();
    if (!firstJoin && expected && identity.fingerprint() != *expected)
        throw lanIdentityUnavailable();
    _identity = std::move(identity);
}

// Only adds to the in-memory sets, so it can run repeatedly: _sendHello calls it before checking
// commits and _handleWelcome again after saving what the host sent. A device may hold several
// fingerprints at once.
QCoro::Task<void> PeerLink::_loadTrustedCommitCertificates()
{
    const auto alive = _liveness.watch();
    const auto rows = co_await _database.loadTrustedCommitCertificates(_session.sessionUuid());
    alive.ensureAlive();
    for (const auto &row : rows) {
        const Json *device = json::find(row, "device_id");
        const Json *fingerprint = json::find(row, "certificate_fingerprint");
        if (device && device->is_string() && fingerprint && fingerprint->is_string())
            _trustedCommitCertificates[device->get<std::string>()].insert(fingerprint->get<std::string>());
    }
    // This station's own certificate and the host's pinned one are added from memory, so they
    // count even when the store has no row for them.
    if (_identity)
        _trustedCommitCertificates[_device.deviceId()].insert(_identity->fingerprint());
    if (_session.masterDeviceId() && _session.hostCertificateFingerprint())
        _trustedCommitCertificates[*_session.masterDeviceId()].insert(*_session.hostCertificateFingerprint());
}

RosterEntry PeerLink::_selfRosterEntry(int64_t lastLogIndex) const
{
    RosterEntry::Fields f;
    f.sessionUuid = _session.sessionUuid();
    f.eventUuid = _session.eventUuid();
    f.deviceId = _device.deviceId();
    f.deviceName = _device.deviceName();
    f.platform = _device.platform();
    f.hostCapable = _device.hostCapable();
    f.role = SessionRole::peer;
    f.leaderTerm = _session.leaderTerm();
    f.lastSeenAt = _clock.now();
    f.lastLogIndex = lastLogIndex;
    f.participantLabel = _session.participantLabel();
    f.scannerUserId = _operatorUserId;
    if (_identity)
        f.certificateFingerprint = _identity->fingerprint();
    return RosterEntry(std::move(f));
}

// Coverage is built before the hello because the hello states it. After each wait the link must
// still exist and the channel must still be the current one of this generation; otherwise the
// coroutine ends quietly and sends nothing.
QCoro::Task<void> PeerLink::_sendHello(uint64_t generation, ChannelPtr channel)
{
    const auto alive = _liveness.watch();
    co_await _loadTrustedCommitCertificates();
    if (!alive.alive() || !isCurrent(channel, generation))
        co_return;

    // Commits checked when they were stored count while their signer is
    // trusted; the others are checked again.
    const auto runs = co_await _database.loadCommitRuns(_session.sessionUuid());
    if (!alive.alive() || !isCurrent(channel, generation))
        co_return;
    coverCheckedRuns(_coverage, runs, _trustedCommitCertificates);
    const auto unchecked = co_await _database.loadUncheckedCommits(_session.sessionUuid());
    if (!alive.alive() || !isCurrent(channel, generation))
        co_return;
    for (const auto &commit : unchecked) {
        // A stored commit whose proof no longer holds counts as missing.
        const Json *device = json::find(commit, "commit_device_id");
        if (device && device->is_string() && device->get_ref<const std::string &>() == "legacy")
            _coverage.add(commit);
        else if (verifyHostCommitProof(commit, _session.eventUuid(), _session.sessionUuid(), _trustedCommitCertificates))
            _coverage.add(commit);
    }

    // The log index is read after the loop above, so the roster entry reflects every commit just
    // added to the coverage.
    Json data = helloData(_selfRosterEntry(_coverage.logIndex()), _identity ? _identity->certificatePem() : std::string(),
                          _identity ? _identity->fingerprint() : std::string(), _coverage);
    // Kept because _answerKeyChallenge signs over this same data; it also refuses to answer while
    // _helloData is empty. The copy has to be taken before data is moved into send.
    _helloData = data;
    send(SessionMessageKind::hello, std::move(data));
}

void PeerLink::_answerKeyChallenge(const ChannelPtr &channel, const SessionMessage &message)
{
    // Out-of-turn challenges are dropped without an error: one after the proof has gone out, one
    // before the hello, or one from a channel that has been replaced.
    if (_keyProofSent || _helloData.empty() || !_identity || channel != _channel)
        return;
    const Json &data = message.data();
    const Json *nonce = json::find(data, "nonce");
    const Json *hostDevice = json::find(data, "host_device_id");
    const Json *expiresAt = json::find(data, "expires_at");
    // The challenge must name the host this session was paired with and the same protocol version.
    // Anything else is ignored, leaving the link's state unchanged.
    if (!nonce || !nonce->is_string() || !hostDevice || !hostDevice->is_string() || !_session.masterDeviceId() ||
        hostDevice->get_ref<const std::string &>() != *_session.masterDeviceId() ||
        !isNumber(json::find(data, "protocol_version"), protocolVersion) || !expiresAt || !expiresAt->is_string())
        return;
    const auto expiry = Timestamp::tryParse(expiresAt->get_ref<const std::string &>());
    if (!expiry)
        return;
    // A challenge lives its fixed time on the host's clock and is answered
    // as it arrives: its expiry tells the host's clock, not whether it is
    // still good. Against this station's own clock it would turn away every
    // station a little ahead of its host. Clocks further apart than
    // admissions bear are refused, naming the clock.
    const auto offset = std::chrono::microseconds(_clock.now().microsUntil(*expiry)) -
                        std::chrono::microseconds(kKeyChallengeLifetime);
    // The offset is the time left until expiry minus the fixed lifetime. An expiry that lies the
    // lifetime plus 3 s ahead gives +3 s: the host's clock is ahead. With equal clocks, 0.2 s of
    // transit gives -0.2 s. An offset of exactly maxClockLead either way is still accepted.
    if (offset > maxClockLead || offset < -maxClockLead) {
        qWarning().noquote() << "PeerLink: the host's clock is" << (offset.count() / 1000000) << "s off this station's";
        _fatalError = std::make_exception_ptr(ClockSkewError(clockSkewText));
        failHandshake(_fatalError);
        return;
    }
    _hostClockOffset = offset;

    // The signed payload is the hello as sent plus the host's nonce, which ties the proof to this
    // one challenge as well as to the device, host, term and session passed below.
    Json payload = _helloData;
    payload["nonce"] = *nonce;
    const std::string proof = _identity->sign(keyProofPayload(
        _device.deviceId(), _identity->fingerprint(), payload, *_session.masterDeviceId(), _session.leaderTerm(),
        nonce->get<std::string>(), _session.sessionUuid()));
    // Set only once signing has succeeded. _handleWelcome refuses a welcome while this is false.
    _keyProofSent = true;
    send(SessionMessageKind::keyProof, keyProofData(nonce->get<std::string>(), proof));
}

QCoro::Task<void> PeerLink::_handleWelcome(ChannelPtr channel, SessionMessage message)
{
    const auto alive = _liveness.watch();
    const Json data = message.data();
    // Cleared first so that nothing announced in an earlier welcome survives into this one.
    _hostCapabilities.clear();
    if (const Json *list = json::find(data, "capabilities"); list && list->is_array()) {
        for (const auto &item : *list) {
            if (item.is_string())
                _hostCapabilities.insert(item.get<std::string>());
        }
    }
    // Checked before anything from the welcome is saved, so a host lacking this capability leaves
    // the stored session as it was.
    if (!_hostCapabilities.contains("admission-time-v1")) {
        co_await rejectLocally(channel, message, SessionRejectReason::admissionTimeUpdateRequired);
        co_return;
    }

    const Json *master = json::find(data, "master_device_id");
    // A missing or non-string id becomes nullopt, which the comparison below refuses whenever the
    // session names a master.
    _masterDeviceId = master && master->is_string() ? std::optional(master->get<std::string>()) : std::nullopt;
    const Json *secret = json::find(data, "session_secret");
    const Json *version = json::find(data, "protocol_version");
    // A welcome without a version is judged by the version stored in the session; one that is
    // present but wrong or not a number is refused.
    const bool versionOk = version ? isNumber(version, protocolVersion) : _session.pairingProtocolVersion() == protocolVersion;
    if (!_keyProofSent || !versionOk || _masterDeviceId != _session.masterDeviceId() || !secret || !secret->is_string() ||
        secret->get_ref<const std::string &>().empty()) {
        const auto failure = std::make_exception_ptr(FormatError(incompleteHandshakeText));
        _fatalError = failure;
        failHandshake(failure);
        co_await _teardownSocket();
        co_return;
    }

    // From here the session holds a secret, so a later _ensureIdentity no longer treats it as a
    // first join and insists on the expected fingerprint.
    ScannerSession::Changes changes;
    changes.masterDeviceId = _masterDeviceId;
    changes.pairingProtocolVersion = protocolVersion;
    changes.sessionSecret = secret->get<std::string>();
    _session = _session.copyWith(changes);
    co_await _database.saveScannerSession(_session);
    if (!alive.alive() || !_isCurrentMessage(channel, message))
        co_return;

    // Both lists are optional: when absent or not an array, the save is skipped and the welcome
    // carries on.
    if (const Json *devices = json::find(data, "trusted_devices"); devices && devices->is_array()) {
        co_await _database.saveTrustedDevices(_session.sessionUuid(), *devices);
        if (!alive.alive() || !_isCurrentMessage(channel, message))
            co_return;
    }
    if (const Json *certificates = json::find(data, "trusted_commit_certificates"); certificates && certificates->is_array()) {
        co_await _database.saveTrustedCommitCertificates(_session.sessionUuid(), *certificates);
        if (!alive.alive() || !_isCurrentMessage(channel, message))
            co_return;
    }

    // The state turns connected before catching up, while the handshake is completed only near the
    // end, so the two must not be taken for the same moment.
    _setState(PeerConnectionState::connected);
    // Brings the certificates just saved into the in-memory sets before catching up begins.
    co_await _loadTrustedCommitCertificates();
    if (!alive.alive() || !_isCurrentMessage(channel, message))
        co_return;

    // Catching up may fail on the store; that is reported and the welcome
    // still completes: a link that never finishes its handshake reconnects
    // forever (and may elect a standby), while each heartbeat catches up again.
    std::exception_ptr catchUpFailure;
    // Scans are replayed only after catching up returned without throwing and the message is still
    // current.
    try {
        co_await catchUpHost(channel, message);
        if (alive.alive() && _isCurrentMessage(channel, message))
            co_await _replayProvisionalScans(channel);
    } catch (...) {
        // Held rather than reported at once, so that a failure belonging to a replaced channel is
        // dropped by the check that follows.
        catchUpFailure = std::current_exception();
    }
    if (!alive.alive() || !_isCurrentMessage(channel, message))
        co_return;
    if (catchUpFailure) {
        qWarning().noquote() << QString::fromStdString("PeerLink message failed (" + errorTypeName(catchUpFailure) + ")");
        _hooks.report(catchUpFailure, "peer-welcome-catch-up");
    }

    // The handshake may be absent or already settled by the time the waits above are over, so only
    // a pending one is completed.
    if (_handshake && _handshake->isPending())
        _handshake->complete({});
    _armMasterWatchdog();
}

QCoro::Task<void> PeerLink::_handleReject(ChannelPtr channel, SessionMessage message)
{
    const Json *required = json::find(message.data(), "required_capability");
    const Json *reason = json::find(message.data(), "reason");
    // A required_capability naming admission time wins over whatever reason says. Otherwise the
    // reason is parsed, with a null Json standing for an absent one.
    const SessionRejectReason parsed =
        required && required->is_string() && required->get_ref<const std::string &>() == "admission-time-v1"
            ? SessionRejectReason::admissionTimeUpdateRequired
            : parseSessionRejectReason(reason ? *reason : Json());
    co_await rejectLocally(std::move(channel), std::move(message), parsed);
}

// Shared by a reject from the host and by a welcome this station refuses. The parameters are taken
// by value so they outlive the caller's expressions across the suspension.
QCoro::Task<void> PeerLink::rejectLocally(ChannelPtr channel, SessionMessage message, SessionRejectReason reason)
{
    // A reject that belongs to a replaced channel must not fail the handshake of the current one.
    if (!_isCurrentMessage(channel, message))
        co_return;
    const auto alive = _liveness.watch();
    qWarning().noquote() << "PeerLink rejected:" << QString::fromUtf8(wireName(reason));
    // The reason and the error are recorded before the socket teardown, which may suspend and let
    // other code look at them.
    _rejectReason = reason;
    _fatalError = std::make_exception_ptr(FormatError(rejectSentence(reason)));
    failHandshake(std::make_exception_ptr(FormatError(rejectSentence(reason))));
    co_await _teardownSocket();
    // The link may have ended during the teardown, so members are touched again only after this
    // check.
    if (alive.alive())
        _setState(PeerConnectionState::disconnected);
}

} // namespace kr
