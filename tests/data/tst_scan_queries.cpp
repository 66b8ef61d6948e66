/*
 * Runs the scan, attendance, feedback, commit log, replication and receipt queries of
 * LocalDatabase against a real database in a temporary directory. The store and its account scope
 * are opened once; before each case the tables are emptied, so cases share the connection but no
 * rows. Most cases write rows straight through that connection, or record commits in a transaction
 * on it, then call the store and compare ids joined by commas, which checks order as well as
 * membership. Data tables describe rows and arguments as JSON text, with small helpers turning it
 * into store calls. A fake clock supplies the store's time, so stored times can be compared
 * exactly.
 */
#include "data/local_database.h"
#include "platform/memory_secure_storage.h"
#include "support/fake_clock.h"
#include "support/await.h"
#include "support/store_rows.h"
#include "support/temp_app_dir.h"

#include <QtTest>

using namespace kr;
using kr::test::await;
using kr::test::columnText;
using kr::test::insertRow;
using kr::test::insertScanWith;
using kr::test::scanRowWith;
using kr::test::ticketRowWith;

namespace {

// The proof holds the commit's own id, so payloads stay distinguishable when compared whole. The
// session is fixed to s1; cases that need another session overwrite that key before recording.
Json signedCommit(const std::string &id, const std::string &device, int64_t term, int64_t sequence)
{
    return {{"client_scan_id", id},       {"session_uuid", "s1"},       {"commit_device_id", device},
            {"commit_leader_term", term}, {"commit_sequence", sequence}, {"host_commit_proof", {{"sig", id}}}};
}

// Keeps the order of the input, so a comparison with "a,b" fails on "b,a" too. No payloads give an
// empty text, which is how the tables write "nothing expected".
QString idsOf(const std::vector<Json> &payloads)
{
    QStringList ids;
    for (const auto &payload : payloads)
        ids << QString::fromStdString(payload.at("client_scan_id").get<std::string>());
    return ids.join(QLatin1Char(','));
}

// Unwraps the logged payloads and hands them to the overload above, so both kinds of result are
// compared in the same form.
QString idsOf(const std::vector<LoggedCommit> &commits)
{
    std::vector<Json> payloads;
    for (const auto &commit : commits)
        payloads.push_back(commit.payload.value());
    return idsOf(payloads);
}

// Stream keys in the tables are written with ' for the quotes inside them.
Json streamsOf(QString text)
{
    // The quote becomes a backslash and a double quote, because the stream key is itself JSON
    // inside a JSON string. For example {"['dev-a',1]":4} parses to an object whose key is the
    // text ["dev-a",1]. The text is taken by value since replace() changes it in place.
    return json::parse(text.replace(QLatin1Char('\''), QLatin1String("\\\"")).toStdString());
}

} // namespace

// Qt Test calls the private slots by name: a slot ending in _data fills the table for the slot of
// the same name, and the three lifecycle slots are recognised by their exact names. Renaming one
// of a pair separates a case from its rows. The private members below are the fixture shared by
// the cases.
class TestScanQueries : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void everyOperationNeedsAScope();
    void loadsOneScanAsACard();
    void findsTheWinningAdmission_data();
    void findsTheWinningAdmission();
    void listsUncommittedScansInCommitOrder();
    void recentScansAreTheLatestTwenty();
    void attendanceCountsEachTicketOnce();
    void attendanceOfAnEmptyEvent();
    void dismissesOneCardOfThisDevice();
    void dismissesAllCards_data();
    void dismissesAllCards();
    void dismissingAllKeepsAnyNumberOfCards();
    void readsTheCommitLogInLogOrder();
    void commitPayloadsMustBeObjects();
    void readsTheCommitsOfRequestedRanges_data();
    void readsTheCommitsOfRequestedRanges();
    void offersOnlyUncoveredSignedCommits_data();
    void offersOnlyUncoveredSignedCommits();
    void coverageOfManyRangesIsHonoured();
    void recordsReplicationAcknowledgements();
    void receiptFeedListsEachScanAtItsLatestChange();

private:
    std::unique_ptr<LocalDatabase> makeStore();
    // Passing false for withProof logs the commit without its proof. Such a commit is still read
    // by range, but is not offered as an uncovered one.
    void recordCommit(Json payload, bool withProof = true);
    void recordRangesLog();

    kr::test::TempAppDir _dir;
    InMemorySecureStorage _storage;
    // The last argument is in microseconds, so this is 21:15:30.125 local time. The
    // acknowledgement case expects exactly that text in the database.
    kr::test::FakeClock _clock{Timestamp::local(2026, 3, 14, 21, 15, 30, 125000)};
    // Declared after the directory, storage and clock it is built with, so that it is destroyed
    // before them.
    std::unique_ptr<LocalDatabase> _store;
    // The connection of the active account scope, taken from the store. Cases use it to write rows
    // the store did not create and to look at columns the store does not return.
    SqliteConnectionPtr _scope;
};

std::unique_ptr<LocalDatabase> TestScanQueries::makeStore()
{
    // The lambda captures a copy of the path text, so it does not refer back to this object when
    // the store asks for the location.
    return std::make_unique<LocalDatabase>([path = _dir.path().toStdString()] { return path; }, _storage, false, _clock);
}

// The payload is a copy, so dropping the proof leaves the caller's object as it was.
// _recordCommitment works on a transaction that its caller opens, which is why the call is wrapped
// in one here.
void TestScanQueries::recordCommit(Json payload, bool withProof)
{
    if (!withProof)
        payload.erase("host_commit_proof");
    await(_scope->transaction([payload](SqlTransaction tx) { return LocalDatabase::_recordCommitment(tx, payload); }));
}

// dev-a term 1 sequences 1..5 (3 unsigned), dev-b term 1 sequence 1, dev-a term 2 sequence 1.
void TestScanQueries::recordRangesLog()
{
    // Gives the ids a1 to a5, b1 and a2.1, where a2.1 is the first commit of term 2 and not a
    // variant of a2. They are recorded in log order already: by term, then device, then sequence.
    for (int sequence = 1; sequence <= 5; ++sequence)
        recordCommit(signedCommit("a" + std::to_string(sequence), "dev-a", 1, sequence), sequence != 3);
    recordCommit(signedCommit("b1", "dev-b", 1, 1));
    recordCommit(signedCommit("a2.1", "dev-a", 2, 1));
}

