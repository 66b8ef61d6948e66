/*
 * Checks that a ticket table brought up to date by an edit answers lookups exactly as one built
 * from scratch over the same list. ticketListEdit compares a table's list with a new one and gives
 * the positions dropped from the old list and added in the new one, or nothing when too much has
 * changed. updatedTo then makes the next table from that result, and the helpers compare it with a
 * freshly built table for every key of both lists. This is done for two keys, the payload hash and
 * the issued ticket id, the second of which a ticket may lack.
 */
#include "core/ticket_table.h"

#include <QTest>

#include <random>
#include <set>
#include <string>
#include <vector>

using namespace kr;

namespace {

using List = std::vector<TicketSnapshot>;

// A ticket under payload hash h<hash>; every third has no issued id, so the
// issued-ticket table leaves it out.
TicketSnapshot ticket(int hash, int serial)
{
    std::optional<std::string> issued;
    if (serial % 3 != 0)
        issued = "issued-" + std::to_string(serial % 50);
    return TicketSnapshot({.eventUuid = "ev-1",
                           .guestTicketUuid = "guest-" + std::to_string(serial),
                           .qrPayloadHash = "h" + std::to_string(hash),
                           .ticketName = "General",
                           .ticketHolderName = "Holder " + std::to_string(serial),
                           .issuedTicketUuid = issued});
}

// Takes the list by value, so callers keep theirs. The manifest hash is the same for every list
// and so says nothing about whether the tickets differ.
OfflineManifest manifestOf(List tickets)
{
    return OfflineManifest({.eventUuid = "ev-1", .manifestHash = "m", .tickets = std::move(tickets)});
}

// Hashes h0 … h<count-1>; h5 and h6 appear a second and a third time.
List baseList(int count)
{
    List list;
    for (int i = 0; i < count; ++i)
        list.push_back(ticket(i, i));
    list.push_back(ticket(5, 1005));
    list.push_back(ticket(6, 1006));
    list.push_back(ticket(6, 2006));
    return list;
}

// Takes the keys of both lists, so a key whose last ticket was dropped is asked for as well and
// must no longer be found. Tickets for which keyOf gives null add nothing.
std::set<std::string> keysOf(const List &a, const List &b, TicketTable::KeyOf keyOf)
{
    std::set<std::string> keys{"absent"};
    for (const auto *list : {&a, &b}) {
        for (const auto &t : *list) {
            if (const std::string *key = keyOf(t))
                keys.insert(*key);
        }
    }
    return keys;
}

// Every key (and one that is not there) answers in `table` as in a table
// built over its list.
void compareWithBuilt(const TicketTable &table, const List &before, TicketTable::KeyOf keyOf)
{
    // The reference is built over the table's own manifest, so both number the same tickets.
    const TicketTable built(table.manifest(), keyOf);
    for (const auto &key : keysOf(before, table.tickets(), keyOf)) {
        const auto got = table.positions(key);
        const auto want = built.positions(key);
        QVERIFY2(got.has_value() == want.has_value(), key.c_str());
        if (got) {
            QCOMPARE(got->first, want->first);
            QCOMPARE(got->last, want->last);
            // Compares addresses, not values: the pointer returned has to lead into the table's
            // own list, at the position the built table gives.
            QCOMPARE(table.first(key), &table.tickets()[want->first]);
            QCOMPARE(table.last(key), &table.tickets()[want->last]);
        }
    }
}

// The edit makes `after` from `before`: the kept tickets are the same
// records, in order, in the places the added ones leave.
void checkEditMakes(const TicketListEdit &edit, const List &before, const List &after)
{
    // A QVERIFY that fails here leaves this helper only, and the calling test goes on. The test as
    // a whole still counts as failed.
    QVERIFY(std::is_sorted(edit.dropped.begin(), edit.dropped.end()));
    QVERIFY(std::is_sorted(edit.added.begin(), edit.added.end()));
    QCOMPARE(before.size() - edit.dropped.size() + edit.added.size(), after.size());
    const std::set<uint32_t> dropped(edit.dropped.begin(), edit.dropped.end());
    const std::set<uint32_t> added(edit.added.begin(), edit.added.end());
    // j walks through the new list and steps over added places. With three old tickets, 1 dropped
    // and 2 added, old 0 meets new 0, old 1 is skipped and old 2 meets new 1.
    size_t j = 0;
    for (uint32_t i = 0; i < before.size(); ++i) {
        if (dropped.contains(i))
            continue;
        while (added.contains(uint32_t(j)))
            ++j;
        QVERIFY(j < after.size());
        QVERIFY(before[i].sameRecord(after[j]));
        ++j;
    }
}

} // namespace

