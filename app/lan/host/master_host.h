#pragma once
// The master host of one LAN session. It serves "/health", "/manifest" and the
// "/ws" WebSocket on one TLS port under the station's certificate, admits
// peers through the join handshake, judges and commits every scan of every
// station into one signed commit log, keeps peers current with heartbeats and
// replays, and relays backend answers between stations.
//
// All work is ordered through three chains: the commit queue (commits, merges
// of earlier hosts' commits, re-commits of provisional scans, manifest
// updates), the message chain (every peer message, one at a time, whoever
// sent it) and the roster-save chain. Stop waits for all three.
//
// Everything runs on the main event loop.

#include "core/async.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/offline_manifest.h"
#include "core/raruda_models.h"
#include "core/session_records.h"
#include "data/stored_commit.h"
#include "lan/lan_identity.h"
#include "lan/host/master_host_lease.h"
#include "lan/host/master_host_server.h"
#include "lan/host/master_host_verdict.h"
#include "lan/reporting_hooks.h"
#include "lan/session_protocol.h"

#include <QCoroTask>
#include <QFuture>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace kr {
class ManifestWireText;
}

namespace kr {

class LocalDatabase;
class NetworkReachability;
struct LoggedCommit;
struct ReplicationAck;

// What the station's environment gives a session host besides its session.
struct SessionHostServices {
    // The host's usable LAN address, none when there is none; may throw.
    using LanAddressProbe = std::function<QCoro::Task<std::optional<std::string>>()>;
    // Binds a listener with the given TLS context; throws when it cannot.
    using ServerBinder = std::function<std::unique_ptr<HostServer>(QSslConfiguration tls)>;
    // Whether this station still holds the LAN key of that device and
    // certificate: an earlier identity of its own, never a peer.
    using FormerSelf = std::function<QCoro::Task<bool>(std::string deviceId, std::string fingerprint)>;

    Clock *clock = nullptr;                      // the system clock when none
    NetworkReachability *reachability = nullptr; // no change subscription when none
    ReportingHooks reporting;
    LanAddressProbe lanAddressProbe;             // probeUsableLanAddress when none
    ServerBinder serverBinder;                   // every IPv4 address, a system-chosen port
    FormerSelf formerSelf;                       // no former identities when none
    // The index of the host's manifest when the creator built it already
    // (off the main thread, for a long list); else it is built at construction.
    std::shared_ptr<const HostTicketIndex> tickets;
};

class SessionHost : public QObject {
    Q_OBJECT
public:
    // Runs one guest-capture operation online (the application controller's).
    using CaptureOperation = std::function<QCoro::Task<Json>(Json operation)>;
    // The coordinator's appliers of relayed guest-operation results and of
    // server outcomes.
    using ResultsApplier = std::function<QCoro::Task<void>(std::vector<Json> results)>;
    using LanAddressProbe = SessionHostServices::LanAddressProbe;
    using ServerBinder = SessionHostServices::ServerBinder;
    using Services = SessionHostServices;

