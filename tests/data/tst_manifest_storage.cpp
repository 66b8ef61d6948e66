/*
 * Checks how a LocalDatabase keeps event manifests in SQLite: saving whole lists, loading them
 * back, applying delta pages, taking manifests relayed with a message, and looking up one ticket
 * by its code. One store and one scope connection are opened before the first test and shared by
 * the rest; the tables used here are emptied before each run, so the tests do not build on each
 * other's rows. Small builders make tickets, headers and pages with fixed defaults, and many
 * expected values rest on those defaults. Tests then act through the store and look at the result
 * twice, through the store's own load and through plain SQL on the connection. Where a write must
 * be refused or undone, a text dump of the tables taken before is compared with one taken after.
 */
#include "data/local_database.h"
#include "platform/memory_secure_storage.h"
#include "support/await.h"
#include "support/fake_clock.h"
#include "support/store_rows.h"
#include "support/temp_app_dir.h"

#include <QtTest>

using namespace kr;
using namespace std::chrono_literals;
using kr::test::await;
using kr::test::columnText;
using kr::test::insertRow;
using kr::test::insertScanWith;

namespace {

// Builds a ticket from optional fields. The hash, the holder and the name "General" overwrite
// whatever f carries, while the event falls back to e1 only when f names none, which lets callers
// build tickets of event e2.
TicketSnapshot ticket(const std::string &hash, const std::string &holder, TicketSnapshot::Fields f = {})
{
    if (f.eventUuid.empty())
        f.eventUuid = "e1";
    f.qrPayloadHash = hash;
    f.ticketHolderName = holder;
    f.ticketName = "General";
    return TicketSnapshot(std::move(f));
}

// The default header of a stored manifest. Tests repeat its values as literals: delta pages name
// base cursor c1, relayed deltas name hash m1, and the server count 7 at 11:00 UTC is expected
// unchanged until a last page arrives. A changed value here has to be changed there too. Passing
// nullopt gives a header without a revision.
OfflineManifest::Fields header(std::optional<int64_t> revision = 3)
{
    OfflineManifest::Fields f;
    f.eventUuid = "e1";
    f.eventName = "Gala";
    f.manifestHash = "m1";
    f.generatedAt = Timestamp::local(2026, 3, 14, 12, 0);
    f.staleAfter = std::chrono::minutes(90);
    f.ticketProtocol = "KVR";
    f.cursor = "c1";
    f.revision = revision;
    f.serverUpdatedAt = Timestamp::utc(2026, 3, 14, 11, 0);
    f.serverCheckedInCount = 7;
    f.trustedRelayPublicKey = "relay-key";
    f.capturePolicy = {{"mode", "required"}, {"revision", 2}};
    f.captureEncryptionKey = Json{{"key_id", "k1"}};
    f.admissionTimeContractVersion = 1;
    return f;
}

// Puts the tickets into the header, replacing any the header already held.
OfflineManifest manifestOf(std::vector<TicketSnapshot> tickets, OfflineManifest::Fields f = header())
{
    f.tickets = std::move(tickets);
    return OfflineManifest(std::move(f));
}

// Joins the holders in the order the manifest lists them, so comparing the text checks the order
// of the tickets as well as their names.
QString holdersOf(const OfflineManifest &manifest)
{
    QStringList holders;
    for (const auto &t : manifest.tickets())
        holders << QString::fromStdString(t.ticketHolderName());
    return holders.join(QLatin1Char(','));
}

// The ticket as a delta page carries it. Keys in extra are added or replace a default, so a test
// can set the guest ticket id that is blank here.
Json ticketJson(const std::string &hash, const std::string &holder, const Json &extra = Json::object())
{
    Json t = {{"event_uuid", "e1"}, {"guest_ticket_uuid", ""}, {"qr_payload_hash", hash}, {"ticket_name", "General"},
              {"ticket_holder_name", holder}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        t[it.key()] = it.value();
    return t;
}

// A delta page that moves the cursor from c1 to c2 unless extra says otherwise. An extra key
// replaces the whole value of a default; nothing is merged inside nested objects.
Json deltaPage(const Json &extra = Json::object())
{
    Json page = {{"event_uuid", "e1"}, {"mode", "delta"}, {"cursor", "c2"}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        page[it.key()] = it.value();
    return page;
}

// "hash:holder[:issued][*]" items joined by commas; * marks guest details.
std::vector<TicketSnapshot> ticketsOf(const QString &list, const std::string &event = "e1")
{
    // For example "h1:Ada:i1" gives code h1, holder Ada, issued ticket i1 and guest ticket g-h1,
    // and "h2:Bob*" gives code h2, holder Bob, no issued ticket, an email and a note. An empty
    // list gives no tickets.
    std::vector<TicketSnapshot> tickets;
    for (QString item : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        // The guest ticket id is derived from the code, so two listings of one code share it, and
        // the same code in two events does too.
        TicketSnapshot::Fields f{.eventUuid = event, .guestTicketUuid = "g-" + item.section(QLatin1Char(':'), 0, 0).toStdString()};
        if (item.endsWith(QLatin1Char('*'))) {
            // The mark has to go before the split below, or it would end up as part of the holder
            // or the issued ticket id.
            item.chop(1);
            f.maskedEmail = "a***@x.org";
            f.note = "VIP";
        }
        // Each item needs a code and a holder, since parts 0 and 1 are read without a check; only
        // the third part may be left out.
        const auto parts = item.split(QLatin1Char(':'));
        if (parts.size() > 2)
            f.issuedTicketUuid = parts[2].toStdString();
        tickets.push_back(ticket(parts[0].toStdString(), parts[1].toStdString(), std::move(f)));
    }
    return tickets;
}

// Lists of every kind of ticket a manifest holds, by name.
std::vector<TicketSnapshot> namedList(const QString &name)
{
    // The odd 125 milliseconds make a check-in time that only compares equal if its fraction of a
    // second survives being stored and read.
    const auto at = [](int hour, int minute) { return Timestamp::utc(2026, 3, 14, hour, minute).addMillis(125); };
    // Admission ids set, blank or padded; guest and issued ticket ids or none;
    // every optional value set or none; texts beyond ASCII.
    std::vector<TicketSnapshot> varied = {
        ticket("h1", "Zoë Ødegård", {.guestTicketUuid = "g1", .quantity = 3, .initialCheckInTime = at(9, 5),
                                     .issuedTicketUuid = "i1", .admissionUuid = "  adm-1  ", .maskedEmail = "z***@x.org",
                                     .maskedPhone = "+47 *** 12", .guestUuid = "guest-1", .note = "Rollstuhl — Reihe 1",
                                     .noteRevision = 4}),
        ticket("h2", "Ada", {.issuedTicketUuid = "i2", .assigned = false}),
        ticket("h3", "Ada", {.guestTicketUuid = "g3", .admissionUuid = "   "}),
        ticket("h4", "", {.issuedTicketUuid = ""}),
        ticket("h5", "Bob", {.guestTicketUuid = "g5", .issuedTicketUuid = "i1", .note = ""}),
        ticket("h6", "ada", {.quantity = 0, .initialCheckInTime = at(23, 59)}),
    };
    if (name == "varied")
        return varied;
    if (name == "varied, changed") {
        // A holder renamed, values dropped and added, one gone, one new in the middle.
        return {varied[0], ticket("h2", "Ada", {.issuedTicketUuid = "i2"}), varied[2],
                ticket("h7", "Cy", {.admissionUuid = "adm-7", .maskedPhone = "+1 *** 7"}),
                ticket("h5", "Bea", {.guestTicketUuid = "g5", .issuedTicketUuid = "i1", .note = ""}), varied[5]};
    }
    // By last listing the codes come as h1, h2, h3: h1 is last seen at index 2, h2 at 4 and h3 at
    // 5. The listings of h1 and h3 differ in their values, while those of h2 are the same ticket
    // twice.
    if (name == "codes listed twice")
        return {varied[0], varied[1], ticket("h1", "Eve", {.issuedTicketUuid = "i9"}), varied[2], varied[1],
                ticket("h3", "Ann", {.guestTicketUuid = "g3", .note = "late"})};
    // An empty name gives no tickets, which the "to none" row uses as the list to save.
    return {};
}

// The rows a list is stored as: each code once, with the ticket that counts
// (ticketThatCounts over its listings in order), at the place of its last
// listing.
std::vector<Json> rowsOfList(const std::vector<TicketSnapshot> &tickets)
{
    // Works out the expected rows without the store, by comparing each listing with the others.
    // The cost grows with the square of the length, which is fine for the handful of tickets in
    // the named lists.
    std::vector<Json> rows;
    for (size_t i = 0; i < tickets.size(); ++i) {
        // The search starts one past i, so a listing is skipped when the same code comes again,
        // and the code gets its row at its last listing.
        const auto later = std::find_if(tickets.begin() + ptrdiff_t(i) + 1, tickets.end(), [&](const auto &t) {
            return t.qrPayloadHash() == tickets[i].qrPayloadHash();
        });
        if (later != tickets.end())
            continue;
        // Folds over the listings of this code from the first to the last: the first is taken as
        // it is, and each further one is weighed against the winner so far. At least listing i
        // itself matches, so the pointer is set by the time it is read.
        const TicketSnapshot *counts = nullptr;
        for (const auto &ticket : tickets) {
            if (ticket.qrPayloadHash() == tickets[i].qrPayloadHash())
                counts = counts ? &ticketThatCounts(*counts, ticket) : &ticket;
        }
        rows.push_back(counts->toSql());
    }
    return rows;
}

} // namespace

// Qt Test runs the private slots in the order declared and, where a slot has a partner ending in
// _data, once for each row that partner adds. The tests share the members below, so whatever a
// test changes beyond the rows of the four tables emptied by init() it must put back itself.
class TestManifestStorage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    // Qt Test calls this before each test and before each data row of a test, so rows of one
    // table-driven test do not see each other's data either.
    void init();
    void cleanupTestCase();

    void everyOperationNeedsAScope();
    void loadsNothingOrAnEmptyList();
    void savesAndLoadsAFullManifest();
    void showsCapturedGuestsOnUnassignedTickets_data();
    void showsCapturedGuestsOnUnassignedTickets();
    void keepsTheNewerManifest_data();
    void keepsTheNewerManifest();
    void refusesATicketOfAnotherEvent();
    void movesAdmissionsToANewIdentity_data();
    void movesAdmissionsToANewIdentity();
    void aFailedSaveLeavesEverythingAsItWas();
    void aSaveOverTheStoredListEndsAsARewrite_data();
    void aSaveOverTheStoredListEndsAsARewrite();
    void aSaveFailingPastTheKeptRowsLeavesTheListWhole_data();
    void aSaveFailingPastTheKeptRowsLeavesTheListWhole();
    void storesAndReadsBackEachTicketAsItsRow_data();
    void storesAndReadsBackEachTicketAsItsRow();
    void readsStoredRowsOfEveryKind_data();
    void readsStoredRowsOfEveryKind();
    void aLongListReadsAsItsRows_data();
    void aLongListReadsAsItsRows();
    void findsOneTicketByPayloadHash();
    void ignoresPagesThatDoNotContinueTheManifest_data();
    void ignoresPagesThatDoNotContinueTheManifest();
    void refusesUnexpectedPages_data();
    void refusesUnexpectedPages();
    void appliesADeltaPage();
    void serverCountsComeWithTheLastPage();
    void aPageMovesAdmissionsToo();
    void aPageMarksConflictingAdmissions();
    void storesRelayedManifests_data();
    void storesRelayedManifests();
    void refusesARelayedManifestOfAnotherEvent();

private:
    // The stored state a failed write must leave alone.
    std::string snapshot();

    // Members are destroyed in reverse order, so the directory, the secure storage and the clock,
    // which the store is built from, outlive the store.
    kr::test::TempAppDir _dir;
    InMemorySecureStorage _storage;
    kr::test::FakeClock _clock;
    std::unique_ptr<LocalDatabase> _store;
    // The connection the store itself hands out for the active scope. Tests use it to plant rows,
    // to read them back raw and to set up triggers that the store's own writes then run into.
    SqliteConnectionPtr _scope;
};

void TestManifestStorage::initTestCase()
{
    // The path is copied into the callback, so the callback does not depend on a temporary string.
    _store = std::make_unique<LocalDatabase>([path = _dir.path().toStdString()] { return path; }, _storage, false,
                                             _clock);
    // The scope has to be active before its connection is asked for and before a manifest
    // operation runs; everyOperationNeedsAScope() shows those operations refusing to work without
    // one.
    await(_store->activateAccountScope("user-1"));
    _scope = await(_store->_scopeDatabase());
}

void TestManifestStorage::init()
{
    // Only rows are removed here. Triggers and indexes stay with the connection and the database,
    // which is why the tests that create a trigger drop it themselves.
    for (const char *table : {"scan_events", "manifest_tickets", "manifest_meta", "guest_captures"})
        await(_scope->execute(std::string("DELETE FROM ") + table));
}

void TestManifestStorage::cleanupTestCase()
{
    await(_store->close());
}

std::string TestManifestStorage::snapshot()
{
    // Sorting by the key columns makes the text depend on what is stored and not on where a row
    // lies. Scans are cut down to their id and admission id, the part of them that re-keying by a
    // manifest write changes; captures are left out.
    std::string text;
    for (const char *query : {"SELECT * FROM manifest_meta ORDER BY event_uuid",
                              "SELECT * FROM manifest_tickets ORDER BY event_uuid, qr_payload_hash",
                              "SELECT client_scan_id, admission_uuid FROM scan_events ORDER BY client_scan_id"})
        for (const auto &row : await(_scope->query(query)))
            text += json::dump(row) + "\n";
    return text;
}

void TestManifestStorage::everyOperationNeedsAScope()
{
    // A second store with its own directory on which no scope is ever activated; the shared store
    // could not show this, as its scope is already open.
    kr::test::TempAppDir other;
    LocalDatabase store([path = other.path().toStdString()] { return path; }, _storage, false);
    // Gives true only for a StateError with exactly this message. A task that finishes gives
    // false, and an exception of another type passes through and fails the test. The task is a
    // generic parameter because the operations return different types.
    const auto fails = [](auto task) {
        try {
            await(std::move(task));
        } catch (const StateError &error) {
            return error.message() == "An account or peer storage scope is required.";
        }
        return false;
    };
    QVERIFY(fails(store.loadManifest("e1")));
    QVERIFY(fails(store.saveManifest(manifestOf({}))));
    QVERIFY(fails(store.applyManifestDelta("e1", deltaPage(), std::nullopt)));
    QVERIFY(fails(store.saveRelayedManifest(manifestOf({}), {{"event_uuid", "e1"}, {"delta", true}})));
    QVERIFY(fails(store.findTicketByPayloadHash("e1", "h")));
    await(store.close());
}

void TestManifestStorage::loadsNothingOrAnEmptyList()
{
    // A load tells an event never stored, which gives no manifest, from one stored with an empty
    // list, which gives a manifest without tickets.
    QVERIFY(!await(_store->loadManifest("e1")));
    await(_store->saveManifest(manifestOf({})));
    // A display copy that could not be decoded: loading must not read it.
    insertScanWith(*_scope, {{"client_scan_id", "a"}, {"issued_ticket_uuid", "iss"}});
    // The capture is tied to the scan above by the shared client_scan_id "a". Its display_json is
    // not valid JSON, so a load that tried to decode it would have nothing to work with.
    insertRow(*_scope, "guest_captures",
              {{"client_scan_id", "a"}, {"event_uuid", "e1"}, {"session_uuid", "s1"}, {"envelope_hash", "env"},
               {"record_json", "{}"}, {"envelope_json", "{}"}, {"display_json", "not json"}});
    const auto loaded = await(_store->loadManifest("e1"));
    QVERIFY(loaded);
    QVERIFY(loaded->tickets().empty());
}

void TestManifestStorage::savesAndLoadsAFullManifest()
{
    auto f = header();
    // Relay proofs are set so that both halves of the rule show: the manifest returned by the save
    // still has them, the one loaded later does not.
    f.relayProofs = {Json{{"type", "manifest_page"}}};
    // Given out of holder order on purpose: Zoe, Ada, Max go in, and Ada, Max, Zoe are expected
    // back.
    const auto given = manifestOf({ticket("h2", "Zoe", {.initialCheckInTime = Timestamp::local(2026, 3, 14, 9, 0)}),
                                   ticket("h1", "Ada", {.guestTicketUuid = "g1", .issuedTicketUuid = "i1"}),
                                   ticket("h3", "Max", {.assigned = false, .maskedEmail = "m***@x.org", .note = "VIP"})},
                                  f);
    QCOMPARE(await(_store->saveManifest(given)), given);
    // The header keeps its own count of the tickets. The value is named id because that is the
    // column columnText() reads here; calls that want another column pass its name.
    QCOMPARE(columnText(*_scope, "SELECT ticket_count AS id FROM manifest_meta"), std::string("3"));

    const auto loaded = await(_store->loadManifest("e1"));
    QVERIFY(loaded);
    // Starts from everything that was given and changes only what storing changes, so a header
    // field lost on the way fails the comparison. Ada's ticket had no admission id and comes back
    // with its guest ticket id g1 in that place.
    auto expected = given.fields();
    expected.relayProofs.clear();
    // Stored under their admission key.
    expected.tickets = {ticket("h1", "Ada", {.guestTicketUuid = "g1", .issuedTicketUuid = "i1", .admissionUuid = "g1"}),
                        given.tickets()[2], given.tickets()[0]};
    QVERIFY(loaded->fields() == expected);
}

// The guest appears only when three things hold together: the ticket is unassigned, the scan's
// status is accepted or provisional, and the capture has a display copy. Each of the last three
// rows breaks exactly one of them.
void TestManifestStorage::showsCapturedGuestsOnUnassignedTickets_data()
{
    QTest::addColumn<bool>("assigned");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("display");
    QTest::addColumn<QString>("holder");

    QTest::newRow("unassigned, admitted") << false << "accepted" << true << "Grace Hopper";
    QTest::newRow("unassigned, provisional") << false << "provisional" << true << "Grace Hopper";
    QTest::newRow("assigned") << true << "accepted" << true << "Unassigned";
    QTest::newRow("refused scan") << false << "invalidTicket" << true << "Unassigned";
    QTest::newRow("no display copy") << false << "accepted" << false << "Unassigned";
}

void TestManifestStorage::showsCapturedGuestsOnUnassignedTickets()
{
    QFETCH(bool, assigned);
    QFETCH(QString, status);
    QFETCH(bool, display);
    QFETCH(QString, holder);
    // The second ticket is unassigned too but has no scan of its own, so a guest put on the wrong
    // ticket would show in the list of holders.
    await(_store->saveManifest(manifestOf({ticket("h1", "Unassigned", {.issuedTicketUuid = "iss-1", .assigned = assigned}),
                                           ticket("h2", "Other", {.issuedTicketUuid = "iss-2", .assigned = false})})));
    // The scan leads from the capture to the ticket: the capture names scan "a", and the scan
    // names issued ticket iss-1.
    insertScanWith(*_scope, {{"client_scan_id", "a"}, {"issued_ticket_uuid", "iss-1"}, {"status", status.toStdString()}});
    insertRow(*_scope, "guest_captures",
              {{"client_scan_id", "a"}, {"event_uuid", "e1"}, {"session_uuid", "s1"}, {"envelope_hash", "env"},
               {"record_json", "{}"}, {"envelope_json", "{}"},
               {"display_json", display ? Json(R"({"full_name":"Grace Hopper","masked_email":"g***@navy.mil","masked_phone":"+1 *** 42"})")
                                        : Json()}});
    const auto loaded = await(_store->loadManifest("e1"));
    QVERIFY(loaded);
    // The order follows the stored name, not the one shown. The ticket is stored as "Unassigned"
    // and stays after "Other", although "Grace Hopper" would sort before it.
    QCOMPARE(holdersOf(*loaded), "Other," + holder);
    const auto &first = loaded->tickets()[1];
    // The expected holder also tells whether the email and phone of the capture should appear;
    // without a merge the ticket has neither.
    const bool merged = holder == "Grace Hopper";
    QCOMPARE(first.maskedEmail(), merged ? std::optional<std::string>("g***@navy.mil") : std::nullopt);
    QCOMPARE(first.maskedPhone(), merged ? std::optional<std::string>("+1 *** 42") : std::nullopt);
    // The lookup by payload hash never merges.
    QCOMPARE(await(_store->findTicketByPayloadHash("e1", "h1"))->ticketHolderName(), std::string("Unassigned"));
}

void TestManifestStorage::keepsTheNewerManifest_data()
{
    QTest::addColumn<int>("revision"); // -1: none
    QTest::addColumn<int>("updatedHour");
    QTest::addColumn<int>("generatedHour");
    QTest::addColumn<bool>("replaces");

    // Stored: revision 3, updated 11:00 UTC, generated 12:00.
    QTest::newRow("older revision") << 2 << 23 << 23 << false;
    // A manifest without a revision does not replace one that has a revision, however late its
    // times are.
    QTest::newRow("no revision") << -1 << 23 << 23 << false;
    QTest::newRow("same revision, older update") << 3 << 10 << 23 << false;
    QTest::newRow("same revision, same times") << 3 << 11 << 12 << true;
    QTest::newRow("same revision, newer generation") << 3 << 11 << 13 << true;
    // The revision is weighed before the times: 4 wins with both hours at 1, just as 2 loses above
    // with both at 23.
    QTest::newRow("newer revision") << 4 << 1 << 1 << true;
}

void TestManifestStorage::keepsTheNewerManifest()
{
    QFETCH(int, revision);
    QFETCH(int, updatedHour);
    QFETCH(int, generatedHour);
    QFETCH(bool, replaces);
    const auto stored = manifestOf({ticket("h1", "Ada")});
    await(_store->saveManifest(stored));
    // Turns the -1 of the data row into a header without a revision.
    auto f = header(revision < 0 ? std::nullopt : std::optional<int64_t>(revision));
    f.serverUpdatedAt = Timestamp::utc(2026, 3, 14, updatedHour, 0);
    f.generatedAt = Timestamp::local(2026, 3, 14, generatedHour, 0);
    f.manifestHash = "m2";
    const auto given = manifestOf({ticket("h2", "Bob")}, f);
    // Taken after the first save, so it holds the state a refused manifest must leave untouched.
    const auto before = snapshot();

    const auto result = await(_store->saveManifest(given));
    // The save returns the manifest that ends up stored, so a refused one yields the hash m1 and
    // the holder Ada of the older save instead of what was passed in.
    QCOMPARE(result.manifestHash(), std::string(replaces ? "m2" : "m1"));
    QCOMPARE(holdersOf(result), QString(replaces ? "Bob" : "Ada"));
    if (!replaces)
        QCOMPARE(snapshot(), before);
    QCOMPARE(holdersOf(*await(_store->loadManifest("e1"))), QString(replaces ? "Bob" : "Ada"));
}

void TestManifestStorage::refusesATicketOfAnotherEvent()
{
    await(_store->saveManifest(manifestOf({ticket("h1", "Ada", {.guestTicketUuid = "g1"})})));
    // A scan admitted under g1. The save below would move it to adm-1 if it got as far as
    // re-keying, and the snapshot includes the admission id to catch that.
    insertScanWith(*_scope, {{"client_scan_id", "a"}, {"guest_ticket_uuid", "g1"}, {"admission_uuid", "g1"}});
    const auto before = snapshot();
    // Only the second ticket belongs to another event; the first is valid and changes an identity.
    // Revision 4 makes the manifest newer than the stored one, so the refusal cannot come from its
    // age.
    const auto given = manifestOf(
        {ticket("h1", "Ada", {.guestTicketUuid = "g1", .admissionUuid = "adm-1"}), ticket("h9", "Eve", {.eventUuid = "e2"})},
        header(4));
    try {
        await(_store->saveManifest(given));
        QFAIL("a manifest holding another event's ticket was saved");
    } catch (const FormatError &error) {
        QCOMPARE(error.message(), std::string("Ticket belongs to another manifest."));
    }
    QCOMPARE(snapshot(), before);
}

// The row names tell which way of finding old identities each count is meant to reach. The outcome
// has to be the same for the three, so the test expects one fixed text.
void TestManifestStorage::movesAdmissionsToANewIdentity_data()
{
    QTest::addColumn<int>("others"); // more tickets in the same save

    QTest::newRow("alone") << 0;
    QTest::newRow("aliases looked up in several chunks") << 100;
    QTest::newRow("the whole event read at once") << 300;
}

// The stored ticket is known by guest ticket g1, issued ticket i1 and payload
// hash h1; the backend now gives it the admission id adm-1.
void TestManifestStorage::movesAdmissionsToANewIdentity()
{
    QFETCH(int, others);
    std::vector<TicketSnapshot> tickets = {ticket("h1", "Ada", {.guestTicketUuid = "g1", .issuedTicketUuid = "i1"})};
    // The extra tickets have ids of their own, such as og-1 and oi-1 for other-1, and are
    // unchanged in the second save, so their scans must not move.
    for (int i = 0; i < others; ++i)
        tickets.push_back(ticket("other-" + std::to_string(i), "Other",
                                 {.guestTicketUuid = "og-" + std::to_string(i), .issuedTicketUuid = "oi-" + std::to_string(i)}));
    await(_store->saveManifest(manifestOf(tickets)));
    // Payload "x" belongs to no ticket, so the first two scans can be found only by guest ticket
    // or issued ticket id. The other scans of this event carrying h1 are reached by hash and
    // differ in kind, status and authority, which decides whether they move.
    const Json scans = json::parse(R"([
        {"client_scan_id":"by-guest","payload_hash":"x","guest_ticket_uuid":"g1","admission_uuid":"g1"},
        {"client_scan_id":"by-issued","payload_hash":"x","issued_ticket_uuid":"i1"},
        {"client_scan_id":"by-hash","payload_hash":"h1"},
        {"client_scan_id":"provisional-legacy","payload_hash":"h1","record_kind":null,"status":"provisional"},
        {"client_scan_id":"server-confirmed","payload_hash":"h1","record_kind":"observation","status":"syncConflict","decision_status":"alreadyCheckedIn","authority":"serverReceipt"},
        {"client_scan_id":"observation","payload_hash":"h1","record_kind":"observation","status":"alreadyCheckedIn"},
        {"client_scan_id":"refused-legacy","payload_hash":"h1","record_kind":null,"status":"invalidTicket","admission_uuid":"g1"},
        {"client_scan_id":"other-ticket","payload_hash":"other-1","admission_uuid":"og-1"},
        {"client_scan_id":"other-event","payload_hash":"h1","event_uuid":"e2"}
    ])");
    for (const auto &scan : scans)
        insertScanWith(*_scope, scan);

