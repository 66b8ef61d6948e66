// What travels over the link besides commits: the event's manifest from the
// host, backend results relayed both ways under the backend's relay proofs,
// and guest-capture operations run on behalf of another station.

#include "lan/peer/peer_link.h"

#include "core/errors.h"
#include "core/worker_run.h"
#include "data/lan_relay_proof.h"

#include <QDebug>

namespace kr {
namespace {

// The three texts below reach a caller of submitCaptureOperation as the message of a FormatError.
constexpr const char *networkChangedText = "The session network changed. Retry this operation.";
constexpr const char *updatedHostText = "An updated session host is required.";
constexpr const char *mismatchText = "This operation does not match its original request.";
constexpr const char *proofInvalidText = "Guest operation proof is invalid.";
// Holds in both directions: _resendCaptureOperationResults cuts what it sends into batches of this
// size, and _handleCaptureOperationResults ignores a message with more. A station sending larger
// batches would have them dropped whole by one that keeps this limit.
constexpr size_t maxResultsPerMessage = 100;

// Gives null both for a missing key and for a value that is no array, so callers have one case to
// handle. The pointer leads into the given data and must not outlive it.
const Json *listAt(const Json &data, std::string_view key)
{
    const Json *value = json::find(data, key);
    return value && value->is_array() ? value : nullptr;
}

std::optional<std::string> stringAt(const Json &data, std::string_view key)
{
    const Json *value = json::find(data, key);
    return value && value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt;
}

// A missing key and an explicit null both mean "no value" and match only an empty expectation; a
// value that is not text matches nothing.
bool sameOptionalText(const Json *value, const std::optional<std::string> &expected)
{
    if (!value || value->is_null())
        return !expected;
    return value->is_string() && expected && value->get_ref<const std::string &>() == *expected;
}

// Here the expectation may itself hold a JSON null, which counts as none just like an empty
// optional.
bool sameOptionalJson(const Json *value, const std::optional<Json> &expected)
{
    if (!value || value->is_null())
        return !expected || expected->is_null();
    return expected && json::sameValue(*value, *expected);
}

bool sameKeys(const std::optional<std::string> &relayA, const std::optional<Json> &captureA,
              const std::optional<std::string> &relayB, const std::optional<Json> &captureB)
{
    // A capture key that is absent and one that is JSON null must compare equal, else a mere
    // difference in form would look like a key change and demand a proof.
    const Json a = captureA ? *captureA : Json(nullptr);
    const Json b = captureB ? *captureB : Json(nullptr);
    return relayA == relayB && json::sameValue(a, b);
}

} // namespace

// Tells whether two manifests are the same state of the same event without looking at the tickets.
// takeListPage uses it to match pages to their list, and adoptManifest to skip storing a list
// again.
bool sameManifestState(const OfflineManifest &a, const OfflineManifest &b)
{
    return a.eventUuid() == b.eventUuid() && a.manifestHash() == b.manifestHash() && a.cursor() == b.cursor() &&
           a.revision() == b.revision();
}

// ---- Manifests ----------------------------------------------------------------------

std::shared_ptr<PeerLink::ReadManifest> PeerLink::readManifestMessage(std::string_view text)
{
    auto message = SessionMessage::parse(text);
    if (!message)
        return std::make_shared<ReadManifest>();
    return readManifestData(std::move(*message).takeData());
}

std::shared_ptr<PeerLink::ReadManifest> PeerLink::readManifestData(Json data)
{
    auto read = std::make_shared<ReadManifest>();
    read->parsed = true;
    // A failure is kept rather than thrown, because this may run away from the loop.
    // _handleManifest rethrows it only once it knows the message still counts, so a bad message
    // from an old connection has no effect.
    try {
        read->page = manifestPageOf(data);
        const auto delta = data.find("delta");
        // Only a literal true marks a delta; a missing key or any other value reads as a whole
        // list. A delta leaves the list empty, since applying it needs the held manifest, which
        // _handleManifest supplies.
        if (delta == data.end() || *delta != Json(true)) {
            read->list = applyManifestWire(std::nullopt, data);
            // The tickets now live in the parsed list. What remains of the message is still needed
            // for the relay proofs and for the store.
            data.erase("tickets");
        }
        read->data = std::move(data);
    } catch (...) {
        read->failure = std::current_exception();
    }
    return read;
}

QCoro::Task<void> PeerLink::_handleManifest(ChannelPtr channel, uint64_t generation, SessionMessage message,
                                            ManifestReading reading, std::shared_ptr<const char>)
{
    // Taken before the first suspension: the link can be destroyed while a coroutine waits, so
    // after each co_await the watch is asked before any member is touched. The other coroutines
    // here follow the same pattern.
    const auto alive = _liveness.watch();
    // A short message was read on the loop already; a long one is read aside.
    const std::shared_ptr<ReadManifest> read =
        reading.isValid() ? co_await reading : readManifestData(std::move(message).takeData());
    if (!alive.alive() || !read->parsed || !acceptsMessage(channel, generation, message))
        co_return;
    bool requestFull = false;
    try {
        if (read->failure)
            std::rethrow_exception(read->failure);
        if (read->page) {
            co_await takeListPage(channel, message, read);
            co_return;
        }
        // A whole list or a delta: any list in pages gives way to it.
        dropListPages();
        std::optional<OfflineManifest> next = std::move(read->list);
        if (!next) {
            // A delta is applied to the held list off the main thread too.
            const size_t held = _manifest ? _manifest->tickets().size() : 0;
            // The job captures its own copies of the held manifest and the data, so it reads no
            // member of the link while it runs.
            next = co_await runOnWorkerIf(held >= TicketTable::workerBuildFrom,
                                          [current = _manifest, data = read->data] {
                                              return applyManifestWire(current, data);
                                          });
            if (!alive.alive() || !_isCurrentMessage(channel, message))
                co_return;
        }
        // The false means the keys are not proven yet, so adoptManifest checks them itself.
        co_await adoptManifest(channel, message, std::move(*next), std::move(read->data), false);
    } catch (const FormatError &) {
        // A FormatError means the data could not be used as sent, for instance pages whose tickets
        // do not add up, so the host is asked for the manifest afresh. Other errors, such as a key
        // change without proof, are only reported, and the held manifest stays as it was.
        requestFull = true;
    } catch (const std::exception &error) {
        if (!alive.alive())
            co_return;
        qWarning().noquote() << QString::fromStdString("PeerLink manifest apply failed (" + errorTypeName(error) + ")");
        _hooks.report(std::current_exception(), "apply-wire-manifest");
    }
    if (requestFull && alive.alive() && _isCurrentMessage(channel, message))
        send(SessionMessageKind::manifestRequest, Json::object());
}

bool PeerLink::hostLacksCaptureFor(const OfflineManifest &next) const
{
    // Capture counts as on for any policy object that is not empty, unless its mode is the text
    // "off". So {"mode":"off"} never asks anything of the host, while {"mode":"x"} or an object
    // without a mode needs the host's guest-capture capability.
    const Json &policy = next.capturePolicy();
    const Json *mode = policy.is_object() ? json::find(policy, "mode") : nullptr;
    const bool captureOn = policy.is_object() && !policy.empty() && !(mode && mode->is_string() && *mode == "off");
    return captureOn && !_hostCapabilities.contains(std::string(kGuestCaptureCapability));
}

// A page of a long list: the first says what the list is (its keys are
// checked then, so what relies on them may go on while the rest arrives);
// the others must follow it in order on the same socket, else what came so
// far is dropped. The last makes the list.
QCoro::Task<void> PeerLink::takeListPage(ChannelPtr channel, SessionMessage message, std::shared_ptr<ReadManifest> read)
{
    const auto alive = _liveness.watch();
    const ManifestPage page = *read->page;
    const OfflineManifest &piece = *read->list;
    if (page.index == 0) {
        dropListPages();
        if (hostLacksCaptureFor(piece)) {
            co_await rejectLocally(channel, message, SessionRejectReason::captureUpdateRequired);
            co_return;
        }
        ListPages list;
        list.channel = channel;
        // The header keeps everything but the tickets. Later pages are compared with it, and the
        // finished list is built from it.
        OfflineManifest::Fields header = piece.fields();
        header.tickets.clear();
        list.header = OfflineManifest(std::move(header));
        list.count = page.count;
        list.ticketCount = page.ticketCount;
        // A list the link already holds is still followed page by page for order, count and
        // progress, but its tickets are not collected and its keys need no check.
        list.held = _manifest && sameManifestState(*_manifest, piece);
        if (!list.held) {
            // The proofs are looked for in this first page's data. The list goes into _listPages
            // only after the check passes, so pages are never collected under unproven keys.
            list.proven = co_await keysChangeWithProof(piece, read->data);
            if (!alive.alive() || !_isCurrentMessage(channel, message))
                co_return;
            if (!list.proven)
                throw StateError("The host's manifest changes the event's keys without the backend's proof.");
            list.tickets.reserve(page.ticketCount);
        }
        _listPages = std::move(list);
    }
    // After pages 0 and 1 of 4, next is 2: a repeated page 1 or an early page 3 drops everything,
    // as does a page with other totals or another manifest state. Only a new page 0 starts again.
    if (!_listPages || _listPages->channel != channel || page.index != _listPages->next ||
        page.count != _listPages->count || page.ticketCount != _listPages->ticketCount ||
        !sameManifestState(_listPages->header, piece)) {
        dropListPages();
        co_return;
    }
    ListPages &list = *_listPages;
    if (!list.held)
        list.tickets.insert(list.tickets.end(), piece.tickets().begin(), piece.tickets().end());
    // Counted for a held list too, as the total is checked for both kinds.
    list.received += piece.tickets().size();
    ++list.next;
    // The minimum keeps progress from passing the total when more tickets arrive than were
    // announced.
    if (_streamsOpen)
        Q_EMIT listProgress(qint64(std::min(list.received, list.ticketCount)), qint64(list.ticketCount));
    if (list.next < list.count)
        co_return;
    // Moved out and cleared before the next suspension, so a list that starts while this one is
    // being stored finds no leftovers.
    ListPages done = std::move(*_listPages);
    _listPages.reset();
    // With 500 tickets announced and 480 received this throws, and _handleManifest answers the
    // FormatError by requesting the manifest again.
    if (done.received != done.ticketCount)
        throw FormatError("A list sent in pages came with another number of tickets than it holds.");
    if (done.held) {
        _hostManifestCursor = done.header.cursor();
        co_return;
    }
    OfflineManifest::Fields fields = done.header.fields();
    fields.tickets = std::move(done.tickets);
    // The keys were proven on the first page, so the check is not repeated. The data handed to the
    // store is that of the last page.
    co_await adoptManifest(channel, message, OfflineManifest(std::move(fields)), std::move(read->data), true);
}

// Takes a complete list into use in a fixed order: the host's capability, whether it is already
// held, the proof for its keys, the database, and only then the link's own state. A failure at any
// step leaves the manifest in memory unchanged.
QCoro::Task<void> PeerLink::adoptManifest(ChannelPtr channel, SessionMessage message, OfflineManifest next, Json data,
                                          bool proven)
{
    const auto alive = _liveness.watch();
    if (hostLacksCaptureFor(next)) {
        co_await rejectLocally(channel, message, SessionRejectReason::captureUpdateRequired);
        co_return;
    }
    // Every welcome brings the whole list again: one the link already
    // holds (and so has stored) would only be rewritten, ticket by ticket,
    // while this link's commits and heartbeats wait behind it.
    if (_manifest && sameManifestState(*_manifest, next)) {
        _hostManifestCursor = next.cursor();
        co_return;
    }
    if (!proven) {
        proven = co_await keysChangeWithProof(next, data);
        if (!alive.alive() || !_isCurrentMessage(channel, message))
            co_return;
        if (!proven)
            throw StateError("The host's manifest changes the event's keys without the backend's proof.");
    }
    // The store answers with the manifest in force, which may differ from the one just sent. The
    // session's hash and the signal follow that answer, while _manifest and the cursor follow the
    // host's list, because the host's next delta is applied to it.
    const OfflineManifest stored = co_await _database.saveRelayedManifest(next, std::move(data));
    if (!alive.alive() || !_isCurrentMessage(channel, message))
        co_return;
    _manifest = std::move(next);
    _hostManifestCursor = _manifest->cursor();
    ScannerSession::Changes changes;
    changes.manifestHash = stored.manifestHash();
    _session = _session.copyWith(changes);
    if (_streamsOpen)
        Q_EMIT manifests(stored);
}

// A station that already holds the event's relay key lets a host change that
// key or the guest-capture key only under a manifest page the backend signed
// with the key it already trusts; the pinned host alone is not enough.
QCoro::Task<bool> PeerLink::keysChangeWithProof(const OfflineManifest &next, const Json &data)
{
    const auto alive = _liveness.watch();
    // The manifest in memory comes first. If there is none, or it belongs to another event, the
    // stored one is loaded, so keys learned over an earlier connection still bind a fresh link.
    std::optional<OfflineManifest> held = _manifest;
    if (!held || held->eventUuid() != next.eventUuid()) {
        held = co_await _database.loadManifest(next.eventUuid());
        if (!alive.alive())
            co_return false;
    }
    // Without a relay key from before there is nothing to check a proof against, so the host's
    // keys are taken as they come.
    if (!held || !held->trustedRelayPublicKey())
        co_return true;
    if (sameKeys(held->trustedRelayPublicKey(), held->captureEncryptionKey(), next.trustedRelayPublicKey(),
                 next.captureEncryptionKey()))
        co_return true;
    const Json *proofs = listAt(data, "relay_proofs");
    if (!proofs)
        co_return false;
    for (const auto &proof : *proofs) {
        // Verified with the key already held, never with the one in the new manifest: otherwise a
        // new key could vouch for itself.
        const auto page = co_await verifyRelayProof(next.eventUuid(), proof, held->trustedRelayPublicKey(), "manifest");
        if (!alive.alive())
            co_return false;
        // One signed page must cover the whole change. If the relay key goes from A to B and the
        // capture key stays C, a page naming B is enough; if the capture key also becomes D, the
        // same page must name both B and D.
        if (page && page->is_object() &&
            sameOptionalText(json::find(*page, "trusted_relay_public_key"), next.trustedRelayPublicKey()) &&
            (json::sameValue(held->captureEncryptionKey().value_or(Json(nullptr)),
                             next.captureEncryptionKey().value_or(Json(nullptr))) ||
             sameOptionalJson(json::find(*page, "capture_encryption_key"), next.captureEncryptionKey())))
            co_return true;
    }
    co_return false;
}

void PeerLink::sendManifestRelay(OfflineManifest manifest, Json relayProofs)
{
    // The manifest serves only to check that the proofs belong to this session's event; what is
    // sent is the proofs alone.
    if (!_operatorUserId || manifest.eventUuid() != _session.eventUuid() || !relayProofs.is_array() || relayProofs.empty())
        return;
    send(SessionMessageKind::manifestRelay, manifestRelayData(relayProofs));
}

// ---- Server outcomes ------------------------------------------------------------------

QCoro::Task<void> PeerLink::handleServerOutcomes(ChannelPtr channel, uint64_t generation, SessionMessage message)
{
    const auto alive = _liveness.watch();
    const Json *results = listAt(message.data(), "results");
    if (!results)
        co_return;
    // Only what the verification returns reaches the callback, never the raw list. The connection
    // is checked again afterwards because it may have changed during the wait.
    const auto kept =
        co_await verifyRelayedOutcomes(_session.eventUuid(), *results, _session.sessionUuid(), relayKey());
    if (!alive.alive() || _closed || _generation != generation || !_isCurrentMessage(channel, message) || kept.empty())
        co_return;
    if (_callbacks.applyServerOutcomes)
        co_await _callbacks.applyServerOutcomes(kept);
}

void PeerLink::sendServerOutcomes(Json results)
{
    if (!_operatorUserId)
        return;
    send(SessionMessageKind::serverOutcomes, serverOutcomesData(results));
}

// Passes stored backend receipts on, starting after the cursor and taking one load of rows per
// call. Only receipts carrying a relay proof with both payload and signature are sent, since the
// other side checks them by that proof.
QCoro::Task<void> PeerLink::_sendReceiptOutcomes(ChannelPtr channel)
{
    const auto alive = _liveness.watch();
    if (!_operatorUserId || !channel || channel != _channel || _state != PeerConnectionState::connected)
        co_return;
    // Remembered before loading, so that a change of session or leader term on the same channel is
    // noticed and rows of the old session are not sent under the new one.
    const std::string sessionUuid = _session.sessionUuid();
    const int64_t leaderTerm = _session.leaderTerm();
    const auto isCurrentConnection = [&] {
        return alive.alive() && !_closed && _state == PeerConnectionState::connected && channel == _channel &&
               _session.sessionUuid() == sessionUuid && _session.leaderTerm() == leaderTerm;
    };
    // The cursor belongs to one channel. On a new one it starts from 0, so the receipts are
    // offered again from the beginning.
    if (_receiptChannel.lock() != channel) {
        _receiptChannel = channel;
        _receiptCursor = 0;
    }
    const auto rows = co_await _database.loadReceiptChanges(sessionUuid, _receiptCursor);
    if (!isCurrentConnection() || rows.empty())
        co_return;
    Json kept = Json::array();
    for (const auto &row : rows) {
        const auto text = stringAt(row, "server_receipt_json");
        if (!text)
            continue;
        Json receipt;
        try {
            receipt = json::parse(*text);
        } catch (const std::exception &) {
            // An unreadable receipt is passed over instead of holding up the rows behind it.
            continue;
        }
        const Json *proof = receipt.is_object() ? json::find(receipt, "relay_proof") : nullptr;
        if (!proof || !proof->is_object())
            continue;
        const auto payload = stringAt(*proof, "payload_base64");
        const auto signature = stringAt(*proof, "signature_base64");
        if (payload && !payload->empty() && signature && !signature->empty())
            kept.push_back(std::move(receipt));
    }
    if (!isCurrentConnection())
        co_return;
    // If the send fails the cursor stays, and the next call on this channel loads the same rows
    // again.
    if (!kept.empty() && !send(SessionMessageKind::serverOutcomes, serverOutcomesData(kept)))
        co_return;
    // The cursor moves to the last row loaded, not the last one sent. With rows 7, 8 and 9 of
    // which only 7 has a proof, it becomes 9; otherwise a load without any proofs would come back
    // each time and block what follows.
    const Json *last = json::find(rows.back(), "receipt_rowid");
    if (last && last->is_number_integer())
        _receiptCursor = last->get<int64_t>();
}

// ---- Guest-capture operations -------------------------------------------------------------

void PeerLink::sendCaptureOperationResults(Json results)
{
    send(SessionMessageKind::captureOperationResults, captureOperationResultsData(results));
}

QCoro::Task<void> PeerLink::_applyCaptureOperationResults(std::vector<Json> results)
{
    if (_callbacks.applyCaptureOperationResults)
        co_await _callbacks.applyCaptureOperationResults(std::move(results));
}

QCoro::Task<void> PeerLink::_resendCaptureOperationResults(ChannelPtr channel)
{
    const auto alive = _liveness.watch();
    // The stored results are offered once per channel.
    if (!channel || _resultsResentOn.lock() == channel)
        co_return;
    const auto results = co_await _database.loadCaptureOperationResults(_session.eventUuid());
    const auto current = [&] { return alive.alive() && !_closed && channel == _channel; };
    // 250 results go out as batches of 100, 100 and 50.
    for (size_t start = 0; start < results.size() && current(); start += maxResultsPerMessage) {
        Json batch = Json::array();
        for (size_t i = start; i < std::min(results.size(), start + maxResultsPerMessage); ++i)
            batch.push_back(results[i]);
        sendCaptureOperationResults(std::move(batch));
    }
    // Marked only at the end and only if the channel is still the current one, so a load cut short
    // by a reconnect does not count as done.
    if (current())
        _resultsResentOn = channel;
}

// Serves another station's request: validates the operation, runs it through the callback,
// verifies the result's proof, applies it here and then sends it back. Any exception on the way
// becomes one and the same error reply, so the requester learns that the relay failed but not why.
QCoro::Task<void> PeerLink::_handleCaptureOperationRequest(ChannelPtr channel, SessionMessage message)
{
    const auto alive = _liveness.watch();
    const Json operation = message.data().value("operation", Json(nullptr));
    bool failed = false;
    try {
        validateCaptureOperation(operation, _session.eventUuid(), _session.sessionUuid());
        if (!isRelayableCaptureOperation(operation) || !_operatorUserId || !_relayAvailable || !_callbacks.captureOperation)
            throw FormatError("No authorized online relay is available.");
        const Json result = co_await _callbacks.captureOperation(operation);
        if (!alive.alive() || _closed || channel != _channel)
            co_return;
        const auto verified = co_await verifyCaptureOperationResult(_session.eventUuid(), operation, result,
                                                                    _session.sessionUuid(), relayKey());
        if (!alive.alive())
            co_return;
        if (!verified)
            throw FormatError(proofInvalidText);
        // Applied before it is sent: if applying fails, the requester gets the error reply and not
        // a result this station could not take in.
        co_await _applyCaptureOperationResults({*verified});
        if (!alive.alive())
            co_return;
        sendCaptureOperationResults(Json::array({*verified}));
    } catch (const std::exception &) {
        failed = true;
    }
    if (failed && alive.alive() && !_closed && channel == _channel) {
        // The operation may be malformed, which can be the very reason for the failure, so its id
        // is read with care and left empty if it is not text.
        const Json *id = operation.is_object() ? json::find(operation, "operation_uuid") : nullptr;
        send(SessionMessageKind::captureOperationResults,
             captureOperationErrorData(id && id->is_string() ? id->get<std::string>() : std::string(),
                                       kPeerRelayUnavailableText));
    }
}

QCoro::Task<void> PeerLink::_handleCaptureOperationResults(ChannelPtr channel, SessionMessage message)
{
    const auto alive = _liveness.watch();
    const Json data = message.data();
    const auto current = [&] { return alive.alive() && _isCurrentMessage(channel, message); };
    if (const Json *error = json::find(data, "error"); error && error->is_string()) {
        if (const auto id = stringAt(data, "operation_uuid")) {
            // An error only ends the wait of the matching submission. The waiter gets this link's
            // own text, not the one in the message.
            if (const auto found = _pendingOperations.find(*id); found != _pendingOperations.end())
                found->second.failWith(FormatError(kHostRelayRequiredText));
        }
        co_return;
    }
    const Json *results = listAt(data, "results");
    if (!results || results->size() > maxResultsPerMessage)
        co_return;
    std::vector<Json> kept;
    for (const auto &item : *results) {
        if (!item.is_object())
            continue;
        const Json result = item;
        const auto operationUuid = stringAt(result, "operation_uuid");
        std::optional<Json> expected;
        std::string sessionUuid = _session.sessionUuid();
        // A result is checked against the strictest counterpart at hand: the full request if one
        // is pending here, else the stored scan it names. If neither is found, the expectation
        // stays empty and the proof is verified without it.
        if (const auto request = operationUuid ? _pendingOperationRequests.find(*operationUuid) : _pendingOperationRequests.end();
            request != _pendingOperationRequests.end()) {
            expected = request->second;
        } else if (const auto original = stringAt(result, "original_client_scan_id")) {
            const auto card = co_await _database.loadScan(*original);
            if (!current())
                co_return;
            if (card && card->eventUuid() != _session.eventUuid())
                continue;
            if (card) {
                expected = Json{{"operation_uuid", json::orNull(operationUuid)},
                                {"original_client_scan_id", card->clientScanId()}};
                // The scan may come from an earlier session of the same event, so its own session
                // id is used when it has one.
                sessionUuid = card->sessionUuid().value_or(_session.sessionUuid());
            }
        }
        const auto verified =
            co_await verifyCaptureOperationResult(_session.eventUuid(), expected, result, sessionUuid, relayKey());
        if (!current())
            co_return;
        if (verified)
            kept.push_back(*verified);
    }
    if (kept.empty())
        co_return;
    // Applied before the waiters are completed, so whoever resumes from submitCaptureOperation
    // finds the result already taken in. From here only liveness matters: the results are
    // verified, and a changed channel does not undo them.
    co_await _applyCaptureOperationResults(kept);
    if (!alive.alive())
        co_return;
    for (const auto &result : kept) {
        const auto id = stringAt(result, "operation_uuid");
        if (!id)
            continue;
        // Looked up after the wait, because the entry may have been removed meanwhile by a timeout
        // or by failPendingOperations.
        if (const auto found = _pendingOperations.find(*id); found != _pendingOperations.end())
            found->second.complete(result);
    }
}

// Sends one guest operation to the host and waits for its verified result.
// _handleCaptureOperationResults completes the wait, an error reply or failPendingOperations fails
// it, and captureOperationWait limits it.
QCoro::Task<Json> PeerLink::submitCaptureOperation(Json operation)
{
    const auto alive = _liveness.watch();
    const Json op = json::parse(json::dump(operation));
    validateCaptureOperation(op, _session.eventUuid(), _session.sessionUuid());
    if (!isRelayableCaptureOperation(op))
        throw FormatError(kOwnAccountRequiredText);
    if (_state != PeerConnectionState::connected || !_hostCapabilities.contains(std::string(kGuestCaptureCapability)))
        throw FormatError(updatedHostText);
    const std::string id = op.at("operation_uuid").get<std::string>();

    if (const auto pending = _pendingOperations.find(id); pending != _pendingOperations.end()) {
        // The same operation submitted twice shares one request and one result. The same id with
        // other content is refused, as the single reply could not answer both.
        if (json::dump(_pendingOperationRequests[id]) != json::dump(op))
            throw FormatError(mismatchText);
        // A copy, because the first submission erases the map entry when it finishes and the
        // iterator would no longer be valid after the wait.
        const auto waiting = pending->second;
        const Json result = co_await waiting.wait();
        co_return result;
    }

    Completion<Json> completion;
    // Both entries are made before sending, so a reply finds its waiter and the request to verify
    // against.
    _pendingOperations.insert_or_assign(id, completion);
    _pendingOperationRequests.insert_or_assign(id, op);
    send(SessionMessageKind::captureOperationRequest, captureOperationRequestData(op));
    std::exception_ptr failure;
    std::optional<Json> result;
    try {
        result = co_await completion.waitFor(_clock, captureOperationWait);
        if (!result) {
            // A second submission of the same operation waits on this one.
            failure = std::make_exception_ptr(TimeoutError("The guest operation timed out."));
            completion.fail(failure);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.alive()) {
        const auto found = _pendingOperations.find(id);
        // Only this call's own entry is removed. After a network change the maps were emptied, and
        // a later submission may have put a new completion under the same id.
        if (found != _pendingOperations.end() && found->second == completion) {
            _pendingOperations.erase(found);
            _pendingOperationRequests.erase(id);
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    const Json value = *result;
    co_return value;
}

void PeerLink::failPendingOperations()
{
    // The map is emptied before the waiters are failed, so a caller that retries at once registers
    // in a clean map and not in the one being walked.
    const auto operations = std::exchange(_pendingOperations, {});
    _pendingOperationRequests.clear();
    for (auto [id, completion] : operations) {
        if (completion.isPending())
            completion.failWith(FormatError(networkChangedText));
    }
}

} // namespace kr