    static constexpr int maxDevices = 15;
    static constexpr int protocolVersion = 3;
    static constexpr std::chrono::milliseconds tickInterval{1000};
    static constexpr std::chrono::milliseconds registrationTimeout{15000};
    static constexpr std::chrono::microseconds silenceLimit{8000000};
    // The host's own hold-ups it keeps: every tick adds its interval to a
    // silence, so a peer silent for more ticks than the limit has seconds is
    // dropped whatever came before them.
    static constexpr size_t heldUpKept = size_t(silenceLimit / tickInterval) + 2;
    static constexpr std::chrono::seconds joinTokenLifetime{600};
    static constexpr std::chrono::milliseconds listenerCheckTimeout{2000};
    // What one admitted connection may have waiting before it is no longer
    // read from, and how fast it may send: a station sends a scan, an
    // acknowledgement per commit and a heartbeat a second; a replay it
    // catches up on is acknowledged commit by commit. One message larger
    // than the bytes waits alone.
    static constexpr size_t maxQueuedFrames = 256;
    static constexpr size_t maxQueuedBytes = 8 * 1024 * 1024;
    static constexpr double framesPerSecond = 500;
    static constexpr double frameBurst = 4000;
    // Scans of one peer in the commit queue at once: each busy door gets an
    // equal share of the commits, and a scan of a quiet one waits behind at
    // most this many of each other door's.
    static constexpr int maxScansCommittingPerPeer = 8;
    // Before its key is proven a connection sends two frames.
    static constexpr size_t maxQueuedHandshakeFrames = 4;
    static constexpr double handshakeFramesPerSecond = 4;
    static constexpr double handshakeFrameBurst = 16;
    // ... and a hello and a key proof in all: two hellos' worth of bytes.
    static constexpr size_t maxHandshakeBytes = 512 * 1024;
    // A peer's replay requests are served one at a time, each at least this
    // long after the last began; those that come meanwhile are served as one,
    // the latest. A station asks again after a heartbeat shows a gap.
    static constexpr std::chrono::milliseconds replayRequestInterval{1000};
    // Replayed commits sent in one turn of the loop.
    static constexpr size_t replayCommitsPerTurn = 50;
    // The next page of a list goes out only while less than this waits to
    // leave on its connection: a peer that does not read holds no more.
    static constexpr qint64 maxListBytesQueued = 1024 * 1024;
    // Connections not admitted yet, overall and from one address.
    static constexpr int maxUnadmitted = 32;
    static constexpr int maxUnadmittedPerAddress = 4;

    SessionHost(std::optional<std::string> operatorUserId, CaptureOperation captureOperation, LocalDatabase &database,
                DeviceIdentity device, LanIdentity identity, OfflineManifest manifest,
                ResultsApplier applyCaptureOperationResults, ResultsApplier applyServerOutcomes,
                ScannerSession session, Services services = {}, QObject *parent = nullptr);
    ~SessionHost() override;

    // The hosted session with role, address, port, master and fingerprint set.
    QCoro::Task<ScannerSession> start();
    // For good: a new session role makes a new host.
    QCoro::Task<void> stop();
    QCoro::Task<void> refreshEndpoint(bool verifyListener = false);
    QCoro::Task<ScannerSession> refreshSession();
    // A new join token valid 600 s; the old one stops working at once.
    QCoro::Task<ScannerSession> rotateJoinToken();

    // The host's own entry first.
    std::vector<RosterEntry> rosterEntries() const;
    // Admitted peers that speak a protocol below 2.
    int outdatedPeerCount() const;
    const ScannerSession &session() const { return _session; }
    const OfflineManifest &manifest() const { return _manifest; }
    bool isRunning() const { return _tickTimer != nullptr; }
    // The bound listener's port, none while there is none.
    std::optional<quint16> listenerPort() const;
    // The last probe found a LAN address other stations can reach; the
    // session's address is a stand-in otherwise.
    bool hasUsableLanAddress() const { return _lanAddressAvailable; }
    int peerCount() const { return int(_peers.size()); }
    int64_t masterSeq() const { return _masterSeq; }
    // Scans queued for their commit behind the running job.
    int waitingCommits() const { return _commitJobsWaiting; }
    // The discovery beacon of the host's current state.
    Json beaconPayload() const;

    // ---- Commit log ----
    // The host station's own scan: committed, then sent to every peer.
    QCoro::Task<ScanResultCardModel> submitScan(ScanResultCardModel card, std::optional<std::string> rawPayload);
    // Queues one commit; a failed commit does not hold up later ones.
    QCoro::Task<ScanResultCardModel> commitScan(ScanResultCardModel card, std::optional<std::string> rawPayload,
                                                bool allowLegacyCaptureOff = false, bool useRecordedPolicy = false);