    // The admission id comes padded with spaces, while the scans are expected to receive it
    // trimmed, as "adm-1".
    tickets[0] = ticket("h1", "Ada", {.guestTicketUuid = "g1", .issuedTicketUuid = "i1", .admissionUuid = " adm-1 "});
    await(_store->saveManifest(manifestOf(tickets, header(4))));
    // Five scans move: the three plain ones, the provisional one without a record kind and the one
    // confirmed by a server receipt, although its status is a conflict. The local observation
    // stays without an admission, the refused scan keeps its old g1, and the scans of the other
    // ticket and the other event are not touched. A dash marks a null.
    QCOMPARE(columnText(*_scope, "SELECT client_scan_id || '=' || COALESCE(admission_uuid, '-') AS id FROM scan_events "
                             "ORDER BY client_scan_id"),
             std::string("by-guest=adm-1,by-hash=adm-1,by-issued=adm-1,observation=-,other-event=-,other-ticket=og-1,"
                         "provisional-legacy=adm-1,refused-legacy=g1,server-confirmed=adm-1"));
}

void TestManifestStorage::aFailedSaveLeavesEverythingAsItWas()
{
    await(_store->saveManifest(manifestOf({ticket("h1", "Ada", {.guestTicketUuid = "g1"})})));
    insertScanWith(*_scope, {{"client_scan_id", "a"}, {"payload_hash", "h1"}, {"admission_uuid", "g1"}});
    const auto before = snapshot();
    // The write of the last ticket fails, after the re-keying and the header.
    await(_scope->execute("CREATE TEMP TRIGGER fail_ticket BEFORE INSERT ON manifest_tickets WHEN "
                          "NEW.qr_payload_hash = 'boom' BEGIN SELECT RAISE(ABORT, 'no room'); END"));
    // The first ticket is valid and would move scan "a" from g1 to adm-1; the trigger then aborts
    // on "boom". If the save were not one transaction, the moved scan or the new header would
    // remain and show in the snapshot.
    QVERIFY_THROWS_EXCEPTION(DatabaseError,
                             await(_store->saveManifest(manifestOf(
                                 {ticket("h1", "Ada", {.guestTicketUuid = "g1", .admissionUuid = "adm-1"}),
                                  ticket("boom", "Bob")},
                                 header(4)))));
    // The same failure through a delta page, which also removes h1. Base cursor c1 matches the
    // stored one because the save before was undone; otherwise the page would be ignored and
    // nothing would be thrown.
    QVERIFY_THROWS_EXCEPTION(DatabaseError,
                             await(_store->applyManifestDelta(
                                 "e1",
                                 deltaPage({{"tickets", {ticketJson("h1", "Ada", {{"guest_ticket_uuid", "g1"},
                                                                                  {"admission_uuid", "adm-1"}}),
                                                         ticketJson("boom", "Bob")}},
                                            {"removed_payload_hashes", {"h1"}}}),
                                 std::string("c1"))));
    // A temporary trigger lives as long as its connection and is seen by that connection alone. It
    // works here because the store writes through the same connection, and for that reason it must
    // be gone before later tests save tickets.
    await(_scope->execute("DROP TRIGGER temp.fail_ticket"));
    QCOMPARE(snapshot(), before);
}

