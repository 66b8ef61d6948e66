// The commit log against a real host and store: the host's own scans, peers'
// scans with their acknowledgements and commits, first scan wins, provisional
// scans while the LAN is gone, merges of earlier hosts' signed commits, and a
// failed save that must not leave a gap in the commit stream.

#include "core/crypto.h"
#include "core/errors.h"
#include "core/scan_hash.h"
#include "lan/host/master_host.h"
#include "lan/host/master_host_commits.h"
#include "lan/session_proofs.h"
#include "lan/session_protocol.h"
#include "support/await.h"
#include "support/host_bed.h"
#include "support/instrumented.h"
#include "support/json_compare.h"
#include "support/relay_signer.h"
#include "support/test_identity.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QSignalSpy>
#include <QTest>

#include <sqlite3.h>

#include <utility>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

// Payloads are built as the index modulo this count, so scan 40 of a long run wraps back to
// "TICKET-0" and repeats tickets. Tests that send such runs therefore compare ids, numbers and
// signatures and leave the decision alone: a refused scan takes a number in the commit log just as
// an admission does.
constexpr int bedTickets = 40;

// Sets only the manifest. Whether the bed has a LAN address is left to each test, because the
// tests without a session network depend on there being none at start.
HostBedOptions withTickets()
{
    HostBedOptions options;
    options.manifest = bedTicketList(bedTickets);
    return options;
}

// The device id doubles as the device name. Callers give the bed clock's time rather than real
// time, so that capture times fit the moments the host sees.
ScanResultCardModel scanOf(const std::string &scanId, const std::string &payload, const std::string &deviceId,
                           Timestamp at)
{
    return bedScan(scanId, payload, at, deviceId).copyWith({.deviceName = deviceId});
}

Json scanMessage(const ScanResultCardModel &card, const std::string &payload, bool replay = false)
{
    Json data = Json::object();
    // The payload is handed over beside the card, so the same text has to be given here and to
    // scanOf; otherwise the row and the card would speak of two tickets.
    data["scan"] = card.toSql(payload);
    data["capture_sidecar"] = nullptr;
    if (replay)
        data["replay_provisional"] = true;
    return data;
}

// Maps a device id to the fingerprints accepted for it. Only the bed's own host is in it, so a
// proof that verifies against this map also shows that this host signed the commit, not just some
// host.
TrustedCommitCertificates trustedHost(const HostBed &bed)
{
    return {{HostBed::hostDeviceId, {bed.identity().fingerprint()}}};
}

// The scan with guest details sealed for it by the store's own capture crypto.
ScanResultCardModel sealed(HostBed &bed, const ScanResultCardModel &card)
{
    const CaptureBackendKey eventKey("event-key-1", testRsaKey(5).toPublicKeyPem());
    // The binding is read from the card as it stands at this moment. Callers therefore set the
    // issued ticket and the policy first and seal last, so that the details are bound to the
    // finished card.
    auto prepared = await(bed.store().captureCrypto().sealContact(
        eventKey, card.captureBinding(), GuestCaptureContact::validated("grace@example.org", "Grace Hopper", ""),
        bed.store().captureScope()));
    // The wipe comes before the record is read, so the record and its envelope hash must outlive
    // it: the returned card is built from both.
    prepared.wipe();
    return card.copyWith({.captureEnvelopeHash = prepared.record().captureEnvelope().hash(),
                          .captureRecord = prepared.record().toJson()});
}

// Either both peers are set or neither is, which is why callers test only one of them.
struct Joined {
    std::unique_ptr<ScriptedPeer> a;
    std::unique_ptr<ScriptedPeer> b;
};

// A failed join gives back an empty pair and drops both peers, since QVERIFY can't be used in a
// function that returns a value; the calling test has to check the result itself. Peer a finishes
// its join before b begins, so the two are admitted in a fixed order.
Joined joinTwo(HostBed &bed)
{
    Joined joined{bed.connectPeer(), bed.connectPeer()};
    if (!joined.a->join(stationA()).is_object() || !joined.b->join(stationB()).is_object())
        return {};
    return joined;
}

// `count` scans of peer-a sent at once, "<prefix>-i" of the bed's tickets in turn.
void sendScans(HostBed &bed, ScriptedPeer &peer, const std::string &prefix, int count)
{
    // Nothing is awaited between the sends, so the messages pile up at the host instead of being
    // handled one at a time. With 40 tickets, scan 43 reads TICKET-3, as scan 3 did, but under its
    // own scan id.
    for (int i = 0; i < count; ++i) {
        const std::string payload = "TICKET-" + std::to_string(i % bedTickets);
        peer.sendSession("scan", scanMessage(scanOf(prefix + "-" + std::to_string(i), payload, "peer-a",
                                                    bed.clock().now()), payload));
    }
}

// A started host that trusts the commits of an earlier host of its session
// ("old-host"), with two joined peers.
struct AfterEarlierHost {
    // The order of the members matters. They are destroyed from the last to the first, so the
    // peers go while the bed they are connected to still exists.
    HostBed bed{withTickets()};
    PeerStation earlierHost = makeStation("old-host", 3);
    Joined joined;

    // The earlier host's certificate is in the store before the start, so the new host can know
    // whom to trust from its first moment. The peers join last, once there is a host to answer
    // them.
    AfterEarlierHost()
    {
        bed.setLanAddress("127.0.0.1");
        await(bed.store().saveTrustedCommitCertificates(
            HostBed::sessionUuid,
            Json::array({{{"device_id", "old-host"}, {"certificate_fingerprint", earlierHost.identity.fingerprint()}}})));
        bed.start();
        joined = joinTwo(bed);
    }
    // A peer's admission as the earlier host committed it.
    ScanResultCardModel earlierAdmission(const std::string &scanId, const std::string &payload, int64_t sequence)
    {
        // The sequence counts within the stream of old-host and term 1, apart from this host's own
        // stream. The card is not signed yet: callers turn it into a row, add a master_seq where
        // they need one and sign the result with the earlier host's identity.
        return scanOf(scanId, payload, "peer-a", bed.clock().now())
            .copyWith({.decisionStatus = ScanStatus::accepted,
                       .authority = ScanAuthority::hostCommit,
                       .commitDeviceId = std::string("old-host"),
                       .commitLeaderTerm = int64_t(1),
                       .commitSequence = sequence});
    }
};

// Runs one statement on the scope file beside the store. While the host
// writes (a join's last writes go on after its welcome), it is tried again,
// the host's loop running in between.
QString onScopeFile(HostBed &bed, const QString &dir, const std::string &sql)
{
    // The scope name is also the name of the database file in the directory. This opens a second
    // connection to it beside the store's own, which is why a write of the host can make the
    // statement wait.
    const auto path = QDir(dir).filePath(QString::fromStdString(bed.store().captureScope()));
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.toUtf8().constData(), &db) != SQLITE_OK)
        return "open failed";
    char *error = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    QDeadlineTimer deadline(5000);
    // Only a busy database is worth another try. Any other error, such as a misspelt table, ends
    // the loop at once, and a database that stays busy gives up after five seconds.
    while (rc == SQLITE_BUSY && !deadline.hasExpired()) {
        // SQLite allocates the message, so it has to be given back before the next try overwrites
        // the pointer. The exchange also leaves the pointer null, so it can't be freed a second
        // time below.
        sqlite3_free(std::exchange(error, nullptr));
        QTest::qWait(10);
        rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    }
    // An empty string means success, and callers compare with exactly that. The text is copied
    // here because the message is freed on the next line; freeing a null pointer does nothing.
    QString text = rc == SQLITE_OK ? QString() : QString::fromUtf8(error ? error : "failed");
    sqlite3_free(error);
    sqlite3_close(db);
    return text;
}

// Makes the commit of one scan fail inside the store, as a failing disk would.
QString poisonCommitOf(HostBed &bed, const std::string &scanId)
{
    // The trigger aborts only the insert of the named scan, so the others in the log still go
    // through unless they share its transaction. It belongs to the database file and so outlives a
    // restart of the host until it is dropped. The table must exist already: a test first starts
    // the bed or saves something to the store.
    return onScopeFile(bed, bed.directory(),
                       "CREATE TRIGGER poison BEFORE INSERT ON session_commit_log WHEN NEW.client_scan_id = '" + scanId +
                           "' BEGIN SELECT RAISE(ABORT, 'poisoned'); END;");
}

} // namespace

