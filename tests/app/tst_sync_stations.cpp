// Two stations of one LAN session against the local backend, over loopback:
// a scan at the host reaches the backend about a second later, and the
// backend's verdict comes back to the open scanner of both stations; with the
// backend down, the host retries with back-off and loses no scan; the host's
// ticker keeps both stations' ticket lists current.

#include "app_controller.h"

#include "support/await.h"
#include "support/controller_station.h"
#include "support/fake_clock.h"
#include "support/local_backend.h"
#include "support/private_network.h"
#include "support/scanner_input.h"

#include <QTest>

#include <memory>

using namespace kr;
using kr::test::await;
using kr::test::ControllerStation;
using kr::test::LocalBackend;
using kr::test::spinFor;
using kr::test::submitCode;
using namespace std::chrono_literals;

namespace {

constexpr char kEmail[] = "ada@korimbet.test";
// The stations' LAN addresses, on loopback in the test's own network: a host
// on bare loopback keeps its peers' scans as saved locally.
const QString kHostAddress = QStringLiteral("10.89.0.1");
const QString kPeerAddress = QStringLiteral("10.89.0.2");

// The scanner's card of the scan, as its page shows it.
std::optional<ScanResultCardModel> cardOf(const ScanController &scanner, const std::string &clientScanId)
{
    for (const ScanResultCardModel &card : scanner.results())
        if (card.clientScanId() == clientScanId)
            return card;
    return std::nullopt;
}

bool showsSynced(const ScanController &scanner, const std::string &clientScanId)
{
    const auto card = cardOf(scanner, clientScanId);
    return card && card->syncStatus() == SyncStatus::synced && card->serverStatus() == std::optional<std::string>("accepted");
}

} // namespace

class TestSyncStations : public QObject {
    Q_OBJECT

    test::FakeClock _clock{Timestamp::local(2026, 3, 14, 18, 0, 0)};
    std::unique_ptr<LocalBackend> _backend;
    std::string _eventUuid;
    std::unique_ptr<ControllerStation> _host;
    std::unique_ptr<ControllerStation> _peer;
    std::shared_ptr<ScanController> _hostScanner;
    std::shared_ptr<ScanController> _peerScanner;

    std::string syncPath() const { return "/v1/events/" + _eventUuid + "/offline-check-in/sync"; }
    size_t syncRequests() const { return _backend->receivedAt("POST", syncPath()).size(); }
    void settle()
    {
        spinFor([this] { return !(*_host)->isSyncRunning(); });
    }

    QString _noNetwork;

private Q_SLOTS:
    void initTestCase() { _noNetwork = test::enterPrivateNetwork({kHostAddress, kPeerAddress}); }
    void init()
    {
        if (!_noNetwork.isEmpty())
            QSKIP(qPrintable(_noNetwork));
        _backend = std::make_unique<LocalBackend>(_clock);
        QVERIFY(_backend->listen());
        const std::string ada =
            _backend->addOperator({.displayName = "Ada Obi", .email = std::string(kEmail), .roles = {"host"}});
        _eventUuid = _backend->addEvent({.name = "Harbour Gala", .startsAt = Timestamp::local(2026, 3, 14, 19, 0, 0)});
        _backend->grantAccess(_eventUuid, ada);
        for (int i = 1; i <= 3; ++i)
            _backend->putTicket(_eventUuid, {.payload = "GALA-00" + std::to_string(i),
                                             .guestTicketUuid = "gt-" + std::to_string(i),
                                             .holderName = "Guest " + std::to_string(i)});

        _host = std::make_unique<ControllerStation>(_clock, _backend.get());
        _host->lanAddress = kHostAddress;
        _host->start();
        _host->signIn(kEmail);
        _hostScanner = await((*_host)->prepareScanner(_host->listedEvent(_eventUuid)));
        // Opening the scanner asked for a sync at once; nothing is owed yet.
        _clock.advance(0ms);
        settle();
        _peer = std::make_unique<ControllerStation>(_clock, _backend.get());
        _peer->lanAddress = kPeerAddress;
        _peer->start();
        _peerScanner = await((*_peer)->joinScannerSession(_hostScanner->session().pairingPayload(), "Door 2"));
        _backend->clearReceived();
    }
    void cleanup()
    {
        for (auto *scanner : {&_hostScanner, &_peerScanner}) {
            if (*scanner)
                (*scanner)->dispose();
            scanner->reset();
        }
        _peer.reset();
        _host.reset();
        _backend.reset();
    }