void TestManifestStorage::aSaveOverTheStoredListEndsAsARewrite_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("saved");
    // h1 and h4 share issued ticket i1, so the row order decides which of them comes first for it,
    // and h1 and h3 share the holder Ada, so the row order also decides their place in a loaded
    // list.
    const QString list = QStringLiteral("h1:Ada:i1,h2:Bob,h3:Ada,h4:Cy:i1");
    QTest::newRow("over none") << QString() << list;
    QTest::newRow("the same list") << list << list;
    QTest::newRow("tickets added") << list << list + QStringLiteral(",h5:Ada,h6:Dan:i1");
    QTest::newRow("the last ticket gone") << list << QStringLiteral("h1:Ada:i1,h2:Bob,h3:Ada");
    QTest::newRow("a ticket gone in the middle") << list << QStringLiteral("h1:Ada:i1,h3:Ada,h4:Cy:i1");
    QTest::newRow("a holder changed") << list << QStringLiteral("h1:Ada:i1,h2:Bea,h3:Ada,h4:Cy:i1");
    QTest::newRow("guest details added") << list << QStringLiteral("h1:Ada:i1,h2:Bob*,h3:Ada,h4:Cy:i1");
    QTest::newRow("guest details gone") << QStringLiteral("h1:Ada:i1,h2:Bob*,h3:Ada") << QStringLiteral("h1:Ada:i1,h2:Bob,h3:Ada");
    // Here the order alone changes: h4 now comes before h1, so the first row of issued ticket i1
    // has to become h4.
    QTest::newRow("reordered") << list << QStringLiteral("h4:Cy:i1,h3:Ada,h2:Bob,h1:Ada:i1");
    // The place of a repeated code is that of its last listing, so the rows expected are h2, h1,
    // h3, h4.
    QTest::newRow("a code listed twice") << list << QStringLiteral("h1:Ada:i1,h2:Bob,h1:Ann:i1,h3:Ada,h4:Cy:i1");
    QTest::newRow("a code listed twice, the same") << list << QStringLiteral("h1:Ada:i1,h2:Bob,h3:Ada,h4:Cy:i1,h2:Bob");
    QTest::newRow("to none") << list << QString();
}

