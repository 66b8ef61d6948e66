/*
 * Checks how a local SQLite store records, compacts and reads back commits, each identified by
 * session, device, leader term and sequence. One store and one connection to its scope database
 * serve all the tests: rows go in through _recordCommitment or plain SQL, and come back through
 * the store's loaders or plain SQL. Every test empties session_commit_log before it writes, so
 * rows left by another test or data row do not count. The certificate table is emptied in one test
 * only, which makes the order of the slots matter there.
 */
#include "core/crypto.h"
#include "data/local_database.h"
#include "platform/memory_secure_storage.h"
#include "support/await.h"
#include "support/temp_app_dir.h"

#include <QtTest>

using namespace kr;
using kr::test::await;

// Slots run in the order they are declared. The test of compact commits expects a single
// certificate in the table, so it must stay ahead of the test that inserts certificates 1 and 2
// and leaves them there.
class TestCommitLog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls initTestCase and cleanupTestCase once around all the tests, and runs a _data
    // slot before the test whose name it extends, calling that test once per data row.
    void initTestCase();
    void cleanupTestCase();
    void recordsOneRowPerCommitIdentity_data();
    void recordsOneRowPerCommitIdentity();
    void failureRollsBackTheCallersTransaction();
    void checkedCommitsAreKeptCompactAndReadBackExactly_data();
    void checkedCommitsAreKeptCompactAndReadBackExactly();
    void theLogIsReadAsRunsOfOneStreamAndSigner();
    void commitsAboveTheHeadsAreReadStreamByStream_data();
    void commitsAboveTheHeadsAreReadStreamByStream();
    void aLongReadComesBackAlikeFromThePool_data();
    void aLongReadComesBackAlikeFromThePool();
    void aLongReadGoesAPageAtATime_data();
    void aLongReadGoesAPageAtATime();
    void aWriteAskedForDuringALongReadIsDoneBetweenItsPages();
    void aRestoreReadsWholeOnlyTheUncheckedCommitsThatMayCount_data();
    void aRestoreReadsWholeOnlyTheUncheckedCommitsThatMayCount();

private:
    // Members are destroyed in reverse order, so the directory object, declared first, outlives
    // both the store that works in it and the connection.
    kr::test::TempAppDir _dir;
    InMemorySecureStorage _storage;
    std::unique_ptr<LocalDatabase> _store;
    // The scope's own connection, used to seed and inspect tables directly, so that a test does
    // not depend on the store's readers to judge what was written.
    SqliteConnectionPtr _scope;
};

void TestCommitLog::initTestCase()
{
    // The path is copied into the callback, which therefore holds no reference to _dir.
    _store = std::make_unique<LocalDatabase>([path = _dir.path().toStdString()] { return path; }, _storage, false);
    // The scope is activated before its database is asked for on the next line; both calls are
    // awaited, so the connection is ready when the first test starts.
    await(_store->activateAccountScope("user-1"));
    _scope = await(_store->_scopeDatabase());
}

void TestCommitLog::cleanupTestCase()
{
    await(_store->close());
}

