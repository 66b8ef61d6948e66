// Keeping the peer's copy of the commit log in step with the host: committed
// scans applied in order, heartbeats answered, gaps asked for, commits the
// host lacks sent back, and this station's own scans submitted and replayed.

#include "features/networking/peer_link.h"

#include "core/errors.h"

namespace kr {
namespace {

constexpr const char *provisionalText = "Provisionally admitted. Waiting for host confirmation.";

// Points into `data`, so the result is valid only as long as `data` lives unchanged. A value of
// another type counts as missing.
const Json *objectAt(const Json &data, std::string_view key)
{
    const Json *value = json::find(data, key);
    return value && value->is_object() ? value : nullptr;
}

std::optional<std::string> stringAt(const Json &data, std::string_view key)
{
    const Json *value = json::find(data, key);
    return value && value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt;
}

// Returns a copy, with null for a missing key, so callers can pass an absent field on without
// testing for it.
Json valueOrNull(const Json &data, std::string_view key)
{
    const Json *value = json::find(data, key);
    return value ? *value : Json(nullptr);
}

// The row a receiving station stores for a commit: decided by the host, not
// yet seen by the backend.
Json hostCommitRow(const Json &commit)
{
    // Starts from everything the host sent and then overwrites the columns that describe this
    // station's own dealings with the backend. Otherwise the host's upload state would be stored
    // as if it were this station's.
    Json row = commit;
    row["authority"] = "hostCommit";
    const auto kind = stringAt(commit, "record_kind");
    const auto status = stringAt(commit, "status");
    // Only an admission with one of these outcomes still has something to tell the backend. An
    // accepted `admissionCommand` becomes `pendingBackend`, while a record of another kind, or an
    // admission with another status, stays `localOnly`.
    const bool pendingBackend = kind == "admissionCommand" &&
                                (status == "accepted" || status == "provisional" || status == "alreadyCheckedIn" ||
                                 status == "syncConflict");
    row["sync_status"] = pendingBackend ? "pendingBackend" : "localOnly";
    for (const char *key : {"server_status", "uploaded_at", "server_receipt_json", "server_receipt_uuid",
                            "last_upload_attempt_at"})
        row[key] = nullptr;
    row["upload_attempt_count"] = 0;
    return row;
}

bool isAdmission(const ScanResultCardModel &card)
{
    // The record kind decides when there is one. The status is consulted only for cards that carry
    // no kind.
    if (card.recordKind())
        return *card.recordKind() == ScanRecordKind::admissionCommand;
    return card.status() == ScanStatus::accepted || card.status() == ScanStatus::provisional;
}

// A missing value on either side counts as different, so two absent ids do not pass as a match.
bool sameText(const Json &map, std::string_view key, const std::optional<std::string> &expected)
{
    const Json *value = json::find(map, key);
    return value && value->is_string() && expected && value->get_ref<const std::string &>() == *expected;
}

bool sameInteger(const Json &map, std::string_view key, const std::optional<int64_t> &expected)
{
    const Json *value = json::find(map, key);
    return value && value->is_number_integer() && expected && value->get<int64_t>() == *expected;
}

} // namespace

std::optional<std::string> PeerLink::relayKey() const
{
    return _manifest ? _manifest->trustedRelayPublicKey() : std::nullopt;
}

void PeerLink::sendHeartbeatReply()
{
    // Besides keeping the link alive, the reply tells the host how far this station's copy of the
    // log reaches and whether it can relay.
    send(SessionMessageKind::heartbeat, peerHeartbeatData(_coverage.logIndex(), _relayAvailable));
}

void PeerLink::setRelayAvailable(bool available)
{
    _relayAvailable = available;
    sendHeartbeatReply();
}

// ---- Submission -------------------------------------------------------------------

QCoro::Task<ScanResultCardModel> PeerLink::submitScan(ScanResultCardModel card, std::optional<std::string> rawPayload)
{
    const auto alive = _liveness.watch();
    ScanResultCardModel::Changes own;
    own.deviceId = _device.deviceId();
    own.deviceName = _device.deviceName();
    card = card.copyWith(own);
    const bool admission = isAdmission(card);
    // Whatever this station decided about an admission is lowered to provisional, because the
    // decision belongs to the host. Other records keep the status they came with.
    if (admission) {
        ScanResultCardModel::Changes provisional;
        provisional.status = ScanStatus::provisional;
        provisional.authority = ScanAuthority::provisional;
        provisional.syncStatus = SyncStatus::pendingMaster;
        provisional.message = provisionalText;
        card = card.copyWith(provisional);
    }

    co_await _database.saveScan(card, rawPayload, std::nullopt, std::nullopt);
    alive.ensureAlive();
    // Read back so that what is sent and returned is the stored row; the card built here serves
    // only if no row is found.
    const auto loaded = co_await _database.loadScan(card.clientScanId());
    alive.ensureAlive();
    const ScanResultCardModel stored = loaded ? *loaded : card;
    // Offline is not an error: the stored scan is the answer, and `_replayProvisionalScans` can
    // send what remains uncommitted.
    if (_state != PeerConnectionState::connected)
        co_return stored;

    Completion<ScanResultCardModel> waiter;
    const std::string id = stored.clientScanId();
    // Registered before the sidecar is loaded and the scan sent, so a commit that arrives quickly
    // finds its waiter. A second submission with the same id takes over the entry.
    if (admission)
        _scanWaiters.insert_or_assign(id, waiter);
    const auto forget = [this, &alive, &id, &waiter] {
        if (!alive.alive())
            return;
        const auto found = _scanWaiters.find(id);
        // The entry may belong to a later submission of the same scan, so it is removed only if it
        // is still this call's own waiter.
        if (found != _scanWaiters.end() && found->second == waiter)
            _scanWaiters.erase(found);
    };

    std::optional<ScanResultCardModel> answer;
    try {
        const Json sidecar = co_await _database.loadCaptureSidecar(stored);
        alive.ensureAlive();
        send(SessionMessageKind::scan, scanData(stored.toSql(rawPayload), sidecar));
        if (admission)
            answer = co_await waiter.waitFor(_clock, confirmationWait);
    } catch (...) {
        // A failed send or wait does not fail an admission, which is already stored and stays
        // provisional. Other records pass the error on, as does any call whose link object is
        // gone.
        forget();
        if (!alive.alive())
            throw;
        if (admission)
            co_return stored;
        throw;
    }
    forget();
    // When the wait ends without an answer, the provisional row is returned; a commit that arrives
    // later is still stored by `_applyCommit`.
    const ScanResultCardModel result = answer ? *answer : stored;
    co_return result;
}

QCoro::Task<void> PeerLink::_completeWaiterFromStore(std::string clientScanId, Completion<ScanResultCardModel> waiter)
{
    const auto stored = co_await _database.loadScan(clientScanId);
    // The commit may have completed the waiter while the row was loading, so it is checked after
    // the wait. A missing row leaves the waiter pending.
    if (stored && waiter.isPending())
        waiter.complete(*stored);
}

// ---- Committed scans ----------------------------------------------------------------

QCoro::Task<void> PeerLink::_applyCommit(ChannelPtr channel, SessionMessage message)
{
    // Checks the message, stores it, then counts it as covered and acknowledges it. `current` is
    // asked again after each wait, because the link may have closed, reconnected or moved to
    // another session by then, and an old message must not write into the new state.
    const auto alive = _liveness.watch();
    const uint64_t generation = _generation;
    const auto current = [&] {
        return alive.alive() && !_closed && _generation == generation && _isCurrentMessage(channel, message);
    };
    if (!channel || !current())
        co_return;
    const Json &data = message.data();
    const Json *scanMap = objectAt(data, "scan");
    if (!scanMap)
        co_return;
    const Json scan = *scanMap;
    std::optional<int64_t> masterSeq;
    // A sequence sent as a floating-point number is accepted and cut to an integer, so 7.0 becomes
    // 7.
    if (const Json *value = json::find(data, "master_seq"); value && value->is_number())
        masterSeq = value->is_number_integer() ? value->get<int64_t>() : int64_t(value->get<double>());
    const Json *commitMap = objectAt(data, "commit");

    const Json &identitySource = commitMap ? *commitMap : scan;
    // A legacy commit may come without a commit object and has no proof to check. Any other must
    // bring one whose proof verifies for this event, this session and the known certificates, or
    // the message is dropped without an acknowledgement.
    const bool legacy = stringAt(identitySource, "commit_device_id") == "legacy";
    std::optional<Json> commit;
    if (legacy) {
        if (commitMap)
            commit = *commitMap;
    } else {
        if (!commitMap)
            co_return;
        commit = verifyHostCommitProof(*commitMap, _session.eventUuid(), _session.sessionUuid(), _trustedCommitCertificates);
        if (!commit)
            co_return;
    }

    // For an accepted or provisional admission the row is the scan with four fields replaced from
    // the commit. For every other outcome the commit alone makes the row, and what the scan object
    // said is set aside.
    Json row = hostCommitRow(scan);
    if (commit) {
        for (const char *key : {"capture_envelope_hash", "capture_policy_json", "guest_confirmation_json", "record_kind"})
            row[key] = valueOrNull(*commit, key);
        const auto kind = stringAt(*commit, "record_kind");
        const auto status = stringAt(*commit, "status");
        if (!(kind == "admissionCommand" && (status == "accepted" || status == "provisional")))
            row = hostCommitRow(*commit);
    }
    ScanResultCardModel card = ScanResultCardModel::fromSql(row);
    // Checked on the finished card, so it holds whichever of the two objects the row was built
    // from.
    if (card.sessionUuid() != _session.sessionUuid() || card.eventUuid() != _session.eventUuid())
        co_return;
    // The proof was checked on the commit, while an admission's row comes mostly from the scan
    // object. Comparing ids, term and sequence ties the two together; otherwise a valid commit
    // could be stored beside another scan's data.
    if (commit && !legacy) {
        if (!sameText(*commit, "client_scan_id", card.clientScanId()) ||
            !sameText(*commit, "session_uuid", card.sessionUuid()) ||
            !sameText(*commit, "commit_device_id", card.commitDeviceId()) ||
            !sameInteger(*commit, "commit_leader_term", card.commitLeaderTerm()) ||
            !sameInteger(*commit, "commit_sequence", card.commitSequence()))
            co_return;
    }

    std::optional<Json> finalCapture;
    // A missing or null final capture is fine. One that is present but does not verify drops the
    // whole message, so the scan is not stored without it.
    if (const Json *value = json::find(data, "capture_final"); value && !value->is_null()) {
        finalCapture = co_await verifyCaptureFinal(*value, card, relayKey());
        if (!current() || !finalCapture)
            co_return;
    }
    card = co_await _database.attachCaptureRecord(card, valueOrNull(data, "capture_sidecar"), finalCapture);
    if (!current())
        co_return;
    // Must come before the coverage and the acknowledgement below. Both claim that this station
    // holds the commit, and the host would have no reason to send it again if the save then
    // failed.
    co_await _database.saveScan(card, stringAt(scan, "raw_payload"), masterSeq, commit);
    if (!current())
        co_return;

    if (finalCapture) {
        const Json result = valueOrNull(*finalCapture, "result");
        // A result with an `operation_uuid` answers a capture operation and goes to that handler;
        // any other is treated as a server outcome and goes to the callback, if one is set.
        if (result.is_object() && result.contains("operation_uuid"))
            co_await _applyCaptureOperationResults({result});
        else if (_callbacks.applyServerOutcomes)
            co_await _callbacks.applyServerOutcomes({result});
        if (!current())
            co_return;
    }

    // The sequence number travels beside the scan, not always inside it, so it is put into a copy
    // before the coverage counts it.
    Json covered = scan;
    if (masterSeq)
        covered["master_seq"] = *masterSeq;
    _coverage.add(covered);
    const auto loaded = co_await _database.loadScan(card.clientScanId());
    if (!current())
        co_return;
    const ScanResultCardModel stored = loaded ? *loaded : card;

    // Sent after the coverage has grown, so the acknowledgement already includes this commit.
    send(SessionMessageKind::replicateAck, replicateAckData(stored.clientScanId(), masterSeq, _coverage));
    if (const auto found = _scanWaiters.find(stored.clientScanId()); found != _scanWaiters.end()) {
        // The waiter is copied and its entry removed before it completes, since completing may
        // resume `submitScan`, which looks at the same map.
        auto waiter = found->second;
        _scanWaiters.erase(found);
        waiter.complete(stored);
    }
    // An applied commit shows that the host is alive, just as a heartbeat does.
    _armMasterWatchdog();
    if (_streamsOpen)
        Q_EMIT scans(stored);
}

// ---- Heartbeats and replays --------------------------------------------------------------

QCoro::Task<void> PeerLink::_handleHeartbeat(ChannelPtr channel, SessionMessage message)
{
    const auto alive = _liveness.watch();
    const Json data = message.data();
    // A heartbeat without a master id keeps the one already known. The cursor, the relay flag and
    // the relay devices are instead replaced each time, so leaving them out clears them.
    if (const auto master = stringAt(data, "master_device_id"))
        _masterDeviceId = master;
    _hostManifestCursor = stringAt(data, "manifest_cursor");
    const Json *relay = json::find(data, "manifest_relay_available");
    _hostRelayAvailable = relay && relay->is_boolean() && relay->get<bool>();
    _manifestRelayDevices.clear();
    if (const Json *devices = json::find(data, "manifest_relay_devices"); devices && devices->is_array()) {
        for (const auto &device : *devices) {
            if (device.is_string())
                _manifestRelayDevices.push_back(device.get<std::string>());
        }
    }

    // A heartbeat without a roster leaves the old one in place, while an empty list replaces it
    // with nothing.
    if (const Json *list = json::find(data, "roster"); list && list->is_array()) {
        std::vector<RosterEntry> entries;
        for (const auto &item : *list) {
            if (item.is_object())
                entries.push_back(RosterEntry::fromJson(item, _session.eventUuid(), _session.sessionUuid(), _clock));
        }
        _rosterUpdatedAt = _clock.now();
        _roster = entries;
        co_await _database.replaceRoster(_session.sessionUuid(), entries);
        if (!alive.alive() || !_isCurrentMessage(channel, message))
            co_return;
        // Fingerprints are added and none is removed here, so commits proven with a device's
        // earlier certificate still verify after it gets a new one.
        for (const auto &entry : entries) {
            if (entry.certificateFingerprint())
                _trustedCommitCertificates[entry.deviceId()].insert(*entry.certificateFingerprint());
        }
        if (_streamsOpen)
            Q_EMIT rosterUpdates(entries);
    }

    // What the host lacks is sent first, then what this station lacks is asked for, and the reply
    // comes last.
    co_await catchUpHost(channel, message);
    if (!alive.alive() || !_isCurrentMessage(channel, message))
        co_return;
    // Compares the host's heads with the local coverage, so gaps in the middle are asked for as
    // well as commits missing at the end.
    const auto missing = _coverage.missingRanges(parseCommitVector(valueOrNull(data, "commit_heads")));
    if (!missing.empty())
        send(SessionMessageKind::replayRequest, replayRequestData(missing));
    sendHeartbeatReply();
    _armMasterWatchdog();
}

QCoro::Task<void> PeerLink::catchUpHost(ChannelPtr channel, SessionMessage message)
{
    const auto alive = _liveness.watch();
    const Json &data = message.data();
    const bool more = co_await _replayCommitsToHost(channel, _session.sessionUuid(), _session.leaderTerm(),
                                                    parseCommitRanges(valueOrNull(data, "commit_received")),
                                                    parseCommitVector(valueOrNull(data, "commit_vector")));
    // While more commits remain, receipts and operation results are held back; a later heartbeat
    // continues with the next batch. They may concern commits the host has not received yet.
    if (more || !alive.alive() || !_isCurrentMessage(channel, message))
        co_return;
    co_await _sendReceiptOutcomes(channel);
    if (!alive.alive() || !_isCurrentMessage(channel, message))
        co_return;
    co_await _resendCaptureOperationResults(channel);
}

// Sends one batch of commits the host lacks and returns true when more are left. False also covers
// a link that changed on the way, and `catchUpHost` then checks the message itself before going
// on.
QCoro::Task<bool> PeerLink::_replayCommitsToHost(ChannelPtr channel, std::string sessionUuid, int64_t leaderTerm,
                                                 CommitRanges hostRanges, CommitVector hostVector)
{
    const auto alive = _liveness.watch();
    const auto current = [&] {
        return alive.alive() && !_closed && channel && channel == _channel && _session.sessionUuid() == sessionUuid &&
               _session.leaderTerm() == leaderTerm;
    };
    bool ahead = false;
    for (const auto &[stream, highest] : _coverage.highestHeads()) {
        const auto host = hostVector.find(stream);
        // A stream the host does not mention counts as 0. With a local head of 7 and a host head
        // of 5 there is something to send; with 7 against 7 there is not. The test spares a
        // database query when the host is level in every stream.
        ahead = ahead || highest > (host == hostVector.end() ? 0 : host->second);
    }
    if (!ahead)
        co_return false;

    // One commit more than a batch is asked for. It is not sent; its presence alone tells that
    // another round is needed.
    const auto commits = co_await _database.loadUncoveredCommits(sessionUuid, hostVector, commitReplayBatch + 1, hostRanges);
    if (!current())
        co_return false;
    const size_t count = std::min(commits.size(), size_t(commitReplayBatch));
    for (size_t i = 0; i < count; ++i) {
        const Json &commit = commits[i];
        // A commit without its proof is passed over, as the other side could not verify it.
        if (!objectAt(commit, "host_commit_proof"))
            continue;
        Json sidecar;
        Json finalCapture;
        try {
            const auto card = ScanResultCardModel::fromSql(commit);
            sidecar = co_await _database.loadCaptureSidecar(card);
            if (!current())
                co_return false;
            finalCapture = co_await _database.loadCaptureFinal(card);
            if (!current())
                co_return false;
        } catch (const std::exception &) {
            // A commit whose extra data cannot be read is skipped, so that one bad row does not
            // hold up those after it.
            if (!current())
                co_return false;
            continue;
        }
        // Built with the session and term taken at the start. `current` has just confirmed that
        // they are still the link's own.
        send(SessionMessage(SessionMessageKind::commitReplay, sessionUuid, leaderTerm,
                            commitReplayData(commit, sidecar, finalCapture)));
    }
    // Counts the commits loaded, not those sent, so skipped ones do not hide that more are
    // waiting.
    co_return commits.size() > size_t(commitReplayBatch);
}

// Sends the host this station's scans that have no commit yet, such as those made while offline.
// Nothing is marked as sent, so a run cut short by a change of link leaves them to be found again.
QCoro::Task<void> PeerLink::_replayProvisionalScans(ChannelPtr channel)
{
    const auto alive = _liveness.watch();
    const std::string sessionUuid = _session.sessionUuid();
    const int64_t leaderTerm = _session.leaderTerm();
    const auto current = [&] {
        return alive.alive() && !_closed && channel && channel == _channel && _session.sessionUuid() == sessionUuid &&
               _session.leaderTerm() == leaderTerm;
    };
    const auto rows = co_await _database.loadUncommittedDeviceScans(_device.deviceId(), sessionUuid);
    for (const auto &row : rows) {
        // Checked for every row, before the first as well, because both the query and the sidecar
        // load may outlast the link.
        if (!current())
            co_return;
        const auto card = ScanResultCardModel::fromSql(row);
        const Json sidecar = co_await _database.loadCaptureSidecar(card);
        if (!current())
            co_return;
        send(SessionMessageKind::scan, provisionalReplayScanData(card.toSql(stringAt(row, "raw_payload")), sidecar));
    }
}

} // namespace kr
