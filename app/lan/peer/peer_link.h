#pragma once
// A peer station's one link to its session's master host: a WebSocket over
// TLS pinned to the host certificate the session recorded. The link joins
// (hello, key proof, welcome), keeps itself connected (master watchdog,
// reconnect with back-off, switch to another host) and hands inbound
// messages to their handlers strictly one at a time in arrival order.

#include "core/async.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/raruda_models.h"
#include "core/session_records.h"
#include "lan/lan_identity.h"
#include "core/offline_manifest.h"
#include "core/scan_record.h"
#include "lan/peer/peer_link_store.h"
#include "lan/reporting_hooks.h"
#include "lan/session_proofs.h"
#include "lan/session_protocol.h"
#include "lan/session_transport.h"
#include "lan/manifest_wire_text.h"

#include <QCoroTask>
#include <QFuture>
#include <QObject>
#include <QThreadPool>
#include <QWebSocket>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace kr {

enum class PeerConnectionState { connecting, connected, disconnected, masterLost };
const char *peerConnectionStateName(PeerConnectionState state);

// The sentence a reject reason shows.
const char *rejectSentence(SessionRejectReason reason);

// Two manifests of one event that differ in nothing a listener acts on.
bool sameManifestState(const OfflineManifest &a, const OfflineManifest &b);

class PeerLink : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds connectionTimeout{8000};
    static constexpr std::chrono::milliseconds heartbeatTimeout{8000};
    static constexpr std::chrono::milliseconds confirmationWait{2000};
    static constexpr std::chrono::milliseconds captureOperationWait{15000};
    static constexpr int commitReplayBatch = 200;
    // The most the socket takes in for one turn of the loop.
    static constexpr qint64 readPerTurnBytes = 512 * 1024;
    // Commits that wait one behind the other are stored together, up to this
    // many in one store transaction.
    static constexpr int commitApplyBatch = 100;
    // A scan the host has not confirmed this long after it was sent (its
    // send or the host's commit failed) is sent again while connected, at
    // most this many at a heartbeat.
    static constexpr std::chrono::milliseconds unconfirmedResendTime{8000};
    static constexpr int unconfirmedResendBatch = 100;
    // Of the scans a station sends again (its backlog after a welcome), at
    // most this many are on their way unanswered: the host takes a
    // station's messages in order, and the answers to its heartbeats, on
    // which its lease waits, must not queue behind a whole backlog. One
    // unanswered this long no longer counts.
    static constexpr int replayScansInFlight = 64;
    static constexpr std::chrono::milliseconds replayAnswerWait{2000};
    static constexpr int protocolVersion = 3;
    static const std::vector<std::string> &capabilities();

    struct Callbacks {
        // Runs a guest-capture operation online; gives the backend's result.
        std::function<QCoro::Task<Json>(Json operation)> captureOperation;
        std::function<QCoro::Task<void>(std::vector<Json> outcomes)> applyServerOutcomes;
        std::function<QCoro::Task<void>(std::vector<Json> results)> applyCaptureOperationResults;
    };

    // The store, identity store and clock must outlive the link.
    PeerLink(PeerLinkStore &database, DeviceIdentity device, ScannerSession session,
             std::optional<std::string> operatorUserId, LanIdentityStore &identityStore, Callbacks callbacks = {},
             Clock &clock = Clock::system(), ReportingHooks hooks = {}, QObject *parent = nullptr);
    ~PeerLink() override;

    // Keeps an object the link's references point into for as long as the
    // link lives, which may be past its maker: tasks still running hold it.
    void retain(std::shared_ptr<const void> dependency) { _retained.push_back(std::move(dependency)); }

    // Completes once connected; fails with the attempt's error.
    QCoro::Task<void> connect();
    // Switches to another host of the same session; completes when connected
    // to it or when the current host is kept.
    QCoro::Task<void> retarget(ScannerSession target);
    // Ends the link for good.
    QCoro::Task<void> close();
    // True when the frame was handed to the socket.
    bool send(const SessionMessage &message);
    bool send(SessionMessageKind kind, Json data);

    // Stores the scan and sends it to the host; an admission waits up to 2 s
    // for the host's commit and otherwise shows as provisional.
    QCoro::Task<ScanResultCardModel> submitScan(ScanResultCardModel card, std::optional<std::string> rawPayload);
    void setRelayAvailable(bool available);
    void sendServerOutcomes(Json results);
    void sendCaptureOperationResults(Json results);
    void sendManifestRelay(OfflineManifest manifest, Json relayProofs);
    // Asks the host to get a guest-capture operation done; gives the proven result.
    QCoro::Task<Json> submitCaptureOperation(Json operation);

    PeerConnectionState state() const { return _state; }
    bool isClosed() const { return _closed; }
    std::exception_ptr fatalError() const { return _fatalError; }
    std::optional<SessionRejectReason> rejectReason() const { return _rejectReason; }
    const ScannerSession &session() const { return _session; }
    const std::optional<std::string> &operatorUserId() const { return _operatorUserId; }
    const std::optional<std::string> &masterDeviceId() const { return _masterDeviceId; }
    const std::set<std::string> &hostCapabilities() const { return _hostCapabilities; }
    const std::vector<RosterEntry> &roster() const { return _roster; }
    const std::optional<Timestamp> &rosterUpdatedAt() const { return _rosterUpdatedAt; }
    // When the host sent that roster, on the host's clock (the one its
    // last-seen times are on); none when the heartbeat did not say.
    const std::optional<Timestamp> &rosterSentAt() const { return _rosterSentAt; }
    bool hostRelayAvailable() const { return _hostRelayAvailable; }
    const std::vector<std::string> &manifestRelayDevices() const { return _manifestRelayDevices; }
    const std::optional<std::string> &hostManifestCursor() const { return _hostManifestCursor; }
    bool relayAvailable() const { return _relayAvailable; }
    const std::optional<OfflineManifest> &manifest() const { return _manifest; }
    // When the master watchdog last started (monotonic): never before the
    // link last heard its host, so no standby is elected sooner than the
    // watchdog's time after it.
    std::chrono::microseconds watchdogArmedAt() const
    {
        return _masterWatchdogDue - std::chrono::microseconds(heartbeatTimeout);
    }
    // The host's wall clock less this station's, as the last handshake
    // showed it; none before one.
    const std::optional<std::chrono::microseconds> &hostClockOffset() const { return _hostClockOffset; }