// A list saved over the stored one leaves the rows, their order included, as
// saving it afresh does; other events' rows stay as they were.
void TestManifestStorage::aSaveOverTheStoredListEndsAsARewrite()
{
    QFETCH(QString, stored);
    QFETCH(QString, saved);
    // Dumps an event's rows in rowid order, so two equal texts mean the same rows in the same
    // order and not merely the same set.
    const auto rowsOf = [&](const char *event) {
        std::string text;
        for (const auto &row : await(_scope->query("SELECT * FROM manifest_tickets WHERE event_uuid = ? ORDER BY rowid",
                                                   {std::string(event)})))
            text += json::dump(row) + "\n";
        return text;
    };
    // Names the code of the row that comes first for issued ticket i1. The aggregate makes the
    // query return one row even when no ticket has i1, as after saving an empty list.
    const auto admitted = [&] {
        // The first row of an issued ticket is the one its admissions count on.
        return columnText(*_scope, "SELECT group_concat(qr_payload_hash) AS id FROM manifest_tickets WHERE rowid = "
                                   "(SELECT MIN(rowid) FROM manifest_tickets WHERE event_uuid = 'e1' AND "
                                   "issued_ticket_uuid = 'i1')");
    };
    // The second event reuses code h1 with another holder, so a save that matched rows by code
    // without looking at the event would change its rows.
    auto e2 = header();
    e2.eventUuid = "e2";
    // An empty text means nothing was stored at all, so the save under test meets no header
    // either.
    if (!stored.isEmpty())
        await(_store->saveManifest(manifestOf(ticketsOf(stored))));
    // Saved after the first list, so the rows that the next save adds for e1 come after those of
    // e2 in the table.
    await(_store->saveManifest(manifestOf(ticketsOf(QStringLiteral("h1:Eve,h9:Ada"), "e2"), e2)));
    const auto otherRows = rowsOf("e2");

    const auto rowIds = [&] {
        return columnText(*_scope, "SELECT group_concat(rowid) AS id FROM manifest_tickets WHERE event_uuid = 'e1'");
    };
    // Row ids before the save; where the saved list equals the stored one they must be the same
    // afterwards.
    const auto storedIds = rowIds();
    const auto given = manifestOf(ticketsOf(saved));
    // The header equals the stored one in revision and times, which a save accepts as a
    // replacement, as keepsTheNewerManifest() shows.
    await(_store->saveManifest(given));
    // The same list again writes no row.
    if (stored == saved)
        QCOMPARE(rowIds(), storedIds);
    // The outcome is read here in full, since the statements below delete it to make room for the
    // fresh save it is compared with.
    const auto overRows = rowsOf("e1");
    const auto overAdmitted = admitted();
    const auto over = await(_store->loadManifest("e1"));

    // The header has to go along with the tickets, so that the next save finds no stored list to
    // work from and writes the whole of it.
    for (const char *table : {"manifest_tickets", "manifest_meta"})
        await(_scope->execute(std::string("DELETE FROM ") + table + " WHERE event_uuid = 'e1'"));
    await(_store->saveManifest(given));
    QCOMPARE(overRows, rowsOf("e1"));
    QCOMPARE(overAdmitted, admitted());
    QVERIFY(over);
    QCOMPARE(holdersOf(*over), holdersOf(*await(_store->loadManifest("e1"))));
    // Holder names alone would not tell two tickets of one holder apart, so the full tickets are
    // compared as well.
    QCOMPARE(over->tickets(), await(_store->loadManifest("e1"))->tickets());
    QCOMPARE(rowsOf("e2"), otherRows);
}