void TestScanQueries::initTestCase()
{
    // The order matters: the scope has to be active before its database can be asked for, as store
    // operations without a scope fail.
    _store = makeStore();
    await(_store->activateAccountScope("user-1"));
    _scope = await(_store->_scopeDatabase());
}

// Qt Test runs this before each case and, for cases with a table, before each row, so rows of a
// table cannot influence one another.
void TestScanQueries::init()
{
    // Emptying sqlite_sequence restarts the AUTOINCREMENT counters. The receipt case compares
    // literal change ids counted from 1, and would depend on the cases run before it otherwise.
    for (const char *table : {"scan_events", "manifest_tickets", "manifest_meta", "guest_captures",
                              "session_commit_log", "replication_ack", "session_roster", "receipt_changes",
                              "sqlite_sequence"})
        await(_scope->execute(std::string("DELETE FROM ") + table));
    // The rows the cases write go around the store, which counts attendance
    // afresh only when it is told that a ticket list changed.
    for (const char *event : {"e1", "e2"}) {
        // The helper only returns a statement with its parameters, so it has to be executed here.
        // The events listed are the ones the cases give tickets and scans to; a case that adds
        // tickets for a further event needs its id here as well.
        auto note = LocalDatabase::_noteTicketListChanged(event);
        await(_scope->execute(note.sql, note.params));
    }
}

void TestScanQueries::cleanupTestCase()
{
    await(_store->close());
}

// Uses a second store in its own directory on which no scope is activated, so the shared store
// keeps its scope for the cases that follow.
void TestScanQueries::everyOperationNeedsAScope()
{
    kr::test::TempAppDir other;
    LocalDatabase store([path = other.path().toStdString()] { return path; }, _storage, false, _clock);
    // The task is created by the caller, outside the try block, so the error has to come out while
    // the task is awaited. A task that completes gives false, and an exception of another type is
    // passed on and fails the case.
    const auto fails = [](auto task) {
        try {
            await(std::move(task));
        } catch (const StateError &error) {
            // The text is compared too, because StateError also reports other conditions, such as
            // feedback that has not been saved yet.
            return error.message() == "An account or peer storage scope is required.";
        }
        return false;
    };
    QVERIFY(fails(store.loadScan("a")));
    QVERIFY(fails(store.loadAttendanceSummary("e1")));
    QVERIFY(fails(store.dismissAllFeedback("dev-a", Timestamp(), "e1", {}, {}, Timestamp())));
    QVERIFY(fails(store.loadUncoveredCommits("s1", Json::object(), 10)));
    QVERIFY(fails(store.recordReplicationAck({{"a", "dev-b", 1}}, "s1")));
    QVERIFY(fails(store.loadLatestReceiptChangeId("e1")));
    await(store.close());
}

// An unknown id gives an empty result and no error. The row helper fills in the columns that are
// not listed, here and in the cases below.
void TestScanQueries::loadsOneScanAsACard()
{
    insertScanWith(*_scope, {{"client_scan_id", "a"}, {"ticket_holder_name", "Ada"}, {"master_seq", 3}});
    QVERIFY(!await(_store->loadScan("b")));
    const auto card = await(_store->loadScan("a"));
    QVERIFY(card);
    QCOMPARE(card->clientScanId(), std::string("a"));
    QCOMPARE(card->ticketHolderName(), std::optional<std::string>("Ada"));
    QCOMPARE(card->authority(), ScanAuthority::hostCommit);
}

void TestScanQueries::findsTheWinningAdmission_data()
{
    QTest::addColumn<QString>("rows"); // JSON list of row changes
    QTest::addColumn<QString>("lookup"); // {admission, guest, issued, hash}
    // The id of the scan that should win, or an empty text when none should be found.
    QTest::addColumn<QString>("found");

    const QString byHash = R"([{"client_scan_id":"a","payload_hash":"h1","admission_uuid":"adm-1"}])";
    // An admission id of one space and an empty guest id are treated as not given, so the lookup
    // still succeeds through hash h1.
    QTest::newRow("blank identifiers match by hash") << byHash << R"({"admission":" ","guest":"","hash":"h1"})" << "a";
    QTest::newRow("no match") << byHash << R"({"admission":"adm-2","hash":"h2"})" << "";
    // The hash differs on purpose here and in the next row: only the identifier can produce the
    // match, so a hit by hash cannot hide a failure.
    QTest::newRow("identifiers are trimmed") << byHash << R"({"admission":"  adm-1 ","hash":"h2"})" << "a";
    // The value is passed as a guest ticket id but stored as an issued ticket id. A lookup that
    // compared each identifier only with its own column would miss it.
    QTest::newRow("an alias matches any identifier column")
        << R"([{"client_scan_id":"a","payload_hash":"h1","issued_ticket_uuid":"iss-1"}])"
        << R"({"guest":"iss-1","hash":"h2"})" << "a";
    QTest::newRow("another event is not looked at")
        << R"([{"client_scan_id":"a","payload_hash":"h1","event_uuid":"e2"}])" << R"({"hash":"h1"})" << "";
    QTest::newRow("refused scans are no admission")
        << R"([{"client_scan_id":"a","payload_hash":"h1","status":"wrongEvent"}])" << R"({"hash":"h1"})" << "";
    QTest::newRow("a retained conflict is not found")
        << R"([{"client_scan_id":"a","payload_hash":"h1","status":"syncConflict","decision_status":"accepted"}])"
        << R"({"hash":"h1"})" << "";
    // Has the same status as the row above but the opposite result: a conflict counts as an
    // admission when the server receipt says the ticket was already checked in.
    QTest::newRow("a server-confirmed earlier check-in is found")
        << R"([{"client_scan_id":"a","payload_hash":"h1","status":"syncConflict","decision_status":"alreadyCheckedIn","authority":"serverReceipt"}])"
        << R"({"hash":"h1"})" << "a";
    // Authority is ranked before the commit position: b wins with term 9 against term 1. The rows
    // that follow settle ties one level further down each time.
    QTest::newRow("server receipt before host commit")
        << R"([{"client_scan_id":"a","payload_hash":"h1","commit_leader_term":1},
              {"client_scan_id":"b","payload_hash":"h1","authority":"serverReceipt","commit_leader_term":9}])"
        << R"({"hash":"h1"})" << "b";
    QTest::newRow("host commit before provisional")
        << R"([{"client_scan_id":"a","payload_hash":"h1","authority":"provisional","status":"provisional"},
              {"client_scan_id":"b","payload_hash":"h1","commit_leader_term":9}])"
        << R"({"hash":"h1"})" << "b";
    // The losing row has the smaller device id and sequence, so b can win only if the term is
    // compared first. The next row does the same for device id over sequence.
    QTest::newRow("lower leader term first")
        << R"([{"client_scan_id":"a","payload_hash":"h1","commit_leader_term":3,"commit_device_id":"a","commit_sequence":1},
              {"client_scan_id":"b","payload_hash":"h1","commit_leader_term":2,"commit_device_id":"z","commit_sequence":9}])"
        << R"({"hash":"h1"})" << "b";
    QTest::newRow("then smaller device id")
        << R"([{"client_scan_id":"a","payload_hash":"h1","commit_leader_term":2,"commit_device_id":"dev-b","commit_sequence":1},
              {"client_scan_id":"b","payload_hash":"h1","commit_leader_term":2,"commit_device_id":"dev-a","commit_sequence":9}])"
        << R"({"hash":"h1"})" << "b";
    // The sequences 10 and 9 also show that the comparison is numeric. Compared as text, "10"
    // sorts before "9" and a would win.
    QTest::newRow("then smaller sequence")
        << R"([{"client_scan_id":"a","payload_hash":"h1","commit_leader_term":2,"commit_device_id":"dev-a","commit_sequence":10},
              {"client_scan_id":"b","payload_hash":"h1","commit_leader_term":2,"commit_device_id":"dev-a","commit_sequence":9}])"
        << R"({"hash":"h1"})" << "b";
}