    // ---- Fencing ----
    // A host that may have been superseded while it was away (resumed on a
    // saved session, or its own tick held up longer than peers wait for it)
    // commits no admission until the coordinator has checked for a newer
    // master: admissions are saved provisionally and committed once the
    // fence lifts. Only a session that has had peers is fenced; no other
    // station can host it otherwise. Called before start, fences from start.
    void fence();
    void liftFence();
    bool isFenced() const { return _fenced; }
    // Why admissions are saved provisionally now instead of committed.
    enum class ProvisionalReason { none, noLanAddress, fenced, noLease };
    ProvisionalReason provisionalReason() const;
    // Whether every peer that could take the session over has shown lately
    // that it still follows this host; only then is an admission confirmed.
    bool holdsLease() const;
    // A peer of this session was heard claiming a newer term: while it is,
    // its silence is not taken for its absence.
    void noteNewerTermClaim(const std::string &deviceId);
    // Stations that could have taken the session over as well as this one:
    // no admission is confirmed until each joined or HostLease::awaitTime
    // passed. Called before start.
    void awaitPeers(const std::vector<std::string> &deviceIds);

    // ---- Manifest, outcomes and guest operations ----
    // Queued with the commits; completes when the update ran.
    QCoro::Task<void> updateManifest(OfflineManifest manifest, bool persist = true);
    void broadcastServerOutcomes(std::vector<Json> outcomes);
    void broadcastCaptureOperationResults(std::vector<Json> results);
    // Online here, or through a signed-in online peer; at most 15 s.
    QCoro::Task<Json> runCaptureOperation(Json operation);
    // This station itself is signed in and can reach the backend.
    void setRelayAvailable(bool available) { _manifestRelayAvailable = available; }

    // Acknowledgements are only bookkeeping (a peer tells its coverage again
    // at every connection): they are gathered this long and written in one
    // transaction, not one sync of the disk per peer and commit.
    static constexpr std::chrono::milliseconds ackWriteDelay{500};
    static constexpr int maxPendingCaptureOperations = 32;
    static constexpr std::chrono::milliseconds captureOperationTimeout{15000};
    static constexpr int receiptReplayBatch = 200;
    static constexpr int captureResultChunk = 100;

    // One guest operation waiting for its result (internal).
    struct PendingOperation;

Q_SIGNALS:
    // The hosted session after each change that matters.
    void sessionChanges(const kr::ScannerSession &session);
    // The roster after each membership change.
    void rosterChanges(const std::vector<kr::RosterEntry> &roster);
    // Cards committed for peers, by reconciles and by merges.
    void scans(const kr::ScanResultCardModel &card);
    // The host found its own tick held up longer than peers wait, and fenced
    // itself.
    void wentAway();

private:
    struct PeerConnection;
    using Peer = std::shared_ptr<PeerConnection>;

    // ---- server and endpoints (master_host.cpp) ----
    QCoro::Task<void> shutdown();
    QCoro::Task<std::optional<std::string>> probeLanAddress();
    void serve(std::unique_ptr<HostServer> server);
    void closeServer();
    void onListenerFailed(HostServer *server, uint64_t generation, QString error);
    void reportListenerFailure(const QString &error);
    HostResponse handleRequest(const HostRequest &request);
    HostResponse handleHttpRequest(const HostRequest &request);
    Json healthBody() const;
    bool isAuthorized(const std::optional<std::string> &token) const;
    void acceptWebSocket(HostWebSocket *socket, const HostRequest &request);
    // Sheds the oldest connections not admitted beyond the bounds, first of
    // `address`.
    void boundUnadmitted(const std::optional<std::string> &address);
    void enqueueFrame(Peer peer, std::string text);
    // Judges a frame before it is queued; false when the connection was closed for it.
    bool withinBudget(const Peer &peer, SessionMessageKind kind, size_t bytes);
    QCoro::Task<void> pumpInbox(Peer peer);
    void schedulePump(const Peer &peer);
    // One heartbeat for any number of departures in one turn of the loop.
    void scheduleHeartbeat();
    void updatePreferredAddresses();
    // Ends a connection: unregistered, closed (with `code`, else normally),
    // and the remaining peers hear the new roster.
    void removePeer(const Peer &peer, std::optional<int> code = std::nullopt);
    bool isRegistered(const Peer &peer) const;
    RosterEntry ownRosterEntry() const;
    QCoro::Task<void> saveSession(ScannerSession session, bool announce);
    QCoro::Task<void> runRefresh(uint64_t generation, bool verifyListener);
    QCoro::Task<void> refreshEndpointNow(uint64_t generation, bool verifyListener);
    QCoro::Task<void> rebindServer(uint64_t generation);
    QCoro::Task<bool> verifyListener();
    bool stillCurrent(uint64_t generation) const { return isRunning() && _endpointGeneration == generation; }
    void send(const Peer &peer, SessionMessageKind kind, Json data) const;
    std::string messageText(SessionMessageKind kind, Json data) const;
    std::string messageTextWithData(SessionMessageKind kind, const std::string &dataText) const;

