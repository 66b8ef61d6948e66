// Reads through the scan engine on virtual time: the offline decision against
// the list and a real store, the repeat window, reads still in flight, the
// catch-up for unknown codes, admission times and the failure card, with a
// lone coordinator hosting the session on the test's own network.

#include "scan/scan_controller.h"

#include "core/async.h"
#include "core/kvr.h"
#include "core/scan_hash.h"
#include "core/scan_upload_record.h"
#include "support/await.h"
#include "support/crash_report_sink.h"
#include "support/failing_disk.h"
#include "support/host_bed.h"
#include "support/json_compare.h"
#include "support/scan_station.h"
#include "support/task_probe.h"

#include <QScopeGuard>
#include <QTest>

#include <ctime>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

using Result = std::optional<ScanResultCardModel>;

// Plain function, not a coroutine: the returned task is the one submit() makes, and the controller
// is held by reference, so it has to outlive the task. An empty Result means the read ended
// without a verdict, as for a blank, dropped or abandoned read.
QCoro::Task<Result> read(ScanController &controller, std::string code, ScanSource source = ScanSource::manualInput)
{
    return controller.submit(std::move(code), source, {}, {});
}

// Ticket n sits at index n - 1 of the built list, so a test that changes TICKET-4 writes
// tickets[3]. The change runs on the plain fields, before the OfflineManifest is made from them.
OfflineManifest listWith(std::function<void(OfflineManifest::Fields &)> change, int count = 20, int64_t revision = 1)
{
    auto fields = scanStationManifest(count, revision);
    change(fields);
    return OfflineManifest(std::move(fields));
}

} // namespace

// Each slot builds its own station and controller, so no row, card or clock reading carries over
// from one test or data row to the next. A slot ending in _data supplies the rows for the slot of
// the same name.
class TestScanSubmission : public ScanStationTest {
    Q_OBJECT

private Q_SLOTS:
    // A read of a listed ticket becomes the host's committed row and the
    // card that the deck shows.
    void aKnownTicketIsCommittedByTheHost()
    {
        ScanStation station;
        auto controller = station.makeController();
        // Loading the stored results is not a precondition of a read: the other tests submit
        // straight after makeController().
        await(controller->loadResults());

        // Spaces at the ends and inside the code, and the line break, are dropped before hashing.
        // The card's hash below is that of plain "TICKET-3".
        const auto card = await(read(*controller, "  TICK ET-3\n"));
        QVERIFY(card);
        QCOMPARE(card->status(), ScanStatus::accepted);
        QCOMPARE(card->authority(), ScanAuthority::hostCommit);
        QCOMPARE(card->rawPayloadHash(), scanPayloadHash("TICKET-3"));
        QCOMPARE(card->ticketHolderName(), std::optional<std::string>("Holder 3"));
        QCOMPARE(card->participantLabel(), std::optional<std::string>("Front door"));

        const auto stored = await(station.database().loadScan(card->clientScanId()));
        QVERIFY(stored);
        QCOMPARE(stored->status(), ScanStatus::accepted);
        QCOMPARE(stored->authority(), ScanAuthority::hostCommit);
        // The store is fresh, so the host's first commit gets sequence 1.
        QCOMPARE(stored->commitSequence(), std::optional<int64_t>(1));

        const auto visible = controller->visibleResults();
        QCOMPARE(visible.size(), size_t(1));
        QCOMPARE(visible[0].clientScanId(), card->clientScanId());
        QCOMPARE(visible[0].status(), ScanStatus::accepted);
        // The summary may catch up only after the read has returned, so it is waited for. One of
        // the 20 listed tickets is then checked and 19 remain.
        QVERIFY(spinFor([&] { return controller->attendanceSummary().checked() == 1; }));
        QCOMPARE(controller->attendanceSummary().total(), int64_t(20));
        QCOMPARE(controller->attendanceSummary().remaining(), int64_t(19));
    }