void TestScanQueries::findsTheWinningAdmission()
{
    QFETCH(QString, rows);
    QFETCH(QString, lookup);
    QFETCH(QString, found);
    for (const auto &row : json::parse(rows.toStdString()))
        insertScanWith(*_scope, row);
    const auto l = json::parse(lookup.toStdString());
    // A key missing from the lookup becomes an absent identifier, while a blank one is passed on
    // as it stands. The table needs that difference to test blanks. The hash is read with at(), so
    // each row has to give one.
    const auto text = [&](const char *key) {
        return l.contains(key) ? std::optional(l.at(key).get<std::string>()) : std::nullopt;
    };
    const auto card = await(_store->findExistingAdmission({.eventUuid = "e1",
                                                           .payloadHash = l.at("hash").get<std::string>(),
                                                           .admissionUuid = text("admission"),
                                                           .guestTicketUuid = text("guest"),
                                                           .issuedTicketUuid = text("issued")}));
    // No card becomes a null QString, which compares equal to the empty text in the table.
    QCOMPARE(card ? QString::fromStdString(card->clientScanId()) : QString(), found);
}

// Rows go in as c, b, a, d, e, so insertion order cannot pass for the expected one. Scans a and b
// share a capture time and a was resolved two seconds earlier; c was captured one second later.
// Scan d was captured first of these, but has a master sequence and therefore counts as committed.
void TestScanQueries::listsUncommittedScansInCommitOrder()
{
    insertScanWith(*_scope, {{"client_scan_id", "c"}, {"captured_at", "2026-03-14T18:00:02.000"}});
    insertScanWith(*_scope, {{"client_scan_id", "b"}, {"captured_at", "2026-03-14T18:00:01.000"},
                         {"resolved_at", "2026-03-14T18:00:05.000"}, {"device_id", "dev-b"}});
    insertScanWith(*_scope, {{"client_scan_id", "a"}, {"captured_at", "2026-03-14T18:00:01.000"},
                         {"resolved_at", "2026-03-14T18:00:03.000"}});
    insertScanWith(*_scope, {{"client_scan_id", "d"}, {"captured_at", "2026-03-14T18:00:00.000"}, {"master_seq", 7}});
    insertScanWith(*_scope, {{"client_scan_id", "e"}, {"session_uuid", "s2"}, {"master_seq", 4}});

    const auto ids = [](const SqlRows &rows) {
        QStringList list;
        for (const auto &row : rows)
            list << QString::fromStdString(row.at("client_scan_id").get<std::string>());
        return list.join(QLatin1Char(','));
    };
    QCOMPARE(ids(await(_store->loadUncommittedScans("s1"))), QString("a,b,c"));
    // Scan b drops out because it belongs to dev-b; the rows that name no device belong to dev-a.
    QCOMPARE(ids(await(_store->loadUncommittedDeviceScans("dev-a", "s1"))), QString("a,c"));
    // The maximum is taken per session, and a session without scans gives 0 instead of an error.
    QCOMPARE(await(_store->loadMaxMasterSeq("s1")), int64_t(7));
    QCOMPARE(await(_store->loadMaxMasterSeq("s2")), int64_t(4));
    QCOMPARE(await(_store->loadMaxMasterSeq("s3")), int64_t(0));
}