    // ---- routing and the join handshake (master_host_join.cpp) ----
    QCoro::Task<void> handleFrame(Peer peer, std::string text);
    QCoro::Task<void> pumpInLine(Peer peer);
    QCoro::Task<void> handleHello(Peer peer, Json data);
    QCoro::Task<void> handleKeyProof(Peer peer, Json data);
    // Runs a peer's request beside the message chain; stop waits for it.
    void keepRunning(QCoro::Task<void> task);
    // Serves the peer's waiting replay request once its turn has come.
    void serveDueReplay(const Peer &peer);
    // Replays what `ranges` asks for (without ranges, what lies above the
    // `vector`'s heads), then serves the peer's next request if one waits.
    QCoro::Task<void> serveReplayRequest(Peer peer, std::optional<Json> ranges,
                                         std::map<std::string, int64_t> vector = {});
    QCoro::Task<void> admitPeer(Peer peer, Json hello);
    // What an admitted peer is sent after its welcome and list: the log it
    // lacks, then the rest of its welcome.
    QCoro::Task<void> finishWelcome(Peer peer, std::map<std::string, int64_t> vector);
    void rejectForAdmissionTime(const Peer &peer);
    void rejectForCaptureUpdate(const Peer &peer);
    bool hostRequiresGuestCapture() const;

    // ---- the list sent to peers (master_host_list.cpp) ----
    // The wire form of the held list, written on a worker at its first use
    // and kept until the list changes.
    QCoro::Task<std::shared_ptr<const ManifestWireText>> listWireText();
    // Sends the held list to `peer`: at its welcome, and as the answer to
    // its request or refused relay. A request is answered once a version:
    // not again while that version is being written to it, nor after it was
    // sent in answer before. A repeated request costs the host nothing.
    void sendList(const Peer &peer, bool answer);
    QCoro::Task<void> startList(Peer peer, uint64_t version);
    // Writes the next page of the list under way while little waits to leave.
    void pumpList(const Peer &peer);
    // Writes the message of its next page on a worker.
    void writeListPage(const Peer &peer);
    void schedulePumpList(const Peer &peer);
    // The held list changed: a new version, its wire form to be written.
    void listChanged();
    // "/manifest": the list's wire form once it is written. A long list not
    // written yet is begun on a worker and asked for again (503), so that
    // no request writes it on the main loop.
    HostResponse manifestResponse();

