// Heartbeats, commit replay, manifest updates and requests, relayed backend
// outcomes and guest-capture operations, against a real host over TLS.

#include "core/errors.h"
#include "core/scan_hash.h"
#include "data/local_database.h"
#include "lan/host/master_host.h"
#include "lan/session_protocol.h"
#include "support/await.h"
#include "support/host_bed.h"
#include "support/json_compare.h"
#include "support/relay_signer.h"
#include "support/test_identity.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <numeric>

#include <sqlite3.h>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

// Built at first use and shared by the whole run. The manifests name its public key as the trusted
// relay key and the proofs are made with the same object, so the host can check one against the
// other.
const RelayTestSigner &signer()
{
    static const RelayTestSigner instance;
    return instance;
}

// Ticket n carries the hash of the payload "TICKET-n", so a scan of that text finds it. Two calls
// with the same arguments give equal lists, so a test can rename three tickets of a second list
// and expect a delta of exactly three. A count of 0 gives an empty list.
std::vector<TicketSnapshot> tickets(int count, const std::string &holder = "Holder")
{
    std::vector<TicketSnapshot> list;
    for (int i = 1; i <= count; ++i)
        list.push_back(TicketSnapshot({.eventUuid = HostBed::eventUuid,
                                       .guestTicketUuid = "guest-" + std::to_string(i),
                                       .qrPayloadHash = scanPayloadHash("TICKET-" + std::to_string(i)),
                                       .ticketHolderName = holder + " " + std::to_string(i),
                                       .issuedTicketUuid = "issued-" + std::to_string(i)}));
    return list;
}

// The cursor follows from the revision, 2 giving "cursor-2", but the hash is independent of it: a
// caller who raises the revision and leaves the hash out gets "manifest-1" again. The signer's
// public key goes into each list, which is what later lets the host check relayed proofs.
OfflineManifest listOf(std::vector<TicketSnapshot> list, int64_t revision, std::string hash = "manifest-1",
                       Json policy = Json::object())
{
    return OfflineManifest({.eventUuid = HostBed::eventUuid,
                            .eventName = "Launch night",
                            .manifestHash = std::move(hash),
                            .tickets = std::move(list),
                            .cursor = "cursor-" + std::to_string(revision),
                            .trustedRelayPublicKey = signer().publicKeyBase64(),
                            .revision = revision,
                            .capturePolicy = std::move(policy)});
}

// The starting list holds TICKET-1 to TICKET-10 at revision 1, so a list has to come with a higher
// revision to replace it. Without an operator id the host has no online account of its own.
HostBedOptions options(std::optional<std::string> operatorUserId = std::nullopt)
{
    HostBedOptions options;
    options.operatorUserId = std::move(operatorUserId);
    options.manifest = listOf(tickets(10), 1);
    return options;
}

// The scan bears the host's own device id, so its commit lands in the host's stream, the one the
// tests below count in.
ScanResultCardModel ownScan(HostBed &bed, int n)
{
    return bedScan("own-" + std::to_string(n), "TICKET-" + std::to_string(n), bed.clock().now(), HostBed::hostDeviceId);
}

// Each scan is awaited before the next, so scan n gets commit sequence n, and the tests name
// sequences on that ground. A count above the ten listed tickets still gives one commit for each
// scan.
void commitOwnScans(HostBed &bed, int count)
{
    for (int n = 1; n <= count; ++n)
        await(bed.host().submitScan(ownScan(bed, n), "TICKET-" + std::to_string(n)));
}

// A live commit arrives under the same message kind, so the replay flag tells them apart, and a
// missing flag counts as live. Sequences stay in order of arrival with repeats kept, so comparing
// the result with a plain list shows gaps, disorder and duplicates at once.
std::vector<int64_t> replayedSequences(ScriptedPeer &peer)
{
    std::vector<int64_t> sequences;
    for (const auto &message : peer.receivedOfKind("scan_commit")) {
        if (message["data"].value("replay", false))
            sequences.push_back(message["data"]["commit"]["commit_sequence"].get<int64_t>());
    }
    return sequences;
}

// Key of the host's stream in heads, vectors and ranges. It is the text of a JSON array and is
// matched as a string, so a blank after the comma would make it another stream.
const std::string hostStream = "[\"host-device\",1]";

// The scan id follows from the operation id, "op-1" giving "scan-op-1". Calling it twice with one
// id gives equal requests, which is what lets a second caller join a pending operation instead of
// being refused.
Json operation(const std::string &id, const std::string &type = "refresh_capture_match")
{
    return Json{{"operation_uuid", id},
                {"type", type},
                {"event_uuid", HostBed::eventUuid},
                {"session_uuid", HostBed::sessionUuid},
                {"original_client_scan_id", "scan-" + id}};
}

// The proof is made over the fields before relay_proof is added, since a signature cannot cover
// itself. The identifying fields are copied from the request, so the answer fits the operation it
// belongs to.
Json signedResult(const Json &op)
{
    Json data = Json{{"operation_uuid", op["operation_uuid"]},
                     {"original_client_scan_id", op["original_client_scan_id"]},
                     {"type", op["type"]},
                     {"status", "matched"}};
    Json result = data;
    result["relay_proof"] = signer().proof("capture_operation_result", HostBed::eventUuid, data, HostBed::sessionUuid);
    return result;
}

// Empty text means the task ended without an exception, so comparing the result with an expected
// message also fails when the operation unexpectedly succeeds.
std::string failureText(QCoro::Task<Json> task)
{
    try {
        await(std::move(task));
    } catch (const std::exception &error) {
        return error.what();
    }
    return {};
}

// Runs statements on the scope file beside the store.
QString onScopeFile(HostBed &bed, const std::string &sql)
{
    // The scope names the file inside the bed's directory, and it is opened on a connection of its
    // own, so the rows get there without passing through the host.
    const auto path = QDir(bed.directory()).filePath(QString::fromStdString(bed.store().captureScope()));
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.toUtf8().constData(), &db) != SQLITE_OK)
        return "open failed";
    // Another connection may hold the lock for a moment; the statement then retries for up to two
    // seconds instead of failing at once as busy.
    sqlite3_busy_timeout(db, 2000);
    char *error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // The message is copied into the QString before SQLite's buffer is freed below. A null string
    // stands for success, which is what the callers compare with.
    QString text = rc == SQLITE_OK ? QString() : QString::fromUtf8(error ? error : "failed");
    sqlite3_free(error);
    sqlite3_close(db);
    return text;
}