// Another door's scans replayed here out of order take the times they carry;
// this station's reads take the instants noted for them, whatever their
// clock said.
void TestScanQueries::recentScansAreTheLatestTwenty()
{
    // Saves through the store and not by a plain insert, because the instants noted with
    // noteReadInstant take effect when the store saves the scan. The payload hash is derived from
    // the id, so no two scans look like the same ticket.
    const auto save = [&](const std::string &id, const std::string &device, const Timestamp &resolvedAt,
                          const std::string &event = "e1") {
        await(_store->saveScan(ScanResultCardModel::fromSql(scanRowWith({{"client_scan_id", id},
                                                                         {"device_id", device},
                                                                         {"event_uuid", event},
                                                                         {"payload_hash", "hash-" + id},
                                                                         {"authority", "provisional"},
                                                                         {"record_kind", "observation"},
                                                                         {"sync_status", "pendingMaster"},
                                                                         {"resolved_at", resolvedAt.toIso8601()}}))));
    };
    const Timestamp start = Timestamp::local(2026, 3, 14, 18, 0, 0);
    // Since 7 and 25 have no common factor, (i * 7) % 25 runs through 0 to 24 once each in mixed
    // order: 0, 7, 14, 21, 3 and so on. The twenty latest are then the offsets 24 down to 5, as
    // checked below.
    for (int i = 0; i < 25; ++i)
        save("scan-" + std::to_string(i), "dev-b", start.addSeconds((i * 7) % 25));
    // An hour later than the rest, so it would come first if the event were not filtered.
    save("other", "dev-b", start.addSeconds(3600), "e2");
    auto cards = await(_store->loadRecentScans("e1"));
    QCOMPARE(cards.size(), size_t(20));
    QCOMPARE(cards.front().latestSeenAt(), start.addSeconds(24));
    QCOMPARE(cards.back().latestSeenAt(), start.addSeconds(5));

    // Two reads here after the clock went back an hour, noted after the
    // replayed ones: they come first, in the order they were read.
    for (const auto &[id, noted] : {std::pair{"own-1", start.addSeconds(30)}, std::pair{"own-2", start.addSeconds(31)}}) {
        // The instant has to be noted before the scan is saved. The scan carries a resolved time
        // an hour before start, and only the noted instant, 30 or 31 seconds after start, puts it
        // ahead of the replayed scans.
        _store->noteReadInstant(id, noted);
        save(id, "dev-a", start.addSeconds(-3600));
    }
    cards = await(_store->loadRecentScans("e1"));
    QCOMPARE(cards.size(), size_t(20));
    QCOMPARE(cards[0].clientScanId(), std::string("own-2"));
    QCOMPARE(cards[1].clientScanId(), std::string("own-1"));
    QCOMPARE(cards[2].latestSeenAt(), start.addSeconds(24));
    // The last read is the noted instant of own-2, not the earlier time its row carries. Without a
    // read in the event the result is empty.
    QCOMPARE(await(_store->loadLastReadInstant("e1", "dev-a")), std::optional(start.addSeconds(31)));
    QCOMPARE(await(_store->loadLastReadInstant("e2", "dev-a")), std::optional<Timestamp>());
}

// Tickets known by admission id, by guest ticket id only and by payload hash
// only, checked in before the download or through scans matched by hash, by
// issued ticket or by nothing at all.
void TestScanQueries::attendanceCountsEachTicketOnce()
{
    // Seven of these rows belong to e1 but give six tickets, as two share adm-1. A ticket is
    // identified by its admission id, then by its guest ticket id, and by its payload hash when it
    // has neither.
    for (const auto &ticket : {
             // An admission id; scanned by payload hash with no ids on the row.
             Json{{"qr_payload_hash", "h1"}, {"admission_uuid", "adm-1"}, {"guest_ticket_uuid", "g1"}},
             // The same admission under a second payload hash: one ticket.
             Json{{"qr_payload_hash", "h1b"}, {"admission_uuid", "adm-1"}},
             // Checked in before the manifest was downloaded.
             Json{{"qr_payload_hash", "h2"}, {"guest_ticket_uuid", "g2"}, {"initial_check_in_time", "2026-03-14T17:00:00.000"}},
             // Hash-only ticket, admitted provisionally.
             Json{{"qr_payload_hash", "h3"}},
             // Found through its issued ticket id (the scan's hash is unknown).
             Json{{"qr_payload_hash", "h4"}, {"issued_ticket_uuid", "iss-4"}, {"admission_uuid", "adm-4"}},
             // Never scanned.
             Json{{"qr_payload_hash", "h5"}, {"admission_uuid", "adm-5"}},
             Json{{"qr_payload_hash", "h6"}},
             // Another event's ticket.
             Json{{"event_uuid", "e2"}, {"qr_payload_hash", "h1"}, {"admission_uuid", "adm-x"}},
         })
        insertRow(*_scope, "manifest_tickets", ticketRowWith(ticket));
    // The ticket count of 7 and the server's 42 differ from the local results on purpose. The
    // total is counted from distinct tickets, and 42 is reported as the confirmed number without
    // being mixed into the checked one.
    insertRow(*_scope, "manifest_meta",
              {{"event_uuid", "e1"}, {"event_name", "Gala"}, {"manifest_hash", "m"}, {"generated_at", "2026-03-14T12:00:00.000"},
               {"stale_after_minutes", 720}, {"ticket_count", 7}, {"server_checked_in_count", 42},
               {"server_updated_at", "2026-03-14T17:30:00.000Z"}});

    // Scan s-own-id has the hash of ticket adm-5 but its own admission id, and the id decides: it
    // counts as adm-own and leaves adm-5 unchecked. Scan s-stray matches no ticket and is counted
    // under its own hash. The refused and observed scans for h5 and h6 check nothing in.
    const Json scans = json::parse(R"([
        {"client_scan_id":"s-h1","payload_hash":"h1"},
        {"client_scan_id":"s-h1-again","payload_hash":"h1b","sync_status":"synced","authority":"serverReceipt","status":"syncConflict","decision_status":"alreadyCheckedIn"},
        {"client_scan_id":"s-g2","payload_hash":"zz","guest_ticket_uuid":"g2","sync_status":"synced"},
        {"client_scan_id":"s-h3","payload_hash":"h3","status":"provisional","authority":"provisional","sync_status":"pendingMaster"},
        {"client_scan_id":"s-h3-again","payload_hash":"h3","status":"provisional","authority":"provisional","sync_status":"pendingMaster"},
        {"client_scan_id":"s-iss4","payload_hash":"unknown","issued_ticket_uuid":"iss-4","sync_status":"failed"},
        {"client_scan_id":"s-stray","payload_hash":"stray","sync_status":"synced"},
        {"client_scan_id":"s-own-id","payload_hash":"h5","admission_uuid":"adm-own","sync_status":"synced"},
        {"client_scan_id":"s-wrong","payload_hash":"h6","status":"wrongEvent","authority":"serverReceipt","sync_status":"synced"},
        {"client_scan_id":"s-observed","payload_hash":"h5","status":"alreadyCheckedIn","record_kind":"observation","sync_status":"synced"},
        {"client_scan_id":"s-capture","payload_hash":"h6","status":"invalidTicket","sync_status":"localOnly","master_seq":5,"capture_envelope_hash":"env"},
        {"client_scan_id":"s-review","payload_hash":"h6","status":"invalidTicket","sync_status":"synced"},
        {"client_scan_id":"s-other-event","payload_hash":"h1","event_uuid":"e2"}
    ])");
    for (const auto &scan : scans)
        insertScanWith(*_scope, scan);
    // The state of the guest capture decides where these two invalid tickets go: the pending one
    // is awaiting, the one that needs confirmation asks for attention.
    for (const auto &[id, state] : {std::pair{"s-capture", "pending"}, std::pair{"s-review", "needs_confirmation"}})
        insertRow(*_scope, "guest_captures",
                  {{"client_scan_id", id}, {"event_uuid", "e1"}, {"session_uuid", "s1"}, {"envelope_hash", "env"},
                   {"record_json", "{}"}, {"envelope_json", "{}"}, {"state", state}});

    const auto summary = await(_store->loadAttendanceSummary("e1"));
    QCOMPARE(summary.total(), int64_t(6));       // adm-1, g2, payload:h3, adm-4, adm-5, payload:h6
    QCOMPARE(summary.checked(), int64_t(6));     // adm-1, g2, payload:h3, adm-4, payload:stray, adm-own
    // Not the same as total minus checked, which would be 0 here: two of the checked entries,
    // payload:stray and adm-own, have no ticket in the list. What remains is counted from the
    // tickets that no check-in matched.
    QCOMPARE(summary.remaining(), int64_t(2));   // adm-5, payload:h6
    QCOMPARE(summary.provisional(), int64_t(1)); // payload:h3, scanned twice
    // Awaiting and attention count scans, while the figures above count tickets. That is why h3,
    // scanned twice, adds one to provisional and two to awaiting.
    QCOMPARE(summary.awaiting(), int64_t(5));    // s-h1, both s-h3, s-iss4, s-capture
    QCOMPARE(summary.attention(), int64_t(3));   // s-h1-again, s-wrong, s-review
    QCOMPARE(summary.confirmed(), std::optional<int64_t>(42));
    QCOMPARE(summary.updated(), std::optional(Timestamp::utc(2026, 3, 14, 17, 30)));

    // Hash h1 exists in both events, so this also checks that a scan of one event does not check
    // in the other's ticket.
    const auto other = await(_store->loadAttendanceSummary("e2"));
    QCOMPARE(other.total(), int64_t(1));
    QCOMPARE(other.checked(), int64_t(1));
    QCOMPARE(other.remaining(), int64_t(0));
}

