// The attendance counters as the scan engine reads them after every change.
// A store keeps its counts between reads and recounts only what changed;
// whatever was written in between, it must give what a store that counts
// everything afresh (its first read on a new connection) gives.

#include "data/local_database.h"

#include "core/offline_manifest.h"
#include "platform/memory_secure_storage.h"
#include "support/await.h"
#include "support/scan_store_fixtures.h"
#include "support/temp_app_dir.h"

#include <QDir>
#include <QTest>

using namespace kr;
using kr::test::await;

namespace {

// Tickets, scans and pages all carry this event, and the counts are read for it alone.
const std::string kEvent = "e1";

// A ticket for the list. Tickets that share an admission id count as one admission, and a ticket
// with no admission id counts by itself. checkedInBefore marks one that was already checked in
// when the list was made.
TicketSnapshot ticket(const std::string &hash, std::optional<std::string> admission,
                      std::optional<Timestamp> checkedInBefore = std::nullopt)
{
    return TicketSnapshot({.eventUuid = kEvent,
                           .qrPayloadHash = hash,
                           .ticketName = "General",
                           .ticketHolderName = "Holder " + hash,
                           .initialCheckInTime = checkedInBefore,
                           .admissionUuid = std::move(admission)});
}

// Hash and cursor follow from the revision: revision 1 gives m1 and c1. A change page that builds
// on this list must name that cursor as its starting point.
OfflineManifest list(std::vector<TicketSnapshot> tickets, int64_t revision)
{
    return OfflineManifest({.eventUuid = kEvent,
                            .eventName = "Gala",
                            .manifestHash = "m" + std::to_string(revision),
                            .generatedAt = Timestamp::local(2026, 3, 14, 12, 0, 0),
                            .tickets = std::move(tickets),
                            .cursor = "c" + std::to_string(revision),
                            .revision = revision});
}

// Starts from the shared fixture fields and sets those that the counts depend on. The default
// device-a stands for the station under test.
ScanResultCardModel scan(const std::string &id, const std::string &hash, std::optional<std::string> admission,
                         ScanStatus status, SyncStatus sync, std::string device = "device-a")
{
    auto f = kr::test::scanFields(id);
    f.eventUuid = kEvent;
    f.rawPayloadHash = hash;
    f.admissionUuid = std::move(admission);
    f.status = status;
    f.syncStatus = sync;
    f.deviceId = std::move(device);
    return ScanResultCardModel(f);
}

// A ticket as a change page of the list carries it.
Json listedTicket(const char *hash, const char *admission, Json extra = Json::object())
{
    Json t = {{"event_uuid", kEvent},
              {"guest_ticket_uuid", ""},
              {"qr_payload_hash", hash},
              {"ticket_name", "General"},
              {"ticket_holder_name", std::string("Holder ") + hash},
              {"admission_uuid", admission}};
    // Keys in extra are added or replace those above, so a row can bring a check-in time or an
    // issued ticket id; the empty default changes nothing.
    t.update(extra);
    return t;
}

// Puts the six figures into one text, so that a single failed comparison shows all of them, in the
// order total, checked, remaining, provisional, awaiting, attention.
QString figures(const AttendanceSummary &s)
{
    return QString("%1/%2/%3/%4/%5/%6")
        .arg(s.total())
        .arg(s.checked())
        .arg(s.remaining())
        .arg(s.provisional())
        .arg(s.awaiting())
        .arg(s.attention());
}

// A count of everything on a connection of its own, without the counters an
// earlier connection left in the file.
AttendanceSummary countAfresh(const std::function<std::string()> &directory, InMemorySecureStorage &storage)
{
    // Opens the same directory with the same secure storage and, below, the same account, so it
    // sees what the store under test has written.
    LocalDatabase other(directory, storage, false);
    await(other.activateAccountScope("user-1"));
    // The three tables have to be emptied before the summary is loaded. Otherwise the load could
    // start from counters left there, and the result would no longer be an independent count.
    const auto scope = await(other._scopeDatabase());
    for (const char *table : {"attendance_snapshot", "attendance_snapshot_keys", "attendance_snapshot_scans"})
        await(scope->execute(std::string("DELETE FROM ") + table));
    const auto summary = await(other.loadAttendanceSummary(kEvent));
    await(other.close());
    return summary;
}

// One change to the store: a scan saved, a card dismissed, or the backend's
// verdict on a scan.
struct Change {
    // The defaults describe an admission accepted on this station that still waits for the
    // backend, so a row names only what differs from that.
    enum Kind { save, dismiss, verdict } kind = save;
    std::string id{};
    std::string hash{};
    std::optional<std::string> admission{};
    ScanStatus status = ScanStatus::accepted;
    SyncStatus sync = SyncStatus::pendingBackend;
    std::string device = "device-a";
};
using Changes = std::vector<Change>;

// Applies the changes in order, waiting for each. A failed QCOMPARE inside returns from this
// function alone: the remaining changes are skipped and the calling test goes on.
void applyChanges(LocalDatabase &store, const Changes &changes)
{
    for (const auto &c : changes) {
        switch (c.kind) {
        case Change::save: {
            auto f = scan(c.id, c.hash, c.admission, c.status, c.sync, c.device).fields();
            // Another station's read reaches the store as the host's commit.
            if (c.device != "device-a") {
                f.authority = ScanAuthority::hostCommit;
                f.commitDeviceId = "host";
                f.commitLeaderTerm = 1;
                // The number in the id serves as the sequence, so s3 gets 3 and each scan in a row
                // has a sequence of its own. An id with no number after its first character would
                // make stoll throw.
                f.commitSequence = std::stoll(c.id.substr(1)); // ids are s1, s2, ...
            }
            await(store.saveScan(ScanResultCardModel(f)));
            break;
        }
        case Change::dismiss:
            // The result must be 1; a dismissal that reached no card would leave the row testing
            // nothing.
            QCOMPARE(await(store.dismissFeedback(c.id, c.device, Timestamp::local(2026, 3, 14, 19), kEvent)),
                     int64_t(1));
            break;
        case Change::verdict:
            // Durable and not retryable makes the verdict final, so the scan stops counting as
            // awaiting while its admission stays.
            await(store.applyServerOutcomes({Json{{"client_scan_id", c.id},
                                                  {"status", "accepted"},
                                                  {"disposition", "admission"},
                                                  {"durable", true},
                                                  {"retryable", false}}},
                                            kr::test::kScanSession));
            break;
        }
    }
}

} // namespace

