/*
 * Lets stations find each other's sessions over UDP. The announcing half sends a JSON beacon every
 * two seconds to a multicast group and to known addresses; the listening half reads beacons,
 * checks them in parseBeacon, records them in hear and publishes the list by signal. Watched
 * sessions are published at once, while others are rate limited and bounded in number. Each half
 * has a wanted flag and a generation that its stop call raises, so callbacks of an earlier run do
 * nothing. Sockets that fail are reopened after growing delays, and the address helpers decide
 * which sources count and which own address a host can offer.
 */
#include "lan/coordinator/session_discovery.h"

#include "core/errors.h"

#include <QDebug>
#include <QNetworkDatagram>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace kr {
namespace {

using namespace std::chrono_literals;

// Indexed by the attempt counters, which stop at 5. A change in the number of entries must go with
// the clamps in both retry functions.
constexpr std::array<std::chrono::milliseconds, 6> retryDelays{1s, 2s, 4s, 8s, 16s, 30s};
constexpr auto pruneInterval = 2s;
constexpr auto beaconInterval = 2s;
// Eight seconds is four beacon intervals, so a few lost datagrams do not remove a session. With a
// prune every two seconds it goes at the first prune after that time.
constexpr int64_t forgetAfterMicros = 8'000'000;

std::optional<uint32_t> parseIpv4(std::string_view address)
{
    const std::string text(address);
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        return std::nullopt;
    return ntohl(parsed.s_addr);
}

std::string lowerCased(std::string_view text)
{
    std::string out(text);
    // The unsigned char parameter matters: std::tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

bool isPrivateIpv4(uint32_t v)
{
    return (v >> 24) == 10 || (v >> 20) == ((172u << 4) | 1u) || (v >> 16) == ((192u << 8) | 168u);
}

// A JSON number truncated towards zero, none when it is not a number or does
// not fit.
std::optional<int64_t> truncatedInteger(const Json &value)
{
    if (value.is_number_integer()) {
        // A larger unsigned value would turn into a wrong, negative number in the conversion to
        // int64_t.
        if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX))
            return std::nullopt;
        return value.get<int64_t>();
    }
    if (!value.is_number_float())
        return std::nullopt;
    const double d = std::trunc(value.get<double>());
    // The limits lie just inside the int64_t range, about 9.22e18, because casting a double
    // outside that range is undefined. Infinity and NaN are refused too.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18)
        return std::nullopt;
    return int64_t(d);
}

std::string datagramSource(const QHostAddress &address)
{
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    return (ok ? QHostAddress(v4) : address).toString().toStdString();
}

// A fresh IPv4 UDP socket on 0.0.0.0:`port`, handed to `socket`. Qt's own
// bind cannot ask for port reuse, hence the descriptor.
void bindUdp(QUdpSocket &socket, quint16 port, bool reusePort)
{
    // The descriptor belongs to this function until setSocketDescriptor succeeds, so each failure
    // after this point has to close it before throwing.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        throw SocketError(std::string("socket: ") + std::strerror(errno));
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const int one = 1;
    const auto fail = [fd](const char *step) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw SocketError(std::string(step) + ": " + std::strerror(error));
    };
    // Reuse options take effect at bind, so they must be set before it.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        fail("SO_REUSEADDR");
    // With this, several sockets can be bound to the same port, provided each of them asks for it.
    if (reusePort && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
        fail("SO_REUSEPORT");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        fail("bind");
    if (!socket.setSocketDescriptor(fd, QAbstractSocket::BoundState, QIODevice::ReadWrite)) {
        ::close(fd);
        throw SocketError(socket.errorString().toStdString());
    }
}

void setTimeToLiveOne(QUdpSocket &socket)
{
    // Works on the descriptor, so the socket must have been through bindUdp first. A time to live
    // of one keeps beacons from being forwarded by routers, and SO_BROADCAST permits broadcast
    // destinations.
    const int fd = int(socket.socketDescriptor());
    const int ttl = 1;
    const unsigned char multicastTtl = 1;
    const int broadcast = 1;
    if (::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &multicastTtl, sizeof multicastTtl) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &broadcast, sizeof broadcast) != 0)
        throw SocketError(std::string("socket options: ") + std::strerror(errno));
}

} // namespace