    void aScanReachesTheBackendAndBothStationsCards()
    {
        const auto atHost = await(submitCode(_hostScanner, "GALA-001"));
        QVERIFY(atHost);
        QCOMPARE(atHost->status(), ScanStatus::accepted);
        QCOMPARE(atHost->syncStatus(), SyncStatus::pendingBackend);
        const std::string id = atHost->clientScanId();
        // The peer shows the host's commit before any sync is due.
        QVERIFY(spinFor([&] { return cardOf(*_peerScanner, id).has_value(); }));

        // One sync, about a second after the commit.
        _clock.advance(900ms);
        spinFor([] { return false; }, 100ms);
        QCOMPARE(syncRequests(), size_t(0));
        _clock.advance(100ms);
        QVERIFY(spinFor([&] { return syncRequests() == 1; }));
        settle();
        QCOMPARE(_backend->checkedInCount(_eventUuid), 1);
        QVERIFY(_backend->scanResult(_eventUuid, id));
        QVERIFY(spinFor([&] { return showsSynced(*_hostScanner, id) && showsSynced(*_peerScanner, id); }));
        QCOMPARE((*_host)->pendingUploadCount(), int64_t(0));
        QCOMPARE(syncRequests(), size_t(1));
    }

    void theBackendDownLosesNoScan()
    {
        _backend->failNext({.path = syncPath(), .status = 503, .count = 1000});
        const auto card = await(submitCode(_hostScanner, "GALA-003"));
        QVERIFY(card);
        QVERIFY(spinFor([&] { return cardOf(*_peerScanner, card->clientScanId()).has_value(); }));
        _clock.advance(1s);
        QVERIFY(spinFor([&] { return syncRequests() == 1; }));
        settle();
        // Retries after 5, 10 and 20 s (each plus less than a second); the third one gets through.
        for (const auto delay : {5s, 10s, 20s}) {
            if (delay == 20s)
                _backend->clearFaults();
            const size_t before = syncRequests();
            // Second by second, so that the stations' heartbeats keep their link.
            for (auto waited = 0s; waited < delay - 1s; waited += 1s) {
                _clock.advance(1s);
                spinFor([] { return false; }, 20ms);
            }
            _clock.advance(1s - 1ms);
            spinFor([] { return false; }, 50ms);
            QCOMPARE(syncRequests(), before);
            _clock.advance(1s);
            QVERIFY(spinFor([&] { return syncRequests() == before + 1; }));
            settle();
        }
        QCOMPARE(_backend->checkedInCount(_eventUuid), 1);
        QVERIFY(spinFor([&] {
            return showsSynced(*_hostScanner, card->clientScanId()) && showsSynced(*_peerScanner, card->clientScanId());
        }));
        QCOMPARE((*_host)->syncRetryAttempt(), 0);
        QCOMPARE((*_host)->undeliveredScanCount(), int64_t(0));
    }

    void theTickerKeepsTheTicketListCurrent()
    {
        _clock.advance(1s);
        QVERIFY(spinFor([&] { return (*_host)->isManifestCatchUpRunning(); }));
        _backend->putTicket(_eventUuid, {.payload = "GALA-009", .guestTicketUuid = "gt-9", .holderName = "Late guest"});
        const auto current = [&] {
            return _hostScanner->manifest().tickets().size() == 4 && _peerScanner->manifest().tickets().size() == 4;
        };
        for (int second = 0; second < 20 && !spinFor(current, 200ms); ++second)
            _clock.advance(1s);
        QVERIFY(current());
    }
};

QTEST_MAIN(TestSyncStations)
#include "tst_sync_stations.moc"
