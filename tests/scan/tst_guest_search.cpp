// Finding tickets by holder name and admitting them from the search, against
// a real store and a lone coordinator hosting the session, on virtual time.

#include "scan/scan_controller.h"

#include "core/scan_hash.h"
#include "support/await.h"
#include "support/held_pool.h"
#include "support/host_bed.h"
#include "support/scan_station.h"
#include "support/task_probe.h"

#include <QTest>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

// Tickets 1-51 "Ada Lovelace <n>", 52-60 "Grace Hopper <n>", 61 "Émile
// Zola", 62 a blank name, 63 unassigned "Ada Unassigned", 64 "Ada Noissue"
// without an issued ticket, 65 "Ada Early" checked in before the list.
OfflineManifest guestList(std::function<void(OfflineManifest::Fields &)> change = {})
{
    // Ticket n sits at index n - 1 throughout; the helpers below take the ticket number.
    auto f = scanStationManifest(65);
    for (int n = 1; n <= 65; ++n) {
        auto t = f.tickets[size_t(n - 1)].fields();
        if (n <= 51)
            t.ticketHolderName = "Ada Lovelace " + std::to_string(n);
        else if (n <= 60)
            t.ticketHolderName = "Grace Hopper " + std::to_string(n);
        f.tickets[size_t(n - 1)] = TicketSnapshot(t);
    }
    // Edits one ticket by its number through a copy of its fields and puts a new snapshot back in
    // its place.
    const auto set = [&](int n, auto edit) {
        auto t = f.tickets[size_t(n - 1)].fields();
        edit(t);
        f.tickets[size_t(n - 1)] = TicketSnapshot(t);
    };
    set(61, [](auto &t) { t.ticketHolderName = "\u00c9mile Zola"; });
    set(62, [](auto &t) { t.ticketHolderName = "   "; });
    set(63, [](auto &t) {
        t.ticketHolderName = "Ada Unassigned";
        t.assigned = false;
    });
    set(64, [](auto &t) {
        t.ticketHolderName = "Ada Noissue";
        t.issuedTicketUuid = std::nullopt;
    });
    set(65, [](auto &t) {
        t.ticketHolderName = "Ada Early";
        t.initialCheckInTime = Timestamp::local(2026, 3, 14, 17, 30, 0);
    });
    // Runs after the names and special tickets are set, so a test can change any of them, as
    // refusals() does with ticket 7.
    if (change)
        change(f);
    return OfflineManifest(std::move(f));
}

// The names in the order of the page, so that comparisons also pin the sorting of the matches.
std::vector<std::string> holders(const GuestSearchPage &page)
{
    std::vector<std::string> names;
    for (const auto &match : page.matches)
        names.push_back(match.ticket.ticketHolderName());
    return names;
}

// The first row with exactly this name, or null. The pointer leads into `page` and is good only as
// long as that page lives.
const GuestSearchMatch *byHolder(const GuestSearchPage &page, const std::string &holder)
{
    for (const auto &match : page.matches)
        if (match.ticket.ticketHolderName() == holder)
            return &match;
    return nullptr;
}

// Turns a refused check-in into its text. value() throws the task's error; one that is no
// StateError is passed on and fails the test. The fallback text makes an unexpected success
// readable in the comparison.
std::string refusalOf(const TaskProbe<ScanResultCardModel> &probe)
{
    try {
        probe.value();
    } catch (const StateError &error) {
        return error.what();
    }
    return "(no refusal)";
}

} // namespace