// ---- Beacons and addresses ------------------------------------------------------

Json DiscoveryBeacon::toJson() const
{
    Json beacon = Json::object();
    beacon["type"] = discoveryBeaconType;
    beacon["session_uuid"] = sessionUuid;
    beacon["event_uuid"] = eventUuid;
    beacon["event_name"] = eventName;
    beacon["manifest_hash"] = manifestHash;
    // Information for the reader of the beacon. parseBeacon does not use it and takes the
    // datagram's source address as the host.
    beacon["host"] = json::orNull(host);
    beacon["port"] = port;
    beacon["leader_term"] = leaderTerm;
    beacon["master_device_id"] = masterDeviceId;
    beacon["protocol_version"] = protocolVersion;
    beacon["device_count"] = deviceCount;
    beacon["max_devices"] = maxDevices;
    return beacon;
}

std::optional<std::string> normalizedIpv4(std::string_view address)
{
    // Parsing and printing again gives each address one spelling, so that addresses can be
    // compared as text.
    const auto value = parseIpv4(address);
    if (!value)
        return std::nullopt;
    in_addr raw{};
    raw.s_addr = htonl(*value);
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &raw, text, sizeof text))
        return std::nullopt;
    return std::string(text);
}

bool isPrivateLanSource(std::string_view address)
{
    const auto parsed = parseIpv4(address);
    if (!parsed)
        return false;
    const uint32_t v = *parsed;
    // Loopback, multicast (224 to 239, top four bits 0xe), the zero address and the broadcast
    // address name no single other station. What remains must be private or link-local, so public
    // addresses fail as well.
    if ((v >> 24) == 127 || (v >> 28) == 0xe || v == 0 || v == 0xffffffffu)
        return false;
    return isPrivateIpv4(v) || (v >> 16) == ((169u << 8) | 254u);
}

// Turns a datagram into a session, or into nothing if it is malformed in any checked way.
// Exceptions are swallowed because arbitrary data can arrive on the port and must not stop the
// read loop.
std::optional<DiscoveredSession> parseBeacon(QByteArrayView datagram, std::string_view source, Timestamp now)
{
    try {
        const Json beacon = json::parse(std::string_view(datagram.data(), size_t(datagram.size())));
        if (!beacon.is_object())
            return std::nullopt;
        const Json *type = json::find(beacon, "type");
        if (!type || !type->is_string() || type->get_ref<const std::string &>() != discoveryBeaconType)
            return std::nullopt;
        // Besides refusing senders outside the local network, this guarantees that the source
        // parses, which the dereference of normalizedIpv4 below relies on.
        if (!isPrivateLanSource(source))
            return std::nullopt;

        const auto nonEmptyText = [&](const char *key) -> std::optional<std::string> {
            const Json *value = json::find(beacon, key);
            if (!value || !value->is_string() || value->get_ref<const std::string &>().empty())
                return std::nullopt;
            return value->get<std::string>();
        };
        auto sessionUuid = nonEmptyText("session_uuid");
        auto eventUuid = nonEmptyText("event_uuid");
        if (!sessionUuid || !eventUuid)
            return std::nullopt;

        const Json *portValue = json::find(beacon, "port");
        // Fractions are cut off, so 8080.5 counts as 8080. A port written as text, 0 or 70000
        // drops the whole beacon.
        const auto port = portValue ? truncatedInteger(*portValue) : std::nullopt;
        if (!port || *port < 1 || *port > 65535)
            return std::nullopt;

        // These fields may be absent, but one of the wrong type drops the beacon. The event name
        // and manifest hash are checked without being kept.
        for (const char *key : {"event_name", "manifest_hash", "master_device_id"}) {
            const Json *value = json::find(beacon, key);
            if (value && !value->is_string())
                return std::nullopt;
        }
        for (const char *key : {"leader_term", "protocol_version", "device_count", "max_devices"}) {
            const Json *value = json::find(beacon, key);
            if (value && !value->is_number())
                return std::nullopt;
        }
        // An absent field takes the fallback. A number that does not fit an int64_t gives nothing,
        // and the beacon is then dropped instead of getting the fallback.
        const auto integerOr = [&](const char *key, int64_t fallback) -> std::optional<int64_t> {
            const Json *value = json::find(beacon, key);
            return value ? truncatedInteger(*value) : std::optional<int64_t>(fallback);
        };
        const auto leaderTerm = integerOr("leader_term", 1);
        const auto protocolVersion = integerOr("protocol_version", 1);
        if (!leaderTerm || !protocolVersion)
            return std::nullopt;

        DiscoveredSession session;
        session.sessionUuid = std::move(*sessionUuid);
        session.eventUuid = std::move(*eventUuid);
        // The address the datagram came from is one the sender really used on this network,
        // whatever the beacon says.
        session.host = *normalizedIpv4(source);
        session.port = int(*port);
        session.leaderTerm = *leaderTerm;
        if (const Json *master = json::find(beacon, "master_device_id"))
            session.masterDeviceId = master->get<std::string>();
        session.protocolVersion = *protocolVersion;
        session.lastSeen = now;
        return session;
    } catch (...) {
        return std::nullopt;
    }
}

