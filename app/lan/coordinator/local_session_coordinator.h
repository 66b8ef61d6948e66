#pragma once
// This station's role in a LAN scanner session: none, master host of a
// session or peer of one. The coordinator starts and ends roles, pins the
// certificates of the session's stations, announces and browses beacons,
// elects a standby host when the master is lost, steps down before a newer
// master, and carries scans, guest operations, outcomes and manifests
// between the scan engine and the role's session authority.
//
// Every role change begins with a teardown that raises the transition
// generation; each role operation notes the generation it expects and checks
// it after every wait, so only the newest transition changes the state.

#include "core/async.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/offline_manifest.h"
#include "core/raruda_models.h"
#include "core/scan_record.h"
#include "core/session_records.h"
#include "data/local_database.h"
#include "lan/coordinator/discovery_probes.h"
#include "lan/lan_identity.h"
#include "lan/host/master_host.h"
#include "lan/peer/local_peer_link_store.h"
#include "lan/peer/peer_link.h"
#include "lan/reporting_hooks.h"
#include "lan/coordinator/session_discovery.h"
#include "lan/coordinator/standby_election.h"
#include "platform/network_reachability.h"
#include "platform/secure_storage.h"

#include <QCoroTask>
#include <QMetaObject>
#include <QObject>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr {

// The transition the caller waited on was overtaken by a newer one.
class SessionTransitionCancelled : public StateError {
public:
    SessionTransitionCancelled() : StateError("The scanner session changed while connecting.") {}
    const char *typeName() const noexcept override { return "_SessionTransitionCancelled"; }
};

// The sentences the coordinator shows as its status.
namespace session_status {
inline constexpr const char *hosting = "Hosting session as master.";
inline constexpr const char *joining = "Joining session as peer...";
inline constexpr const char *offlineRestored = "Offline session restored. Scanning continues locally.";
inline constexpr const char *unableToJoin = "Unable to join the scanner session.";
inline constexpr const char *outdatedHost =
    "Connected to an outdated host. Update it for secure pairing and reliable failover.";
inline constexpr const char *connecting = "Connecting to master...";
inline constexpr const char *connected = "Connected to master.";
inline constexpr const char *disconnected = "Disconnected. Scanning continues locally.";
inline constexpr const char *masterLost = "Master lost. Electing a new host...";
inline constexpr const char *needsRepair = "The secure session connection needs repair. Pending scans are retained.";
inline constexpr const char *networkUnavailable = "Session network unavailable. Scanning is saved provisionally.";
inline constexpr const char *noManifestForTakeOver = "Cannot take over: offline manifest is missing.";
inline constexpr const char *reconnecting = "Reconnecting to master...";
inline constexpr const char *newerMasterFound = "A newer master was found. Rejoining as peer...";
inline constexpr const char *rejoinFailed = "Could not rejoin the newer master. Scanning remains stored locally.";
// "Promoted to master (term N)."
std::string promoted(int64_t leaderTerm);
} // namespace session_status

// What a host that continues a session keeps: the certificate its peers
// pinned and the secret they reconnect with. Named, so that a call site
// cannot give one for the other.
struct HostSessionOptions {
    std::optional<std::string> expectedLocalCertificateFingerprint{};
    std::optional<std::string> sessionSecret{};
    // For a takeover: the stations that could have taken over as well.
    std::vector<std::string> awaitedPeers{};
};

class LocalSessionCoordinator : public QObject {
    Q_OBJECT
public:
    // A master another station claims to be, and when that was heard.
    struct TermClaim {
        std::string sessionUuid;
        int64_t leaderTerm = 0;
        std::string masterDeviceId;
        Timestamp heardAt;
    };

    // Runs one guest-capture operation online for the signed-in account.
    using CaptureOperation = std::function<QCoro::Task<Json>(Json operation)>;

    // What the platform gives the coordinator besides the three parameters
    // every station passes; the defaults are the real ones.
    struct Services {
        SecureStorage &secureStorage;
        NetworkReachability *reachability = nullptr;
        Clock &clock = Clock::system();
        ReportingHooks hooks = ReportingHooks::crashReporting();
        DiscoverySettings discovery = {};
        LanInterfaceLister interfaces = systemLanInterfaces;
        // How hosts bind their listener; none: every IPv4 address.
        SessionHost::ServerBinder serverBinder = {};
    };

