// Guest-capture operations run online: the executor that the session's
// stations and the sync run hand their operations to, and an owner's work on
// guest matches and on the event's guest-details policy.

#include "controller/app_controller.h"

#include "core/admission_time_contract.h"
#include "data/lan_relay_proof.h"
#include "lan/session_protocol.h"

#include <QUuid>

namespace kr {

namespace {

constexpr char kNoOnlineScannerMessage[] = "An authorized online scanner is unavailable.";
constexpr char kRefreshEventMessage[] = "Refresh this event before matching guests.";
constexpr char kAccountChangedMessage[] = "The account changed.";
constexpr char kUnverifiedResultMessage[] = "Guest match confirmation could not be verified.";
constexpr char kMatchSettledMessage[] = "This guest match no longer needs confirmation.";
constexpr char kOwnerOnlyMessage[] = "Only an event owner or cohost can confirm guest matches.";
constexpr char kSignInToManageMessage[] = "Sign in online as an owner or cohost to manage guest details.";
constexpr char kGuestDetailsChangedMessage[] = "Guest details changed. Refresh the match and confirm again.";
constexpr char kResultProofType[] = "capture_operation_result";

// A missing, non-boolean or false "durable" all count as not durable, so a malformed result is
// never taken as settled.
bool isDurable(const Json &result)
{
    const auto it = result.find("durable");
    return it != result.end() && it->is_boolean() && it->get<bool>();
}

// A missing key and a stored null look the same to the caller, which can then compare or copy the
// value without a separate test.
Json memberOrNull(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it == object.end() ? Json() : *it;
}

// Taken at an operation's start: after each wait, the operation goes on only
// in the same account scope.
class ScopeCheck {
public:
    // Reads the epoch at construction, so it has to be built before the first wait; built later,
    // it would accept an account that had already changed.
    ScopeCheck(const AppController &controller, LivenessGuard::Watch alive)
        : _controller(controller), _alive(std::move(alive)), _epoch(controller.accountEpoch())
    {
    }
    // The order matters: _controller is a reference and may be read only while the watch says the
    // controller lives.
    bool holds() const { return _alive.alive() && _controller.accountEpoch() == _epoch; }
    // StateError `message` unless it holds.
    void require(const char *message = kAccountChangedMessage) const
    {
        // Comes before the epoch test for the same reason as in holds(): the reference must not be
        // followed after the controller's end.
        _alive.ensureAlive();
        if (_controller.accountEpoch() != _epoch)
            throw StateError(message);
    }
    // Lets a caller tell a changed account (alive but not holding) from a controller that is gone.
    bool alive() const { return _alive.alive(); }

private:
    const AppController &_controller;
    LivenessGuard::Watch _alive;
    uint64_t _epoch;
};

} // namespace

// Runs one operation online and returns the verified result. It validates the operation, loads the
// event's manifest, opens the offline session under the manifest's hash, submits, and checks the
// proof in the reply with the manifest's relay key. The scope is tested after each wait, and
// nothing is stored here; callers apply the result.
QCoro::Task<Json> AppController::_captureOperation(Json operation)
{
    if (!isAuthenticated() || !_api || !_deviceIdentity)
        throw StateError(kNoOnlineScannerMessage);
    const ScopeCheck scope(*this, _liveness.watch());
    const std::string eventUuid = json::requireString(operation, "event_uuid");
    const std::string sessionUuid = json::requireString(operation, "session_uuid");
    // Whoever handed the operation over, only a well-formed operation of a
    // known type goes online in this account's name.
    validateCaptureOperation(operation, eventUuid, sessionUuid);
    // Copied before the first wait, so later steps do not depend on _deviceIdentity still being
    // set.
    const std::string deviceId = _deviceIdentity->deviceId();

    const std::optional<OfflineManifest> manifest = co_await _database.loadManifest(eventUuid);
    scope.require(kRefreshEventMessage);
    // The manifest supplies both the hash that opens the session and the key that verifies the
    // reply, so without it the operation cannot go on.
    if (!manifest)
        throw StateError(kRefreshEventMessage);
    const int version = admissionTimeContractVersion(operation);
    // Comes before any request of this operation is sent, so an exception here leaves nothing
    // begun on the server.
    _api->ensureAdmissionTimeSupported(version);
    co_await _api->openOfflineSession(deviceId, eventUuid, manifest->manifestHash(), sessionUuid, _scopeCancelToken);
    scope.require();

    // These three values travel as separate request fields, so they are taken out of the body;
    // `operation` itself stays whole for the comparison with the result below.
    Json body = operation;
    for (const char *key : {"event_uuid", "session_uuid", "admission_time_contract_version"})
        body.erase(key);
    const Json reply = co_await _api->submitCaptureOperation({.contractVersion = version,
                                                              .cancelToken = _scopeCancelToken,
                                                              .deviceId = deviceId,
                                                              .eventUuid = eventUuid,
                                                              .operation = std::move(body),
                                                              .sessionUuid = sessionUuid});
    scope.require();
    // A reply that is not an object gives a null proof, which then goes through the same
    // verification as any other.
    const Json proof = reply.is_object() ? memberOrNull(reply, "relay_proof") : Json();
    const std::optional<Json> verified = co_await verifyRelayProof(eventUuid, proof, manifest->trustedRelayPublicKey(),
                                                                   kResultProofType, sessionUuid);
    scope.require();
    // Ties the result to this request: a valid proof for operation A is refused when operation B
    // was submitted.
    if (!verified || !verified->is_object()
        || memberOrNull(*verified, "operation_uuid") != memberOrNull(operation, "operation_uuid"))
        throw FormatError(kUnverifiedResultMessage);
    // Built from the verified content rather than from the reply, so other fields of the reply are
    // dropped. The proof is attached again so that it travels with the result.
    Json result = *verified;
    result["relay_proof"] = proof;
    co_return result;
}

QCoro::Task<Json> AppController::fetchEventRaruda(std::string eventUuid)
{
    if (!isAuthenticated() || !_api)
        throw StateError(kSignInToManageMessage);
    const ScopeCheck scope(*this, _liveness.watch());
    Json access = co_await _api->fetchEventRaruda(std::move(eventUuid), _scopeCancelToken);
    scope.require();
    co_return access;
}

// Asks the server for the access rights on every call and reads the local captures only after they
// allow it, so this needs a connection although the matches come from the database.
QCoro::Task<std::vector<Json>> AppController::loadPendingGuestMatches(std::string eventUuid)
{
    const ScopeCheck scope(*this, _liveness.watch());
    const Json access = co_await fetchEventRaruda(eventUuid);
    scope.require();
    // Only the boolean true passes; a missing key, null or the text "true" ends in the owner-only
    // error.
    if (!access.is_object() || memberOrNull(access, "can_manage_capture_policy") != Json(true))
        throw StateError(kOwnerOnlyMessage);
    std::vector<Json> matches = co_await _database.loadCapturesNeedingConfirmation(std::move(eventUuid));
    scope.require();
    co_return matches;
}

// Builds the request shared by refreshing and confirming from the stored capture row. It goes
// through loadPendingGuestMatches, so both inherit its sign-in and owner checks.
QCoro::Task<Json> AppController::_guestMatchRequest(std::string eventUuid, std::string clientScanId, std::string type)
{
    const std::vector<Json> matches = co_await loadPendingGuestMatches(eventUuid);
    const auto match = std::find_if(matches.begin(), matches.end(), [&clientScanId](const Json &row) {
        return memberOrNull(row, "client_scan_id") == Json(clientScanId);
    });
    // The list holds only captures that still need confirmation, so a scan absent from it is
    // reported as settled.
    if (match == matches.end())
        throw StateError(kMatchSettledMessage);
    // The receipt is stored as JSON text inside the row. Without that text an empty object stands
    // in, and original_receipt_uuid becomes null instead of the call failing.
    const Json receiptText = memberOrNull(*match, "server_receipt_json");
    const Json receipt = receiptText.is_string() ? json::parseObject(receiptText.get<std::string>()) : Json::object();

    Json request = Json::object();
    // Each call makes a new operation UUID, so two requests for one scan can be matched only by
    // original_client_scan_id.
    request["operation_uuid"] = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    request["type"] = type;
    request["event_uuid"] = eventUuid;
    request["session_uuid"] = memberOrNull(*match, "session_uuid");
    // Version 0 is expressed by leaving the key out, not by writing 0.
    if (const int version = admissionTimeContractVersion(*match); version != 0)
        request["admission_time_contract_version"] = version;
    request["original_client_scan_id"] = clientScanId;
    request["issued_ticket_uuid"] = memberOrNull(*match, "issued_ticket_uuid");
    request["original_receipt_uuid"] = memberOrNull(receipt, "receipt_uuid");
    co_return request;
}

// Asks the server again about one match and returns its answer. A durable answer that is not a
// preview is stored first, then published to the open session, and then the manifest is caught up;
// an account change at any step throws.
QCoro::Task<Json> AppController::refreshCaptureMatch(std::string eventUuid, std::string clientScanId)
{
    const ScopeCheck scope(*this, _liveness.watch());
    const Json request = co_await _guestMatchRequest(eventUuid, clientScanId, "refresh_capture_match");
    scope.require();
    const Json result = co_await _captureOperation(request);
    scope.require();
    // A preview only informs the sheet; nothing of it is kept.
    if (!isDurable(result) || memberOrNull(result, "status") == "capture_preview")
        co_return result;
    co_await _database.applyCaptureOperationResults(eventUuid, {result});
    scope.require();
    if (_coordinator) {
        co_await _coordinator->publishCaptureOperationResults({result});
        scope.require();
    }
    co_await catchUpManifest(true);
    scope.require();
    co_return result;
}

// Confirms a match in up to two submissions: an unsettled earlier confirmation of the same scan,
// then the new one. If the earlier one turns out durable, the new request is never saved or sent.
QCoro::Task<void> AppController::confirmExistingGuest(std::string eventUuid, std::string clientScanId, Json fields)
{
    const ScopeCheck scope(*this, _liveness.watch());
    Json request = co_await _guestMatchRequest(eventUuid, clientScanId, "confirm_existing_guest");
    scope.require();
    // Entries in `fields` replace generated ones with the same key, and anything but an object is
    // ignored. The merged request is validated as a whole in _captureOperation.
    if (fields.is_object()) {
        for (auto it = fields.begin(); it != fields.end(); ++it)
            request[it.key()] = it.value();
    }
    // From here a change of account ends the confirmation quietly: nothing
    // more is stored for the account that left.
    const auto current = [&scope] { return scope.holds(); };
    // This lambda is itself a coroutine, so its captures live in `settle` and not in the task. It
    // must be awaited while `settle` is in scope, as both calls below do. The result is stored
    // before it is published.
    const auto settle = [this, &scope](std::string event, Json result) -> QCoro::Task<void> {
        co_await _database.applyCaptureOperationResults(event, {result});
        if (scope.holds() && _coordinator)
            co_await _coordinator->publishCaptureOperationResults({result});
    };
    try {
        const std::vector<Json> pending = co_await _database.loadPendingCaptureOperations(eventUuid);
        if (!current())
            co_return;
        // Compares the scan and not the operation UUID, because the new request has just received
        // a fresh UUID that no stored operation can carry.
        const auto earlier = std::find_if(pending.begin(), pending.end(), [&clientScanId](const Json &operation) {
            return memberOrNull(operation, "original_client_scan_id") == Json(clientScanId);
        });
        if (earlier != pending.end()) {
            // An earlier confirmation of this scan that never settled goes first.
            const Json result = co_await _captureOperation(*earlier);
            if (!current())
                co_return;
            co_await settle(eventUuid, result);
            if (!current())
                co_return;
            // A durable earlier result has already answered this scan, so only the manifest is
            // left to catch up.
            if (isDurable(result)) {
                co_await catchUpManifest(true);
                co_return;
            }
            // The earlier operation did not settle, so it is marked before the new one is saved
            // under its own UUID.
            co_await _database.markCaptureOperationNeedsConfirmation(
                memberOrNull(*earlier, "operation_uuid").get<std::string>());
            if (!current())
                co_return;
        }
        // Saved before it is sent: if the request fails or the app stops midway, the next
        // confirmation of this scan can find it among the pending operations.
        co_await _database.saveCaptureOperation(request);
        if (!current())
            co_return;
        const Json result = co_await _captureOperation(request);
        if (!current())
            co_return;
        co_await settle(eventUuid, result);
        if (!current())
            co_return;
        // The answer has been stored by now, but it settles nothing. The operation is marked and
        // the error tells staff to refresh and confirm again.
        if (!isDurable(result)) {
            co_await _database.markCaptureOperationNeedsConfirmation(request.at("operation_uuid").get<std::string>());
            if (!current())
                co_return;
            throw StateError(kGuestDetailsChangedMessage);
        }
        co_await catchUpManifest(true);
    } catch (...) {
        // Swallows the error only when the controller lives and the account changed, including the
        // error that a scope check in _captureOperation throws. A real failure in the same
        // account, or a controller that is gone, is passed on.
        if (scope.alive() && !scope.holds())
            co_return;
        throw;
    }
}

// An account change during the request skips the manifest catch-up without an error, unlike in
// refreshCaptureMatch.
QCoro::Task<void> AppController::updateCapturePolicy(std::string eventUuid, GuestCaptureMode mode,
                                                     int64_t expectedRevision, std::string operationUuid)
{
    if (!isAuthenticated() || !_api)
        throw StateError(kSignInToManageMessage);
    const ScopeCheck scope(*this, _liveness.watch());
    co_await _api->updateCapturePolicy(std::move(eventUuid), _scopeCancelToken, expectedRevision,
                                       guestCaptureModeName(mode), std::move(operationUuid));
    // The new policy reaches the stations with the manifest.
    if (scope.holds())
        co_await catchUpManifest(true);
}

} // namespace kr
