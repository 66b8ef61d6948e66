// Work between the scan engine and the role's session authority: scans,
// guest-capture operations, backend verdicts, guest-operation results and
// manifests, and the streams that tell the rest of the station about them.

#include "lan/coordinator/local_session_coordinator.h"

#include "lan/session_proofs.h"
#include "lan/session_protocol.h"

namespace kr {

namespace {

constexpr const char *noSessionText = "An active scanner session is required.";
constexpr const char *invalidProofText = "Guest operation proof is invalid.";
constexpr const char *sessionChangedText = "The scanner session changed.";
constexpr const char *noRelayText = "No authorized online relay is available.";

} // namespace

QCoro::Task<ScanResultCardModel> LocalSessionCoordinator::submitScan(ScanResultCardModel card,
                                                                     std::optional<std::string> rawPayload)
{
    // The coordinator can go away while a co_await is pending, so this watch is taken before the
    // first one and asked before members are touched again.
    const auto alive = _liveness.watch();
    // A host that is still starting (a takeover, a resume) has not restored
    // its commit state nor found its LAN address: its scan waits for the
    // start and goes to whatever role there is then.
    if (_host && _hostStart) {
        co_await _settledStart(_hostStart->task);
        alive.ensureAlive();
    }
    // The card is moved into the role below, so this copy is what the path without a role returns.
    ScanResultCardModel result = card;
    // Host and link are copied into locals, so a role change during the wait does not switch the
    // object being called.
    if (const auto host = _host) {
        result = co_await host->submitScan(std::move(card), std::move(rawPayload));
    } else if (const auto link = _link) {
        result = co_await link->submitScan(std::move(card), std::move(rawPayload));
    } else {
        // With neither host nor link the scan is just saved and handed back as given, and
        // scanResults hears nothing of it.
        co_await _database.saveScan(card, rawPayload);
        co_return result;
    }
    // The caller gets its result even if the coordinator has gone. Publishing is the part that
    // needs it alive.
    if (alive.alive())
        _publish(&LocalSessionCoordinator::scanResults, result);
    co_return result;
}

QCoro::Task<Json> LocalSessionCoordinator::submitCaptureOperation(Json operation)
{
    if (!_session)
        throw FormatError(noSessionText);
    const auto alive = _liveness.watch();
    // Kept as copies because _session may be replaced during the waits below. A result is accepted
    // only if the session there afterwards still has these ids.
    const std::string sessionUuid = _session->sessionUuid();
    const std::string eventUuid = _session->eventUuid();
    validateCaptureOperation(operation, eventUuid, sessionUuid);

    if (const auto host = _host) {
        Json result = co_await host->runCaptureOperation(std::move(operation));
        co_return result;
    }

    // An operator tries the online route first. Whatever is thrown in the try block, be it a
    // network failure, a changed session or a failed proof, ends in the catch, and a relayable
    // operation then goes on to the link.
    if (_operatorUserId) {
        try {
            Json online = co_await _captureOperation(operation);
            alive.ensureAlive();
            if (!_session || _session->sessionUuid() != sessionUuid || _session->eventUuid() != eventUuid)
                throw FormatError(sessionChangedText);
            // Read after the wait, so the proof is checked against the relay key of the manifest
            // held now, or with no key when there is no manifest.
            const std::optional<std::string> relayKey =
                _manifest ? _manifest->trustedRelayPublicKey() : std::optional<std::string>();
            auto verified = co_await verifyCaptureOperationResult(eventUuid, operation, online, sessionUuid, relayKey);
            alive.ensureAlive();
            if (!verified)
                throw FormatError(invalidProofText);
            Json result = *verified;
            co_await publishCaptureOperationResults({result});
            co_return result;
        } catch (...) {
            if (!isRelayableCaptureOperation(operation))
                throw FormatError(kOwnAccountRequiredText);
        }
        // The catch above also swallows the throw of ensureAlive, so liveness is checked again
        // before _session and _link are read.
        alive.ensureAlive();
    }

    if (!_session || _session->sessionUuid() != sessionUuid)
        throw FormatError(sessionChangedText);
    if (const auto link = _link) {
        Json result = co_await link->submitCaptureOperation(std::move(operation));
        co_return result;
    }
    throw FormatError(noRelayText);
}

QCoro::Task<void> LocalSessionCoordinator::publishCaptureOperationResults(std::vector<Json> results)
{
    const auto alive = _liveness.watch();
    // The own database comes first: if storing throws, nothing is sent. Host and link are looked
    // up after the wait, so the role held by then does the sending.
    co_await _applyCaptureOperationResults(results);
    if (!alive.alive())
        co_return;
    if (_host)
        _host->broadcastCaptureOperationResults(results);
    if (_link)
        _link->sendCaptureOperationResults(Json(results));
}

QCoro::Task<void> LocalSessionCoordinator::_applyCaptureOperationResults(std::vector<Json> results)
{
    // Results are filed under the event of the session, so without one there is nothing to file
    // them under.
    if (!_session)
        co_return;
    co_await _database.applyCaptureOperationResults(_session->eventUuid(), std::move(results));
}

QCoro::Task<void> LocalSessionCoordinator::publishServerOutcomes(std::vector<Json> outcomes)
{
    const auto alive = _liveness.watch();
    co_await _applyServerOutcomes(outcomes);
    if (!alive.alive())
        co_return;
    if (_host)
        _host->broadcastServerOutcomes(outcomes);
    if (_link)
        _link->sendServerOutcomes(Json(outcomes));
}

QCoro::Task<void> LocalSessionCoordinator::_applyServerOutcomes(std::vector<Json> outcomes)
{
    if (!_session)
        co_return;
    const auto alive = _liveness.watch();
    co_await _database.applyServerOutcomes(outcomes, _session->sessionUuid());
    // Told after the database call has finished, so a listener that reads the database in response
    // finds the outcomes applied.
    if (alive.alive())
        _publish(&LocalSessionCoordinator::serverOutcomes, outcomes);
}

QCoro::Task<void> LocalSessionCoordinator::applyManifest(OfflineManifest manifest, std::vector<Json> relayProofs,
                                                         bool persist, bool relay)
{
    // A manifest of another event is dropped silently.
    if (!_session || manifest.eventUuid() != _session->eventUuid())
        co_return;
    const auto alive = _liveness.watch();
    const uint64_t g = _transitionGeneration;
    const std::string sessionUuid = _session->sessionUuid();
    const auto host = _host;
    const auto link = _link;
    // True while the session, the role objects and the transition are those this call began with.
    // Liveness stands first because the other tests read members.
    const auto unchanged = [&] {
        return alive.alive() && _transitionGeneration == g && _session && _session->sessionUuid() == sessionUuid &&
               _host == host && _link == link;
    };

    // The database may hand back another manifest than the one given, so everything below works
    // with the held one.
    OfflineManifest held = manifest;
    if (persist)
        held = co_await _database.saveManifest(manifest);
    if (!unchanged())
        co_return;
    if (_manifest && held.isOlderThan(*_manifest))
        co_return;
    // Listeners (the scan engine empties its repeat window on each) hear only
    // of a manifest that differs from the one they have.
    const bool changedManifest = !_manifest || !sameManifestState(*_manifest, held);
    // The manifest and the hash in the session change together, with no wait between them, so no
    // other coroutine sees one without the other.
    _manifest = held;
    _session = _session->copyWith({.manifestHash = held.manifestHash()});

    if (host) {
        co_await host->updateManifest(held, false);
    } else if (relay && shouldRelayManifest() && link) {
        // The proofs passed in belong to the manifest passed in. If the held one differs in cursor
        // or hash, its own proofs must travel with it.
        const bool sameAsGiven =
            held.cursor() == manifest.cursor() && held.manifestHash() == manifest.manifestHash();
        link->sendManifestRelay(held, Json(sameAsGiven ? relayProofs : held.relayProofs()));
    }
    if (!unchanged())
        co_return;
    // While the host was updating, another call may have put a newer manifest in place. Publishing
    // this one would take listeners back.
    if (_manifest && held.isOlderThan(*_manifest))
        co_return;
    if (changedManifest)
        _publish(&LocalSessionCoordinator::manifestUpdates, held);
    _notify();
}

void LocalSessionCoordinator::_onPeerManifest(PeerLink *link, uint64_t generation, const OfflineManifest &manifest)
{
    // A report from a replaced link or an earlier transition must not overwrite the manifest of
    // the current one.
    if (_transitionGeneration != generation || _link.get() != link)
        return;
    if (_manifest && manifest.isOlderThan(*_manifest))
        return;
    _manifest = manifest;
    _publish(&LocalSessionCoordinator::manifestUpdates, manifest);
    _notify();
}

bool LocalSessionCoordinator::shouldRelayManifest() const
{
    if (!_operatorUserId)
        return false;
    if (_host)
        return true;
    if (!_link || _link->state() != PeerConnectionState::connected || _link->hostRelayAvailable())
        return false;
    auto devices = _link->manifestRelayDevices();
    if (devices.empty())
        return true;
    // Each station sorts the same list and the lowest device id relays, so they agree without
    // talking. With devices "b" and "a", "a" gets true and "b" false.
    std::sort(devices.begin(), devices.end());
    return devices.front() == _device.deviceId();
}

bool LocalSessionCoordinator::hostManifestCursorDiffers(const std::optional<std::string> &cursor) const
{
    // With no link, or a host that has reported no cursor, the answer is false: unknown does not
    // count as different.
    return _link && _link->hostManifestCursor() && _link->hostManifestCursor() != cursor;
}

LocalSessionCoordinator::HostWait LocalSessionCoordinator::hostWait() const
{
    // An own host explains its wait by its provisional reason. Otherwise the state of the link
    // decides, and no connected link means the host cannot be reached.
    if (_host) {
        switch (_host->provisionalReason()) {
        case SessionHost::ProvisionalReason::noLanAddress:
            return HostWait::noSessionNetwork;
        case SessionHost::ProvisionalReason::fenced:
        case SessionHost::ProvisionalReason::noLease:
            return HostWait::checkingForNewerHost;
        case SessionHost::ProvisionalReason::none:
            return HostWait::confirming;
        }
    }
    if (_link && _link->state() == PeerConnectionState::connected)
        return HostWait::confirming;
    return HostWait::hostUnreachable;
}

void LocalSessionCoordinator::setRelayAvailable(bool available)
{
    if (_host)
        _host->setRelayAvailable(available);
    if (_link)
        _link->setRelayAvailable(available);
}

QCoro::Task<void> LocalSessionCoordinator::recoverAfterResume()
{
    if (_host) {
        co_await refreshHostSession();
        co_return;
    }
    // A link that is still connected is left alone. Any other state after a resume is handled like
    // the loss of the master.
    if (_link && _link->state() != PeerConnectionState::connected)
        co_await _handleMasterLost();
}

} // namespace kr
