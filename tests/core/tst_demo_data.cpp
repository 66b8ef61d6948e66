#include "core/demo_data.h"

#include "core/kvr.h"
#include "core/scan_hash.h"
#include "support/fake_clock.h"

#include <QTest>

using namespace kr;

class TestDemoData : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void events();
    void manifestHeader();
    void tickets();
    void onlyTimesMoveWithTheClock();
};

void TestDemoData::events()
{
    test::FakeClock clock;
    const Timestamp now = clock.now();
    const auto events = demoEvents(clock);
    QCOMPARE(events.size(), size_t(3));

    const struct {
        const char *id;
        const char *venue;
        int hours;
        RarudaStatus status;
        EffectiveEventRole role;
        EventVisibility visibility;
    } expected[] = {
        {"evt-korimbet-demo-001", "Civic Centre, Victoria Island", 27, RarudaStatus::approved,
         EffectiveEventRole::host, EventVisibility::public_},
        {"evt-korimbet-demo-002", "Harbour Point, Lagos", 102, RarudaStatus::notRequested, EffectiveEventRole::admin,
         EventVisibility::private_},
        {"evt-korimbet-demo-003", "Landmark Event Centre", 146, RarudaStatus::pending, EffectiveEventRole::admin,
         EventVisibility::public_},
    };
    for (size_t i = 0; i < events.size(); ++i) {
        const EventSummary &event = events[i];
        QCOMPARE(event.eventUuid(), std::string(expected[i].id));
        QCOMPARE(event.venueSummary(), std::string(expected[i].venue));
        QCOMPARE(event.startsAt(), now.addSeconds(int64_t(expected[i].hours) * 3600));
        QCOMPARE(event.rarudaStatus(), expected[i].status);
        QCOMPARE(event.effectiveRole(), expected[i].role);
        QCOMPARE(event.visibility(), expected[i].visibility);
        QCOMPARE(event.lifecycle(), EventLifecycle::upcoming);
        QVERIFY(!event.offlineReady());
        QVERIFY(!event.endsAt() && !event.manifestHash() && !event.cachedManifestHash());
        QVERIFY(!event.lastManifestDownloadAt() && !event.lastServerRefreshAt());
    }
    QVERIFY(events[0].name().starts_with("Korimbet"));
    QCOMPARE(events[1].name(), std::string("Gold & Lilies Raruze Night"));
    QCOMPARE(events[2].name(), std::string("Dornquill Partner Showcase"));
}

void TestDemoData::manifestHeader()
{
    test::FakeClock clock;
    const EventSummary event = demoEvents(clock)[1];
    const OfflineManifest manifest = demoOfflineManifest(event, clock);
    QCOMPARE(manifest.eventUuid(), event.eventUuid());
    QCOMPARE(manifest.eventName(), event.name());
    QCOMPARE(manifest.manifestHash(), scanPayloadHash("evt-korimbet-demo-002:6"));
    QCOMPARE(manifest.generatedAt(), clock.now());
    QCOMPARE(manifest.staleAfter(), std::chrono::minutes(720));
    QCOMPARE(manifest.ticketProtocol(), std::string("LEGACY"));
    QVERIFY(!manifest.isKvr());
    QVERIFY(!manifest.cursor() && !manifest.revision() && !manifest.serverCheckedInCount());
    QVERIFY(!manifest.serverUpdatedAt() && !manifest.trustedRelayPublicKey() && !manifest.captureEncryptionKey());
    QVERIFY(manifest.relayProofs().empty());
    QVERIFY(manifest.capturePolicy().is_object() && manifest.capturePolicy().empty());
    QCOMPARE(manifest.admissionTimeContractVersion(), 0);
}