// An empty second means that only one payload is recorded, and an empty failure that no StateError
// is expected. The expected log has one line per row, cells joined by a bar, with the payload as
// exact text, so key order and number spelling count too.
void TestCommitLog::recordsOneRowPerCommitIdentity_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("log");

    const QString unsignedA = R"({"client_scan_id":"a","session_uuid":"s","commit_device_id":"d","commit_leader_term":2,"commit_sequence":1,"master_seq":1,"quantity":2})";
    // Quantity is 2.0 here and 2 in the unsigned text. The row that adds this signature thus shows
    // that both count as the same content, and that the stored text becomes the signed one, 2.0
    // included.
    const QString signedA = R"({"client_scan_id":"a","session_uuid":"s","commit_device_id":"d","commit_leader_term":2,"commit_sequence":1,"master_seq":1,"quantity":2.0,"host_commit_proof":{"sig":"x"}})";
    // Differs from the signed text above in its quantity alone, 3 against 2, to tell a true change
    // of content from a change of spelling.
    const QString signedAOther = R"({"client_scan_id":"a","session_uuid":"s","commit_device_id":"d","commit_leader_term":2,"commit_sequence":1,"master_seq":1,"quantity":3,"host_commit_proof":{"sig":"x"}})";
    const QString unsignedB = R"({"client_scan_id":"b","session_uuid":"s","commit_device_id":"d","commit_leader_term":2,"commit_sequence":1})";
    const QString signedB = R"({"client_scan_id":"b","session_uuid":"s","commit_device_id":"d","commit_leader_term":2,"commit_sequence":1,"host_commit_proof":{"sig":"y"}})";

    // A payload without a session, device or sequence has no identity to be stored under: it is
    // passed over without an error and leaves the log empty. A null device counts as a missing
    // one.
    QTest::newRow("no session") << R"({"client_scan_id":"a","commit_device_id":"d","commit_sequence":1})" << "" << "" << "";
    QTest::newRow("no device") << R"({"client_scan_id":"a","session_uuid":"s","commit_device_id":null,"commit_sequence":1})" << "" << "" << "";
    QTest::newRow("no sequence") << R"({"client_scan_id":"a","session_uuid":"s","commit_device_id":"d"})" << "" << "" << "";
    // A missing leader term is stored as 0 and the payload text is not given one. The second
    // payload replaces the first because it has a host_commit_proof key, even though that object
    // is empty.
    QTest::newRow("no term is term 0")
        << R"({"client_scan_id":"a","session_uuid":"s","commit_device_id":"d","commit_sequence":4})"
        << R"({"client_scan_id":"a","session_uuid":"s","commit_device_id":"d","commit_sequence":4,"host_commit_proof":{}})"
        << ""
        << R"(s|d|0|4|a|{"client_scan_id":"a","session_uuid":"s","commit_device_id":"d","commit_sequence":4,"host_commit_proof":{}})";
    QTest::newRow("same unsigned twice") << unsignedA << unsignedA << "" << "s|d|2|1|a|" + unsignedA;
    QTest::newRow("signature added once") << unsignedA << signedA << "" << "s|d|2|1|a|" + signedA;
    // Once a signed payload is kept, a later one for the same scan leaves the row alone, so a
    // signature is not lost to an unsigned copy arriving late.
    QTest::newRow("unsigned after signed") << signedA << unsignedA << "" << "s|d|2|1|a|" + signedA;
    // The second payload says quantity 3 where the kept one says 2, yet this is no error: with a
    // signature already kept, the first stays. The same payload does fail in the next row, where
    // the kept one is still unsigned.
    QTest::newRow("signed after signed keeps the first") << signedA << signedAOther << "" << "s|d|2|1|a|" + signedA;
    QTest::newRow("signature over other content")
        << unsignedA << signedAOther << "Signed commitment conflicts with retained history." << "s|d|2|1|a|" + unsignedA;
    // Scan b claims the session, device, term and sequence that scan a already holds. That fails
    // with or without a signature, and the row of scan a stays as it was.
    QTest::newRow("second scan, unsigned")
        << unsignedA << unsignedB << "A commitment sequence cannot identify two scan attempts." << "s|d|2|1|a|" + unsignedA;
    QTest::newRow("second scan, signed")
        << unsignedA << signedB << "A commitment sequence cannot identify two scan attempts." << "s|d|2|1|a|" + unsignedA;
    // Only the term differs from the first commit, 3 against 2, so both are kept, even with the
    // same sequence and another scan.
    QTest::newRow("another term is another identity")
        << unsignedA << R"({"client_scan_id":"b","session_uuid":"s","commit_device_id":"d","commit_leader_term":3,"commit_sequence":1})" << ""
        << "s|d|2|1|a|" + unsignedA +
               "\ns|d|3|1|b|" R"({"client_scan_id":"b","session_uuid":"s","commit_device_id":"d","commit_leader_term":3,"commit_sequence":1})";
}

void TestCommitLog::recordsOneRowPerCommitIdentity()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, failure);
    QFETCH(QString, log);
    await(_scope->execute("DELETE FROM session_commit_log"));
    // _recordCommitment works inside a transaction its caller opens, so each payload gets one of
    // its own and a failing second cannot undo the first.
    const auto record = [this](const QString &payload) {
        await(_scope->transaction([payload](SqlTransaction tx) {
            return LocalDatabase::_recordCommitment(tx, json::parse(payload.toStdString()));
        }));
    };
    record(first);
    QString failed;
    if (!second.isEmpty()) {
        // Only the second payload may fail. An error from the first would leave the test function
        // uncaught instead of being compared with the expected message.
        try {
            record(second);
        } catch (const StateError &error) {
            failed = QString::fromStdString(error.message());
        }
    }
    QCOMPARE(failed, failure);
    QStringList rows;
    // Ordering by term is enough to fix the order of the lines, since the one case that keeps two
    // rows has them in terms 2 and 3.
    for (const auto &row : await(_scope->query("SELECT session_uuid, commit_device_id, commit_leader_term, "
                                               "commit_sequence, client_scan_id, payload_json FROM session_commit_log "
                                               "ORDER BY commit_leader_term"))) {
        QStringList cells;
        // Strings are taken as they are, because dump would put quotes around them and escape the
        // payload; numbers are dumped, so term 2 becomes the cell 2.
        for (const auto &cell : row)
            cells << QString::fromStdString(cell.is_string() ? cell.get<std::string>() : cell.dump());
        rows << cells.join(QLatin1Char('|'));
    }
    QCOMPARE(rows.join(QLatin1Char('\n')), log);
}

// _recordCommitment reports a clash by throwing, and leaves it to the transaction around it to
// undo whatever the caller wrote before.
void TestCommitLog::failureRollsBackTheCallersTransaction()
{
    await(_scope->execute("DELETE FROM session_commit_log"));
    const auto a = json::parse(R"({"client_scan_id":"a","session_uuid":"s","commit_device_id":"d","commit_sequence":1})");
    const auto b = json::parse(R"({"client_scan_id":"b","session_uuid":"s","commit_device_id":"d","commit_sequence":1})");
    const auto c = json::parse(R"({"client_scan_id":"c","session_uuid":"s","commit_device_id":"d","commit_sequence":2})");
    await(_scope->transaction([a](SqlTransaction tx) { return LocalDatabase::_recordCommitment(tx, a); }));
    QVERIFY_THROWS_EXCEPTION(StateError, await(_scope->transaction([b, c](SqlTransaction tx) -> QCoro::Task<void> {
                                 // Commit c has the free sequence 2 and goes in first, so there is
                                 // a good write to undo when b then clashes with a on sequence 1.
                                 co_await LocalDatabase::_recordCommitment(tx, c);
                                 co_await LocalDatabase::_recordCommitment(tx, b);
                             })));
    // The aggregate gives one row whatever the log holds. Had c survived the rollback, its id
    // would be in the list beside a.
    QCOMPARE(await(_scope->queryFirst("SELECT group_concat(client_scan_id) AS ids FROM session_commit_log"))->at("ids"), Json("a"));
}