Q_SIGNALS:
    // The link's streams; nothing is added once the link is closed.
    void states(kr::PeerConnectionState state);
    void scans(const kr::ScanResultCardModel &card);
    void rosterUpdates(const std::vector<kr::RosterEntry> &roster);
    void manifests(const kr::OfflineManifest &manifest);
    // How much of a list arriving in pages is here: its tickets received so
    // far of all it holds; (total, total) once it is complete.
    void listProgress(qint64 received, qint64 total);

private:
    // One socket; handlers compare it with the current one.
    struct Channel {
        std::unique_ptr<QWebSocket> socket;
        std::unique_ptr<QObject> listener; // the frame and end subscriptions
    };
    using ChannelPtr = std::shared_ptr<Channel>;
    using Handshake = Completion<std::monostate>;
    // A committed scan waiting on the message queue; `serial` numbers every
    // queued message, so consecutive serials have nothing in between.
    struct WaitingCommit {
        uint64_t serial;
        ChannelPtr channel;
        uint64_t generation;
        SessionMessage message;
    };
    // A "manifest" message as a pool thread read it.
    struct ReadManifest {
        bool parsed = false; // false: the frame is no message and is dropped
        Json data;           // without its tickets when `list` holds them
        std::optional<OfflineManifest> list; // a whole list, or one page's header and tickets
        std::optional<ManifestPage> page;
        std::exception_ptr failure; // a FormatError: the host is asked for the whole list
    };
    using ManifestReading = QFuture<std::shared_ptr<ReadManifest>>;
    static std::shared_ptr<ReadManifest> readManifestMessage(std::string_view text);
    static std::shared_ptr<ReadManifest> readManifestData(Json data);
    // Frames this long are looked at by their head for a list, which is read
    // aside; the head holds the envelope of any message this build writes.
    static constexpr qsizetype kReadAsideFrom = 64 * 1024;
    static constexpr qsizetype kEnvelopeHead = 512;
    // The list arriving in pages on one socket.
    struct ListPages {
        ChannelPtr channel;
        OfflineManifest header{OfflineManifest::Fields{}}; // without tickets
        size_t count = 0;
        size_t ticketCount = 0;
        size_t next = 0;
        size_t received = 0;
        std::vector<TicketSnapshot> tickets;
        // The link holds this list already: its pages are only counted.
        bool held = false;
        // Its keys were checked on its first page.
        bool proven = false;
    };
    // A committed scan that passed the checks that need no store.
    struct CheckedCommit {
        SessionMessage message;
        Json scan;
        std::optional<int64_t> masterSeq;
        std::optional<Json> commit;
        ScanResultCardModel card;
    };

    // Connection (peer_link.cpp)
    QCoro::Task<void> runAttempt(uint64_t generation, uint64_t attemptId);
    QCoro::Task<void> _connectOnce(uint64_t generation);
    QCoro::Task<void> _openSocket(uint64_t generation, Handshake handshake);
    QCoro::Task<void> _teardownSocket();
    QCoro::Task<void> runRetarget(ScannerSession target);
    void _onFrame(const ChannelPtr &channel, const QString &text);
    // Appends a message's handling to the message queue.
    void enqueueHandling(std::function<QCoro::Task<void>()> handling);
    static void reportMessageFailure(const std::exception &error);
    // Whether a queued message is handled at all (still current, and the
    // link connected unless it is part of the handshake).
    bool acceptsMessage(const ChannelPtr &channel, uint64_t generation, const SessionMessage &message) const;
    QCoro::Task<void> _handleMessage(ChannelPtr channel, uint64_t generation, SessionMessage message);
    bool _isCurrentMessage(const ChannelPtr &channel, const SessionMessage &message) const;
    bool isCurrent(const ChannelPtr &channel, uint64_t generation) const;
    void _onSocketClosed(const ChannelPtr &channel);
    void _scheduleReconnect();
    void _setState(PeerConnectionState state);
    // Drops what came of a list in pages, and says so.
    void dropListPages();
    void _armMasterWatchdog();
    void _onMasterTimeout();
    void failHandshake(std::exception_ptr error);
    SessionMessage outgoing(SessionMessageKind kind, Json data) const;

    // Handshake and trust (peer_link_handshake.cpp)
    QCoro::Task<void> _ensureIdentity();
    QCoro::Task<void> _loadTrustedCommitCertificates();
    QCoro::Task<void> _sendHello(uint64_t generation, ChannelPtr channel);
    void _answerKeyChallenge(const ChannelPtr &channel, const SessionMessage &message);
    QCoro::Task<void> _handleWelcome(ChannelPtr channel, SessionMessage message);
    QCoro::Task<void> _handleReject(ChannelPtr channel, SessionMessage message);
    // A reject raised here, handled as if the host had sent it.
    QCoro::Task<void> rejectLocally(ChannelPtr channel, SessionMessage message, SessionRejectReason reason);
    RosterEntry _selfRosterEntry(int64_t lastLogIndex) const;

    // Commits, heartbeats and submissions (peer_link_commits.cpp)
    // The queued commit of `serial` and the commits waiting right behind it.
    QCoro::Task<void> _applyWaitingCommits(uint64_t serial);
    // None when the commit is dropped.
    std::optional<CheckedCommit> checkCommit(const ChannelPtr &channel, const SessionMessage &message) const;
    // One checked commit: its guest details, its store, what follows.
    QCoro::Task<void> _applyCommit(ChannelPtr channel, CheckedCommit commit);
    // Several checked commits without guest details, stored in one transaction.
    QCoro::Task<void> applyCommitRun(ChannelPtr channel, uint64_t generation, std::vector<CheckedCommit> run);
    // What follows the store of a commit: acknowledgement, waiting
    // submission, watchdog and the scans stream.
    void acknowledgeCommit(const ScanResultCardModel &stored, const std::optional<int64_t> &masterSeq);
    void coverCommit(const CheckedCommit &checked);
    // What the store keeps of a checked commit, for its (possibly updated) card.
    static PeerLinkStore::ScanToStore toStore(const CheckedCommit &commit, ScanResultCardModel card);
    // Stores one scan and gives it as stored right after.
    QCoro::Task<std::optional<ScanResultCardModel>> saveAndReload(PeerLinkStore::ScanToStore scan);
    QCoro::Task<void> _handleHeartbeat(ChannelPtr channel, SessionMessage message);
    // True when more commits remain to be sent.
    QCoro::Task<bool> _replayCommitsToHost(ChannelPtr channel, std::string sessionUuid, int64_t leaderTerm,
                                           CommitRanges hostRanges, CommitVector hostVector);
    QCoro::Task<void> _replayProvisionalScans(ChannelPtr channel);
    QCoro::Task<void> _resendUnconfirmedScans(ChannelPtr channel);
    // Sends this station's uncommitted scans as replays (only those `only`
    // names, when given); an unreadable one is skipped and reported. Gives
    // the ids it sent.
    QCoro::Task<std::set<std::string>> sendUncommittedScans(ChannelPtr channel,
                                                            std::optional<std::set<std::string>> only);
    // Sends the scans waiting to go again while few are unanswered.
    void pumpReplay();
    // Drops what waits to go again, or is on its way, on any connection.
    void forgetReplay();
    // The host answered the scan (with a commit or without).
    void replayAnswered(const std::string &clientScanId);
    QCoro::Task<void> _completeWaiterFromStore(std::string clientScanId, Completion<ScanResultCardModel> waiter);
    // The replays that follow a welcome or a heartbeat.
    QCoro::Task<void> catchUpHost(ChannelPtr channel, SessionMessage message);
    void sendHeartbeatReply();
    // The host's heartbeat `data` was heard now: its number goes into the
    // replies from here on, the watchdog starts again.
    void heartbeatHeard(const Json &data);
    std::optional<std::string> relayKey() const;

    // Manifests, relayed results and guest operations (peer_link_relay.cpp)
    // Queues a "manifest" message, read already or being read aside.
    void enqueueManifest(const ChannelPtr &channel, SessionMessage message, ManifestReading reading);
    // `taking` is held until the message is done with (see _listsTaken).
    QCoro::Task<void> _handleManifest(ChannelPtr channel, uint64_t generation, SessionMessage message,
                                      ManifestReading reading, std::shared_ptr<const char> taking);
    QCoro::Task<void> takeListPage(ChannelPtr channel, SessionMessage message, std::shared_ptr<ReadManifest> read);
    // The list a message made: checked, stored and told to the station.
    QCoro::Task<void> adoptManifest(ChannelPtr channel, SessionMessage message, OfflineManifest next, Json data,
                                    bool proven);
    QCoro::Task<bool> keysChangeWithProof(const OfflineManifest &next, const Json &data);
    // The list asks for guest details and the host cannot take them.
    bool hostLacksCaptureFor(const OfflineManifest &next) const;
    QCoro::Task<void> handleServerOutcomes(ChannelPtr channel, uint64_t generation, SessionMessage message);
    QCoro::Task<void> _sendReceiptOutcomes(ChannelPtr channel);
    QCoro::Task<void> _resendCaptureOperationResults(ChannelPtr channel);
    QCoro::Task<void> _handleCaptureOperationRequest(ChannelPtr channel, SessionMessage message);
    QCoro::Task<void> _handleCaptureOperationResults(ChannelPtr channel, SessionMessage message);
    QCoro::Task<void> _applyCaptureOperationResults(std::vector<Json> results);
    void failPendingOperations();

    // First, so that it goes last.
    std::vector<std::shared_ptr<const void>> _retained;
    PeerLinkStore &_database;
    DeviceIdentity _device;
    ScannerSession _session;
    std::optional<std::string> _operatorUserId;
    LanIdentityStore &_identityStore;
    Callbacks _callbacks;
    Clock &_clock;
    ReportingHooks _hooks;

    PeerConnectionState _state = PeerConnectionState::disconnected;
    bool _closed = false;
    bool _streamsOpen = true;
    std::exception_ptr _fatalError;
    std::optional<SessionRejectReason> _rejectReason;
    std::optional<std::string> _masterDeviceId;
    std::set<std::string> _hostCapabilities;
    std::vector<RosterEntry> _roster;
    std::optional<Timestamp> _rosterUpdatedAt;
    std::optional<Timestamp> _rosterSentAt;
    bool _hostRelayAvailable = false;
    std::vector<std::string> _manifestRelayDevices;
    std::optional<std::string> _hostManifestCursor;
    bool _relayAvailable = false;
    std::optional<OfflineManifest> _manifest;
    std::optional<ListPages> _listPages;
    // Reads long lists one after the other, beside the loop.
    QThreadPool _listReader;
    // Held by every "manifest" message queued and not done with: more than
    // one holder means a list is being read or stored.
    std::shared_ptr<const char> _listsTaken = std::make_shared<const char>();

    std::optional<LanIdentity> _identity;
    TrustedCommitCertificates _trustedCommitCertificates;
    SessionCommitCoverage _coverage;
    Json _helloData = Json::object();
    bool _keyProofSent = false;
    std::shared_ptr<PinnedHttpClient> _client;
    ChannelPtr _channel;
    std::optional<Handshake> _handshake;
    std::optional<SharedTask<void>> _connecting;
    uint64_t _connectingId = 0;
    uint64_t _generation = 0;
    int _reconnectAttempt = 0;
    std::unique_ptr<ClockTimer> _reconnectTimer;
    std::unique_ptr<ClockTimer> _masterWatchdog;
    // When the watchdog falls due (monotonic), and whether it already gave
    // a loop that was held up past that time as long again.
    std::chrono::microseconds _masterWatchdogDue{0};
    bool _masterWatchdogExtended = false;
    // The newest heartbeat of the current socket's host heard here.
    std::optional<int64_t> _heardHeartbeat;
    std::optional<std::chrono::microseconds> _hostClockOffset;
    SerialQueue _retargetQueue;
    int _pendingRetargets = 0;
    SerialQueue _messageQueue;
    uint64_t _messageSerial = 0;
    std::deque<WaitingCommit> _waitingCommits;
    SerialQueue _waiterQueue;
    std::map<std::string, Completion<ScanResultCardModel>> _scanWaiters;
    // Scans sent on the current connection and not yet committed back, with
    // when they were last sent (monotonic).
    std::map<std::string, std::chrono::microseconds> _unconfirmedScans;
    // Scans to send again on `_replayChannel`, in order, each once
    // (`_replayQueued`), and those sent and not answered yet (when sent).
    struct ReplayScan {
        std::string clientScanId;
        SessionMessage message;
    };
    std::deque<ReplayScan> _replayOutbox;
    std::set<std::string> _replayQueued;
    std::weak_ptr<Channel> _replayChannel;
    std::map<std::string, std::chrono::microseconds> _replayInFlight;
    std::map<std::string, Completion<Json>> _pendingOperations;
    std::map<std::string, Json> _pendingOperationRequests;
    std::weak_ptr<Channel> _receiptChannel;
    int64_t _receiptCursor = 0;
    std::weak_ptr<Channel> _resultsResentOn;
    LivenessGuard _liveness;
};

} // namespace kr

Q_DECLARE_METATYPE(kr::PeerConnectionState)