class TestTicketTable : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void builtTableFindsFirstAndLast();
    void editsAnswerAsABuiltTable_data();
    void editsAnswerAsABuiltTable();
    void chainedRandomEditsStayExact();
};

void TestTicketTable::builtTableFindsFirstAndLast()
{
    // Ten tickets at positions 0 to 9, then one more under h5 and two more under h6. Keys that
    // occur once have the same first and last position.
    const List list = baseList(10);
    const TicketTable byHash(manifestOf(list), TicketTable::payloadHashOf);
    QCOMPARE(byHash.first("h6")->guestTicketUuid(), std::string("guest-6"));
    QCOMPARE(byHash.last("h6")->guestTicketUuid(), std::string("guest-2006"));
    QCOMPARE(byHash.positions("h2")->first, 2u);
    QCOMPARE(byHash.positions("h2")->last, 2u);
    QVERIFY(!byHash.last("h10"));
    QVERIFY(!byHash.positions(""));

    const TicketTable byIssued(manifestOf(list), TicketTable::issuedTicketOf);
    QVERIFY(!byIssued.last("issued-0")); // serial 0 has none
    // Serial 6 is divisible by three and has no issued id, so issued-6 belongs to 1006 and 2006
    // alone.
    QCOMPARE(byIssued.last("issued-6")->guestTicketUuid(), std::string("guest-2006"));
}

void TestTicketTable::editsAnswerAsABuiltTable_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("hasEdit");
    QTest::addColumn<int>("edited"); // dropped plus added, when there is an edit
    // A ticket read anew counts twice, once dropped and once added, even if its values are equal.
    // Swapping two neighbours also costs two: one stays, and the other is dropped and added again
    // on its far side. The last three rows change more than an eighth of the list and get no edit.
    for (const auto &[change, hasEdit, edited] : std::vector<std::tuple<const char *, bool, int>>{
             {"nothing", true, 0},
             {"one added in the middle", true, 1},
             {"one appended", true, 1},
             {"first dropped", true, 1},
             {"last dropped", true, 1},
             {"one read anew under its hash", true, 2},
             {"a run dropped, two added after it", true, 7},
             {"middle one of a shared hash dropped", true, 1},
             {"first of a shared hash dropped", true, 1},
             {"another ticket under a shared hash", true, 1},
             {"two swapped", true, 2},
             {"every ticket read anew", false, 0},
             {"more than an eighth dropped", false, 0},
             {"emptied", false, 0},
         })
        QTest::newRow(change) << change << hasEdit << edited;
}

