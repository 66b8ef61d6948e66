// Keeping the peer's copy of the commit log in step with the host: committed
// scans applied in order, heartbeats answered, gaps asked for, commits the
// host lacks sent back, and this station's own scans submitted and replayed.

#include "lan/peer/peer_link.h"

#include "core/errors.h"
#include "lan/lan_identity.h"

#include <algorithm>

namespace kr {
namespace {

// Text put on an admission's card in submitScan before it is stored; the commit's own card takes
// its place once the host answers.
constexpr const char *provisionalText = "Provisionally admitted. Waiting for host confirmation.";

// Missing and wrongly typed values both give null. The pointer leads into `data`, so it is good
// only while that object lives unchanged.
const Json *objectAt(const Json &data, std::string_view key)
{
    const Json *value = json::find(data, key);
    return value && value->is_object() ? value : nullptr;
}

// A value of another type counts as absent, so a malformed field leads to the caller's "none"
// branch instead of an exception.
std::optional<std::string> stringAt(const Json &data, std::string_view key)
{
    const Json *value = json::find(data, key);
    return value && value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt;
}

// A missing key and an explicit null look the same to callers, which is why they can test the
// result with is_null() alone.
Json valueOrNull(const Json &data, std::string_view key)
{
    const Json *value = json::find(data, key);
    return value ? *value : Json(nullptr);
}

// The row a receiving station stores for a commit: decided by the host, not
// yet seen by the backend.
Json hostCommitRow(const Json &commit)
{
    Json row = commit;
    row["authority"] = "hostCommit";
    const auto kind = stringAt(commit, "record_kind");
    const auto status = stringAt(commit, "status");
    // An admission with status "accepted" becomes "pendingBackend"; any other record kind, or an
    // admission with a status outside these four, becomes "localOnly". An absent kind or status
    // matches nothing and so ends up "localOnly" too.
    const bool pendingBackend = kind == "admissionCommand" &&
                                (status == "accepted" || status == "provisional" || status == "alreadyCheckedIn" ||
                                 status == "syncConflict");
    row["sync_status"] = pendingBackend ? "pendingBackend" : "localOnly";
    // Upload traces in the received row tell of another station's uploads. They are cleared, and
    // the attempt count set to 0, so that this station's row starts without any.
    for (const char *key : {"server_status", "uploaded_at", "server_receipt_json", "server_receipt_uuid",
                            "last_upload_attempt_at"})
        row[key] = nullptr;
    row["upload_attempt_count"] = 0;
    return row;
}

bool isAdmission(const ScanResultCardModel &card)
{
    // A record kind, when present, decides alone: a card of another kind is no admission even if
    // its status is accepted. The status is looked at only for cards without a kind.
    if (card.recordKind())
        return *card.recordKind() == ScanRecordKind::admissionCommand;
    return card.status() == ScanStatus::accepted || card.status() == ScanStatus::provisional;
}

// Absence on either side is a mismatch, even when both are absent, so a commit cannot pass
// checkCommit by leaving a field out.
bool sameText(const Json &map, std::string_view key, const std::optional<std::string> &expected)
{
    const Json *value = json::find(map, key);
    return value && value->is_string() && expected && value->get_ref<const std::string &>() == *expected;
}

// Only JSON integers compare equal: 3 matches 3, while 3.0 or "3" does not.
bool sameInteger(const Json &map, std::string_view key, const std::optional<int64_t> &expected)
{
    const Json *value = json::find(map, key);
    return value && value->is_number_integer() && expected && value->get<int64_t>() == *expected;
}

} // namespace

// The adopted manifest's key goes before that of a list still arriving. With neither there is no
// key, and _applyCommit hands that absence on to verifyCaptureFinal.
std::optional<std::string> PeerLink::relayKey() const
{
    if (_manifest)
        return _manifest->trustedRelayPublicKey();
    // A first list still arriving in pages: its keys were checked on its first.
    if (_listPages && _listPages->proven)
        return _listPages->header.trustedRelayPublicKey();
    return std::nullopt;
}

void PeerLink::sendHeartbeatReply()
{
    send(SessionMessageKind::heartbeat, peerHeartbeatData(_coverage.logIndex(), _relayAvailable, _heardHeartbeat));
}

void PeerLink::setRelayAvailable(bool available)
{
    // The flag is stored first because the reply reads it. Replying at once tells the host of the
    // change without waiting for its next heartbeat; the heartbeat number heard last simply goes
    // out again.
    _relayAvailable = available;
    sendHeartbeatReply();
}

// ---- Submission -------------------------------------------------------------------

QCoro::Task<ScanResultCardModel> PeerLink::submitScan(ScanResultCardModel card, std::optional<std::string> rawPayload)
{
    // Taken before the first suspension: the link may be destroyed while this coroutine waits, so
    // members may be touched after a co_await only once this has been asked.
    const auto alive = _liveness.watch();
    ScanResultCardModel::Changes own;
    own.deviceId = _device.deviceId();
    own.deviceName = _device.deviceName();
    card = card.copyWith(own);
    const bool admission = isAdmission(card);
    // An admission is stored as provisional whatever status it came with, because only the host's
    // commit settles it. Other scans keep their status and message.
    if (admission) {
        ScanResultCardModel::Changes provisional;
        provisional.status = ScanStatus::provisional;
        provisional.authority = ScanAuthority::provisional;
        provisional.syncStatus = SyncStatus::pendingMaster;
        provisional.message = provisionalText;
        card = card.copyWith(provisional);
    }

    // The scan is stored before anything is sent. One made offline, or lost on its way, is then
    // found by sendUncommittedScans after the next welcome.
    const auto loaded = co_await saveAndReload({card, rawPayload, std::nullopt, std::nullopt});
    alive.ensureAlive();
    const ScanResultCardModel stored = loaded ? *loaded : card;
    if (_state != PeerConnectionState::connected)
        co_return stored;

    Completion<ScanResultCardModel> waiter;
    const std::string id = stored.clientScanId();
    // Registered before the sidecar is loaded and the scan sent, so that a commit arriving early
    // still finds its waiter. Submitting the same id again replaces the earlier waiter.
    if (admission)
        _scanWaiters.insert_or_assign(id, waiter);
    // Removes this call's own waiter only: if a later submission of the same id has replaced it,
    // the newer one must stay registered.
    const auto forget = [this, &alive, &id, &waiter] {
        if (!alive.alive())
            return;
        const auto found = _scanWaiters.find(id);
        if (found != _scanWaiters.end() && found->second == waiter)
            _scanWaiters.erase(found);
    };

    std::optional<ScanResultCardModel> answer;
    try {
        const Json sidecar = co_await _database.loadCaptureSidecar(stored);
        alive.ensureAlive();
        send(SessionMessageKind::scan, scanData(stored.toSql(rawPayload), sidecar));
        // Noted whether or not the socket took the frame, so a failed send also falls due for
        // _resendUnconfirmedScans after 8 s.
        _unconfirmedScans[id] = _clock.monotonic();
        // No answer within the wait leaves `answer` empty and the provisional card is returned. A
        // commit that comes later still reaches listeners through the scans signal.
        if (admission)
            answer = co_await waiter.waitFor(_clock, confirmationWait);
    } catch (...) {
        forget();
        if (!alive.alive())
            throw;
        // The admission is already in the store, so its caller gets the provisional card rather
        // than an error. For other scans the error is passed on.
        if (admission)
            co_return stored;
        throw;
    }
    forget();
    const ScanResultCardModel result = answer ? *answer : stored;
    co_return result;
}

QCoro::Task<void> PeerLink::_completeWaiterFromStore(std::string clientScanId, Completion<ScanResultCardModel> waiter)
{
    const auto stored = co_await _database.loadScan(clientScanId);
    // The waiter may have been completed while the store was read. If no such scan is stored it
    // stays pending, and the submission's own time limit ends it.
    if (stored && waiter.isPending())
        waiter.complete(*stored);
}

// ---- Committed scans ----------------------------------------------------------------

// Commits wait in arrival order; the first one's job takes the ones right
// behind it that need nothing but the store, and stores them in one
// transaction. Their own jobs then find them taken.
QCoro::Task<void> PeerLink::_applyWaitingCommits(uint64_t serial)
{
    // Say commits 7, 8 and 9 wait in a row: the job of 7 takes all three, and the jobs of 8 and 9
    // then see an empty queue or a higher serial at the front and return.
    if (_waitingCommits.empty() || _waitingCommits.front().serial != serial)
        co_return;
    const WaitingCommit first = std::move(_waitingCommits.front());
    // Removed before the checks, so that a dropped commit does not stay at the front and block the
    // jobs of those behind it.
    _waitingCommits.pop_front();
    if (!acceptsMessage(first.channel, first.generation, first.message))
        co_return;
    auto checked = checkCommit(first.channel, first.message);
    if (!checked)
        co_return;
    // A commit with guest details needs its capture verified or attached, with waits in between,
    // so it cannot share a plain store transaction.
    const auto storeOnly = [](const CheckedCommit &commit) {
        const Json &data = commit.message.data();
        return !commit.card.captureEnvelopeHash() && valueOrNull(data, "capture_final").is_null() &&
               valueOrNull(data, "capture_sidecar").is_null();
    };
    if (!storeOnly(*checked)) {
        co_await _applyCommit(first.channel, std::move(*checked));
        co_return;
    }

    // Only commits that would pass the same way on their own join the run;
    // anything else ends it and is handled by its own job.
    std::vector<CheckedCommit> run;
    run.push_back(std::move(*checked));
    uint64_t last = serial;
    while (run.size() < size_t(commitApplyBatch) && !_waitingCommits.empty()) {
        const WaitingCommit &next = _waitingCommits.front();
        // A gap in the serials means another kind of message was queued in between, and it has to
        // be handled before the commits after it. With last = 8, serial 9 may join and serial 10
        // may not.
        if (next.serial != last + 1 || next.channel != first.channel || next.generation != first.generation ||
            !acceptsMessage(next.channel, next.generation, next.message))
            break;
        std::optional<CheckedCommit> following;
        try {
            // A commit that throws here stays in the queue, since it is removed only after joining
            // the run. Its own job then meets the failure, and the commits before it are stored
            // regardless.
            following = checkCommit(next.channel, next.message);
        } catch (const std::exception &) {
            break;
        }
        if (!following || !storeOnly(*following))
            break;
        // Read before pop_front(), which destroys the element `next` refers to.
        last = next.serial;
        run.push_back(std::move(*following));
        _waitingCommits.pop_front();
    }
    if (run.size() == 1)
        co_await _applyCommit(first.channel, std::move(run.front()));
    else
        co_await applyCommitRun(first.channel, first.generation, std::move(run));
}

// Touches neither the store nor the link's state, so a commit that was looked at for a run and
// left waiting can be checked again by its own job. It may throw, for instance when the row makes
// no card.
std::optional<PeerLink::CheckedCommit> PeerLink::checkCommit(const ChannelPtr &channel, const SessionMessage &message) const
{
    if (!channel || _closed || !_isCurrentMessage(channel, message))
        return std::nullopt;
    const Json &data = message.data();
    const Json *scanMap = objectAt(data, "scan");
    if (!scanMap)
        return std::nullopt;
    const Json scan = *scanMap;
    std::optional<int64_t> masterSeq;
    // A fractional number type is accepted and cut to an integer, so 12.0 gives 12. A missing or
    // non-numeric value leaves the sequence empty without dropping the commit.
    if (const Json *value = json::find(data, "master_seq"); value && value->is_number())
        masterSeq = value->is_number_integer() ? value->get<int64_t>() : int64_t(value->get<double>());
    const Json *commitMap = objectAt(data, "commit");

    const Json &identitySource = commitMap ? *commitMap : scan;
    const bool legacy = stringAt(identitySource, "commit_device_id") == "legacy";
    std::optional<Json> commit;
    if (legacy) {
        if (commitMap)
            commit = *commitMap;
    } else {
        if (!commitMap)
            return std::nullopt;
        // The proof is checked against this event, this session and the certificates known so far.
        // What the check returns is used from here on in place of the received map.
        commit = verifyHostCommitProof(*commitMap, _session.eventUuid(), _session.sessionUuid(), _trustedCommitCertificates);
        if (!commit)
            return std::nullopt;
    }

    Json row = hostCommitRow(scan);
    if (commit) {
        // With a commit at hand these four fields come from it alone: one it lacks becomes null,
        // even if the scan carried a value.
        for (const char *key : {"capture_envelope_hash", "capture_policy_json", "guest_confirmation_json", "record_kind"})
            row[key] = valueOrNull(*commit, key);
        const auto kind = stringAt(*commit, "record_kind");
        const auto status = stringAt(*commit, "status");
        // An accepted or provisional admission keeps the scan's row with the fields above
        // replaced. Anything else, such as an admission that is "alreadyCheckedIn", is rebuilt
        // wholly from the commit.
        if (!(kind == "admissionCommand" && (status == "accepted" || status == "provisional")))
            row = hostCommitRow(*commit);
    }
    ScanResultCardModel card = ScanResultCardModel::fromSql(row);
    if (card.sessionUuid() != _session.sessionUuid() || card.eventUuid() != _session.eventUuid())
        return std::nullopt;
    if (commit && !legacy) {
        // The proof check saw only the commit, while an accepted card is built from the scan
        // beside it. Comparing the identifying fields ties the two together, so that a valid
        // commit is not stored with a different scan.
        if (!sameText(*commit, "client_scan_id", card.clientScanId()) ||
            !sameText(*commit, "session_uuid", card.sessionUuid()) ||
            !sameText(*commit, "commit_device_id", card.commitDeviceId()) ||
            !sameInteger(*commit, "commit_leader_term", card.commitLeaderTerm()) ||
            !sameInteger(*commit, "commit_sequence", card.commitSequence()))
            return std::nullopt;
    }
    return CheckedCommit{message, scan, masterSeq, std::move(commit), std::move(card)};
}

QCoro::Task<void> PeerLink::_applyCommit(ChannelPtr channel, CheckedCommit commit)
{
    const auto alive = _liveness.watch();
    const uint64_t generation = _generation;
    // A reference into `commit`, read by `current` after each wait, so `commit` must not be moved
    // from in this method.
    const SessionMessage &message = commit.message;
    const auto current = [&] {
        return alive.alive() && !_closed && _generation == generation && _isCurrentMessage(channel, message);
    };
    const Json &data = message.data();
    ScanResultCardModel card = commit.card;

    std::optional<Json> finalCapture;
    if (const Json *value = json::find(data, "capture_final"); value && !value->is_null()) {
        // A capture that does not verify drops the whole commit here, before anything is stored,
        // covered or acknowledged.
        finalCapture = co_await verifyCaptureFinal(*value, card, relayKey());
        if (!current() || !finalCapture)
            co_return;
    }
    // Done before the save because the card it returns is the one to be stored.
    card = co_await _database.attachCaptureRecord(card, valueOrNull(data, "capture_sidecar"), finalCapture);
    if (!current())
        co_return;
    auto stored = co_await saveAndReload(toStore(commit, card));
    if (!current())
        co_return;

    if (finalCapture) {
        const Json result = valueOrNull(*finalCapture, "result");
        // A result naming an operation answers a guest-capture operation and goes to the pending
        // ones. One without goes to the station's server outcome callback, if set.
        if (result.is_object() && result.contains("operation_uuid"))
            co_await _applyCaptureOperationResults({result});
        else if (_callbacks.applyServerOutcomes)
            co_await _callbacks.applyServerOutcomes({result});
        if (!current())
            co_return;
        // The results may have changed the row.
        coverCommit(commit);
        stored = co_await _database.loadScan(card.clientScanId());
        if (!current())
            co_return;
    } else {
        coverCommit(commit);
    }
    acknowledgeCommit(stored ? *stored : card, commit.masterSeq);
}

PeerLinkStore::ScanToStore PeerLink::toStore(const CheckedCommit &commit, ScanResultCardModel card)
{
    // A signed commit reached this point only with its proof checked.
    std::optional<std::string> checked;
    // The fingerprint is kept only for a commit that is not legacy and carries a certificate in
    // its proof; otherwise the field stays empty.
    if (commit.commit && stringAt(*commit.commit, "commit_device_id") != "legacy")
        if (const Json *proof = objectAt(*commit.commit, "host_commit_proof"))
            if (const auto pem = stringAt(*proof, "certificate_pem"))
                checked = certificateFingerprint(*pem);
    // The raw payload is read from the received scan, since the card may have been rebuilt from
    // the commit.
    return {std::move(card), stringAt(commit.scan, "raw_payload"), commit.masterSeq, commit.commit, std::move(checked)};
}

QCoro::Task<std::optional<ScanResultCardModel>> PeerLink::saveAndReload(PeerLinkStore::ScanToStore scan)
{
    std::vector<PeerLinkStore::ScanToStore> one;
    one.push_back(std::move(scan));
    // Both this method and applyCommitRun rely on saveScans giving one result per scan in the
    // order passed: here the front, there index i.
    const auto stored = co_await _database.saveScans(std::move(one));
    std::optional<ScanResultCardModel> card = stored.front();
    co_return card;
}

QCoro::Task<void> PeerLink::applyCommitRun(ChannelPtr channel, uint64_t generation, std::vector<CheckedCommit> run)
{
    const auto alive = _liveness.watch();
    // The first commit would be finished once started; each later one would
    // only be started while the link is still connected.
    const auto current = [&](size_t index) {
        return alive.alive() && !_closed && _generation == generation &&
               (index == 0 || _state == PeerConnectionState::connected) && _isCurrentMessage(channel, run[index].message);
    };
    std::vector<PeerLinkStore::ScanToStore> saves;
    saves.reserve(run.size());
    for (const auto &commit : run)
        saves.push_back(toStore(commit, commit.card));
    std::optional<std::vector<std::optional<ScanResultCardModel>>> stored;
    try {
        stored = co_await _database.saveScans(std::move(saves));
    } catch (const std::exception &) {
        if (!alive.alive())
            co_return;
    }
    // The retry stands after the handler and not in it, because C++ does not allow co_await inside
    // a catch block.
    if (!stored) {
        // Stored one at a time instead, each failure handled as its own.
        for (size_t i = 0; i < run.size(); ++i) {
            if (!current(i))
                co_return;
            try {
                co_await _applyCommit(channel, std::move(run[i])); // not read again
            } catch (const std::exception &error) {
                reportMessageFailure(error);
            }
            if (!alive.alive())
                co_return;
        }
        co_return;
    }
    for (size_t i = 0; i < run.size(); ++i) {
        // The rows are stored by now. If the connection has ended, only the coverage,
        // acknowledgements and signals of the remaining commits are left out.
        if (!current(i))
            co_return;
        coverCommit(run[i]);
        const auto &card = (*stored)[i];
        acknowledgeCommit(card ? *card : run[i].card, run[i].masterSeq);
    }
}

void PeerLink::coverCommit(const CheckedCommit &checked)
{
    Json covered = checked.scan;
    // The message's own sequence goes over whatever the scan holds, so coverage and
    // acknowledgement speak of the same number.
    if (checked.masterSeq)
        covered["master_seq"] = *checked.masterSeq;
    _coverage.add(covered);
}

void PeerLink::acknowledgeCommit(const ScanResultCardModel &stored, const std::optional<int64_t> &masterSeq)
{
    // The acknowledgement carries the coverage, so coverCommit has to run before this method or
    // the host would be told of a state without this commit.
    send(SessionMessageKind::replicateAck, replicateAckData(stored.clientScanId(), masterSeq, _coverage));
    _unconfirmedScans.erase(stored.clientScanId());
    // Committed: it need not go again.
    _replayQueued.erase(stored.clientScanId());
    // Runs after the id has left _replayQueued: the pump this may start then passes over a copy
    // still waiting in the outbox.
    replayAnswered(stored.clientScanId());
    if (const auto found = _scanWaiters.find(stored.clientScanId()); found != _scanWaiters.end()) {
        // Copied out and erased before completing, because completion may resume submitScan, which
        // looks up the same map entry.
        auto waiter = found->second;
        _scanWaiters.erase(found);
        waiter.complete(stored);
    }
    // A commit is a sign of life from the host just as a heartbeat is, so it puts off the master
    // timeout.
    _armMasterWatchdog();
    if (_streamsOpen)
        Q_EMIT scans(stored);
}

// ---- Heartbeats and replays --------------------------------------------------------------

QCoro::Task<void> PeerLink::_handleHeartbeat(ChannelPtr channel, SessionMessage message)
{
    const auto alive = _liveness.watch();
    const Json data = message.data();
    // A heartbeat without a master id keeps the known one. The cursor, relay flag and relay
    // devices below are instead reset when absent.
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

    // Without a roster the previous one stays, while an empty array replaces it with an empty
    // roster.
    if (const Json *list = json::find(data, "roster"); list && list->is_array()) {
        std::vector<RosterEntry> entries;
        for (const auto &item : *list) {
            if (item.is_object())
                entries.push_back(RosterEntry::fromJson(item, _session.eventUuid(), _session.sessionUuid(), _clock));
        }
        _rosterUpdatedAt = _clock.now();
        const auto sentAt = stringAt(data, "sent_at");
        _rosterSentAt = sentAt ? Timestamp::tryParse(*sentAt) : std::nullopt;
        _roster = entries;
        // Getters already show the new roster while the store writes it. The signal comes only
        // after the write, and not at all if the connection has changed by then.
        co_await _database.replaceRoster(_session.sessionUuid(), entries);
        if (!alive.alive() || !_isCurrentMessage(channel, message))
            co_return;
        for (const auto &entry : entries) {
            // Fingerprints are only added here, so commits signed by a station that has since left
            // the roster can still be verified.
            if (entry.certificateFingerprint())
                _trustedCommitCertificates[entry.deviceId()].insert(*entry.certificateFingerprint());
        }
        if (_streamsOpen)
            Q_EMIT rosterUpdates(entries);
    }

    co_await catchUpHost(channel, message);
    if (!alive.alive() || !_isCurrentMessage(channel, message))
        co_return;
    // Worked out after the wait above from the coverage as it then stands. With no gaps nothing is
    // requested.
    const auto missing = _coverage.missingRanges(parseCommitVector(valueOrNull(data, "commit_heads")));
    if (!missing.empty())
        send(SessionMessageKind::replayRequest, replayRequestData(missing));
    heartbeatHeard(data);
    // The reply has gone out already, so resent scans cannot delay it.
    co_await _resendUnconfirmedScans(channel);
    // Those long unanswered no longer hold back the rest.
    pumpReplay();
}

void PeerLink::heartbeatHeard(const Json &data)
{
    // Named to the host together with the watchdog's new start: the host
    // counts on this station electing nobody for 8 s after it sent it. A
    // heartbeat answered early, as it arrived, is newer than those handled
    // after it in their turn.
    if (const Json *number = json::find(data, "heartbeat_seq"); number && number->is_number_integer())
        _heardHeartbeat = std::max(_heardHeartbeat.value_or(number->get<int64_t>()), number->get<int64_t>());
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
    // While commits remain, receipts and operation results wait for a later heartbeat, so the host
    // gets the commits they may refer to first.
    if (more || !alive.alive() || !_isCurrentMessage(channel, message))
        co_return;
    co_await _sendReceiptOutcomes(channel);
    if (!alive.alive() || !_isCurrentMessage(channel, message))
        co_return;
    co_await _resendCaptureOperationResults(channel);
}

QCoro::Task<bool> PeerLink::_replayCommitsToHost(ChannelPtr channel, std::string sessionUuid, int64_t leaderTerm,
                                                 CommitRanges hostRanges, CommitVector hostVector)
{
    const auto alive = _liveness.watch();
    // Session and term are compared with the values the call began with, because a switch to
    // another host during a wait would make the remaining sends wrong.
    const auto current = [&] {
        return alive.alive() && !_closed && channel && channel == _channel && _session.sessionUuid() == sessionUuid &&
               _session.leaderTerm() == leaderTerm;
    };
    bool ahead = false;
    for (const auto &[stream, highest] : _coverage.highestHeads()) {
        const auto host = hostVector.find(stream);
        // A test in memory that spares the store query when the host is level. Holding 12 against
        // the host's 10 means ahead, and a stream the host does not name counts as 0.
        ahead = ahead || highest > (host == hostVector.end() ? 0 : host->second);
    }
    if (!ahead)
        co_return false;

    // One more than a batch is asked for, just to learn whether more remain: 201 rows send 200 at
    // most and return true, 200 rows return false.
    const auto commits = co_await _database.loadUncoveredCommits(sessionUuid, hostVector, commitReplayBatch + 1, hostRanges);
    if (!current())
        co_return false;
    const size_t count = std::min(commits.size(), size_t(commitReplayBatch));
    for (size_t i = 0; i < count; ++i) {
        const Json &commit = commits[i];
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
            // The failure may have come out of a wait during which the connection changed, so that
            // is checked before going on. Otherwise just this commit is left out.
            if (!current())
                co_return false;
            continue;
        }
        send(SessionMessage(SessionMessageKind::commitReplay, sessionUuid, leaderTerm,
                            commitReplayData(commit, sidecar, finalCapture)));
    }
    co_return commits.size() > size_t(commitReplayBatch);
}