    static constexpr std::chrono::milliseconds peerGraceTime{8000};
    static constexpr std::chrono::milliseconds lanRetryTime{2000};
    static constexpr std::chrono::milliseconds electionRecheckTime{3000};
    static constexpr std::chrono::seconds standbyCoolDownTime{8};
    // How long a fenced host listens for a newer master: two beacons.
    static constexpr std::chrono::milliseconds newerMasterCheckTime{4000};

    // Starts nothing and opens no socket.
    LocalSessionCoordinator(CaptureOperation captureOperation, LocalDatabase &database, DeviceIdentity device,
                            Services services, QObject *parent = nullptr);
    ~LocalSessionCoordinator() override;

    // ---- State ----
    const std::optional<ScannerSession> &session() const { return _session; }
    const std::optional<OfflineManifest> &manifest() const { return _manifest; }
    const std::optional<std::string> &operatorUserId() const { return _operatorUserId; }
    const std::optional<std::string> &status() const { return _status; }
    uint64_t transitionGeneration() const { return _transitionGeneration; }
    const DeviceIdentity &device() const { return _device; }
    SessionDiscovery &discovery() { return *_discovery; }
    const std::map<std::string, std::string> &trustedFingerprints() const { return _trusted; }
    // How much of the host's list has reached this peer while it arrives in
    // pages: tickets received, of all; none when no list is arriving.
    struct ListProgress {
        int64_t received = 0;
        int64_t total = 0;
    };
    const std::optional<ListProgress> &listProgress() const { return _listProgress; }

    // ---- Roles ----
    // Hosts the session as master (a new session when sessionUuid is none).
    QCoro::Task<ScannerSession> hostSession(std::optional<std::string> operatorUserId, int64_t leaderTerm,
                                            OfflineManifest manifest, std::optional<std::string> participantLabel,
                                            std::optional<std::string> sessionUuid,
                                            HostSessionOptions options = {});
    QCoro::Task<ScannerSession> joinAsPeer(ScannerSession session, std::optional<std::string> operatorUserId,
                                           bool preserveOfflineStateOnFailure = false);
    QCoro::Task<ScannerSession> resumeHostSession(ScannerSession saved, OfflineManifest manifest);
    QCoro::Task<ScannerSession> resumePeerSession(ScannerSession saved,
                                                  std::optional<std::string> authenticatedScannerUserId = {});
    // A new LAN identity for this station, the next leader term and a new
    // secret; the session's peers pair again.
    QCoro::Task<ScannerSession> repairHostSession(std::optional<std::string> operatorUserId, OfflineManifest manifest,
                                                  ScannerSession saved);
    QCoro::Task<std::optional<ScannerSession>> refreshHostSession();
    QCoro::Task<std::optional<ScannerSession>> rotatePairingCode();
    // Leaves the current role: the session, manifest, operator and status are
    // cleared (and notified) at once, then the teardown is awaited; browsing
    // stops unless a newer transition began meanwhile.
    QCoro::Task<void> stop();
    QCoro::Task<void> startDiscovery();
    // Nothing while a peer link exists.
    QCoro::Task<void> stopDiscovery();

    // ---- Pairing and roster views ----
    ScannerSession parsePairingPayload(const std::string &text) const;
    std::vector<RosterEntry> roster() const;
    int rosterCount() const { return int(roster().size()); }
    std::vector<std::string> rosterLabels() const;
    bool hasDuplicateRosterLabels() const;
    std::optional<std::string> hostLabel() const;
    int outdatedPeerCount() const;

    bool isHosting() const { return _host != nullptr; }
    bool hasPeerLink() const { return _link != nullptr; }

    // Why this station's provisional admissions wait for a session host's
    // commit now: the host is at work on them, cannot be reached, or is this
    // station and holds them back.
    enum class HostWait { confirming, hostUnreachable, noSessionNetwork, checkingForNewerHost };
    HostWait hostWait() const;

