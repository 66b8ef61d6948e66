// The host's commit log as a disk may leave it: rows of the log changed on
// the real scope file between two runs of a real host, and what the host
// then announces, serves and reports to scripted peers over TLS on loopback.
// A stored commit counts and is served only while it holds; the host's own
// comes again signed from the scan it still holds, and no peer's scan of a
// ticket it admitted is let in a second time.

#include "core/crypto.h"
#include "lan/host/master_host.h"
#include "lan/session_proofs.h"
#include "support/await.h"
#include "support/crash_report_sink.h"
#include "support/host_bed.h"
#include "support/json_compare.h"

#include <QDir>
#include <QTest>

#include <sqlite3.h>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

const PeerStation &earlierHostStation()
{
    static const PeerStation station = makeStation("old-host", 3);
    return station;
}

Json scanMessage(const ScanResultCardModel &card, const std::string &payload)
{
    return Json{{"scan", card.toSql(payload)}, {"capture_sidecar", nullptr}};
}

// An admission of TICKET-1n that the earlier host committed as its n-th.
Json earlierCommit(HostBed &bed, int n)
{
    const std::string payload = "TICKET-1" + std::to_string(n);
    Json row = bedScan("old-" + std::to_string(n), payload, bed.clock().now(), "peer-a")
                   .copyWith({.decisionStatus = ScanStatus::accepted,
                              .authority = ScanAuthority::hostCommit,
                              .commitDeviceId = std::string("old-host"),
                              .commitLeaderTerm = int64_t(1),
                              .commitSequence = int64_t(n)})
                   .toSql(payload);
    row["master_seq"] = 100 + n;
    return signHostCommit(row, earlierHostStation().identity);
}

// Runs `change` on the bed's scope file through a connection of its own.
QString onScopeFile(HostBed &bed, const std::function<QString(sqlite3 *)> &change)
{
    const auto path = QDir(bed.directory()).filePath(QString::fromStdString(bed.store().captureScope()));
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.toUtf8().constData(), &db) != SQLITE_OK)
        return "open failed";
    const QString failure = change(db);
    sqlite3_close(db);
    return failure;
}

QString execute(sqlite3 *db, const std::string &sql)
{
    char *error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    QString text = rc == SQLITE_OK ? QString() : QString::fromUtf8(error ? error : "failed");
    sqlite3_free(error);
    return text;
}

// Flips one bit of the middle byte of a BLOB column of the scan's log row.
QString flipMiddleByte(sqlite3 *db, const std::string &column, const std::string &scanId)
{
    sqlite3_stmt *read = nullptr;
    sqlite3_prepare_v2(db, ("SELECT " + column + " FROM session_commit_log WHERE client_scan_id = ?").c_str(), -1,
                       &read, nullptr);
    sqlite3_bind_text(read, 1, scanId.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(read) != SQLITE_ROW || sqlite3_column_type(read, 0) != SQLITE_BLOB) {
        sqlite3_finalize(read);
        return "no such blob";
    }
    QByteArray bytes(static_cast<const char *>(sqlite3_column_blob(read, 0)), sqlite3_column_bytes(read, 0));
    sqlite3_finalize(read);
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x10);
    sqlite3_stmt *write = nullptr;
    sqlite3_prepare_v2(db, ("UPDATE session_commit_log SET " + column + " = ? WHERE client_scan_id = ?").c_str(), -1,
                       &write, nullptr);
    sqlite3_bind_blob(write, 1, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(write, 2, scanId.c_str(), -1, SQLITE_TRANSIENT);
    const bool done = sqlite3_step(write) == SQLITE_DONE && sqlite3_changes(db) == 1;
    sqlite3_finalize(write);
    return done ? QString() : QString("not changed");
}

// What the host reported and what its store reported to crash reporting.
int countReports(const HostBed &bed, const CrashReportSink &store, const std::string &operation)
{
    int count = int(std::count_if(bed.reports().begin(), bed.reports().end(),
                                  [&](const auto &report) { return report.first == operation; }));
    for (const Json &event : store.errors())
        count += event.at("tags").at("operation") == operation ? 1 : 0;
    return count;
}

} // namespace

class TestSessionHostStoredCommits : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aStoredCommitCountsOnlyWhileItHolds_data();
    void aStoredCommitCountsOnlyWhileItHolds();
    void aCommitChangedWhileHostingIsNotServed();
};