    // ---- commit log (master_host_commits.cpp) ----
    // Commits decided whose signing and save are still to come: scans queued
    // together share one transaction. Numbers given to them count as taken
    // only once that save is durable.
    // A decided scan as stored, with the commit as signed and stored when
    // this run signed it: its messages are sent without reading the log.
    struct Committed {
        ScanResultCardModel card;
        std::shared_ptr<const Json> signedCommit{};
    };
    struct GroupedCommit {
        ScanResultCardModel card; // also the result when the save reads back nothing
        std::optional<std::string> rawPayload{};
        // Set for a commit; a provisional save has neither.
        std::optional<int64_t> masterSeq{};
        Json covered{}; // the card's map with its master_seq, as signed
        // Its signature and compact form, begun as soon as it is decided.
        QFuture<std::shared_ptr<const stored_commit::SignedCommit>> signing{};
        Completion<Committed> done{};
    };
    QCoro::Task<void> restoreCommitState();
    // The log's rows of this station's own commits that do not hold (or are
    // missing beside their scans), signed again from the scans and put back;
    // the other stations' commits that do not hold, per stream: the log
    // cannot vouch for those.
    QCoro::Task<std::map<std::string, std::set<int64_t>>> checkCompactCommits();
    // This station's own commit of the stored scan row, signed again and put
    // in the log in place of a row that does not hold; none when the row is
    // not this station's commit.
    QCoro::Task<std::optional<Json>> resignOwnCommit(Json scanRow);
    // A logged commit as it may be served: its payload when that holds, this
    // station's own signed again, else none (reported as `operation`).
    QCoro::Task<std::optional<Json>> servableCommit(LoggedCommit logged, std::string operation);
    // Whether a logged commit may not be served as stored: it does not
    // read, or was found not to hold.
    bool isUnheld(const LoggedCommit &logged) const;
    // The master_seq a scan's commit carries: as committed in this run, else
    // as its retained commit holds it.
    std::optional<int64_t> masterSeqOf(const std::string &clientScanId, const Json *retained) const;
    QCoro::Task<Committed> commitScanNow(ScanResultCardModel card, std::optional<std::string> rawPayload,
                                         bool useRecordedPolicy, bool allowLegacyCaptureOff);
    // commitScan, with what was signed.
    QCoro::Task<Committed> queueCommit(ScanResultCardModel card, std::optional<std::string> rawPayload,
                                       bool allowLegacyCaptureOff = false, bool useRecordedPolicy = false);
    // Decides one scan inside the commit queue: a card settled at once, or a
    // signed commit that waits in the open group for its save.
    QCoro::Task<Completion<Committed>> decideCommit(ScanResultCardModel card, std::optional<std::string> rawPayload,
                                                   bool useRecordedPolicy, bool allowLegacyCaptureOff);
    QCoro::Task<Completion<Committed>> commitJob(ScanResultCardModel card, std::optional<std::string> rawPayload,
                                                bool useRecordedPolicy, bool allowLegacyCaptureOff);
    // Stores the open group in one transaction; each of its cards completes
    // only then, or every one fails with the save's error.
    QCoro::Task<void> storeCommitGroup();
    // Every other job of the commit queue stores the open group first.
    template<typename Job>
    auto onCommitQueue(Job job) -> std::invoke_result_t<Job>;
    Completion<Committed> groupCommit(GroupedCommit commit);
    bool sharesGroup(const ScanResultCardModel &card) const;
    int64_t nextOriginSequence(const ScanResultCardModel &card, int64_t stored) const;
    // Sends a committed card's messages in commit order.
    QCoro::Task<void> acknowledgePeerScan(Peer peer, QCoro::Task<Committed> commit,
                                          std::optional<std::string> rawPayload);
    // One of the peer's scans left the commit queue: a scan it holds back may go.
    void finishScanCommit(const Peer &peer);
    QCoro::Task<ScanResultCardModel> tellOwnCommit(QCoro::Task<Committed> commit, std::optional<std::string> rawPayload);
    QCoro::Task<ScanResultCardModel> evaluateAdmission(ScanResultCardModel card, std::optional<std::string> rawPayload,
                                                       bool useRecordedPolicy, bool allowLegacyCaptureOff);
    QCoro::Task<void> handlePeerScan(Peer peer, Json data);
    void handleReplicateAck(const Peer &peer, const Json &data);
    // Acknowledgements that arrive while earlier ones are being written go
    // to the store together, in arrival order, with the next write.
    QCoro::Task<void> writeReplicationAcks(Completion<bool> flush);
    QCoro::Task<void> handleCommitReplay(Json data);
    // A log row of the commit that does not hold gives way to the checked
    // one, and the scan keeps its master sequence.
    QCoro::Task<void> mergeSignedCommit(ScanResultCardModel card, Json commit, std::optional<Json> finalCapture);
    QCoro::Task<void> applyCommitFinalResult(Json result);
    // The "scan_commit"/"scan_ack" data of a committed card; the retained
    // commit is read from the log unless `signedCommit` is what it holds.
    QCoro::Task<Json> commitMessageData(ScanResultCardModel card, std::optional<std::string> rawPayload,
                                        std::shared_ptr<const Json> signedCommit = {});
    QCoro::Task<void> broadcastCommit(ScanResultCardModel card, std::optional<std::string> rawPayload,
                                      std::optional<std::string> exceptDeviceId,
                                      std::shared_ptr<const Json> signedCommit = {});
    bool hasOpenPeer(const std::optional<std::string> &exceptDeviceId) const;
    // `dataText`: the commit's data as compact JSON, written once for all.
    void sendCommit(const std::string &dataText, const std::optional<std::string> &exceptDeviceId) const;
    QCoro::Task<void> reconcileProvisionalScans(std::optional<std::string> excludingScanId);
    QCoro::Task<void> commitPendingProvisionalScans();
    QCoro::Task<void> runProvisionalReconcile();
    void scheduleReconcile();
    void trustCommitCertificate(const std::string &deviceId, const std::string &fingerprint);
    // Fences the host when more time than the silence limit passed since its
    // last tick.
    void checkAway();
    void announceScan(const ScanResultCardModel &card);