void TestManifestStorage::aSaveFailingPastTheKeptRowsLeavesTheListWhole_data()
{
    // The number of new tickets written before the one that fails. With 0 the list is h1, h2,
    // boom, after; with 45000 that many numbered tickets come between h2 and boom.
    QTest::addColumn<int>("failingAt");
    QTest::newRow("the first new ticket") << 0;
    // Large lists are written in parts; one failing late undoes the earlier ones.
    QTest::newRow("a ticket written in a later part") << 45000;
    // So large a list is written with the table's indexes made afresh after it.
    QTest::newRow("a ticket of a large list") << 60000;
}

void TestManifestStorage::aSaveFailingPastTheKeptRowsLeavesTheListWhole()
{
    QFETCH(int, failingAt);
    const QString list = QStringLiteral("h1:Ada,h2:Bob,h3:Cy");
    await(_store->saveManifest(manifestOf(ticketsOf(list))));
    const auto before = snapshot();
    // Read before the save so that the value can be compared afterwards; the setting belongs to
    // the connection, which later work shares.
    const auto cacheSize = columnText(*_scope, "PRAGMA cache_size", "cache_size");
    // Compares the definition of each index, not only its name. SQLite keeps no SQL text for the
    // indexes it makes itself for key constraints, so the condition on sql leaves those out.
    const auto indexes = [&] {
        return columnText(*_scope, "SELECT name || ': ' || sql AS id FROM sqlite_master WHERE type = 'index' AND "
                                   "tbl_name = 'manifest_tickets' AND sql IS NOT NULL ORDER BY name");
    };
    const auto indexesBefore = indexes();
    await(_scope->execute("CREATE TEMP TRIGGER fail_ticket BEFORE INSERT ON manifest_tickets WHEN "
                          "NEW.qr_payload_hash = 'boom' BEGIN SELECT RAISE(ABORT, 'no room'); END"));
    // The first tickets stay, the last goes, the new ones fail.
    auto tickets = ticketsOf(QStringLiteral("h1:Ada,h2:Bob"));
    for (int i = 0; i < failingAt; ++i)
        tickets.push_back(ticket("n" + std::to_string(i), "Guest " + std::to_string(i)));
    // One more ticket follows the failing one, so the save breaks off with work still ahead of it
    // and not at its very end.
    tickets.push_back(ticket("boom", "Eve"));
    tickets.push_back(ticket("after", "Fay"));
    // Revision 4 makes the list newer than the stored one, so the save goes on to write and meets
    // the trigger.
    QVERIFY_THROWS_EXCEPTION(DatabaseError, await(_store->saveManifest(manifestOf(tickets, header(4)))));
    await(_scope->execute("DROP TRIGGER temp.fail_ticket"));
    // The kept tickets, the dropped h3 and the old header must be back, with nothing left of the
    // parts written before the failure.
    QCOMPARE(snapshot(), before);
    QCOMPARE(holdersOf(*await(_store->loadManifest("e1"))), QStringLiteral("Ada,Bob,Cy"));
    // The roomy cache of the save is put back after a failure too.
    QCOMPARE(columnText(*_scope, "PRAGMA cache_size", "cache_size"), cacheSize);
    QCOMPARE(indexes(), indexesBefore);

    // Saved whole, the list leaves the indexes as they were, and in use.
    tickets.pop_back();
    // The two removals take off "after" and then "boom", leaving h1, h2 and the numbered tickets.
    tickets.pop_back();
    await(_store->saveManifest(manifestOf(tickets, header(4))));
    QCOMPARE(indexes(), indexesBefore);
    QCOMPARE(await(_store->loadManifest("e1"))->tickets().size(), tickets.size());
    // Matching definitions show only that the index exists. The query plan names the index SQLite
    // picks, so this shows a lookup by issued ticket really goes through it.
    QVERIFY(columnText(*_scope, "EXPLAIN QUERY PLAN SELECT * FROM manifest_tickets WHERE event_uuid = 'e1' AND "
                                "issued_ticket_uuid = 'x'",
                       "detail")
                .find("INDEX manifest_issued_lookup_idx") != std::string::npos);
}

void TestManifestStorage::storesAndReadsBackEachTicketAsItsRow_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("saved");
    QTest::addColumn<bool>("captured");
    // Another event's longer list stored beside: the event's rows are read
    // through an index instead of by walking the table.
    QTest::addColumn<bool>("besideALongerList");

    QTest::newRow("new event") << QString() << "varied" << false << false;
    QTest::newRow("the same list again") << "varied" << "varied" << false << false;
    QTest::newRow("over a changed list") << "varied" << "varied, changed" << false << false;
    QTest::newRow("codes listed twice") << QString() << "codes listed twice" << false << false;
    QTest::newRow("codes listed twice, over a list") << "varied" << "codes listed twice" << false << false;
    QTest::newRow("a captured guest") << QString() << "varied" << true << false;
    QTest::newRow("a captured guest, over a list") << "varied" << "varied, changed" << true << false;
    QTest::newRow("to none") << "varied" << QString() << false << false;
    QTest::newRow("new event, beside a longer list") << QString() << "varied" << false << true;
    QTest::newRow("over a changed list, beside a longer list") << "varied" << "varied, changed" << false << true;
    QTest::newRow("a captured guest, beside a longer list") << QString() << "varied" << true << true;
}

// Each ticket is stored as the row of its own row form; the list read back is
// each stored row in holder order, tickets of one holder in row order,
// through the row reader, a guest captured for an unassigned ticket shown on
// it.
void TestManifestStorage::storesAndReadsBackEachTicketAsItsRow()
{
    QFETCH(QString, stored);
    QFETCH(QString, saved);
    QFETCH(bool, captured);
    QFETCH(bool, besideALongerList);
    // Forty tickets of e2 against at most six of e1 make the tested event the smaller part of the
    // table. They are saved first and under their own header.
    if (besideALongerList) {
        std::vector<TicketSnapshot> longer;
        for (int i = 0; i < 40; ++i)
            longer.push_back(ticket("other-" + std::to_string(i), "Ada", {.eventUuid = "e2"}));
        auto other = header();
        other.eventUuid = "e2";
        await(_store->saveManifest(manifestOf(longer, other)));
    }
    // When a list is stored first it gets revision 3, and the list under test follows with
    // revision 4.
    if (!stored.isEmpty())
        await(_store->saveManifest(manifestOf(namedList(stored))));
    if (captured) {
        // Issued ticket i2 belongs to h2, which is unassigned in "varied" but not in "varied,
        // changed". The same capture must therefore show in one list and stay hidden in the other.
        insertScanWith(*_scope, {{"client_scan_id", "a"}, {"issued_ticket_uuid", "i2"}});
        insertRow(*_scope, "guest_captures",
                  {{"client_scan_id", "a"}, {"event_uuid", "e1"}, {"session_uuid", "s1"}, {"envelope_hash", "env"},
                   {"record_json", "{}"}, {"envelope_json", "{}"},
                   {"display_json", R"({"full_name":"Grace Hopper","masked_email":"g***@navy.mil"})"}});
    }
    const auto list = namedList(saved);
    await(_store->saveManifest(manifestOf(list, header(4))));

    const auto dumped = [](const std::vector<Json> &rows) {
        std::string text;
        for (const auto &row : rows)
            text += json::dump(row) + "\n";
        return text;
    };
    // The raw rows are compared with ones worked out from the list alone, which checks the values,
    // the choice between repeated codes and the order of writing in one go.
    QCOMPARE(dumped(await(_scope->query("SELECT * FROM manifest_tickets WHERE event_uuid = 'e1' ORDER BY rowid"))),
             dumped(rowsOfList(list)));

    std::vector<TicketSnapshot> expected;
    // Rebuilds the expected list row by row with TicketSnapshot::fromSql(), as the plain way of
    // reading that the load must agree with.
    for (auto row : await(_scope->query("SELECT * FROM manifest_tickets WHERE event_uuid = 'e1' ORDER BY "
                                        "ticket_holder_name, rowid"))) {
        // The guest is put into the row before it is read, while the query has already sorted by
        // the stored name, so the ticket keeps its place in the order.
        if (captured && row.at("issued_ticket_uuid") == "i2" && row.at("assigned") == 0) {
            row["ticket_holder_name"] = "Grace Hopper";
            row["masked_email"] = "g***@navy.mil";
            // The display copy in this test holds no phone number, so the expected ticket has none
            // either.
            row["masked_phone"] = nullptr;
        }
        expected.push_back(TicketSnapshot::fromSql(row));
    }
    const auto loaded = await(_store->loadManifest("e1"));
    QVERIFY(loaded);
    QCOMPARE(loaded->tickets(), expected);
    // Guards against both sides leaving the guest out: the name must appear exactly when there is
    // a capture and h2 is still unassigned.
    QCOMPARE(holdersOf(*loaded).contains(QStringLiteral("Grace Hopper")), captured && saved == "varied");
}