// Counts results rather than messages. The peer keeps everything it received, so successive calls
// give running totals: 198, then 396, not 198 twice.
size_t resultCount(const std::vector<Json> &messages)
{
    size_t count = 0;
    for (const auto &message : messages)
        count += message["data"]["results"].size();
    return count;
}

// The peer offers itself as an online relay; waits, tick by tick, until the
// host lists it among the relays of its heartbeat (a fixed wait is too short
// on a loaded machine).
bool offerRelay(HostBed &bed, ScriptedPeer &peer, const std::string &deviceId)
{
    // Each round offers again, gives the socket 20 ms of real time, then moves the host's clock
    // one second so that a new heartbeat goes out. Five rounds of up to two seconds bound the wait
    // at about ten seconds. The host's clock has moved on by one to five seconds when this
    // returns.
    for (int tick = 0; tick < 5; ++tick) {
        peer.sendSession("heartbeat", Json{{"relay_available", true}, {"last_log_index", 0}});
        QTest::qWait(20);
        bed.advance(1s);
        const bool listed = spinFor(
            [&] {
                const auto beats = peer.receivedOfKind("heartbeat");
                if (beats.empty())
                    return false;
                // Just the newest heartbeat counts, since an older one may show a state that no
                // longer holds.
                for (const auto &device : beats.back()["data"]["manifest_relay_devices"])
                    if (device == Json(deviceId))
                        return true;
                return false;
            },
            2s);
        if (listed)
            return true;
    }
    return false;
}

} // namespace