    // ---- Submission ----
    // Hands the card to the role's session authority; without a role it is
    // only stored.
    QCoro::Task<ScanResultCardModel> submitScan(ScanResultCardModel card, std::optional<std::string> rawPayload = {});
    QCoro::Task<Json> submitCaptureOperation(Json operation);
    QCoro::Task<void> publishCaptureOperationResults(std::vector<Json> results);
    QCoro::Task<void> publishServerOutcomes(std::vector<Json> outcomes);
    // Adopts the manifest when it is of the session's event and not older;
    // listeners hear of it only when the held manifest changed.
    QCoro::Task<void> applyManifest(OfflineManifest manifest, std::vector<Json> relayProofs, bool persist = true,
                                    bool relay = true);
    bool shouldRelayManifest() const;
    bool hostManifestCursorDiffers(const std::optional<std::string> &cursor) const;
    void setRelayAvailable(bool available);
    QCoro::Task<void> recoverAfterResume();

Q_SIGNALS:
    // The state changed; readers look at the getters again.
    void changed();
    // Delivered after the adding operation has continued.
    void scanResults(const ScanResultCardModel &card);
    void inboundScans(const ScanResultCardModel &card);
    void manifestUpdates(const OfflineManifest &manifest);
    void serverOutcomes(const std::vector<Json> &outcomes);
    // listProgress() changed.
    void listProgressChanged();

private:
    // ---- Transitions ----
    void _ensureGeneration(uint64_t expected) const;
    void _ensureSessionCurrent(uint64_t expected, const ScannerSession &session) const;
    QCoro::Task<void> _teardown();
    static QCoro::Task<void> _runTeardown(std::vector<QCoro::Task<void>> steps);
    // Ends when the host start ended, whether it failed or not.
    static QCoro::Task<void> _settledStart(SharedTask<ScannerSession> start);
    void _notify() { Q_EMIT changed(); }
    void _setStatus(std::string status);

    // ---- The one timer slot ----
    void _armTimer(std::chrono::milliseconds delay, std::function<void()> action);
    void _cancelTimer();
    // Arms a one-shot timer held in `slot`; a timer that left the slot fires nothing.
    void _armSlot(std::unique_ptr<ClockTimer> &slot, std::chrono::milliseconds delay, std::function<void()> action);

    // ---- Roles ----
    QCoro::Task<ScannerSession> _hostSession(std::optional<std::string> operatorUserId, int64_t leaderTerm,
                                             OfflineManifest manifest, std::optional<std::string> participantLabel,
                                             std::optional<std::string> sessionUuid, HostSessionOptions options,
                                             bool checkForNewerMaster);
    void _onHostSession(SessionHost *host, uint64_t generation, const ScannerSession &updated);
    void _onPeerState(PeerLink *link, uint64_t generation, PeerConnectionState state);
    std::string _rejectionStatus(const PeerLink &link) const;
    void _listenToScanResults(QMetaObject::Connection subscription);
    void _onInboundScan(const ScanResultCardModel &card);

    // ---- Master loss ----
    QCoro::Task<void> _handleMasterLost();
    QCoro::Task<void> _runMasterLost();
    bool _isMasterStillLost(const ScannerSession &snapshot, const PeerLink *link) const;
    void _scheduleMasterLostRetry();
    void _startPeerGraceTimer();
    // Who could take over: everyone, and those of them not cooling down.
    struct StandbyField {
        std::vector<RosterCandidate> everyone;
        std::vector<RosterCandidate> candidates;
    };
    QCoro::Task<StandbyField> _standbyCandidates(ScannerSession snapshot, std::vector<RosterEntry> roster,
                                                 std::optional<Timestamp> heardAt);
    // Takes the session over at the term after those claimed, past one
    // more for each of `everyone` its election passed over, and awaits the
    // others of `everyone` that can host.
    QCoro::Task<void> _takeOver(ScannerSession snapshot, uint64_t generation, std::shared_ptr<PeerLink> link,
                                std::vector<RosterCandidate> everyone);
    void _startMasterLost();

    // ---- Terms other stations claimed ----
    // A claim is proven when a pinned link to its master showed it: a
    // healthy probe, or the welcome of the host a link reached. A beacon
    // alone proves nothing.
    void _noteTermClaim(const std::string &sessionUuid, int64_t leaderTerm, const std::string &masterDeviceId,
                        Timestamp heardAt, bool proven);
    // A proven master that outranks s's within the last 8 s: a higher
    // term, or s's term under a device id that sorts before s's master.
    bool _newerMasterHeard(const ScannerSession &s) const;
    // The term a takeover of s's session must pass, however long ago it was
    // claimed; 0 for none. An unproven claim counts up to the furthest term
    // one of the session's `stations` could take.
    int64_t _highestClaimedTerm(const ScannerSession &s, int64_t stations) const;
    // While a newer master is heard and the link has not reached it, the
    // handling runs again later, should that master not be reached.
    void _retryWhileNewerMasterHeard();