void TestManifestStorage::readsStoredRowsOfEveryKind_data()
{
    // JSON text with the columns to change in a default ticket row. JSON has no type for raw
    // bytes, so {"bytes": [0, 1]} is written here and turned into a binary value by the test.
    QTest::addColumn<QByteArray>("changes");

    QTest::newRow("plain") << QByteArray(R"({})");
    QTest::newRow("values of older rows left null")
        << QByteArray(R"({"note": null, "masked_email": null, "guest_uuid": null})");
    QTest::newRow("every value set")
        << QByteArray(R"({"guest_ticket_uuid": "g", "quantity": 2, "initial_check_in_time": "2026-03-14T09:05:00.125Z",
                          "issued_ticket_uuid": "i", "admission_uuid": "a", "masked_email": "e", "masked_phone": "p",
                          "guest_uuid": "u", "note": "n", "note_revision": 7})");
    QTest::newRow("not assigned") << QByteArray(R"({"assigned": 0})");
    QTest::newRow("not assigned, as a fraction") << QByteArray(R"({"assigned": 0.5})");
    QTest::newRow("assigned as another number") << QByteArray(R"({"assigned": 2})");
    QTest::newRow("assigned as text") << QByteArray(R"({"assigned": "no"})");
    QTest::newRow("a check-in time in another form") << QByteArray(R"({"initial_check_in_time": "2026-03-14 09:05:00"})");
    QTest::newRow("a check-in time that is none") << QByteArray(R"({"initial_check_in_time": "soon"})");
    QTest::newRow("a quantity in words") << QByteArray(R"({"quantity": "two"})");
    QTest::newRow("a quantity as a fraction") << QByteArray(R"({"quantity": 1.5})");
    QTest::newRow("a note revision as a fraction") << QByteArray(R"({"note_revision": 2.5})");
    QTest::newRow("a holder as bytes") << QByteArray(R"({"ticket_holder_name": {"bytes": [0, 1]}})");
    QTest::newRow("an issued ticket as bytes") << QByteArray(R"({"issued_ticket_uuid": {"bytes": [0, 1]}})");
}

// Rows as older files or other writers left them read as the row reader reads
// them, or fail the load with its message.
void TestManifestStorage::readsStoredRowsOfEveryKind()
{
    QFETCH(QByteArray, changes);
    // Provides the header of e1, without which nothing would be loaded, and a first ticket that is
    // readable in each case.
    await(_store->saveManifest(manifestOf({ticket("h0", "Ada")})));
    auto row = kr::test::ticketRowWith(json::parse(changes.toStdString()));
    // The items are taken by reference, so the assignment changes the row that is inserted below.
    for (auto &[key, value] : row.items())
        if (value.is_object() && value.contains("bytes"))
            value = Json::binary(value.at("bytes").get<std::vector<uint8_t>>());
    insertRow(*_scope, "manifest_tickets", row);

    // The row is read back instead of using the one inserted, because SQLite may convert a value
    // to suit the column's type as it stores it, and the load sees the converted value.
    const auto stored = await(_scope->query("SELECT * FROM manifest_tickets WHERE qr_payload_hash = 'hash'"));
    QCOMPARE(stored.size(), size_t(1));
    std::string expectedFailure;
    std::optional<TicketSnapshot> expected;
    // The row reader itself decides what is right: it leaves either a ticket or a message, and the
    // load is held to the same outcome. No list of good and bad values has to be kept here.
    try {
        expected.emplace(TicketSnapshot::fromSql(stored.front()));
    } catch (const Error &error) {
        expectedFailure = error.message();
    }
    try {
        const auto loaded = await(_store->loadManifest("e1"));
        QVERIFY(loaded);
        QVERIFY2(expected, "the load should have failed");
        // A row that reads oddly must not be skipped: both the plain ticket and the changed one
        // count.
        QCOMPARE(loaded->tickets().size(), size_t(2));
        // The changed row is looked for after Ada. A holder stored as bytes lands there as well,
        // since SQLite sorts binary values after text.
        QCOMPARE(loaded->tickets()[1], *expected);
    } catch (const DatabaseError &error) {
        // Read on the store's worker, the row reader's failure comes as the store's.
        QVERIFY(!expectedFailure.empty());
        QCOMPARE(error.message(), expectedFailure);
    }
}

void TestManifestStorage::aLongListReadsAsItsRows_data()
{
    QTest::addColumn<bool>("badRow");

    QTest::newRow("every row readable") << false;
    QTest::newRow("a row the reader refuses, in a page read off the worker") << true;
}

// A list long enough to be read a page at a time off the store's worker reads
// as the short one does: each stored row through the row reader, in holder
// order, then row order, with a guest captured for an unassigned ticket among
// the plain rows; a row the reader refuses fails the load with its message.
void TestManifestStorage::aLongListReadsAsItsRows()
{
    QFETCH(bool, badRow);
    // The whole list, the ticket h0 included: the statement below adds tickets 1 to 59999.
    constexpr int kTickets = 60000;
    // Saves one ticket the normal way to get a header; the rest are inserted by SQL, which does
    // not go through the store.
    await(_store->saveManifest(manifestOf({ticket("h0", "Ada")})));
    // How the list is read goes by the count its header gives.
    await(_scope->execute("UPDATE manifest_meta SET ticket_count = 250000 WHERE event_uuid = 'e1'"));
    // Holders repeat, so that ties go by row; the stored order is not theirs.
    await(_scope->execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO manifest_tickets (event_uuid, guest_ticket_uuid, qr_payload_hash, ticket_name, "
        "ticket_holder_name, quantity, issued_ticket_uuid, admission_uuid, assigned, note) "
        "SELECT 'e1', 'guest-ticket-' || i, printf('%064d', i), 'General', 'Holder ' || ((i * 7919) % 1009), "
        "1 + i % 3, 'issued-' || i, CASE WHEN i % 5 = 0 THEN NULL ELSE 'admission-' || i END, i % 11 != 0, "
        "'' FROM n",
        {int64_t(kTickets - 1)}));
    // Ticket 22 is unassigned because 22 is divisible by 11, so the capture may show on it. Its
    // stored holder is "Holder 670", from 22 * 7919 = 174218 and the remainder by 1009, and it
    // keeps that place in the order when shown as Grace Hopper.
    insertScanWith(*_scope, {{"client_scan_id", "a"}, {"issued_ticket_uuid", "issued-22"}});
    insertRow(*_scope, "guest_captures",
              {{"client_scan_id", "a"}, {"event_uuid", "e1"}, {"session_uuid", "s1"}, {"envelope_hash", "env"},
               {"record_json", "{}"}, {"envelope_json", "{}"},
               {"display_json", R"({"full_name":"Grace Hopper","masked_email":"g***@navy.mil"})"}});
    // One row about halfway through the table gets a check-in time that cannot be read. The check
    // of expectedFailure further down also makes sure that this update hit a row.
    if (badRow)
        await(_scope->execute("UPDATE manifest_tickets SET initial_check_in_time = 'soon' WHERE rowid = 30000"));

    std::vector<TicketSnapshot> expected;
    std::string expectedFailure;
    try {
        // Reads the same rows in one plain query and stops at the first one the reader refuses,
        // keeping its message.
        for (auto row : await(_scope->query(
                 "SELECT * FROM manifest_tickets WHERE event_uuid = 'e1' ORDER BY ticket_holder_name, rowid"))) {
            if (row.at("issued_ticket_uuid") == "issued-22") {
                row["ticket_holder_name"] = "Grace Hopper";
                row["masked_email"] = "g***@navy.mil";
                row["masked_phone"] = nullptr;
            }
            expected.push_back(TicketSnapshot::fromSql(row));
        }
    } catch (const Error &error) {
        expectedFailure = error.message();
    }
    // Checks the setup itself: the reader must refuse something exactly when a bad row was
    // planted, or the comparison below would prove nothing.
    QCOMPARE(expectedFailure.empty(), !badRow);
    try {
        // A load of 60000 tickets gets its own, explicit time limit instead of the default of
        // await().
        const auto loaded = await(_store->loadManifest("e1"), 60s);
        QVERIFY2(expectedFailure.empty(), "the load should have failed");
        QCOMPARE(loaded->tickets().size(), size_t(kTickets));
        QVERIFY(loaded->tickets() == expected);
    } catch (const DatabaseError &error) {
        // A failure is accepted only where the row reader failed too, and it must carry the same
        // message although it reaches the caller as a DatabaseError.
        QVERIFY(!expectedFailure.empty());
        QCOMPARE(error.message(), expectedFailure);
    }
}