// Ranks interfaces by name for chooseLanAddress; zero or less rules one out for hosting. The order
// of tests matters: "en0" scores 300 before the wider "en" test would give 250. "wwan0" does not
// begin with "wl" and gets 0, and an unknown name such as "ap0" gets 100.
int lanInterfaceScore(std::string_view interfaceName)
{
    const std::string name = lowerCased(interfaceName);
    if (name == "wlan0" || startsWith(name, "wifi") || name == "en0" || startsWith(name, "wl"))
        return 300;
    if (startsWith(name, "eth") || startsWith(name, "en"))
        return 250;
    if (startsWith(name, "rmnet") || startsWith(name, "pdp_ip") || startsWith(name, "wwan") || contains(name, "cell"))
        return 0;
    if (startsWith(name, "tun") || startsWith(name, "utun") || contains(name, "vpn") || startsWith(name, "ipsec"))
        return -100;
    return 100;
}

bool isHotspotInterface(std::string_view interfaceName)
{
    const std::string name = lowerCased(interfaceName);
    return startsWith(name, "ap_br") || startsWith(name, "ap0") || startsWith(name, "softap") || name == "wlan2";
}

// Stricter than isPrivateLanSource: a link-local address is accepted as the source of a beacon but
// not offered as the address of a host.
bool isUsableHostAddress(std::string_view address, std::string_view interfaceName)
{
    const auto parsed = parseIpv4(address);
    if (!parsed)
        return false;
    const uint32_t v = *parsed;
    if ((v >> 24) == 127 || (v >> 16) == ((169u << 8) | 254u) || !isPrivateIpv4(v))
        return false;
    return lanInterfaceScore(interfaceName) > 0;
}

std::optional<std::string> chooseLanAddress(const std::vector<ConnectivityKind> &kinds,
                                            const std::vector<LanAddressCandidate> &candidates)
{
    const auto has = [&](ConnectivityKind kind) { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); };
    bool hotspotOnly = false;
    if (has(ConnectivityKind::wifi) || has(ConnectivityKind::ethernet))
        hotspotOnly = false;
    else if (has(ConnectivityKind::mobile) || has(ConnectivityKind::none))
        hotspotOnly = true;
    else
        return std::nullopt;

    std::vector<const LanAddressCandidate *> usable;
    for (const auto &candidate : candidates) {
        if (hotspotOnly && !isHotspotInterface(candidate.interfaceName))
            continue;
        if (isUsableHostAddress(candidate.address, candidate.interfaceName))
            usable.push_back(&candidate);
    }
    if (usable.empty())
        return std::nullopt;
    std::sort(usable.begin(), usable.end(), [](const auto *a, const auto *b) {
        const int scoreA = lanInterfaceScore(a->interfaceName);
        const int scoreB = lanInterfaceScore(b->interfaceName);
        if (scoreA != scoreB)
            return scoreA > scoreB;
        return a->address < b->address;
    });
    return usable.front()->address;
}

