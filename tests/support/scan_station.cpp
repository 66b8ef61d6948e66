#include "support/scan_station.h"

#include "core/scan_hash.h"
#include "features/networking/lan_identity.h"
#include "support/await.h"
#include "support/host_bed.h"
#include "support/private_network.h"
#include "support/test_identity.h"

#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QTest>

namespace kr::test {

OfflineManifest::Fields scanStationManifest(int count, int64_t revision)
{
    OfflineManifest::Fields f;
    f.eventUuid = HostBed::eventUuid;
    f.eventName = "Harbour Gala";
    f.manifestHash = "list-" + std::to_string(revision);
    f.cursor = "cursor-" + std::to_string(revision);
    f.revision = revision;
    f.generatedAt = Clock::system().now().addSeconds(-3600);
    f.tickets.reserve(size_t(count));
    for (int n = 1; n <= count; ++n)
        f.tickets.push_back(bedTicket(n));
    return f;
}

void ScanStationTest::initTestCase()
{
    _noNetwork = enterPrivateNetwork({kScanStationAddress});
}

void ScanStationTest::init()
{
    if (!_noNetwork.isEmpty())
        QSKIP(qPrintable(_noNetwork));
}

ScanStation::ScanStation(ScanStationOptions options)
    : _clock(options.clock ? options.clock : &_fakeClock),
      _device(DeviceIdentity({.deviceId = options.deviceId,
                              .deviceName = "Front door scanner",
                              .platform = "linux",
                              .appVersion = "1.0.0",
                              .hostCapable = true,
                              .createdAt = Timestamp::local(2026, 1, 1)})),
      _account(AuthSession({.scannerUserId = "operator-1",
                            .displayName = "Ada Operator",
                            .email = "ada@example.test",
                            .expiresAt = Clock::system().now().addSeconds(86400)})),
      _manifest(std::move(options.manifest)),
      _session(ScannerSession({.sessionUuid = HostBed::sessionUuid,
                               .eventUuid = _manifest.eventUuid(),
                               .manifestHash = _manifest.manifestHash(),
                               .role = SessionRole::master,
                               .participantLabel = "Front door"}))
{
    _database = std::make_unique<LocalDatabase>([path = _dir.path().toStdString()] { return path; }, _storage, false,
                                                *_clock);
    await(_database->activateAccountScope(_account.scannerUserId()));
    await(_database->saveManifest(_manifest));

    const Timestamp now = Clock::system().nowUtc();
    const auto identity = makeLanIdentity(now.addSeconds(-300), now.addSeconds(365 * 86400), testRsaKey(options.identityKey));
    await(_storage.write(LanIdentityStore::storageKey(_device.deviceId()),
                         identityStorageJson(identity.privateKeyPem(), identity.certificatePem()),
                         LanIdentityStore::currentLocation()));

    DiscoverySettings discovery;
    discovery.port = quint16(40000 + QRandomGenerator::global()->bounded(20000));
    discovery.multicastInterface = QNetworkInterface::interfaceFromName("lo");
    const std::string address = options.address.toStdString();
    _coordinator = std::make_unique<LocalSessionCoordinator>(
        [](Json) -> QCoro::Task<Json> { co_return Json::object(); }, *_database, _device,
        LocalSessionCoordinator::Services{
            .secureStorage = _storage,
            .reachability = &_reachability,
            .clock = *_clock,
            .hooks = {},
            .discovery = discovery,
            .interfaces = [address] { return std::vector<LanInterface>{{"eth0", {address}}}; }});
    if (options.join)
        _session = await(_coordinator->joinAsPeer(*options.join, _account.scannerUserId()));
    else if (options.host)
        _session = await(_coordinator->hostSession(_account.scannerUserId(), 1, _manifest, _session.participantLabel(),
                                                   _session.sessionUuid(), {.sessionSecret = HostBed::sessionSecret}));
}

ScanStation::~ScanStation()
{
    await(_coordinator->stop());
    _coordinator.reset();
    await(_database->close());
}

std::shared_ptr<ScanController> ScanStation::makeController(ScanController::CatchUpManifest catchUp,
                                                           std::optional<OfflineManifest> manifest)
{
    auto &coordinator = *_coordinator;
    return ScanController::create({
        .catchUpManifest = std::move(catchUp),
        .database = *_database,
        .device = _device,
        .isScopeCurrent = [this] { return scopeCurrent; },
        .manifest = manifest ? *manifest : _manifest,
        .manifestUpdates = SignalStream<OfflineManifest>(&coordinator, &LocalSessionCoordinator::manifestUpdates),
        .captureOperation =
            [this](Json operation) -> QCoro::Task<Json> {
            captureOperations.push_back(operation);
            co_return Json::object();
        },
        .account = _account,
        .serverOutcomes = SignalStream<std::vector<Json>>(&coordinator, &LocalSessionCoordinator::serverOutcomes),
        .session = _session,
        .coordinator = coordinator,
        .clock = *_clock,
    });
}

} // namespace kr::test