// Each test builds its own host and scripted peers, so no state passes between them. Two times run
// side by side: advance() moves the host's clock, while spinFor and qWait let real time pass for
// the sockets. A typical check spins until the expected count is there, then waits a little longer
// to catch surplus messages. On a peer, waitFor moves past the message it returns, while
// receivedOfKind keeps counting everything since the connection began.
class TestSessionHostRelay : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void heartbeatsTellCoverageAndRelays()
    {
        HostBed bed(options());
        bed.setLanAddress("127.0.0.1");
        bed.start();
        auto a = bed.connectPeer();
        QVERIFY(a->join(stationA()).is_object());
        auto b = bed.connectPeer();
        QVERIFY(b->join(stationB()).is_object());
        commitOwnScans(bed, 2);
        a->sendSession("heartbeat", Json{{"relay_available", true}, {"last_log_index", 2}});
        b->sendSession("heartbeat", Json{{"relay_available", true}, {"last_log_index", 1}});
        // The two offers travel over separate sockets and need real time to be read. Were the
        // clock moved first, the heartbeat of that tick could be built before the host knew of the
        // relay.
        QTest::qWait(100);
        bed.advance(1s);
        // Heartbeats sent at admission came before the two commits, so the test waits for one that
        // already counts them.
        QVERIFY(spinFor([&] {
            const auto beats = b->receivedOfKind("heartbeat");
            return !beats.empty() && beats.back()["data"]["master_seq"] == Json(2);
        }));
        const Json data = b->receivedOfKind("heartbeat").back()["data"];
        std::vector<std::string> keys;
        for (const auto &[key, value] : data.items())
            keys.push_back(key);
        // The order of the keys is compared as well as their names, so adding or moving a field in
        // the heartbeat fails here.
        QCOMPARE(keys, (std::vector<std::string>{"master_device_id", "manifest_cursor", "master_seq", "commit_heads",
                                                 "commit_vector", "commit_received", "manifest_relay_available",
                                                 "manifest_relay_devices", "roster", "sent_at", "heartbeat_seq"}));
        KR_COMPARE_JSON(data["manifest_cursor"], "cursor-1");
        KR_COMPARE_JSON(data["commit_heads"], (Json{{hostStream, 2}}));
        KR_COMPARE_JSON(data["commit_vector"], (Json{{hostStream, 2}}));
        // Only a signed-in relay counts.
        KR_COMPARE_JSON(data["manifest_relay_devices"], Json::array({"peer-a"}));
        KR_COMPARE_JSON(data["roster"][0]["device_id"], HostBed::hostDeviceId);
        // The host stands first in its own roster. The peer behind it shows the log index it
        // reported itself, 2 for peer-a where peer-b said 1.
        KR_COMPARE_JSON(data["roster"][1]["last_log_index"], 2);
        QVERIFY(!data["sent_at"].get<std::string>().ends_with("Z"));
    }

    void replayByRanges()
    {
        HostBed bed(options());
        bed.setLanAddress("127.0.0.1");
        bed.start();
        commitOwnScans(bed, 6);
        auto peer = bed.connectPeer();
        // A head of 6 tells the host that this peer lacks nothing, so admission replays nothing
        // and whatever is replayed later answers a request.
        QVERIFY(peer->join(stationA(), Json{{hostStream, 6}}).is_object());
        QVERIFY(replayedSequences(*peer).empty());

        // Of the three entries just [3, 5] is a range, with both ends included, giving 3, 4 and 5.
        // The bare text and the array of one number are passed over without spoiling the good
        // range beside them.
        peer->sendSession("replay_request", Json{{"ranges", {{hostStream, Json::array({Json::array({3, 5}), "x",
                                                                                        Json::array({1})})}}}});
        QVERIFY(spinFor([&] { return replayedSequences(*peer).size() == 3; }));
        QTest::qWait(100);
        QCOMPARE(replayedSequences(*peer), (std::vector<int64_t>{3, 4, 5}));

        // A second request within the interval would be held back, so the clock moves past it
        // first and the next request is served at once.
        bed.advance(SessionHost::replayRequestInterval);
        peer->sendSession("replay_request", Json::object());
        // A request without ranges asks for the whole log: the 3 commits from before and 6 more
        // make 9.
        QVERIFY(spinFor([&] { return replayedSequences(*peer).size() == 9; }));
        const Json replayed = peer->receivedOfKind("scan_commit").back()["data"];
        KR_COMPARE_JSON(replayed["replay"], true);
        // A replayed message carries the same object under both names, and master_seq tells the
        // head of the log, not the place of this commit in it.
        KR_COMPARE_JSON(replayed["scan"], replayed["commit"]);
        KR_COMPARE_JSON(replayed["master_seq"], 6);
    }

    // Asked again and again, however the requests are spread, the log goes
    // out once, and once more a replay interval later for all the requests
    // that came meanwhile; a request after a quiet interval is served at once.
    void repeatedReplayRequestsAreServedOnce()
    {
        HostBed bed(options());
        bed.setLanAddress("127.0.0.1");
        bed.start();
        commitOwnScans(bed, 6);
        auto peer = bed.connectPeer();
        QVERIFY(peer->join(stationA(), Json{{hostStream, 6}}).is_object());
        // Reaching the count is half the check. The comma expression then lets 300 ms pass and
        // counts again, so a log sent once too often is caught as well.
        const auto replayedSettle = [&](size_t count) {
            return spinFor([&] { return replayedSequences(*peer).size() >= count; }) &&
                   (QTest::qWait(300), replayedSequences(*peer).size() == count);
        };
        // Twenty requests without a pause for a log of 6 commits: 6 messages are expected, not
        // 120.
        for (int i = 0; i < 20; ++i)
            peer->sendSession("replay_request", Json::object());
        QVERIFY2(replayedSettle(6), qPrintable(QString::number(replayedSequences(*peer).size())));
        // Each after the last was served.
        for (int i = 0; i < 10; ++i) {
            peer->sendSession("replay_request", Json::object());
            QTest::qWait(50);
        }
        QVERIFY2(replayedSettle(6), qPrintable(QString::number(replayedSequences(*peer).size())));
        // The requests held back are now answered together by one more replay, 6 and 6 making 12.
        bed.advance(SessionHost::replayRequestInterval);
        QVERIFY2(replayedSettle(12), qPrintable(QString::number(replayedSequences(*peer).size())));
        // Nothing was asked since the last replay, so this interval passes in silence. It also
        // leaves the host free to serve the next request at once: 2 and 3 bring the total to 14.
        bed.advance(SessionHost::replayRequestInterval);
        QTest::qWait(200);
        QCOMPARE(replayedSequences(*peer).size(), size_t(12));
        peer->sendSession("replay_request", Json{{"ranges", {{hostStream, Json::array({Json::array({2, 3})})}}}});
        QVERIFY(replayedSettle(14));
        QVERIFY(!peer->isClosed());
    }

    void rangesThatAreNoObjectFailTheMessage()
    {
        HostBed bed(options());
        bed.setLanAddress("127.0.0.1");
        bed.start();
        commitOwnScans(bed, 2);
        auto peer = bed.connectPeer();
        QVERIFY(peer->join(stationA(), Json{{hostStream, 2}}).is_object());
        // Ranges given as an array are not treated as ranges left out, which would replay both
        // commits. The message is dropped as a whole and the connection stays open.
        peer->sendSession("replay_request", Json{{"ranges", Json::array()}});
        QTest::qWait(200);
        QVERIFY(replayedSequences(*peer).empty());
        QVERIFY(!peer->isClosed());
    }

    // A peer coming back after commits it missed gets exactly those.
    void admissionReplaysWhatTheVectorLacks_data()
    {
        QTest::addColumn<QString>("vector");
        QTest::addColumn<std::vector<int64_t>>("replayed");
        // The log holds nine commits, so a head of 7 leaves 8 and 9 to send.
        QTest::newRow("two missed") << R"({"@H":7})" << std::vector<int64_t>{8, 9};
        QTest::newRow("a new station") << "{}" << std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9};
        // A head for a stream the host did not write says nothing about the host's own, so the
        // whole log is due.
        QTest::newRow("another stream only") << R"({"@O":4})" << std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9};
        // Heads need not be whole or positive. After 5.5 the first sequence above it is 6, and
        // after -3 it is 1, the start of the log.
        QTest::newRow("a fraction") << R"({"@H":5.5})" << std::vector<int64_t>{6, 7, 8, 9};
        QTest::newRow("below zero") << R"({"@H":-3})" << std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9};
        QTest::newRow("nothing missed") << R"({"@H":9})" << std::vector<int64_t>{};
    }
    void admissionReplaysWhatTheVectorLacks()
    {
        QFETCH(QString, vector);
        QFETCH(std::vector<int64_t>, replayed);
        HostBed bed(options());
        bed.setLanAddress("127.0.0.1");
        bed.start();
        commitOwnScans(bed, 9);
        auto peer = bed.connectPeer();
        // @H names the host's own stream, @O another.
        const Json given = json::parse(vector.toStdString());
        Json heads = Json::object();
        for (const auto &[key, head] : given.items())
            heads[key == "@H" ? hostStream : key == "@O" ? std::string(R"(["other",1])") : key] = head;
        QVERIFY(peer->join(stationA(), heads).is_object());
        // With nothing expected this holds at once, and with a few expected it cannot see extra
        // ones. The pause and the exact comparison below are what show that no other commit was
        // sent.
        QVERIFY(spinFor([&] { return replayedSequences(*peer).size() >= replayed.size(); }));
        QTest::qWait(100);
        QCOMPARE(replayedSequences(*peer), replayed);
    }

    // A log longer than a turn's worth goes out over several turns of the
    // loop, whole, in order and once.
    void aLongLogIsReplayedWholeAcrossTurns_data()
    {
        QTest::addColumn<int>("commits");
        // The rows sit around the limit of one turn: exactly full, one commit left over for a
        // second turn, and three full turns with seven more.
        QTest::newRow("one turn's worth") << int(SessionHost::replayCommitsPerTurn);
        QTest::newRow("one more") << int(SessionHost::replayCommitsPerTurn) + 1;
        QTest::newRow("several turns") << int(SessionHost::replayCommitsPerTurn) * 3 + 7;
    }
    void aLongLogIsReplayedWholeAcrossTurns()
    {
        QFETCH(int, commits);
        HostBed bed(options());
        bed.setLanAddress("127.0.0.1");
        bed.start();
        commitOwnScans(bed, commits);
        auto peer = bed.connectPeer();
        QVERIFY(peer->join(stationA(), Json::object()).is_object());
        QVERIFY(spinFor([&] { return int(replayedSequences(*peer).size()) >= commits; }));
        QTest::qWait(100);
        std::vector<int64_t> expected(static_cast<size_t>(commits));
        // Filled with 1, 2, 3 and so on up to the count, so a single comparison covers
        // completeness, order and repeats across the turn boundaries.
        std::iota(expected.begin(), expected.end(), 1);
        QCOMPARE(replayedSequences(*peer), expected);
    }

    // A peer gone while its replay is under way is let go, and the next one
    // gets the whole log.
    void aPeerGoneMidReplayIsLetGo()
    {
        const int commits = int(SessionHost::replayCommitsPerTurn) * 3 + 7;
        HostBed bed(options());
        bed.setLanAddress("127.0.0.1");
        bed.start();
        commitOwnScans(bed, commits);
        auto gone = bed.connectPeer();
        QVERIFY(gone->join(stationA(), Json::object()).is_object());
        // abort() drops the connection at once without sending what is still queued, so the host
        // loses the peer with several turns of log to go rather than after an orderly end.
        gone->socket()->abort();
        // The next peer joins as the same station, so the old connection has to be gone first for
        // the count of 1 at the end to mean the new one.
        QVERIFY(spinFor([&] { return bed.host().peerCount() == 0; }));
        auto next = bed.connectPeer();
        QVERIFY(next->join(stationA(), Json::object()).is_object());
        QVERIFY(spinFor([&] { return int(replayedSequences(*next).size()) >= commits; }));
        QTest::qWait(100);
        QCOMPARE(int(replayedSequences(*next).size()), commits);
        QCOMPARE(bed.host().peerCount(), 1);
    }

    // A station joining mid-shift is sent the log beside the line of every
    // peer's messages: another door's scan is committed, and sent to the
    // joiner as well, while the joiner's log is still going out.
    void aDoorsScanIsCommittedWhileAJoinersLogGoesOut()
    {
        // The log spans several pages, so reading and sending it takes long enough for the door's
        // scan to fall in between.
        const int commits = int(LocalDatabase::commitsPerPage) * 5;
        HostBed bed(options());
        bed.setLanAddress("127.0.0.1");
        bed.start();
        commitOwnScans(bed, commits);
        auto door = bed.connectPeer();
        // The door claims the full head and is sent no log, which leaves the joiner's replay as
        // the one under way when the scan comes in.
        QVERIFY(door->join(stationA(), Json{{hostStream, commits}}).is_object());
        auto joiner = bed.connectPeer();
        QVERIFY(joiner->join(stationB(), Json::object()).is_object());
        const auto card = bedScan("door-1", "TICKET-7", bed.clock().now(), stationA().deviceId);
        door->sendSession("scan", Json{{"scan", card.toSql(std::string("TICKET-7"))}, {"capture_sidecar", nullptr}});
        QVERIFY(door->waitFor("scan_ack", 5s).is_object());
        QVERIFY(spinFor([&] { return int(replayedSequences(*joiner).size()) >= commits; }));
        QTest::qWait(100);

        // The joiner's connection in the order the host sent: the door's
        // commit went out between two of the log's.
        const auto sent = joiner->receivedOfKind("scan_commit");
        // The live copy of the door's commit lacks the replay flag. The same commit may also come
        // in the log with the flag set, and that one must not be taken for it.
        const auto live = std::find_if(sent.begin(), sent.end(), [](const Json &message) {
            return !message["data"].value("replay", false) && message["data"]["scan"]["client_scan_id"] == "door-1";
        });
        QVERIFY(live != sent.end());
        // At least one replayed commit has to follow the live one. Had the scan waited until the
        // log was out, nothing would. The check above has already left the test if there is no
        // live commit, so stepping one past it is valid.
        QVERIFY(std::any_of(live + 1, sent.end(), [](const Json &message) { return message["data"].value("replay", false); }));
        // The log whole, in order and once; the door's commit, written while
        // the log was read, may come at its end again.
        const auto replayed = replayedSequences(*joiner);
        QVERIFY2(replayed.size() == size_t(commits) || replayed.size() == size_t(commits) + 1,
                 qPrintable(QString::number(replayed.size())));
        // Position i must hold sequence i + 1, which also fixes what the possible extra entry may
        // be: the sequence right after the log, and no repeat of an earlier one.
        for (size_t i = 0; i < replayed.size(); ++i)
            QCOMPARE(replayed[i], int64_t(i) + 1);
    }

    void receiptsAreReplayedTwoHundredAtATick()
    {
        HostBed bed(options());
        bed.start();
        // 450 receipts of this session; every hundredth is no JSON and is skipped.
        QCOMPARE(onScopeFile(bed, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 450) "
                                  "INSERT INTO scan_events (client_scan_id, session_uuid, event_uuid, device_id, source, "
                                  "payload_hash, captured_at, resolved_at, status, sync_status, server_receipt_json) "
                                  "SELECT 'r-' || i, 'session-0001', 'event-0001', 'peer-z', 'camera', 'h' || i, "
                                  "'2026-03-14T18:00:00.000', '2026-03-14T18:00:00.000', 'accepted', 'synced', "
                                  "CASE WHEN i % 100 = 0 THEN 'not json' ELSE json_object('client_scan_id', 'r-' || i, "
                                  "'relay_proof', json_object('payload_base64', 'x')) END FROM n"),
                 QString());
        auto peer = bed.connectPeer();
        QVERIFY(peer->join(stationA()).is_object());
        QVERIFY(spinFor([&] { return peer->receivedOfKind("server_outcomes").size() == 1; }));
        // Unreadable rows use up their place in the batch of 200. Rows 1 to 200 lose numbers 100
        // and 200 and give 198. Rows 201 to 400 lose two as well, making 396. The last 50 lose
        // none, making 446.
        QCOMPARE(resultCount(peer->receivedOfKind("server_outcomes")), size_t(198));
        KR_COMPARE_JSON(peer->receivedOfKind("server_outcomes")[0]["data"]["results"][0]["client_scan_id"], "r-1");
        bed.advance(1s);
        QVERIFY(spinFor([&] { return peer->receivedOfKind("server_outcomes").size() == 2; }));
        QCOMPARE(resultCount(peer->receivedOfKind("server_outcomes")), size_t(396));
        bed.advance(1s);
        QVERIFY(spinFor([&] { return peer->receivedOfKind("server_outcomes").size() == 3; }));
        QCOMPARE(resultCount(peer->receivedOfKind("server_outcomes")), size_t(446));
        // The rows are used up after the third batch, so a further tick sends no message, not even
        // an empty one.
        bed.advance(1s);
        QTest::qWait(100);
        QCOMPARE(peer->receivedOfKind("server_outcomes").size(), size_t(3));

        // A new connection starts from the beginning again.
        auto again = bed.connectPeer();
        QVERIFY(again->join(stationB()).is_object());
        QVERIFY(spinFor([&] { return again->receivedOfKind("server_outcomes").size() == 1; }));
        QCOMPARE(resultCount(again->receivedOfKind("server_outcomes")), size_t(198));
    }

    void storedGuestResultsGoToNewPeersInChunks()
    {
        HostBed bed(options());
        bed.start();
        QCOMPARE(onScopeFile(bed, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150) "
                                  "INSERT INTO capture_operations (operation_uuid, event_uuid, session_uuid, "
                                  "client_scan_id, request_json, result_json, state) SELECT 'op-' || i, 'event-0001', "
                                  "'session-0001', 'scan-' || i, '{}', json_object('operation_uuid', 'op-' || i), "
                                  "'applied' FROM n"),
                 QString());
        auto capable = bed.connectPeer();
        QVERIFY(capable->join(stationA()).is_object());
        // The 150 stored results go out in messages of at most 100, so 100 and then 50.
        QVERIFY(spinFor([&] { return capable->receivedOfKind("capture_operation_results").size() == 2; }));
        const auto chunks = capable->receivedOfKind("capture_operation_results");
        QCOMPARE(chunks[0]["data"]["results"].size(), size_t(100));
        QCOMPARE(chunks[1]["data"]["results"].size(), size_t(50));

        auto legacy = bed.connectPeer();
        PeerStation old = stationB();
        // These capabilities lack the one for guest capture, so this station gets no operation
        // results, though it may join as long as the list does not require guest capture.
        old.capabilities = Json::array({"ticket-notes-v1", "admission-time-v1"});
        QVERIFY(legacy->join(old).is_object());
        // Admission ends with a heartbeat. Once it is here, stored results would have come before
        // it, so finding none means that none were sent.
        QVERIFY(legacy->waitFor("heartbeat").is_object());
        QVERIFY(legacy->receivedOfKind("capture_operation_results").empty());
    }

    void relayedPagesOfTheChosenRelayUpdateTheList()
    {
        HostBed bed(options());
        bed.start();
        auto relay = bed.connectPeer();
        QVERIFY(relay->join(stationA()).is_object());
        QVERIFY(relay->waitFor("manifest").is_object());
        // The offer goes first on the same connection, because the host takes pages from the relay
        // it has chosen and a peer that has not offered cannot be that one.
        relay->sendSession("heartbeat", Json{{"relay_available", true}, {"last_log_index", 0}});
        // A snapshot with no base cursor and no further pages is a complete list in itself. Its
        // revision 2 is above the host's 1, so it may replace the list.
        Json page = Json{{"mode", "snapshot"},
                         {"event_uuid", HostBed::eventUuid},
                         {"trusted_relay_public_key", signer().publicKeyBase64()},
                         {"revision", 2},
                         {"manifest_hash", "manifest-2"},
                         {"base_cursor", nullptr},
                         {"has_more", false},
                         {"cursor", "cursor-2"},
                         {"tickets", Json::array()}};
        // The tickets go in before the page is signed below, as the proof covers the page with
        // them. Twelve tickets against the ten at the start make the change visible.
        for (const auto &ticket : tickets(12))
            page["tickets"].push_back(ticketWire(ticket));
        relay->sendSession("manifest_relay",
                           Json{{"relay_proofs", Json::array({signer().proof("manifest", HostBed::eventUuid, page)})}});
        // The relay that brought the page is told of the new list like a peer that had no part in
        // it.
        const Json update = relay->waitFor("manifest");
        QVERIFY(update.is_object());
        QVERIFY(spinFor([&] { return bed.host().manifest().manifestHash() == "manifest-2"; }));
        QCOMPARE(bed.host().manifest().tickets().size(), size_t(12));
        QCOMPARE(bed.host().manifest().cursor(), std::optional<std::string>("cursor-2"));
    }

    void manifestRequestGetsTheWholeList()
    {
        HostBed bed(options());
        bed.start();
        auto peer = bed.connectPeer();
        QVERIFY(peer->join(stationA()).is_object());
        // Takes the list sent at admission out of the way, so that the next wait returns the
        // answer to the request.
        QVERIFY(peer->waitFor("manifest").is_object());
        peer->sendSession("manifest_request");
        const Json manifest = peer->waitFor("manifest");
        QVERIFY(manifest.is_object());
        // A delta is marked by this key, and a whole list does not have it at all rather than
        // having it set to false.
        QVERIFY(!manifest["data"].contains("delta"));
        QCOMPARE(manifest["data"]["tickets"].size(), size_t(10));
        KR_COMPARE_JSON(manifest["data"]["event_uuid"], HostBed::eventUuid);
    }

    void aListAskedForAgainAndAgainIsSentOnceAVersion()
    {
        HostBed bed(options());
        bed.start();
        auto peer = bed.connectPeer();
        QVERIFY(peer->join(stationA()).is_object());
        QVERIFY(peer->waitFor("manifest").is_object());
        const auto askAgainAndAgain = [&] {
            for (int i = 0; i < 50; ++i)
                peer->sendSession("manifest_request");
        };
        // Fifty requests for one version bring one answer, and the 300 ms of silence after it show
        // that the other 49 were dropped and not merely queued.
        askAgainAndAgain();
        QVERIFY(peer->waitFor("manifest").is_object());
        QVERIFY(peer->waitFor("manifest", 300ms).is_null());

        // A new version is answered again, once.
        auto changed = tickets(10);
        // The fields are taken as a copy, one is changed and a new snapshot is built from them, so
        // the other nine tickets stay equal to those the host has.
        changed[0] = TicketSnapshot([&] {
            auto fields = changed[0].fields();
            fields.ticketHolderName = "Renamed";
            return fields;
        }());
        await(bed.host().updateManifest(listOf(changed, 2, "manifest-2"), false));
        // The update sends a delta by itself. That delta does not count as an answer, so the
        // requests after it still get the new list whole, once.
        KR_COMPARE_JSON(peer->waitFor("manifest")["data"]["delta"], true);
        askAgainAndAgain();
        const Json whole = peer->waitFor("manifest");
        QVERIFY(whole.is_object());
        QVERIFY(!whole["data"].contains("delta"));
        KR_COMPARE_JSON(whole["data"]["manifest_hash"], "manifest-2");
        QVERIFY(peer->waitFor("manifest", 300ms).is_null());
        // Four in all: the list at admission, the answer for the first version, the delta, and the
        // answer for the second.
        QCOMPARE(peer->receivedOfKind("manifest").size(), size_t(4));
    }

    void manifestUpdates_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("short list") << 10;
        // Indexed on a worker.
        QTest::newRow("long list") << int(TicketTable::workerBuildFrom);
    }

    void manifestUpdates()
    {
        QFETCH(int, count);
        auto start = options();
        start.manifest = listOf(tickets(count), 1);
        HostBed bed(start);
        bed.start();
        auto peer = bed.connectPeer();
        QVERIFY(peer->join(stationA()).is_object());
        QCOMPARE(peer->waitForList()["tickets"].size(), size_t(count));

        // An older list changes nothing.
        await(bed.host().updateManifest(listOf(tickets(4), 0, "older"), false));
        QVERIFY(peer->waitFor("manifest", 300ms).is_null());
        QCOMPARE(bed.host().manifest().manifestHash(), std::string("manifest-1"));

        // Three changed: a delta.
        auto changed = tickets(count);
        for (int i = 0; i < 3; ++i)
            changed[i] = TicketSnapshot([&] {
                auto fields = changed[i].fields();
                fields.ticketHolderName = "Renamed";
                return fields;
            }());
        await(bed.host().updateManifest(listOf(changed, 2, "manifest-2"), false));
        const Json delta = peer->waitFor("manifest");
        QVERIFY(delta.is_object());
        KR_COMPARE_JSON(delta["data"]["delta"], true);
        // The delta names the list it builds on, so a peer holding another one can tell that it
        // does not fit. Its tickets are the three changed ones, whatever the length of the list.
        KR_COMPARE_JSON(delta["data"]["base_manifest_hash"], "manifest-1");
        QCOMPARE(delta["data"]["tickets"].size(), size_t(3));
        // The new hash has to reach three places together: the list itself, the session, and the
        // session last announced.
        QCOMPARE(bed.host().session().manifestHash(), std::string("manifest-2"));
        QCOMPARE(bed.announcedSessions().back().manifestHash(), std::string("manifest-2"));

        // The host judges against the new list at once.
        const auto verdict = await(bed.host().submitScan(ownScan(bed, 1), std::string("TICKET-1")));
        // Ticket 1 is among the renamed ones. The old list would have answered "Holder 1".
        QCOMPARE(verdict.ticketHolderName(), std::optional<std::string>("Renamed"));
    }

    void guestCaptureTurnedOnRejectsStationsWithoutIt()
    {
        HostBed bed(options());
        bed.start();
        auto legacy = bed.connectPeer();
        PeerStation old = stationB();
        old.capabilities = Json::array({"ticket-notes-v1", "admission-time-v1"});
        // The older station is let in because the first list has an empty policy. What turns it
        // away is the later change of policy, not its joining.
        QVERIFY(legacy->join(old).is_object());
        auto current = bed.connectPeer();
        QVERIFY(current->join(stationA()).is_object());
        await(bed.host().updateManifest(
            listOf(tickets(10), 2, "manifest-2", Json{{"mode", "required"}, {"revision", 1}}), false));
        const Json reject = legacy->waitFor("reject");
        // The reason is sent before the connection closes, so the station can tell a needed update
        // from a network failure.
        KR_COMPARE_JSON(reject["data"], (Json{{"reason", "capture_update_required"}}));
        QVERIFY(legacy->waitForClose());
        // The tickets are the same as before, so the new policy alone is reason enough to send the
        // list to the stations that stay.
        QVERIFY(current->waitFor("manifest").is_object());
        QVERIFY(!current->isClosed());
    }

    void manifestOfAnotherEventIsRefused()
    {
        HostBed bed(options());
        bed.start();
        auto other = OfflineManifest({.eventUuid = "event-other", .manifestHash = "x"});
        // The failure must be an ArgumentError with this very text; an exception of another type
        // leaves the handler and fails the test as well.
        try {
            await(bed.host().updateManifest(other, false));
            QFAIL("accepted");
        } catch (const ArgumentError &error) {
            QCOMPARE(QString(error.what()), QString("Manifest event mismatch"));
        }
    }

    void relayedOutcomesArePassedOnWhenProven()
    {
        HostBed bed(options());
        bed.start();
        auto a = bed.connectPeer();
        QVERIFY(a->join(stationA()).is_object());
        auto b = bed.connectPeer();
        QVERIFY(b->join(stationB()).is_object());
        // The admission ends with a heartbeat; from then on both hear broadcasts.
        QVERIFY(a->waitFor("heartbeat").is_object() && b->waitFor("heartbeat").is_object());
        const Json outcome = Json{{"client_scan_id", "scan-1"}, {"durable", true}};
        Json proven = outcome;
        proven["relay_proof"] = signer().proof("server_outcome", HostBed::eventUuid, outcome, HostBed::sessionUuid);
        Json otherSession = outcome;
        // The signature is genuine but made for another session, so checking the signature without
        // the session it names would let this one through.
        otherSession["relay_proof"] = signer().proof("server_outcome", HostBed::eventUuid, outcome, "session-x");
        // The two refused results come before the good one, which shows that each is judged by
        // itself and a bad one does not stop the rest. They share one scan id, so it is the count
        // of 1 that tells they were dropped.
        a->sendSession("server_outcomes", Json{{"results", Json::array({outcome, otherSession, proven})}});
        const Json passed = b->waitFor("server_outcomes");
        QVERIFY(passed.is_object());
        QCOMPARE(passed["data"]["results"].size(), size_t(1));
        KR_COMPARE_JSON(passed["data"]["results"][0]["client_scan_id"], "scan-1");
        // The sender hears the broadcast too, and the host applies the outcome once.
        QVERIFY(a->waitFor("server_outcomes").is_object());
        QCOMPARE(bed.appliedOutcomes().size(), size_t(1));
    }

    void guestOperationsWithoutAnyoneOnline()
    {
        HostBed bed(options());
        bed.start();
        // The wording depends on the type. A refresh can be done by any authorized relay and may
        // be tried again later, while confirming an existing guest takes the operator's own
        // account. An unknown type is refused as invalid before a relay matters.
        QCOMPARE(failureText(bed.host().runCaptureOperation(operation("op-1"))),
                 std::string("No authorized online relay is available. Try again when connected."));
        QCOMPARE(failureText(bed.host().runCaptureOperation(operation("op-2", "confirm_existing_guest"))),
                 std::string("Use your own authorized online account to resolve this guest."));
        QCOMPARE(failureText(bed.host().runCaptureOperation(Json{{"operation_uuid", "op-3"}, {"type", "guess"}})),
                 std::string("Invalid guest capture operation."));
    }

    void guestOperationsRunOnlineHere()
    {
        auto online = options("operator-1");
        // The host has an operator here, so the operation is answered by this function and needs
        // no relaying peer.
        online.captureOperation = [](Json op) -> QCoro::Task<Json> { co_return signedResult(op); };
        HostBed bed(online);
        bed.start();
        auto peer = bed.connectPeer();
        QVERIFY(peer->join(stationA()).is_object());
        // The admission ends with a heartbeat; from then on the peer hears broadcasts.
        QVERIFY(peer->waitFor("heartbeat").is_object());
        const Json result = await(bed.host().runCaptureOperation(operation("op-1")));
        KR_COMPARE_JSON(result["operation_uuid"], "op-1");
        QVERIFY(result.contains("relay_proof"));
        const Json broadcast = peer->waitFor("capture_operation_results");
        KR_COMPARE_JSON(broadcast["data"]["results"][0]["operation_uuid"], "op-1");
        // The caller, the peers and the bed's record each get the result, and it is applied once
        // though it goes to several places.
        QCOMPARE(bed.appliedCaptureResults().size(), size_t(1));
    }

    void anUnprovenOnlineResultIsRefused()
    {
        auto online = options("operator-1");
        online.captureOperation = [](Json op) -> QCoro::Task<Json> {
            Json result = signedResult(op);
            // Everything but the signature stays right, so the refusal rests on the signature
            // alone.
            result["relay_proof"]["signature_base64"] = std::string(88, 'A');
            co_return result;
        };
        HostBed bed(online);
        bed.start();
        // The caller sees the same text as on a host without an account, not a message about the
        // proof, and no result is returned.
        QCOMPARE(failureText(bed.host().runCaptureOperation(operation("op-1", "confirm_existing_guest"))),
                 std::string("Use your own authorized online account to resolve this guest."));
    }

    void aPendingOperationIsJoinedOrRefused()
    {
        HostBed bed(options());
        bed.start();
        auto relay = bed.connectPeer();
        QVERIFY(relay->join(stationA()).is_object());
        // The relay has to be listed before the operation starts; otherwise it would fail at once
        // for want of a relay and never become pending.
        QVERIFY(offerRelay(bed, *relay, stationA().deviceId));

        std::optional<Json> first;
        std::optional<Json> second;
        // The coroutine reads its captures through this lambda object, so the lambda keeps a name
        // and outlives both tasks. The request is passed by value because it has to last beyond
        // the call. An empty optional means still waiting.
        auto run = [&](Json op, std::optional<Json> &into) -> QCoro::Task<void> {
            into = co_await bed.host().runCaptureOperation(op);
        };
        auto one = run(operation("op-1"), first);
        // Once the relay has been asked, the first operation is surely pending, so the calls below
        // meet it in that state.
        const Json asked = relay->waitFor("capture_operation_request");
        QVERIFY(asked.is_object());
        auto two = run(operation("op-1"), second);
        Json changedRequest = operation("op-1");
        // The same id with other content is no repeat. It is refused at once, and the pending
        // operation goes on undisturbed.
        changedRequest["original_client_scan_id"] = "scan-other";
        QCOMPARE(failureText(bed.host().runCaptureOperation(changedRequest)),
                 std::string("This operation does not match its original request."));

        // A single answer from the relay completes both callers, with equal results.
        relay->sendSession("capture_operation_results", Json{{"results", Json::array({signedResult(operation("op-1"))})}});
        QVERIFY(spinFor([&] { return first && second; }));
        KR_COMPARE_JSON((*first)["operation_uuid"], "op-1");
        KR_COMPARE_JSON(*first, *second);
        // Only one request went out.
        QCOMPARE(relay->receivedOfKind("capture_operation_request").size(), size_t(1));
    }

    void aRelayThatAnswersWithAnErrorFailsTheOperation()
    {
        HostBed bed(options());
        bed.start();
        auto relay = bed.connectPeer();
        QVERIFY(relay->join(stationA()).is_object());
        QVERIFY(offerRelay(bed, *relay, stationA().deviceId));
        std::string failure;
        auto run = [&]() -> QCoro::Task<void> {
            try {
                co_await bed.host().runCaptureOperation(operation("op-1"));
            } catch (const std::exception &error) {
                failure = error.what();
            }
        };
        auto running = run();
        QVERIFY(relay->waitFor("capture_operation_request").is_object());
        relay->sendSession("capture_operation_results",
                           Json{{"operation_uuid", "op-1"}, {"error", "No authorized online relay is available. Retry when connected."}});
        QVERIFY(spinFor([&] { return !failure.empty(); }));
        // The failure holds the first sentence of the relay's answer; "Retry when connected." is
        // not passed on to the caller.
        QCOMPARE(failure, std::string("No authorized online relay is available."));
    }

    void atMostThirtyTwoOperationsWaitAndStopEndsThem()
    {
        HostBed bed(options());
        bed.start();
        auto relay = bed.connectPeer();
        QVERIFY(relay->join(stationA()).is_object());
        QVERIFY(offerRelay(bed, *relay, stationA().deviceId));
        // Sized in advance because each coroutine keeps a reference to its own element, and
        // growing the vector later could move them.
        std::vector<std::string> failures(32);
        std::vector<QCoro::Task<void>> running;
        for (int i = 0; i < 32; ++i) {
            // This lambda is a temporary and is gone after the statement while its coroutine is
            // still suspended, so it captures nothing. Host, request and failure text come in as
            // parameters, which live in the coroutine's frame.
            running.push_back([](SessionHost &host, Json op, std::string &failure) -> QCoro::Task<void> {
                try {
                    co_await host.runCaptureOperation(op);
                } catch (const std::exception &error) {
                    failure = error.what();
                }
            }(bed.host(), operation("op-" + std::to_string(i)), failures[i]));
        }
        QVERIFY(spinFor([&] { return relay->receivedOfKind("capture_operation_request").size() == 32; }));
        // The 32 waiting operations fill the limit, so one more is refused straight away instead
        // of being queued.
        QCOMPARE(failureText(bed.host().runCaptureOperation(operation("op-33"))),
                 std::string("The session is busy. Retry this guest operation."));
        // Stopping must wake each waiting caller with an error. One left suspended would keep its
        // text empty, and the check below would not pass.
        bed.stop();
        QVERIFY(spinFor([&] {
            return std::all_of(failures.begin(), failures.end(), [](const auto &text) { return !text.empty(); });
        }));
        QCOMPARE(failures[0], std::string("The session network changed. Retry this operation."));
    }

    void aWaitingOperationTimesOutAfterFifteenSeconds()
    {
        HostBed bed(options());
        bed.start();
        auto relay = bed.connectPeer();
        QVERIFY(relay->join(stationA()).is_object());
        QVERIFY(offerRelay(bed, *relay, stationA().deviceId));
        bool timedOut = false;
        auto run = [&]() -> QCoro::Task<void> {
            try {
                co_await bed.host().runCaptureOperation(operation("op-1"));
            } catch (const TimeoutError &) {
                timedOut = true;
            }
        };
        auto running = run();
        QVERIFY(relay->waitFor("capture_operation_request").is_object());
        // Fourteen seconds pass in steps of one, each with a fresh offer, so the relay stays
        // present and the operation has no other reason to fail. It must still be waiting after
        // them, and the fifteenth second ends it.
        for (int i = 0; i < 14; ++i) {
            relay->sendSession("heartbeat", Json{{"relay_available", true}, {"last_log_index", 0}});
            QTest::qWait(10);
            bed.advance(1s);
        }
        QVERIFY(!timedOut);
        bed.advance(1s);
        QVERIFY(spinFor([&] { return timedOut; }));
    }

    void aPeersOperationRunsBesideItsScans()
    {
        HostBed bed(options());
        bed.setLanAddress("127.0.0.1");
        bed.start();
        auto relay = bed.connectPeer();
        QVERIFY(relay->join(stationA()).is_object());
        // The responder is in place before the relay offers itself, so a request cannot reach it
        // while nobody would answer.
        relay->setResponder([](ScriptedPeer &self, const Json &message) {
            if (message.value("kind", Json()) == Json("capture_operation_request"))
                self.sendSession("capture_operation_results",
                                 Json{{"results", Json::array({signedResult(message["data"]["operation"])})}});
        });
        relay->sendSession("heartbeat", Json{{"relay_available", true}, {"last_log_index", 0}});
        auto asking = bed.connectPeer();
        QVERIFY(asking->join(stationB()).is_object());
        // The offer and the request below come over different connections, where nothing orders
        // them. The pause lets the host read the offer first.
        QTest::qWait(100);

        QElapsedTimer elapsed;
        elapsed.start();
        // The operation is sent ahead of the scan on the same connection. If the host finished one
        // message before reading the next, the scan would have to wait for the relay's answer.
        asking->sendSession("capture_operation_request", Json{{"operation", operation("op-1")}});
        const auto at = bed.clock().now();
        const auto card = ScanResultCardModel({.id = "b-1",
                                               .clientScanId = "b-1",
                                               .rawPayloadHash = scanPayloadHash("TICKET-4"),
                                               .status = ScanStatus::accepted,
                                               .eventUuid = HostBed::eventUuid,
                                               .sessionUuid = HostBed::sessionUuid,
                                               .capturedAt = at,
                                               .latestSeenAt = at,
                                               .deviceId = "peer-b"});
        // The sidecar is sent as an explicit null, as this scan brings no guest capture with it.
        asking->sendSession("scan", Json{{"scan", card.toSql(std::string("TICKET-4"))}, {"capture_sidecar", nullptr}});
        const Json ack = asking->waitFor("scan_ack", 2s);
        QVERIFY(ack.is_object());
        const Json results = asking->waitFor("capture_operation_results", 5s);
        QVERIFY(results.is_object());
        // Real time since the request, covering both waits, so two slow answers cannot pass by
        // each staying within its own limit.
        QVERIFY(elapsed.elapsed() < 5000);
        KR_COMPARE_JSON(results["data"]["results"][0]["operation_uuid"], "op-1");
    }

    void aPeerRequestThatCannotBeServedGetsTheRelayText()
    {
        HostBed bed(options());
        bed.start();
        auto peer = bed.connectPeer();
        QVERIFY(peer->join(stationA()).is_object());
        peer->sendSession("capture_operation_request", Json{{"operation", operation("op-9", "confirm_existing_guest")}});
        const Json answer = peer->waitFor("capture_operation_results");
        // The answer names the operation, so the peer can match it to its request, and has an
        // error in place of results. The wording differs from what the same type gives a caller on
        // the host, since here it is a station that asked.
        KR_COMPARE_JSON(answer["data"], (Json{{"operation_uuid", "op-9"},
                                              {"error", "An authorized online relay is required. Retry when connected."}}));
    }

    void theHostOnlineIgnoresRelayedManifestPages()
    {
        HostBed bed(options());
        bed.start();
        // The host now counts as online itself, so it has no need of a list from a peer, even from
        // one that offers to relay.
        bed.host().setRelayAvailable(true);
        auto peer = bed.connectPeer();
        QVERIFY(peer->join(stationA()).is_object());
        QVERIFY(peer->waitFor("manifest").is_object());
        peer->sendSession("heartbeat", Json{{"relay_available", true}, {"last_log_index", 0}});
        peer->sendSession("manifest_relay", Json{{"relay_proofs", Json::array()}});
        // On an offline host a page without proof is answered with the whole list, as the next
        // test shows. Silence here means that the message was ignored, not tried and found
        // wanting.
        QVERIFY(peer->waitFor("manifest", 300ms).is_null());
    }

    void unprovenRelayedPagesGetTheWholeList()
    {
        HostBed bed(options());
        bed.start();
        auto peer = bed.connectPeer();
        QVERIFY(peer->join(stationA()).is_object());
        QVERIFY(peer->waitFor("manifest").is_object());
        peer->sendSession("heartbeat", Json{{"relay_available", true}, {"last_log_index", 0}});
        // This proof has a payload but no signature, so nothing in it may be taken over. The host
        // sends its own list of ten back, which brings the relay to the state the host holds.
        peer->sendSession("manifest_relay", Json{{"relay_proofs", Json::array({Json{{"payload_base64", "e30="}}})}});
        const Json manifest = peer->waitFor("manifest");
        QVERIFY(manifest.is_object());
        QCOMPARE(manifest["data"]["tickets"].size(), size_t(10));
    }
};

// The tests need an event loop for sockets, timers and coroutines but no windows, so they run with
// a QCoreApplication and without a display.
QTEST_GUILESS_MAIN(TestSessionHostRelay)
#include "tst_session_host_relay.moc"