// The controller is given guestList() as its held list, while the store behind it supplies
// admissions by this or other stations. Tests that only search run with `.host = false`; those
// that check guests in leave the station's host on. Where something must change between the start
// and the end of an operation, a TaskProbe holds it instead of await().
class TestGuestSearch : public ScanStationTest {
    Q_OBJECT

private Q_SLOTS:
    void queries_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("hasMore");
        QTest::addColumn<QString>("first");
        // A query needs two letters after trimming: "a" is too short, and two spaces leave
        // nothing. Both give an empty page and not the whole list.
        QTest::newRow("one letter") << "a" << 0 << 0 << false << "";
        QTest::newRow("two spaces") << "  " << 0 << 0 << false << "";
        // "lovelace" fits tickets 1 to 51 and a page holds 50. The first page thus has more to
        // follow, and offset 50 leaves just the 51st.
        QTest::newRow("padded capitals") << "  LOVELACE " << 0 << 50 << true << "Ada Lovelace 1";
        QTest::newRow("the 51st on the second page") << "lovelace" << 50 << 1 << false << "Ada Lovelace 51";
        QTest::newRow("a negative offset counts as none") << "lovelace" << -5 << 50 << true << "Ada Lovelace 1";
        QTest::newRow("beyond the end") << "lovelace" << 60 << 0 << false << "";
        // The query is looked for within the whole name, across the space: "ce hop" is in "Grace
        // Hopper", which tickets 52 to 60 carry, nine in all.
        QTest::newRow("across words") << "ce hop" << 0 << 9 << false << "Grace Hopper 52";
        QTest::newRow("accented capitals fold") << "\u00c9MILE" << 0 << 1 << false << "\u00c9mile Zola";
        QTest::newRow("two letters are enough") << "zo" << 0 << 1 << false << "\u00c9mile Zola";
        QTest::newRow("nobody") << "turing" << 0 << 0 << false << "";
    }

    void queries()
    {
        QFETCH(QString, query);
        QFETCH(int, offset);
        QFETCH(int, count);
        QFETCH(bool, hasMore);
        QFETCH(QString, first);
        ScanStation station({.host = false});
        auto controller = station.makeController({}, guestList());
        const auto page = await(controller->searchGuests(query.toStdString(), offset));
        QCOMPARE(page.matches.size(), size_t(count));
        QCOMPARE(page.hasMore, hasMore);
        // An empty page has no front element to compare, so `first` is left empty in those rows
        // and not looked at.
        if (count > 0)
            QCOMPARE(QString::fromStdString(holders(page).front()), first);
    }

    // The holder names are folded once per list: a long list's on a pool
    // thread (the main loop turns meanwhile), a short one's in place.
    void holderNamesFold_data()
    {
        QTest::addColumn<int>("tickets");
        QTest::addColumn<bool>("onWorker");
        // One ticket below the threshold and exactly on it, so that a limit shifted by one shows
        // up.
        QTest::newRow("short list, in place") << int(TicketTable::workerBuildFrom) - 1 << false;
        QTest::newRow("long list, on a worker") << int(TicketTable::workerBuildFrom) << true;
    }

    void holderNamesFold()
    {
        QFETCH(int, tickets);
        QFETCH(bool, onWorker);
        auto f = scanStationManifest(tickets);
        // The changed name is on the last ticket: finding it folded at the end of the result shows
        // that the fold went through the whole list and handled the accented capital.
        auto last = f.tickets.back().fields();
        last.ticketHolderName = "\u00c9mile ZOLA";
        f.tickets.back() = TicketSnapshot(last);
        const auto index = await(ManifestIndex::build(OfflineManifest(std::move(f))));
        // Building the index does not fold the names; that waits for the first call that needs
        // them.
        QVERIFY(!index->foldedHolderNames());
        // Held, so that a fold sent there cannot be done before it is awaited.
        HeldPool pool;
        TaskProbe<ManifestIndex::FoldedNames> fold(ManifestIndex::foldHolderNames(index));
        // The short list must be done before the call returns. The long one cannot be, as its work
        // waits in the held pool, and the index must not show names yet.
        QCOMPARE(fold.done(), !onWorker);
        QCOMPARE(bool(index->foldedHolderNames()), !onWorker);
        pool.release();
        QVERIFY(spinFor([&] { return fold.done(); }));
        const auto names = fold.value();
        QCOMPARE(names->size(), size_t(tickets));
        QCOMPARE(names->back(), std::string("\u00e9mile zola"));
        // Both are the same shared names and not just equal ones: the index keeps what the fold
        // returned.
        QCOMPARE(index->foldedHolderNames(), names);
        // Folded once: the next search takes the kept names at once.
        TaskProbe<ManifestIndex::FoldedNames> again(ManifestIndex::foldHolderNames(index));
        QVERIFY(again.done());
        QCOMPARE(again.value(), names);
    }

    // Searches typed while a long list's names fold all answer from that
    // list, and one begun after a new list came answers from the new one.
    void searchesDuringALongFold()
    {
        // The length is what matters here: at workerBuildFrom tickets the fold goes to a worker
        // and the searches really wait. Only tickets 1 and 2 get the name searched for.
        const auto listOf = [](const std::string &name, int64_t revision) {
            auto f = scanStationManifest(int(TicketTable::workerBuildFrom), revision);
            for (int n : {1, 2}) {
                auto t = f.tickets[size_t(n - 1)].fields();
                t.ticketHolderName = name + " " + std::to_string(n);
                f.tickets[size_t(n - 1)] = TicketSnapshot(t);
            }
            return OfflineManifest(std::move(f));
        };
        ScanStation station({.host = false});
        auto controller = station.makeController({}, listOf("Ada Lovelace", 1));
        // Both searches start before the new list arrives and are not awaited, so the update falls
        // in the middle of them. They must still answer with the names of the old list.
        TaskProbe<GuestSearchPage> first(controller->searchGuests("ada", 0));
        TaskProbe<GuestSearchPage> second(controller->searchGuests("lovelace 2", 0));
        controller->updateManifest(listOf("Grace Hopper", 2));
        QVERIFY(spinFor([&] { return first.done() && second.done(); }));
        QCOMPARE(holders(first.value()), (std::vector<std::string>{"Ada Lovelace 1", "Ada Lovelace 2"}));
        QCOMPARE(holders(second.value()), std::vector<std::string>{"Ada Lovelace 2"});
        // The new list is not taken as being in place when updateManifest() returns. Searching
        // before revision 2 shows could still find the old names.
        QVERIFY(spinFor([&] { return controller->manifest().revision() == 2; }));
        QCOMPARE(holders(await(controller->searchGuests("hopper", 0))),
                 (std::vector<std::string>{"Grace Hopper 1", "Grace Hopper 2"}));
        QVERIFY(await(controller->searchGuests("ada", 0)).matches.empty());
    }

    // Every row's state: the list's own check-ins, the store's admissions of
    // any station, and what the ticket itself allows.
    void rowsCarryTheirAdmissionState()
    {
        ScanStation station({.host = false});
        // Tickets 2 and 3 were admitted by door-b five minutes ago, one finally and one
        // provisionally. The held list knows nothing of it, so their labels below have to come
        // from the store.
        const Timestamp earlier = station.clock().now().addSeconds(-300);
        await(station.database().saveScan(bedScan("door-b-1", "TICKET-2", earlier, "door-b")
                                              .copyWith({.guestTicketUuid = "guest-2"}),
                                          std::string("TICKET-2")));
        await(station.database().saveScan(bedScan("door-b-2", "TICKET-3", earlier, "door-b")
                                              .copyWith({.status = ScanStatus::provisional, .guestTicketUuid = "guest-3"}),
                                          std::string("TICKET-3")));
        auto controller = station.makeController({}, guestList());
        const auto page = await(controller->searchGuests("ada", 0));
        // "ada" fits the 51 Lovelaces and tickets 63, 64 and 65, 54 in all: 50 on the first page
        // and 4 on the second, where the special ones are found.
        QCOMPARE(page.matches.size(), size_t(50));
        QVERIFY(page.hasMore);
        const auto rest = await(controller->searchGuests("ada", 50));
        QCOMPARE(rest.matches.size(), size_t(4));

        // A failed check inside this lambda leaves only the lambda, so the remaining rows are
        // still compared. The check for null has to come before the label is read.
        const auto expect = [&](const GuestSearchPage &in, const std::string &holder, const char *label, bool can) {
            const auto *match = byHolder(in, holder);
            QVERIFY2(match, holder.c_str());
            QCOMPARE(QString::fromStdString(match->label), QString(label));
            QCOMPARE(match->canCheckIn, can);
        };
        expect(page, "Ada Lovelace 1", "Ready to check in", true);
        expect(page, "Ada Lovelace 2", "Already checked in", false);
        expect(page, "Ada Lovelace 3", "Provisionally admitted", false);
        expect(rest, "Ada Unassigned", "Unassigned", false);
        expect(rest, "Ada Noissue", "Not available for check in", false);
        expect(rest, "Ada Early", "Already checked in", false);
        // The blank name is never a candidate.
        QCOMPARE(await(controller->searchGuests("   ", 0)).matches.size(), size_t(0));
    }

    // A row admitted from the search is committed by the host, shown, and
    // makes a read of its code a repeat.
    void aCheckInIsCommittedAndCountsAsARead()
    {
        // The host stays on here, since the card is expected to carry the host's commit.
        ScanStation station;
        auto controller = station.makeController({}, guestList([](OfflineManifest::Fields &f) {
            f.admissionTimeContractVersion = 1;
        }));
        // One match only: "Ada Lovelace 17" contains "lovelace 17" but not "lovelace 7", and the
        // Lovelaces end at 51, so there is no 70.
        const auto page = await(controller->searchGuests("lovelace 7", 0));
        QCOMPARE(page.matches.size(), size_t(1));
        const auto card = await(controller->checkInGuest(page.matches[0].ticket));
        QCOMPARE(card.status(), ScanStatus::accepted);
        QCOMPARE(card.source(), ScanSource::guestSearch);
        QCOMPARE(card.authority(), ScanAuthority::hostCommit);
        // No code was read, yet the card carries the hash of the ticket's code. This is how the
        // later read of TICKET-7 is recognised as a repeat.
        QCOMPARE(card.rawPayloadHash(), scanPayloadHash("TICKET-7"));
        QCOMPARE(card.issuedTicketUuid(), std::optional<std::string>("issued-7"));
        QCOMPARE(card.admissionTimeContractVersion(), 1);
        QVERIFY(card.admissionCheckInAt() && card.admissionCheckInAt()->isUtc());
        const auto visible = controller->visibleResults();
        QCOMPARE(visible.size(), size_t(1));
        QCOMPARE(visible[0].clientScanId(), card.clientScanId());
        // The card is in the store as well as on the deck.
        QVERIFY(await(station.database().loadScan(card.clientScanId())));

        const auto again = await(controller->searchGuests("lovelace 7", 0));
        QCOMPARE(again.matches[0].label, std::string("Already checked in"));
        // Five seconds later is well within the minute in which a second read counts as a repeat;
        // after it the status would be "already checked in".
        station.fakeClock().advance(5s);
        const auto read = await(controller->submit("TICKET-7", ScanSource::camera, {}, {}));
        QCOMPARE(read->status(), ScanStatus::duplicateOfflineScan);
    }

    // A check-in the session cannot store leaves its failure card on the
    // deck and passes the failure on; the ticket can be checked in again.
    void aCheckInThatFailsLeavesItsFailureCard()
    {
        ScanStation station;
        auto controller = station.makeController({}, guestList());
        // A copy of the ticket as the search showed it. It is used for both attempts, so the
        // second one succeeds without a new search.
        const TicketSnapshot ticket = await(controller->searchGuests("lovelace 7", 0)).matches.at(0).ticket;
        const auto db = await(station.database()._scopeDatabase());
        // SQLite then refuses writes on this connection but still answers reads. The check-in can
        // look the ticket up and fails only when it comes to storing.
        await(db->query("PRAGMA query_only = 1"));
        TaskProbe<ScanResultCardModel> checkIn(controller->checkInGuest(ticket));
        QVERIFY(spinFor([&] { return checkIn.done(); }));
        // Writing is allowed again before anything is checked; the second check-in below depends
        // on it.
        await(db->query("PRAGMA query_only = 0"));
        QVERIFY(checkIn.failed());
        // The failure is told twice: the task fails for the caller, and a card stays on the deck
        // for the operator. That card is not in the store, as the last check of this part shows.
        const auto listed = controller->results();
        QCOMPARE(listed.size(), size_t(1));
        QCOMPARE(listed[0].status(), ScanStatus::processingFailed);
        QCOMPARE(listed[0].message(), std::string("This guest was not checked in. Search and try again."));
        QCOMPARE(listed[0].syncStatus(), SyncStatus::localOnly);
        QCOMPARE(listed[0].source(), ScanSource::guestSearch);
        QVERIFY(await(station.database().loadRecentScans(HostBed::eventUuid)).empty());

        const auto card = await(controller->checkInGuest(ticket));
        QCOMPARE(card.status(), ScanStatus::accepted);
    }

    void refusals_data()
    {
        // `situation` selects what refusals() changes before or during the check-in of ticket 7.
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("message");
        QTest::newRow("newer contract") << "contract" << "Update Korimbet Raruze before admitting guests.";
        QTest::newRow("no issued ticket") << "not issued" << "This ticket is not an issued ticket.";
        QTest::newRow("gone from the list") << "gone" << "This ticket is no longer in the current manifest.";
        // Two tickets with the same issued id are as bad as none: the id no longer names one
        // ticket, so the text is the same as for a missing one.
        QTest::newRow("issued twice") << "twice" << "This ticket is no longer in the current manifest.";
        QTest::newRow("new payload") << "new payload" << "This ticket changed. Search for the guest again.";
        QTest::newRow("unassigned since") << "unassigned" << "This ticket changed. Search for the guest again.";
        QTest::newRow("admitted elsewhere") << "admitted" << "Already checked in. Search for the guest again.";
        QTest::newRow("admitted provisionally")
            << "provisional" << "Provisionally admitted. Search for the guest again.";
        QTest::newRow("a read in flight") << "in flight" << "A check in for this ticket is already in progress.";
        QTest::newRow("scope changed during the lookup")
            << "scope" << "The account or scanner session changed.";
    }

    // Each refusal is a state error with its text; nothing is listed for it.
    void refusals()
    {
        QFETCH(QString, situation);
        QFETCH(QString, message);
        ScanStation station;
        // The ticket as an earlier search showed it. Most situations leave this copy alone and
        // change the list or store behind it, so the check-in works from outdated details.
        TicketSnapshot shown = guestList().tickets()[6]; // ticket 7
        // Builds the list with ticket 7 edited. `edit` gets the list's fields and a copy of the
        // ticket's; the copy is written back afterwards, so changes to ticket 7 must go through
        // `t`, and those to the list or other tickets through `f`.
        const auto changed = [&](auto edit) {
            return guestList([&](OfflineManifest::Fields &f) {
                auto t = f.tickets[6].fields();
                edit(f, t);
                f.tickets[6] = TicketSnapshot(t);
            });
        };
        OfflineManifest list = guestList();
        if (situation == "contract")
            list = changed([](auto &f, auto &) { f.admissionTimeContractVersion = 2; });
        else if (situation == "not issued")
            shown = TicketSnapshot([&] { auto t = shown.fields(); t.issuedTicketUuid = " "; return t; }());
        else if (situation == "gone")
            list = changed([](auto &, auto &t) { t.issuedTicketUuid = "issued-700"; });
        else if (situation == "twice")
            list = changed([](auto &f, auto &) {
                // Ticket 8 takes over the issued id of ticket 7, which itself stays as it was.
                auto copy = f.tickets[7].fields();
                copy.issuedTicketUuid = "issued-7";
                f.tickets[7] = TicketSnapshot(copy);
            });
        else if (situation == "new payload")
            list = changed([](auto &, auto &t) { t.qrPayloadHash = scanPayloadHash("TICKET-7-NEW"); });
        else if (situation == "unassigned")
            list = changed([](auto &, auto &t) { t.assigned = false; });
        else if (situation == "admitted" || situation == "provisional")
            await(station.database().saveScan(
                bedScan("door-b-7", "TICKET-7", station.clock().now().addSeconds(-30), "door-b")
                    .copyWith({.status = situation == "admitted" ? ScanStatus::accepted : ScanStatus::provisional,
                               .guestTicketUuid = "guest-7"}),
                std::string("TICKET-7")));
        // The ticket starts unassigned with an optional policy, because only then does a read stop
        // at the form and stay in flight.
        if (situation == "in flight")
            // The code was read while the ticket was still unassigned.
            list = changed([](auto &f, auto &t) {
                t.assigned = false;
                f.capturePolicy = Json{{"mode", "optional"}, {"revision", 1}};
            });
        auto controller = station.makeController({}, list);

        // The answer to the form, held back so that the read of TICKET-7 stays open during the
        // check-in. The callback's copy waits for the same answer.
        Completion<GuestCaptureDecision> form;
        std::optional<TaskProbe<std::optional<ScanResultCardModel>>> read;
        if (situation == "in flight") {
            auto asked = std::make_shared<bool>(false);
            ScanController::RequestGuestCapture ask = [form, asked](TicketSnapshot, GuestCapturePolicy) {
                *asked = true;
                return form.wait();
            };
            read.emplace(controller->submit("TICKET-7", ScanSource::camera, ask, {}));
            // The list may change only after the form was opened. A read that began under the new
            // list would find the ticket assigned and not stop to ask.
            QVERIFY(spinFor([&] { return *asked; }));
            // Assigned meanwhile: the search shows it ready, but its read still runs.
            controller->updateManifest(guestList());
        }
        // Counted before the check-in because the store is not empty in all rows: the two
        // "admitted" ones already hold door-b's scan.
        const size_t before = controller->results().size();
        const size_t storedBefore = await(station.database().loadRecentScans(HostBed::eventUuid)).size();
        TaskProbe<ScanResultCardModel> checkIn(controller->checkInGuest(shown));
        // The scope changes after the check-in has begun, so it is the check following the lookup
        // that must notice it, not one at the start.
        if (situation == "scope")
            station.scopeCurrent = false;
        QVERIFY(spinFor([&] { return checkIn.done(); }));
        QVERIFY(checkIn.failed());
        QCOMPARE(QString::fromStdString(refusalOf(checkIn)), message);
        // Unlike a check-in that fails while storing, a refusal puts no card on the deck.
        QCOMPARE(controller->results().size(), before);
        if (read) {
            // Ends the read that was held open, so that it does not outlast the test. A cancelled
            // form stores nothing, which keeps the count compared below valid for this row too.
            form.complete(GuestCaptureDecision::cancel());
            QVERIFY(spinFor([&] { return read->done(); }));
        }
        QCOMPARE(await(station.database().loadRecentScans(HostBed::eventUuid)).size(), storedBefore);
    }
};

QTEST_GUILESS_MAIN(TestGuestSearch)
#include "tst_guest_search.moc"