void TestDemoData::tickets()
{
    test::FakeClock clock;
    const EventSummary event = demoEvents(clock)[0];
    const auto tickets = demoOfflineManifest(event, clock).tickets();
    QCOMPARE(tickets.size(), size_t(6));

    const std::string prefix = "KORIMBET:" + event.eventUuid();
    const struct {
        const char *guestTicket;
        std::string payload;
        const char *name;
        const char *holder;
        int64_t quantity;
    } expected[] = {
        {"guest-ticket-yorla", prefix + ":YORLA-001", "General Raruze", "Yorla Brekkit", 1},
        {"guest-ticket-sumetra", prefix + ":SUMETRA-002", "VIP Table", "Sumetra Pavlund", 2},
        {"guest-ticket-team", prefix + ":TEAM-003", "Team Bundle", "Dornquill Guest Team", 5},
        {"guest-ticket-used", prefix + ":USED-004", "Early Bird", "Already Checked Guest", 1},
        {"guest-ticket-kvr", kDemoKvrGuestCode, "KVR General Raruze", "Viduvo Didazaz", 1},
        {"", kDemoKvrCardCode, "KVR Raruze Card", "Unassigned card", 1},
    };
    for (size_t i = 0; i < tickets.size(); ++i) {
        const TicketSnapshot &ticket = tickets[i];
        QCOMPARE(ticket.eventUuid(), event.eventUuid());
        QCOMPARE(ticket.guestTicketUuid(), std::string(expected[i].guestTicket));
        QCOMPARE(ticket.qrPayloadHash(), scanPayloadHash(expected[i].payload));
        QCOMPARE(ticket.ticketName(), std::string(expected[i].name));
        QCOMPARE(ticket.ticketHolderName(), std::string(expected[i].holder));
        QCOMPARE(ticket.quantity(), expected[i].quantity);
        QCOMPARE(ticket.note(), std::string());
        QCOMPARE(ticket.noteRevision(), int64_t(0));
        QVERIFY(!ticket.maskedEmail() && !ticket.maskedPhone() && !ticket.guestUuid() && !ticket.admissionUuid());
        QCOMPARE(ticket.assigned(), i != 5);
        QCOMPARE(ticket.initialCheckInTime().has_value(), i == 3);
        QCOMPARE(ticket.issuedTicketUuid().has_value(), i >= 4);
    }
    QCOMPARE(*tickets[3].initialCheckInTime(), clock.now().addSeconds(-7200));
    QCOMPARE(tickets[4].issuedTicketUuid(), std::optional<std::string>("issued-ticket-kvr-demo"));
    QCOMPARE(tickets[5].issuedTicketUuid(), std::optional<std::string>("issued-ticket-kvr-card"));
    QCOMPARE(tickets[5].admissionKey(), std::optional<std::string>("issued-ticket-kvr-card"));

    // The KVR tickets are found by the hash of their read code, as the scan engine forms it.
    for (const size_t i : {size_t(4), size_t(5)}) {
        const std::string printed = i == 4 ? "11kr-dem0-c0de" : "11KR CARD 2026";
        const KvrParseResult parsed = parseKvr(printed);
        QCOMPARE(parsed.status(), KvrParseStatus::ok);
        QCOMPARE(parsed.tid()->kindLabel(), std::string("Guest"));
        QCOMPARE(scanPayloadHash(parsed.tid()->code()), tickets[i].qrPayloadHash());
    }
}

void TestDemoData::onlyTimesMoveWithTheClock()
{
    test::FakeClock clock;
    const EventSummary event = demoEvents(clock)[2];
    const OfflineManifest first = demoOfflineManifest(event, clock);
    clock.advance(std::chrono::minutes(90));
    const OfflineManifest second = demoOfflineManifest(event, clock);
    QCOMPARE(second.manifestHash(), first.manifestHash());
    QCOMPARE(second.generatedAt(), first.generatedAt().addSeconds(5400));
    for (size_t i = 0; i < first.tickets().size(); ++i) {
        TicketSnapshot::Fields a = first.tickets()[i].fields();
        TicketSnapshot::Fields b = second.tickets()[i].fields();
        if (i == 3)
            QCOMPARE(*b.initialCheckInTime, a.initialCheckInTime->addSeconds(5400));
        a.initialCheckInTime.reset();
        b.initialCheckInTime.reset();
        QCOMPARE(b, a);
    }
}

QTEST_GUILESS_MAIN(TestDemoData)
#include "tst_demo_data.moc"