namespace {

// All signed commits built here carry this one text, so however many are stored compactly, they
// need a single certificate row.
const char *const kPem = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUc2lnbmVy\n-----END CERTIFICATE-----\n";

// The sequence also sets the scan id and master_seq: 1 gives scan-1 and 11. The raw payload has an
// accented letter and quotes, so reading back byte for byte covers UTF-8 and JSON escapes as well.
Json scanOf(int sequence)
{
    return Json{{"client_scan_id", "scan-" + std::to_string(sequence)},
                {"session_uuid", "s"},
                {"event_uuid", "e"},
                {"raw_payload", "TICKET-\u00e9 \"7\""},
                {"status", "accepted"},
                {"authority", "hostCommit"},
                {"commit_device_id", "host"},
                {"commit_leader_term", 1},
                {"commit_sequence", sequence},
                {"quantity", 2},
                {"message", "Checked in"},
                {"master_seq", sequence + 10}};
}

// The view borrows the string for the length of the call and takes its size explicitly, so a zero
// byte in the text would not end it.
std::string base64(const std::string &text)
{
    return crypto::base64Encode(QByteArrayView(text.data(), qsizetype(text.size())));
}

// The commit as a host signs it: the scan, then its proof over the signed text.
Json signedCommitOf(const Json &scan)
{
    // The signed text wraps the scan with a type, and the commit returned repeats the same scan as
    // its outer fields. That agreement is what lets a checked commit be stored once and rebuilt;
    // the data rows break it on purpose.
    const std::string text = json::dump(Json{{"type", "korimbet_raruda_host_commit_v3"}, {"scan", scan}});
    Json commit = scan;
    // The signature is 256 equal bytes, which base64 turns into 344 characters. Whether a commit
    // counts as checked is decided by the fingerprint a test passes when recording, not by this
    // value.
    commit["host_commit_proof"] = Json{{"payload_base64", base64(text)},
                                       {"signature_base64", base64(std::string(256, '\x5a'))},
                                       {"certificate_pem", kPem}};
    return commit;
}

} // namespace

// A commit is expected to be kept compactly only if it was checked and can be rebuilt exactly from
// its signed text, signature and certificate. Each of the last three rows is checked but fails the
// second condition in its own way.
void TestCommitLog::checkedCommitsAreKeptCompactAndReadBackExactly_data()
{
    QTest::addColumn<QString>("commit");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<bool>("unsignedFirst");
    QTest::addColumn<bool>("compact");

    const Json plain = signedCommitOf(scanOf(1));
    // The outer master_seq becomes 99 while the signed text still says 11, so the outer map can no
    // longer be derived from what was signed.
    Json outerDiffers = plain;
    outerDiffers["master_seq"] = 99; // not what was signed
    // The compact form has no place for an extra proof field, so this commit must be kept whole or
    // the note would be lost.
    Json proofWithMore = plain;
    proofWithMore["host_commit_proof"]["note"] = "kept";
    // A line break goes in after the fourth base64 character. Storing the decoded bytes and
    // encoding them again would drop it and change the text, so this commit too is kept whole.
    Json looseBase64 = plain;
    looseBase64["host_commit_proof"]["signature_base64"] =
        plain["host_commit_proof"]["signature_base64"].get<std::string>().insert(4, "\n");
    const auto text = [](const Json &commit) { return QString::fromStdString(json::dump(commit)); };

    QTest::newRow("checked") << text(plain) << true << false << true;
    // The unsigned copy is stored first and the signed one then turns that row into a compact one,
    // so compacting has to work on an existing row as well as on a new one.
    QTest::newRow("checked, signed after it was stored unsigned") << text(plain) << true << true << true;
    QTest::newRow("not checked") << text(plain) << false << false << false;
    QTest::newRow("outer map is not the signed scan") << text(outerDiffers) << true << false << false;
    QTest::newRow("proof of another shape") << text(proofWithMore) << true << false << false;
    QTest::newRow("signature text not canonical") << text(looseBase64) << true << false << false;
}

