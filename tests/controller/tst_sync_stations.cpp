// Two stations of one LAN session against the local backend, each a process
// of its own on the station bed: a scan at the host reaches the backend, and
// the backend's verdict comes back to the open scanner of both stations, also
// to a peer that was cut off while it came; with the backend down, the host
// retries with back-off and loses no scan; with its link down and up again,
// its owed scan goes soon after the return, before the next retry, and so
// does one read while the link is down, kept until the session network
// returns; while a sync hangs, an admission at either station is answered at
// once; the host's ticker keeps both stations' ticket lists current. Times
// are real and every wait is bounded; only bounds that a loaded machine cannot
// break are asserted (the exact debounce and back-off are checked on virtual
// time).

#include "core/errors.h"
#include "support/controller_bed.h"
#include "support/json_compare.h"

#include <QCoreApplication>
#include <QTest>

#include <memory>

using namespace kr;
using kr::test::ControllerBed;
using kr::test::steadyMicros;
using namespace std::chrono_literals;

namespace {

constexpr char kEmail[] = "ada@korimbet.test";
constexpr int kHost = 1;
constexpr int kPeer = 2;

bool showsSynced(const std::optional<Json> &card)
{
    return card && card->value("sync_status", std::string()) == "synced" && card->value("server_status", Json()) == "accepted";
}

double millisBetween(int64_t fromUs, int64_t toUs)
{
    return double(toUs - fromUs) / 1000.0;
}

} // namespace

class TestSyncStations : public QObject {
    Q_OBJECT

    std::unique_ptr<ControllerBed> _bed;
    std::string _eventUuid;
    // When each sync request reached the backend (monotonic µs).
    std::vector<int64_t> _syncAt;

    std::string syncPath() const { return "/v1/events/" + _eventUuid + "/offline-check-in/sync"; }
    bool hostIdle() { return !_bed->state(kHost).value("sync_running", true); }
    bool hostSettled()
    {
        const Json state = _bed->state(kHost);
        return !state.value("sync_running", true) && !state.value("sync_requested", true) &&
               state.value("retry_attempt", -1) == 0;
    }
    Json scanAtHost(const std::string &code)
    {
        const Json card = _bed->call(kHost, Json{{"cmd", "scan"}, {"code", code}});
        if (!card.is_object())
            throw StateError("The host showed no card for " + code);
        return card;
    }

private Q_SLOTS:
    void init()
    {
        _bed = std::make_unique<ControllerBed>(2);
        if (!_bed->whyNot().isEmpty())
            QSKIP(qPrintable(_bed->whyNot()));
        auto &backend = _bed->backend();
        const std::string ada =
            backend.addOperator({.displayName = "Ada Obi", .email = std::string(kEmail), .roles = {"host"}});
        _eventUuid = backend.addEvent({.name = "Harbour Gala", .startsAt = Clock::system().now().addSeconds(3600)});
        backend.grantAccess(_eventUuid, ada);
        for (int i = 1; i <= 3; ++i)
            backend.putTicket(_eventUuid, {.payload = "GALA-00" + std::to_string(i),
                                           .guestTicketUuid = "gt-" + std::to_string(i),
                                           .holderName = "Guest " + std::to_string(i)});
        _syncAt.clear();
        // The backend, not the bed: requests still come in while the bed ends.
        connect(&backend, &test::LocalBackend::requestReceived, this, [this, &backend] {
            const auto &last = backend.received().back();
            if (last.method == "POST" && last.path == syncPath())
                _syncAt.push_back(steadyMicros());
        });

        _bed->signIn(kHost, kEmail);
        const Json hosted = _bed->call(kHost, Json{{"cmd", "open_scanner"}, {"event_uuid", _eventUuid}});
        KR_COMPARE_JSON(hosted["role"], "master");
        // Opening the scanner asked for a sync at once; nothing is owed yet.
        QVERIFY(_bed->waitUntil([&] { return hostIdle(); }, 10s));
        const Json pairing = _bed->call(kHost, Json{{"cmd", "pairing"}})["pairing"];
        const Json joined = _bed->call(kPeer, Json{{"cmd", "join"}, {"pairing", pairing}, {"label", "Door 2"}});
        KR_COMPARE_JSON(joined["session_uuid"], hosted["session_uuid"]);
        KR_COMPARE_JSON(joined["role"], "peer");
        // Becoming master and opening the scanner each asked for a sync; the
        // second may have been refused while the first ran, and armed a retry
        // that would carry the first scan early or start its back-off a step on,
        // or asked for one more sync a second after the first ended.
        QVERIFY(_bed->waitUntil([&] { return hostSettled(); }, 20s));
        QVERIFY(_syncAt.empty());
    }
    void cleanup() { _bed.reset(); }

