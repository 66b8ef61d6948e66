// The scan engine's card list on virtual time: its bound, dismissal and
// clear-all (also of cards that were never stored), manifest updates, the
// listener-driven receipt poll, other stations' reads relayed by the host,
// and a store version of a card that lands while the read is handed off.

#include "scan/scan_controller.h"
#include "scan/scanner_launch_profile.h"

#include "core/scan_hash.h"
#include "support/await.h"
#include "support/held_pool.h"
#include "support/host_bed.h"
#include "support/peer_station.h"
#include "support/scan_station.h"
#include "support/scripted_session_host.h"
#include "support/task_probe.h"

#include <QTest>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

using Result = std::optional<ScanResultCardModel>;

QCoro::Task<Result> read(ScanController &controller, std::string code)
{
    return controller.submit(std::move(code), ScanSource::externalInput, {}, {});
}

Result readNow(ScanController &controller, std::string code)
{
    return await(read(controller, std::move(code)));
}

// A list under which every admission fails: the card is never stored.
OfflineManifest unknownContractList()
{
    auto fields = scanStationManifest(20);
    fields.admissionTimeContractVersion = 2;
    return OfflineManifest(std::move(fields));
}

Json durableVerdict(const std::string &clientScanId)
{
    return Json{{"client_scan_id", clientScanId}, {"status", "accepted"}, {"disposition", "admission"},
                {"durable", true},                {"retryable", false}};
}

// Reads the next `count` codes, a second apart on the station's clock.
void readAdmitted(ScanStation &station, ScanController &controller, int &code, int count)
{
    for (int n = 0; n < count; ++n) {
        QCOMPARE(readNow(controller, "TICKET-" + std::to_string(++code))->status(), ScanStatus::accepted);
        station.fakeClock().advance(1s);
    }
}

// A station that joins a scripted host as its peer, with the bed's list
// for the session's event. The host never commits a read.
struct PeerOfSilentHost {
    static OfflineManifest sessionEventList()
    {
        auto list = scanStationManifest(20);
        list.eventUuid = eventId;
        for (auto &ticket : list.tickets) {
            auto fields = ticket.fields();
            fields.eventUuid = eventId;
            ticket = TicketSnapshot(fields);
        }
        return OfflineManifest(std::move(list));
    }

    // The read handed off: the host has it.
    bool handedOff() { return spinFor([&] { return host.countOf("scan") == 1; }); }

    // No commit comes: after 2 s the peer answers with its own row.
    bool answered(TaskProbe<Result> &pending)
    {
        station.fakeClock().advance(2100ms);
        return spinFor([&] { return pending.done(); });
    }

    FakeClock hostClock{Clock::system().now()};
    ScriptedSessionHost host{hostIdentity(), sessionId, 1, hostDevice, hostClock};
    ScanStation station{{.manifest = sessionEventList(), .join = sessionFor(host.port())}};
    std::shared_ptr<ScanController> controller = station.makeController();
};

} // namespace

class TestScanCards : public ScanStationTest {
    Q_OBJECT

private Q_SLOTS:
    void theTwentyFirstCardDropsTheOldest()
    {
        ScanStation station({.manifest = OfflineManifest(scanStationManifest(25)), .host = false});
        auto controller = station.makeController();
        for (int n = 1; n <= 21; ++n) {
            QCOMPARE(readNow(*controller, "TICKET-" + std::to_string(n))->status(), ScanStatus::accepted);
            station.fakeClock().advance(100ms);
        }
        const auto results = controller->results();
        QCOMPARE(results.size(), size_t(20));
        QCOMPARE(results.front().ticketHolderName(), std::optional<std::string>("Holder 21"));
        QCOMPARE(results.back().ticketHolderName(), std::optional<std::string>("Holder 2"));
        QCOMPARE(controller->visibleResults().size(), size_t(20));

        // The stored cards come back as the list, newest first.
        auto reopened = station.makeController();
        await(reopened->loadResults());
        QCOMPARE(reopened->results().size(), size_t(20));
        QCOMPARE(reopened->results().front().clientScanId(), results.front().clientScanId());
    }