    // ---- Demotion ----
    QCoro::Task<void> _demoteToPeer(ScannerSession current, DiscoveredSession discovered);
    // A fenced host listens a while for a newer master of its session; the
    // fence lifts when none was proven, once the probes still out ended or
    // could have.
    void _checkForNewerMaster();
    void _liftFenceWhenChecked();

    // ---- Relayed results ----
    QCoro::Task<void> _applyCaptureOperationResults(std::vector<Json> results);
    QCoro::Task<void> _applyServerOutcomes(std::vector<Json> outcomes);
    void _onPeerManifest(PeerLink *link, uint64_t generation, const OfflineManifest &manifest);

    // ---- Trust ----
    void _rememberRosterTrust(const std::vector<RosterEntry> &roster);
    QCoro::Task<void> _restoreTrustedDevices(std::string sessionUuid, uint64_t generation);
    std::optional<std::string> _trustedFingerprintFor(const DiscoveredSession &discovered) const;

    // ---- Reachability ----
    void _watchConnectivity();
    void _onReachabilityChanged();

    // ---- Discovery probes ----
    void _onDiscovered(const std::vector<DiscoveredSession> &sessions);
    void _enqueueProbe(PendingDiscoveryProbe probe);
    void _startProbes(std::vector<PendingDiscoveryProbe> probes);
    QCoro::Task<void> _runProbe(PendingDiscoveryProbe probe);
    void _drainProbeQueue();
    void _actOnHealthyProbe(const PendingDiscoveryProbe &probe);

    template<typename Signal, typename Value>
    void _publish(Signal signal, Value value)
    {
        // Listeners hear of it from the event loop, after the adder went on.
        QMetaObject::invokeMethod(
            this, [this, signal, value = std::move(value)] { Q_EMIT(this->*signal)(value); }, Qt::QueuedConnection);
    }

    CaptureOperation _captureOperation;
    LocalDatabase &_database;
    DeviceIdentity _device;
    SecureStorage &_secureStorage;
    NetworkReachability *_reachability;
    Clock &_clock;
    ReportingHooks _hooks;
    LanInterfaceLister _interfaces;
    std::unique_ptr<SessionDiscovery> _discovery;
    // Shared with every link made here: a link lives on in the tasks that
    // still hold it, after this coordinator has gone.
    std::shared_ptr<LanIdentityStore> _identityStore;
    SessionHost::ServerBinder _serverBinder;
    std::shared_ptr<LocalPeerLinkStore> _linkStore;

    // At most one of the two is present; each goes by deleteLater.
    std::shared_ptr<SessionHost> _host;
    struct HostStart {
        SharedTask<ScannerSession> task;
        uint64_t id = 0;
    };
    std::optional<HostStart> _hostStart;
    uint64_t _hostStartSerial = 0;
    std::shared_ptr<PeerLink> _link;

    std::optional<ScannerSession> _session;
    std::optional<OfflineManifest> _manifest;
    std::optional<ListProgress> _listProgress;
    std::optional<std::string> _operatorUserId;
    std::optional<std::string> _status;
    uint64_t _transitionGeneration = 0;

    std::map<std::string, std::string> _trusted; // device id -> fingerprint

    // Subscriptions of the role (cancelled by every teardown) and the one
    // to reachability, which outlives roles.
    QMetaObject::Connection _scanSubscription;
    std::vector<QMetaObject::Connection> _roleSubscriptions;
    QMetaObject::Connection _discoverySubscription;
    QMetaObject::Connection _reachabilitySubscription;

    std::unique_ptr<ClockTimer> _timer;
    SharedTask<void> _lastTeardown;

    bool _masterLossRunning = false;
    // When the link last went from connected to lost (monotonic).
    std::optional<std::chrono::microseconds> _masterLostSince;
    std::map<std::string, Timestamp> _standbyCoolDown;
    // The newest master another station was proven to be, and the newest
    // one only heard of in beacons: a proven term is never taken over and
    // ends an election while it is fresh; a heard one only keeps a takeover
    // from hosting its term a second time.
    std::optional<TermClaim> _provenClaim;
    std::optional<TermClaim> _heardClaim;

    DiscoveryProbeBook _probes;
    // The fenced host's listening window, and whether a newer master was
    // confirmed for the current role.
    std::unique_ptr<ClockTimer> _newerMasterCheck;
    // After the listening, how long probes still out may hold the fence.
    std::chrono::microseconds _fenceCheckDeadline{0};
    std::unique_ptr<ClockTimer> _fenceBackstop;
    bool _newerMasterFound = false;
    LivenessGuard _liveness;
};

} // namespace kr