    // ---- heartbeats, replay and relays (master_host_relay.cpp) ----
    void tick();
    // How long `peer` has been silent by `now`, less the time this host's
    // own loop was held up meanwhile.
    std::chrono::microseconds silenceOf(const PeerConnection &peer, std::chrono::microseconds now) const;
    // A heartbeat as it goes out now, numbered for the lease.
    QString heartbeatText();
    void sendHeartbeat();
    void handlePeerHeartbeat(const Peer &peer, const Json &data);
    bool canReplayTo(const Peer &peer) const;
    void replayTo(const Peer &peer);
    QCoro::Task<void> replayReceipts(Peer peer);
    QCoro::Task<void> handleReplayRequest(Peer peer, std::optional<Json> ranges, std::map<std::string, int64_t> vector);
    QCoro::Task<void> sendStoredCaptureResults(Peer peer);
    QCoro::Task<void> applyManifestUpdate(OfflineManifest manifest, bool persist);
    Peer onlineRelayPeer() const;
    QCoro::Task<void> handleManifestRelay(Peer peer, Json data);
    QCoro::Task<void> handleRelayedOutcomes(Json data);
    QCoro::Task<void> handleCaptureOperationRequest(Peer peer, Json data);
    QCoro::Task<void> handleCaptureOperationResultsMessage(Peer peer, Json data);
    QCoro::Task<void> handleCaptureOperationResults(Json results);
    QCoro::Task<void> dispatchCaptureOperation(Json operation, std::shared_ptr<PendingOperation> pending);
    void failPendingCaptureOperations();

    // ---- helpers ----
    void spawn(QCoro::Task<void> task, const char *what);
    Clock &clock() const { return *_clock; }

    // Construction.
    std::optional<std::string> _operatorUserId;
    CaptureOperation _captureOperation;
    LocalDatabase &_database;
    DeviceIdentity _device;
    LanIdentity _identity;
    SessionHostServices::FormerSelf _formerSelf;
    OfflineManifest _manifest;
    std::shared_ptr<const HostTicketIndex> _tickets;
    ResultsApplier _applyCaptureOperationResults;
    ResultsApplier _applyServerOutcomes;
    ScannerSession _session;
    Clock *_clock;
    NetworkReachability *_reachability;
    ReportingHooks _reporting;
    LanAddressProbe _lanAddressProbe;
    ServerBinder _serverBinder;