    // The deck shows the newest reads first, as they were made; reopened,
    // also after a restart, it shows them the same way, although the clock
    // went back an hour between them.
    void aReloadKeepsTheOrderOfTheReads_data()
    {
        QTest::addColumn<bool>("host");
        QTest::addColumn<bool>("restart");
        QTest::newRow("store only") << false << false;
        QTest::newRow("hosting") << true << false;
        QTest::newRow("hosting, restarted") << true << true;
    }

    void aReloadKeepsTheOrderOfTheReads()
    {
        QFETCH(bool, host);
        QFETCH(bool, restart);
        ScanStation station({.host = host});
        auto controller = station.makeController();
        await(controller->loadResults());
        int code = 0;
        const auto readSome = [&](int count) { readAdmitted(station, *controller, code, count); };
        const auto ids = [](const std::vector<ScanResultCardModel> &cards) {
            QStringList list;
            for (const auto &card : cards)
                list << QString::fromStdString(card.clientScanId());
            return list;
        };
        const auto reloaded = [&] {
            auto again = station.makeController();
            await(again->loadResults());
            return ids(again->visibleResults());
        };
        readSome(8);
        station.fakeClock().setWallTime(station.fakeClock().now().addSeconds(-3600));
        readSome(5);
        QCOMPARE(controller->visibleResults().front().ticketHolderName(), std::optional<std::string>("Holder 13"));
        const auto live = ids(controller->visibleResults());
        QCOMPARE(live.size(), 13);
        QCOMPARE(reloaded(), live);
        if (!restart)
            return;

        controller.reset();
        station.reopenHosting();
        controller = station.makeController();
        await(controller->loadResults());
        QCOMPARE(ids(controller->visibleResults()), live);
        readSome(2);
        const auto afterRestart = ids(controller->visibleResults());
        QCOMPARE(afterRestart.mid(2), live);
        QCOMPARE(reloaded(), afterRestart);
    }

    // Failure cards exist only here: they are dismissed and cleared in memory.
    void cardsThatWereNeverStoredAreDismissedHere()
    {
        ScanStation station({.host = false});
        auto controller = station.makeController({}, unknownContractList());
        const auto failed = readNow(*controller, "TICKET-1");
        QCOMPARE(failed->status(), ScanStatus::processingFailed);
        await(controller->dismissFeedback(failed->clientScanId()));
        QVERIFY(controller->visibleResults().empty());
        QVERIFY(controller->results()[0].feedbackDismissedAt());

        // A stored card and a failure card cleared together.
        controller->updateManifest(OfflineManifest(scanStationManifest(20, 2)));
        const auto stored = readNow(*controller, "TICKET-2");
        controller->updateManifest(unknownContractList());
        QCOMPARE(readNow(*controller, "TICKET-3")->status(), ScanStatus::processingFailed);
        QCOMPARE(controller->visibleResults().size(), size_t(2));
        await(controller->clearFeedback({}));
        QVERIFY(controller->visibleResults().empty());
        QVERIFY(await(station.database().loadFeedbackDismissedAt(stored->clientScanId())));
    }

    // Clear-all goes by the reads, not the wall clock: cards read before the
    // clock was set back are cleared too, and a later read is not.
    void clearAllAfterTheClockWasSetBack_data()
    {
        QTest::addColumn<bool>("reloaded");
        QTest::newRow("the deck of the reads") << false;
        QTest::newRow("the deck reloaded") << true;
    }

    void clearAllAfterTheClockWasSetBack()
    {
        QFETCH(bool, reloaded);
        ScanStation station({.host = false});
        auto controller = station.makeController();
        await(controller->loadResults());
        int code = 0;
        const auto readSome = [&](int count) { readAdmitted(station, *controller, code, count); };
        const auto reloadedDeck = [&] {
            auto again = station.makeController();
            await(again->loadResults());
            return again->visibleResults();
        };
        readSome(3);
        station.fakeClock().setWallTime(station.fakeClock().now().addSeconds(-3600));
        readSome(2);
        if (reloaded) {
            controller = station.makeController();
            await(controller->loadResults());
        }
        QCOMPARE(controller->visibleResults().size(), size_t(5));
        await(controller->clearFeedback({}));
        QVERIFY(controller->visibleResults().empty());
        QVERIFY(reloadedDeck().empty());

        readSome(1);
        const auto later = controller->visibleResults();
        QCOMPARE(later.size(), size_t(1));
        QCOMPARE(later[0].ticketHolderName(), std::optional<std::string>("Holder 6"));
        const auto again = reloadedDeck();
        QCOMPARE(again.size(), size_t(1));
        QCOMPARE(again[0].clientScanId(), later[0].clientScanId());
    }

