#pragma once
// Finding sessions on the LAN without a server: the host announces its
// session in a small UDP beacon every 2 s (to the multicast group and to the
// stations it already knows), and every station with a session role listens
// and keeps what it heard in the last 8 s. A beacon only says a session may be
// reachable; it is confirmed elsewhere before anything acts on it.
// Also here: the choice of the host's own LAN address.

#include "core/clock.h"
#include "core/json.h"
#include "core/timestamp.h"
#include "lan/reporting_hooks.h"
#include "platform/network_reachability.h"

#include <QByteArrayView>
#include <QCoroTask>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QObject>
#include <QUdpSocket>

#include <array>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kr {

inline constexpr const char *discoveryBeaconType = "korimbet_raruda_beacon";

// What a host announces; written with the keys in this order.
struct DiscoveryBeacon {
    std::string sessionUuid;
    std::string eventUuid;
    std::string eventName;
    std::string manifestHash;
    std::optional<std::string> host; // the host's LAN address, null when it has none
    int port = 0;
    int64_t leaderTerm = 1;
    std::string masterDeviceId;
    int protocolVersion = 3;
    int deviceCount = 1;
    int maxDevices = 15;

    Json toJson() const;
};

// One session heard in a beacon. `host` is where the datagram came from, not
// what the beacon says.
struct DiscoveredSession {
    std::string sessionUuid;
    std::string eventUuid;
    std::string host;
    int port = 0;
    int64_t leaderTerm = 1;
    std::optional<std::string> masterDeviceId;
    int64_t protocolVersion = 1;
    Timestamp lastSeen;

    bool operator==(const DiscoveredSession &) const = default;
};

// The dotted-quad text of an IPv4 address, none for anything else.
std::optional<std::string> normalizedIpv4(std::string_view address);
// IPv4 in 10/8, 172.16/12, 192.168/16 or 169.254/16 (never loopback,
// multicast, 0.0.0.0 or broadcast): where beacons may come from and go to.
bool isPrivateLanSource(std::string_view address);
// The session a datagram announces, or none for anything malformed or foreign.
std::optional<DiscoveredSession> parseBeacon(QByteArrayView datagram, std::string_view source, Timestamp now);

// How well an interface, by its name, carries a LAN session (higher is better,
// 0 or less never).
int lanInterfaceScore(std::string_view interfaceName);
bool isHotspotInterface(std::string_view interfaceName);
// Private IPv4 (not link-local) on an interface with a positive score.
bool isUsableHostAddress(std::string_view address, std::string_view interfaceName);

struct LanAddressCandidate {
    std::string address;
    std::string interfaceName;
};
std::optional<std::string> chooseLanAddress(const std::vector<ConnectivityKind> &kinds,
                                            const std::vector<LanAddressCandidate> &candidates);

struct LanInterface {
    std::string name;
    std::vector<std::string> ipv4Addresses;
};
using LanInterfaceLister = std::function<std::vector<LanInterface>()>;
// The IPv4 addresses of the interfaces that are up and connected.
std::vector<LanInterface> systemLanInterfaces();
// The host's LAN address for the current connectivity, none when there is no
// usable one or either source fails.
QCoro::Task<std::optional<std::string>> probeUsableLanAddress(NetworkReachability *reachability,
                                                              LanInterfaceLister listInterfaces = systemLanInterfaces);

enum class DiscoverySocketRole { listen, unicast, group };

struct DiscoverySettings {
    quint16 port = 47777;
    QHostAddress group = QHostAddress(QStringLiteral("239.7.7.7"));
    // Where the group is joined and sent to; invalid: the system's choice.
    QNetworkInterface multicastInterface;
    // Returns an unbound socket to use, or none when it cannot be made. None:
    // plain sockets.
    std::function<std::unique_ptr<QUdpSocket>(DiscoverySocketRole)> socketFactory;
};

class SessionDiscovery : public QObject {
    Q_OBJECT
public:
    using SocketRole = DiscoverySocketRole;
    using Settings = DiscoverySettings;
    using SocketFactory = decltype(DiscoverySettings::socketFactory);
    using PayloadProvider = std::function<Json()>;