    void aScanReachesTheBackendAndBothStationsCards()
    {
        const int64_t sentAt = steadyMicros();
        const Json atHost = scanAtHost("GALA-001");
        KR_COMPARE_JSON(atHost["status"], "accepted");
        KR_COMPARE_JSON(atHost["sync_status"], "pendingBackend");
        const std::string id = atHost["client_scan_id"];
        // The peer shows the host's commit before any sync is due.
        QVERIFY(_bed->waitUntil([&] { return _bed->card(kPeer, id).has_value(); }, 5s));

        // One sync carries it, once the commit's debounce has passed, or
        // sooner when the host's 20 s fallback falls in between.
        QVERIFY(_bed->waitUntil([&] { return !_syncAt.empty(); }, 10s));
        QVERIFY(_syncAt[0] > sentAt);
        QVERIFY(_bed->waitUntil([&] { return showsSynced(_bed->card(kHost, id)) && showsSynced(_bed->card(kPeer, id)); },
                                10s));
        QCOMPARE(_bed->backend().checkedInCount(_eventUuid), 1);
        QVERIFY(_bed->backend().scanResult(_eventUuid, id));
        KR_COMPARE_JSON(_bed->state(kHost)["pending_uploads"], 0);
        QCOMPARE(_syncAt.size(), size_t(1));
    }

    void theBackendDownLosesNoScan()
    {
        _bed->backend().failNext({.path = syncPath(), .status = 503, .count = 1000});
        const std::string id = scanAtHost("GALA-003")["client_scan_id"];
        QVERIFY(_bed->waitUntil([&] { return _bed->card(kPeer, id).has_value(); }, 5s));
        QVERIFY(_bed->waitUntil([&] { return _syncAt.size() == 1; }, 10s));
        // The first retry after 5 s and a little, the second after 10 s and a little; it gets through.
        QVERIFY(_bed->waitUntil([&] { return _syncAt.size() == 2; }, 15s));
        QVERIFY(_bed->waitUntil(
            [&] {
                const Json state = _bed->state(kHost);
                return state["retry_attempt"].get<int>() >= 2 && !state["sync_running"].get<bool>();
            },
            5s));
        _bed->backend().clearFaults();
        QVERIFY(_bed->waitUntil([&] { return _syncAt.size() == 3; }, 20s));
        // While a retry is armed nothing else asks for a sync: no retry comes before its back-off.
        const double first = millisBetween(_syncAt[0], _syncAt[1]);
        const double second = millisBetween(_syncAt[1], _syncAt[2]);
        QVERIFY2(first >= 4900, qPrintable(QString("first retry after %1 ms").arg(first)));
        QVERIFY2(second >= 9900, qPrintable(QString("second retry after %1 ms").arg(second)));

        QVERIFY(_bed->waitUntil([&] { return showsSynced(_bed->card(kHost, id)) && showsSynced(_bed->card(kPeer, id)); },
                                10s));
        QCOMPARE(_bed->backend().checkedInCount(_eventUuid), 1);
        const Json host = _bed->state(kHost);
        KR_COMPARE_JSON(host["retry_attempt"], 0);
        KR_COMPARE_JSON(host["undelivered"], 0);
    }

