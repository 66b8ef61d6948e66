/*
 * Builds a link test's parts in the order they depend on each other: identities made from numbered
 * test keys, a session that names the host's certificate fingerprint, and a Peer whose make()
 * joins them into a PeerLink. A Peer puts its identity into storage while it is constructed, so it
 * is there before the link exists. The callbacks, operatorUserId and linkStore are handed over
 * inside make(), so a test sets them before that call. What the link reports afterwards collects
 * in breadcrumbs, reports and seen.
 */
#pragma once
// A peer station for link tests: virtual clock, in-memory secure storage and
// store, a stored LAN identity and the link itself, with the identities and
// session of a scripted host on loopback.

#include "core/errors.h"
#include "lan/peer/peer_link.h"
#include "platform/memory_secure_storage.h"
#include "support/await.h"
#include "support/fake_clock.h"
#include "support/memory_peer_link_store.h"
#include "support/test_identity.h"

#include <QCoroTask>

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace kr::test {

using namespace std::chrono_literals;


inline constexpr const char *sessionId = "5f0e7c1e-0000-4000-8000-000000000001";
inline constexpr const char *eventId = "5f0e7c1e-0000-4000-8000-0000000000e1";
inline constexpr const char *hostDevice = "host-device-a";
inline constexpr const char *peerDevice = "peer-device-1";

// Validity runs from 300 seconds before the system time to 365 days after it. A Peer's fake clock
// also starts at the system time, so the certificate is valid when virtual time begins.
inline LanIdentity identityFor(int key)
{
    const Timestamp now = Clock::system().nowUtc();
    return makeLanIdentity(now.addSeconds(-300), now.addSeconds(365 * 86400), testRsaKey(key));
}

// The static is made on the first call and kept for the process, so repeated calls give the same
// fingerprint, which sessionFor relies on.
inline const LanIdentity &hostIdentity()
{
    static const LanIdentity identity = identityFor(0);
    return identity;
}
inline const LanIdentity &peerIdentity()
{
    static const LanIdentity identity = identityFor(1);
    return identity;
}
inline const LanIdentity &otherIdentity()
{
    static const LanIdentity identity = identityFor(2);
    return identity;
}

// Pass another fingerprint to make the session expect a certificate other than the scripted host's
// own.
inline ScannerSession sessionFor(quint16 port, const std::string &fingerprint = hostIdentity().fingerprint())
{
    ScannerSession::Fields f;
    f.sessionUuid = sessionId;
    f.eventUuid = eventId;
    f.manifestHash = "manifest-hash";
    f.role = SessionRole::peer;
    f.leaderTerm = 1;
    f.localIp = "127.0.0.1";
    f.localPort = port;
    f.joinToken = "join-token";
    f.pairingProtocolVersion = 3;
    f.masterDeviceId = hostDevice;
    f.hostCertificateFingerprint = fingerprint;
    f.participantLabel = "Door 1";
    return ScannerSession(f);
}

inline DeviceIdentity peerDeviceIdentity(const std::string &deviceId = peerDevice)
{
    return DeviceIdentity({deviceId, "Peer scanner " + deviceId, "linux", "1.0.0", true, Timestamp::local(2026, 1, 1)});
}

// A null pointer gives an empty string, so the result of failureOf can be passed straight in.
inline std::string messageOf(std::exception_ptr error)
{
    return error ? errorMessage(error) : std::string();
}

// Runs the task to its end and drops its value; a null result means that it did not throw.
template<typename T>
std::exception_ptr failureOf(QCoro::Task<T> task)
{
    try {
        await(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return {};
}

// One peer station: its clock, storage, identity and link.
struct Peer {
    // Members are built in this order and destroyed in reverse: identities refers to storage and
    // clock, and link to the members above it.
    FakeClock clock{Clock::system().now()};
    InMemorySecureStorage storage;
    LanIdentityStore identities{storage, clock};
    MemoryPeerLinkStore store;
    std::vector<std::string> breadcrumbs;
    std::vector<std::string> reports;
    std::unique_ptr<PeerLink> link;
    std::vector<PeerConnectionState> seen;

    PeerLink::Callbacks callbacks;
    std::optional<std::string> operatorUserId = std::string("operator-1");
    // Another store for the link (the real scope store); the in-memory one when none.
    PeerLinkStore *linkStore = nullptr;

    std::string deviceId;

    // A second station of a test gets another device id and key.
    explicit Peer(bool storedIdentity = true, std::string device = peerDevice,
                  const LanIdentity &identity = peerIdentity())
        : deviceId(std::move(device))
    {
        if (storedIdentity)
            await(storage.write(LanIdentityStore::storageKey(deviceId),
                                identityStorageJson(identity.privateKeyPem(), identity.certificatePem()),
                                LanIdentityStore::currentLocation()));
    }
    // Closing here, before any member is destroyed, keeps the lists that the hooks write to alive
    // while the link shuts down.
    ~Peer()
    {
        if (link && !link->isClosed())
            await(link->close());
    }

    PeerLink &make(ScannerSession session)
    {
        ReportingHooks hooks;
        hooks.addActionBreadcrumb = [this](const std::string &message, const Json &) { breadcrumbs.push_back(message); };
        hooks.reportHandledError = [this](std::exception_ptr, const std::string &operation, const Json &) {
            reports.push_back(operation);
        };
        link = std::make_unique<PeerLink>(linkStore ? *linkStore : store, peerDeviceIdentity(deviceId), std::move(session), operatorUserId, identities,
                                          callbacks, clock, hooks);
        // Connected after construction, so seen holds only states emitted from here on.
        QObject::connect(link.get(), &PeerLink::states, link.get(), [this](PeerConnectionState s) { seen.push_back(s); });
        return *link;
    }
    // Moves virtual time on in small steps, letting real sockets work between.
    void advance(std::chrono::milliseconds by)
    {
        // The clock jumps by the whole amount at once; the condition never holds, so the event
        // loop then runs for 30 ms of real time.
        clock.advance(by);
        spinFor([] { return false; }, 30ms);
    }
};


} // namespace kr::test