void TestCommitLog::checkedCommitsAreKeptCompactAndReadBackExactly()
{
    QFETCH(QString, commit);
    QFETCH(bool, checked);
    QFETCH(bool, unsignedFirst);
    QFETCH(bool, compact);
    await(_scope->execute("DELETE FROM session_commit_log"));
    const Json payload = json::parse(commit.toStdString());
    Json unsignedPayload = payload;
    unsignedPayload.erase("host_commit_proof");
    // A fingerprint tells _recordCommitment that the proof was checked; without one the commit is
    // stored as unchecked, whatever proof it carries.
    const std::optional<std::string> fingerprint = checked ? std::optional<std::string>("ab12") : std::nullopt;
    // Both writes share a transaction, so the second sees the unsigned row before it is committed.
    await(_scope->transaction([=](SqlTransaction tx) -> QCoro::Task<void> {
        if (unsignedFirst)
            co_await LocalDatabase::_recordCommitment(tx, unsignedPayload);
        co_await LocalDatabase::_recordCommitment(tx, payload, fingerprint);
    }));

    // Every reader gives the commit back byte for byte.
    const auto log = await(_store->loadCommitLog("s"));
    QCOMPARE(log.size(), size_t(1));
    QCOMPARE(json::dump(log.front()), commit.toStdString());
    // Ranges are keyed by stream, the key being the JSON text of an array of device and term, and
    // each value is a list of first and last sequences, both included.
    const auto ranged = await(_store->loadCommitsInRanges("s", Json{{R"(["host",1])", Json::array({Json::array({1, 1})})}}));
    QCOMPARE(ranged.size(), size_t(1));
    QVERIFY(ranged.front().payload);
    // Being checked is not enough to be vouched for: a checked commit that had to be kept whole
    // comes back unvouched, like an unchecked one.
    QCOMPARE(ranged.front().vouched, compact);
    QCOMPARE(json::dump(*ranged.front().payload), commit.toStdString());
    const auto uncovered = await(_store->loadUncoveredCommits("s", Json::object(), 10, Json::object()));
    QCOMPARE(uncovered.size(), size_t(1));
    QCOMPARE(json::dump(uncovered.front()), commit.toStdString());

    // In SQLite the sum is null when either length is null, so kept is read only in the compact
    // case, where both columns are expected to be filled.
    const auto row = await(_scope->queryFirst("SELECT payload_json, length(signed_scan) + length(signature) AS kept "
                                              "FROM session_commit_log"));
    // A compact row has an empty object as its payload. Code that reads payload_json directly must
    // know this, since the commit itself then lives in the other columns.
    QCOMPARE(row->at("payload_json") == Json("{}"), compact);
    if (compact) {
        // The signed text once, deflated, and the signature's bytes; the certificate is kept once.
        QVERIFY(row->at("kept").get<int64_t>() < int64_t(commit.size()) / 3);
        // The table is not emptied between data rows, so the second compact case finds the
        // certificate of the first. A count still at one shows that it was reused.
        QCOMPARE(await(_scope->queryFirst("SELECT count(*) AS n FROM commit_certificates"))->at("n"), Json(1));
    }

    // Restored as a run of its signer when checked, else with its whole payload.
    QCOMPARE(await(_store->loadCommitRuns("s")),
             (std::vector<CommitRun>{{.commitDeviceId = "host",
                                      .commitLeaderTerm = 1,
                                      .checkedFingerprint = compact ? fingerprint : std::nullopt,
                                      .first = 1,
                                      .last = 1}}));
    // An unchecked commit shows up twice, in a run without a fingerprint and here with its
    // payload; a compact one shows up in its run alone.
    const auto unchecked = await(_store->loadUncheckedCommits("s"));
    QCOMPARE(unchecked.size(), size_t(compact ? 0 : 1));
    if (!compact)
        QCOMPARE(json::dump(unchecked.front()), commit.toStdString());
}

namespace {

// A stored commit by its columns; a certificate id marks it checked.
std::string commitRow(const std::string &session, const std::string &device, int term, int sequence,
                      std::optional<int> certificate)
{
    // Session r, device d, term 1 and sequence 5 give r-d1-5. The tests compare these ids, so
    // storeStream builds them in the same form.
    const std::string id = session + "-" + device + std::to_string(term) + "-" + std::to_string(sequence);
    // With a certificate the payload is the empty object of a compact row, but the signed columns
    // stay unset, so such rows serve for reading runs and not for reading payloads back. Without
    // one the payload holds just the id.
    return "INSERT INTO session_commit_log (session_uuid, commit_device_id, commit_leader_term, commit_sequence, "
           "client_scan_id, payload_json, certificate_id) VALUES ('" + session + "', '" + device + "', " +
           std::to_string(term) + ", " + std::to_string(sequence) + ", '" + id + "', '" +
           (certificate ? std::string("{}") : "{\"id\":\"" + id + "\"}") + "', " +
           (certificate ? std::to_string(*certificate) : std::string("NULL")) + ")";
}

} // namespace