    // The enums travel as int columns and are cast back by comparing ints. Across the rows, a
    // verdict on a ticket found in the list is pendingBackend, while a code or setting that stops
    // the decision early stays localOnly.
    void offlineDecision_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("policy");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("syncStatus");
        const auto row = [](const char *name, QString code, QString policy, ScanStatus status, QString message,
                            SyncStatus sync) { QTest::newRow(name) << code << policy << int(status) << message << int(sync); };
        row("checked in before the list", "TICKET-2", "", ScanStatus::alreadyCheckedIn,
            "This ticket was already checked in before manifest download.", SyncStatus::pendingBackend);
        row("another event", "TICKET-4", "", ScanStatus::wrongEvent, "This ticket belongs to another event.",
            SyncStatus::pendingBackend);
        // An empty policy column leaves capturePolicy as the station's list has it. The unassigned
        // ticket is then not refused for good: the read fails with a request to refresh, and
        // nothing is queued for the backend.
        row("unassigned, no policy", "TICKET-5", "", ScanStatus::processingFailed,
            "Refresh this event to load its guest details setting before admitting unassigned tickets.",
            SyncStatus::localOnly);
        row("unassigned, policy off", "TICKET-5", R"({"mode":"off","revision":3})", ScanStatus::accepted,
            "Valid unassigned ticket. Admit holder.", SyncStatus::pendingBackend);
        // Lower case and hyphens do not matter, because a KVR code is parsed first and the hash is
        // taken from the parsed code. This spelling therefore meets the entry listed for
        // "11KRDEM0C0DE".
        row("KVR in any spelling", "11kr-dem0-c0de", "", ScanStatus::accepted, "Valid ticket. Admit guest.",
            SyncStatus::pendingBackend);
        row("KVR vendor credential", "21KRDEM0C0DE", "", ScanStatus::accepted,
            "Valid vendor credential. Admit guest.", SyncStatus::pendingBackend);
        // The codes differ from the accepted one only in the second digit, 2 instead of 1. The
        // parser rejects that as a version it does not support, so the list is not what decides.
        row("KVR of a later version", "12KRDEM0C0DE", "", ScanStatus::unsupportedVersion,
            "This ticket uses a newer format. Update Korimbet Raruze to scan it.", SyncStatus::localOnly);
        row("KVR with a wrong check symbol", "11KRDEM0C0DE*", "", ScanStatus::invalidTicket,
            "Check code failed \u2014 re-enter the code.", SyncStatus::localOnly);
    }

    // Each row of the decision that needs no catch-up, against one list of
    // protocol "LEGACY" that also lists two KVR codes. The station takes no
    // role, so the card shown is the engine's own verdict as stored.
    void offlineDecision()
    {
        QFETCH(QString, code);
        QFETCH(QString, policy);
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(int, syncStatus);
        // These two checks pin the parser's answer for the last two rows. If the parser classed
        // the codes otherwise, the test would stop here and not at a puzzling card message.
        QCOMPARE(parseKvr("12KRDEM0C0DE").status(), KvrParseStatus::unsupportedVersion);
        QCOMPARE(parseKvr("11KRDEM0C0DE*").status(), KvrParseStatus::badCheckSymbol);
        // Hashes the parsed code and not the text as typed, as the engine must for the spellings
        // to match. tid() is dereferenced unchecked, so this is only for text that parses as a
        // valid code.
        const auto kvrHash = [](const char *text) { return scanPayloadHash(parseKvr(text).tid()->code()); };
        ScanStation station({.host = false});
        const auto list = listWith([&](OfflineManifest::Fields &f) {
            auto &t = f.tickets;
            // The ticket carries a check-in from before the list was downloaded. The engine can
            // refuse it from the list alone, with no earlier scan in the store.
            auto before = bedTicket(2).fields();
            before.initialCheckInTime = Timestamp::local(2026, 3, 14, 17, 30, 0);
            t[1] = TicketSnapshot(before);
            auto other = bedTicket(4).fields();
            other.eventUuid = "another-event";
            t[3] = TicketSnapshot(other);
            auto unassigned = bedTicket(5).fields();
            unassigned.assigned = false;
            t[4] = TicketSnapshot(unassigned);
            auto guest = bedTicket(7).fields();
            guest.qrPayloadHash = kvrHash("11KRDEM0C0DE");
            t[6] = TicketSnapshot(guest);
            auto vendor = bedTicket(8).fields();
            vendor.qrPayloadHash = kvrHash("21KRDEM0C0DE");
            t[7] = TicketSnapshot(vendor);
            // The JSON is parsed only when the row has some. With mode "off" the unassigned
            // TICKET-5 is admitted, and without a policy the same ticket fails.
            if (!policy.isEmpty())
                f.capturePolicy = json::parse(policy.toStdString());
        });
        auto controller = station.makeController({}, list);

        const auto card = await(read(*controller, code.toStdString()));
        QVERIFY(card);
        QCOMPARE(int(card->status()), status);
        QCOMPARE(QString::fromStdString(card->message()), message);
        QCOMPARE(int(card->syncStatus()), syncStatus);
        // A refused or failed read leaves a card too, so the count is one for each row, whatever
        // the verdict.
        QCOMPARE(controller->visibleResults().size(), size_t(1));
        QCOMPARE(controller->visibleResults()[0].status(), card->status());
    }

    // The rows differ only in the list the controller holds. With "found in the store" its list
    // lacks the code and the engine has to look the ticket up.
    void aCodeListedTwiceGetsOneVerdict_data()
    {
        QTest::addColumn<bool>("fromStore");
        QTest::newRow("found in the list") << false;
        QTest::newRow("found in the store") << true;
    }
    // A list that holds two tickets of one code: the later one is the code's
    // ticket, for the engine whichever way it finds it and for the host.
    void aCodeListedTwiceGetsOneVerdict()
    {
        QFETCH(bool, fromStore);
        // A code the held list's filter lets through without listing it: only
        // the store can tell what it is.
        const OfflineManifest held = listWith([](auto &) {});
        const std::string code = unlistedCodeThroughTheFilter(held);
        // An empty code would mean the search found none. The reads below would then be dropped as
        // blank and the test would show nothing about duplicates.
        QVERIFY(!code.empty());
        // Both tickets get the same payload hash and are appended in the order 21, 22. The
        // expected winner is therefore 22, told apart by its uuid and by the changed holder name.
        auto earlier = bedTicket(21).fields();
        earlier.qrPayloadHash = scanPayloadHash(code);
        auto later = bedTicket(22).fields();
        later.qrPayloadHash = earlier.qrPayloadHash;
        later.ticketHolderName = "A Holder Reissued";
        const auto stored = listWith([&](OfflineManifest::Fields &f) {
            f.tickets.push_back(TicketSnapshot(earlier));
            f.tickets.push_back(TicketSnapshot(later));
        });
        // The station gets the list with both tickets in either row, so the host decides from the
        // full list even while the controller holds the shorter one.
        ScanStation station({.manifest = stored});
        auto controller = station.makeController({}, fromStore ? held : stored);

        const auto text = [](const std::optional<std::string> &value) {
            return QString::fromStdString(value.value_or("(none)"));
        };
        // No time passes between the two reads, so the second falls in the repeat window. It must
        // still name guest-22: the repeat may not fall back to the earlier ticket of the pair.
        for (int n = 0; n < 2; ++n) {
            const auto card = await(read(*controller, code));
            QVERIFY(card);
            QCOMPARE(text(card->guestTicketUuid()), QString("guest-22"));
            QCOMPARE(text(card->ticketHolderName()), QString("A Holder Reissued"));
            QCOMPARE(card->status(), n == 0 ? ScanStatus::accepted : ScanStatus::duplicateOfflineScan);
        }
    }

    // A code the filter lets through that neither the list nor the store
    // holds is refused as unmatched, without a catch-up.
    void aCodeThroughTheFilterWithoutATicketIsUnmatched()
    {
        ScanStation station({.host = false});
        const std::string code = unlistedCodeThroughTheFilter(OfflineManifest(scanStationManifest(20)));
        QVERIFY(!code.empty());
        // Set by the catch-up if the engine ever asks for one. The flag has to stay false, since a
        // code that passes the filter is settled by the store lookup alone.
        bool caughtUp = false;
        auto controller = station.makeController([&]() -> QCoro::Task<void> {
            caughtUp = true;
            // The co_return is what makes the lambda a coroutine; without it there would be no
            // task to return.
            co_return;
        });
        const auto card = await(read(*controller, code));
        QVERIFY(card);
        // The verdict tells the two misses apart: a code that passes the filter but has no ticket
        // is invalidTicket, whereas one still missing after a catch-up is unknownTicket in
        // unknownCodesWaitForOneCatchUp.
        QCOMPARE(card->status(), ScanStatus::invalidTicket);
        QCOMPARE(card->message(), std::string("The QR payload could not be matched to a ticket."));
        QCOMPARE(card->syncStatus(), SyncStatus::localOnly);
        QVERIFY(!caughtUp);
    }

    // A second read of a ticket admitted elsewhere and stored here.
    void anAdmissionInTheStoreRefusesTheTicket()
    {
        ScanStation station;
        // The row comes from another door and is saved before the controller exists, so the engine
        // can learn of it only from the store. It is 120 s old and carries its own check-in time.
        auto other = bedScan("other-door-1", "TICKET-9", station.clock().now().addSeconds(-120), "door-b")
                         .copyWith({.guestTicketUuid = "guest-9", .checkInTime = station.clock().now().addSeconds(-120)});
        await(station.database().saveScan(other, std::string("TICKET-9")));
        auto controller = station.makeController();

        const auto card = await(read(*controller, "TICKET-9"));
        QVERIFY(card);
        QCOMPARE(card->status(), ScanStatus::alreadyCheckedIn);
        QCOMPARE(card->message(), std::string("Already checked in on this device/session."));
        QCOMPARE(card->duplicateOfScanId(), std::optional<std::string>("other-door-1"));
        // The refusal shows when the guest was admitted, not when this second read was made.
        QCOMPARE(card->checkInTime(), other.checkInTime());
    }

    // The rows stand 100 ms on either side of the 60 s limit. Within it the answer is a repeat at
    // this gate; beyond it the same ticket is simply already checked in.
    void theRepeatWindowLastsSixtySeconds_data()
    {
        QTest::addColumn<int>("afterMs");
        QTest::addColumn<int>("wallShift"); // seconds the wall clock is moved meanwhile
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        const QString repeated = "Repeated scan. This QR was already used at this gate.";
        const QString before = "Already checked in on this device/session.";
        QTest::newRow("59.9 s") << 59900 << 0 << int(ScanStatus::duplicateOfflineScan) << repeated;
        QTest::newRow("60.1 s") << 60100 << 0 << int(ScanStatus::alreadyCheckedIn) << before;
        // The window is measured, not read off the wall clock.
        QTest::newRow("60.1 s, clock set back an hour") << 60100 << -3600 << int(ScanStatus::alreadyCheckedIn) << before;
        // Judged by the wall clock, both shifted rows would come out wrong: 60.1 s with the clock
        // set back an hour reads as -3539.9 s, and 59.9 s with it set on an hour reads as 3659.9
        // s.
        QTest::newRow("59.9 s, clock set on an hour") << 59900 << 3600 << int(ScanStatus::duplicateOfflineScan) << repeated;
    }

    void theRepeatWindowLastsSixtySeconds()
    {
        QFETCH(int, afterMs);
        QFETCH(int, wallShift);
        QFETCH(int, status);
        QFETCH(QString, message);
        ScanStation station;
        auto controller = station.makeController();
        const auto first = await(read(*controller, "TICKET-1"));
        QCOMPARE(first->status(), ScanStatus::accepted);

        // Only the wall time jumps here; the time that counts for the window is what advance()
        // adds afterwards.
        station.fakeClock().setWallTime(station.fakeClock().now().addSeconds(wallShift));
        station.fakeClock().advance(std::chrono::milliseconds(afterMs));
        // The first read was typed and this one comes from the camera. The repeat is recognised
        // across sources, and the new card names the source of its own read.
        const auto again = await(read(*controller, "TICKET-1", ScanSource::camera));
        QVERIFY(again);
        QCOMPARE(int(again->status()), status);
        QCOMPARE(QString::fromStdString(again->message()), message);
        QCOMPARE(again->source(), ScanSource::camera);
        const auto visible = controller->visibleResults();
        // The two outcomes differ in the cards as well as in the status: a repeat replaces the
        // first card, a later refusal stands beside it. Both point back to the first scan.
        if (again->status() == ScanStatus::duplicateOfflineScan) {
            // The repeat takes the earlier card's place; a third read counts on.
            QCOMPARE(visible.size(), size_t(1));
            QCOMPARE(again->repeatCount(), int64_t(1));
            QCOMPARE(again->duplicateOfScanId(), std::optional<std::string>(first->clientScanId()));
            QCOMPARE(again->syncStatus(), SyncStatus::localOnly);
            // The third read comes 59.9 + 10 = 69.9 s after the first but only 10 s after the
            // second, and it still counts as a repeat. The window therefore runs from the latest
            // read, not from the admission.
            station.fakeClock().advance(10s);
            QCOMPARE(await(read(*controller, "TICKET-1"))->repeatCount(), int64_t(2));
        } else {
            QCOMPARE(visible.size(), size_t(2));
            QCOMPARE(again->duplicateOfScanId(), std::optional<std::string>(first->clientScanId()));
        }
    }

    // A read keeps its instant through a change of the station's zone before
    // it is sent; rows stored in local time are read as before.
    void aReadKeepsItsInstantAcrossZones()
    {
        const QByteArray zone = qgetenv("TZ");
        // The zone belongs to the whole process, and a failed QCOMPARE returns from the slot at
        // once. The guard puts the zone back on that path too, so later tests do not run in a
        // foreign one.
        const auto restore = qScopeGuard([&] {
            qputenv("TZ", zone);
            tzset();
        });
        // The zone is set before the station exists, so the row is written in Berlin time. The C
        // library rereads TZ only on tzset(), hence the pair of calls at each change.
        qputenv("TZ", "Europe/Berlin");
        tzset();
        ScanStation station;
        auto controller = station.makeController();
        // The fake clock moves only when told to, so this is also the instant of the read below.
        const Timestamp readAt = station.fakeClock().now();
        const auto card = await(read(*controller, "TICKET-1"));
        QCOMPARE(card->status(), ScanStatus::accepted);
        const auto stored = await(station.database().loadScan(card->clientScanId()));
        QVERIFY(stored);

        qputenv("TZ", "America/New_York");
        tzset();
        // The row written under Berlin time is converted under New York time. If it had been
        // stored as a bare local time, it would now be taken for New York time and the instant
        // would shift by the difference between the zones.
        const Json sent = toUploadScan(stored->toSql(), "d-1");
        QVERIFY(Timestamp::parse(sent.at("scanned_at").get<std::string>()).isAtSameMomentAs(readAt));
        Json old = stored->toSql();
        // A stored time without an offset is taken in the station's present zone. New York is on
        // summer time on 14 March 2026, four hours behind UTC, so 18:00 becomes 22:00Z.
        old["captured_at"] = "2026-03-14T18:00:00.000";
        KR_COMPARE_JSON(toUploadScan(old, "d-1").at("scanned_at"), "2026-03-14T22:00:00.000Z");
    }

    // A repeat within the window does not turn a refusal into duplicateOfflineScan, which would
    // suggest that the ticket had been admitted. The status stays wrongEvent and only the message
    // says that it is a repeat.
    void aRepeatOfARefusalKeepsItsVerdict()
    {
        ScanStation station({.host = false});
        auto controller = station.makeController({}, listWith([](OfflineManifest::Fields &f) {
            auto other = bedTicket(4).fields();
            other.eventUuid = "another-event";
            f.tickets[3] = TicketSnapshot(other);
        }));
        QCOMPARE(await(read(*controller, "TICKET-4"))->status(), ScanStatus::wrongEvent);
        station.fakeClock().advance(10s);
        const auto again = await(read(*controller, "TICKET-4"));
        QCOMPARE(again->status(), ScanStatus::wrongEvent);
        QCOMPARE(again->message(), std::string("Repeated scan of a rejected QR."));
    }

    // Two reads of one code while the first still resolves: one card.
    void aCodeStillResolvingIsDropped()
    {
        ScanStation station;
        auto controller = station.makeController();
        // A task runs until its first suspension as soon as it is made, so the first read is
        // already in flight when the second is submitted.
        TaskProbe<Result> first(read(*controller, "TICKET-2"));
        TaskProbe<Result> second(read(*controller, "TICKET-2"));
        // Checked before the event loop turns: the second read must end at once and empty, not
        // wait for the first one's verdict.
        QVERIFY(second.done());
        QVERIFY(!second.value());
        QVERIFY(spinFor([&] { return first.done(); }));
        QCOMPARE(first.value()->status(), ScanStatus::accepted);
        QCOMPARE(controller->results().size(), size_t(1));
        // A code of nothing but white space is empty once trimmed. It is dropped in the same way
        // and adds no card.
        QVERIFY(!await(read(*controller, " \t")));
        QCOMPARE(controller->results().size(), size_t(1));
    }

    // An unknown code waits at most 3 s for the catch-up, which unknown
    // codes read together share.
    void unknownCodesWaitForOneCatchUp_data()
    {
        QTest::addColumn<bool>("bringsTheTicket");
        QTest::newRow("the catch-up brings the ticket") << true;
        QTest::newRow("the catch-up hangs") << false;
    }

    // Both codes lie beyond the 20 tickets of the station's list, so neither can be decided
    // without a catch-up. The reads then end either when the new list arrives or when their wait
    // runs out.
    void unknownCodesWaitForOneCatchUp()
    {
        QFETCH(bool, bringsTheTicket);
        ScanStation station;
        int catchUps = 0;
        // Nothing completes this, so a catch-up waiting on it hangs. It is declared before the
        // controller and so outlives it, as the lambda refers to it.
        Completion<bool> never;
        auto controller = station.makeController([&]() -> QCoro::Task<void> {
            ++catchUps;
            if (!bringsTheTicket) {
                co_await never.wait();
                co_return;
            }
            // As the application controller's catch-up: through the session,
            // which stores the list, gives it to the host and announces it.
            co_await sleepFor(station.clock(), 1s);
            // The list grows from 20 to 30 tickets and goes to revision 2, which brings in
            // TICKET-25 and TICKET-26.
            co_await station.coordinator().applyManifest(OfflineManifest(scanStationManifest(30, 2)), {});
        });
        const int64_t revision = controller->manifestRevision();

        TaskProbe<Result> first(read(*controller, "TICKET-25"));
        TaskProbe<Result> second(read(*controller, "TICKET-26"));
        // The catch-up has to be running before virtual time moves. A sleep of 1 s begun after the
        // jump would be measured from the new time and would not end.
        QVERIFY(spinFor([&] { return catchUps == 1; }));
        QVERIFY(!first.done());
        // 1000 ms is just the catch-up's own sleep. 2900 ms stops short of the 3 s limit, and the
        // 200 ms added later carry the wait to 3100 ms, past it.
        station.fakeClock().advance(bringsTheTicket ? 1000ms : 2900ms);
        // Real time, not virtual: it lets the event loop turn, so that a read ending too early
        // would be seen by the check that follows.
        QTest::qWait(50);
        if (bringsTheTicket) {
            QVERIFY(spinFor([&] { return first.done() && second.done(); }));
            QCOMPARE(first.value()->status(), ScanStatus::accepted);
            QCOMPARE(second.value()->status(), ScanStatus::accepted);
            QCOMPARE(controller->manifestRevision(), revision + 1);
            QCOMPARE(controller->manifest().tickets().size(), size_t(30));
        } else {
            QVERIFY(!first.done());
            station.fakeClock().advance(200ms);
            QVERIFY(spinFor([&] { return first.done() && second.done(); }));
            QCOMPARE(first.value()->status(), ScanStatus::unknownTicket);
            QCOMPARE(first.value()->message(), std::string("This QR is not in the offline manifest for this event."));
            QCOMPARE(first.value()->syncStatus(), SyncStatus::localOnly);
            // The same list stays: nothing was adopted.
            QCOMPARE(controller->manifestRevision(), revision);
        }
        // Counted after both reads have ended, so a second catch-up begun by the later read would
        // show here.
        QCOMPARE(catchUps, 1);
        QCOMPARE(controller->visibleResults().size(), size_t(2));
    }

    void admissionTimeContracts_data()
    {
        QTest::addColumn<int>("contract");
        QTest::addColumn<QString>("code");
        QTest::newRow("contract 1") << 1 << "TICKET-1";
        QTest::newRow("contract 2, admission") << 2 << "TICKET-1";
        // TICKET-4 belongs to another event and would be wrongEvent under contract 1. The row
        // shows that an unknown contract outranks even a refusal.
        QTest::newRow("contract 2, refusal") << 2 << "TICKET-4";
    }

    void admissionTimeContracts()
    {
        QFETCH(int, contract);
        QFETCH(QString, code);
        // The sink is made before the station, so it is in place for whatever the station or the
        // controller reports.
        CrashReportSink sink;
        ScanStation station;
        auto controller = station.makeController({}, listWith([&](OfflineManifest::Fields &f) {
            f.admissionTimeContractVersion = contract;
            auto other = bedTicket(4).fields();
            other.eventUuid = "another-event";
            f.tickets[3] = TicketSnapshot(other);
        }));
        const auto card = await(read(*controller, code.toStdString()));
        QVERIFY(card);
        if (contract == 1) {
            QCOMPARE(card->status(), ScanStatus::accepted);
            QCOMPARE(card->admissionTimeContractVersion(), 1);
            // The admission instant is kept in UTC, and the card's check-in time is that same
            // instant. The stored row records the contract it was made under.
            QVERIFY(card->admissionCheckInAt() && card->admissionCheckInAt()->isUtc());
            QCOMPARE(card->checkInTime(), card->admissionCheckInAt());
            const auto stored = await(station.database().loadScan(card->clientScanId()));
            QCOMPARE(stored->admissionTimeContractVersion(), 1);
            return;
        }
        // Every verdict under a contract this build does not know fails the read.
        QCOMPARE(card->status(), ScanStatus::processingFailed);
        QCOMPARE(card->message(), std::string("Update Korimbet Raruze before admitting guests."));
        QCOMPARE(card->syncStatus(), SyncStatus::localOnly);
        // The failed read leaves only its card. Nothing is stored, so no row made under an unknown
        // contract can be sent later.
        QVERIFY(!await(station.database().loadScan(card->clientScanId())));
        // This failure has a message of its own and is an expected answer, so it is not reported,
        // unlike the one in anUnexpectedFailureIsReported.
        QCOMPARE(sink.reportsUnder("resolve-scan"), size_t(0));
        QCOMPARE(controller->visibleResults().size(), size_t(1));
    }

    // A failure that has no message of its own is the general failure card,
    // and it is reported.
    void anUnexpectedFailureIsReported()
    {
        CrashReportSink sink;
        // The changed list is given to the station and not just to the controller. The unassigned
        // ticket makes the engine consult the policy, and the mode "sometimes" then fails the
        // read.
        ScanStation station({.manifest = listWith([](OfflineManifest::Fields &f) {
            auto unassigned = bedTicket(6).fields();
            unassigned.assigned = false;
            f.tickets[5] = TicketSnapshot(unassigned);
            f.capturePolicy = Json{{"mode", "sometimes"}, {"revision", 1}};
        })});
        auto controller = station.makeController();
        // Read as from the camera, not with the default source, so that the report's context is
        // shown to carry the real source of the read.
        const auto card = await(read(*controller, "TICKET-6", ScanSource::camera));
        QCOMPARE(card->status(), ScanStatus::processingFailed);
        QCOMPARE(card->message(), std::string("This ticket was not checked in. Scan it again."));
        QCOMPARE(sink.reportsUnder("resolve-scan"), size_t(1));
        const auto context = sink.errors().back()["contexts"]["operation_failure"];
        KR_COMPARE_JSON(context["scan"]["source"], "camera");
        KR_COMPARE_JSON(context["scan"]["event_uuid"], HostBed::eventUuid);
    }

    // A disk that fails under the store fails every read alike: each card
    // says the ticket was not checked in, the station holds one alert (and
    // one report) for the disk, and the next read that is stored ends it.
    void aFailingDiskRaisesOneAlert_data()
    {
        QTest::addColumn<int>("fault");
        QTest::newRow("full") << int(StorageFault::full);
        QTest::newRow("read-only") << int(StorageFault::unwritable);
        QTest::newRow("write error") << int(StorageFault::io);
    }
    void aFailingDiskRaisesOneAlert()
    {
        QFETCH(int, fault);
        CrashReportSink sink;
        ScanStation station;
        auto controller = station.makeController();
        // A read that succeeds first shows that the store works and that no alert stands before
        // the disk fails.
        QCOMPARE(await(read(*controller, "TICKET-1"))->status(), ScanStatus::accepted);
        QVERIFY(!controller->storageFailure());

        FailingDisk disk(await(station.database()._scopeDatabase()), StorageFault(fault));
        disk.fail();
        // Three different codes, so that none is answered as a repeat and each one really meets
        // the failing disk.
        for (const char *code : {"TICKET-2", "TICKET-3", "TICKET-4"}) {
            const auto card = await(read(*controller, code));
            QCOMPARE(card->status(), ScanStatus::processingFailed);
            QCOMPARE(card->message(), std::string("This ticket was not checked in. Scan it again."));
        }
        // The alert is checked after the disk has recovered: healing alone does not clear it, only
        // the next read that is stored does.
        disk.heal();
        QVERIFY(controller->storageFailure());
        QVERIFY(storageFaultOf(controller->storageFailure()) == StorageFault(fault));
        // Three failed reads give one report. The alert that already stands keeps the second and
        // third from being reported again.
        QCOMPARE(sink.reportsUnder("resolve-scan"), size_t(1));

        QCOMPARE(await(read(*controller, "TICKET-5"))->status(), ScanStatus::accepted);
        QVERIFY(!controller->storageFailure());
    }

    // Disposing the controller while a read waits abandons the read.
    void disposingDuringAWaitChangesNothing()
    {
        ScanStation station;
        bool called = false;
        Completion<bool> never;
        auto controller = station.makeController([&]() -> QCoro::Task<void> {
            called = true;
            co_await never.wait();
        });
        int notices = 0;
        controller->addListener([&] { ++notices; });
        // TICKET-77 is not in the list of 20, so the read goes to the catch-up and stays there,
        // with its card already among the results.
        TaskProbe<Result> pending(read(*controller, "TICKET-77"));
        QVERIFY(spinFor([&] { return called; }));
        const auto before = controller->results();
        QCOMPARE(before.size(), size_t(1));
        controller->dispose();
        // A second disposal must be harmless and change nothing.
        controller->dispose();
        // Counted after the disposal, so a notice sent by dispose() itself would not matter. Only
        // notices that come later would fail the test.
        const int noticesAtDisposal = notices;
        // 4 s is past the 3 s limit of the wait. The read wakes, finds the controller disposed and
        // ends empty, without changing its card or storing a row.
        station.fakeClock().advance(4s);
        QVERIFY(spinFor([&] { return pending.done(); }));
        QVERIFY(!pending.value());
        QCOMPARE(controller->results(), before);
        QCOMPARE(notices, noticesAtDisposal);
        QVERIFY(!await(station.database().loadScan(before[0].clientScanId())));
        // A disposed controller also turns away new reads, even of a listed ticket.
        QVERIFY(!await(read(*controller, "TICKET-1")));
    }

    // A changed account scope abandons the read before the hand-off.
    void aChangedScopeAbandonsTheRead()
    {
        ScanStation station;
        auto controller = station.makeController();
        TaskProbe<Result> pending(read(*controller, "TICKET-3"));
        // The scope changes after the read has begun but before the event loop turns again, so the
        // read meets the change when it resumes, ahead of the commit.
        station.scopeCurrent = false;
        QVERIFY(spinFor([&] { return pending.done(); }));
        QVERIFY(!pending.value());
        // The abandoned read leaves its card as it was, still loading, since no verdict was
        // reached. The store holds no scan for the event.
        QCOMPARE(controller->results()[0].status(), ScanStatus::loading);
        QVERIFY(await(station.database().loadRecentScans(HostBed::eventUuid)).empty());
    }
};

// No test here needs a GUI, so a core application is enough. The moc output is included below
// because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestScanSubmission)
#include "tst_scan_submission.moc"