// An update time that cannot be read, "yesterday", is left out of the summary and raises no error.
// An event with no manifest at all gives the same default summary.
void TestScanQueries::attendanceOfAnEmptyEvent()
{
    insertRow(*_scope, "manifest_meta",
              {{"event_uuid", "e1"}, {"event_name", "Gala"}, {"manifest_hash", "m"}, {"generated_at", "2026-03-14T12:00:00.000"},
               {"stale_after_minutes", 720}, {"ticket_count", 0}, {"server_updated_at", "yesterday"}});
    QCOMPARE(await(_store->loadAttendanceSummary("e1")), AttendanceSummary());
    QCOMPARE(await(_store->loadAttendanceSummary("nothing")), AttendanceSummary());
}

// The result is the number of cards changed. Id, device and event all have to match, and a second
// dismissal changes nothing: the time read back is the first one, not the one five seconds later.
// The 250 microseconds show that the stored text keeps that precision.
void TestScanQueries::dismissesOneCardOfThisDevice()
{
    insertScanWith(*_scope, {{"client_scan_id", "a"}});
    insertScanWith(*_scope, {{"client_scan_id", "b"}, {"device_id", "dev-b"}});
    const auto at = Timestamp::local(2026, 3, 14, 19, 0, 0, 250);
    QCOMPARE(await(_store->dismissFeedback("a", "dev-a", at, "e2")), int64_t(0));
    QCOMPARE(await(_store->dismissFeedback("b", "dev-a", at, "e1")), int64_t(0));
    QCOMPARE(await(_store->dismissFeedback("a", "dev-a", at, "e1")), int64_t(1));
    QCOMPARE(await(_store->dismissFeedback("a", "dev-a", at.addSeconds(5), "e1")), int64_t(0));
    QCOMPARE(await(_store->loadFeedbackDismissedAt("a")), std::optional(at));
    QCOMPARE(await(_store->loadFeedbackDismissedAt("b")), std::optional<Timestamp>());
    QCOMPARE(await(_store->loadFeedbackDismissedAt("missing")), std::optional<Timestamp>());

    // A stored time that cannot be read is an error, unlike a missing card or one not dismissed,
    // which both give an empty result.
    await(_scope->execute("UPDATE scan_events SET feedback_dismissed_at = 'soon' WHERE client_scan_id = 'b'"));
    QVERIFY_THROWS_EXCEPTION(FormatError, await(_store->loadFeedbackDismissedAt("b")));
}

void TestScanQueries::dismissesAllCards_data()
{
    QTest::addColumn<QStringList>("required");
    QTest::addColumn<QStringList>("keep");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("dismissed");

    // Cards: a, b, c of this device read at 18:00:01..03, d read later than
    // the cutoff, e already dismissed, f of another device, g of another
    // event. Their wall-clock texts went back between c and d.
    QTest::newRow("everything up to the cutoff") << QStringList() << QStringList() << "" << "a,b,c";
    // The id zz belongs to no card; keeping an unknown id has no effect on the others.
    QTest::newRow("kept cards stay") << QStringList() << QStringList{"b", "zz"} << "" << "a,c";
    // Required cards go beyond the cutoff: d is dismissed although it was read later. Scan a is
    // required as well but kept, and keeping wins. Scan e counts as stored but was dismissed
    // before, so it retains its old time and is not listed.
    QTest::newRow("stored required cards") << QStringList{"a", "d", "e"} << QStringList{"a"} << "" << "b,c,d";
    // One required card that cannot be found for this device and event stops the whole call, so a,
    // which could have been dismissed, stays too.
    QTest::newRow("a required card of another device")
        << QStringList{"a", "f"} << QStringList() << "Some scan feedback has not been saved yet." << "";
    QTest::newRow("a required card of another event")
        << QStringList{"g"} << QStringList() << "Some scan feedback has not been saved yet." << "";
    QTest::newRow("a required card not stored")
        << QStringList{"a", "new"} << QStringList() << "Some scan feedback has not been saved yet." << "";
}