QCoro::Task<void> PeerLink::_replayProvisionalScans(ChannelPtr channel)
{
    // A new connection: everything uncommitted goes again from here.
    _unconfirmedScans.clear();
    forgetReplay();
    co_await sendUncommittedScans(channel, std::nullopt);
}

QCoro::Task<void> PeerLink::_resendUnconfirmedScans(ChannelPtr channel)
{
    const auto now = _clock.monotonic();
    // Ids are gathered first because sending writes new times into _unconfirmedScans. With 250
    // due, 100 go now and the others stay due for later heartbeats.
    std::set<std::string> due;
    for (const auto &[id, sentAt] : _unconfirmedScans) {
        if (due.size() >= size_t(unconfirmedResendBatch))
            break;
        if (now - sentAt >= unconfirmedResendTime)
            due.insert(id);
    }
    if (due.empty())
        co_return;
    const auto alive = _liveness.watch();
    const auto sent = co_await sendUncommittedScans(channel, due);
    if (!alive.alive())
        co_return;
    // The others were committed meanwhile, or cannot be read.
    for (const auto &id : due) {
        // Left in the map, these would fall due at each heartbeat and take places in the batch
        // from scans that can still be sent.
        if (!sent.contains(id))
            _unconfirmedScans.erase(id);
    }
}