// A run is an unbroken stretch of sequences in one stream with one signer, or with none. The test
// changes rows with plain SQL and reads the runs again each time, so they must follow the table as
// it stands.
void TestCommitLog::theLogIsReadAsRunsOfOneStreamAndSigner()
{
    await(_scope->execute("DELETE FROM session_commit_log"));
    // Ids 1 and 2 are given outright in the next statement, so a certificate left by an earlier
    // test could clash with them.
    await(_scope->execute("DELETE FROM commit_certificates"));
    await(_scope->execute("INSERT INTO commit_certificates (id, certificate_fingerprint, certificate_pem) VALUES "
                          "(1, 'fa', 'pa'), (2, 'fb', 'pb')"));
    // Out of order, as commits arrive from several hosts.
    for (const auto &[device, term, sequence, certificate] :
         std::vector<std::tuple<std::string, int, int, std::optional<int>>>{{"e", 2, 1, 1},
                                                                            {"d", 1, 8, 1},
                                                                            {"d", 1, 2, 1},
                                                                            {"d", 1, 1, 1},
                                                                            {"d", 1, 4, 2},
                                                                            {"d", 1, 5, std::nullopt},
                                                                            {"d", 1, 3, 1},
                                                                            {"d", 1, 7, 1}})
        await(_scope->execute(commitRow("r", device, term, sequence, certificate)));
    // Sequence 6 is the very number missing from stream d of session r. A read that ignored the
    // session would join it to 7 and 8.
    await(_scope->execute(commitRow("other", "d", 1, 6, 1)));

    const auto run = [](std::string device, int64_t term, std::optional<std::string> signer, int64_t first, int64_t last) {
        return CommitRun{.commitDeviceId = std::move(device),
                         .commitLeaderTerm = term,
                         .checkedFingerprint = std::move(signer),
                         .first = first,
                         .last = last};
    };
    // Stream d splits three times: at 4 the signer changes, at 5 there is none, and 6 is missing.
    // So signer fa has two runs, 1 to 3 and 7 to 8.
    QCOMPARE(await(_store->loadCommitRuns("r")),
             (std::vector<CommitRun>{run("d", 1, "fa", 1, 3), run("d", 1, "fb", 4, 4), run("d", 1, std::nullopt, 5, 5),
                                     run("d", 1, "fa", 7, 8), run("e", 2, "fa", 1, 1)}));
    const auto unchecked = await(_store->loadUncheckedCommits("r"));
    QCOMPARE(Json(unchecked), json::parse(R"([{"id":"r-d1-5"}])"));
    QVERIFY(await(_store->loadCommitRuns("none")).empty());

    // Signed later, a commit moves to its signer's runs; removed, it splits its run.
    await(_scope->execute("UPDATE session_commit_log SET certificate_id = 1 WHERE session_uuid = 'r' AND "
                          "commit_sequence IN (4, 5) AND commit_device_id = 'd'"));
    // With 4 and 5 now signed by fa, sequences 1 to 5 join into one run. The gap at 6 still keeps
    // 7 and 8 apart.
    QCOMPARE(await(_store->loadCommitRuns("r")), (std::vector<CommitRun>{run("d", 1, "fa", 1, 5), run("d", 1, "fa", 7, 8),
                                                                         run("e", 2, "fa", 1, 1)}));
    // Taking out 3 from the middle cuts 1 to 5 into 1 to 2 and 4 to 5, while taking out 8 at the
    // end only shortens its run to 7.
    await(_scope->execute("DELETE FROM session_commit_log WHERE session_uuid = 'r' AND commit_sequence IN (3, 8)"));
    QCOMPARE(await(_store->loadCommitRuns("r")),
             (std::vector<CommitRun>{run("d", 1, "fa", 1, 2), run("d", 1, "fa", 4, 5), run("d", 1, "fa", 7, 7),
                                     run("e", 2, "fa", 1, 1)}));
    QVERIFY(await(_store->loadUncheckedCommits("r")).empty());
    await(_scope->execute("DELETE FROM session_commit_log WHERE session_uuid = 'r'"));
    QVERIFY(await(_store->loadCommitRuns("r")).empty());
    QCOMPARE(await(_store->loadCommitRuns("other")), (std::vector<CommitRun>{run("d", 1, "fa", 6, 6)}));
}

// The vector maps a stream to its head, the last sequence already held; only commits above it are
// read. The expected ids are in log order, by term and then device, whatever the order of
// insertion.
void TestCommitLog::commitsAboveTheHeadsAreReadStreamByStream_data()
{
    QTest::addColumn<QString>("vector");
    QTest::addColumn<QString>("ids");
    QTest::newRow("no heads: everything") << "{}" << "a-d1-1 a-d1-2 a-d1-3 a-e2-1 a-e2-2";
    QTest::newRow("one stream above its head") << R"({"[\"d\",1]":2})" << "a-d1-3 a-e2-1 a-e2-2";
    // A head may lie beyond the log: 9 for a stream that ends at 2 gives nothing and is no error.
    QTest::newRow("every head reached") << R"({"[\"d\",1]":3,"[\"e\",2]":9})" << "";
    // A head of 1.5 counts as 1, so 2 is still read. Rounding up would skip that commit.
    QTest::newRow("a fraction holds its whole part") << R"({"[\"d\",1]":1.5,"[\"e\",2]":2})" << "a-d1-2 a-d1-3";
    // A head of -4 lies below every sequence, and the text "2" is no number and counts as no head,
    // so both streams are read whole. A head for a stream that is not in the log adds nothing.
    QTest::newRow("below zero, not a number, unknown stream")
        << R"({"[\"d\",1]":-4,"[\"e\",2]":"2","[\"x\",1]":1})" << "a-d1-1 a-d1-2 a-d1-3 a-e2-1 a-e2-2";
}

