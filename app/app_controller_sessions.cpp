// Scanner sessions: preparing the scanner of an event, joining and leaving
// LAN sessions, and the station's scanner name.

#include "app_controller.h"

#include "core/participant_label.h"
#include "features/scanner/scan_controller.h"

namespace kr {

// The saved label is tried first, then the account's display name; when neither passes validation
// the operator gets no proposal.
QCoro::Task<std::optional<std::string>> AppController::suggestedParticipantLabel()
{
    const auto alive = _liveness.watch();
    std::optional<std::string> saved = co_await _database.loadParticipantLabel();
    alive.ensureAlive();
    // validateParticipantLabel yields a value for a label it refuses, so the negation picks an
    // accepted one. A saved label that fails is passed over, not repaired.
    if (saved && !validateParticipantLabel(*saved))
        co_return saved;
    std::string fromAccount = normalizeParticipantLabel(_authSession ? _authSession->displayName() : std::string());
    if (!validateParticipantLabel(fromAccount))
        co_return fromAccount;
    co_return std::nullopt;
}

std::shared_ptr<ScanController> AppController::_buildScanController(OfflineManifest manifest, ScannerSession session,
                                                                   AuthSession account)
{
    // Both are dereferenced below, so the check has to come before the dependencies are built.
    if (!_coordinator || !_deviceIdentity)
        throw StateError("Initialize the scanner before opening an event.");
    // The coordinator pointer and the epoch are noted now; isScopeCurrent later compares them with
    // the live ones, so an engine built for an earlier account or coordinator finds its scope
    // ended.
    LocalSessionCoordinator *coordinator = _coordinator.get();
    const uint64_t epoch = _accountEpoch;
    const auto watch = _liveness.watch();
    // The ids are copied out here because the session itself is moved into the dependencies below.
    const std::string eventUuid = session.eventUuid();
    const std::string sessionUuid = session.sessionUuid();
    return ScanController::create(ScanController::Dependencies{
        .catchUpManifest = [this, watch]() -> QCoro::Task<void> {
            watch.ensureAlive();
            return catchUpManifest(true);
        },
        .database = _database,
        .device = *_deviceIdentity,
        .isScopeCurrent = [this, watch, epoch,
                           coordinator] { return watch.alive() && _scopeHolds(epoch, coordinator); },
        .manifest = std::move(manifest),
        .manifestUpdates = SignalStream<OfflineManifest>(coordinator, &LocalSessionCoordinator::manifestUpdates),
        .captureOperation = [watch, coordinator, eventUuid, sessionUuid](Json operation) -> QCoro::Task<Json> {
            watch.ensureAlive();
            // Stamping overwrites ids the operation may already carry, so it goes out under this
            // engine's event and session.
            Json stamped = std::move(operation);
            stamped["event_uuid"] = eventUuid;
            stamped["session_uuid"] = sessionUuid;
            return coordinator->submitCaptureOperation(std::move(stamped));
        },
        .account = std::move(account),
        .serverOutcomes = SignalStream<std::vector<Json>>(coordinator, &LocalSessionCoordinator::serverOutcomes),
        .session = std::move(session),
        .coordinator = *coordinator,
        .clock = _clock});
}

} // namespace kr