QCoro::Task<std::set<std::string>> PeerLink::sendUncommittedScans(ChannelPtr channel,
                                                                  std::optional<std::set<std::string>> only)
{
    const auto alive = _liveness.watch();
    const std::string sessionUuid = _session.sessionUuid();
    const int64_t leaderTerm = _session.leaderTerm();
    const auto current = [&] {
        return alive.alive() && !_closed && channel && channel == _channel && _session.sessionUuid() == sessionUuid &&
               _session.leaderTerm() == leaderTerm;
    };
    std::set<std::string> found;
    const auto rows = co_await _database.loadUncommittedDeviceScans(_device.deviceId(), sessionUuid);
    for (const auto &row : rows) {
        if (!current())
            break;
        const auto id = stringAt(row, "client_scan_id");
        if (only && (!id || !only->contains(*id)))
            continue;
        Json scan;
        Json sidecar;
        std::exception_ptr unreadable;
        try {
            const auto card = ScanResultCardModel::fromSql(row);
            scan = card.toSql(stringAt(row, "raw_payload"));
            sidecar = co_await _database.loadCaptureSidecar(card);
        } catch (...) {
            // Kept until the connection has been checked, so a failure seen after the link moved
            // on is not reported.
            unreadable = std::current_exception();
        }
        if (!current())
            break;
        if (unreadable) {
            // One scan that cannot be read must not hold back the others, nor
            // the welcome that replays them.
            qWarning().noquote() << QString::fromStdString("PeerLink skipped an uncommitted scan (" +
                                                           errorTypeName(unreadable) + ")");
            _hooks.report(unreadable, "peer-replay-provisional-scan", Json{{"client_scan_id", json::orNull(id)}});
            continue;
        }
        // Without an id no answer could be matched to the scan, so it goes straight out and takes
        // no place among those in flight.
        if (!id) {
            send(SessionMessageKind::scan, provisionalReplayScanData(scan, sidecar));
            continue;
        }
        // Counted as sent once queued, though the pump may hold it back until earlier scans are
        // answered.
        found.insert(*id);
        if (_replayChannel.lock() != channel) {
            forgetReplay();
            _replayChannel = channel;
        }
        // A scan still waiting from an earlier heartbeat is not queued twice; its first copy keeps
        // its place.
        if (_replayQueued.insert(*id).second)
            _replayOutbox.push_back({*id, outgoing(SessionMessageKind::scan, provisionalReplayScanData(scan, sidecar))});
        // Called for each row, so sending starts while later sidecars are still being read.
        pumpReplay();
    }
    co_return found;
}