void TestCommitLog::commitsAboveTheHeadsAreReadStreamByStream()
{
    QFETCH(QString, vector);
    QFETCH(QString, ids);
    await(_scope->execute("DELETE FROM session_commit_log"));
    for (const auto &[device, term, sequence] :
         std::vector<std::tuple<std::string, int, int>>{{"e", 2, 2}, {"d", 1, 3}, {"d", 1, 1}, {"e", 2, 1}, {"d", 1, 2}})
        await(_scope->execute(commitRow("a", device, term, sequence, std::nullopt)));
    // Same stream name but another session, with a sequence above the heads used for it, so a read
    // that forgot the session would return it.
    await(_scope->execute(commitRow("b", "d", 1, 4, std::nullopt)));
    QStringList found;
    for (const auto &commit : await(_store->loadCommitsAbove("a", json::parse(vector.toStdString()))))
        found << QString::fromStdString(commit.payload.value().at("id").get<std::string>());
    QCOMPARE(found.join(' '), ids);
}

// A read long enough to be decoded on a pool thread gives what a short one
// gives: every row in log order, an unreadable one marked so.
void TestCommitLog::aLongReadComesBackAlikeFromThePool_data()
{
    QTest::addColumn<int>("rows");
    // The sizes sit on both sides of the threshold and well beyond it, so both ways of reading
    // must meet the same expectations.
    QTest::newRow("just short of the pool") << int(LocalDatabase::commitsReadAsideFrom) - 1;
    QTest::newRow("on the pool") << int(LocalDatabase::commitsReadAsideFrom);
    QTest::newRow("a shift's worth") << int(LocalDatabase::commitsReadAsideFrom) * 5;
}

void TestCommitLog::aLongReadComesBackAlikeFromThePool()
{
    QFETCH(int, rows);
    await(_scope->execute("DELETE FROM session_commit_log"));
    // The last row's payload is cut short.
    for (int sequence = 1; sequence < rows; ++sequence)
        await(_scope->execute(commitRow("a", "d", 1, sequence, std::nullopt)));
    // The payload stops after the key and cannot be parsed. It has the last sequence asked for, so
    // the readable rows are 1 to rows - 1.
    await(_scope->execute("INSERT INTO session_commit_log (session_uuid, commit_device_id, commit_leader_term, "
                          "commit_sequence, client_scan_id, payload_json) VALUES ('a', 'd', 1, " +
                          std::to_string(rows) + ", 'cut', '{\"id\":')"));
    // Another stream, not asked for.
    await(_scope->execute(commitRow("a", "e", 1, 1, std::nullopt)));
    const auto read = await(
        _store->loadCommitsInRanges("a", Json{{R"(["d",1])", Json::array({Json::array({1, rows})})}}));
    // The unreadable commit is counted: it keeps its place in the result, so a caller can tell it
    // from one that is absent.
    QCOMPARE(int(read.size()), rows);
    for (int sequence = 1; sequence < rows; ++sequence) {
        const auto &commit = read[size_t(sequence - 1)];
        QCOMPARE(commit.key.commitSequence, int64_t(sequence));
        QCOMPARE(commit.payload.value().at("id").get<std::string>(), "a-d1-" + std::to_string(sequence));
    }
    // An unreadable commit has no payload but a text in unreadable, so the payload must be tested
    // before it is used.
    QVERIFY(!read.back().payload);
    QVERIFY(!read.back().unreadable.empty());
}

namespace {

// Stores the stream's commits `first`..`last`, every `step`th, in one statement.
void storeStream(const SqliteConnectionPtr &scope, const std::string &session, const std::string &device, int term,
                 int first, int last, int step)
{
    // The recursive part counts from first by step while the next value is not above last: 1, 10
    // and 3 give 1, 4, 7 and 10. The first value is stored without that test, so first must not
    // exceed last. The parameters are bound by position, so their order must match the numbers in
    // the statement.
    await(scope->execute(
        "WITH RECURSIVE n(i) AS (SELECT ?4 UNION ALL SELECT i + ?5 FROM n WHERE i + ?5 <= ?6) "
        "INSERT INTO session_commit_log (session_uuid, commit_device_id, commit_leader_term, commit_sequence, "
        "client_scan_id, payload_json) SELECT ?1, ?2, ?3, i, ?1 || '-' || ?2 || ?3 || '-' || i, "
        "json_object('id', ?1 || '-' || ?2 || ?3 || '-' || i) FROM n",
        {session, device, int64_t(term), int64_t(first), int64_t(step), int64_t(last)}));
}

} // namespace