std::vector<LanInterface> systemLanInterfaces()
{
    std::vector<LanInterface> out;
    for (const auto &interface : QNetworkInterface::allInterfaces()) {
        // A link that is down, or up with nothing connected, keeps its
        // addresses; no other station reaches this one at them.
        const auto flags = interface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning))
            continue;
        LanInterface entry;
        entry.name = interface.name().toStdString();
        for (const auto &address : interface.addressEntries()) {
            if (address.ip().protocol() == QAbstractSocket::IPv4Protocol)
                entry.ipv4Addresses.push_back(address.ip().toString().toStdString());
        }
        // An interface without IPv4 addresses is still listed, with an empty address list.
        out.push_back(std::move(entry));
    }
    return out;
}

QCoro::Task<std::optional<std::string>> probeUsableLanAddress(NetworkReachability *reachability,
                                                              LanInterfaceLister listInterfaces)
{
    // A missing dependency and a failed lookup both end as no address, so the caller has one case
    // to handle.
    if (!reachability || !listInterfaces)
        co_return std::nullopt;
    std::vector<ConnectivityKind> kinds;
    try {
        kinds = co_await reachability->currentKinds();
    } catch (...) {
        co_return std::nullopt;
    }
    std::vector<LanAddressCandidate> candidates;
    try {
        for (const auto &interface : listInterfaces()) {
            for (const auto &address : interface.ipv4Addresses)
                candidates.push_back({address, interface.name});
        }
    } catch (...) {
        co_return std::nullopt;
    }
    co_return chooseLanAddress(kinds, candidates);
}

// ---- SessionDiscovery -----------------------------------------------------------

SessionDiscovery::SessionDiscovery(Clock &clock, ReportingHooks hooks, Settings settings, QObject *parent)
    : QObject(parent), _clock(clock), _hooks(std::move(hooks)), _settings(std::move(settings))
{
}

// Child sockets are deleted by the QObject base after the members of this class are gone. A signal
// from a closing socket would otherwise run a lambda on destroyed members.
SessionDiscovery::~SessionDiscovery()
{
    // Sockets are children; only the signal links must go before they do.
    for (QUdpSocket *socket : {_listenSocket, _announceSockets[0], _announceSockets[1]}) {
        if (socket)
            QObject::disconnect(socket, nullptr, this, nullptr);
    }
}

std::unique_ptr<QUdpSocket> SessionDiscovery::makeSocket(SocketRole role)
{
    if (_settings.socketFactory)
        return _settings.socketFactory(role);
    return std::make_unique<QUdpSocket>();
}

// Clears the caller's pointer and cuts the signals before closing, because close changes the
// socket state and would otherwise be taken for a failure that needs a retry.
void SessionDiscovery::discardSocket(QUdpSocket *&socket)
{
    if (!socket)
        return;
    QUdpSocket *doomed = std::exchange(socket, nullptr);
    QObject::disconnect(doomed, nullptr, this, nullptr);
    doomed->close();
    // Possibly inside one of its own signals.
    doomed->deleteLater();
}

std::vector<DiscoveredSession> SessionDiscovery::discoveredSessions() const
{
    std::vector<const Heard *> order;
    order.reserve(_discovered.size());
    for (const auto &[id, heard] : _discovered)
        order.push_back(&heard);
    // Newest first; equal times keep the order they were first heard in.
    std::sort(order.begin(), order.end(), [](const Heard *a, const Heard *b) {
        const auto &x = a->session.lastSeen;
        const auto &y = b->session.lastSeen;
        return x.isAfter(y) || (x.isAtSameMomentAs(y) && a->order < b->order);
    });
    std::vector<DiscoveredSession> list;
    list.reserve(order.size());
    for (const Heard *heard : order)
        list.push_back(heard->session);
    return list;
}

void SessionDiscovery::publish()
{
    // The list sent here includes the other sessions too, so a pending delayed publication is no
    // longer needed.
    _othersTimer.reset();
    _publishedAt = _clock.monotonic();
    Q_EMIT sessions(discoveredSessions());
}

// Limits how often unwatched sessions cause a publication. The first goes out at once; later ones
// within the interval share one timer for the time that remains. If a quarter of the interval has
// passed, it runs for the other three quarters.
void SessionDiscovery::publishOthers()
{
    if (_othersTimer)
        return;
    const auto now = _clock.monotonic();
    if (!_publishedAt || now - *_publishedAt >= otherSessionsTellInterval) {
        publish();
        return;
    }
    _othersTimer = _clock.createTimer();
    connect(_othersTimer.get(), &ClockTimer::timeout, this, [this] {
        // The timer is still emitting: it goes once its signal has returned.
        _othersTimer.release()->deleteLater();
        // The release above left _othersTimer empty, so the reset inside publish does not delete
        // the timer that is still emitting.
        publish();
    });
    _othersTimer->start(std::chrono::duration_cast<std::chrono::milliseconds>(otherSessionsTellInterval - (now - *_publishedAt)),
                        true);
}