// Each slot builds its own bed with its own store, so the tests share no state and can run alone
// or in any order. Most follow one path: set up store and network, start the host, submit a scan
// directly or through a scripted peer, then compare what was returned, what the peers heard and
// what the store kept. Time is the bed's clock and moves only when a test moves it, while spinFor
// and waitFor spend real time on work that is still under way.
class TestSessionHostCommits : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void ownScansAreSignedAndNumbered()
    {
        HostBed bed(withTickets());
        bed.setLanAddress("127.0.0.1");
        bed.start();
        auto joined = joinTwo(bed);
        QVERIFY(joined.a);
        const auto now = bed.clock().now();
        // The first scan is awaited before the second is submitted, so which of them gets number 1
        // is certain.
        const auto first = await(bed.host().submitScan(scanOf("own-1", "TICKET-1", HostBed::hostDeviceId, now), "TICKET-1"));
        const auto second = await(bed.host().submitScan(scanOf("own-2", "TICKET-2", HostBed::hostDeviceId, now), "TICKET-2"));
        QCOMPARE(first.authority(), ScanAuthority::hostCommit);
        QCOMPARE(first.status(), ScanStatus::accepted);
        QCOMPARE(first.commitDeviceId(), std::optional<std::string>(HostBed::hostDeviceId));
        QCOMPARE(first.commitLeaderTerm(), std::optional<int64_t>(1));
        QCOMPARE(first.commitSequence(), std::optional<int64_t>(1));
        QCOMPARE(second.commitSequence(), std::optional<int64_t>(2));
        // The master number and the commit sequence agree here only because this host has made
        // every commit so far. The sequence counts one device in one term, the master number the
        // whole session's log; they part once an earlier host's commits are merged or the term
        // changes.
        QCOMPARE(bed.host().masterSeq(), int64_t(2));

        for (auto *peer : {joined.a.get(), joined.b.get()}) {
            const Json commit = peer->waitFor("scan_commit");
            QVERIFY(commit.is_object());
            // The checks after this read the commit that the proof vouches for, not the loose
            // fields beside it in the message. Only the last one looks at the number outside the
            // proof, to show that the two agree.
            const auto verified = verifyHostCommitProof(commit["data"]["commit"], HostBed::eventUuid,
                                                        HostBed::sessionUuid, trustedHost(bed));
            QVERIFY(verified);
            KR_COMPARE_JSON((*verified)["client_scan_id"], "own-1");
            KR_COMPARE_JSON((*verified)["master_seq"], 1);
            KR_COMPARE_JSON(commit["data"]["master_seq"], 1);
        }
        // What the peers heard is the stored commit byte for byte, and the
        // log keeps the host's own commits in their compact form.
        const auto log = await(bed.store().loadCommitLog(HostBed::sessionUuid));
        QCOMPARE(log.size(), size_t(2));
        // The loop above waited for the first commit of each peer only. The second may still be on
        // its way, and the comparison below indexes both.
        QVERIFY(spinFor([&] { return joined.a->receivedOfKind("scan_commit").size() == log.size(); }));
        const auto heard = joined.a->receivedOfKind("scan_commit");
        for (size_t i = 0; i < log.size(); ++i)
            QCOMPARE(json::dump(heard[i]["data"]["commit"]), json::dump(log[i]));
        const auto scope = await(bed.store()._scopeDatabase());
        // A compact row keeps an empty object as its payload and the signed scan in a column of
        // its own. Since loadCommitLog gave back commits equal to those the peers heard, they can
        // be put together again from this form without a changed byte.
        KR_COMPARE_JSON(await(scope->queryFirst("SELECT count(*) AS n FROM session_commit_log WHERE "
                                                "payload_json = '{}' AND signed_scan IS NOT NULL"))
                            ->at("n"),
                        2);
    }

    // A message that names its kind twice is no message of either kind: it
    // is not sized by the one and handled by the other, not committed at
    // all. The same scan sent plainly is committed afterwards.
    void aMessageNamingItsKindTwiceIsNotHandled()
    {
        HostBed bed(withTickets());
        bed.setLanAddress("127.0.0.1");
        bed.start();
        auto joined = joinTwo(bed);
        QVERIFY(joined.a);
        const auto card = scanOf("a-1", "TICKET-3", "peer-a", bed.clock().now());
        // The message is put together as text because a Json object can't hold the same key twice.
        // The first kind says commit_replay and the last says scan, so a reader that takes the
        // first and one that takes the last would disagree about it.
        joined.a->sendText("{\"kind\":\"commit_replay\",\"session_uuid\":" + json::dump(Json(HostBed::sessionUuid)) +
                           ",\"leader_term\":1,\"data\":" + json::dump(scanMessage(card, "TICKET-3")) +
                           ",\"kind\":\"scan\"}");
        // An answer that must not come can only be waited out, here for half a second of real
        // time. The master number and the store are looked at as well, so a commit made without an
        // acknowledgement would also show.
        QVERIFY(!joined.a->waitFor("scan_ack", 500ms).is_object());
        QCOMPARE(bed.host().masterSeq(), int64_t(0));
        QVERIFY(!await(bed.store().loadScan("a-1")));

        // The same connection is used again, so this also shows that the odd message was passed
        // over without ending the session of the peer.
        joined.a->sendSession("scan", scanMessage(card, "TICKET-3"));
        QVERIFY(joined.a->waitFor("scan_ack").is_object());
        QCOMPARE(bed.host().masterSeq(), int64_t(1));
    }

    void aPeersScanIsAcknowledgedAndCommittedToOthers()
    {
        HostBed bed(withTickets());
        bed.setLanAddress("127.0.0.1");
        bed.start();
        auto joined = joinTwo(bed);
        QVERIFY(joined.a);
        std::vector<ScanResultCardModel> announced;
        connect(&bed.host(), &SessionHost::scans, this, [&](const ScanResultCardModel &card) { announced.push_back(card); });

        const auto card = scanOf("a-1", "TICKET-3", "peer-a", bed.clock().now());
        joined.a->sendSession("scan", scanMessage(card, "TICKET-3"));
        const Json ack = joined.a->waitFor("scan_ack");
        QVERIFY(ack.is_object());
        KR_COMPARE_JSON(ack["data"]["scan"]["status"], "accepted");
        KR_COMPARE_JSON(ack["data"]["scan"]["authority"], "hostCommit");
        KR_COMPARE_JSON(ack["data"]["scan"]["device_id"], "peer-a");
        KR_COMPARE_JSON(ack["data"]["scan"]["scanner_user_id"], "user-a");
        KR_COMPARE_JSON(ack["data"]["master_seq"], 1);
        const Json commit = joined.b->waitFor("scan_commit");
        QVERIFY(commit.is_object());
        QVERIFY(verifyHostCommitProof(commit["data"]["commit"], HostBed::eventUuid, HostBed::sessionUuid, trustedHost(bed)));
        // The acknowledgement already carries the signed commit, so the sender gets no scan_commit
        // for its own scan; only the other stations do.
        QVERIFY(joined.a->receivedOfKind("scan_commit").empty());
        QCOMPARE(announced.size(), size_t(1));

        // The same scan again: the stored commit, no new number.
        joined.a->sendSession("scan", scanMessage(card, "TICKET-3"));
        // A scan sent again is how a station recovers when it missed the answer. It is recognised
        // by its id, and the other peer hears the stored commit once more too, still as number 1.
        const Json again = joined.a->waitFor("scan_ack");
        KR_COMPARE_JSON(again["data"]["master_seq"], 1);
        QVERIFY(joined.b->waitFor("scan_commit").is_object());
        QCOMPARE(bed.host().masterSeq(), int64_t(1));

        // And after a restart, from the commit the store retained.
        joined = {};
        bed.stop();
        // A new host object on the same store starts without anything the old one held in memory,
        // so the answer below can come only from what was saved.
        bed.makeHost();
        bed.start();
        auto back = bed.connectPeer();
        QVERIFY(back->join(stationA()).is_object());
        back->sendSession("scan", scanMessage(card, "TICKET-3"));
        const Json restarted = back->waitFor("scan_ack");
        KR_COMPARE_JSON(restarted["data"]["master_seq"], 1);
        // The whole commit is compared, proof included: after a restart the host hands out the
        // commit it signed earlier instead of signing the scan anew.
        KR_COMPARE_JSON(restarted["data"]["commit"], ack["data"]["commit"]);
        QCOMPARE(bed.host().masterSeq(), int64_t(1));
    }

    // A burst is decided, signed and stored as one group: every scan still
    // gets its own signed commit, in arrival order, and the peer that sent it
    // hears the very data the others do.
    void aBurstOfPeerScansIsCommittedInOrder()
    {
        HostBed bed(withTickets());
        bed.setLanAddress("127.0.0.1");
        bed.start();
        auto joined = joinTwo(bed);
        QVERIFY(joined.a);
        constexpr int burst = 12;
        sendScans(bed, *joined.a, "burst", burst);
        // The acknowledgements and the commits travel on two connections, so either list can be
        // complete before the other. Both must be full before they are compared by index.
        QVERIFY(spinFor([&] { return joined.b->receivedOfKind("scan_commit").size() == size_t(burst) &&
                                     joined.a->receivedOfKind("scan_ack").size() == size_t(burst); }));
        const auto acks = joined.a->receivedOfKind("scan_ack");
        const auto commits = joined.b->receivedOfKind("scan_commit");
        const auto log = await(bed.store().loadCommitLog(HostBed::sessionUuid));
        QCOMPARE(log.size(), size_t(burst));
        for (int i = 0; i < burst; ++i) {
            const Json &data = commits[size_t(i)]["data"];
            QCOMPARE(json::dump(acks[size_t(i)]["data"]), json::dump(data));
            KR_COMPARE_JSON(data["scan"]["client_scan_id"], "burst-" + std::to_string(i));
            // Arrival order and numbering run together: burst-0 has number 1 and burst-11 has
            // number 12. As no other commit was made before, the sequence in the host's stream is
            // the same number.
            KR_COMPARE_JSON(data["master_seq"], i + 1);
            KR_COMPARE_JSON(data["commit"]["commit_sequence"], i + 1);
            QVERIFY(verifyHostCommitProof(data["commit"], HostBed::eventUuid, HostBed::sessionUuid, trustedHost(bed)));
            QCOMPARE(json::dump(data["commit"]), json::dump(log[size_t(i)]));
        }
    }

    // A backlog sent without a pause is held back in TCP while the host
    // works through it, not cut off: however long that takes, the time the
    // host does not read the peer is no silence of the peer's, and every
    // scan of it is committed.
    void anUnpacedBacklogIsHeldBackNotCutOff()
    {
        HostBed bed(withTickets());
        bed.setLanAddress("127.0.0.1");
        bed.start();
        auto joined = joinTwo(bed);
        QVERIFY(joined.a);
        constexpr int backlog = 400;
        sendScans(bed, *joined.a, "backlog", backlog);
        // This heartbeat stands in line behind 400 scans. The host can't read it until it has
        // worked through them, so it does not help the peer to look alive while the backlog lasts.
        joined.a->sendSession("heartbeat", Json{{"relay_available", false}, {"last_log_index", 0}});
        // The time to pass is the silence limit in whole seconds and two more, so a host that
        // counted its own delay as the peer's silence would surely have dropped the peer by the
        // end of the loop.
        const auto beyondSilence = std::chrono::duration_cast<std::chrono::seconds>(SessionHost::silenceLimit) + 2s;
        for (auto passed = 0s; passed < beyondSilence; passed += 1s) {
            // The other peer has no backlog to excuse it, so it has to keep talking while the
            // bed's clock runs, or it would be the one dropped for silence.
            joined.b->sendSession("heartbeat", Json{{"relay_available", false}, {"last_log_index", 0}});
            // Each round gives the host 20 ms of real time to work and then lets a whole second
            // pass on the bed's clock. Bed time thus runs about fifty times faster than the work,
            // which makes the backlog outlast the limit.
            QTest::qWait(20);
            bed.advance(1s);
        }
        // This guards the test itself. Had all 400 been acknowledged by now, the limit would have
        // passed with nothing held back, and the checks below would prove nothing.
        QVERIFY2(joined.a->receivedOfKind("scan_ack").size() < size_t(backlog), "the backlog went too fast to be held back");
        QVERIFY(spinFor([&] { return joined.a->receivedOfKind("scan_ack").size() == size_t(backlog); },
                        instrumented ? 180s : 60s));
        QVERIFY(!joined.a->isClosed());
        QCOMPARE(bed.host().peerCount(), 2);
    }

    // A door that sends scans as fast as it can has a share of the commits,
    // not the queue: another door's scan is committed behind at most that
    // share of the flood, and the flood is committed whole all the same.
    void aFloodingDoorLeavesTheOthersTheirTurn()
    {
        HostBed bed(withTickets());
        bed.setLanAddress("127.0.0.1");
        bed.start();
        auto joined = joinTwo(bed);
        QVERIFY(joined.a);
        constexpr int flood = 240;
        sendScans(bed, *joined.a, "flood", flood);
        // The first acknowledgement shows that the flood has reached the commit queue. A scan sent
        // by the other peer before that might simply have come first.
        QVERIFY(joined.a->waitFor("scan_ack").is_object());
        const auto seqOf = [](const Json &ack) { return ack["data"]["master_seq"].get<int64_t>(); };
        int64_t committedBefore = 0;
        // The highest number heard so far marks where the flood stood when the other scan was
        // sent; what was committed up to there can't be held against the queue.
        for (const Json &ack : joined.a->receivedOfKind("scan_ack"))
            committedBefore = std::max(committedBefore, seqOf(ack));

        joined.b->sendSession("scan", scanMessage(scanOf("b-1", "TICKET-1", "peer-b", bed.clock().now()), "TICKET-1"));
        const Json own = joined.b->waitFor("scan_ack");
        QVERIFY(own.is_object());
        QVERIFY(spinFor([&] { return joined.a->receivedOfKind("scan_ack").size() == size_t(flood); }, 60s));
        // Counts the flood's scans with numbers between the mark and the other peer's scan. With a
        // mark of 16 and the scan at 40, the numbers 17 to 39 count, which makes 23.
        int64_t ahead = 0;
        for (const Json &ack : joined.a->receivedOfKind("scan_ack"))
            ahead += seqOf(ack) > committedBefore && seqOf(ack) < seqOf(own);
        qInfo("of the flood, %lld were committed before the scan was sent and %lld after it, before it",
              qlonglong(committedBefore), qlonglong(ahead));
        // Its share, with room for what was on its way when the scan came;
        // a queue not shared puts the whole rest of the flood ahead.
        QVERIFY(ahead <= 3 * SessionHost::maxScansCommittingPerPeer);
        // The flood and the one scan make 241 commits. A scan that had to wait for the whole flood
        // would have number 241, and this check fails it.
        QVERIFY2(seqOf(own) < flood, "the flood was committed before the other door's scan came");
        QVERIFY(!joined.a->isClosed());
    }

    void firstCommittedScanWins()
    {
        HostBed bed(withTickets());
        bed.setLanAddress("127.0.0.1");
        bed.start();
        auto joined = joinTwo(bed);
        QVERIFY(joined.a);
        const auto at = bed.clock().now();
        joined.a->sendSession("scan", scanMessage(scanOf("a-1", "TICKET-5", "peer-a", at), "TICKET-5"));
        // The answer is awaited before the other peer sends, so the first scan is certainly
        // committed by then. The order of commits decides who wins, and this fixes it.
        const Json first = joined.a->waitFor("scan_ack");
        KR_COMPARE_JSON(first["data"]["scan"]["status"], "accepted");

        joined.b->sendSession("scan", scanMessage(scanOf("b-1", "TICKET-5", "peer-b", at.addSeconds(3)), "TICKET-5"));
        const Json second = joined.b->waitFor("scan_ack");
        QVERIFY(second.is_object());
        KR_COMPARE_JSON(second["data"]["scan"]["status"], "duplicateOfflineScan");
        KR_COMPARE_JSON(second["data"]["scan"]["message"], "Another device already checked in this ticket. First scan wins.");
        KR_COMPARE_JSON(second["data"]["scan"]["duplicate_of_scan_id"], "a-1");
        // The refused scan reports the time the winner checked in, not its own time three seconds
        // later, so the door can tell when the ticket was used.
        KR_COMPARE_JSON(second["data"]["scan"]["check_in_time"], first["data"]["scan"]["check_in_time"]);
        KR_COMPARE_JSON(second["data"]["scan"]["authority"], "hostCommit");
        // A refusal is committed like any scan.
        KR_COMPARE_JSON(second["data"]["master_seq"], 2);
    }

    void aProvisionalEarlierScanDoesNotWin()
    {
        HostBed bed(withTickets());
        bed.setLanAddress("127.0.0.1");
        bed.start();
        const auto at = bed.clock().now();
        // Another station's admission of the ticket, saved but never committed.
        const auto provisional = scanOf("other-1", "TICKET-6", "peer-z", at.addSeconds(-60))
                                     .copyWith({.status = ScanStatus::provisional, .syncStatus = SyncStatus::pendingMaster});
        // It is saved after the start, so the start's own commit of pending scans does not pick it
        // up. It was captured a minute before the scan below and still loses, because only a
        // committed admission takes a ticket.
        await(bed.store().saveScan(provisional, std::string("TICKET-6")));
        const auto committed = await(bed.host().submitScan(scanOf("own-6", "TICKET-6", HostBed::hostDeviceId, at), "TICKET-6"));
        QCOMPARE(committed.status(), ScanStatus::accepted);
        QCOMPARE(committed.duplicateOfScanId(), std::optional<std::string>());
        // The committed one wins from now on.
        const auto later = await(bed.host().submitScan(scanOf("own-7", "TICKET-6", HostBed::hostDeviceId, at), "TICKET-6"));
        QCOMPARE(later.status(), ScanStatus::duplicateOfflineScan);
        QCOMPARE(later.duplicateOfScanId(), std::optional<std::string>("own-6"));
    }

    void startCommitsScansLeftProvisional()
    {
        // The scan is in the store before the host starts, and no submit follows: the start alone
        // must commit it. No LAN address is set either, but no other station is known to this
        // session, so there is nobody to wait for.
        HostBed bed(withTickets());
        const auto at = bed.clock().now();
        const auto provisional = scanOf("left-1", "TICKET-6", HostBed::hostDeviceId, at)
                                     .copyWith({.status = ScanStatus::provisional, .syncStatus = SyncStatus::pendingMaster});
        await(bed.store().saveScan(provisional, std::string("TICKET-6")));
        bed.start();
        const auto stored = await(bed.store().loadScan("left-1"));
        QCOMPARE(stored->authority(), ScanAuthority::hostCommit);
        QCOMPARE(stored->status(), ScanStatus::accepted);
        QCOMPARE(bed.host().masterSeq(), int64_t(1));
    }

    void aRestartedHostContinuesItsStream_data()
    {
        QTest::addColumn<int>("term");
        QTest::addColumn<int>("sequence");
        // The first run leaves two commits in the stream of term 1. In the same term the next is
        // number 3; a new term opens a new stream, which begins at 1. The master number goes on to
        // 3 in both rows.
        QTest::newRow("same term") << 1 << 3;
        QTest::newRow("next term") << 2 << 1;
    }
    void aRestartedHostContinuesItsStream()
    {
        QFETCH(int, term);
        QFETCH(int, sequence);
        HostBed bed(withTickets());
        bed.setLanAddress("127.0.0.1");
        bed.start();
        const auto at = bed.clock().now();
        await(bed.host().submitScan(scanOf("own-1", "TICKET-1", HostBed::hostDeviceId, at), "TICKET-1"));
        await(bed.host().submitScan(scanOf("own-2", "TICKET-2", HostBed::hostDeviceId, at), "TICKET-2"));
        bed.stop();

        // The session is changed while no host runs, and the new host is made afterwards, so that
        // it is built with the new term.
        bed.setSession(bed.session().copyWith({.leaderTerm = int64_t(term)}));
        bed.makeHost();
        bed.start();
        QCOMPARE(bed.host().masterSeq(), int64_t(2));
        auto next = scanOf("own-3", "TICKET-3", HostBed::hostDeviceId, at);
        const auto committed = await(bed.host().submitScan(next, "TICKET-3"));
        QCOMPARE(committed.commitLeaderTerm(), std::optional<int64_t>(term));
        QCOMPARE(committed.commitSequence(), std::optional<int64_t>(sequence));
        QCOMPARE(bed.host().masterSeq(), int64_t(3));
        // The stored commit of an earlier run is returned, not committed again.
        const auto again = await(bed.host().submitScan(scanOf("own-1", "TICKET-1", HostBed::hostDeviceId, at), "TICKET-1"));
        QCOMPARE(again.commitSequence(), std::optional<int64_t>(1));
        // In the row with term 2 as well, the commit keeps the term of the run that signed it. A
        // new term or number would need a new signature and would leave two commits for one scan.
        QCOMPARE(again.commitLeaderTerm(), std::optional<int64_t>(1));
        QCOMPARE(bed.host().masterSeq(), int64_t(3));
    }

    // A restart restores the state from the store: commits this host signed
    // or checked count as held, a commit stored whole (as earlier versions
    // did) is checked again and left out when its proof fails, and peers get
    // every commit back exactly as it was signed.
    void aRestartedHostRestoresItsCommitState()
    {
        AfterEarlierHost after;
        QVERIFY(after.joined.a);
        auto &bed = after.bed;
        const auto at = bed.clock().now();
        await(bed.host().submitScan(scanOf("own-1", "TICKET-1", HostBed::hostDeviceId, at), "TICKET-1"));
        Json merged = after.earlierAdmission("old-1", "TICKET-11", 1).toSql(std::string("TICKET-11"));
        // The earlier host's own master number is part of what it signed. This host keeps the text
        // as it is and counts by itself: own-1 is 1 and this merge makes 2, which the wait below
        // looks for.
        merged["master_seq"] = 7;
        std::vector<std::string> signedByEarlierHost = {json::dump(signHostCommit(merged, after.earlierHost.identity))};
        after.joined.a->sendSession("commit_replay", Json{{"commit", json::parse(signedByEarlierHost.front())},
                                                          {"capture_final", nullptr},
                                                          {"capture_sidecar", nullptr}});
        QVERIFY(spinFor([&] { return bed.host().masterSeq() == 2; }));
        const auto scope = await(bed.store()._scopeDatabase());
        for (const int sequence : {2, 3}) {
            // Sequence 2 reads TICKET-12 and sequence 3 TICKET-13, so neither meets a ticket used
            // before.
            const std::string payload = "TICKET-1" + std::to_string(sequence);
            Json row = after.earlierAdmission("old-" + std::to_string(sequence), payload, sequence).toSql(payload);
            row["master_seq"] = 20 + sequence;
            Json commit = signHostCommit(row, after.earlierHost.identity);
            // The signature becomes base64 that decodes well but fits no text. The row itself
            // stays complete, so only the check of its proof can turn it away.
            if (sequence == 3)
                commit["host_commit_proof"]["signature_base64"] = crypto::base64Encode(QByteArray(256, 'x'));
            // These rows go straight into the log, past the host and without a saved scan. They
            // are stored whole with their proofs, so the restarted host has to check them itself.
            await(scope->transaction([commit](SqlTransaction tx) { return LocalDatabase::_recordCommitment(tx, commit); }));
            signedByEarlierHost.push_back(json::dump(commit));
        }
        // Read before the restart: own-1, old-1 and the two rows just written make four. The
        // restarted host's replay is measured against this list.
        const auto log = await(bed.store().loadCommitLog(HostBed::sessionUuid));
        QCOMPARE(log.size(), size_t(4));
        bed.stop();

        bed.makeHost();
        bed.start();
        // The two rows written past the host add nothing here, since no scan with a master number
        // was saved for them. The number stays where own-1 and the merged commit left it.
        QCOMPARE(bed.host().masterSeq(), int64_t(2));
        auto peer = bed.connectPeer();
        const Json welcome = peer->join(stationA());
        // Each key is the text of a JSON array of device and term. The stream of old-host ends at
        // 2: number 1 was merged, number 2 passed its check, and number 3 failed it and does not
        // count as held. Being left out, it does not show among commits received beyond the head
        // either.
        KR_COMPARE_JSON(welcome["commit_vector"], (Json{{R"(["host-device",1])", 1}, {R"(["old-host",1])", 2}}));
        KR_COMPARE_JSON(welcome["commit_received"], Json::object());
        // All four commits are replayed, the one that failed its check among them: the vector
        // tells what the host counts as held, while the replay passes on the stored log unchanged.
        QVERIFY(spinFor([&] { return peer->receivedOfKind("scan_commit").size() == log.size(); }));
        std::vector<std::string> replayed;
        for (const auto &message : peer->receivedOfKind("scan_commit"))
            replayed.push_back(json::dump(message["data"]["commit"]));
        std::vector<std::string> stored;
        for (const auto &commit : log)
            stored.push_back(json::dump(commit));
        QCOMPARE(replayed, stored);
        // The first entry is this host's own commit; the rest must equal the texts kept when the
        // earlier host signed them, in the same order.
        QCOMPARE(std::vector<std::string>(stored.begin() + 1, stored.end()), signedByEarlierHost);
        // The stream goes on after its stored head.
        const auto next = await(bed.host().submitScan(scanOf("own-2", "TICKET-2", HostBed::hostDeviceId, at), "TICKET-2"));
        QCOMPARE(next.commitSequence(), std::optional<int64_t>(2));
    }

    void guestDetailsAreOpenedBeforeConfirmation()
    {
        const RelayTestSigner signer;
        // The proof is made over the same mode and revision that the policy states. The signer's
        // public key goes into the manifest below, so the host has what it needs to check the
        // policy.
        const Json policy = Json{{"mode", "required"},
                                 {"revision", 2},
                                 {"proof", signer.proof("capture_policy", HostBed::eventUuid,
                                                        Json{{"mode", "required"}, {"revision", 2}})}};
        auto list = bedTicketList(40).fields();
        // Tickets are numbered from 1 and the list from 0, so index 19 is TICKET-20. It is made
        // unassigned because guest details for an assigned ticket are refused. The fields are a
        // copy, hence the ticket is built again and put back.
        auto open = list.tickets[19].fields();
        open.assigned = false;
        list.tickets[19] = TicketSnapshot(open);
        list.trustedRelayPublicKey = signer.publicKeyBase64();
        list.capturePolicy = policy;
        HostBedOptions options;
        options.manifest = OfflineManifest(list);
        HostBed bed(options);
        bed.setLanAddress("127.0.0.1");
        bed.start();
        const auto at = bed.clock().now();
        const auto plain = scanOf("own-20", "TICKET-20", HostBed::hostDeviceId, at)
                               .copyWith({.issuedTicketUuid = std::string("issued-20"), .capturePolicy = policy});
        const auto committed = await(bed.host().submitScan(sealed(bed, plain), "TICKET-20"));
        QCOMPARE(committed.status(), ScanStatus::accepted);
        // The holder's name was given only inside the sealed details, so finding it in the result
        // shows that the host opened them before it confirmed.
        QCOMPARE(committed.ticketHolderName(), std::optional<std::string>("Grace Hopper"));
        // Without details the same policy refuses.
        const auto bare = await(bed.host().submitScan(
            scanOf("own-21", "TICKET-20", HostBed::hostDeviceId, at).copyWith({.capturePolicy = policy}), "TICKET-20"));
        // TICKET-20 is checked in by now, yet the result is not a duplicate: the missing details
        // are found first, and the message tells the door what to do about them.
        QCOMPARE(bare.status(), ScanStatus::syncConflict);
        QCOMPARE(bare.message(), std::string("Guest details are required. Scan again to collect them."));
    }

    void aRetainedCommitThatDiffersIsReported()
    {
        HostBed bed(withTickets());
        bed.setLanAddress("127.0.0.1");
        const auto earlierHost = makeStation("old-host", 3);
        await(bed.store().saveTrustedCommitCertificates(
            HostBed::sessionUuid,
            Json::array({{{"device_id", "old-host"}, {"certificate_fingerprint", earlierHost.identity.fingerprint()}}})));
        // The card keeps no sign of a normal run: it names old-host, term 1 and sequence 4, a
        // place in the stream that the log row below will already hold when the second commit for
        // it arrives.
        auto card = scanOf("old-1", "TICKET-11", "peer-a", bed.clock().now())
                        .copyWith({.authority = ScanAuthority::hostCommit,
                                   .commitDeviceId = std::string("old-host"),
                                   .commitLeaderTerm = int64_t(1),
                                   .commitSequence = int64_t(4)});
        Json retained = card.toSql(std::string("TICKET-11"));
        retained["master_seq"] = 9;
        // The row is written before the start, so the host comes up with this history in its
        // store. It has no saved scan beside it, which is why the last checks can expect no such
        // scan and a master number of 0.
        QCOMPARE(onScopeFile(bed, bed.directory(),
                             "INSERT INTO session_commit_log (session_uuid, commit_device_id, commit_leader_term, "
                             "commit_sequence, client_scan_id, payload_json) VALUES ('session-0001', 'old-host', 1, 4, "
                             "'old-1', '" + json::dump(retained) + "')"),
                 QString());
        bed.start();
        auto peer = bed.connectPeer();
        QVERIFY(peer->join(stationA()).is_object());
        // The second commit has the same device, term, sequence and scan id and a valid signature
        // of the trusted host, but another message. The signature alone would let it in; only the
        // comparison with the retained row stops it.
        Json different = retained;
        different["message"] = "Something else.";
        peer->sendSession("commit_replay", Json{{"commit", signHostCommit(different, earlierHost.identity)}});
        QVERIFY(spinFor([&] { return !bed.reports().empty(); }));
        QCOMPARE(bed.reports().back().first, std::string("merge-lan-commit"));
        QCOMPARE(bed.reports().back().second, std::string("Signed commitment conflicts with retained history."));
        // A conflict changes nothing: neither version becomes a scan, no number is used, and the
        // retained row is not replaced.
        QVERIFY(!await(bed.store().loadScan("old-1")));
        QCOMPARE(bed.host().masterSeq(), int64_t(0));
    }

    void aRefusalWithGuestDetailsStillGoesToTheBackend()
    {
        HostBed bed(withTickets());
        bed.setLanAddress("127.0.0.1");
        bed.start();
        // TICKET-1 is assigned: details for it are refused, but the backend must hear of them.
        const auto card = sealed(bed, scanOf("own-1", "TICKET-1", HostBed::hostDeviceId, bed.clock().now())
                                          .copyWith({.issuedTicketUuid = std::string("issued-1")}));
        const auto committed = await(bed.host().submitScan(card, "TICKET-1"));
        QCOMPARE(committed.status(), ScanStatus::syncConflict);
        // The refusal is final for the door but not the end of the matter. Its sync status keeps
        // it in line for upload, so the details that the guest gave are not left on this device
        // alone.
        QCOMPARE(committed.syncStatus(), SyncStatus::pendingBackend);
        QCOMPARE(committed.authority(), ScanAuthority::hostCommit);
    }

    void aScanIdOfAnotherStationEndsTheConnection()
    {
        HostBed bed(withTickets());
        bed.setLanAddress("127.0.0.1");
        bed.start();
        auto joined = joinTwo(bed);
        QVERIFY(joined.a);
        const auto at = bed.clock().now();
        joined.a->sendSession("scan", scanMessage(scanOf("shared-id", "TICKET-7", "peer-a", at), "TICKET-7"));
        // With this answer the id belongs to peer-a. Without the wait, the two connections could
        // race and either peer might be the one closed.
        QVERIFY(joined.a->waitFor("scan_ack").is_object());
        // The same id from the same station would count as a scan sent again and get the stored
        // commit. From another station, and for another ticket, it can't be that, so answering
        // with the stored commit would tell the peer something false.
        joined.b->sendSession("scan", scanMessage(scanOf("shared-id", "TICKET-8", "peer-b", at), "TICKET-8"));
        QVERIFY(joined.b->waitForClose());
        // 1008 is the WebSocket close code for a policy violation, so the peer can tell this from
        // a lost connection.
        QCOMPARE(joined.b->closeCode(), std::optional<int>(1008));
        QVERIFY(joined.b->receivedOfKind("scan_ack").empty());
        QCOMPARE(bed.host().masterSeq(), int64_t(1));
    }

    void scansOfAnotherSessionAreIgnored()
    {
        HostBed bed(withTickets());
        bed.setLanAddress("127.0.0.1");
        bed.start();
        auto peer = bed.connectPeer();
        QVERIFY(peer->join(stationA()).is_object());
        // The card is built anew from changed fields. Only the scan inside the message is of
        // another session; the peer itself has joined properly and uses the normal way of sending,
        // so the refusal rests on the card alone.
        auto card = ScanResultCardModel(
            [&] {
                auto fields = scanOf("x-1", "TICKET-9", "peer-a", bed.clock().now()).fields();
                fields.sessionUuid = "session-other";
                return fields;
            }());
        peer->sendSession("scan", scanMessage(card, "TICKET-9"));
        QVERIFY(peer->waitFor("scan_ack", 500ms).is_null());
        QCOMPARE(bed.host().masterSeq(), int64_t(0));
    }

    void backendStateFromAPeerNeverEntersACommit()
    {
        HostBed bed(withTickets());
        bed.setLanAddress("127.0.0.1");
        bed.start();
        auto joined = joinTwo(bed);
        QVERIFY(joined.a);
        // The row is taken from a proper scan and then given upload results that only the backend
        // can state. Sending it as raw JSON lets the peer claim fields that a station would not
        // fill in itself.
        Json row = scanOf("a-2", "TICKET-10", "peer-a", bed.clock().now()).toSql(std::string("TICKET-10"));
        row["uploaded_at"] = "2026-03-14T18:00:00.000";
        row["server_status"] = "accepted";
        row["server_receipt_json"] = "{\"forged\":true}";
        row["server_receipt_uuid"] = "receipt-1";
        row["last_upload_attempt_at"] = "2026-03-14T18:00:00.000";
        row["upload_attempt_count"] = 3;
        row["sync_status"] = "synced";
        joined.a->sendSession("scan", Json{{"scan", row}, {"capture_sidecar", nullptr}});
        const Json commit = joined.b->waitFor("scan_commit");
        QVERIFY(commit.is_object());
        // The commit is checked at the other peer and after its proof, since the signed content is
        // what the rest of the session relies on. The claims must be gone before the signature is
        // made; clearing them later would break the proof.
        const auto verified =
            verifyHostCommitProof(commit["data"]["commit"], HostBed::eventUuid, HostBed::sessionUuid, trustedHost(bed));
        QVERIFY(verified);
        KR_COMPARE_JSON((*verified)["uploaded_at"], );
        KR_COMPARE_JSON((*verified)["server_status"], );
        KR_COMPARE_JSON((*verified)["last_upload_attempt_at"], );
        KR_COMPARE_JSON((*verified)["upload_attempt_count"], 0);
        KR_COMPARE_JSON((*verified)["sync_status"], "pendingBackend");
    }

    void replicationAcknowledgements_data()
    {
        // The number comes as JSON text so that one column can hold a number, a string and nothing
        // at all. Null stands for a field that is left out of the message.
        QTest::addColumn<QString>("masterSeqText");
        QTest::addColumn<bool>("counted");
        QTest::newRow("zero") << "0" << false;
        QTest::newRow("missing") << "null" << false;
        QTest::newRow("above the host's") << "5" << false;
        QTest::newRow("text") << "\"1\"" << false;
        QTest::newRow("the commit") << "1" << true;
    }
    void replicationAcknowledgements()
    {
        QFETCH(QString, masterSeqText);
        const Json masterSeq = json::parse(masterSeqText.toStdString());
        QFETCH(bool, counted);
        HostBed bed(withTickets());
        bed.setLanAddress("127.0.0.1");
        bed.start();
        auto peer = bed.connectPeer();
        QVERIFY(peer->join(stationA()).is_object());
        await(bed.host().submitScan(scanOf("own-1", "TICKET-1", HostBed::hostDeviceId, bed.clock().now()), "TICKET-1"));
        // The log index 7 is a marker. A counted acknowledgement brings it into the roster, and
        // one that was passed over leaves the roster at 0. The host has made one commit, so only
        // number 1 is an acceptable answer.
        Json data = Json{{"client_scan_id", "own-1"}, {"last_log_index", 7}};
        if (!masterSeq.is_null())
            data["master_seq"] = masterSeq;
        peer->sendSession("replicate_ack", data);
        // Four of the five rows expect that nothing happens, which no signal can announce, so the
        // test gives the host a fixed time for it.
        QTest::qWait(200);
        const auto entries = bed.host().rosterEntries();
        // The host itself is the first entry of the roster, so the only peer is at index 1.
        QCOMPARE(entries[1].lastLogIndex(), counted ? int64_t(7) : int64_t(0));
    }

    // Every peer acknowledges every commit, and those that arrive while one is
    // written are written together afterwards: none may be lost, and stop
    // ends only once all of them are stored.
    void acknowledgementsAreAllStoredBeforeStopEnds()
    {
        HostBed bed(withTickets());
        bed.setLanAddress("127.0.0.1");
        bed.start();
        auto joined = joinTwo(bed);
        QVERIFY(joined.a);
        constexpr int commits = 3;
        for (int i = 1; i <= commits; ++i) {
            const std::string id = "own-" + std::to_string(i);
            const std::string ticket = "TICKET-" + std::to_string(i);
            await(bed.host().submitScan(scanOf(id, ticket, HostBed::hostDeviceId, bed.clock().now()), ticket));
        }
        // All six acknowledgements leave without a pause, so several are likely to arrive while
        // the store is busy with an earlier one. That is the case in which one could be lost.
        for (int i = 1; i <= commits; ++i)
            for (auto *peer : {joined.a.get(), joined.b.get()})
                peer->sendSession("replicate_ack", Json{{"client_scan_id", "own-" + std::to_string(i)},
                                                        {"master_seq", i},
                                                        {"last_log_index", i}});
        // This waits for the roster, which the host holds in memory, and not for the store. Writes
        // may still be open when stop is called, and finishing them is what stop has to prove.
        QVERIFY(spinFor([&] {
            const auto entries = bed.host().rosterEntries();
            return entries.size() == 3 && entries[1].lastLogIndex() == commits && entries[2].lastLogIndex() == commits;
        }));
        bed.stop();
        const auto scope = await(bed.store()._scopeDatabase());
        std::vector<std::string> ids;
        // The rows are sorted by their text because the two peers' messages may be handled in any
        // order between them. Three commits times two peers must give six rows, none lost and none
        // twice.
        for (const auto &row : await(scope->query("SELECT client_scan_id || '@' || device_id AS id FROM replication_ack "
                                                  "ORDER BY id")))
            ids.push_back(row.at("id").get<std::string>());
        QCOMPARE(ids, (std::vector<std::string>{"own-1@peer-a", "own-1@peer-b", "own-2@peer-a", "own-2@peer-b",
                                                "own-3@peer-a", "own-3@peer-b"}));
        QVERIFY(bed.reports().empty());
    }

    void noSessionNetworkSavesAdmissionsProvisionally()
    {
        HostBed bed(withTickets());
        // A trusted peer device tells the host that this session has other stations. Together with
        // the missing LAN address, that makes it hold admissions back; a host that knows of nobody
        // else commits alone.
        await(bed.store().saveTrustedDevices(
            HostBed::sessionUuid,
            Json::array({{{"device_id", "peer-a"}, {"certificate_fingerprint", stationA().identity.fingerprint()}}})));
        bed.start();
        const auto at = bed.clock().now();
        const auto saved = await(bed.host().submitScan(scanOf("own-1", "TICKET-1", HostBed::hostDeviceId, at), "TICKET-1"));
        QCOMPARE(saved.status(), ScanStatus::provisional);
        QCOMPARE(saved.authority(), ScanAuthority::provisional);
        QCOMPARE(saved.syncStatus(), SyncStatus::pendingMaster);
        QCOMPARE(saved.message(), std::string("Saved locally. Waiting for the session network."));
        QCOMPARE(bed.host().masterSeq(), int64_t(0));
        // A refusal is still committed.
        const auto refused = await(bed.host().submitScan(scanOf("own-2", "UNLISTED", HostBed::hostDeviceId, at), "UNLISTED"));
        QCOMPARE(refused.status(), ScanStatus::unknownTicket);
        QCOMPARE(refused.authority(), ScanAuthority::hostCommit);
        QCOMPARE(bed.host().masterSeq(), int64_t(1));

        await(bed.host().submitScan(scanOf("own-3", "TICKET-2", HostBed::hostDeviceId, at.addSeconds(1)), "TICKET-2"));
        bed.setLanAddress("127.0.0.1");
        // The host looks at its network as its time passes, so the new address takes effect with
        // this second. The refusal has number 1 and the two saved admissions bring the total to 3.
        bed.advance(1s);
        QVERIFY(spinFor([&] { return bed.host().masterSeq() == 3; }));
        const auto first = await(bed.store().loadScan("own-1"));
        const auto third = await(bed.store().loadScan("own-3"));
        QCOMPARE(first->authority(), ScanAuthority::hostCommit);
        QCOMPARE(first->status(), ScanStatus::accepted);
        // Committed in captured order.
        QCOMPARE(first->commitSequence(), std::optional<int64_t>(2));
        QCOMPARE(third->commitSequence(), std::optional<int64_t>(3));
    }

    // A host held up longer than its peers wait (its process stopped) may have
    // been replaced meanwhile: it commits no admission until the fence lifts,
    // and then commits what it saved. A host fenced from its start leaves its
    // pending scans for the lift too.
    void aFencedHostCommitsNoAdmission_data()
    {
        QTest::addColumn<bool>("fromStart");
        QTest::newRow("its tick held up") << false;
        QTest::newRow("resumed on its saved session") << true;
    }
    void aFencedHostCommitsNoAdmission()
    {
        QFETCH(bool, fromStart);
        HostBed bed(withTickets());
        await(bed.store().saveTrustedDevices(
            HostBed::sessionUuid,
            Json::array({{{"device_id", "peer-a"}, {"certificate_fingerprint", stationA().identity.fingerprint()}}})));
        bed.setLanAddress("127.0.0.1");
        const auto at = bed.clock().now();
        // This scan is pending from before the start. It shows the difference between the rows: an
        // unfenced start commits it at once, while a fenced one has to leave it.
        const auto left = scanOf("left-1", "TICKET-3", HostBed::hostDeviceId, at.addSeconds(-5))
                              .copyWith({.status = ScanStatus::provisional, .syncStatus = SyncStatus::pendingMaster});
        await(bed.store().saveScan(left, std::string("TICKET-3")));
        // The host is made here, ahead of the start, so that the spy is connected and the fence is
        // up before the start commits anything.
        bed.makeHost();
        QSignalSpy away(&bed.host(), &SessionHost::wentAway);
        if (fromStart)
            bed.host().fence();
        bed.start();
        const int64_t committedAtStart = bed.host().masterSeq();
        QCOMPARE(committedAtStart, int64_t(fromStart ? 0 : 1));
        if (!fromStart) {
            // The clock jumps nine seconds without a tick of the host in between, like a process
            // that was stopped. The host has not noticed yet, as the next line shows.
            bed.clock().skip(9s);
            QVERIFY(!bed.host().isFenced());
        }

        // The submit itself has to find the gap and raise the fence before it decides. Were that
        // left to the next tick, this scan would be confirmed although another host may have taken
        // over.
        const auto held = await(bed.host().submitScan(scanOf("own-1", "TICKET-1", HostBed::hostDeviceId, at), "TICKET-1"));
        QVERIFY(bed.host().isFenced());
        // The signal tells of a gap the host found itself, once for the jump. A fence that was up
        // from the start is already known to whoever set it, so it gives no signal.
        QCOMPARE(away.count(), fromStart ? 0 : 1);
        QCOMPARE(held.authority(), ScanAuthority::provisional);
        QCOMPARE(held.status(), ScanStatus::provisional);
        QCOMPARE(held.message(), std::string("Saved locally. Checking for a newer host."));
        // Ticks and endpoint refreshes commit nothing while it stands.
        bed.advance(3s);
        QCOMPARE(bed.host().masterSeq(), committedAtStart);

        bed.host().liftFence();
        bed.advance(1s);
        // Both rows end at 2. From the start it is left-1 and own-1, both held until now;
        // otherwise left-1 was number 1 at the start and own-1 follows.
        QVERIFY(spinFor([&] { return bed.host().masterSeq() == 2; }));
        for (const char *id : {"left-1", "own-1"}) {
            const auto stored = await(bed.store().loadScan(id));
            QCOMPARE(stored->authority(), ScanAuthority::hostCommit);
            QCOMPARE(stored->status(), ScanStatus::accepted);
        }
        QVERIFY(bed.reports().empty());
    }

    // A host with peers confirms only while each peer shows, by answering its
    // heartbeats, that it still follows: one silent for the lease time may
    // be about to elect a standby. What it saves meanwhile is committed when
    // the reason ends: the peer answers again, says goodbye, or has been
    // silent so long that it is taken for gone.
    void aHostConfirmsOnlyWhileItsPeersAnswer_data()
    {
        QTest::addColumn<QString>("release");
        QTest::newRow("the peer answers again") << "answers";
        QTest::newRow("the peer says goodbye") << "bye";
        QTest::newRow("the peer is silent for a minute") << "gone";
    }
    void aHostConfirmsOnlyWhileItsPeersAnswer()
    {
        QFETCH(QString, release);
        HostBed bed(withTickets());
        bed.setLanAddress("127.0.0.1");
        bed.start();
        auto peer = bed.connectPeer();
        QVERIFY(peer->join(stationA()).is_object());
        bool answering = true;
        int64_t answered = 0;
        // The answer names the number of the heartbeat it heard, so the host can tell how recent a
        // sign of life it is. Once answering is turned off the peer stays connected but silent, as
        // a station that lost its way to the host would be.
        peer->setResponder([&](ScriptedPeer &p, const Json &message) {
            if (!answering || message.value("kind", Json()) != Json("heartbeat"))
                return;
            answered = message["data"]["heartbeat_seq"].get<int64_t>();
            p.sendSession("heartbeat", Json{{"last_log_index", 0}, {"relay_available", false},
                                            {"heard_heartbeat_seq", answered}});
        });
        const auto at = bed.clock().now();
        const auto own = [&](const char *id, const char *payload) {
            return await(bed.host().submitScan(scanOf(id, payload, HostBed::hostDeviceId, at), payload));
        };
        // The host answers in order: once the answer to a read of no ticket
        // comes back, it has handled all the peer sent before.
        int marks = 0;
        const auto caughtUp = [&] {
            // Each mark needs a new id, since a repeated one would be answered from its stored
            // commit. The payload is no ticket, so the answer comes even without a lease.
            const std::string id = "mark-" + std::to_string(++marks);
            peer->sendSession("scan", scanMessage(scanOf(id, "NO-TICKET", "peer-a", at), "NO-TICKET"));
            const Json ack = peer->waitFor("scan_ack");
            return ack.is_object() && ack["data"]["scan"]["client_scan_id"] == Json(id);
        };
        for (int i = 0; i < 6; ++i)
            bed.advance(1s);
        QVERIFY(spinFor([&] { return answered > 0; }));
        // That the peer has sent its answer does not mean that the host has read it. Only the
        // returned mark makes sure the lease was renewed before an admission is tried.
        QVERIFY(caughtUp());
        QCOMPARE(own("own-1", "TICKET-1").message(), std::string("Host confirmed. Admit holder."));

        // The next heartbeat is the last it answers: the lease runs 4 s from its sending.
        const int64_t before = answered;
        bed.advance(1s);
        QVERIFY(spinFor([&] { return answered > before; }));
        // It is turned off only after the newest answer went out, and the mark then makes sure the
        // host has handled it. From here on the lease has a known beginning.
        answering = false;
        QVERIFY(caughtUp());
        // The last answered heartbeat was sent at this clock time, so 3999 ms later the lease
        // still stands and own-2 is committed. One more millisecond makes 4 s, and it is over: the
        // end itself no longer belongs to the lease.
        bed.clock().advance(3999ms);
        QVERIFY(bed.host().holdsLease());
        QCOMPARE(own("own-2", "TICKET-2").authority(), ScanAuthority::hostCommit);
        bed.clock().advance(1ms);
        QVERIFY(!bed.host().holdsLease());
        const auto held = own("own-3", "TICKET-3");
        QCOMPARE(held.authority(), ScanAuthority::provisional);
        QCOMPARE(held.status(), ScanStatus::provisional);
        QCOMPARE(held.message(), std::string("Saved locally. Checking for a newer host."));
        // A refusal still is committed.
        QCOMPARE(own("own-4", "TICKET-2").authority(), ScanAuthority::hostCommit);
        // The peer's own admission is told the same.
        peer->sendSession("scan", scanMessage(scanOf("a-1", "TICKET-4", "peer-a", at), "TICKET-4"));
        const Json ack = peer->waitFor("scan_ack");
        // The acknowledgement tells the peer that its scan is saved but has no commit to show for
        // it, so its door can't take the admission for confirmed.
        QVERIFY(ack["data"]["commit"].is_null());
        KR_COMPARE_JSON(ack["data"]["scan"]["message"], Json("Saved locally. Checking for a newer host."));

        if (release == "answers") {
            answering = true;
        } else if (release == "bye") {
            peer->sendSession("bye");
        } else {
            // The last answered heartbeat lies 4 s back, so 50 s more make 54 s, short of the
            // minute, and the scan must still be held. The following 6 s make it 60. Testing both
            // sides keeps the limit from moving unnoticed.
            bed.advance(50s);
            QCOMPARE(await(bed.store().loadScan("own-3"))->authority(), ScanAuthority::provisional);
            bed.advance(6s);
        }
        bed.advance(1s);
        // The saved scans are not submitted again. The host itself has to take them up once the
        // lease is back, its own and the peer's a-1 alike.
        QVERIFY(spinFor([&] { return await(bed.store().loadScan("own-3"))->authority() == ScanAuthority::hostCommit; }));
        QCOMPARE(await(bed.store().loadScan("own-3"))->status(), ScanStatus::accepted);
        QVERIFY(spinFor([&] { return await(bed.store().loadScan("a-1"))->authority() == ScanAuthority::hostCommit; }));
        // In the row where the peer is gone, the lease holds although nobody answers: a peer that
        // left or was given up no longer counts among those whose answer is needed.
        QVERIFY(bed.host().holdsLease());
        QCOMPARE(own("own-5", "TICKET-5").authority(), ScanAuthority::hostCommit);
    }

    // One pending scan that cannot be committed is reported; the host starts
    // and commits the others.
    void aPendingScanThatFailsDoesNotStopTheStart()
    {
        HostBed bed(withTickets());
        const auto at = bed.clock().now();
        // Both scans have the same capture time and the failing one is saved first, so it may well
        // come up first. The other must be committed all the same.
        for (const auto &[id, ticket] : {std::pair("poison", "TICKET-1"), std::pair("fine", "TICKET-2")}) {
            const auto card = scanOf(id, ticket, HostBed::hostDeviceId, at)
                                  .copyWith({.status = ScanStatus::provisional, .syncStatus = SyncStatus::pendingMaster});
            await(bed.store().saveScan(card, std::string(ticket)));
        }
        // The trigger can be created because the saves above have already made the tables. It is
        // in place before the start, so the start's own commit run meets it.
        QCOMPARE(poisonCommitOf(bed, "poison"), QString());
        bed.start();
        QVERIFY(bed.host().isRunning());
        QCOMPARE(await(bed.store().loadScan("fine"))->authority(), ScanAuthority::hostCommit);
        // The failed scan keeps its provisional state instead of being dropped or marked as
        // refused, so it stays a pending scan.
        QCOMPARE(await(bed.store().loadScan("poison"))->authority(), ScanAuthority::provisional);
        QCOMPARE(bed.reports().size(), size_t(1));
        QCOMPARE(bed.reports()[0].first, std::string("commit-pending-provisional-scan"));
    }

    void aFailedSaveLeavesNoGap()
    {
        HostBed bed(withTickets());
        bed.setLanAddress("127.0.0.1");
        bed.start();
        auto peer = bed.connectPeer();
        QVERIFY(peer->join(stationA()).is_object());
        QCOMPARE(poisonCommitOf(bed, "poison"), QString());
        const auto at = bed.clock().now();
        // The failure reaches the caller as an exception rather than as a result, so the door
        // can't take it for a decision about the ticket.
        QVERIFY_THROWS_EXCEPTION(
            Error, await(bed.host().submitScan(scanOf("poison", "TICKET-1", HostBed::hostDeviceId, at), "TICKET-1")));
        QCOMPARE(bed.host().masterSeq(), int64_t(0));
        const auto next = await(bed.host().submitScan(scanOf("next", "TICKET-2", HostBed::hostDeviceId, at), "TICKET-2"));
        // The failed commit must not keep the number it was tried with. Had it used up 1, this one
        // would be 2, and peers would ask forever for a commit that does not exist.
        QCOMPARE(next.commitSequence(), std::optional<int64_t>(1));
        bed.advance(1s);
        // The wait makes sure that at least one heartbeat has arrived, since the condition below
        // takes the last of the list and an empty list has none. The first one may be older than
        // the commit, so the test then waits for one that states number 1.
        const Json beat = peer->waitFor("heartbeat");
        QVERIFY(spinFor([&] {
            const auto beats = peer->receivedOfKind("heartbeat");
            return beats.back()["data"]["master_seq"] == Json(1);
        }));
        const Json latest = peer->receivedOfKind("heartbeat").back()["data"];
        // Nothing above the contiguous head: a peer has nothing to ask for.
        QCOMPARE(json::dump(latest["commit_heads"]), json::dump(latest["commit_vector"]));
        QCOMPARE(json::dump(latest["commit_received"]), std::string("{}"));
    }

    // A read is saved once, with its commit: a commit that fails stores
    // nothing, so neither a restart nor a crash can admit later what the
    // station said was not checked in.
    void aFailedCommitLeavesNothingBehind_data()
    {
        QTest::addColumn<bool>("crash");
        QTest::newRow("stopped and started again") << false;
        QTest::newRow("killed and started again") << true;
    }

    void aFailedCommitLeavesNothingBehind()
    {
        QFETCH(bool, crash);
        HostBed bed(withTickets());
        bed.start();
        QCOMPARE(poisonCommitOf(bed, "poison"), QString());
        const auto at = bed.clock().now();
        QVERIFY_THROWS_EXCEPTION(
            Error, await(bed.host().submitScan(scanOf("poison", "TICKET-1", HostBed::hostDeviceId, at), "TICKET-1")));
        // The read was not saved in advance as provisional. If it had been, the next start would
        // find it pending and admit a holder who was turned away at the door.
        QVERIFY(!await(bed.store().loadScan("poison")));

        // With the trigger still there, a scan left behind would fail again at the restart and
        // stay unnoticed. Without it, any leftover would now be committed and show in the checks
        // below.
        QCOMPARE(onScopeFile(bed, bed.directory(), "DROP TRIGGER poison;"), QString());
        if (crash)
            bed.kill();
        else
            bed.stop();
        bed.start();
        QVERIFY(!await(bed.store().loadScan("poison")));
        QCOMPARE(bed.host().masterSeq(), int64_t(0));
        // The ticket is still free, and the next read of it gets the first number.
        const auto again = await(bed.host().submitScan(scanOf("again", "TICKET-1", HostBed::hostDeviceId, at), "TICKET-1"));
        QCOMPARE(again.status(), ScanStatus::accepted);
        // Asked of the store rather than the host, so that the number is known to be saved. The
        // origin sequence on the next line is 1 as well: the failed read did not use that count
        // either.
        QCOMPARE(await(bed.store().loadMaxMasterSeq(HostBed::sessionUuid)), int64_t(1));
        QCOMPARE(again.originSequence(), int64_t(1));
    }

    // Scans that wait in the commit queue together are stored in one save:
    // each keeps its own number in arrival order and its own signature, and
    // none is acknowledged before the save is durable. A save that fails
    // fails every scan of its group and uses no number.
    void scansQueuedTogetherShareOneSave_data()
    {
        QTest::addColumn<std::string>("poisoned");
        QTest::newRow("stored") << std::string();
        QTest::newRow("one of them fails") << std::string("b-1");
    }

    void scansQueuedTogetherShareOneSave()
    {
        QFETCH(std::string, poisoned);
        HostBed bed(withTickets());
        bed.setLanAddress("127.0.0.1");
        bed.start();
        auto joined = joinTwo(bed);
        QVERIFY(joined.a);
        if (!poisoned.empty()) {
            QCOMPARE(poisonCommitOf(bed, poisoned), QString());
        }
        const auto at = bed.clock().now();
        // The first admission holds the queue at its endpoint check while the
        // others arrive.
        bed.holdProbes();
        // The count is taken before the first scan is sent. When it rises, that scan has reached
        // the endpoint check, which the held probes keep it from leaving.
        const int probes = bed.probeCount();
        joined.a->sendSession("scan", scanMessage(scanOf("a-1", "TICKET-1", "peer-a", at), "TICKET-1"));
        QVERIFY(spinFor([&] { return bed.probeCount() > probes; }));
        joined.b->sendSession("scan", scanMessage(scanOf("b-1", "TICKET-2", "peer-b", at), "TICKET-2"));
        // The scan at the check is no longer counted as waiting, so b-1 makes 1, a-2 makes 2 and
        // own-1 makes 3. Waiting after each send fixes the order of arrival, which two connections
        // alone would not give.
        QVERIFY(spinFor([&] { return bed.host().waitingCommits() == 1; }));
        joined.a->sendSession("scan", scanMessage(scanOf("a-2", "TICKET-3", "peer-a", at), "TICKET-3"));
        QVERIFY(spinFor([&] { return bed.host().waitingCommits() == 2; }));
        // The result is kept and not awaited here: it can't be ready while the probes are held, so
        // waiting for it now would never end. The scan is in the queue as soon as the call
        // returns, hence the plain comparison after it.
        auto own = bed.host().submitScan(scanOf("own-1", "TICKET-4", HostBed::hostDeviceId, at), "TICKET-4");
        QCOMPARE(bed.host().waitingCommits(), 3);
        bed.releaseProbes();

        const std::vector<std::string> ids = {"a-1", "b-1", "a-2", "own-1"};
        if (!poisoned.empty()) {
            // Only b-1 is made to fail, yet the host's own scan throws too. The group is one
            // transaction, so a single failed insert takes back all four.
            QVERIFY_THROWS_EXCEPTION(Error, await(std::move(own)));
            for (const auto &id : ids)
                QVERIFY2(!await(bed.store().loadScan(id)), id.c_str());
            QCOMPARE(bed.host().masterSeq(), int64_t(0));
            // Acknowledgements leave in order: had any of the group been
            // acknowledged, it would come before this one.
            joined.a->sendSession("scan", scanMessage(scanOf("a-3", "TICKET-5", "peer-a", at), "TICKET-5"));
            const Json next = joined.a->waitFor("scan_ack");
            KR_COMPARE_JSON(next["data"]["scan"]["client_scan_id"], "a-3");
            // The failed group would have used the numbers 1 to 4. The next scan gets 1, so none
            // of them was used up.
            KR_COMPARE_JSON(next["data"]["master_seq"], 1);
            QCOMPARE(joined.a->receivedOfKind("scan_ack").size(), size_t(1));
            QVERIFY(joined.b->receivedOfKind("scan_ack").empty());
            QCOMPARE(joined.b->receivedOfKind("scan_commit").size(), size_t(1));
            return;
        }

        const auto committed = await(std::move(own));
        QCOMPARE(committed.authority(), ScanAuthority::hostCommit);
        // The host's own scan came last into the queue, and being its own gives it no place ahead
        // of the peers' scans.
        QCOMPARE(committed.commitSequence(), std::optional<int64_t>(4));
        QCOMPARE(bed.host().masterSeq(), int64_t(4));
        // Every station hears of all four, in the order of their numbers.
        for (auto *peer : {joined.a.get(), joined.b.get()}) {
            // Peer a gets two acknowledgements for its own scans and two commits, peer b one
            // acknowledgement and three commits. Each adds up to four, so the sum of both kinds is
            // what to wait for.
            QVERIFY(spinFor([&] {
                return peer->receivedOfKind("scan_ack").size() + peer->receivedOfKind("scan_commit").size() == 4;
            }));
            int64_t expected = 0;
            // All messages are walked in the order they came, because separate lists by kind would
            // hide whether an acknowledgement overtook a commit. Heartbeats and other kinds are
            // passed over and do not raise the expected number.
            for (const auto &frame : peer->received()) {
                const auto kind = frame.value("kind", std::string());
                if (kind != "scan_ack" && kind != "scan_commit")
                    continue;
                ++expected;
                const Json &data = frame["data"];
                KR_COMPARE_JSON(data["master_seq"], expected);
                KR_COMPARE_JSON(data["scan"]["client_scan_id"], ids[size_t(expected - 1)]);
                const auto verified = verifyHostCommitProof(data["commit"], HostBed::eventUuid, HostBed::sessionUuid,
                                                            trustedHost(bed));
                QVERIFY(verified);
                KR_COMPARE_JSON((*verified)["master_seq"], expected);
                KR_COMPARE_JSON((*verified)["commit_sequence"], expected);
                // True on both sides or false on both: a scan is acknowledged exactly to the
                // station that sent it and arrives as a commit at the other one.
                QCOMPARE(kind == "scan_ack",
                         data["scan"]["device_id"] == Json(peer == joined.a.get() ? "peer-a" : "peer-b"));
            }
            QCOMPARE(expected, int64_t(4));
        }
        for (const auto &id : ids)
            QCOMPARE(await(bed.store().loadScan(id))->authority(), ScanAuthority::hostCommit);
    }

    void signedCommitsOfAnEarlierHostAreMerged()
    {
        AfterEarlierHost after;
        QVERIFY(after.joined.a);
        auto &bed = after.bed;
        auto &joined = after.joined;
        const auto card = after.earlierAdmission("old-1", "TICKET-11", 4);
        Json payload = card.toSql(std::string("TICKET-11"));
        // The commit states sequence 4 and master number 9. Sequences 1 to 3 of that stream are
        // not here, which does not keep it out, and the peers below hear it under this host's own
        // number 1.
        payload["master_seq"] = 9;
        const Json signedCommit = signHostCommit(payload, after.earlierHost.identity);
        joined.a->sendSession("commit_replay",
                              Json{{"commit", signedCommit}, {"capture_final", nullptr}, {"capture_sidecar", nullptr}});
        // Both peers hear it, the sender too, under the earlier host's identity.
        for (auto *peer : {joined.a.get(), joined.b.get()}) {
            const Json commit = peer->waitFor("scan_commit");
            QVERIFY(commit.is_object());
            KR_COMPARE_JSON(commit["data"]["scan"]["commit_device_id"], "old-host");
            KR_COMPARE_JSON(commit["data"]["scan"]["commit_sequence"], 4);
            KR_COMPARE_JSON(commit["data"]["master_seq"], 1);
        }
        const auto stored = await(bed.store().loadScan("old-1"));
        QCOMPARE(stored->commitDeviceId(), std::optional<std::string>("old-host"));

        // Offered again: nothing changes.
        joined.a->sendSession("commit_replay", Json{{"commit", signedCommit}});
        // Unlike a scan sent again, a commit offered again is not passed on a second time, so
        // peers that offer each other's history don't set off endless rounds of it.
        QVERIFY(joined.b->waitFor("scan_commit", 500ms).is_null());
        QCOMPARE(bed.host().masterSeq(), int64_t(1));

        // A commit of a device this session never trusted is dropped.
        const auto stranger = makeStation("stranger", 4);
        auto other = card.copyWith({.commitDeviceId = std::string("stranger")});
        Json otherPayload = other.toSql(std::string("TICKET-12"));
        // The row is changed before it is signed, so its proof is sound. What keeps it out is that
        // the signing device is not among those the session trusts.
        otherPayload["client_scan_id"] = "old-2";
        joined.a->sendSession("commit_replay", Json{{"commit", signHostCommit(otherPayload, stranger.identity)}});
        QVERIFY(joined.b->waitFor("scan_commit", 500ms).is_null());

        // Nor is a trusted host's commit whose signed text was changed.
        Json tampered = signHostCommit(otherPayload, after.earlierHost.identity);
        // This row names the stranger but is signed with the trusted host's key. Only the signed
        // text is then changed to name the trusted host. Device and key now fit together, so the
        // mismatch between text and signature is the one thing left to find.
        const auto text = crypto::base64Decode(tampered["host_commit_proof"]["payload_base64"].get<std::string>());
        tampered["host_commit_proof"]["payload_base64"] =
            crypto::base64Encode(QByteArray(text).replace("\"stranger\"", "\"old-host\""));
        joined.a->sendSession("commit_replay", Json{{"commit", tampered}});
        QVERIFY(joined.b->waitFor("scan_commit", 500ms).is_null());
        // The dropped offers all used this one scan id, so a single look at the store covers each
        // of them.
        QVERIFY(!await(bed.store().loadScan("old-2")));
    }

    // An admission an earlier host signed let a holder in: when this host's
    // manifest would refuse it, the signed decision stands and stays owed to
    // the backend, here and at every peer.
    void aMergedAdmissionStaysOwedToTheBackend()
    {
        AfterEarlierHost after;
        QVERIFY(after.joined.a);
        auto &bed = after.bed;
        auto &joined = after.joined;
        // A ticket this host's manifest does not list.
        Json payload = after.earlierAdmission("old-1", "TICKET-77", 1).toSql(std::string("TICKET-77"));
        // The list ends at TICKET-40, so this host would answer unknownTicket for TICKET-77 if it
        // were asked to decide. The signed admission has to pass without being decided again.
        payload["master_seq"] = 1;
        joined.a->sendSession("commit_replay", Json{{"commit", signHostCommit(payload, after.earlierHost.identity)},
                                                    {"capture_final", nullptr},
                                                    {"capture_sidecar", nullptr}});
        const Json commit = joined.b->waitFor("scan_commit");
        QVERIFY(commit.is_object());
        KR_COMPARE_JSON(commit["data"]["scan"]["status"], "accepted");
        // The row is worked out from what the peer heard, in the form a commit is kept in, so this
        // shows the state a peer would store and not only that of the host.
        KR_COMPARE_JSON(toHostCommitRow(commit["data"]["scan"])["sync_status"], "pendingBackend");
        const auto stored = await(bed.store().loadScan("old-1"));
        QCOMPARE(stored->status(), ScanStatus::accepted);
        QCOMPARE(stored->decisionStatus(), std::optional<ScanStatus>(ScanStatus::accepted));
        QCOMPARE(stored->syncStatus(), SyncStatus::pendingBackend);
    }

    void hostCommitRowsCarryNoBackendState()
    {
        // Every backend field is filled, so one that is not cleared shows up. The status is a
        // refusal on purpose: the record is still owed to the backend because of its kind, not
        // because someone was admitted.
        Json commit = Json{{"record_kind", "admissionCommand"}, {"status", "alreadyCheckedIn"}, {"authority", "provisional"},
                           {"sync_status", "synced"}, {"server_status", "accepted"}, {"uploaded_at", "x"},
                           {"server_receipt_json", "{}"}, {"server_receipt_uuid", "r"}, {"last_upload_attempt_at", "y"},
                           {"upload_attempt_count", 4}};
        const Json row = toHostCommitRow(commit);
        KR_COMPARE_JSON(row["authority"], "hostCommit");
        KR_COMPARE_JSON(row["sync_status"], "pendingBackend");
        for (const char *key : {"server_status", "uploaded_at", "server_receipt_json", "server_receipt_uuid",
                                "last_upload_attempt_at"})
            KR_COMPARE_JSON(row[key], );
        KR_COMPARE_JSON(row["upload_attempt_count"], 0);
        commit["record_kind"] = "observation";
        // Only the kind of the record has changed, and with it the sync status: an observation is
        // no claim that the backend has to settle, so it stays on the device.
        KR_COMPARE_JSON(toHostCommitRow(commit)["sync_status"], "localOnly");
    }
};

// The test needs an event loop for the sockets, timers and waits but no window, so this main runs
// it on a machine without a display as well.
QTEST_GUILESS_MAIN(TestSessionHostCommits)
#include "tst_session_host_commits.moc"