// The host commits own-1..3 (TICKET-1..3) and merges the earlier host's
// old-1..3 (TICKET-11..13); then one thing of the log changes on disk.
// `served`: the scans whose commits a peer that holds nothing gets, each
// checked against the session's signers; `held`: the heads the welcome
// announces (own stream, earlier host's stream); `report`: what the host
// reported, and how often.
void TestSessionHostStoredCommits::aStoredCommitCountsOnlyWhileItHolds_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("served");
    QTest::addColumn<int>("ownHead");
    QTest::addColumn<int>("earlierHead");
    QTest::addColumn<QString>("report");
    QTest::addColumn<int>("reports");
    const QString all = "own-1 own-2 own-3 old-1 old-2 old-3";
    QTest::newRow("nothing") << "none" << all << 3 << 3 << "check-lan-commit" << 0;
    QTest::newRow("own commit's signature flipped: signed again") << "own signature" << all << 3 << 3
                                                                 << "check-lan-commit" << 1;
    QTest::newRow("own commit's signed text flipped: signed again") << "own text" << all << 3 << 3
                                                                   << "check-lan-commit" << 1;
    QTest::newRow("own commit's row gone: signed again") << "own row" << all << 3 << 3 << "check-lan-commit" << 1;
    QTest::newRow("own certificate changed: every own commit signed again")
        << "own certificate" << all << 3 << 3 << "check-lan-commit" << 3;
    QTest::newRow("earlier host's signature flipped: left out")
        << "earlier signature" << "own-1 own-2 own-3 old-1 old-3" << 3 << 1 << "check-lan-commit" << 1;
    QTest::newRow("earlier host's signed text flipped: left out")
        << "earlier text" << "own-1 own-2 own-3 old-1 old-3" << 3 << 1 << "check-lan-commit" << 1;
    QTest::newRow("own run widened: counted from the log") << "own run" << all << 3 << 3 << "count-commit-runs" << 1;
    QTest::newRow("earlier host's run widened: counted from the log")
        << "earlier run" << all << 3 << 3 << "count-commit-runs" << 1;
}

void TestSessionHostStoredCommits::aStoredCommitCountsOnlyWhileItHolds()
{
    QFETCH(QString, damage);
    QFETCH(QString, served);
    QFETCH(int, ownHead);
    QFETCH(int, earlierHead);
    QFETCH(QString, report);
    QFETCH(int, reports);
    CrashReportSink storeReports;
    HostBedOptions options;
    options.manifest = bedTicketList(20);
    HostBed bed(options);
    bed.setLanAddress("127.0.0.1");
    await(bed.store().saveTrustedCommitCertificates(
        HostBed::sessionUuid, Json::array({{{"device_id", "old-host"},
                                            {"certificate_fingerprint", earlierHostStation().identity.fingerprint()}}})));
    const TrustedCommitCertificates trusted = {{HostBed::hostDeviceId, {bed.identity().fingerprint()}},
                                               {"old-host", {earlierHostStation().identity.fingerprint()}}};
    bed.start();
    const auto at = bed.clock().now();
    for (int n = 1; n <= 3; ++n) {
        const std::string payload = "TICKET-" + std::to_string(n);
        await(bed.host().submitScan(bedScan("own-" + std::to_string(n), payload, at, HostBed::hostDeviceId), payload));
    }
    {
        auto peer = bed.connectPeer();
        QVERIFY(peer->join(stationA()).is_object());
        for (int n = 1; n <= 3; ++n)
            peer->sendSession("commit_replay", Json{{"commit", earlierCommit(bed, n)}, {"capture_final", nullptr},
                                                    {"capture_sidecar", nullptr}});
        QVERIFY(spinFor([&] { return bed.host().masterSeq() == 6; }));
    }
    bed.stop();

    const std::string own = HostBed::hostDeviceId;
    QCOMPARE(onScopeFile(bed, [&](sqlite3 *db) -> QString {
                 if (damage == "own signature")
                     return flipMiddleByte(db, "signature", "own-2");
                 if (damage == "own text")
                     return flipMiddleByte(db, "signed_scan", "own-2");
                 if (damage == "earlier signature")
                     return flipMiddleByte(db, "signature", "old-2");
                 if (damage == "earlier text")
                     return flipMiddleByte(db, "signed_scan", "old-2");
                 if (damage == "own row")
                     return execute(db, "DELETE FROM session_commit_log WHERE client_scan_id = 'own-2'");
                 if (damage == "own certificate")
                     // One letter of the certificate's base64 text: another certificate.
                     return execute(db, "UPDATE commit_certificates SET certificate_pem = substr(certificate_pem, 1, "
                                        "300) || CASE substr(certificate_pem, 301, 1) WHEN 'A' THEN 'B' ELSE 'A' END "
                                        "|| substr(certificate_pem, 302) WHERE certificate_fingerprint = '" +
                                            bed.identity().fingerprint() + "'");
                 if (damage == "own run" || damage == "earlier run")
                     return execute(db, "UPDATE commit_runs SET last = 1000 WHERE commit_device_id = '" +
                                            (damage == "own run" ? own : std::string("old-host")) + "'");
                 return QString();
             }),
             QString());

    bed.makeHost();
    bed.start();
    QCOMPARE(countReports(bed, storeReports, report.toStdString()), reports);
    auto peer = bed.connectPeer();
    const Json welcome = peer->join(stationA());
    KR_COMPARE_JSON(welcome["commit_vector"], (Json{{R"(["host-device",1])", ownHead}, {R"(["old-host",1])", earlierHead}}));
    const QStringList expected = served.split(' ');
    QVERIFY(spinFor([&] { return peer->receivedOfKind("scan_commit").size() >= size_t(expected.size()); }));
    QTest::qWait(300);
    QStringList heard;
    for (const auto &message : peer->receivedOfKind("scan_commit")) {
        const auto verified = verifyHostCommitProof(message["data"]["commit"], HostBed::eventUuid,
                                                    HostBed::sessionUuid, trusted);
        QVERIFY2(verified, json::dump(message["data"]["commit"]["client_scan_id"]).c_str());
        heard << QString::fromStdString((*verified)["client_scan_id"].get<std::string>());
    }
    QCOMPARE(heard, expected);

    // The host still holds every scan: the same tickets from a peer are
    // duplicates, the damaged commit's own among them.
    for (const std::string ticket : {"TICKET-2", "TICKET-12"}) {
        peer->sendSession("scan", scanMessage(bedScan("again-" + ticket, ticket, at.addSeconds(5), "peer-a"), ticket));
        const Json ack = peer->waitFor("scan_ack");
        KR_COMPARE_JSON(ack["data"]["scan"]["status"], "duplicateOfflineScan");
    }
    // The next own commit follows the stream's real head (the two refusals
    // took 4 and 5).
    const auto next = await(bed.host().submitScan(bedScan("own-4", "TICKET-4", at, own), "TICKET-4"));
    QCOMPARE(next.commitSequence(), std::optional<int64_t>(6));

    if (earlierHead < 3) {
        // A peer that holds the earlier host's commit as signed puts it back,
        // under the master sequence its scan had.
        const auto before = await(bed.store().loadScanRow("old-2"));
        peer->sendSession("commit_replay", Json{{"commit", earlierCommit(bed, 2)}, {"capture_final", nullptr},
                                                {"capture_sidecar", nullptr}});
        // Left out when served, so the one heard is the one put back (own-4's
        // may come before or after it).
        Json merged;
        QVERIFY(spinFor([&] {
            for (const auto &message : peer->receivedOfKind("scan_commit"))
                if (message["data"]["scan"]["client_scan_id"] == "old-2")
                    merged = message;
            return merged.is_object();
        }));
        KR_COMPARE_JSON(merged["data"]["master_seq"], before->at("master_seq"));
        KR_COMPARE_JSON(await(bed.store().loadScanRow("old-2"))->at("master_seq"), before->at("master_seq"));
        auto late = bed.connectPeer();
        KR_COMPARE_JSON(late->join(stationA())["commit_vector"],
                        (Json{{R"(["host-device",1])", 6}, {R"(["old-host",1])", 3}}));
    }
    // The next start finds nothing more to put right.
    bed.stop();
    const int before = int(bed.reports().size() + storeReports.errors().size());
    bed.makeHost();
    bed.start();
    QCOMPARE(int(bed.reports().size() + storeReports.errors().size()), before);
}