// Lets a list of changes be a data column. It has to follow the definition of Change and stand
// outside the unnamed namespace.
Q_DECLARE_METATYPE(Changes)

class TestAttendanceCounts : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // One store stays open through the whole sequence, and after every write its counts are
    // compared with a full count. The steps build on each other, so their order matters.
    void keptCountsFollowEveryWrite()
    {
        kr::test::TempAppDir dir;
        InMemorySecureStorage storage;
        // The path is copied into the callback, which both the store under test and the counting
        // one use.
        const auto directory = [path = dir.path().toStdString()] { return path; };
        LocalDatabase store(directory, storage, false);
        await(store.activateAccountScope("user-1"));
        const auto countedAfresh = [&] { return countAfresh(directory, storage); };
        int step = 0;
        // Reads the kept counts first, then counts afresh through a second connection while the
        // store is still open. The summary is returned so that a step can also test exact figures.
        const auto check = [&](const char *what) {
            ++step;
            const auto kept = await(store.loadAttendanceSummary(kEvent));
            const auto afresh = countedAfresh();
            // Calls qFail directly because the QFAIL macro contains a bare return, which does not
            // fit a lambda that returns a summary. The run also goes on after a mismatch, and the
            // step number tells which write caused it.
            if (!(kept == afresh))
                QTest::qFail(qPrintable(QString("step %1 (%2): kept %3/%4/%5/%6/%7/%8, afresh %9/%10/%11/%12/%13/%14")
                                     .arg(step)
                                     .arg(what)
                                     .arg(kept.total())
                                     .arg(kept.checked())
                                     .arg(kept.remaining())
                                     .arg(kept.provisional())
                                     .arg(kept.awaiting())
                                     .arg(kept.attention())
                                     .arg(afresh.total())
                                     .arg(afresh.checked())
                                     .arg(afresh.remaining())
                                     .arg(afresh.provisional())
                                     .arg(afresh.awaiting())
                                     .arg(afresh.attention())),
                             __FILE__, __LINE__);
            return kept;
        };

        // Six tickets make five admissions: h3 and h4 share adm-34, and h6 counts without an
        // admission id. Only h2 was checked in before, which leaves four remaining.
        await(store.saveManifest(list({ticket("h1", "adm-1"), ticket("h2", "adm-2", Timestamp::local(2026, 3, 14, 11)),
                                       ticket("h3", "adm-34"), ticket("h4", "adm-34"), ticket("h5", "adm-5"),
                                       ticket("h6", std::nullopt)},
                                      1)));
        auto counts = check("the list");
        QCOMPARE(counts.total(), int64_t(5));
        QCOMPARE(counts.checked(), int64_t(1));
        QCOMPARE(counts.remaining(), int64_t(4));

        // With h2 already in, this makes two checked, and the pending sync state makes one
        // awaiting.
        await(store.saveScan(scan("s1", "h1", "adm-1", ScanStatus::accepted, SyncStatus::pendingBackend)));
        counts = check("an admission");
        QCOMPARE(counts.checked(), int64_t(2));
        QCOMPARE(counts.awaiting(), int64_t(1));

        // Admits one of the two tickets under adm-34 while the master has yet to confirm it.
        await(store.saveScan(scan("s2", "h3", "adm-34", ScanStatus::provisional, SyncStatus::pendingMaster)));
        QCOMPARE(check("a provisional admission").provisional(), int64_t(1));

        // A second admission of the first ticket elsewhere: one of them is
        // kept, the other becomes a conflict.
        auto second = scan("s3", "h1", "adm-1", ScanStatus::accepted, SyncStatus::pendingBackend, "device-b");
        // Rebuilt as the host's commit, since that is how a read from device-b reaches this store.
        await(store.saveScan(ScanResultCardModel([&] {
            auto f = second.fields();
            f.authority = ScanAuthority::hostCommit;
            f.commitDeviceId = "host";
            f.commitLeaderTerm = 1;
            f.commitSequence = 1;
            return f;
        }())));
        check("a conflicting admission");

        // The hash is not on the list and there is no admission id, so the scan has no ticket to
        // count for.
        await(store.saveScan(scan("s4", "hx", std::nullopt, ScanStatus::unknownTicket, SyncStatus::localOnly)));
        check("an unknown code");

        // The verdict goes to s1, one of the two scans that claim adm-1, so it settles a ticket
        // that already has a conflict.
        await(store.applyServerOutcomes({Json{{"client_scan_id", "s1"},
                                              {"status", "accepted"},
                                              {"disposition", "admission"},
                                              {"durable", true},
                                              {"retryable", false}}},
                                        kr::test::kScanSession));
        check("a backend verdict");

        // A guest capture that needs the operator.
        await(store.saveScan(scan("s5", "h5", "adm-5", ScanStatus::accepted, SyncStatus::localOnly),
                             std::nullopt, {.masterSeq = 7, .commitPayload = {}}));
        auto scope = await(store._scopeDatabase());
        kr::test::attachCraftedCapture(scope, "s5", kr::test::craftedCaptureRecord());
        check("a guest capture");
        // The state is changed by plain SQL and not by a method of the store, and the kept counts
        // must follow it all the same.
        await(scope->execute("UPDATE guest_captures SET state = 'needs_confirmation' WHERE client_scan_id = 's5'"));
        // Only a lower bound is tested here; check itself compares the exact figure with the fresh
        // count.
        QCOMPARE(check("a capture that needs confirmation").attention() >= 1, true);

        // A page that drops one ticket and brings one under a known identity.
        QVERIFY(await(store.applyManifestDelta(
            kEvent,
            Json{{"event_uuid", kEvent},
                 {"mode", "delta"},
                 {"cursor", "c2"},
                 {"revision", 2},
                 {"removed_payload_hashes", {"h6"}},
                 {"tickets", Json::array({listedTicket("h7", "adm-7")})}},
            std::string("c1"))));
        // The page began at c1, the cursor of the first list, and moved the list to c2. The pages
        // below go on from there.
        check("a delta page");

        // Scans without an admission id take theirs from the list: by payload
        // hash, else by issued ticket id.
        await(store.saveScan(scan("s6", "h7", std::nullopt, ScanStatus::accepted, SyncStatus::pendingBackend)));
        // The hash hz is on no list, so only the issued ticket id can tie this scan to a ticket,
        // and no ticket carries iss-10 until a later page brings h10.
        await(store.saveScan(ScanResultCardModel([] {
            auto f = scan("s7", "hz", std::nullopt, ScanStatus::provisional, SyncStatus::pendingMaster).fields();
            f.issuedTicketUuid = "iss-10";
            return f;
        }())));
        check("scans keyed by the list");
        // Builds and applies one page that starts at the cursor given. The new cursor follows from
        // the revision, so after revision 3 the next call has to start at c3.
        const auto page = [&](const char *after, int64_t revision, Json changes) {
            Json delta = {{"event_uuid", kEvent},
                          {"mode", "delta"},
                          {"cursor", "c" + std::to_string(revision)},
                          {"revision", revision}};
            // Adds the part that differs between pages: tickets brought, tickets removed, or both.
            delta.update(changes);
            return await(store.applyManifestDelta(kEvent, delta, std::string(after)));
        };
        // The scanned ticket under a new admission id, one checked in before,
        // and one that the scan of issued ticket iss-10 now belongs to.
        QVERIFY(page("c2", 3,
                     {{"tickets",
                       {listedTicket("h7", "adm-8"),
                        listedTicket("h9", "adm-9", {{"check_in_time", "2026-03-14T11:00:00.000"}}),
                        listedTicket("h10", "adm-10", {{"issued_ticket_uuid", "iss-10"}})}}}));
        // h7 moves from adm-7 to adm-8 after it was scanned, so a count kept under the old
        // admission id has to move with it.
        check("a page that re-keys scanned tickets");
        // One ticket goes by its payload hash and one by its issued ticket id. Scans s6 and s7
        // stay behind without a listed ticket.
        QVERIFY(page("c3", 4, {{"removed_payload_hashes", {"h7"}}, {"removed_issued_ticket_uuids", {"iss-10"}}}));
        check("a page that drops scanned tickets");

        // A whole list replaces the one before it instead of adding to it, so only adm-1 and
        // adm-34 are left, whatever scans exist for the others.
        await(store.saveManifest(list({ticket("h1", "adm-1"), ticket("h3", "adm-34")}, 5)));
        counts = check("a smaller list");
        QCOMPARE(counts.total(), int64_t(2));

        await(store.close());
    }

    // The counters a store left in the file when it closed are where the
    // next open starts; what changed before and after the reopen is counted
    // as a full count counts it.
    void countsAfterAReopen_data()
    {
        // The changes in the first column are counted before the store closes, those in the second
        // come after the reopen. The two figures are the end result over both, on top of one
        // ticket checked in before.
        QTest::addColumn<Changes>("before");
        QTest::addColumn<Changes>("after");
        QTest::addColumn<int64_t>("checked");
        QTest::addColumn<int64_t>("awaiting");
        using C = Change;
        // Takes the defaults of Change, so each one adds an admission that is checked and
        // awaiting.
        const auto admitted = [](std::string id, std::string hash, std::string admission) {
            return C{.id = std::move(id), .hash = std::move(hash), .admission = std::move(admission)};
        };
        // Has no admission id and nothing to send, so it must move neither figure.
        const auto refused = [](std::string id, std::string hash, ScanStatus status) {
            return C{.id = std::move(id), .hash = std::move(hash), .status = status, .sync = SyncStatus::localOnly};
        };
        // Names an admission that is already taken; it must not be counted a second time.
        const auto repeat = [](std::string id, std::string hash, std::string admission, ScanStatus status) {
            return C{.id = std::move(id), .hash = std::move(hash), .admission = std::move(admission), .status = status,
                     .sync = SyncStatus::localOnly};
        };
        // The one checked ticket is h2, which the list itself brings as checked in.
        QTest::newRow("nothing read") << Changes{} << Changes{} << int64_t(1) << int64_t(0);
        // One admission falls on each side of the reopen: h2, adm-1 and adm-5 are checked, and the
        // two scans are awaiting.
        QTest::newRow("admitted") << Changes{admitted("s1", "h1", "adm-1")} << Changes{admitted("s2", "h5", "adm-5")}
                                  << int64_t(3) << int64_t(2);
        // s3 reads h1, which is on the list, but as the wrong event, so it does not check that
        // ticket in.
        QTest::newRow("refused") << Changes{refused("s1", "hx", ScanStatus::unknownTicket)}
                                 << Changes{refused("s2", "hy", ScanStatus::invalidTicket),
                                            refused("s3", "h1", ScanStatus::wrongEvent)}
                                 << int64_t(1) << int64_t(0);
        QTest::newRow("repeats") << Changes{admitted("s1", "h1", "adm-1")}
                                 << Changes{repeat("s2", "h1", "adm-1", ScanStatus::alreadyCheckedIn),
                                            repeat("s3", "h1", "adm-1", ScanStatus::duplicateOfflineScan)}
                                 << int64_t(2) << int64_t(1);
        // h8 stands for three places yet counts as one admission. The scan of h4 repeats adm-34,
        // which h3 has taken, so h2, adm-8 and adm-34 make three.
        QTest::newRow("tickets of several places")
            << Changes{admitted("s1", "h8", "adm-8")}
            << Changes{repeat("s2", "h8", "adm-8", ScanStatus::alreadyCheckedIn), admitted("s3", "h3", "adm-34"),
                       repeat("s4", "h4", "adm-34", ScanStatus::alreadyCheckedIn)}
            << int64_t(3) << int64_t(2);
        // Admissions from device-b and device-c count like those of this station, in both figures.
        QTest::newRow("other stations' scans")
            << Changes{admitted("s1", "h1", "adm-1"), C{.id = "s2", .hash = "h5", .admission = "adm-5",
                                                        .device = "device-b"}}
            << Changes{C{.id = "s3", .hash = "h8", .admission = "adm-8", .device = "device-c"}} << int64_t(4)
            << int64_t(3);
        // Dismissing takes away the card and not the admission: both figures are the same as
        // without it.
        QTest::newRow("dismissed cards")
            << Changes{admitted("s1", "h1", "adm-1"), admitted("s2", "h5", "adm-5")}
            << Changes{C{.kind = C::dismiss, .id = "s1"}, C{.kind = C::dismiss, .id = "s2"}} << int64_t(3)
            << int64_t(2);
        // The verdict settles s1, so only the provisional s2 is still awaiting; checked stays at
        // three.
        QTest::newRow("a verdict after the reopen")
            << Changes{admitted("s1", "h1", "adm-1"), C{.id = "s2", .hash = "h3", .admission = "adm-34",
                                                        .status = ScanStatus::provisional,
                                                        .sync = SyncStatus::pendingMaster}}
            << Changes{C{.kind = C::verdict, .id = "s1"}} << int64_t(3) << int64_t(1);
    }

    void countsAfterAReopen()
    {
        QFETCH(Changes, before);
        QFETCH(Changes, after);
        QFETCH(int64_t, checked);
        QFETCH(int64_t, awaiting);
        kr::test::TempAppDir dir;
        InMemorySecureStorage storage;
        const auto directory = [path = dir.path().toStdString()] { return path; };
        {
            LocalDatabase store(directory, storage, false);
            await(store.activateAccountScope("user-1"));
            // Takes the fields of a plain ticket and raises the quantity, which must not raise the
            // total.
            TicketSnapshot::Fields several = ticket("h8", "adm-8").fields();
            several.quantity = 3;
            await(store.saveManifest(list({ticket("h1", "adm-1"), ticket("h2", "adm-2", Timestamp::local(2026, 3, 14, 11)),
                                           ticket("h3", "adm-34"), ticket("h4", "adm-34"), ticket("h5", "adm-5"),
                                           ticket("h6", std::nullopt), TicketSnapshot(several)},
                                          1)));
            applyChanges(store, before);
            // The load makes the store count, which gives it counters to leave behind when it
            // closes.
            await(store.loadAttendanceSummary(kEvent));
            await(store.close());
        }
        LocalDatabase store(directory, storage, false);
        await(store.activateAccountScope("user-1"));
        const auto scope = await(store._scopeDatabase());
        // Looked up before anything is changed or counted again, so the row can only come from the
        // earlier store.
        const auto left = await(scope->queryFirst("SELECT watermark FROM attendance_snapshot WHERE event_uuid = ?",
                                                  {kEvent}));
        // Without this check the test could pass by a full count after the reopen and never try
        // the kept counters.
        QVERIFY2(left.has_value(), "the closed store left its counters in the file");
        applyChanges(store, after);
        const auto reopened = await(store.loadAttendanceSummary(kEvent));
        await(store.close());
        // The fresh count runs once the store is closed, on the files in their final state.
        const auto afresh = countAfresh(directory, storage);
        QCOMPARE(figures(reopened), figures(afresh));
        // The six are adm-1, adm-2, adm-34, adm-5, adm-8 and the ticket h6 without an admission
        // id.
        QCOMPARE(reopened.total(), int64_t(6));
        QCOMPARE(reopened.checked(), checked);
        // Checked and remaining have to add up to the total in every row.
        QCOMPARE(reopened.remaining(), 6 - checked);
        QCOMPARE(reopened.awaiting(), awaiting);
    }

    // The feed keeps what is not counted yet: after a count only its newest
    // row stays. A crash after such a count (the files as they stood, the
    // counters the last close left gone with what they would need) still
    // counts what a full count counts.
    void theFeedKeepsOnlyWhatIsNotCounted()
    {
        kr::test::TempAppDir dir;
        // Takes a copy of the files later on, so the state after a crash can be opened apart from
        // the original, which closes normally.
        kr::test::TempAppDir crashed;
        InMemorySecureStorage storage;
        const auto directory = [path = dir.path().toStdString()] { return path; };
        const auto crashedDirectory = [path = crashed.path().toStdString()] { return path; };
        {
            LocalDatabase store(directory, storage, false);
            await(store.activateAccountScope("user-1"));
            await(store.saveManifest(list({ticket("h1", "adm-1"), ticket("h2", "adm-2"), ticket("h3", "adm-3"),
                                           ticket("h4", std::nullopt)},
                                          1)));
            applyChanges(store, {Change{.id = "s1", .hash = "h1", .admission = "adm-1"}});
            await(store.loadAttendanceSummary(kEvent));
            await(store.close());
        }
        LocalDatabase store(directory, storage, false);
        await(store.activateAccountScope("user-1"));
        const auto scope = await(store._scopeDatabase());
        // Counts the rows of the change feed that wait in the file, including the newest one that
        // is kept.
        const auto feed = [&] { return kr::test::rowCount(scope, "attendance_changes"); };
        // The earlier store counted and then closed, so one feed row and its counters are what the
        // reopen finds.
        QCOMPARE(feed(), int64_t(1));
        QCOMPARE(kr::test::rowCount(scope, "attendance_snapshot"), int64_t(1));

        // An admission and an unknown code add one feed row each, although only the admission
        // changes the checked figure: 1 plus 2 gives 3.
        applyChanges(store, {Change{.id = "s2", .hash = "h2", .admission = "adm-2"},
                             Change{.id = "s3", .hash = "hx", .status = ScanStatus::unknownTicket,
                                    .sync = SyncStatus::localOnly}});
        QCOMPARE(feed(), int64_t(3));
        QCOMPARE(await(store.loadAttendanceSummary(kEvent)).checked(), int64_t(2));
        // The count has taken in all three rows, and the feed shrinks to its newest one.
        QCOMPARE(feed(), int64_t(1));
        // The counters in the file go together with the feed rows just removed. Had they stayed, a
        // later open would start from them and miss the changes those rows held.
        QCOMPARE(kr::test::rowCount(scope, "attendance_snapshot"), int64_t(0));

        // Tickets re-keyed and a verdict, counted from the feed alone.
        QVERIFY(await(store.applyManifestDelta(
            kEvent,
            Json{{"event_uuid", kEvent},
                 {"mode", "delta"},
                 {"cursor", "c2"},
                 {"revision", 2},
                 {"tickets",
                  Json::array({listedTicket("h2", "adm-22", {{"check_in_time", "2026-03-14T11:00:00.000"}})})}},
            std::string("c1"))));
        // The verdict concerns a scan from before the reopen and the new scan a ticket not read so
        // far, so both old and new scans have to come out of the feed.
        applyChanges(store, {Change{.kind = Change::verdict, .id = "s1"},
                             Change{.id = "s4", .hash = "h3", .admission = "adm-3"}});
        // The page, the verdict and the scan each add to the one row that was kept. Only a lower
        // bound is tested, so a write may add more than one row.
        QCOMPARE_GT(feed(), int64_t(3));
        // These figures serve as the reference for both comparisons at the end.
        const auto counted = await(store.loadAttendanceSummary(kEvent));
        QCOMPARE(feed(), int64_t(1));

        // The files as a crash would leave them, taken while the store is open.
        for (const QString &name : QDir(dir.path()).entryList(QDir::Files))
            if (!name.endsWith(".lock"))
                QVERIFY(QFile::copy(dir.path() + "/" + name, crashed.path() + "/" + name));
        // Comes after the copy, because closing leaves counters in the file and a crash would not
        // have done so.
        await(store.close());
        QCOMPARE(figures(counted), figures(countAfresh(directory, storage)));
        // Uses the same secure storage as the store whose files were copied, with only the
        // directory changed.
        LocalDatabase afterCrash(crashedDirectory, storage, false);
        await(afterCrash.activateAccountScope("user-1"));
        // Here countAfresh is not used and no table is emptied beforehand: the store itself has to
        // find that it has no counters to start from and count everything.
        QCOMPARE(figures(await(afterCrash.loadAttendanceSummary(kEvent))), figures(counted));
        await(afterCrash.close());
    }
};

QTEST_GUILESS_MAIN(TestAttendanceCounts)
#include "tst_attendance_counts.moc"