void TestManifestStorage::findsOneTicketByPayloadHash()
{
    await(_store->saveManifest(manifestOf({ticket("h1", "Ada"), ticket("h2", "Bob")})));
    // Event e2 stores the same code h1 for another holder, so the lookups below can succeed only
    // by going by event and code together.
    await(_store->saveManifest(manifestOf({ticket("h1", "Eve", {.eventUuid = "e2"})}, [] {
        auto f = header();
        f.eventUuid = "e2";
        return f;
    }())));
    QCOMPARE(await(_store->findTicketByPayloadHash("e1", "h1"))->ticketHolderName(), std::string("Ada"));
    QCOMPARE(await(_store->findTicketByPayloadHash("e2", "h1"))->ticketHolderName(), std::string("Eve"));
    // A code the event does not have gives an empty result, not an error.
    QVERIFY(!await(_store->findTicketByPayloadHash("e1", "h3")));
}

void TestManifestStorage::ignoresPagesThatDoNotContinueTheManifest_data()
{
    QTest::addColumn<bool>("stored");
    QTest::addColumn<QString>("baseCursor"); // "-" for none
    QTest::addColumn<QString>("page");

    // A page that would be applied over base c1. In the first rows it is turned away only because
    // of the stored state or the base cursor.
    const QString good = R"({"event_uuid":"e1","mode":"delta","cursor":"c2","tickets":[]})";
    QTest::newRow("no stored manifest") << false << "c1" << good;
    QTest::newRow("another base cursor") << true << "c0" << good;
    QTest::newRow("no base cursor") << true << "-" << good;
    // The base is checked first: a bad page that does not apply is no error.
    QTest::newRow("another base, bad page") << true << "c0" << R"({"event_uuid":"e9","mode":"full"})";
    QTest::newRow("older revision") << true << "c1" << R"({"event_uuid":"e1","mode":"delta","revision":2})";
    // A revision given as null counts as going back from 3 to none. That differs from a page that
    // leaves the key out, which is applied, as appliesADeltaPage() shows.
    QTest::newRow("revision dropped") << true << "c1" << R"({"event_uuid":"e1","mode":"delta","revision":null})";
    // The stored update time is 11:00 UTC, so 10:00 is older, while base and event are right.
    QTest::newRow("older update")
        << true << "c1" << R"({"event_uuid":"e1","mode":"delta","server_updated_at":"2026-03-14T10:00:00.000Z"})";
}

void TestManifestStorage::ignoresPagesThatDoNotContinueTheManifest()
{
    QFETCH(bool, stored);
    QFETCH(QString, baseCursor);
    QFETCH(QString, page);
    if (stored)
        await(_store->saveManifest(manifestOf({ticket("h1", "Ada")})));
    const auto before = snapshot();
    // A dash in the data row means the caller has no base cursor at all.
    const auto base = baseCursor == "-" ? std::nullopt : std::optional(baseCursor.toStdString());
    // A page that does not apply is reported by a false result and not by an exception, unlike the
    // pages in refusesUnexpectedPages().
    QVERIFY(!await(_store->applyManifestDelta("e1", json::parse(page.toStdString()), base)));
    QCOMPARE(snapshot(), before);
}

void TestManifestStorage::refusesUnexpectedPages_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("failure");

    const QString unexpected = "Unexpected manifest response.";
    QTest::newRow("another event") << R"({"event_uuid":"e2","mode":"delta"})" << unexpected;
    QTest::newRow("no event") << R"({"mode":"delta"})" << unexpected;
    QTest::newRow("a full manifest") << R"({"event_uuid":"e1","mode":"full"})" << unexpected;
    QTest::newRow("no mode") << R"({"event_uuid":"e1"})" << unexpected;
    // From here on event and mode are right, and a single value of the wrong kind is enough to
    // refuse the page.
    QTest::newRow("a number as cursor") << R"({"event_uuid":"e1","mode":"delta","cursor":5})" << unexpected;
    // Values a later load of the event would not accept.
    QTest::newRow("unknown admission-time contract")
        << R"({"event_uuid":"e1","mode":"delta","admission_time_contract_version":2})" << unexpected;
    QTest::newRow("capture key that is no object")
        << R"({"event_uuid":"e1","mode":"delta","capture_encryption_key":"k1"})" << unexpected;
    QTest::newRow("server count as text")
        << R"({"event_uuid":"e1","mode":"delta","server_checked_in_count":"12"})" << unexpected;
    QTest::newRow("server count as fraction")
        << R"({"event_uuid":"e1","mode":"delta","server_checked_in_count":1.5})" << unexpected;
    QTest::newRow("server time as number")
        << R"({"event_uuid":"e1","mode":"delta","server_updated_at":12})" << unexpected;
    // The page also removes h1, which is stored, so applying the removal before finding the wrong
    // ticket would show in the snapshot.
    QTest::newRow("a ticket of another event")
        << R"({"event_uuid":"e1","mode":"delta","removed_payload_hashes":["h1"],"tickets":[{"event_uuid":"e2","guest_ticket_uuid":"","qr_payload_hash":"h9","ticket_name":"T","ticket_holder_name":"Eve"}]})"
        << "Ticket belongs to another manifest.";
}

void TestManifestStorage::refusesUnexpectedPages()
{
    QFETCH(QString, page);
    QFETCH(QString, failure);
    await(_store->saveManifest(manifestOf({ticket("h1", "Ada")})));
    const auto before = snapshot();
    try {
        // Base c1 is the stored cursor. With another base the page would be ignored before its
        // content is looked at, and no error would come.
        await(_store->applyManifestDelta("e1", json::parse(page.toStdString()), std::string("c1")));
        QFAIL("the page was applied");
    } catch (const FormatError &error) {
        QCOMPARE(QString::fromStdString(error.message()), failure);
    }
    QCOMPARE(snapshot(), before);
    // Refusing the page must also leave a manifest that still loads.
    QVERIFY(await(_store->loadManifest("e1")));
}

void TestManifestStorage::appliesADeltaPage()
{
    await(_store->saveManifest(manifestOf({ticket("h1", "Ada", {.issuedTicketUuid = "i1"}),
                                           ticket("h2", "Bob", {.issuedTicketUuid = "i2"}),
                                           ticket("h3", "Cyd", {.issuedTicketUuid = "i3"}),
                                           ticket("h4", "Dan")})));
    // Mixes values a page may change, values it may not and entries that make no sense. The number
    // 5 and the text "not a ticket" are passed over without failing the page, and so is the
    // removal of a code that is not stored.
    const auto page = deltaPage({
        {"generated_at", "2026-03-14T13:00:00.000"},
        {"revision", 3},
        {"manifest_hash", "m2"},
        {"trusted_relay_public_key", "relay-key-2"},
        {"capture_policy", {{"mode", "optional"}}},
        {"capture_encryption_key", nullptr},
        {"admission_time_contract_version", 0},
        {"event_name", "Renamed"},
        {"stale_after_minutes", 5},
        {"ticket_protocol", "LEGACY"},
        {"removed_payload_hashes", {"h4", 5, "unknown"}},
        {"removed_issued_ticket_uuids", {"i3"}},
        // The ticket of i2 comes back under a new payload hash.
        {"tickets", {ticketJson("h2-new", "Bob Reissued", {{"issued_ticket_uuid", "i2"}}), "not a ticket",
                     ticketJson("h5", "Eve")}},
    });
    QVERIFY(await(_store->applyManifestDelta("e1", page, std::string("c1"))));

    const auto loaded = await(_store->loadManifest("e1"));
    QVERIFY(loaded);
    // Of four stored tickets h4 goes by code and h3 by issued ticket, h2 gives way to h2-new
    // because both carry i2, and h5 is added: three remain, which the count in the header has to
    // follow.
    QCOMPARE(holdersOf(*loaded), QString("Ada,Bob Reissued,Eve"));
    QCOMPARE(columnText(*_scope, "SELECT ticket_count AS id FROM manifest_meta"), std::string("3"));
    // Starting from the stored header states what the page cannot change: its event name, stale
    // time and ticket protocol are ignored, and Gala, 90 minutes and KVR remain.
    auto expected = header();
    expected.cursor = "c2";
    // The page gives this time without a zone, and it is read as local time.
    expected.generatedAt = Timestamp::local(2026, 3, 14, 13, 0);
    expected.manifestHash = "m2";
    expected.trustedRelayPublicKey = "relay-key-2";
    expected.capturePolicy = {{"mode", "optional"}};
    // A null in the page clears the stored key, while a page that leaves the key out keeps what is
    // there.
    expected.captureEncryptionKey.reset();
    expected.admissionTimeContractVersion = 0;
    // The tickets were checked through their holders above; taking them from the loaded manifest
    // limits the comparison below to the header.
    expected.tickets = loaded->tickets();
    QVERIFY(loaded->fields() == expected);

    // A page naming nothing keeps the header's columns; the cursor always moves.
    QVERIFY(await(_store->applyManifestDelta("e1", {{"event_uuid", "e1"}, {"mode", "delta"}}, std::string("c2"))));
    const auto again = await(_store->loadManifest("e1"));
    // The second page names no cursor, and the stored one is cleared instead of staying at c2.
    expected.cursor.reset();
    QVERIFY(again->fields() == expected);
}