    void dismissingCards()
    {
        ScanStation station({.host = false});
        auto controller = station.makeController();
        const auto accepted = readNow(*controller, "TICKET-4");
        QVERIFY(spinFor([&] { return controller->attendanceSummary().checked() == 1; }));
        int notices = 0;
        controller->addListener([&] { ++notices; });

        // Not an own listed card: nothing happens.
        await(controller->dismissFeedback("no-such-scan"));
        QCOMPARE(notices, 0);

        await(controller->dismissFeedback(accepted->clientScanId()));
        QVERIFY(controller->visibleResults().empty());
        const auto dismissedAt = await(station.database().loadFeedbackDismissedAt(accepted->clientScanId()));
        QCOMPARE(dismissedAt, controller->results()[0].feedbackDismissedAt());
        QVERIFY(notices >= 1);

        // A loading card the operator hides comes back with its verdict.
        TaskProbe<Result> pending(read(*controller, "TICKET-5"));
        const auto loading = controller->visibleResults();
        QCOMPARE(loading.size(), size_t(1));
        QCOMPARE(loading[0].status(), ScanStatus::loading);
        await(controller->dismissFeedback(loading[0].clientScanId()));
        QVERIFY(controller->visibleResults().empty());
        QVERIFY(spinFor([&] { return pending.done(); }));
        QCOMPARE(controller->visibleResults().size(), size_t(1));
        QCOMPARE(controller->visibleResults()[0].status(), ScanStatus::accepted);
    }

    void manifestUpdates()
    {
        ScanStation station({.host = false});
        auto controller = station.makeController();
        QCOMPARE(readNow(*controller, "TICKET-1")->status(), ScanStatus::accepted);
        int notices = 0;
        controller->addListener([&] { ++notices; });

        auto other = scanStationManifest(20, 5);
        other.eventUuid = "another-event";
        controller->updateManifest(OfflineManifest(other));
        QCOMPARE(controller->manifestRevision(), int64_t(0));
        QCOMPARE(notices, 0);
        QCOMPARE(readNow(*controller, "TICKET-1")->status(), ScanStatus::duplicateOfflineScan);

        // The same list again still counts as new: the next read is judged afresh.
        controller->updateManifest(controller->manifest());
        QCOMPARE(controller->manifestRevision(), int64_t(1));
        QVERIFY(notices >= 1);
        const auto afresh = readNow(*controller, "TICKET-1");
        QCOMPARE(afresh->status(), ScanStatus::alreadyCheckedIn);
        QCOMPARE(afresh->message(), std::string("Already checked in on this device/session."));
    }

    // A long list is indexed on a worker: until its index is handed over the
    // engine holds, and judges by, the list it had, whole.
    void aLongListIsIndexedBesideTheReads()
    {
        ScanStation station({.host = false});
        const int count = int(TicketTable::workerBuildFrom);
        auto controller = station.makeController({}, OfflineManifest(scanStationManifest(count, 1)));
        // The pool is held busy meanwhile, so that the build cannot be done
        // before its await.
        auto pool = std::make_unique<HeldPool>();
        controller->updateManifest(OfflineManifest(scanStationManifest(count + 1, 2)));
        QCOMPARE(controller->manifestRevision(), int64_t(0));
        QCOMPARE(controller->manifest().manifestHash(), std::string("list-1"));
        QCOMPARE(readNow(*controller, "TICKET-1")->status(), ScanStatus::accepted);
        pool->release();
        QVERIFY(spinFor([&] { return controller->manifestRevision() == 1; }));
        QCOMPARE(controller->manifest().manifestHash(), std::string("list-2"));
        QCOMPARE(controller->manifest().tickets().size(), size_t(count + 1));
        QCOMPARE(readNow(*controller, "TICKET-" + std::to_string(count + 1))->status(), ScanStatus::accepted);

        // Two lists in a row: the earlier one's index, though built, is never adopted.
        std::vector<std::string> held;
        controller->addListener([&] {
            if (held.empty() || held.back() != controller->manifest().manifestHash())
                held.push_back(controller->manifest().manifestHash());
        });
        // Both are handed over before either build can end.
        pool = std::make_unique<HeldPool>();
        controller->updateManifest(OfflineManifest(scanStationManifest(count, 3)));
        controller->updateManifest(OfflineManifest(scanStationManifest(count + 2, 4)));
        pool->release();
        QVERIFY(spinFor([&] { return controller->manifest().manifestHash() == "list-4"; }));
        QTest::qWait(100);
        QCOMPARE(controller->manifest().manifestHash(), std::string("list-4"));
        QVERIFY(std::find(held.begin(), held.end(), "list-3") == held.end());

        // A controller gone while its index is built is left alone.
        controller->updateManifest(OfflineManifest(scanStationManifest(count + 3, 5)));
        controller.reset();
        QTest::qWait(200);
    }