void TestScanQueries::dismissesAllCards()
{
    QFETCH(QStringList, required);
    QFETCH(QStringList, keep);
    QFETCH(QString, failure);
    QFETCH(QString, dismissed);
    const auto readAt = [](int second) { return Timestamp::local(2026, 3, 14, 18, 0, second); };
    // The resolved times lie an hour after the read order. The cutoff is 18:00:03, so by resolved
    // time a to c would fall after it and d, at 17:00:04, before it. The expected results hold
    // only if the cutoff is compared with read_order.
    for (int i = 1; i <= 3; ++i)
        insertScanWith(*_scope, {{"client_scan_id", std::string(1, char('a' + i - 1))},
                                 {"resolved_at", readAt(i).addSeconds(3600).toIso8601()},
                                 {"read_order", readAt(i).microsSinceEpoch()}});
    insertScanWith(*_scope, {{"client_scan_id", "d"},
                             {"resolved_at", "2026-03-14T17:00:04.000"},
                             {"read_order", readAt(4).microsSinceEpoch()}});
    insertScanWith(*_scope, {{"client_scan_id", "e"}, {"feedback_dismissed_at", "2026-03-14T17:00:00.000"}});
    insertScanWith(*_scope, {{"client_scan_id", "f"}, {"device_id", "dev-b"}});
    insertScanWith(*_scope, {{"client_scan_id", "g"}, {"event_uuid", "e2"}});

    std::set<std::string> requiredIds;
    for (const auto &id : required)
        requiredIds.insert(id.toStdString());
    std::vector<std::string> keepIds;
    for (const auto &id : keep)
        keepIds.push_back(id.toStdString());
    const auto at = Timestamp::local(2026, 3, 14, 19, 0);
    // Stays null when nothing is thrown, which equals the empty failure text of the table.
    QString failed;
    int64_t changed = -1;
    try {
        changed = await(_store->dismissAllFeedback("dev-a", at, "e1", requiredIds, keepIds, readAt(3)));
    } catch (const StateError &error) {
        failed = QString::fromStdString(error.message());
    }
    QCOMPARE(failed, failure);
    // Selects by the exact time passed to the call, so e, dismissed at another time, does not
    // appear even though its column is set.
    const auto rows = columnText(*_scope,
                             "SELECT client_scan_id AS id FROM scan_events WHERE feedback_dismissed_at = '" +
                                 at.toIso8601() + "' ORDER BY client_scan_id");
    QCOMPARE(QString::fromStdString(rows), dismissed);
    // Splitting an empty text still gives one part, so this count is right only for rows that
    // expect at least one dismissal.
    if (failure.isEmpty())
        QCOMPARE(changed, int64_t(dismissed.split(QLatin1Char(',')).size()));
}

// Passes two lists of 2000 ids each, since SQLite limits how many parameters one statement can
// bind. Of the 2500 cards, those whose number divides by 5 are not kept, which leaves 500 to
// dismiss. Read orders from 1 to 2500 lie far before the cutoff.
void TestScanQueries::dismissingAllKeepsAnyNumberOfCards()
{
    std::vector<std::string> keep;
    std::vector<Json> rows;
    for (int i = 0; i < 2500; ++i) {
        const auto id = "scan-" + std::to_string(i);
        rows.push_back(scanRowWith({{"client_scan_id", id}, {"read_order", i + 1}}));
        if (i % 5 != 0)
            keep.push_back(id);
    }
    kr::test::insertRows(*_scope, "scan_events", rows);
    const std::set<std::string> required(keep.begin(), keep.end());
    const auto at = Timestamp::local(2026, 3, 14, 19, 0);
    QCOMPARE(await(_store->dismissAllFeedback("dev-a", at, "e1", required, keep, at)), int64_t(500));
    // substr counts from 1 and "scan-" has five characters, so position 6 starts the number:
    // scan-15 gives 15. Together with the 500 returned above, this shows that the dismissed cards
    // are exactly the multiples of 5.
    QCOMPARE(columnText(*_scope, "SELECT COUNT(*) AS id FROM scan_events WHERE feedback_dismissed_at IS NOT NULL AND "
                             "(CAST(substr(client_scan_id, 6) AS INTEGER) % 5) = 0"),
             std::string("500"));
}

// The log is ordered by term, then device, then sequence. In term 1, dev-a gives a (2) and d (10),
// then dev-b gives b, and term 2 gives c. Sequences sorted as text would put d before a. The
// commit of session s2 stays out.
void TestScanQueries::readsTheCommitLogInLogOrder()
{
    recordCommit(signedCommit("c", "dev-a", 2, 1));
    recordCommit(signedCommit("b", "dev-b", 1, 1));
    recordCommit(signedCommit("a", "dev-a", 1, 2));
    recordCommit(signedCommit("d", "dev-a", 1, 10));
    Json elsewhere = signedCommit("x", "dev-a", 1, 1);
    elsewhere["session_uuid"] = "s2";
    recordCommit(elsewhere);
    QCOMPARE(idsOf(await(_store->loadCommitLog("s1"))), QString("a,d,b,c"));

    const auto scan = ScanResultCardModel::fromSql(scanRowWith(
        {{"client_scan_id", "b"}, {"commit_device_id", "dev-b"}, {"commit_leader_term", 1}, {"commit_sequence", 1}}));
    const auto payload = await(_store->loadCommitPayload(scan));
    QVERIFY(payload);
    QCOMPARE(*payload, signedCommit("b", "dev-b", 1, 1));
    // The same scan id without commit columns finds nothing: the payload is looked up by the
    // commit position on the card, not by the id.
    const auto uncommitted = ScanResultCardModel::fromSql(scanRowWith({{"client_scan_id", "b"}}));
    QVERIFY(!await(_store->loadCommitPayload(uncommitted)));
}