// However the log and the ranges fall across pages, a read a page at a time
// gives every commit asked for, in log order and once, no page longer than
// the bound, and then nothing more.
void TestCommitLog::aLongReadGoesAPageAtATime_data()
{
    // Streams as "device term first last step"; what is read as "device term first last step" too.
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<QString>("ranges");
    QTest::addColumn<QStringList>("read");
    // Sizes are derived from the store's own bound, so the cases stay on the page edges if that
    // bound changes.
    const int page = int(LocalDatabase::commitsPerPage);
    const auto stream = [](const char *device, int term, int first, int last, int step = 1) {
        return QStringLiteral("%1 %2 %3 %4 %5").arg(device).arg(term).arg(first).arg(last).arg(step);
    };
    const auto range = [](int from, int to) { return QStringLiteral("[%1,%2]").arg(from).arg(to); };
    // Exactly one full page: the read must then report its end, not repeat or invent a commit.
    QTest::newRow("a page's worth") << QStringList{stream("d", 1, 1, page)}
                                    << QString(R"({"[\"d\",1]":[%1]})").arg(range(1, page))
                                    << QStringList{stream("d", 1, 1, page)};
    // One commit more than a page can hold, so a second page is needed for that one alone.
    QTest::newRow("a page and one") << QStringList{stream("d", 1, 1, page + 1)}
                                    << QString(R"({"[\"d\",1]":[%1]})").arg(range(1, page + 1))
                                    << QStringList{stream("d", 1, 1, page + 1)};
    // With at most a page at a time this takes four pages or more. The upper bound 1e9 lies far
    // beyond the last commit and is written as a floating-point number, which ranges must accept.
    QTest::newRow("several pages") << QStringList{stream("d", 1, 1, 3 * page + 7)}
                                   << QString(R"({"[\"d\",1]":[[1,1e9]]})")
                                   << QStringList{stream("d", 1, 1, 3 * page + 7)};
    // Pages end inside one stream and go on into the next, in log order:
    // by term, then device.
    QTest::newRow("several streams with gaps")
        << QStringList{stream("e", 1, 1, page), stream("d", 2, 1, 2 * page, 3), stream("d", 1, 1, page + 5, 2)}
        << QString(R"({"[\"d\",2]":[[1,1e9]],"[\"e\",1]":[[1,1e9]],"[\"d\",1]":[[1,1e9]]})")
        << QStringList{stream("d", 1, 1, page + 5, 2), stream("e", 1, 1, page), stream("d", 2, 1, 2 * page, 3)};
    // The first range spans the end of page one's worth of sequences, the second is a single
    // commit, and the third asks up to 5 * page though the stream ends at 3 * page, so it yields
    // just its first two commits.
    QTest::newRow("ranges cutting across pages")
        << QStringList{stream("d", 1, 1, 3 * page), stream("e", 1, 1, 10)}
        << QString(R"({"[\"d\",1]":[%1,%2,%3],"[\"e\",1]":[[1,3]]})")
               .arg(range(page - 2, page + 2), range(2 * page, 2 * page), range(3 * page - 1, 5 * page))
        << QStringList{stream("d", 1, page - 2, page + 2), stream("d", 1, 2 * page, 2 * page),
                       stream("d", 1, 3 * page - 1, 3 * page), stream("e", 1, 1, 3)};
    // The two commits wanted lie almost four pages apart. An empty page means the end to the
    // caller, so the reader must pass over the stretch between them without handing out an empty
    // page.
    QTest::newRow("pages with nothing asked between the ranges")
        << QStringList{stream("d", 1, 1, 4 * page)}
        << QString(R"({"[\"d\",1]":[%1,%2]})").arg(range(1, 1), range(4 * page, 4 * page))
        << QStringList{stream("d", 1, 1, 1), stream("d", 1, 4 * page, 4 * page)};
}

void TestCommitLog::aLongReadGoesAPageAtATime()
{
    QFETCH(QStringList, log);
    QFETCH(QString, ranges);
    QFETCH(QStringList, read);
    await(_scope->execute("DELETE FROM session_commit_log"));
    // Expands a stream's text into the ids storeStream gives it, with the last sequence included,
    // so the same notation describes both what is stored and what is expected.
    const auto idsOf = [](const QStringList &streams, const std::string &session) {
        std::vector<std::string> ids;
        for (const auto &text : streams) {
            const auto f = text.split(' ');
            for (int sequence = f[2].toInt(); sequence <= f[3].toInt(); sequence += f[4].toInt())
                ids.push_back(session + "-" + f[0].toStdString() + f[1].toStdString() + "-" + std::to_string(sequence));
        }
        return ids;
    };
    for (const auto &text : log) {
        const auto f = text.split(' ');
        // Session b gets the same streams but is not asked for, so a page that strayed into it
        // would show ids starting with b.
        for (const std::string session : {"a", "b"})
            storeStream(_scope, session, f[0].toStdString(), f[1].toInt(), f[2].toInt(), f[3].toInt(), f[4].toInt());
    }
    const auto expected = idsOf(read, "a");

    auto reading = await(_store->readCommitsInRanges("a", json::parse(ranges.toStdString())));
    std::vector<std::string> paged;
    // Each call to next gives the following page, and the first empty one ends the loop; that is
    // the reader's only sign of the end.
    for (auto commits = await(reading.next()); !commits.empty(); commits = await(reading.next())) {
        QVERIFY(commits.size() <= LocalDatabase::commitsPerPage);
        for (const auto &commit : commits)
            paged.push_back(commit.payload.value().at("id").get<std::string>());
    }
    QCOMPARE(paged, expected);
    // Asking again after the end must give an empty page once more, not start over or fail.
    QVERIFY(await(reading.next()).empty());
    // The same ranges read in one call must give the same commits in the same order, so callers
    // can choose either way.
    std::vector<std::string> whole;
    for (const auto &commit : await(_store->loadCommitsInRanges("a", json::parse(ranges.toStdString()))))
        whole.push_back(commit.payload.value().at("id").get<std::string>());
    QCOMPARE(whole, expected);
}