    // A busy LAN, or a hostile device, may send beacons faster than they are
    // worth: at most this many are read before the loop runs again.
    static constexpr int maxDatagramsPerRead = 64;
    // Sessions not watched are kept this many at most, the one heard longest
    // ago shed first, and a change among them is told at most this often.
    static constexpr size_t maxOtherSessions = 32;
    static constexpr std::chrono::milliseconds otherSessionsTellInterval{1000};

    explicit SessionDiscovery(Clock &clock = Clock::system(), ReportingHooks hooks = {}, Settings settings = {},
                              QObject *parent = nullptr);
    ~SessionDiscovery() override;

    quint16 port() const { return _settings.port; }

    // Completes when the listening socket is set up or the attempt failed (a
    // failed attempt retries by itself).
    QCoro::Task<void> startListening();
    // Also forgets every discovered session.
    QCoro::Task<void> stopListening();
    QCoro::Task<void> startAnnouncing(PayloadProvider provider);
    QCoro::Task<void> stopAnnouncing();

    // Keeps the private LAN sources among `addresses`, normalised.
    void addKnownAddresses(const std::vector<std::string> &addresses);
    void clearKnownAddresses();
    const std::vector<std::string> &knownAddresses() const { return _knownAddresses; }

    // The sessions this station takes part in: each is kept whatever else is
    // heard, and each of its beacons is told at once.
    void setWatchedSessions(std::set<std::string> sessionUuids);

    bool isListening() const { return _listening; }
    // Newest first.
    std::vector<DiscoveredSession> discoveredSessions() const;

Q_SIGNALS:
    // The complete current list, newest first, after every change.
    void sessions(const std::vector<DiscoveredSession> &sessions);

private:
    enum Kind { unicastKind = 0, groupKind = 1 };

    void beginListening();
    void listenAttempt(uint64_t generation);
    void endListening(QUdpSocket *socket, uint64_t generation);
    void scheduleListenRetry(uint64_t generation);
    void readDatagrams(QUdpSocket *socket);
    // Keeps what a beacon says; true when it was of a watched session.
    bool hear(DiscoveredSession session);
    void forget(const std::string &sessionUuid);
    void prune();
    void publish();
    // Publishes now or, when the last list went out less than the interval
    // ago, once it has passed.
    void publishOthers();

    void announceStart(uint64_t generation, PayloadProvider provider);
    void openAnnounceSocket(Kind kind, uint64_t generation);
    void endAnnounceSocket(Kind kind, QUdpSocket *socket, uint64_t generation);
    void scheduleAnnounceRetry(Kind kind, uint64_t generation);
    void restartBeaconTimer();
    void sendBeacon();

    std::unique_ptr<QUdpSocket> makeSocket(SocketRole role);
    void discardSocket(QUdpSocket *&socket);

    Clock &_clock;
    ReportingHooks _hooks;
    Settings _settings;

    struct Heard {
        DiscoveredSession session;
        uint64_t order = 0; // of its first beacon: equal times keep it
        // Its place among the other sessions, by when each was last heard.
        std::optional<std::list<std::string>::iterator> age;
    };
    std::unordered_map<std::string, Heard> _discovered;
    uint64_t _nextOrder = 0;
    std::list<std::string> _othersByAge; // oldest first
    std::set<std::string> _watched;
    std::optional<std::chrono::microseconds> _publishedAt; // monotonic
    std::unique_ptr<ClockTimer> _othersTimer;
    std::vector<std::string> _knownAddresses;   // insertion order, no repeats

    QUdpSocket *_listenSocket = nullptr;
    bool _listening = false;
    bool _listenWanted = false;
    uint64_t _listenGeneration = 0;
    int _listenAttempt = 0;
    std::unique_ptr<ClockTimer> _listenRetryTimer;
    std::unique_ptr<ClockTimer> _pruneTimer;

    std::array<QUdpSocket *, 2> _announceSockets{nullptr, nullptr};
    bool _announceWanted = false;
    uint64_t _announceGeneration = 0;
    std::array<int, 2> _announceAttempt{0, 0};
    std::array<std::unique_ptr<ClockTimer>, 2> _announceRetryTimers;
    std::unique_ptr<ClockTimer> _beaconTimer;
    PayloadProvider _provider;
    // Write failures are reported by the socket as errors; they are misses, not its end.
    bool _sending = false;
};

} // namespace kr