    // Backend verdicts written into the store change the cards while a
    // screen listens, in place and without a card of their own.
    void receiptsInTheStoreChangeCardsWhileSomebodyListens()
    {
        ScanStation station;
        auto controller = station.makeController();
        const auto card = readNow(*controller, "TICKET-6");
        QCOMPARE(card->authority(), ScanAuthority::hostCommit);
        const std::string listedId = controller->results()[0].id();
        const auto receipt = [&] {
            await(station.database().applyServerOutcomes({durableVerdict(card->clientScanId())},
                                                         station.session().sessionUuid()));
        };
        const auto listedAuthority = [&] { return controller->results()[0].authority(); };

        // Nobody listens: the poll does not run.
        receipt();
        station.fakeClock().advance(3s);
        QTest::qWait(100);
        QCOMPARE(listedAuthority(), ScanAuthority::hostCommit);

        int notices = 0;
        const auto listener = controller->addListener([&] { ++notices; });
        station.fakeClock().advance(1s);
        QVERIFY(spinFor([&] { return listedAuthority() == ScanAuthority::serverReceipt; }));
        QCOMPARE(controller->results().size(), size_t(1));
        QCOMPARE(controller->results()[0].id(), listedId);
        QCOMPARE(controller->results()[0].syncStatus(), SyncStatus::synced);
        QVERIFY(notices > 0);

        // The last listener leaves: the poll stops; a disposed controller never polls.
        controller->removeListener(listener);
        controller->dispose();
        QVERIFY(!controller->addListener([&] { ++notices; }));
        const int before = notices;
        station.fakeClock().advance(3s);
        QTest::qWait(50);
        QCOMPARE(notices, before);
    }

    // A backend verdict that the session announces refreshes the cards.
    void announcedOutcomesRefreshTheCards()
    {
        ScanStation station;
        auto controller = station.makeController();
        const auto card = readNow(*controller, "TICKET-8");
        await(station.coordinator().publishServerOutcomes({durableVerdict(card->clientScanId())}));
        QVERIFY(spinFor([&] { return controller->results()[0].authority() == ScanAuthority::serverReceipt; }));
        QCOMPARE(controller->results().size(), size_t(1));
    }

    // Another station's read arrives through the host: listed (not in the
    // deck) and counted as a repeat of its code here.
    void anotherStationsReadArrivesInbound()
    {
        ScanStation station;
        auto controller = station.makeController();
        auto peer = await(ScriptedPeer::connect(quint16(*station.session().localPort()),
                                                *station.session().hostCertificateFingerprint(),
                                                HostBed::sessionSecret));
        QVERIFY(peer->join(makeStation("door-b", 2)).is_object());
        const auto theirs = bedScan("door-b-1", "TICKET-7", station.clock().now(), "door-b")
                                .copyWith({.deviceName = "Side door"});
        Json data = Json::object();
        data["scan"] = theirs.toSql("TICKET-7");
        data["capture_sidecar"] = nullptr;
        peer->sendSession("scan", data);

        QVERIFY(spinFor([&] { return !controller->results().empty(); }));
        const auto listed = controller->results()[0];
        QCOMPARE(listed.clientScanId(), std::string("door-b-1"));
        QCOMPARE(listed.authority(), ScanAuthority::hostCommit);
        QVERIFY(controller->visibleResults().empty());
        QVERIFY(spinFor([&] { return controller->attendanceSummary().checked() == 1; }));

        const auto here = readNow(*controller, "TICKET-7");
        QCOMPARE(here->status(), ScanStatus::duplicateOfflineScan);
        QCOMPARE(here->duplicateOfScanId(), std::optional<std::string>("door-b-1"));
        QCOMPARE(controller->visibleResults().size(), size_t(1));
    }