// Records a beacon and tells whether its session is watched. An entry has a place in _othersByAge
// exactly while it is unwatched, and the bound applies to that list alone, so a flood of other
// sessions cannot push out a watched one.
bool SessionDiscovery::hear(DiscoveredSession session)
{
    const bool watched = _watched.contains(session.sessionUuid);
    auto [it, added] = _discovered.try_emplace(session.sessionUuid);
    Heard &heard = it->second;
    // Given once, when the entry is created, so repeated beacons do not change the order among
    // equal times.
    if (added)
        heard.order = _nextOrder++;
    // After this move the parameter's id is no longer usable, so the code below takes the id from
    // the map key.
    heard.session = std::move(session);
    if (watched)
        return true;
    // Any other session costs the same whoever floods them: one entry, moved
    // to the young end, and the oldest shed beyond the bound.
    if (heard.age)
        _othersByAge.splice(_othersByAge.end(), _othersByAge, *heard.age);
    else
        heard.age = _othersByAge.insert(_othersByAge.end(), it->first);
    // The id is copied because forget erases the list element it comes from.
    while (_othersByAge.size() > maxOtherSessions)
        forget(std::string(_othersByAge.front()));
    return false;
}

void SessionDiscovery::forget(const std::string &sessionUuid)
{
    const auto it = _discovered.find(sessionUuid);
    if (it == _discovered.end())
        return;
    // The list position is stored in the map entry, so it must be used before that entry is
    // erased.
    if (it->second.age)
        _othersByAge.erase(*it->second.age);
    _discovered.erase(it);
}

// Brings entries already heard in line with the new set. Newly watched ones leave the age list and
// cannot be shed. Those no longer watched join at its young end, which may push the list over its
// bound, so the oldest are shed afterwards.
void SessionDiscovery::setWatchedSessions(std::set<std::string> sessionUuids)
{
    _watched = std::move(sessionUuids);
    for (auto &[id, heard] : _discovered) {
        const bool watched = _watched.contains(id);
        if (watched && heard.age) {
            _othersByAge.erase(*heard.age);
            heard.age.reset();
        } else if (!watched && !heard.age) {
            heard.age = _othersByAge.insert(_othersByAge.end(), id);
        }
    }
    while (_othersByAge.size() > maxOtherSessions)
        forget(std::string(_othersByAge.front()));
}

void SessionDiscovery::addKnownAddresses(const std::vector<std::string> &addresses)
{
    for (const auto &address : addresses) {
        // Addresses that are no possible station on the local network are skipped. The same test
        // makes the dereference below valid.
        if (!isPrivateLanSource(address))
            continue;
        auto normalized = *normalizedIpv4(address);
        if (std::find(_knownAddresses.begin(), _knownAddresses.end(), normalized) == _knownAddresses.end())
            _knownAddresses.push_back(std::move(normalized));
    }
}

void SessionDiscovery::clearKnownAddresses()
{
    _knownAddresses.clear();
}

// ---- Listening --------------------------------------------------------------------

QCoro::Task<void> SessionDiscovery::startListening()
{
    beginListening();
    co_return;
}

void SessionDiscovery::beginListening()
{
    // Set even when already listening: the retry path goes by this flag, not by whether a socket
    // is open.
    _listenWanted = true;
    if (_listenSocket && _listening)
        return;
    // Binding and joining do not wait, so no start can be running here.
    listenAttempt(_listenGeneration);
}