// A row that changes while the host runs is checked when it is served: the
// host's own goes out signed again, nothing is served as it was changed.
void TestSessionHostStoredCommits::aCommitChangedWhileHostingIsNotServed()
{
    CrashReportSink storeReports;
    HostBedOptions options;
    options.manifest = bedTicketList(20);
    HostBed bed(options);
    bed.setLanAddress("127.0.0.1");
    bed.start();
    const auto at = bed.clock().now();
    for (int n = 1; n <= 3; ++n) {
        const std::string payload = "TICKET-" + std::to_string(n);
        await(bed.host().submitScan(bedScan("own-" + std::to_string(n), payload, at, HostBed::hostDeviceId), payload));
    }
    QCOMPARE(onScopeFile(bed, [](sqlite3 *db) { return flipMiddleByte(db, "signature", "own-2"); }), QString());
    auto peer = bed.connectPeer();
    QVERIFY(peer->join(stationA()).is_object());
    QVERIFY(spinFor([&] { return peer->receivedOfKind("scan_commit").size() >= 3; }));
    QStringList heard;
    for (const auto &message : peer->receivedOfKind("scan_commit")) {
        const auto verified = verifyHostCommitProof(message["data"]["commit"], HostBed::eventUuid,
                                                    HostBed::sessionUuid,
                                                    {{HostBed::hostDeviceId, {bed.identity().fingerprint()}}});
        QVERIFY(verified);
        heard << QString::fromStdString((*verified)["client_scan_id"].get<std::string>());
    }
    QCOMPARE(heard.join(' '), QString("own-1 own-2 own-3"));
    QCOMPARE(countReports(bed, storeReports, "serve-lan-commit"), 1);
}

QTEST_GUILESS_MAIN(TestSessionHostStoredCommits)
#include "tst_session_host_stored_commits.moc"