void PeerLink::pumpReplay()
{
    const auto channel = _replayChannel.lock();
    if (!channel || channel != _channel || _closed) {
        forgetReplay();
        return;
    }
    const auto now = _clock.monotonic();
    // A scan sent at 10.0 s stops holding a place at 12.0 s. It stays in _unconfirmedScans, so it
    // is still sent again later if no commit comes.
    std::erase_if(_replayInFlight, [&](const auto &sent) { return now - sent.second >= replayAnswerWait; });
    while (!_replayOutbox.empty() && _replayInFlight.size() < size_t(replayScansInFlight)) {
        ReplayScan scan = std::move(_replayOutbox.front());
        _replayOutbox.pop_front();
        // Committed meanwhile.
        if (_replayQueued.erase(scan.clientScanId) == 0)
            continue;
        if (!send(scan.message))
            continue;
        // One moment starts both clocks: 2 s until the place is freed, 8 s until the scan is due
        // again.
        _unconfirmedScans[scan.clientScanId] = now;
        _replayInFlight[scan.clientScanId] = now;
    }
}

void PeerLink::forgetReplay()
{
    // The outbox and its id set must be emptied together, or an id left in the set would keep its
    // scan from being queued again. _unconfirmedScans is left alone.
    _replayOutbox.clear();
    _replayQueued.clear();
    _replayInFlight.clear();
    _replayChannel.reset();
}

void PeerLink::replayAnswered(const std::string &clientScanId)
{
    // Only an answer that frees a place starts the pump. Commits of other stations' scans, or
    // answers after the 2 s have run out, find nothing to erase.
    if (_replayInFlight.erase(clientScanId) != 0)
        pumpReplay();
}

} // namespace kr