    // The host's one link goes down with a scan owed, or before a scan: in
    // both cases the scan reaches the backend soon after the link returns.
    void aLinkDownAndUpDeliversWithinSeconds_data()
    {
        QTest::addColumn<bool>("owedBefore");
        QTest::newRow("owed when the link goes down") << true;
        QTest::newRow("read while the link is down") << false;
    }
    void aLinkDownAndUpDeliversWithinSeconds()
    {
        QFETCH(bool, owedBefore);
        std::string id;
        if (owedBefore) {
            // Two uploads fail first: the next retry waits 20 s. An attempt
            // fails at once here on a quiet machine, but may take up to its
            // connect or reply timeout (10 s, 20 s): the bound is what the
            // product promises.
            _bed->backend().failNext({.path = syncPath(), .dropConnection = true, .count = 1000});
            id = scanAtHost("GALA-002")["client_scan_id"];
            QVERIFY(_bed->waitUntil(
                [&] {
                    const Json state = _bed->state(kHost);
                    return state["retry_attempt"].get<int>() >= 2 && !state["sync_running"].get<bool>();
                },
                45s));
            QCOMPARE(_bed->setLink(kHost, false), QString());
            _bed->backend().clearFaults();
            // The backend is seen gone by the next request, the retry at the latest.
            QVERIFY(_bed->waitUntil(
                [&] { return _bed->state(kHost)["backend"] == "BackendReachability.offline"; }, 30s));
        } else {
            // With its link the host loses its session network, which had a
            // peer: it keeps the admission until the network returns.
            QCOMPARE(_bed->setLink(kHost, false), QString());
            const Json card = scanAtHost("GALA-002");
            KR_COMPARE_JSON(card["message"], "Saved locally. Waiting for the session network.");
            id = card["client_scan_id"];
        }
        QVERIFY(!_bed->backend().scanResult(_eventUuid, id));

        QCOMPARE(_bed->setLink(kHost, true), QString());
        QVERIFY(_bed->waitUntil([&] { return _bed->backend().scanResult(_eventUuid, id).has_value(); }, 10s));
        QVERIFY(_bed->waitUntil(
            [&] { return _bed->state(kHost)["backend"] == "BackendReachability.online" && hostIdle(); }, 5s));
        KR_COMPARE_JSON(_bed->state(kHost)["retry_attempt"], 0);
    }

    void aPeerCutOffWhenTheVerdictCameGetsItOnItsReturn()
    {
        // The backend answers late, so that the peer can be cut off in between.
        _bed->backend().failNext({.path = syncPath(), .delay = 2s});
        const std::string id = scanAtHost("GALA-002")["client_scan_id"];
        QVERIFY(_bed->waitUntil([&] { return _bed->card(kPeer, id).has_value(); }, 5s));
        QCOMPARE(_bed->setLink(kPeer, false), QString());
        QCOMPARE(_bed->dropConnections(kHost, kPeer), QString());

        QVERIFY(_bed->waitUntil([&] { return showsSynced(_bed->card(kHost, id)); }, 10s));
        QVERIFY(!showsSynced(_bed->card(kPeer, id)));
        QCOMPARE(_bed->setLink(kPeer, true), QString());

        QVERIFY(_bed->waitUntil([&] { return showsSynced(_bed->card(kPeer, id)); }, 20s));
        const Json peer = _bed->state(kPeer);
        KR_COMPARE_JSON(peer["role"], "peer");
        KR_COMPARE_JSON(peer["status"], "Connected to master.");
        KR_COMPARE_JSON(_bed->state(kHost)["role"], "master");
    }

    // The backend takes every request and never answers: the sync that
    // carries the first admission hangs. An admission read meanwhile is
    // committed and answered at once, at the host and at the peer (whose
    // host's answer arrives within its wait: the card is the host's
    // commit, not its own provisional row), while the sync still hangs.
    void anAdmissionDuringAHungSyncIsAnsweredAtOnce()
    {
        auto &backend = _bed->backend();
        // What the sync asks first: the session opened for its upload, then the upload.
        const auto uploadsAsked = [&] {
            return backend.receivedAt("POST", "/v1/events/" + _eventUuid + "/offline-check-in/sessions").size() +
                   backend.receivedAt("POST", syncPath()).size();
        };
        const size_t before = uploadsAsked();
        backend.failNext({.delay = 120s, .count = 1000});
        scanAtHost("GALA-001");
        QVERIFY(_bed->waitUntil([&] { return uploadsAsked() > before; }, 10s));
        QVERIFY(_bed->state(kHost).value("sync_running", false));

        const Json atHost = scanAtHost("GALA-002");
        const Json atPeer = _bed->call(kPeer, Json{{"cmd", "scan"}, {"code", "GALA-003"}});
        for (const Json &card : {atHost, atPeer}) {
            KR_COMPARE_JSON(card["status"], "accepted");
            KR_COMPARE_JSON(card["authority"], "hostCommit");
        }
        // Both came before the hung request's time-out ended the sync.
        KR_COMPARE_JSON(_bed->state(kHost)["sync_running"], true);
        backend.clearFaults();
    }

    void theTickerKeepsTheTicketListCurrent()
    {
        _bed->backend().putTicket(_eventUuid,
                                  {.payload = "GALA-009", .guestTicketUuid = "gt-9", .holderName = "Late guest"});
        QVERIFY(_bed->waitUntil([&] { return _bed->state(kHost)["tickets"] == 4 && _bed->state(kPeer)["tickets"] == 4; },
                                20s));
    }
};

KR_CONTROLLER_BED_MAIN(TestSyncStations)

#include "tst_sync_stations.moc"