// Written with plain SQL to get a payload into the log that is valid JSON but an array. Both ways
// of reading it, the whole log and a single commit, have to refuse it.
void TestScanQueries::commitPayloadsMustBeObjects()
{
    await(_scope->execute("INSERT INTO session_commit_log (session_uuid, commit_device_id, commit_leader_term, "
                          "commit_sequence, client_scan_id, payload_json) VALUES ('s1', 'dev-a', 1, 1, 'a', '[1]')"));
    QVERIFY_THROWS_EXCEPTION(FormatError, await(_store->loadCommitLog("s1")));
    const auto scan = ScanResultCardModel::fromSql(scanRowWith(
        {{"client_scan_id", "a"}, {"commit_device_id", "dev-a"}, {"commit_leader_term", 1}, {"commit_sequence", 1}}));
    QVERIFY_THROWS_EXCEPTION(FormatError, await(_store->loadCommitPayload(scan)));
}

void TestScanQueries::readsTheCommitsOfRequestedRanges_data()
{
    QTest::addColumn<QString>("ranges");
    QTest::addColumn<QString>("read");

    // Log: dev-a term 1 sequences 1..5 (3 unsigned), dev-b term 1 sequence 1,
    // dev-a term 2 sequence 1, and dev-a term 1 sequence 2 of another session.
    QTest::newRow("nothing asked") << "{}" << "";
    // Includes a3, which has no proof: reading by range returns unsigned commits as well.
    QTest::newRow("one range") << R"({"['dev-a',1]":[[2,4]]})" << "a2,a3,a4";
    // The result follows the log, not the order in which streams and ranges were asked for. A
    // range may also reach past the end: [1,9] on dev-b gives its single commit.
    QTest::newRow("ranges of several streams, in log order")
        << R"({"['dev-a',2]":[[1,1]],"['dev-b',1]":[[1,9]],"['dev-a',1]":[[5,5],[1,1]]})" << "a1,a5,b1,a2.1";
    QTest::newRow("gaps between ranges stay out") << R"({"['dev-a',1]":[[1,1],[4,9]]})" << "a1,a4,a5";
    // The second key has a space after the comma, so the two are different JSON keys. They still
    // name one stream, and its ranges are merged before reading.
    QTest::newRow("overlaps and the same stream written twice give each commit once")
        << R"({"['dev-a',1]":[[1,3],[2,4]],"['dev-a', 1]":[[3,5]]})" << "a1,a2,a3,a4,a5";
    QTest::newRow("numbers compare as numbers") << R"({"['dev-a',1]":[[1.5,3.5]]})" << "a2,a3";
    // Reversed, one-sided and non-numeric items are skipped one by one, so [4,4] beside them still
    // counts. A key that is no stream, or a value that is no list, drops that entry alone.
    QTest::newRow("items and keys that are no ranges are ignored")
        << R"({"['dev-a',1]":[[5,3],[1],"x",["1","5"],[4,4]],"bad":[[1,9]],"['dev-b',1]":7})" << "a4";
}

void TestScanQueries::readsTheCommitsOfRequestedRanges()
{
    QFETCH(QString, ranges);
    QFETCH(QString, read);
    recordRangesLog();
    // Takes the same device, term and sequence as a2 but in session s2, so a read that ignored the
    // session would return x in the rows that cover sequence 2.
    Json elsewhere = signedCommit("x", "dev-a", 1, 2);
    elsewhere["session_uuid"] = "s2";
    recordCommit(elsewhere);
    QCOMPARE(idsOf(await(_store->loadCommitsInRanges("s1", streamsOf(ranges)))), read);
}

void TestScanQueries::offersOnlyUncoveredSignedCommits_data()
{
    QTest::addColumn<QString>("vector");
    QTest::addColumn<QString>("ranges");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("offered");

    // The log of recordRangesLog.
    QTest::newRow("limit 0") << "{}" << "{}" << 0 << "";
    // Commit a3 is missing although nothing is covered, because it has no proof and so is not
    // offered.
    QTest::newRow("nothing covered") << "{}" << "{}" << 201 << "a1,a2,a4,a5,b1,a2.1";
    QTest::newRow("limit") << "{}" << "{}" << 2 << "a1,a2";
    // A head of 4 stands for sequences 1 to 4 of that device and term, which leaves a5. The other
    // streams are not affected.
    QTest::newRow("contiguous head") << R"({"['dev-a',1]":4})" << "{}" << 201 << "a5,b1,a2.1";
    QTest::newRow("term taken as integer") << R"({"['dev-a',1.7]":4})" << "{}" << 201 << "a5,b1,a2.1";
    QTest::newRow("head of another term") << R"({"['dev-a',2]":1})" << "{}" << 201 << "a1,a2,a4,a5,b1";
    // A key has to parse to a device text and a numeric term; a term written as text does not
    // count. The last entry has a proper key, but its value is no number.
    QTest::newRow("keys that are no stream are ignored")
        << R"({"dev-a":5,"['dev-a']":5,"[1,1]":5,"['dev-a','1']":5,"['dev-b',1]":"all"})" << "{}" << 201
        << "a1,a2,a4,a5,b1,a2.1";
    // Head and ranges add up: the head covers a1 and the range [4,4] covers a4, while b1 falls
    // inside [1,3]. That leaves a2, a5 and a2.1.
    QTest::newRow("received ranges") << R"({"['dev-a',1]":1})" << R"({"['dev-a',1]":[[4,4]],"['dev-b',1]":[[1,3]]})"
                                     << 201 << "a2,a5,a2.1";
    // A range starting at 0 is rejected as a whole and not cut to [1,4], since sequences start at
    // 1. A pair needs exactly two numbers, so [1,2,3] covers nothing either.
    QTest::newRow("invalid pairs cover nothing")
        << "{}" << R"({"['dev-a',1]":[[5,3],[0,4],[1],[1,2,3],["1","5"]],"bad":[[1,9]]})" << 201
        << "a1,a2,a4,a5,b1,a2.1";
}

