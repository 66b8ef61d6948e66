// What keeps peers current: the tick with its heartbeat and silence limit,
// commit and receipt replays, manifest updates and relays, relayed backend
// outcomes, and guest-capture operations run here or through an online peer.

#include "lan/host/master_host.h"
#include "lan/host/master_host_peer.h"

#include "core/errors.h"
#include "core/worker_run.h"
#include "data/local_database.h"
#include "lan/session_proofs.h"
#include "lan/session_protocol.h"

#include <QCoroTimer>

namespace kr {

// One guest operation waiting for its result; completed at most once.
struct SessionHost::PendingOperation {
    // One of result and failure is set, together with done and before the notifier fires, so a
    // woken waiter can read them at once.
    std::optional<Json> result;
    std::exception_ptr failure;
    bool done = false;
    SharedTaskNotifier notifier;

    void complete(Json value)
    {
        // The first outcome stands: a result broadcast twice, or one that comes after fail(),
        // changes nothing and wakes nobody again.
        if (done)
            return;
        done = true;
        result = std::move(value);
        Q_EMIT notifier.finished();
    }
    void fail(std::exception_ptr error)
    {
        if (done)
            return;
        done = true;
        failure = std::move(error);
        Q_EMIT notifier.finished();
    }
};

namespace {

constexpr const char *networkChangedText = "The session network changed. Retry this operation.";

// The result of `pending`, or TimeoutError once `timeout` passed on `clock`.
QCoro::Task<Json> awaitResult(std::shared_ptr<SessionHost::PendingOperation> pending, Clock &clock,
                              std::chrono::milliseconds timeout)
{
    // The notifier fires once, so an operation that finished before this wait began must be seen
    // here; waiting for the signal then would last until the timeout.
    if (!pending->done) {
        // Both the outcome and the timer are wired to this one signal, so a single wait ends with
        // whichever comes first.
        SharedTaskNotifier wake;
        QObject::connect(&pending->notifier, &SharedTaskNotifier::finished, &wake, &SharedTaskNotifier::finished);
        auto timer = clock.createTimer();
        QObject::connect(timer.get(), &ClockTimer::timeout, &wake, &SharedTaskNotifier::finished);
        timer->start(timeout, true);
        co_await qCoro(&wake, &SharedTaskNotifier::finished);
    }
    // What counts is done, not which signal woke the wait: a result that arrived together with the
    // timeout is still returned.
    if (!pending->done)
        throw TimeoutError("The guest operation timed out.");
    if (pending->failure)
        std::rethrow_exception(pending->failure);
    // Copied, not moved: several callers may wait on the same operation, and each needs the
    // result.
    Json result = *pending->result;
    co_return result;
}

} // namespace

// ---- Tick and heartbeats -------------------------------------------------------------

void SessionHost::tick()
{
    if (!isRunning())
        return;
    checkAway();
    const auto now = clock().monotonic();
    // A late tick comes before the loop reads what peers sent while it was
    // held up: that time is none of their silence.
    if (const auto late = now - _lastTickAt - std::chrono::microseconds(tickInterval); late.count() > 0)
        _heldUp.push_back({now, late});
    // Old hold-ups fall out at the front, so a host that is often late does not gather them
    // without end.
    while (_heldUp.size() > heldUpKept)
        _heldUp.pop_front();
    _lastTickAt = now;
    // Collected first and removed after the walk, so that no entry leaves _peers while the loop
    // goes through it.
    std::vector<Peer> silent;
    for (const auto &[deviceId, peer] : _peers) {
        // A peer the host holds back is not silent; the time it was held
        // back is none of its silence.
        if (peer->rosterEntry && !peer->isHeldBack() && silenceOf(*peer, now) > silenceLimit)
            silent.push_back(peer);
    }
    for (const auto &peer : silent)
        removePeer(peer);
    if (!_peers.empty()) {
        // Built once for all peers: each call takes a new heartbeat number from the lease, and one
        // number per peer would push older ones out of its memory of 64 sooner.
        const QString text = heartbeatText();
        const auto peers = snapshotOf(_peers);
        for (const auto &peer : peers)
            peer->sendText(text);
        // Receipts follow once each peer was given its heartbeat. A peer whose last replay still
        // runs is passed over and gets its turn at a later tick.
        for (const auto &peer : peers)
            replayTo(peer);
    }
    spawn(refreshEndpoint(), "endpoint refresh");
    // A peer silent long enough is taken for gone: what was saved meanwhile
    // is committed.
    scheduleReconcile();
}

// Silence is the time since the peer was last heard or held back, less the part of each hold-up of
// the loop that fell within it. Last heard at 10 s and asked at 20 s, a 4 s hold-up that ended at
// 18 s leaves 6 s.
std::chrono::microseconds SessionHost::silenceOf(const PeerConnection &peer, std::chrono::microseconds now) const
{
    const auto since = std::max(peer.lastHeard, peer.heldBackAt);
    auto silence = now - since;
    for (const auto &held : _heldUp) {
        // A hold-up that began before `since` counts only from there: with `since` at 10 s, one of
        // 4 s that ended at 12 s takes off 2 s, not 4. One that ended by then takes off nothing.
        if (held.endedAt > since)
            silence -= std::min(held.length, held.endedAt - since);
    }
    return silence;
}

// Building the text also records a sending in the lease under the current time, so call it just
// before the text goes out and not to look at the state.
QString SessionHost::heartbeatText()
{
    HostHeartbeatFields fields;
    fields.masterDeviceId = _device.deviceId();
    fields.manifestCursor = _manifest.cursor();
    fields.masterSeq = _masterSeq;
    fields.manifestRelayAvailable = _manifestRelayAvailable;
    fields.roster = rosterEntries();
    fields.sentAt = clock().now().toLocal();
    fields.heartbeatSeq = _lease.heartbeatSent(clock().monotonic());
    for (const auto &[deviceId, peer] : _peers) {
        // These are the first tests onlineRelayPeer makes too; a device without a scanner user is
        // not named as a relay, whatever it says of itself.
        if (peer->relayAvailable && peer->rosterEntry && peer->rosterEntry->scannerUserId())
            fields.manifestRelayDevices.push_back(deviceId);
    }
    return QString::fromStdString(messageText(SessionMessageKind::heartbeat, hostHeartbeatData(fields, _coverage)));
}

// Tells peers, the database and the listeners of the roster at once, outside the tick's rhythm.
// Unlike tick() it neither looks for silent peers nor replays receipts.
void SessionHost::sendHeartbeat()
{
    if (!_server)
        return;
    auto roster = rosterEntries();
    const std::string sessionUuid = _session.sessionUuid();
    LocalDatabase *database = &_database;
    // The task holds its own copy of the roster and the session id, so it writes them as they were
    // at this call even if it runs later.
    spawn(_rosterSaveChain.run([database, sessionUuid, roster] { return database->replaceRoster(sessionUuid, roster); }),
          "roster save");
    if (_streamsOpen)
        Q_EMIT rosterChanges(roster);
    const QString text = heartbeatText();
    for (const auto &peer : snapshotOf(_peers))
        peer->sendText(text);
}

void SessionHost::handlePeerHeartbeat(const Peer &peer, const Json &data)
{
    // Nothing but a JSON true counts; a missing field or a value such as 1 or "true" turns the
    // relay off. This is noted even for a peer that has no roster entry yet.
    peer->relayAvailable = data.value("relay_available", Json()) == Json(true);
    if (!peer->rosterEntry)
        return;
    // Stays 0 when the field is missing, is no number or cannot be converted; the heartbeat still
    // counts as a sign of life.
    int64_t logIndex = 0;
    if (const auto index = data.find("last_log_index"); index != data.end() && index->is_number()) {
        try {
            logIndex = json::asTruncatedInt(*index);
        } catch (const std::exception &) {
        }
    }
    peer->rosterEntry = peer->rosterEntry->markSeen(clock().now(), {.lastLogIndex = logIndex});
    // Arrival time, which silenceOf and onlineRelayPeer measure from. The lease below needs the
    // earlier moment at which the heartbeat being answered was sent.
    peer->lastHeard = clock().monotonic();
    // Which heartbeat it answers tells when it last heard this host; a
    // station that names none at all is older, and its answer's arrival is
    // the best sign there is.
    const auto heard = data.find("heard_heartbeat_seq");
    // A field that is there but holds no integer renews nothing: it names no known heartbeat, and
    // it does not come from a station that lacks the field.
    if (heard == data.end())
        _lease.answered(peer->deviceId, peer->lastHeard);
    else if (heard->is_number_integer())
        _lease.echoed(peer->deviceId, heard->get<int64_t>());
    scheduleReconcile();
}

// ---- Receipt replay -------------------------------------------------------------------

bool SessionHost::canReplayTo(const Peer &peer) const
{
    return peer->welcomed && isRegistered(peer) && peer->isOpen() && _server;
}

// Starts sending the peer the receipts past its cursor. One replay runs at a time for a peer: two
// would read from the same cursor and send the same rows twice.
void SessionHost::replayTo(const Peer &peer)
{
    if (!canReplayTo(peer) || (peer->replay && !peer->replay->isDone()))
        return;
    SharedTask<void> replay(replayReceipts(peer));
    // A replay that ended without having to wait needs no keeping.
    if (replay.isDone())
        return;
    peer->replay = replay;
    // Finished replays are dropped whenever one is added, so the list does not grow with each
    // tick.
    std::erase_if(_replays, [](const SharedTask<void> &task) { return task.isDone(); });
    _replays.push_back(replay);
}

QCoro::Task<void> SessionHost::replayReceipts(Peer peer)
{
    const auto alive = _liveness.watch();
    // Session, term and endpoint generation as they were before the read. If one changed while the
    // database worked, the rows are dropped and the cursor stays where it was.
    const std::string sessionUuid = _session.sessionUuid();
    const int64_t leaderTerm = _session.leaderTerm();
    const uint64_t generation = _endpointGeneration;
    std::vector<Json> rows;
    try {
        rows = co_await _database.loadReceiptChanges(sessionUuid, peer->receiptCursor);
    } catch (...) {
        qWarning().noquote() << QString::fromStdString("SessionHost receipt replay failed (" +
                                                       errorTypeName(std::current_exception()) + ")");
        co_return;
    }
    if (!alive.alive() || _endpointGeneration != generation || _session.sessionUuid() != sessionUuid ||
        _session.leaderTerm() != leaderTerm || !canReplayTo(peer) || rows.empty())
        co_return;
    Json results = Json::array();
    // A row without a readable receipt that carries a relay_proof object is left out; one bad row
    // does not keep the others from the peer.
    for (const auto &row : rows) {
        const auto receipt = row.find("server_receipt_json");
        if (receipt == row.end() || !receipt->is_string())
            continue;
        try {
            Json parsed = json::parse(receipt->get<std::string>());
            if (parsed.is_object() && parsed.contains("relay_proof") && parsed["relay_proof"].is_object())
                results.push_back(std::move(parsed));
        } catch (const std::exception &) {
        }
    }
    if (!results.empty())
        send(peer, SessionMessageKind::serverOutcomes, serverOutcomesData(results));
    // The cursor passes the rows left out as well, or each tick would read them again. With the
    // cursor at 40 and rows 41 to 43, of which 42 is unreadable, 41 and 43 are sent and the cursor
    // becomes 43.
    if (const auto last = rows.back().find("receipt_rowid"); last != rows.back().end() && last->is_number())
        peer->receiptCursor = json::asTruncatedInt(*last);
}

// ---- Commit replay -----------------------------------------------------------------

QCoro::Task<void> SessionHost::handleReplayRequest(Peer peer, std::optional<Json> ranges,
                                                   std::map<std::string, int64_t> vector)
{
    const auto alive = _liveness.watch();
    // Asked again after waits: the peer may leave while a page is read or a turn is given up, and
    // the rest of a long log would be read for nobody.
    const auto gone = [peer] { return peer->removed || !peer->isOpen(); };
    // A request for ranges reads only those; without ranges, what lies above
    // the peer's heads. A long log is read a page at a time, each sent
    // before the next is read, every door's commits in between.
    auto read = ranges ? co_await _database.readCommitsInRanges(_session.sessionUuid(), *ranges)
                       : co_await _database.readCommitsAbove(_session.sessionUuid(), commitVectorJson(vector));
    alive.ensureAlive();
    // Counts commits sent, not rows looked at; rows that are filtered out do not use up the turn.
    size_t sentThisTurn = 0;
    for (auto page = co_await read.next(); !page.empty(); page = co_await read.next()) {
        alive.ensureAlive();
        if (gone())
            co_return;
        for (const auto &logged : page) {
            // A long log goes out a turn of the loop at a time, every door's
            // scans and heartbeats in between.
            if (sentThisTurn == replayCommitsPerTurn) {
                sentThisTurn = 0;
                co_await QCoro::sleepFor(std::chrono::milliseconds(0));
                alive.ensureAlive();
                if (gone())
                    co_return;
            }
            // Which commit a row is comes from its key columns, read or not.
            const std::string stream = commitStreamKey(logged.key.commitDeviceId, logged.key.commitLeaderTerm);
            const int64_t sequence = logged.key.commitSequence;
            // Heads are inclusive: with 7 as the head of a stream, 7 is skipped and 8 is sent. A
            // stream the peer did not name is sent from its first row.
            if (!ranges) {
                const auto head = vector.find(stream);
                if (head != vector.end() && head->second >= sequence)
                    continue;
            } else {
                // A stream that is not named, or whose value is no array, was not asked for.
                const auto list = ranges->find(stream);
                if (list == ranges->end() || !list->is_array())
                    continue;
                bool wanted = false;
                for (const auto &range : *list) {
                    // Both ends belong to the range: [3, 5] takes 3, 4 and 5. An entry that is not
                    // a pair of numbers is passed over, and the stream's other ranges still count.
                    // Comparing as doubles lets a peer write the bounds as fractions.
                    if (range.is_array() && range.size() == 2 && range[0].is_number() && range[1].is_number() &&
                        range[0].get<double>() <= double(sequence) && double(sequence) <= range[1].get<double>()) {
                        wanted = true;
                        break;
                    }
                }
                if (!wanted)
                    continue;
            }
            // A row that does not hold is reported, and only this station's own
            // is sent, signed again.
            const auto servable = co_await servableCommit(logged, "serve-lan-commit");
            alive.ensureAlive();
            if (!servable || !servable->is_object())
                continue;
            const Json &payload = *servable;
            std::optional<Json> sidecar;
            std::optional<Json> finalCapture;
            // The commit goes out with its capture data or not at all: if the card cannot be read
            // or a load fails, this row is skipped and the replay goes on.
            try {
                const auto card = ScanResultCardModel::fromSql(payload);
                sidecar = co_await _database.loadCaptureSidecar(card);
                alive.ensureAlive();
                finalCapture = co_await _database.loadCaptureFinal(card);
                alive.ensureAlive();
            } catch (...) {
                // The catch above also takes what ensureAlive throws inside the try. Asking again
                // here lets that one out, so the loop does not go on with a host that is gone.
                alive.ensureAlive();
                continue;
            }
            // A capture part that was not found goes out as null.
            send(peer, SessionMessageKind::scanCommit,
                 replayedCommitData(sidecar.value_or(Json()), finalCapture.value_or(Json()), payload));
            ++sentThisTurn;
        }
        if (gone())
            co_return;
    }
}

QCoro::Task<void> SessionHost::sendStoredCaptureResults(Peer peer)
{
    const auto alive = _liveness.watch();
    // A peer without guest capture gets nothing, and the database is not read for it.
    if (!peer->capabilities.contains(std::string(kGuestCaptureCapability)))
        co_return;
    const auto results = co_await _database.loadCaptureOperationResults(_session.eventUuid());
    alive.ensureAlive();
    // Sent in pieces of the size handleCaptureOperationResults takes in one message. Were that 10,
    // 25 results would leave as 10, 10 and 5.
    for (size_t start = 0; start < results.size(); start += captureResultChunk) {
        // Asked before each piece, since a send may end the connection.
        if (!_server || !isRegistered(peer) || !peer->isOpen())
            co_return;
        Json chunk = Json::array();
        for (size_t i = start; i < std::min(results.size(), start + captureResultChunk); ++i)
            chunk.push_back(results[i]);
        send(peer, SessionMessageKind::captureOperationResults, captureOperationResultsData(chunk));
    }
}

// ---- Manifests ----------------------------------------------------------------------

QCoro::Task<void> SessionHost::updateManifest(OfflineManifest manifest, bool persist)
{
    const auto alive = _liveness.watch();
    // The queue keeps updates from overlapping, which applyManifestUpdate relies on while it
    // waits. The host may go while the update is queued, so the task checks again when its turn
    // comes.
    co_await onCommitQueue([this, alive, manifest, persist] {
        alive.ensureAlive();
        return applyManifestUpdate(manifest, persist);
    });
}

// Takes over a new manifest: saves it if asked, builds its index, swaps it in and tells the peers.
// Must run on the commit queue, as updateManifest arranges. An older manifest ends quietly, one of
// another event throws before anything is saved.
QCoro::Task<void> SessionHost::applyManifestUpdate(OfflineManifest manifest, bool persist)
{
    const auto alive = _liveness.watch();
    if (manifest.eventUuid() != _session.eventUuid())
        throw ArgumentError("Manifest event mismatch");
    if (persist) {
        // What goes on from here is the manifest the database gave back, not the one passed in;
        // the age check below is made on that.
        manifest = co_await _database.saveManifest(manifest);
        alive.ensureAlive();
    }
    if (manifest.isOlderThan(_manifest))
        co_return;
    // A page of the change feed changes a few tickets of a long list: the
    // new index is the old one with those tickets changed, and the peers
    // hear of those tickets only. A long list is indexed, and its update
    // put together, on a worker: the main thread goes on meanwhile.
    struct Indexed {
        std::shared_ptr<const HostTicketIndex> tickets;
        Json update;
    };
    // A share of the old index, which keeps it alive for the worker and lets the check after the
    // wait tell whether it is still the one in use.
    const auto previous = _tickets;
    Indexed indexed = co_await runOnWorkerIf(manifest.tickets().size() >= TicketTable::workerBuildFrom,
                                             [previous, manifest] {
        const auto edit = ticketListEdit(previous->payloadHashes(), manifest.tickets());
        auto tickets = std::make_shared<const HostTicketIndex>(*previous, manifest, edit);
        Json update = manifestUpdateWire(previous->payloadHashes(), tickets->payloadHashes(), edit);
        // A whole list goes out as the list itself, from its wire form.
        if (!update.contains("delta"))
            update = nullptr;
        return Indexed{std::move(tickets), std::move(update)};
    });
    alive.ensureAlive();
    // Updates take turns on the commit queue, so the held list is still the
    // one this was built from; a newer one held meanwhile wins all the same.
    if (_tickets != previous || manifest.isOlderThan(_manifest))
        co_return;
    // Manifest, list version, index and session hash change with no wait in between, so no other
    // task meets a new list beside an old index. Without listChanged, sendList would go on serving
    // the text of the old list.
    _manifest = manifest;
    listChanged();
    _tickets = std::move(indexed.tickets);
    _session = _session.copyWith({.manifestHash = _manifest.manifestHash()});
    co_await _database.saveScannerSession(_session);
    alive.ensureAlive();

    const bool requiresCapture = hostRequiresGuestCapture();
    // Taken after the save, so that peers that came or went during the wait are counted as they
    // are now.
    const auto peers = snapshotOf(_peers);
    // Read before the update is moved into the text below. Null means there is no delta to send,
    // and each peer gets the list itself.
    const bool whole = indexed.update.is_null();
    const QString text =
        whole ? QString() : QString::fromStdString(messageText(SessionMessageKind::manifest, std::move(indexed.update)));
    for (const auto &peer : peers) {
        // The order matters: a peer that lacks a needed capability is turned away before it is
        // sent anything of the new list.
        if (!peer->capabilities.contains(std::string(kAdmissionTimeCapability)))
            rejectForAdmissionTime(peer);
        else if (requiresCapture && !peer->capabilities.contains(std::string(kGuestCaptureCapability)))
            rejectForCaptureUpdate(peer);
        // A peer still getting the last list gets this one instead: a delta
        // on a list it does not hold yet would not apply.
        else if (whole || peer->listWriting)
            sendList(peer, false);
        else
            peer->sendText(text);
    }
    if (_streamsOpen)
        Q_EMIT sessionChanges(_session);
}

// Gives the one peer whose manifest relays are taken: the first suitable one in the order of
// _peers, or none while the host has a relay of its own. Silence is measured plainly here, without
// the allowance silenceOf makes for hold-ups, so a peer may lose this role before it is removed.
SessionHost::Peer SessionHost::onlineRelayPeer() const
{
    if (_manifestRelayAvailable)
        return nullptr;
    const auto now = clock().monotonic();
    for (const auto &[deviceId, peer] : _peers) {
        if (peer->relayAvailable && peer->rosterEntry && peer->rosterEntry->scannerUserId() &&
            now - peer->lastHeard < silenceLimit)
            return peer;
    }
    return nullptr;
}

QCoro::Task<void> SessionHost::handleManifestRelay(Peer peer, Json data)
{
    const auto alive = _liveness.watch();
    // Relays from the other peers are dropped without an answer, so that several relays do not
    // feed the same pages in side by side.
    if (!peer->rosterEntry || !peer->rosterEntry->scannerUserId() || onlineRelayPeer() != peer)
        co_return;
    try {
        // The pages are merged onto the list held now; no result means that their proofs or cursor
        // do not fit it.
        const auto merged = co_await mergeRelayedManifestPages(_manifest, data.value("relay_proofs", Json()));
        alive.ensureAlive();
        if (!merged)
            throw FormatError("Manifest relay proof or cursor is invalid.");
        co_await updateManifest(*merged, true);
    } catch (const FormatError &) {
        if (!alive.alive())
            co_return;
        // The peer gets the host's list, from which it can go on. Sent as an answer, it goes out
        // once per version, so repeated misfits do not bring the list again.
        sendList(peer, true);
    }
}

// ---- Server outcomes -----------------------------------------------------------------

QCoro::Task<void> SessionHost::handleRelayedOutcomes(Json data)
{
    const auto alive = _liveness.watch();
    const auto results = data.find("results");
    if (results == data.end() || !results->is_array())
        co_return;
    // Entries that are no objects are dropped before the proofs are looked at; the others still
    // count.
    Json items = Json::array();
    for (const auto &item : *results) {
        if (item.is_object())
            items.push_back(item);
    }
    const auto verified = co_await verifyRelayedOutcomes(_session.eventUuid(), items, _session.sessionUuid(),
                                                         _manifest.trustedRelayPublicKey());
    alive.ensureAlive();
    if (verified.empty())
        co_return;
    // Applied here before it is passed on: if applying throws, no peer hears of outcomes this host
    // did not take in.
    if (_applyServerOutcomes) {
        co_await _applyServerOutcomes(verified);
        alive.ensureAlive();
    }
    broadcastServerOutcomes(verified);
}

void SessionHost::broadcastServerOutcomes(std::vector<Json> outcomes)
{
    Json list = Json::array();
    for (auto &outcome : outcomes)
        list.push_back(std::move(outcome));
    const QString text =
        QString::fromStdString(messageText(SessionMessageKind::serverOutcomes, serverOutcomesData(list)));
    // Goes to the welcomed peers, the one that relayed the outcomes included. The text is made
    // once, outside the loop.
    for (const auto &peer : snapshotOf(_peers)) {
        if (peer->welcomed)
            peer->sendText(text);
    }
}

// ---- Guest operations -----------------------------------------------------------------

void SessionHost::broadcastCaptureOperationResults(std::vector<Json> results)
{
    Json list = Json::array();
    for (auto &result : results)
        list.push_back(std::move(result));
    const std::string text =
        messageText(SessionMessageKind::captureOperationResults, captureOperationResultsData(list));
    // This is also how a peer gets the result of an operation it asked for;
    // handleCaptureOperationRequest sends no answer of its own on success.
    for (const auto &peer : snapshotOf(_peers)) {
        if (peer->welcomed && peer->capabilities.contains(std::string(kGuestCaptureCapability)))
            peer->sendText(text);
    }
}

// Runs one guest operation and waits for its outcome, which arrives through the pending entry
// whether the host's own account or a relay did the work. Throws on refusal, failure or timeout.
QCoro::Task<Json> SessionHost::runCaptureOperation(Json operation)
{
    const auto alive = _liveness.watch();
    // Writing and reading it back gives the form that is kept, so that a repeated request is
    // compared in the same form.
    Json canonical = json::parse(json::dump(operation));
    validateCaptureOperation(canonical, _session.eventUuid(), _session.sessionUuid());
    const std::string operationUuid = canonical["operation_uuid"].get<std::string>();

    // A repeat of a running operation joins it and starts no second one; the same id with other
    // content is refused. Each caller waits its own full timeout.
    if (const auto pending = _pendingCaptureOperations.find(operationUuid); pending != _pendingCaptureOperations.end()) {
        if (json::dump(_captureOperationRequests[operationUuid]) != json::dump(canonical))
            throw FormatError("This operation does not match its original request.");
        co_return co_await awaitResult(pending->second, clock(), captureOperationTimeout);
    }
    // Checked after the repeats, which add no entry and are let in even when the host is full.
    if (int(_pendingCaptureOperations.size()) >= maxPendingCaptureOperations)
        throw FormatError("The session is busy. Retry this guest operation.");

    auto pending = std::make_shared<PendingOperation>();
    // Entered before the work starts: results are matched to their request and their waiter by
    // this id, and the dispatch may get one early.
    _pendingCaptureOperations[operationUuid] = pending;
    _captureOperationRequests[operationUuid] = canonical;
    spawn(dispatchCaptureOperation(canonical, pending), "guest operation");

    std::exception_ptr failure;
    Json result;
    // The error is held so that the entries are removed after a timeout or failure too; left
    // behind, they would count against the limit and catch a later retry.
    try {
        result = co_await awaitResult(pending, clock(), captureOperationTimeout);
    } catch (...) {
        failure = std::current_exception();
    }
    // With the host gone its maps are gone too, so this leaves before touching them. An error
    // already held is the one the caller sees.
    if (!alive.alive())
        std::rethrow_exception(failure ? failure : std::make_exception_ptr(StateError("The session host is gone.")));
    // failPendingCaptureOperations may have emptied the map, and a retry may have entered the same
    // id since. Comparing the pointer keeps this caller from removing the retry's entries.
    if (const auto registered = _pendingCaptureOperations.find(operationUuid);
        registered != _pendingCaptureOperations.end() && registered->second == pending) {
        _pendingCaptureOperations.erase(registered);
        _captureOperationRequests.erase(operationUuid);
        _captureOperationRelays.erase(operationUuid);
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

// Tries the host's own account first, then an online relay. It returns no result: success reaches
// the pending entry through handleCaptureOperationResults, and an error thrown here through
// fail().
QCoro::Task<void> SessionHost::dispatchCaptureOperation(Json operation, std::shared_ptr<PendingOperation> pending)
{
    const auto alive = _liveness.watch();
    const uint64_t generation = _endpointGeneration;
    const bool relayable = isRelayableCaptureOperation(operation);
    try {
        if (_operatorUserId && _captureOperation) {
            try {
                const Json result = co_await _captureOperation(operation);
                // The session's network changed or the host stopped meanwhile. The entry is not
                // completed here; its waiter ends through failPendingCaptureOperations or its
                // timeout.
                if (!alive.alive() || !_server || _endpointGeneration != generation)
                    co_return;
                const auto verified = co_await verifyCaptureOperationResult(
                    _session.eventUuid(), operation, result, _session.sessionUuid(), _manifest.trustedRelayPublicKey());
                if (!alive.alive())
                    co_return;
                if (!verified)
                    throw FormatError("Guest operation proof is invalid.");
                // The host's own result takes the same way as a relayed one: checked, applied,
                // broadcast, and only then given to the waiter.
                co_await handleCaptureOperationResults(Json::array({*verified}));
                co_return;
            } catch (...) {
                if (!alive.alive())
                    co_return;
                // An operation that can be relayed goes on to the relay below after any failure
                // here, an invalid proof included. Others end with the text that asks for the
                // operator's own account.
                if (!relayable)
                    throw FormatError(kOwnAccountRequiredText);
            }
        }
        if (!relayable)
            throw FormatError(kOwnAccountRequiredText);
        Peer relay;
        // After a change of endpoint no relay is picked, so the operation fails with the text
        // below and is not sent into another session.
        if (_server && _endpointGeneration == generation) {
            for (const auto &[deviceId, peer] : _peers) {
                if (peer->relayAvailable && peer->rosterEntry && peer->rosterEntry->scannerUserId() &&
                    peer->capabilities.contains(std::string(kGuestCaptureCapability)) && peer->isOpen()) {
                    relay = peer;
                    break;
                }
            }
        }
        if (!relay)
            throw FormatError("No authorized online relay is available. Try again when connected.");
        const std::string operationUuid = operation["operation_uuid"].get<std::string>();
        // Noted before the request leaves: handleCaptureOperationResultsMessage takes an error for
        // this operation from this device alone.
        _captureOperationRelays[operationUuid] = relay->deviceId;
        send(relay, SessionMessageKind::captureOperationRequest, captureOperationRequestData(operation));
    } catch (...) {
        // Does nothing if the operation already has its outcome.
        pending->fail(std::current_exception());
    }
}

QCoro::Task<void> SessionHost::handleCaptureOperationRequest(Peer peer, Json data)
{
    const auto alive = _liveness.watch();
    const Json operation = data.value("operation", Json());
    // Read apart from the checks below, so that a refusal can name the operation even when it is
    // not one that may be relayed.
    const Json operationUuid = operation.is_object() ? operation.value("operation_uuid", Json()) : Json();
    bool served = false;
    if (operation.is_object() && isRelayableCaptureOperation(operation) &&
        peer->capabilities.contains(std::string(kGuestCaptureCapability))) {
        try {
            // The result reaches the peer through the results broadcast.
            co_await runCaptureOperation(operation);
            served = true;
        } catch (...) {
        }
        if (!alive.alive())
            co_return;
    }
    // Every failure, be it a missing capability, a full host or a timeout, gets the peer this same
    // text. Without a string id the answer carries an empty one.
    if (!served)
        send(peer, SessionMessageKind::captureOperationResults,
             captureOperationErrorData(operationUuid.is_string() ? operationUuid.get<std::string>() : std::string(),
                                       kHostRelayRequiredText));
}

QCoro::Task<void> SessionHost::handleCaptureOperationResultsMessage(Peer peer, Json data)
{
    const auto error = data.find("error");
    if (error != data.end() && error->is_string()) {
        const Json operationUuid = data.value("operation_uuid", Json());
        if (operationUuid.is_string()) {
            const std::string id = operationUuid.get<std::string>();
            const auto relay = _captureOperationRelays.find(id);
            const auto pending = _pendingCaptureOperations.find(id);
            // A relay may fail only the operation it was given. An error from another peer, or for
            // an operation no longer pending, falls through to the results below, where a message
            // without a results array ends.
            if (relay != _captureOperationRelays.end() && relay->second == peer->deviceId &&
                pending != _pendingCaptureOperations.end()) {
                pending->second->fail(std::make_exception_ptr(FormatError("No authorized online relay is available.")));
                co_return;
            }
        }
    }
    co_await handleCaptureOperationResults(data.value("results", Json()));
}

// The common end of guest results, from the host's own account or from a peer: each is checked
// against what was asked for, then the good ones are applied, broadcast and given to their
// waiters.
QCoro::Task<void> SessionHost::handleCaptureOperationResults(Json results)
{
    const auto alive = _liveness.watch();
    // A message with too many results is dropped whole, not cut to size.
    if (!results.is_array() || results.size() > size_t(captureResultChunk))
        co_return;
    std::vector<Json> verified;
    for (const auto &entry : results) {
        if (!entry.is_object())
            continue;
        const Json item = entry;
        // What the result must match: the request while it is pending here, else the stored scan
        // it names. The second way takes in results that come after the waiter left or for
        // operations this host did not start.
        std::optional<Json> request;
        std::optional<ScanResultCardModel> scan;
        const Json operationUuid = item.value("operation_uuid", Json());
        if (operationUuid.is_string()) {
            if (const auto found = _captureOperationRequests.find(operationUuid.get<std::string>());
                found != _captureOperationRequests.end())
                request = found->second;
        }
        if (!request) {
            const Json scanId = item.value("original_client_scan_id", Json());
            if (scanId.is_string()) {
                scan = co_await _database.loadScan(scanId.get<std::string>());
                alive.ensureAlive();
                // A scan of another event has no place in this session; the other results still
                // count.
                if (scan && scan->eventUuid() != _session.eventUuid())
                    continue;
            }
        }
        std::optional<Json> operation = request;
        // Without the request, the operation is put together from the result's own id and the
        // stored scan's id. With neither request nor scan, the check is made without an operation.
        if (!operation && scan)
            operation = Json{{"operation_uuid", operationUuid}, {"original_client_scan_id", scan->clientScanId()}};
        // A stored scan may belong to an earlier session, and its result is checked against that
        // session's id.
        const std::string sessionUuid = scan && scan->sessionUuid() ? *scan->sessionUuid() : _session.sessionUuid();
        const auto checked = co_await verifyCaptureOperationResult(_session.eventUuid(), operation, item, sessionUuid,
                                                                   _manifest.trustedRelayPublicKey());
        alive.ensureAlive();
        if (checked)
            verified.push_back(*checked);
    }
    if (verified.empty() || !_server)
        co_return;
    if (_applyCaptureOperationResults) {
        // Applied before the broadcast and the waiters, so a caller that gets its result finds it
        // already taken in here.
        co_await _applyCaptureOperationResults(verified);
        alive.ensureAlive();
    }
    broadcastCaptureOperationResults(verified);
    for (const auto &item : verified) {
        const Json operationUuid = item.value("operation_uuid", Json());
        if (!operationUuid.is_string())
            continue;
        // Looked up after the waits above, since the operation may have timed out or been cleared
        // meanwhile; the result was applied all the same.
        if (const auto pending = _pendingCaptureOperations.find(operationUuid.get<std::string>());
            pending != _pendingCaptureOperations.end())
            pending->second->complete(item);
    }
}

void SessionHost::failPendingCaptureOperations()
{
    // Taken out of the member first: failing an operation wakes its waiter, which may run at once
    // and look into this map while the loop still goes through it. It then finds no entry of its
    // own and removes nothing.
    auto pending = std::exchange(_pendingCaptureOperations, {});
    _captureOperationRequests.clear();
    _captureOperationRelays.clear();
    for (auto &[id, operation] : pending)
        operation->fail(std::make_exception_ptr(FormatError(networkChangedText)));
}

} // namespace kr