    // The store holds the read (a peer saves it before it asks its host)
    // and a refresh puts that row in the loading card's place while the
    // read is still handed off: its answer still lands on the same card.
    void aStoredVersionDuringTheHandOffKeepsOneCard()
    {
        PeerOfSilentHost bed;
        TaskProbe<Result> pending(read(*bed.controller, "TICKET-1"));
        QVERIFY(bed.handedOff());
        await(bed.controller->refreshServerOutcomes(true));
        QCOMPARE(bed.controller->results().size(), size_t(1));
        QCOMPARE(bed.controller->results()[0].status(), ScanStatus::provisional);
        QVERIFY(!pending.done());

        QVERIFY(bed.answered(pending));
        QCOMPARE(pending.value()->status(), ScanStatus::provisional);
        QCOMPARE(bed.controller->results().size(), size_t(1));
        QCOMPARE(bed.controller->visibleResults().size(), size_t(1));
    }

    // A refusal needs nothing of the host: while the host has not yet
    // recorded it (it never answers here), its card already shows the
    // verdict. An admission says "Checking" until the session decides it,
    // since another door may have admitted the ticket first.
    void aRefusalShowsBeforeTheSessionAnswersAnAdmissionDoesNot()
    {
        PeerOfSilentHost bed;
        TaskProbe<Result> refused(read(*bed.controller, "NO-SUCH-TICKET"));
        QVERIFY(bed.handedOff());
        QCOMPARE(bed.controller->visibleResults().front().status(), ScanStatus::unknownTicket);

        TaskProbe<Result> admitted(read(*bed.controller, "TICKET-1"));
        QVERIFY(spinFor([&] { return bed.host.countOf("scan") == 2; }));
        QVERIFY(!admitted.done());
        QCOMPARE(bed.controller->visibleResults().front().status(), ScanStatus::loading);

        QVERIFY(bed.answered(admitted));
        QVERIFY(spinFor([&] { return refused.done(); }));
        QCOMPARE(admitted.value()->status(), ScanStatus::provisional);
        QCOMPARE(bed.controller->visibleResults().front().status(), ScanStatus::provisional);
        QCOMPARE(bed.controller->visibleResults().size(), size_t(2));
    }

    void sharedOwnersDisposeOnce()
    {
        ScanStation station({.host = false});
        QPointer<ScanController> watched;
        {
            auto first = station.makeController();
            auto second = first;
            watched = first.get();
            first->dispose();
            QVERIFY(first->isDisposed());
        }
        QVERIFY(watched);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(watched.isNull());
    }

    // A hash listed twice: lookups find the later ticket; the first one
    // stays reachable.
    void manifestIndex()
    {
        auto fields = scanStationManifest(3);
        auto again = bedTicket(1).fields();
        again.ticketHolderName = "Holder 1, re-issued";
        fields.tickets.push_back(TicketSnapshot(again));
        const ManifestIndex index{OfflineManifest(fields)};
        const auto hash = scanPayloadHash("TICKET-1");
        QVERIFY(index.mightContain(hash));
        QCOMPARE(index.find(hash)->ticketHolderName(), std::string("Holder 1, re-issued"));
        QCOMPARE(index.first(hash)->ticketHolderName(), std::string("Holder 1"));
        QCOMPARE(index.find(scanPayloadHash("TICKET-3"))->ticketHolderName(), std::string("Holder 3"));
        QVERIFY(!index.find(scanPayloadHash("TICKET-4")));
        QVERIFY(!ManifestIndex(OfflineManifest(scanStationManifest(0))).find(hash));
    }

    void launchProfile_data()
    {
        QTest::addColumn<QSizeF>("size");
        QTest::newRow("small window") << QSizeF(360, 640);
        QTest::newRow("large window") << QSizeF(2560, 1440);
    }

    void launchProfile()
    {
        QFETCH(QSizeF, size);
        const auto profile = ScannerLaunchProfile::forSize(size);
        QCOMPARE(profile.initialTab, ScannerInitialTab::external);
        QCOMPARE(profile.cameraFacing, CameraFacing::back);
    }
};

QTEST_GUILESS_MAIN(TestScanCards)
#include "tst_scan_cards.moc"