void SessionDiscovery::listenAttempt(uint64_t generation)
{
    QUdpSocket *socket = nullptr;
    try {
        auto made = makeSocket(SocketRole::listen);
        if (!made)
            throw SocketError("The listening socket could not be created.");
        bindUdp(*made, _settings.port, true);
        // The socket may come from a factory supplied in the settings. If a stop happened in the
        // meantime, the generation has moved on and the new socket is dropped.
        if (generation != _listenGeneration) {
            made->close();
            return;
        }
        socket = made.release();
        socket->setParent(this);
        _listenSocket = socket;
        _listening = true;

        connect(socket, &QUdpSocket::readyRead, this, [this, socket] { readDatagrams(socket); });

        const bool joined = _settings.multicastInterface.isValid()
                                ? socket->joinMulticastGroup(_settings.group, _settings.multicastInterface)
                                : socket->joinMulticastGroup(_settings.group);
        // A refused join is reported but listening goes on, since announcers also send beacons
        // directly to addresses they know.
        if (!joined) {
            const SocketError error(socket->errorString().toStdString());
            qWarning().noquote() << "SessionDiscovery multicast join failed:" << QString::fromStdString(error.message());
            _hooks.report(std::make_exception_ptr(error), "session-discovery-join-multicast",
                          Json{{"error_type", error.typeName()}});
        }
        // Subscribed after the join: a refused join is reported by the socket
        // as an error, and it is not the end of listening.
        connect(socket, &QUdpSocket::errorOccurred, this,
                [this, socket, generation](QAbstractSocket::SocketError) { endListening(socket, generation); });
        connect(socket, &QUdpSocket::stateChanged, this,
                [this, socket, generation](QAbstractSocket::SocketState state) {
                    if (state == QAbstractSocket::UnconnectedState)
                        endListening(socket, generation);
                });

        _pruneTimer = _clock.createTimer();
        connect(_pruneTimer.get(), &ClockTimer::timeout, this, [this] { prune(); });
        _pruneTimer->start(pruneInterval, false);
    } catch (const std::exception &e) {
        // If the failure came before the socket was handed over, the unique_ptr has already freed
        // it and there is nothing to discard.
        if (socket && _listenSocket == socket)
            discardSocket(_listenSocket);
        _listening = false;
        scheduleListenRetry(generation);
        qWarning().noquote() << "SessionDiscovery listen failed:" << e.what();
        _hooks.report(std::current_exception(), "session-discovery-listen");
    }
}

void SessionDiscovery::endListening(QUdpSocket *socket, uint64_t generation)
{
    // One failure can arrive both as an error and as a state change. The first call clears
    // _listenSocket, so the second stops here and no extra retry is counted.
    if (socket != _listenSocket || generation != _listenGeneration)
        return;
    discardSocket(_listenSocket);
    _listening = false;
    _pruneTimer.reset();
    scheduleListenRetry(generation);
}

void SessionDiscovery::scheduleListenRetry(uint64_t generation)
{
    if (!_listenWanted || generation != _listenGeneration)
        return;
    _listenRetryTimer.reset();
    // Counter 0 gives 1 s, 1 gives 2 s, and so on up to 5, which gives 30 s and stays there.
    // Opening the socket does not reset the counter; a received datagram does.
    const auto delay = retryDelays[size_t(std::clamp(_listenAttempt, 0, 5))];
    _listenAttempt = std::min(_listenAttempt + 1, 5);
    _listenRetryTimer = _clock.createTimer();
    connect(_listenRetryTimer.get(), &ClockTimer::timeout, this, [this, generation] {
        if (_listenWanted && generation == _listenGeneration)
            beginListening();
    });
    _listenRetryTimer->start(delay, true);
}

void SessionDiscovery::readDatagrams(QUdpSocket *socket)
{
    bool watchedHeard = false;
    bool othersHeard = false;
    // The socket tells again while datagrams wait, so what is left is read
    // after the loop has run.
    for (int read = 0; read < maxDatagramsPerRead && socket == _listenSocket && socket->hasPendingDatagrams(); ++read) {
        // An error raised while receiving can lead to endListening and discard this socket, which
        // is why the loop compares it with _listenSocket on every turn.
        const QNetworkDatagram datagram = socket->receiveDatagram();
        if (!datagram.isValid())
            break;
        // Any valid datagram, beacon or not, shows that the socket works, so the next failure
        // starts again at the shortest delay.
        _listenAttempt = 0;
        const std::string source = datagramSource(datagram.senderAddress());
        if (!isPrivateLanSource(source))
            continue;
        auto session = parseBeacon(datagram.data(), source, _clock.now());
        if (!session)
            continue;
        if (hear(std::move(*session)))
            watchedHeard = true;
        else
            othersHeard = true;
    }
    // One publication covers the whole batch. A watched session makes it immediate, and the list
    // then carries the others as well.
    if (watchedHeard)
        publish();
    else if (othersHeard)
        publishOthers();
}