void TestTicketTable::editsAnswerAsABuiltTable()
{
    QFETCH(QString, change);
    QFETCH(bool, hasEdit);
    QFETCH(int, edited);
    // 1,003 tickets: an edit may change up to 125 of them.
    const List before = baseList(1000);
    // The copy keeps the same records, so with no change the edit is empty but present.
    List after = before;
    const std::string c = change.toStdString();
    if (c == "one added in the middle")
        after.insert(after.begin() + 500, ticket(5000, 5000));
    else if (c == "one appended")
        after.push_back(ticket(5000, 5000));
    else if (c == "first dropped")
        after.erase(after.begin());
    else if (c == "last dropped")
        after.pop_back();
    else if (c == "one read anew under its hash")
        after[300] = ticket(300, 300);
    else if (c == "a run dropped, two added after it") {
        // Removes five tickets, then inserts two at place 20 of the already shortened list, so the
        // positions in between shift by five and the later ones by three.
        after.erase(after.begin() + 10, after.begin() + 15);
        after.insert(after.begin() + 20, {ticket(6000, 6000), ticket(6001, 6001)});
    } else if (c == "middle one of a shared hash dropped")
        after.erase(after.begin() + 1001); // the second of three under h6
    else if (c == "first of a shared hash dropped")
        after.erase(after.begin() + 5); // h5's first; its other one stands at the end
    else if (c == "another ticket under a shared hash")
        after.insert(after.begin() + 2, ticket(6, 3006));
    else if (c == "two swapped")
        std::swap(after[40], after[41]);
    else if (c == "every ticket read anew") {
        // Values stay equal but each record is new, so all 1,003 tickets count as changed.
        for (size_t i = 0; i < after.size(); ++i)
            after[i] = TicketSnapshot(after[i].fields());
    } else if (c == "more than an eighth dropped")
        after.erase(after.begin() + 100, after.begin() + 300);
    else if (c == "emptied")
        after.clear();

    const TicketTable table(manifestOf(before), TicketTable::payloadHashOf);
    const auto edit = ticketListEdit(table, after);
    QCOMPARE(edit.has_value(), hasEdit);
    if (edit) {
        QCOMPARE(int(edit->dropped.size() + edit->added.size()), edited);
        checkEditMakes(*edit, before, after);
    }
    // Without an edit the updated table still has to be exact. The edit found through the hash
    // table serves the issued-ticket table below as well, because it holds list positions and no
    // keys.
    compareWithBuilt(table.updatedTo(manifestOf(after), edit), before, TicketTable::payloadHashOf);
    const TicketTable issued(manifestOf(before), TicketTable::issuedTicketOf);
    compareWithBuilt(issued.updatedTo(manifestOf(after), edit), before, TicketTable::issuedTicketOf);
}

// Pages of random drops, additions and tickets read anew, each table taken
// from the one before: a slot moved wrongly on removal or a position moved
// wrongly shows up a few pages later.
void TestTicketTable::chainedRandomEditsStayExact()
{
    // A fixed seed makes each run repeat the same pages, so a failing page number can be
    // reproduced.
    std::mt19937 random(20261216);
    List list = baseList(300);
    TicketTable byHash(manifestOf(list), TicketTable::payloadHashOf);
    TicketTable byIssued(manifestOf(list), TicketTable::issuedTicketOf);
    // Starts above the serials of baseList, so every new ticket has a guest id of its own.
    int serial = 10000;
    for (int page = 0; page < 300; ++page) {
        List next = list;
        const int changes = 1 + int(random() % 6);
        for (int k = 0; k < changes; ++k) {
            // May be the end of the list: an insertion then appends, while dropping and rereading
            // do nothing.
            const auto at = next.begin() + long(random() % (next.size() + 1));
            switch (random() % 3) {
            case 0:
                if (at != next.end())
                    next.erase(at);
                break;
            case 1: // a hash from a small range, so hashes are often shared
                next.insert(at, ticket(int(random() % 400), ++serial));
                break;
            default:
                // Keeps the hash and takes a new serial, so the ticket stays under its key in one
                // table and may move or vanish in the other.
                if (at != next.end())
                    *at = ticket(std::stoi(at->qrPayloadHash().substr(1)), ++serial);
            }
        }
        const auto edit = ticketListEdit(byHash, next);
        // The list starts with 303 tickets, an eighth of which is 37, while six changes drop and
        // add at most twelve, so an edit is expected here.
        QVERIFY(edit);
        checkEditMakes(*edit, list, next);
        const TicketTable nextByHash = byHash.updatedTo(manifestOf(next), edit);
        const TicketTable nextByIssued = byIssued.updatedTo(manifestOf(next), edit);
        compareWithBuilt(nextByHash, list, TicketTable::payloadHashOf);
        compareWithBuilt(nextByIssued, list, TicketTable::issuedTicketOf);
        // Stops at the first bad page and names it, since failures inside the helpers do not end
        // this loop.
        if (QTest::currentTestFailed())
            QFAIL(("page " + std::to_string(page)).c_str());
        list = std::move(next);
        // The next page builds on the updated tables, not on fresh ones, so that errors can add up
        // and be seen.
        byHash = nextByHash;
        byIssued = nextByIssued;
    }
}

// No application object is created, as the tests need no event loop.
QTEST_APPLESS_MAIN(TestTicketTable)
#include "tst_ticket_table.moc"