// A store write asked for while a long read is under way waits for no more
// than the page being read: it is done, and its commit read, before the read
// ends.
void TestCommitLog::aWriteAskedForDuringALongReadIsDoneBetweenItsPages()
{
    await(_scope->execute("DELETE FROM session_commit_log"));
    const int page = int(LocalDatabase::commitsPerPage);
    storeStream(_scope, "a", "d", 1, 1, 2 * page, 1);
    // Leaves a hole at 2 * page + 1, beyond the first two pages' worth of commits, for the write
    // below to fill before the read gets that far.
    storeStream(_scope, "a", "d", 1, 2 * page + 2, 3 * page, 1);
    // The read is held here and awaited only after the write, which is how the two come to
    // overlap; awaiting it at once would leave nothing to test.
    auto reading = _store->loadCommitsInRanges("a", Json{{R"(["d",1])", Json::array({Json::array({1, 3 * page})})}});
    await(_scope->execute(commitRow("a", "d", 1, 2 * page + 1, std::nullopt)));
    const auto read = await(std::move(reading));
    // 3 * page - 1 commits were stored before the read was asked for, so the full count is reached
    // only if the commit written meanwhile was read too.
    QCOMPARE(int(read.size()), 3 * page);
    for (int sequence = 1; sequence <= 3 * page; ++sequence)
        QCOMPARE(read[size_t(sequence - 1)].payload.value().at("id").get<std::string>(),
                 "a-d1-" + std::to_string(sequence));
}

// A host's restore checks again only the unchecked commits whose proof may
// hold (or of the legacy stream); the others are not read at every start.
// Which may hold is found in the stored text without parsing it, so a text
// that escapes characters (a key may be spelt that way) is read too.
void TestCommitLog::aRestoreReadsWholeOnlyTheUncheckedCommitsThatMayCount_data()
{
    QTest::addColumn<QString>("device");
    // The tail of the payload's JSON text, put in after commit_sequence; it therefore starts with
    // a comma and leaves out the closing brace.
    QTest::addColumn<QString>("rest");
    QTest::addColumn<bool>("escaped");
    QTest::addColumn<bool>("read");
    const QString proof = R"(,"master_seq":4,"host_commit_proof":{"payload_base64":"e30=","signature_base64":"","certificate_pem":"pem"})";
    QTest::newRow("a proof a check reads") << "d" << proof << false << true;
    QTest::newRow("the same with its keys escaped in the stored text") << "d" << proof << true << true;
    // This stream is read even without a proof, so the device name alone is enough to select it.
    QTest::newRow("the legacy stream") << "legacy" << R"(,"master_seq":4)" << false << true;
    // What counts is which fields the proof has: without payload_base64 there is no signed text to
    // check, whatever else is in it.
    QTest::newRow("a proof without its signed payload")
        << "d" << R"(,"master_seq":4,"host_commit_proof":{"certificate_fingerprint":"ab","signature":"cd"})" << false
        << false;
    QTest::newRow("a proof without its certificate")
        << "d" << R"(,"master_seq":4,"host_commit_proof":{"payload_base64":"e30=","signature_base64":""})" << false
        << false;
    QTest::newRow("no proof") << "d" << R"(,"master_seq":4.5)" << false << false;
}

void TestCommitLog::aRestoreReadsWholeOnlyTheUncheckedCommitsThatMayCount()
{
    QFETCH(QString, device);
    QFETCH(QString, rest);
    QFETCH(bool, escaped);
    QFETCH(bool, read);
    await(_scope->execute("DELETE FROM session_commit_log"));
    const std::string payload = R"({"client_scan_id":"a","session_uuid":"u","commit_device_id":")" +
                                device.toStdString() + R"(","commit_leader_term":1,"commit_sequence":1)" +
                                rest.toStdString() + "}";
    // No fingerprint is passed, so the commit stays unchecked and its payload is stored as whole
    // text, which the next step can edit.
    await(_scope->transaction(
        [payload](SqlTransaction tx) { return LocalDatabase::_recordCommitment(tx, json::parse(payload)); }));
    if (escaped)
        await(_scope->execute("UPDATE session_commit_log SET payload_json = replace(replace(payload_json, "
                              "'payload_base64', 'payload\\u005fbase64'), 'certificate_pem', 'certificate\\u005fpem')"));

    const auto unchecked = await(_store->loadUncheckedCommitsThatMayCount("u"));
    QCOMPARE(unchecked.size(), size_t(read ? 1 : 0));
    // Both sides are compared as parsed and dumped text, so the escaped row must come back with
    // its keys in plain spelling.
    if (read)
        QCOMPARE(json::dump(unchecked.front()), json::dump(json::parse(payload)));
    // Every one of them is still there for those that read the whole log.
    QCOMPARE(await(_store->loadUncheckedCommits("u")).size(), size_t(1));
}

// Makes a main with a core application and no GUI, so the tests run without a display. The moc
// file is included after it because the class with Q_OBJECT is defined in this source file and not
// in a header.
QTEST_GUILESS_MAIN(TestCommitLog)
#include "tst_commit_log.moc"