void SessionDiscovery::prune()
{
    const Timestamp now = _clock.now();
    // Ids are collected first because forget erases from the map this loop walks over.
    std::vector<std::string> silent;
    for (const auto &[id, heard] : _discovered) {
        if (heard.session.lastSeen.microsUntil(now) > forgetAfterMicros)
            silent.push_back(id);
    }
    for (const auto &id : silent)
        forget(id);
    if (!silent.empty())
        publish();
}

QCoro::Task<void> SessionDiscovery::stopListening()
{
    _listenWanted = false;
    // Makes callbacks and retries that captured the old generation ineffective. The announcing
    // half has its own counter and carries on.
    ++_listenGeneration;
    _listenRetryTimer.reset();
    _pruneTimer.reset();
    discardSocket(_listenSocket);
    _listening = false;
    _discovered.clear();
    _othersByAge.clear();
    _othersTimer.reset();
    co_return;
}

// ---- Announcing -------------------------------------------------------------------

QCoro::Task<void> SessionDiscovery::startAnnouncing(PayloadProvider provider)
{
    _announceWanted = true;
    // Stored before the check, so a call made while both sockets are open switches to the new
    // payload and sends it at once.
    _provider = provider;
    if (_announceSockets[unicastKind] && _announceSockets[groupKind]) {
        restartBeaconTimer();
        sendBeacon();
        co_return;
    }
    // Opening a socket does not wait, so no start can be running here.
    announceStart(_announceGeneration, std::move(provider));
}

void SessionDiscovery::announceStart(uint64_t generation, PayloadProvider provider)
{
    openAnnounceSocket(unicastKind, generation);
    // Checked after each opening, because a stop may have come from within it. Going on would
    // start the beacon timer again after that stop.
    if (!_announceWanted || generation != _announceGeneration)
        return;
    openAnnounceSocket(groupKind, generation);
    if (!_announceWanted || generation != _announceGeneration)
        return;
    _provider = std::move(provider);
    restartBeaconTimer();
    sendBeacon();
    // The two sockets fail and recover separately: beacons go out through the one that opened
    // while the other waits for its retry.
    for (const Kind kind : {unicastKind, groupKind}) {
        if (!_announceSockets[kind])
            scheduleAnnounceRetry(kind, generation);
    }
}

void SessionDiscovery::restartBeaconTimer()
{
    // Created and connected once. Connecting on each call would send several beacons per tick.
    if (!_beaconTimer) {
        _beaconTimer = _clock.createTimer();
        connect(_beaconTimer.get(), &ClockTimer::timeout, this, [this] { sendBeacon(); });
    }
    _beaconTimer->start(beaconInterval, false);
}

// Failure is not thrown to the caller: the slot for this kind stays empty, and callers look at it
// to decide on a retry.
void SessionDiscovery::openAnnounceSocket(Kind kind, uint64_t generation)
{
    if (_announceSockets[kind])
        return;
    std::unique_ptr<QUdpSocket> socket;
    try {
        socket = makeSocket(kind == groupKind ? SocketRole::group : SocketRole::unicast);
        if (!socket)
            throw SocketError("The announce socket could not be created.");
        // Port 0 lets the system pick a free port, so the announce sockets do not compete with the
        // listening one and need no port reuse.
        bindUdp(*socket, 0, false);
        setTimeToLiveOne(*socket);
        if (kind == groupKind && _settings.multicastInterface.isValid())
            socket->setMulticastInterface(_settings.multicastInterface);
    } catch (const std::exception &e) {
        qWarning().noquote() << "SessionDiscovery announce socket failed:" << errorTypeName(e).c_str();
        return;
    }
    if (!_announceWanted || generation != _announceGeneration) {
        socket->close();
        return;
    }
    QUdpSocket *raw = socket.release();
    raw->setParent(this);
    _announceSockets[kind] = raw;
    // Nothing is expected on this socket. Arriving datagrams are still read and thrown away, since
    // QUdpSocket does not announce new ones while old ones wait.
    connect(raw, &QUdpSocket::readyRead, this, [raw] {
        while (raw->hasPendingDatagrams())
            raw->receiveDatagram();
    });
    connect(raw, &QUdpSocket::errorOccurred, this, [this, kind, raw, generation](QAbstractSocket::SocketError) {
        // An error during a write may concern one unreachable address, so it does not cost the
        // socket. Errors at other times do, and so does a change to the unconnected state.
        if (!_sending)
            endAnnounceSocket(kind, raw, generation);
    });
    connect(raw, &QUdpSocket::stateChanged, this, [this, kind, raw, generation](QAbstractSocket::SocketState state) {
        if (state == QAbstractSocket::UnconnectedState)
            endAnnounceSocket(kind, raw, generation);
    });
}