    // Server and endpoints.
    std::unique_ptr<HostServer> _server;
    std::map<std::string, Peer> _peers;        // admitted peers by device id
    std::vector<Peer> _connections;            // every open connection, admitted or not
    std::set<std::string> _knownAddresses;     // of every station admitted while hosting
    bool _heartbeatDue = false;
    std::map<std::string, std::string> _trustedDevicePins;
    SerialQueue _messageChain;
    // Admitted peers' frames queued on the message chain, or being handled.
    int _messagesInLine = 0;
    std::unique_ptr<ClockTimer> _tickTimer;
    QMetaObject::Connection _connectivitySubscription;
    uint64_t _endpointGeneration = 0;
    std::optional<SharedTask<void>> _refreshInFlight;
    bool _refreshVerifiesListener = false;
    uint64_t _refreshSerial = 0;
    bool _streamsOpen = true;

    // Commit log.
    SerialQueue _commitQueue;
    std::vector<GroupedCommit> _commitGroup;
    int _commitJobsWaiting = 0;
    static constexpr size_t maxCommitGroup = 64;
    // The messages of commits leave in the order of their master_seq.
    SerialQueue _commitSends;
    int64_t _masterSeq = 0;
    int64_t _commitSequence = 0;
    // Commits of this run, and unchecked ones restored; a checked commit's
    // master_seq is read from the store.
    std::map<std::string, int64_t> _masterSeqByScan;
    SessionCommitCoverage _coverage;
    // The other stations' commits whose stored row was found not to hold
    // (device, term, sequence): never served, and replaced by a checked one
    // a peer replays.
    std::set<std::tuple<std::string, int64_t, int64_t>> _unheldCommits;
    std::map<std::string, std::set<std::string>> _trustedCommitCertificates;
    bool _hadPeers = false;
    bool _lanAddressAvailable = false;
    bool _reconcileDue = false;
    bool _reconcileScheduled = false;
    bool _fenced = false;
    HostLease _lease;
    std::chrono::microseconds _lastTickAt{0}; // monotonic
    // Each time the loop was held up (busy, or starved of the processor), as
    // a tick late by `length` shows: when it ended (monotonic) and how long.
    struct HeldUp {
        std::chrono::microseconds endedAt;
        std::chrono::microseconds length;
    };
    std::deque<HeldUp> _heldUp;
    // Peers' acknowledgements wait here while earlier ones are written; stop
    // drains the chain that writes them.
    std::vector<ReplicationAck> _pendingAcks;
    bool _writingAcks = false;
    // Settled to write the waiting acknowledgements without waiting longer.
    Completion<bool> _ackFlush;
    SerialQueue _ackChain;

    // The held list's version, raised with every change, and its wire form.
    uint64_t _listVersion = 1;
    std::optional<SharedTask<std::shared_ptr<const ManifestWireText>>> _listText;
    uint64_t _listTextVersion = 0;
    std::shared_ptr<const ManifestWireText> _listTextWritten; // once written

    // Heartbeats and relays.
    bool _manifestRelayAvailable = false;
    SerialQueue _rosterSaveChain;
    std::vector<SharedTask<void>> _replays;
    std::map<std::string, std::shared_ptr<PendingOperation>> _pendingCaptureOperations;
    std::map<std::string, Json> _captureOperationRequests;
    std::map<std::string, std::string> _captureOperationRelays;
    // Requests of peers, run beside the message chain.
    std::vector<SharedTask<void>> _peerOperations;

    LivenessGuard _liveness;
};

template<typename Job>
auto SessionHost::onCommitQueue(Job job) -> std::invoke_result_t<Job>
{
    return _commitQueue.run([this, job = std::move(job)]() mutable -> std::invoke_result_t<Job> {
        co_await storeCommitGroup();
        co_return co_await job();
    });
}

} // namespace kr