void TestScanQueries::offersOnlyUncoveredSignedCommits()
{
    QFETCH(QString, vector);
    QFETCH(QString, ranges);
    QFETCH(int, limit);
    QFETCH(QString, offered);
    recordRangesLog();
    const auto commits = await(_store->loadUncoveredCommits("s1", streamsOf(vector), limit, streamsOf(ranges)));
    QCOMPARE(idsOf(commits), offered);
}

void TestScanQueries::coverageOfManyRangesIsHonoured()
{
    // Records the commits in a single transaction, as one transaction for each of the 3000 would
    // make the case much slower.
    await(_scope->transaction([](SqlTransaction tx) -> QCoro::Task<void> {
        for (int sequence = 1; sequence <= 3000; ++sequence)
            co_await LocalDatabase::_recordCommitment(tx, signedCommit("a" + std::to_string(sequence), "dev-a", 1, sequence));
    }));
    // Every odd sequence held: 1500 ranges.
    Json pairs = Json::array();
    // Gives [1,1], [3,3] up to [2999,2999]. No two of them touch, so they cannot be merged into
    // fewer ranges.
    for (int sequence = 1; sequence <= 3000; sequence += 2)
        pairs.push_back({sequence, sequence});
    // The limit counts commits that remain after coverage is applied. Taking the first three log
    // entries and filtering them afterwards would leave only a2.
    const auto commits = await(_store->loadUncoveredCommits("s1", Json::object(), 3, {{R"(["dev-a",1])", pairs}}));
    QCOMPARE(idsOf(commits), QString("a2,a4,a6"));
}

// The log index in the roster only moves forward: dev-b goes from 5 to 7 and ignores the later 6,
// while dev-c keeps its 9 against 7. Acknowledging the same scan again for a device leaves one
// row.
void TestScanQueries::recordsReplicationAcknowledgements()
{
    for (const auto &[device, index] : {std::pair{"dev-b", 5}, std::pair{"dev-c", 9}})
        insertRow(*_scope, "session_roster",
                  {{"session_uuid", "s1"}, {"event_uuid", "e1"}, {"device_id", device}, {"device_name", device},
                   {"platform", "linux"}, {"host_capable", 1}, {"role", "peer"}, {"leader_term", 1},
                   {"last_seen_at", "2026-03-14T17:00:00.000"}, {"last_log_index", index}});
    await(_store->recordReplicationAck({{"a", "dev-b", 7}, {"a", "dev-c", 7}}, "s1"));
    await(_store->recordReplicationAck({{"a", "dev-b", 6}, {"b", "dev-x", 7}}, "s1")); // dev-x: not in the roster

    QCOMPARE(columnText(*_scope, "SELECT client_scan_id || '@' || device_id AS id FROM replication_ack ORDER BY id"),
             std::string("a@dev-b,a@dev-c,b@dev-x"));
    QCOMPARE(columnText(*_scope, "SELECT last_log_index AS id FROM session_roster ORDER BY device_id"), std::string("7,9"));
    const auto seen = columnText(*_scope, "SELECT last_seen_at AS id FROM session_roster WHERE device_id = 'dev-b'");
    const auto acknowledged =
        columnText(*_scope, "SELECT acknowledged_at AS id FROM replication_ack WHERE device_id = 'dev-b'");
    // The acknowledgement also marks the device as seen, with the same instant in both tables,
    // taken from the fake clock.
    QCOMPARE(seen, acknowledged);
    QCOMPARE(seen, std::string("2026-03-14T21:15:30.125"));
}

// Each change of a receipt takes a new id, and the feed lists a scan only under its latest one, so
// a reader can continue from the last id it saw.
void TestScanQueries::receiptFeedListsEachScanAtItsLatestChange()
{
    insertScanWith(*_scope, {{"client_scan_id", "a"}, {"server_receipt_json", R"({"v":1})"}});
    insertScanWith(*_scope, {{"client_scan_id", "b"}, {"server_receipt_json", R"({"v":1})"}});
    insertScanWith(*_scope, {{"client_scan_id", "c"}, {"server_receipt_json", R"({"v":1})"}, {"session_uuid", "s2"},
                         {"event_uuid", "e2"}});
    insertScanWith(*_scope, {{"client_scan_id", "d"}}); // no receipt
    // Prints each entry as id:receipt. The id passed in is exclusive: asking after 2 no longer
    // returns entry 2.
    const auto feed = [this](int64_t after) {
        QStringList entries;
        for (const auto &row : await(_store->loadReceiptChanges("s1", after)))
            entries << QString::number(row.at("receipt_rowid").get<int64_t>()) + ":" +
                           QString::fromStdString(row.at("server_receipt_json").get<std::string>());
        return entries.join(QLatin1Char(' '));
    };
    // Scan c also took an id, 3, but belongs to session s2. The feed is filtered by session, while
    // the latest id below is looked up by event.
    QCOMPARE(feed(0), QString(R"(1:{"v":1} 2:{"v":1})"));
    const auto seen = await(_store->loadLatestReceiptChangeId("e1"));
    QCOMPARE(seen, int64_t(2));
    QCOMPARE(await(_store->loadLatestReceiptChangeId("e2")), int64_t(3));
    QCOMPARE(await(_store->loadLatestReceiptChangeId("e3")), int64_t(0));

    // These updates go around the store's methods and are still noted as changes. They take ids 4
    // and 5, so scan a moves from 1 to 5 and appears once, with its last receipt.
    await(_scope->execute(R"(UPDATE scan_events SET server_receipt_json = '{"v":2}' WHERE client_scan_id = 'a')"));
    await(_scope->execute(R"(UPDATE scan_events SET server_receipt_json = '{"v":3}' WHERE client_scan_id = 'a')"));
    QCOMPARE(feed(0), QString(R"(2:{"v":1} 5:{"v":3})"));
    QCOMPARE(feed(seen), QString(R"(5:{"v":3})"));
    QCOMPARE(await(_store->loadLatestReceiptChangeId("e1")), int64_t(5));
}

// Starts a QCoreApplication without a GUI, so the tests run where no display exists. The moc
// output is included below because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestScanQueries)
#include "tst_scan_queries.moc"
