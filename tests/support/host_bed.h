#pragma once
// A real session host for tests: its own store in a temporary directory, an
// injectable LAN address, virtual time, and scripted peers that talk to it
// over pinned TLS on loopback.

#include "core/json.h"
#include "core/offline_manifest.h"
#include "core/session_records.h"
#include "data/local_database.h"
#include "lan/lan_identity.h"
#include "lan/host/master_host.h"
#include "lan/session_protocol.h"
#include "platform/memory_secure_storage.h"
#include "support/fake_clock.h"
#include "support/temp_app_dir.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QWebSocket>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr::test {

// The station a scripted peer claims to be.
struct PeerStation {
    std::string deviceId;
    LanIdentity identity;
    std::optional<std::string> scannerUserId;
    Json capabilities = sessionCapabilities();
    std::string deviceName = "Side door";
    // Whether it says it could take the session over.
    bool hostCapable = true;
    // The session and term it joins; empty: the bed's.
    std::string sessionUuid;
    int64_t leaderTerm = 1;

    // Its hello for the session, as a peer writes it.
    Json hello(const Json &commitVector = Json::object()) const;
    // The "key_proof" data answering `challenge` (the key_challenge data) for `hello`.
    Json keyProof(const Json &hello, const Json &challenge) const;
};
// A station with a certificate of test key `keyIndex`.
PeerStation makeStation(std::string deviceId, int keyIndex = 1, std::optional<std::string> scannerUserId = std::nullopt);
// The two stations most host tests pair: "peer-a" (test key 1, scanner user
// "user-a") and "peer-b" (test key 2), made once per process.
const PeerStation &stationA();
const PeerStation &stationB();

// A peer station at the other end of one WebSocket: it records every frame
// the host sends and how the host closed the connection.
class ScriptedPeer : public QObject {
    Q_OBJECT
public:
    // Opens "/ws" with the bearer token; fails like the pinned client does.
    static QCoro::Task<std::unique_ptr<ScriptedPeer>> connect(quint16 port, std::string hostFingerprint,
                                                              std::string token);
    ~ScriptedPeer() override;

    void sendText(const std::string &text);
    void sendJson(const Json &message) { sendText(json::dump(message)); }
    // An envelope with the given kind, session, term and data.
    void send(const std::string &kind, const std::string &sessionUuid, int64_t leaderTerm,
              Json data = Json::object());

    // Hello, key challenge and key proof: the welcome's data, null when none came.
    Json join(const PeerStation &station, const Json &commitVector = Json::object());
    // A message of the bed's session and term.
    void sendSession(const std::string &kind, Json data = Json::object());

