// The LAN session of a station that joined without an account: its stand-in
// account, and its restoration at start from the device's resume pointer.

#include "controller/app_controller.h"

#include "core/error_reporting.h"
#include "core/text.h"
#include "scan/scan_controller.h"

namespace kr {

namespace {

// Rebuilds a saved LAN session at start, so a station without an account gets its scanner back. A
// stored pointer names the session and its event, and the database scope is opened before the
// saved session and manifest are read and cross-checked. The coordinator then resumes as host or
// as peer, and a scan controller is built and loaded before it is published together with an event
// summary. Each await may outlive the controller or lose to a newer account epoch, so both are
// tested again before shared state is changed. A failure disposes the half-built scanner and stops
// the coordinator.
constexpr int64_t kAnonymousPeerSessionSeconds = 86400;

bool isBlank(const std::optional<std::string> &value)
{
    // A label of spaces counts as blank just like a missing one, so "  " falls back to another
    // name.
    return !value || text::trimmed(*value).empty();
}

} // namespace

AuthSession AppController::_anonymousPeerSession(std::optional<std::string> label) const
{
    const std::string deviceId = _deviceIdentity ? _deviceIdentity->deviceId() : std::string();
    const std::string deviceName = _deviceIdentity ? _deviceIdentity->deviceName() : std::string();
    return AuthSession({.scannerUserId = "peer-" + deviceId,
                        .displayName = isBlank(label) ? deviceName : *label,
                        .email = {},
                        .whatsappPhone = std::nullopt,
                        .expiresAt = _clock.now().addSeconds(kAnonymousPeerSessionSeconds),
                        .roles = {},
                        .isAdmin = false});
}

void AppController::_dropRestoredScanner()
{
    // The field is emptied before dispose() runs, so nothing reached from there finds a
    // half-disposed controller, and a second call does nothing.
    if (const auto scanner = std::exchange(_restoredScanController, nullptr))
        scanner->dispose();
    _restoredEvent.reset();
}

QCoro::Task<void> AppController::_restoreAnonymousPeer()
{
    if (isAuthenticated() || !_deviceIdentity || !_coordinator)
        co_return;
    const auto alive = _liveness.watch();
    const std::string deviceId = _deviceIdentity->deviceId();
    const std::optional<AnonymousPeerResume> pointer = co_await _database.loadAnonymousPeerResume(deviceId);
    alive.ensureAlive();
    if (!pointer)
        co_return;
    // Raised only once a pointer is known to exist, so a start with nothing to restore leaves the
    // current epoch and its work alone.
    const uint64_t epoch = ++_accountEpoch;
    _resetScopeCancelToken();
    LocalSessionCoordinator *coordinator = _coordinator.get();
    // True when this run no longer owns the state: the controller is gone or another activation,
    // sign-out or restore has raised the epoch.
    const auto moved = [this, &alive, epoch] { return !alive.alive() || _accountEpoch != epoch; };

    std::shared_ptr<ScanController> scanner;
    std::exception_ptr failure;
    try {
        const bool opened = co_await _database.resumePeerScope(pointer->sessionUuid);
        if (moved())
            co_return;
        if (!opened) {
            // The pointer stays: pairing with the same session again resumes it.
            _errorMessage = kSavedPeerUnavailableMessage;
            co_return;
        }
        // Set as soon as the scope is open, before the saved data is checked, because the database
        // is in the peer scope from here on.
        _isAnonymousPeer = true;

        const std::optional<ScannerSession> saved = co_await _database.loadLatestScannerSession(pointer->eventUuid);
        alive.ensureAlive();
        const std::optional<OfflineManifest> stored = co_await _database.loadManifest(pointer->eventUuid);
        alive.ensureAlive();
        // The later steps dereference the master device id and the fingerprint without testing
        // them, so a record lacking either must be refused here. Session, event and manifest must
        // also all point at the same pair of ids.
        if (!saved || saved->sessionUuid() != pointer->sessionUuid || saved->eventUuid() != pointer->eventUuid
            || (saved->role() != SessionRole::peer && saved->role() != SessionRole::master)
            || isBlank(saved->sessionSecret()) || !saved->masterDeviceId() || !saved->hostCertificateFingerprint()
            || !stored || stored->eventUuid() != saved->eventUuid() || text::trimmed(stored->manifestHash()).empty())
            throw FormatError("Saved peer session is incomplete.");

        std::optional<ScannerSession> resumed;
        if (saved->role() == SessionRole::master) {
            // A host is its own master, so a saved master id other than this device's means the
            // record was made under another identity.
            if (*saved->masterDeviceId() != deviceId)
                throw FormatError("Saved host identity does not match.");
            resumed = co_await coordinator->resumeHostSession(*saved, *stored);
        } else {
            const SqlRows trusted = co_await _database.loadTrustedDevices(saved->sessionUuid());
            alive.ensureAlive();
            const auto host = std::find_if(trusted.begin(), trusted.end(), [&saved](const Json &row) {
                // A row without the key compares as JSON null and so matches no host.
                return row.value("device_id", Json()) == *saved->masterDeviceId();
            });
            if (host == trusted.end()
                || host->value("certificate_fingerprint", Json()) != *saved->hostCertificateFingerprint())
                throw FormatError("Saved peer trust could not be verified.");
            resumed = co_await coordinator->resumePeerSession(*saved, std::nullopt);
        }
        if (moved())
            co_return;

        std::optional<OfflineManifest> manifest = coordinator->manifest();
        // The coordinator's manifest wins, then the one stored by now, then the copy read before
        // resuming, which the check above proved present.
        if (!manifest) {
            manifest = co_await _database.loadManifest(pointer->eventUuid);
            alive.ensureAlive();
        }
        if (!manifest)
            manifest = stored;
        if (moved())
            co_return;
        if (manifest->eventUuid() != resumed->eventUuid())
            throw FormatError("Restored manifest belongs to another event.");

        std::optional<std::string> label = resumed->participantLabel();
        if (isBlank(label)) {
            label = co_await suggestedParticipantLabel();
            alive.ensureAlive();
        }

        scanner = co_await _buildScanController(*manifest, *resumed, _anonymousPeerSession(label));
        co_await scanner->loadResults();
        alive.ensureAlive();
        co_await _refreshSessionSyncState(*resumed);
        alive.ensureAlive();
        // The scanner is still local here, so leaving without disposing it would abandon a loaded
        // engine.
        if (moved()) {
            scanner->dispose();
            co_return;
        }
        // Moving empties the local pointer, which keeps the clean-up after the catch from
        // disposing the published controller.
        _restoredScanController = std::move(scanner);
        _restoredEvent = EventSummary({.eventUuid = manifest->eventUuid(),
                                       .name = manifest->eventName(),
                                       .startsAt = manifest->generatedAt(),
                                       .endsAt = std::nullopt,
                                       .venueSummary = "Saved session",
                                       .rarudaStatus = RarudaStatus::approved,
                                       .lifecycle = EventLifecycle::upcoming,
                                       .effectiveRole = EffectiveEventRole::admin,
                                       .visibility = EventVisibility::public_,
                                       .offlineReady = true,
                                       .manifestHash = manifest->manifestHash(),
                                       .cachedManifestHash = manifest->manifestHash()});
        _updateCrashReportIdentity();
        _notify();
    } catch (...) {
        failure = std::current_exception();
    }
    // A scan engine built before the failure never escapes.
    if (scanner)
        scanner->dispose();
    // A success ends here with no failure set. After a moved epoch the newer owner decides about
    // the coordinator and the messages, so this run touches neither.
    if (!failure || moved())
        co_return;
    _report(failure, "restore-anonymous-peer");
    _dropRestoredScanner();
    co_await _guarded(coordinator->stop(), "restore-anonymous-peer");
    if (!alive.alive())
        co_return;
    // The station stays in the peer scope with its saved data; the pointer stays too.
    _isAnonymousPeer = true;
    _errorMessage = kSavedPeerNotResumedMessage;
    _updateCrashReportIdentity();
    _notify();
}

} // namespace kr