void TestManifestStorage::serverCountsComeWithTheLastPage()
{
    await(_store->saveManifest(manifestOf({ticket("h1", "Ada")})));
    const auto counts = [this] {
        // Shows count and time in one text such as "7@2026-03-14T11:00:00.000Z", with a dash for a
        // null.
        return columnText(*_scope, "SELECT COALESCE(server_checked_in_count, '-') || '@' || COALESCE(server_updated_at, '-') "
                               "AS id FROM manifest_meta");
    };
    const Json values = {{"server_checked_in_count", 40}, {"server_updated_at", "2026-03-14T12:00:00.000Z"}};
    // While more pages are to come, the server's count and time are held back, because they
    // describe the list after the last page. The cursor moves to c2 all the same, so the next page
    // can continue from there.
    auto more = deltaPage(values);
    more["has_more"] = true;
    QVERIFY(await(_store->applyManifestDelta("e1", more, std::string("c1"))));
    QCOMPARE(counts(), std::string("7@2026-03-14T11:00:00.000Z"));
    QCOMPARE(columnText(*_scope, "SELECT cursor AS id FROM manifest_meta"), std::string("c2"));

    // Continues from c2, the cursor the page before left, and brings the same values; now they are
    // stored.
    auto last = deltaPage(values);
    last["cursor"] = "c3";
    last["has_more"] = false;
    QVERIFY(await(_store->applyManifestDelta("e1", last, std::string("c2"))));
    QCOMPARE(counts(), std::string("40@2026-03-14T12:00:00.000Z"));

    // A page that does not mention has_more counts as the last one. Its null clears the count,
    // while the update time, which it does not name, stays.
    QVERIFY(await(_store->applyManifestDelta(
        "e1", {{"event_uuid", "e1"}, {"mode", "delta"}, {"server_checked_in_count", nullptr}}, std::string("c3"))));
    QCOMPARE(counts(), std::string("-@2026-03-14T12:00:00.000Z"));
}

void TestManifestStorage::aPageMovesAdmissionsToo()
{
    await(_store->saveManifest(manifestOf({ticket("h1", "Ada", {.guestTicketUuid = "g1"})})));
    // The scan carries both the code and the old admission g1; the page below gives that ticket
    // the admission adm-1.
    insertScanWith(*_scope, {{"client_scan_id", "a"}, {"payload_hash", "h1"}, {"admission_uuid", "g1"}});
    QVERIFY(await(_store->applyManifestDelta(
        "e1", deltaPage({{"tickets", {ticketJson("h1", "Ada", {{"guest_ticket_uuid", "g1"}, {"admission_uuid", "adm-1"}})}}}),
        std::string("c1"))));
    QCOMPARE(columnText(*_scope, "SELECT admission_uuid AS id FROM scan_events"), std::string("adm-1"));
}

// Two host commits admitted the ticket under identifiers the page now joins:
// the earlier commit (same term, smaller device id) stays admitted, the other
// is kept as a conflict.
void TestManifestStorage::aPageMarksConflictingAdmissions()
{
    await(_store->saveManifest(manifestOf({ticket("h1", "Ada", {.guestTicketUuid = "g1"}), ticket("h2", "Ada")})));
    // The sequence does not decide here: scan "a" has sequence 1 and still loses to scan "b" with
    // sequence 7, because both are of term 1 and dev-a sorts before dev-b.
    insertScanWith(*_scope, {{"client_scan_id", "a"}, {"payload_hash", "h1"}, {"admission_uuid", "g1"},
                             {"commit_device_id", "dev-b"}, {"commit_leader_term", 1}, {"commit_sequence", 1}});
    insertScanWith(*_scope, {{"client_scan_id", "b"}, {"payload_hash", "h2"}, {"device_id", "dev-b"},
                             {"commit_device_id", "dev-a"}, {"commit_leader_term", 1}, {"commit_sequence", 7}});
    // Scan "a" is known by g1 and h1, scan "b" only by code h2. The page gives both codes the
    // admission adm-1, and h2 is removed and listed again in the same page, yet its scan must
    // still be found.
    QVERIFY(await(_store->applyManifestDelta(
        "e1",
        deltaPage({{"removed_payload_hashes", {"h2"}},
                   {"tickets", {ticketJson("h1", "Ada", {{"guest_ticket_uuid", "g1"}, {"admission_uuid", "adm-1"}}),
                                ticketJson("h2", "Ada", {{"guest_ticket_uuid", "g1"}, {"admission_uuid", "adm-1"}})}}}),
        std::string("c1"))));
    // Scan "a" becomes the conflict and names "b" as the scan it duplicates; "b" stays accepted
    // with no reference and an empty message.
    QCOMPARE(columnText(*_scope, "SELECT client_scan_id || ':' || status || ':' || COALESCE(duplicate_of_scan_id, '-') || "
                                 "':' || message AS id FROM scan_events ORDER BY client_scan_id"),
             std::string("a:syncConflict:b:Conflicting admission \u00b7 retained for review,b:accepted:-:"));
}

// The message decides how a relayed manifest is taken. A delta whose base matches is applied to
// the stored list; otherwise the complete manifest that came along is used if the stored one is
// older.
void TestManifestStorage::storesRelayedManifests_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("relayedRevision");
    QTest::addColumn<QString>("holders");
    QTest::addColumn<QString>("cursor");

    // Stored: revision 3, cursor c1, hash m1, one ticket "Ada".
    QTest::newRow("a full manifest") << R"({"event_uuid":"e1"})" << 4 << "Zed" << "c9";
    // An older full manifest loses to the stored one, as in a normal save.
    QTest::newRow("an older full manifest") << R"({"event_uuid":"e1","delta":false})" << 2 << "Ada" << "c1";
    QTest::newRow("a matching delta")
        << R"({"event_uuid":"e1","delta":true,"base_cursor":"c1","base_manifest_hash":"m1","cursor":"c2","tickets":[{"event_uuid":"e1","guest_ticket_uuid":"","qr_payload_hash":"h2","ticket_name":"T","ticket_holder_name":"Bob"}]})"
        << 3 << "Ada,Bob" << "c2";
    // The relayed revision equals the stored 3. A plain save would replace the list in that case,
    // but after a delta that does not fit, the stored manifest stays unless it is older.
    QTest::newRow("a delta on another hash, stored not older")
        << R"({"event_uuid":"e1","delta":true,"base_cursor":"c1","base_manifest_hash":"m0","cursor":"c2"})" << 3
        << "Ada" << "c1";
    // The base cursor differs and the relayed revision 4 is newer, so the complete relayed
    // manifest is stored and its cursor c9 is kept, not the c2 of the delta.
    QTest::newRow("a delta on another cursor, stored older")
        << R"({"event_uuid":"e1","delta":true,"base_cursor":"c0","cursor":"c2"})" << 4 << "Zed" << "c9";
}

void TestManifestStorage::storesRelayedManifests()
{
    QFETCH(QString, message);
    QFETCH(int, relayedRevision);
    QFETCH(QString, holders);
    QFETCH(QString, cursor);
    await(_store->saveManifest(manifestOf({ticket("h1", "Ada")})));
    // The relayed manifest has its own holder and cursor c9, so the stored result tells which way
    // was taken: "Ada,Bob" with c2 for an applied delta, "Zed" with c9 for the whole manifest,
    // "Ada" with c1 for neither.
    auto f = header(relayedRevision);
    f.cursor = "c9";
    const auto relayed = manifestOf({ticket("h9", "Zed")}, f);
    // For an applied delta the return value and the stored list differ: the call gives back the
    // relayed manifest with Zed, while the store now holds Ada and Bob.
    const auto result = await(_store->saveRelayedManifest(relayed, json::parse(message.toStdString())));
    const auto loaded = await(_store->loadManifest("e1"));
    QCOMPARE(holdersOf(*loaded), holders);
    QCOMPARE(loaded->cursor(), std::optional(cursor.toStdString()));
    // The result is the relayed manifest unless the stored one stays.
    QCOMPARE(holdersOf(result), holders == "Ada" ? QString("Ada") : QString("Zed"));
}

void TestManifestStorage::refusesARelayedManifestOfAnotherEvent()
{
    await(_store->saveManifest(manifestOf({ticket("h1", "Ada")})));
    const auto before = snapshot();
    try {
        // The manifest itself is of e1 and the base cursor fits; only the event named in the
        // message is wrong, and that alone has to refuse it.
        await(_store->saveRelayedManifest(manifestOf({}), {{"event_uuid", "e2"}, {"delta", true}, {"base_cursor", "c1"}}));
        QFAIL("a relayed delta of another event was accepted");
    } catch (const FormatError &error) {
        QCOMPARE(error.message(), std::string("Unexpected manifest response."));
    }
    QCOMPARE(snapshot(), before);
}

// Runs the tests with a core application and without a GUI. The generated meta-object code is
// included after it because the class with Q_OBJECT is declared in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestManifestStorage)
#include "tst_manifest_storage.moc"