    // Every frame received, parsed (a frame that is no JSON is kept as text).
    const std::vector<Json> &received() const { return _received; }
    std::vector<Json> receivedOfKind(const std::string &kind) const;
    // Waits (real time) for the next frame of `kind` after the ones already taken.
    Json waitFor(const std::string &kind, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the next list the host sends: one "manifest" message, or
    // all the pages of one; the whole list's data (pages put together),
    // null when it did not come in time.
    Json waitForList(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool waitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool isClosed() const { return _closed; }
    // The code of the host's close frame; none while open or without a frame.
    std::optional<int> closeCode() const { return _closeCode; }
    QWebSocket *socket() const { return _socket.get(); }
    // Whether frames are kept for received() and waitFor(); the responder sees them either way.
    void setKeepsFrames(bool keeps) { _keepsFrames = keeps; }
    // Called with every frame as it arrives (after it was recorded).
    void setResponder(std::function<void(ScriptedPeer &, const Json &)> responder) { _responder = std::move(responder); }

private:
    explicit ScriptedPeer(std::unique_ptr<QWebSocket> socket);
    std::unique_ptr<QWebSocket> _socket;
    std::vector<Json> _received;
    std::map<std::string, size_t> _taken;
    bool _closed = false;
    std::optional<int> _closeCode;
    std::function<void(ScriptedPeer &, const Json &)> _responder;
    bool _keepsFrames = true;
};

// Ticket n of the bed's event: read as "TICKET-n", known as "guest-n" and "issued-n".
TicketSnapshot bedTicket(int n);
// The bed's event with tickets 1 to `count`.
OfflineManifest bedTicketList(int count);
// A camera read of `payload` in the bed's session, accepted by the station that made it.
ScanResultCardModel bedScan(const std::string &scanId, const std::string &payload, Timestamp at,
                            const std::string &deviceId = {});

struct HostBedOptions {
    std::optional<std::string> operatorUserId = std::string("operator-1");
    int64_t pairingProtocolVersion = 3;
    std::optional<OfflineManifest> manifest;
    // Real time instead of virtual time (benchmarks).
    bool realTime = false;
    // The online guest operation; none: one that answers with an empty map.
    SessionHost::CaptureOperation captureOperation;
};

class HostBed {
public:
    explicit HostBed(HostBedOptions options = {});
    ~HostBed();

    static const std::string sessionUuid;
    static const std::string eventUuid;
    static const std::string sessionSecret;
    static const std::string joinToken;
    static const std::string hostDeviceId;

    // Makes the host (not started) with the current session and manifest.
    SessionHost &makeHost();
    SessionHost &host() { return *_host; }
    ScannerSession start();
    void stop();
    // Destroys the host without stopping it, as the end of its process would.
    void kill() { _host.reset(); }

    LocalDatabase &store() { return *_store; }
    FakeClock &clock() { return _clock; }
    // The clock the host and store run on.
    Clock &activeClock() { return _options.realTime ? Clock::system() : static_cast<Clock &>(_clock); }
    const LanIdentity &identity() const { return _identity; }
    DeviceIdentity device() const;
    quint16 port() const;

    // What the next LAN address probes give: an address, none, or a failure.
    void setLanAddress(std::optional<std::string> address) { _lanAddress = std::move(address); }
    void setProbeFails(bool fails) { _probeFails = fails; }
    // LAN address probes wait from now until releaseProbes().
    void holdProbes() { _probeGate = Completion<bool>(); }
    void releaseProbes()
    {
        if (_probeGate)
            _probeGate->complete(true);
    }
    // The port the next listeners bind; 0 lets the system choose.
    void setListenPort(quint16 port) { _listenPort = port; }
    // The listener the host bound last (null when it is gone).
    HostServer *lastServer() const { return _servers.empty() ? nullptr : _servers.back().data(); }
    int probeCount() const { return _probeCount; }

    // Sessions and rosters the host announced.
    const std::vector<ScannerSession> &announcedSessions() const { return _sessions; }
    const std::vector<std::vector<RosterEntry>> &announcedRosters() const { return _rosters; }
    // Failures the host reported, by operation name.
    const std::vector<std::pair<std::string, std::string>> &reports() const { return _reports; }

    // What the host handed to the coordinator's appliers.
    const std::vector<Json> &appliedOutcomes() const { return _appliedOutcomes; }
    const std::vector<Json> &appliedCaptureResults() const { return _appliedCaptureResults; }
    QString directory() const { return _dir.path(); }

    ScannerSession session() const { return _session; }
    void setSession(ScannerSession session) { _session = std::move(session); }

    std::unique_ptr<ScriptedPeer> connectPeer(std::optional<std::string> token = std::nullopt);
    // Advances virtual time by whole ticks, letting the loop run after each.
    void advance(std::chrono::milliseconds by);

private:
    TempAppDir _dir;
    InMemorySecureStorage _storage;
    FakeClock _clock;
    std::unique_ptr<LocalDatabase> _store;
    LanIdentity _identity;
    OfflineManifest _manifest;
    ScannerSession _session;
    HostBedOptions _options;
    std::optional<std::string> _lanAddress;
    bool _probeFails = false;
    std::optional<Completion<bool>> _probeGate;
    quint16 _listenPort = 0;
    int _probeCount = 0;
    std::vector<ScannerSession> _sessions;
    std::vector<std::vector<RosterEntry>> _rosters;
    std::vector<std::pair<std::string, std::string>> _reports;
    std::vector<QPointer<HostServer>> _servers;
    std::vector<Json> _appliedOutcomes;
    std::vector<Json> _appliedCaptureResults;
    std::unique_ptr<SessionHost> _host;
};

} // namespace kr::test
