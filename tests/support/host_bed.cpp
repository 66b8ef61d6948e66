/*
 * Runs a real SessionHost on a temporary store and lets scripted peers talk to it over TLS
 * WebSockets on 127.0.0.1. PeerStation builds the handshake data and signs it, ScriptedPeer sends
 * it and collects the replies, and HostBed supplies the host's services and records what the host
 * reports. The store is open once the bed is constructed, but peers can connect only after
 * start(). Waiting calls run the event loop on the test's own thread, and host and peers make
 * their progress there.
 */
#include "support/host_bed.h"

#include "core/scan_hash.h"
#include "lan/manifest_wire_text.h"
#include "lan/session_transport.h"
#include "support/await.h"
#include "support/test_identity.h"

#include "lan/session_proofs.h"

#include <QNetworkRequest>

namespace kr::test {

const std::string HostBed::sessionUuid = "session-0001";
const std::string HostBed::eventUuid = "event-0001";
const std::string HostBed::sessionSecret = "secret-0123456789abcdefghijklmnop";
const std::string HostBed::joinToken = "join-token-1";
const std::string HostBed::hostDeviceId = "host-device";

// ---- PeerStation --------------------------------------------------------------

PeerStation makeStation(std::string deviceId, int keyIndex, std::optional<std::string> scannerUserId)
{
    // The certificate is valid from five minutes ago to 30 days ahead, by the system clock, which
    // leaves room for small time differences.
    const Timestamp now = Clock::system().nowUtc();
    return PeerStation{.deviceId = std::move(deviceId),
                       .identity = makeLanIdentity(now.addSeconds(-300), now.addSeconds(86400 * 30), testRsaKey(keyIndex)),
                       .scannerUserId = std::move(scannerUserId),
                       .sessionUuid = {}};
}

// Built once per process, so its fingerprint is the same in every test; copy it to change a field.
// This station has a user id, stationB() passes none.
const PeerStation &stationA()
{
    static const PeerStation station = makeStation("peer-a", 1, "user-a");
    return station;
}

const PeerStation &stationB()
{
    static const PeerStation station = makeStation("peer-b", 2);
    return station;
}

// An empty sessionUuid stands for the bed's session, here and in keyProof(); setting another lets
// a test play a station of a different session.
Json PeerStation::hello(const Json &commitVector) const
{
    const RosterEntry entry({.sessionUuid = sessionUuid.empty() ? HostBed::sessionUuid : sessionUuid,
                             .eventUuid = HostBed::eventUuid,
                             .deviceId = deviceId,
                             .deviceName = deviceName,
                             .platform = "linux",
                             .hostCapable = hostCapable,
                             .role = SessionRole::peer,
                             .leaderTerm = leaderTerm,
                             .lastSeenAt = Clock::system().now(),
                             .scannerUserId = scannerUserId,
                             .certificateFingerprint = identity.fingerprint()});
    Json data = helloData(entry, identity.certificatePem(), identity.fingerprint(), SessionCommitCoverage());
    // Set after helloData(), which was given an empty coverage, so the test's own capabilities and
    // commit vector are what the host sees.
    data["capabilities"] = capabilities;
    data["commit_vector"] = commitVector;
    return data;
}

// `hello` has to be the one already sent, since the signature covers its contents together with
// the challenge's nonce and host id.
Json PeerStation::keyProof(const Json &hello, const Json &challenge) const
{
    const std::string nonce = challenge.value("nonce", std::string());
    Json withNonce = hello;
    withNonce["nonce"] = nonce;
    const std::string payload = keyProofPayload(deviceId, identity.fingerprint(), withNonce,
                                                challenge.value("host_device_id", std::string()), leaderTerm, nonce,
                                                sessionUuid.empty() ? HostBed::sessionUuid : sessionUuid);
    return keyProofData(nonce, identity.sign(payload));
}

// ---- ScriptedPeer -------------------------------------------------------------

QCoro::Task<std::unique_ptr<ScriptedPeer>> ScriptedPeer::connect(quint16 port, std::string hostFingerprint,
                                                                 std::string token)
{
    // The client accepts the host by its certificate fingerprint.
    auto client = pinnedHttpClient(hostFingerprint);
    QNetworkRequest request(QUrl(QStringLiteral("wss://127.0.0.1:%1/ws").arg(port)));
    // The token travels in the upgrade request, ahead of any session message.
    request.setRawHeader("Authorization", QByteArray("Bearer ") + QByteArray::fromStdString(token));
    auto socket = co_await client->openWebSocket(request);
    co_return std::unique_ptr<ScriptedPeer>(new ScriptedPeer(std::move(socket)));
}

ScriptedPeer::ScriptedPeer(std::unique_ptr<QWebSocket> socket) : _socket(std::move(socket))
{
    QObject::connect(_socket.get(), &QWebSocket::textMessageReceived, this, [this](const QString &text) {
        Json frame;
        try {
            frame = json::parse(text.toStdString());
        } catch (const std::exception &) {
            // Text that is not JSON is kept as a JSON string, so a test can still inspect it;
            // receivedOfKind() passes over it.
            frame = Json(text.toStdString());
        }
        // With keeping switched off waitFor() finds nothing new, and only the responder sees
        // frames. A kept frame is stored before the responder runs, so the responder can already
        // find it among the received ones.
        if (_keepsFrames)
            _received.push_back(frame);
        if (_responder)
            _responder(*this, frame);
    });
    QObject::connect(_socket.get(), &QWebSocket::disconnected, this, [this] {
        _closed = true;
        _closeCode = int(_socket->closeCode());
    });
}

ScriptedPeer::~ScriptedPeer()
{
    if (_socket) {
        // abort() can emit disconnected, whose handler writes to this object, so the connections
        // go first.
        QObject::disconnect(_socket.get(), nullptr, this, nullptr);
        _socket->abort();
    }
}

// Sends the text as it is, which lets a test send malformed frames too.
void ScriptedPeer::sendText(const std::string &text)
{
    _socket->sendTextMessage(QString::fromStdString(text));
}

void ScriptedPeer::send(const std::string &kind, const std::string &sessionUuid, int64_t leaderTerm, Json data)
{
    Json message = Json::object();
    message["kind"] = kind;
    message["session_uuid"] = sessionUuid;
    message["leader_term"] = leaderTerm;
    message["data"] = std::move(data);
    sendJson(message);
}

void ScriptedPeer::sendSession(const std::string &kind, Json data)
{
    // Term 1 is the leader term the bed's session starts with; use send() for a stale term or a
    // foreign session.
    send(kind, HostBed::sessionUuid, 1, std::move(data));
}

// Goes through hello, key_challenge, key_proof and welcome in that order. Returns null when the
// challenge or the welcome does not arrive in time, otherwise the welcome's data.
Json ScriptedPeer::join(const PeerStation &station, const Json &commitVector)
{
    const Json hello = station.hello(commitVector);
    sendSession("hello", hello);
    const Json challenge = waitFor("key_challenge");
    if (challenge.is_null())
        return Json();
    sendSession("key_proof", station.keyProof(hello, challenge["data"]));
    const Json welcome = waitFor("welcome");
    return welcome.is_null() ? Json() : welcome["data"];
}

std::vector<Json> ScriptedPeer::receivedOfKind(const std::string &kind) const
{
    std::vector<Json> matching;
    for (const auto &message : _received) {
        // Compared as JSON values, so a frame whose kind is missing or not a string simply does
        // not match instead of throwing.
        if (message.is_object() && message.value("kind", Json()) == Json(kind))
            matching.push_back(message);
    }
    return matching;
}

// Hands out frames of a kind one by one in order of arrival, including those that came before the
// call. With two manifests received, the first call returns the first, the second call the second,
// and a third waits. A timeout returns null and uses up nothing.
Json ScriptedPeer::waitFor(const std::string &kind, std::chrono::milliseconds timeout)
{
    size_t &taken = _taken[kind];
    if (!spinFor([&] { return receivedOfKind(kind).size() > taken; }, timeout))
        return Json();
    return receivedOfKind(kind)[taken++];
}

// Joins a paged manifest into one. For three pages, index 0 starts the list, 1 and 2 append their
// tickets, and 2 + 1 == 3 ends it. A new page 0 starts over, and pages before any page 0 are
// ignored. The timeout applies to each page, not to the whole list.
Json ScriptedPeer::waitForList(std::chrono::milliseconds timeout)
{
    Json list;
    while (true) {
        const Json message = waitFor("manifest", timeout);
        if (!message.is_object())
            return Json();
        Json data = message["data"];
        const auto page = manifestPageOf(data);
        if (!page)
            return data;
        if (page->index == 0) {
            list = data;
            // Dropped so that the joined list looks like one sent unpaged.
            list.erase("page");
        } else if (list.is_object()) {
            for (auto &ticket : data["tickets"])
                list["tickets"].push_back(std::move(ticket));
        }
        if (page->index + 1 == page->count && list.is_object())
            return list;
    }
}

bool ScriptedPeer::waitForClose(std::chrono::milliseconds timeout)
{
    return spinFor([&] { return _closed; }, timeout);
}

// ---- HostBed ------------------------------------------------------------------

namespace {

LanIdentity bedIdentity()
{
    const Timestamp now = Clock::system().nowUtc();
    // Made once and shared by all beds of the process, which saves making a key each time; `now`
    // matters only on the first call.
    static const LanIdentity identity = makeLanIdentity(now.addSeconds(-300), now.addSeconds(86400 * 30));
    return identity;
}

OfflineManifest defaultManifest()
{
    // The hash equals the one in the bed's session; a test that changes one side makes them
    // differ.
    return OfflineManifest({.eventUuid = HostBed::eventUuid, .eventName = "Launch night", .manifestHash = "manifest-1"});
}

} // namespace

// Ticket 7 is guest-7 and issued-7 and matches the scanned text TICKET-7, so bedScan() with that
// payload yields the same hash.
TicketSnapshot bedTicket(int n)
{
    const std::string id = std::to_string(n);
    return TicketSnapshot({.eventUuid = HostBed::eventUuid,
                           .guestTicketUuid = "guest-" + id,
                           .qrPayloadHash = scanPayloadHash("TICKET-" + id),
                           .ticketName = "General",
                           .ticketHolderName = "Holder " + id,
                           .issuedTicketUuid = "issued-" + id});
}

OfflineManifest bedTicketList(int count)
{
    std::vector<TicketSnapshot> tickets;
    // Tickets are numbered from 1 to `count`; a count of 0 gives an empty list.
    for (int n = 1; n <= count; ++n)
        tickets.push_back(bedTicket(n));
    return OfflineManifest({.eventUuid = HostBed::eventUuid, .manifestHash = "manifest-1", .tickets = tickets});
}

ScanResultCardModel bedScan(const std::string &scanId, const std::string &payload, Timestamp at,
                            const std::string &deviceId)
{
    return ScanResultCardModel({.id = scanId,
                                .clientScanId = scanId,
                                .source = ScanSource::camera,
                                .rawPayloadHash = scanPayloadHash(payload),
                                .status = ScanStatus::accepted,
                                .eventUuid = HostBed::eventUuid,
                                .sessionUuid = HostBed::sessionUuid,
                                .capturedAt = at,
                                .latestSeenAt = at,
                                .deviceId = deviceId,
                                .message = "Admit holder."});
}

// The other initializers read `options` before it is moved into _options, so _options has to be
// declared after those members. The bed's clock starts at the real time, and the join token
// expires 600 seconds later.
HostBed::HostBed(HostBedOptions options)
    : _clock(Clock::system().now()), _identity(bedIdentity()),
      _manifest(options.manifest.value_or(defaultManifest())),
      _session(ScannerSession({.sessionUuid = sessionUuid,
                               .eventUuid = eventUuid,
                               .manifestHash = "manifest-1",
                               .role = SessionRole::master,
                               .leaderTerm = 1,
                               .startedAt = Clock::system().now(),
                               .joinToken = joinToken,
                               .joinTokenExpiresAt = Clock::system().now().addSeconds(600),
                               .sessionSecret = sessionSecret,
                               .pairingProtocolVersion = options.pairingProtocolVersion})),
      _options(std::move(options))
{
    const std::string path = _dir.path().toStdString();
    _store = std::make_unique<LocalDatabase>([path] { return path; }, _storage, false, activeClock(),
                                             "https://backend.test");
    // The store has to be open before an account scope can be activated in it.
    await(_store->open());
    await(_store->activateAccountScope("operator-1"));
}

HostBed::~HostBed()
{
    // The host works on the store by reference, so it is stopped and destroyed before the store
    // closes. Failures are swallowed because an exception leaving a destructor would end the test
    // program.
    if (_host) {
        try {
            await(_host->stop());
        } catch (...) {
        }
        _host.reset();
    }
    try {
        await(_store->close());
    } catch (...) {
    }
}

DeviceIdentity HostBed::device() const
{
    return DeviceIdentity({.deviceId = hostDeviceId,
                           .deviceName = "Front desk",
                           .platform = "linux",
                           .appVersion = "1.0.0",
                           .hostCapable = true});
}

// The services and recorders point back into the bed, so the host must not outlive it. Calling
// this again builds the new host before the old one is destroyed, without stopping the old one.
SessionHost &HostBed::makeHost()
{
    SessionHost::Services services;
    services.clock = &activeClock();
    services.reporting.reportHandledError = [this](std::exception_ptr failure, const std::string &operation,
                                                   const Json &) { _reports.emplace_back(operation, errorMessage(failure)); };
    services.serverBinder = [this](QSslConfiguration tls) {
        auto server =
            HostServer::bind(std::move(tls), activeClock(), QHostAddress(QHostAddress::AnyIPv4), _listenPort);
        // Noted before ownership passes to the host; the entry does not keep the server alive.
        _servers.emplace_back(server.get());
        return server;
    };
    services.lanAddressProbe = [this]() -> QCoro::Task<std::optional<std::string>> {
        ++_probeCount;
        if (_probeGate) {
            // Copied so that the wait survives the test clearing _probeGate. The failure flag and
            // the address are read after the wait, so a test can still change them while the probe
            // is held.
            const auto gate = *_probeGate;
            co_await gate.wait();
        }
        if (_probeFails)
            throw SocketError("interfaces unavailable");
        std::optional<std::string> address = _lanAddress;
        co_return address;
    };
    SessionHost::CaptureOperation operation = _options.captureOperation;
    if (!operation)
        operation = [](Json) -> QCoro::Task<Json> { co_return Json::object(); };
    auto record = [](std::vector<Json> &into) {
        // The inner function refers to the bed's own vector, not to anything local, so it stays
        // valid after makeHost() returns.
        return [&into](std::vector<Json> results) -> QCoro::Task<void> {
            into.insert(into.end(), results.begin(), results.end());
            co_return;
        };
    };
    _host = std::make_unique<SessionHost>(_options.operatorUserId, operation, *_store, device(), _identity, _manifest,
                                          record(_appliedCaptureResults), record(_appliedOutcomes), _session, services);
    // Connected before start(), so that the changes start() itself causes are recorded too.
    QObject::connect(_host.get(), &SessionHost::sessionChanges,
                     [this](const ScannerSession &session) { _sessions.push_back(session); });
    QObject::connect(_host.get(), &SessionHost::rosterChanges,
                     [this](const std::vector<RosterEntry> &roster) { _rosters.push_back(roster); });
    return *_host;
}

ScannerSession HostBed::start()
{
    // A host made earlier is reused, which lets a test prepare it first or start it again after
    // stop().
    if (!_host)
        makeHost();
    return await(_host->start());
}

void HostBed::stop()
{
    await(_host->stop());
}

quint16 HostBed::port() const
{
    // Answers 0 while there is no host or it is not listening.
    const auto port = _host ? _host->listenerPort() : std::nullopt;
    return port.value_or(0);
}

std::unique_ptr<ScriptedPeer> HostBed::connectPeer(std::optional<std::string> token)
{
    // Without a token the session secret is used. This opens only the socket; join() performs the
    // handshake.
    return await(ScriptedPeer::connect(port(), _identity.fingerprint(), token.value_or(sessionSecret)));
}

void HostBed::advance(std::chrono::milliseconds by)
{
    using namespace std::chrono_literals;
    // Time moves in steps of at most a second, so 2500 ms become 1000, 1000 and 500. The sockets
    // run in real time and get up to 5 ms after each step; one large jump would fire many timers
    // before any peer's answer could arrive.
    while (by > 0ms) {
        const auto step = std::min<std::chrono::milliseconds>(by, 1000ms);
        _clock.advance(step);
        by -= step;
        detail::processEventsOnce(5ms);
    }
}

} // namespace kr::test