void SessionDiscovery::endAnnounceSocket(Kind kind, QUdpSocket *socket, uint64_t generation)
{
    // As in endListening, the second signal for the same failure finds another socket or none in
    // the slot and is ignored.
    if (!_announceWanted || generation != _announceGeneration || _announceSockets[kind] != socket)
        return;
    discardSocket(_announceSockets[kind]);
    scheduleAnnounceRetry(kind, generation);
}

void SessionDiscovery::scheduleAnnounceRetry(Kind kind, uint64_t generation)
{
    if (!_announceWanted || generation != _announceGeneration)
        return;
    _announceRetryTimers[kind].reset();
    const auto delay = retryDelays[size_t(std::clamp(_announceAttempt[kind], 0, 5))];
    // Counted for each kind, so trouble with the multicast socket does not slow the recovery of
    // the unicast one.
    _announceAttempt[kind] = std::min(_announceAttempt[kind] + 1, 5);
    _announceRetryTimers[kind] = _clock.createTimer();
    connect(_announceRetryTimers[kind].get(), &ClockTimer::timeout, this, [this, kind, generation] {
        if (!_announceWanted || generation != _announceGeneration || !_provider)
            return;
        openAnnounceSocket(kind, generation);
        if (!_announceWanted || generation != _announceGeneration)
            return;
        sendBeacon();
        if (!_announceSockets[kind])
            scheduleAnnounceRetry(kind, generation);
    });
    _announceRetryTimers[kind]->start(delay, true);
}

void SessionDiscovery::sendBeacon()
{
    if (!_provider)
        return;
    QByteArray bytes;
    try {
        // The provider is asked for every beacon, so changes in the session show in the next one.
        // If it throws, this beacon is skipped and the timer carries on.
        bytes = QByteArray::fromStdString(json::dump(_provider()));
    } catch (const std::exception &e) {
        _hooks.breadcrumb("session.discovery_announce_failed", Json{{"error_type", errorTypeName(e)}});
        return;
    }

    const auto send = [&](Kind kind, const QHostAddress &to) {
        QUdpSocket *socket = _announceSockets[kind];
        if (!socket)
            return;
        // writeDatagram reports errors by signal before it returns. The flag lets the
        // errorOccurred handler recognise them.
        _sending = true;
        const qint64 written = socket->writeDatagram(bytes, to, _settings.port);
        _sending = false;
        // A complete write resets the delay for this kind. A failed one returns -1 and leaves the
        // counter as it is.
        if (written == bytes.size())
            _announceAttempt[kind] = 0;
    };
    send(groupKind, _settings.group);
    // A copy, so that a change to the known addresses from a handler running during a write cannot
    // invalidate the loop.
    const auto addresses = _knownAddresses;
    for (const auto &address : addresses)
        send(unicastKind, QHostAddress(QString::fromStdString(address)));
}

QCoro::Task<void> SessionDiscovery::stopAnnouncing()
{
    _announceWanted = false;
    // Retries and socket callbacks of this run compare their generation with this counter and give
    // up. The known addresses are kept for the next start.
    ++_announceGeneration;
    for (auto &timer : _announceRetryTimers)
        timer.reset();
    _beaconTimer.reset();
    _provider = nullptr;
    discardSocket(_announceSockets[unicastKind]);
    discardSocket(_announceSockets[groupKind]);
    co_return;
}

} // namespace kr
