// Committed scans, heartbeats, replays and submissions of a connected peer
// link, against a scripted host that signs its commits with its own LAN
// identity over real TLS on loopback.

#include "support/json_compare.h"
#include "support/peer_station.h"
#include "support/scripted_session_host.h"
#include "support/task_probe.h"

#include <QTest>

#include <set>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

// Key of the host's commit stream in a commit vector: committing device and leader term written as
// JSON array text. It is compared as a plain string, so spacing and quoting have to match exactly
// what the link produces.
const std::string hostStream = R"(["host-device-a",1])";

// Builds a card as it looks once the host has committed it. The committer and sequence place it in
// a commit stream, always in leader term 1, while the last argument names the device that made the
// scan. Tests that commit the station's own scan therefore pass peerDevice there and leave
// hostDevice as the committer.
ScanResultCardModel committedCard(const std::string &id, int64_t sequence, ScanStatus status = ScanStatus::accepted,
                                  const std::string &committer = hostDevice, const std::string &device = "device-b")
{
    ScanResultCardModel::Fields f;
    f.id = id;
    f.clientScanId = id;
    f.rawPayloadHash = "hash-" + id;
    f.status = status;
    f.eventUuid = eventId;
    f.sessionUuid = sessionId;
    f.recordKind = ScanRecordKind::admissionCommand;
    f.authority = ScanAuthority::hostCommit;
    f.commitDeviceId = committer;
    f.commitLeaderTerm = 1;
    f.commitSequence = sequence;
    // The remainder keeps the seconds field within 0 to 59 for long runs of commits: sequence 205
    // becomes second 25.
    f.capturedAt = Timestamp::local(2026, 3, 14, 18, 0, int(sequence % 60));
    f.latestSeenAt = f.capturedAt;
    f.deviceId = device;
    f.deviceName = "Scanner " + device;
    f.scannerName = "Someone";
    f.message = "Checked in.";
    f.syncStatus = SyncStatus::pendingBackend;
    return ScanResultCardModel(f);
}

Json signedCommit(const ScanResultCardModel &card, const LanIdentity &signer = hostIdentity())
{
    // The raw payload is part of the signed row, so it is derived from the scan id in the same way
    // as in commitMessage. That keeps the scan map and the signed commit in agreement.
    return signHostCommit(card.toSql("RAW-" + card.clientScanId()), signer);
}

// The card goes in twice, once as the plain scan map and once as the signed commit. Tests that
// need the two to disagree replace one of them afterwards or call commitData themselves.
Json commitMessage(const ScanResultCardModel &card, std::optional<int64_t> masterSeq,
                   const LanIdentity &signer = hostIdentity())
{
    return commitData(Json(nullptr), Json(nullptr), card.toSql("RAW-" + card.clientScanId()), signedCommit(card, signer),
                      masterSeq);
}

// A scan as the station's own scanner hands it to submitScan. It carries no device, authority or
// commit fields; the link adds the device and, for an admission, replaces the status with
// provisional before sending.
ScanResultCardModel ownScan(const std::string &id, ScanStatus status = ScanStatus::accepted)
{
    ScanResultCardModel::Fields f;
    f.id = id;
    f.clientScanId = id;
    f.rawPayloadHash = "hash-" + id;
    f.status = status;
    f.eventUuid = eventId;
    f.sessionUuid = sessionId;
    f.capturedAt = Timestamp::local(2026, 3, 14, 18, 5, 0);
    f.latestSeenAt = f.capturedAt;
    f.scannerName = "Me";
    f.message = "Welcome!";
    return ScanResultCardModel(f);
}

// A peer joined to a scripted host.
struct Joined {
    // Declared before the host, whose initialiser takes this peer's clock. Members are initialised
    // in declaration order, so swapping the two would use the clock before it exists.
    Peer peer;
    ScriptedSessionHost host{hostIdentity(), sessionId, 1, hostDevice, peer.clock};
    // Cards in the order the link's scans signal delivered them, for commits from other devices as
    // well as answers to the station's own submissions.
    std::vector<ScanResultCardModel> applied;
    std::vector<std::vector<RosterEntry>> rosters;

    Joined()
    {
        // The signals are connected before connect() is awaited, so that anything emitted during
        // the handshake is recorded too. The lambdas capture this, so a Joined has to stay where
        // it was constructed.
        auto &link = peer.make(sessionFor(host.port()));
        QObject::connect(&link, &PeerLink::scans, &link, [this](const ScanResultCardModel &card) { applied.push_back(card); });
        QObject::connect(&link, &PeerLink::rosterUpdates, &link,
                         [this](const std::vector<RosterEntry> &roster) { rosters.push_back(roster); });
        await(link.connect());
    }
    PeerLink &link() { return *peer.link; }
    // Index of the newest connection the host has seen, counted from 0. After a drop it still
    // names the old connection until the link has joined again, which is why the reconnect tests
    // often write 0 or 1 outright.
    int connection() const { return host.connectionCount() - 1; }
    // Counts acknowledgements on the newest connection only, so the count starts again from zero
    // after a reconnect.
    size_t acks() const { return host.dataOf(connection(), "replicate_ack").size(); }
    // Sends and waits until the link has acknowledged it.
    void commit(const ScanResultCardModel &card, std::optional<int64_t> masterSeq, const std::string &kind = "scan_commit")
    {
        // Taken before sending, because the wait below looks for exactly one more acknowledgement.
        // The helper therefore suits commits that are expected to be acknowledged, sent while no
        // other acknowledgement is outstanding.
        const size_t before = acks();
        host.send(connection(), kind, commitMessage(card, masterSeq));
        // On failure QVERIFY returns from this helper only; the calling test is marked as failed
        // but runs on.
        QVERIFY(spinFor([&] { return acks() == before + 1; }));
    }
    // Lets the link work through what the host sent.
    void settle() { spinFor([] { return false; }, 100ms); }
};

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name. Most tests build their own Joined, let the scripted host send or answer
// messages, and then check three places: what the host received, what the peer's store holds and
// what the link passed on. Timeouts and reconnect pauses run on the peer's clock, so they elapse
// only when a test advances it.
class TestPeerLinkCommits : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void commitsAreStoredAcknowledgedAndPassedOn()
    {
        Joined j;
        j.commit(committedCard("scan-1", 1), 1);
        j.commit(committedCard("scan-2", 2), 2);

        QCOMPARE(j.applied.size(), size_t(2));
        QCOMPARE(j.applied[1].clientScanId(), std::string("scan-2"));
        QCOMPARE(j.applied[1].authority(), ScanAuthority::hostCommit);
        // The stored row takes its master_seq from the message and its raw payload from the scan
        // map; the card passed on does not show either, so both are read from the store.
        const Json row = j.peer.store.scans.at("scan-2");
        KR_COMPARE_JSON(row["master_seq"], 2);
        KR_COMPARE_JSON(row["raw_payload"], "RAW-scan-2");
        KR_COMPARE_JSON(row["sync_status"], "pendingBackend");
        QCOMPARE(j.peer.store.commitLogs[sessionId].size(), size_t(2));

        const auto acks = j.host.dataOf(0, "replicate_ack");
        // last_log_index and the vector both report how far the stream is held without a gap.
        // After commits 1 and 2 that is 2.
        KR_COMPARE_JSON(acks[1], (Json{{"client_scan_id", "scan-2"},
                                       {"master_seq", 2},
                                       {"last_log_index", 2},
                                       {"commit_vector", {{hostStream, 2}}}}));
    }

    // Commits that queue up behind one another are stored together; one
    // that the store refuses is handled on its own as always, and the
    // others are stored, acknowledged and passed on in their order.
    void aRefusedCommitAmongWaitingOnesIsHandledOnItsOwn()
    {
        Joined j;
        // The store will refuse this one id, which makes the shared save of the waiting commits
        // fail as a whole.
        j.peer.store.refusedScans = {"c3"};
        Completion<bool> release;
        // The test keeps its own handle to the completion, so it can hold the first save open for
        // as long as it needs and finish it later.
        j.peer.store.heldSave = release;
        // Announces the one warning the refused commit causes. Qt Test also fails the test if the
        // message does not appear, so this checks that the refusal is logged.
        QTest::ignoreMessage(QtWarningMsg, "PeerLink message failed (StateError)");
        for (int sequence = 1; sequence <= 6; ++sequence) {
            const std::string id = "c" + std::to_string(sequence);
            j.host.send(0, "scan_commit", commitMessage(committedCard(id, sequence), sequence));
        }
        // c1's save waits; c2 to c6 queue up behind it.
        j.settle();
        // An acknowledgement tells the host that the commit is stored, so none may go out while
        // the first save is still pending.
        QCOMPARE(j.acks(), size_t(0));
        release.complete(true);
        // Six commits less the refused one. The settle that follows gives a wrongly sent sixth
        // acknowledgement time to show up.
        QVERIFY(spinFor([&] { return j.acks() == 5; }));
        j.settle();

        std::vector<std::string> acked;
        for (const auto &ack : j.host.dataOf(0, "replicate_ack"))
            acked.push_back(ack.at("client_scan_id").get<std::string>());
        QCOMPARE(acked, (std::vector<std::string>{"c1", "c2", "c4", "c5", "c6"}));
        std::vector<std::string> passedOn;
        for (const auto &card : j.applied)
            passedOn.push_back(card.clientScanId());
        // Cards reach listeners in the order they were acknowledged, and the refused one reaches
        // neither list.
        QCOMPARE(passedOn, acked);
        // c1 alone, c2 to c6 together, then each of those alone after the refusal.
        QCOMPARE(j.peer.store.batchSizes, (std::vector<size_t>{1, 5, 1, 1, 1, 1, 1}));
        QVERIFY(!j.peer.store.scans.contains("c3"));
        QCOMPARE(j.peer.store.scans.size(), size_t(5));
        // The gap stays visible to the host, which replays it on request.
        KR_COMPARE_JSON(j.host.dataOf(0, "replicate_ack").back()["commit_vector"], (Json{{hostStream, 2}}));
        KR_COMPARE_JSON(j.host.dataOf(0, "replicate_ack").back()["last_log_index"], 2);

        j.peer.store.refusedScans.clear();
        j.commit(committedCard("c3", 3), 3);
        // Filling the gap makes the later commits count at once: with c1, c2, c4, c5 and c6 held
        // the vector stood at 2, and storing c3 moves it straight to 6.
        KR_COMPARE_JSON(j.host.dataOf(0, "replicate_ack").back()["commit_vector"], (Json{{hostStream, 6}}));
    }

    // Each row breaks one property of an otherwise valid commit message. The number selects the
    // matching branch in the test.
    void doubtfulCommitsAreDroppedWithoutAnswer_data()
    {
        QTest::addColumn<int>("defect");
        QTest::newRow("no proof") << 0;
        QTest::newRow("signed by an untrusted certificate") << 1;
        QTest::newRow("commit names another scan") << 2;
        QTest::newRow("another event") << 3;
        QTest::newRow("no scan map") << 4;
        QTest::newRow("no commit") << 5;
    }
    void doubtfulCommitsAreDroppedWithoutAnswer()
    {
        QFETCH(int, defect);
        Joined j;
        const auto card = committedCard("scan-1", 1);
        Json data = commitMessage(card, 1);
        if (defect == 0)
            data["commit"].erase("host_commit_proof");
        // The message is complete and correctly signed, but by an identity that nothing in this
        // session vouches for.
        if (defect == 1)
            data = commitMessage(card, 1, otherIdentity());
        // This commit carries a valid host signature, but for scan-9 while the scan map beside it
        // describes scan-1. A check of the signature alone would let it through.
        if (defect == 2)
            data["commit"] = signedCommit(committedCard("scan-9", 1));
        if (defect == 3) {
            // The event is changed before signing, so the proof fits the altered row and only the
            // comparison with the joined event can reject it.
            Json row = card.toSql("RAW");
            row["event_uuid"] = "another-event";
            data = commitData(Json(nullptr), Json(nullptr), row, signHostCommit(row, hostIdentity()), 1);
        }
        if (defect == 4)
            data.erase("scan");
        if (defect == 5)
            data.erase("commit");
        // Sent directly rather than through commit(), which would wait for an acknowledgement that
        // must not come.
        j.host.send(0, "scan_commit", data);
        // A good commit afterwards shows the doubtful one was handled (and dropped) first.
        j.commit(committedCard("scan-2", 2), 2);
        // The only acknowledgement belongs to scan-2. An answer to the doubtful commit would have
        // made it two.
        QCOMPARE(j.acks(), size_t(1));
        QVERIFY(!j.peer.store.scans.contains("scan-1"));
        QCOMPARE(j.applied.size(), size_t(1));
    }

    void legacyCommitsNeedNoProof()
    {
        Joined j;
        Json row = committedCard("old-1", 7).toSql("RAW");
        // The committing device named legacy is what exempts this row from the proof. The same
        // unsigned row is sent as both scan map and commit, and it is still stored and
        // acknowledged.
        row["commit_device_id"] = "legacy";
        j.host.send(0, "scan_commit", commitData(Json(nullptr), Json(nullptr), row, row, 7));
        QVERIFY(spinFor([&] { return j.acks() == 1; }));
        QVERIFY(j.peer.store.scans.contains("old-1"));
    }

    void theSignedCommitDecidesWhatIsStored_data()
    {
        QTest::addColumn<int>("committedStatus");
        QTest::addColumn<QString>("storedMessage");
        // A provisional admission keeps the host's scan map; a refusal stores the commit itself.
        QTest::newRow("provisional admission") << int(ScanStatus::provisional) << "from the scan map";
        QTest::newRow("duplicate") << int(ScanStatus::duplicateOfflineScan) << "from the commit";
    }
    void theSignedCommitDecidesWhatIsStored()
    {
        QFETCH(int, committedStatus);
        QFETCH(QString, storedMessage);
        Joined j;
        // The commit and the scan map describe the same scan but carry different messages, so the
        // stored message reveals which of the two was used. Only the commit has an envelope hash.
        const auto committed = committedCard("scan-1", 1, ScanStatus(committedStatus))
                                   .copyWith({.message = std::string("from the commit"),
                                              .captureEnvelopeHash = std::string("envelope-hash")});
        // The scan map stays provisional in both rows; only the status inside the signed commit
        // varies.
        Json scanMap = committedCard("scan-1", 1, ScanStatus::provisional).copyWith({.message = std::string("from the scan map")}).toSql("RAW");
        j.host.send(0, "scan_commit",
                    commitData(Json(nullptr), Json(nullptr), scanMap, signHostCommit(committed.toSql("RAW"), hostIdentity()), 1));
        QVERIFY(spinFor([&] { return j.applied.size() == 1; }));
        QCOMPARE(QString::fromStdString(j.applied[0].message()), storedMessage);
        // The capture fields always come from the signed commit.
        QCOMPARE(j.applied[0].captureEnvelopeHash(), std::optional<std::string>("envelope-hash"));
    }

    void heartbeatsAskForExactlyWhatIsMissing()
    {
        Joined j;
        // Leaves a hole at 3, so the held stream is 1, 2 and 4 and its gapless part ends at 2.
        for (const int sequence : {1, 2, 4})
            j.commit(committedCard("scan-" + std::to_string(sequence), sequence), sequence);
        RosterEntry::Fields other;
        other.deviceId = "device-b";
        other.deviceName = "Door 2";
        // Ties device-b to the second identity's certificate, which the last step of this test
        // relies on.
        other.certificateFingerprint = otherIdentity().fingerprint();
        Json heartbeat = hostHeartbeatData(
            {.masterDeviceId = hostDevice,
             .manifestCursor = std::string("cursor-9"),
             .masterSeq = 9,
             .manifestRelayAvailable = true,
             .manifestRelayDevices = {"device-b"},
             .roster = {RosterEntry(other)},
             .sentAt = j.peer.clock.now(),
             .heartbeatSeq = 12},
            SessionCommitCoverage());
        // The heads say how far each stream reaches on the host: six commits in its own, and two
        // in a stream of which this peer holds nothing.
        heartbeat["commit_heads"] = {{hostStream, 6}, {R"(["device-z",1])", 2}};
        j.host.send(0, "heartbeat", heartbeat);
        QVERIFY(spinFor([&] { return !j.host.dataOf(0, "heartbeat").empty(); }));

        const auto requests = j.host.dataOf(0, "replay_request");
        QCOMPARE(requests.size(), size_t(1));
        // Ranges include both ends. Of the host's 1 to 6 the peer holds 1, 2 and 4, which leaves 3
        // to 3 and 5 to 6; of device-z it lacks 1 to 2. Commit 4 is not asked for again although
        // it lies beyond the gap.
        KR_COMPARE_JSON(requests[0], (Json{{"ranges", {{R"(["device-z",1])", {{1, 2}}}, {hostStream, {{3, 3}, {5, 6}}}}}}));
        // The reply names the heartbeat it answers.
        KR_COMPARE_JSON(j.host.dataOf(0, "heartbeat")[0],
                        (Json{{"last_log_index", 2}, {"relay_available", false}, {"heard_heartbeat_seq", 12}}));
        // The request comes before the reply.
        const auto &received = j.host.connection(0).received;
        // The heartbeat reply is the last message received, so the request has to be the one just
        // before it.
        KR_COMPARE_JSON(received[received.size() - 2]["kind"], "replay_request");

        QCOMPARE(j.link().hostManifestCursor(), std::optional<std::string>("cursor-9"));
        QVERIFY(j.link().hostRelayAvailable());
        QCOMPARE(j.link().manifestRelayDevices(), std::vector<std::string>{"device-b"});
        QCOMPARE(j.link().roster().size(), size_t(1));
        // One heartbeat with a roster gives one signal, and the roster is also written to the
        // store under the session.
        QCOMPARE(j.rosters.size(), size_t(1));
        QCOMPARE(j.peer.store.rosters[sessionId].size(), size_t(1));
        QVERIFY(j.link().rosterUpdatedAt());

        // The roster's certificates now vouch for that device's commits.
        Json fromB = commitMessage(committedCard("scan-b2", 2, ScanStatus::accepted, "device-b"), 11, otherIdentity());
        j.host.send(0, "scan_commit", fromB);
        QVERIFY(spinFor([&] { return j.peer.store.scans.contains("scan-b2"); }));
    }

    void heartbeatsKeepTheWatchdogAwayAndAreDroppedOnceLost()
    {
        Joined j;
        // Three rounds of six seconds make 18 seconds in total, well past the eight seconds of
        // silence that lose the host below. The link survives only because each heartbeat restarts
        // the watchdog.
        for (int i = 0; i < 3; ++i) {
            j.peer.advance(6s);
            j.host.send(0, "heartbeat", {{"master_device_id", hostDevice}});
            QVERIFY(spinFor([&] { return int(j.host.dataOf(0, "heartbeat").size()) == i + 1; }));
        }
        QCOMPARE(j.link().state(), PeerConnectionState::connected);
        j.peer.advance(8s);
        QCOMPARE(j.link().state(), PeerConnectionState::masterLost);
        j.host.send(0, "heartbeat", {{"master_device_id", hostDevice}});
        j.settle();
        // Still three: once the host counts as lost, a late heartbeat on the old connection is
        // neither answered nor able to revive it.
        QCOMPARE(j.host.dataOf(0, "heartbeat").size(), size_t(3));
    }

    void anAdmissionWaitsForItsCommit()
    {
        Joined j;
        // Installed before the submission, since the host answers from inside this handler as soon
        // as the scan arrives.
        j.host.onMessage = [&](int index, const Json &message) {
            if (message["kind"] != "scan")
                return;
            const auto sent = ScanResultCardModel::fromSql(message["data"]["scan"]);
            // The station's scanner had said accepted, but until the host commits it the scan
            // travels as provisional and pending with the host.
            QCOMPARE(sent.status(), ScanStatus::provisional);
            QCOMPARE(sent.syncStatus(), SyncStatus::pendingMaster);
            QCOMPARE(sent.deviceId(), std::string(peerDevice));
            j.host.send(index, "scan_ack", commitMessage(committedCard(sent.clientScanId(), 1, ScanStatus::accepted, hostDevice, peerDevice), 1));
        };
        // The clock is not advanced here, so the wait for the host cannot run out and the await
        // can only finish through the commit.
        const auto card = await(j.link().submitScan(ownScan("mine-1"), std::string("RAW-1")));
        QCOMPARE(card.authority(), ScanAuthority::hostCommit);
        QCOMPARE(card.status(), ScanStatus::accepted);
        QCOMPARE(j.applied.size(), size_t(1));
    }

    void aSlowHostLeavesTheCardProvisional()
    {
        Joined j;
        // The probe lets the test watch the submission without blocking on it. The host has no
        // handler set, so it records the scan and stays silent.
        auto probe = TaskProbe<ScanResultCardModel>(j.link().submitScan(ownScan("mine-1"), std::string("RAW-1")));
        QVERIFY(spinFor([&] { return j.host.countOf("scan") == 1; }));
        // Pins the wait at exactly two seconds: still pending after 1999 ms, finished one
        // millisecond later.
        j.peer.advance(1999ms);
        QVERIFY(!probe.done());
        j.peer.advance(1ms);
        QVERIFY(spinFor([&] { return probe.done(); }));
        const auto card = probe.value();
        QCOMPARE(card.status(), ScanStatus::provisional);
        QCOMPARE(card.message(), std::string("Provisionally admitted. Waiting for host confirmation."));
        KR_COMPARE_JSON(j.host.dataOf(0, "scan")[0]["capture_sidecar"], nullptr);
        KR_COMPARE_JSON(j.host.dataOf(0, "scan")[0]["scan"]["raw_payload"], "RAW-1");

        // The late answer still settles the stored row and reaches the stream.
        j.commit(committedCard("mine-1", 1, ScanStatus::accepted, hostDevice, peerDevice), 1, "scan_ack");
        QCOMPARE(ScanResultCardModel::fromSql(j.peer.store.scans.at("mine-1")).authority(), ScanAuthority::hostCommit);
        QCOMPARE(j.applied.size(), size_t(1));
    }

    void anAckWithoutCommitIsIgnored()
    {
        Joined j;
        j.host.onMessage = [&](int index, const Json &message) {
            // Echoes the scan with a null commit, which shows that the host received it but proves
            // no admission.
            if (message["kind"] == "scan")
                j.host.send(index, "scan_ack", {{"scan", message["data"]["scan"]}, {"master_seq", Json(nullptr)}, {"commit", Json(nullptr)}});
        };
        auto probe = TaskProbe<ScanResultCardModel>(j.link().submitScan(ownScan("mine-1"), std::nullopt));
        QVERIFY(spinFor([&] { return j.host.countOf("scan") == 1; }));
        j.settle();
        // The answer has been handled by now and the submission still waits; it ends through the
        // two second limit, just as with a silent host.
        QVERIFY(!probe.done());
        j.peer.advance(2s);
        QVERIFY(spinFor([&] { return probe.done(); }));
        QCOMPARE(probe.value().status(), ScanStatus::provisional);
        QCOMPARE(j.acks(), size_t(0));
    }

    void observationsAreSentAndReturnAtOnce()
    {
        Joined j;
        // Already checked in is an observation, not an admission, so there is no host decision to
        // wait for. The call returns without the clock moving and keeps its status, and the scan
        // is still sent to the host.
        const auto card = await(j.link().submitScan(ownScan("seen-1", ScanStatus::alreadyCheckedIn), std::nullopt));
        QCOMPARE(card.status(), ScanStatus::alreadyCheckedIn);
        QVERIFY(spinFor([&] { return j.host.countOf("scan") == 1; }));
        QCOMPARE(ScanResultCardModel::fromSql(j.host.dataOf(0, "scan")[0]["scan"]).status(), ScanStatus::alreadyCheckedIn);
    }

    void aDropWhileWaitingCompletesFromTheStore()
    {
        Joined j;
        auto probe = TaskProbe<ScanResultCardModel>(j.link().submitScan(ownScan("mine-1"), std::nullopt));
        QVERIFY(spinFor([&] { return j.host.countOf("scan") == 1; }));
        // The drop itself ends the wait, without the clock being advanced, and the caller gets the
        // provisional card.
        j.host.abortConnection(0);
        QVERIFY(spinFor([&] { return probe.done(); }));
        QCOMPARE(probe.value().status(), ScanStatus::provisional);
        QCOMPARE(j.link().state(), PeerConnectionState::disconnected);
    }

    void scansMadeWhileAwayAreReplayedAfterTheWelcome()
    {
        Joined j;
        j.host.abortConnection(0);
        QVERIFY(spinFor([&] { return j.link().state() == PeerConnectionState::disconnected; }));
        const auto first = await(j.link().submitScan(ownScan("away-1"), std::string("RAW-A1")));
        QCOMPARE(first.status(), ScanStatus::provisional);
        // Seen one minute after away-1, whose replay is expected to come first.
        await(j.link().submitScan(ownScan("away-2").copyWith({.latestSeenAt = Timestamp::local(2026, 3, 14, 18, 6)}), std::nullopt));
        // Both submissions returned without a connection, so nothing has gone out yet; the scans
        // wait in the store for the rejoin.
        QCOMPARE(j.host.countOf("scan"), 0);

        // Lets the first reconnect pause run out. The new connection has index 1 at the host.
        j.peer.advance(2s);
        QVERIFY(spinFor([&] { return j.host.dataOf(1, "scan").size() == 2; }));
        const auto replays = j.host.dataOf(1, "scan");
        for (const auto &replay : replays) {
            std::vector<std::string> keys;
            for (const auto &item : replay.items())
                keys.push_back(item.key());
            // Compares the whole list of keys, so an additional field in a replayed scan fails as
            // surely as a missing one.
            QCOMPARE(keys, (std::vector<std::string>{"capture_sidecar", "replay_provisional", "scan"}));
            KR_COMPARE_JSON(replay["replay_provisional"], true);
        }
        KR_COMPARE_JSON(replays[0]["scan"]["raw_payload"], "RAW-A1");
    }

    // A long backlog goes a few scans at a time, so that the answers to the
    // host's heartbeats never wait behind all of it: each answer, with a
    // commit or without, lets one more go, and so does the time after which
    // an unanswered one no longer counts.
    void aLongBacklogGoesAFewScansAtATime()
    {
        Joined j;
        j.host.abortConnection(0);
        QVERIFY(spinFor([&] { return j.link().state() == PeerConnectionState::disconnected; }));
        constexpr int window = PeerLink::replayScansInFlight;
        // Three more than fit in flight, one for each way of making room: an answer without a
        // commit, an answer with one, and the time limit.
        constexpr int backlog = window + 3;
        for (int i = 0; i < backlog; ++i)
            await(j.link().submitScan(ownScan("away-" + std::to_string(i)), "RAW-" + std::to_string(i)));
        j.peer.advance(2s);
        const auto sent = [&] { return j.host.dataOf(1, "scan").size(); };
        QVERIFY(spinFor([&] { return sent() == size_t(window); }));
        j.settle();
        // Nothing was answered yet, so after settling the count must still stand at the window.
        QCOMPARE(sent(), size_t(window));

        const auto idOf = [&](size_t index) {
            return j.host.dataOf(1, "scan")[index]["scan"]["client_scan_id"].get<std::string>();
        };
        // Carries just the scan id and no commit. It does not confirm the scan, but it does free
        // its place in the window.
        j.host.send(1, "scan_ack", Json{{"scan", {{"client_scan_id", idOf(0)}}}});
        QVERIFY(spinFor([&] { return sent() == size_t(window) + 1; }));
        j.commit(committedCard(idOf(1), 1, ScanStatus::accepted, hostDevice, peerDevice), 1, "scan_ack");
        QVERIFY(spinFor([&] { return sent() == size_t(window) + 2; }));
        j.settle();
        QCOMPARE(sent(), size_t(window) + 2);

        // Two answers have let two more scans go, so the window is full again with one scan left
        // over. The unanswered ones stop counting only after this wait has passed.
        j.peer.advance(PeerLink::replayAnswerWait);
        j.host.send(1, "heartbeat", {{"master_device_id", hostDevice}});
        QVERIFY(spinFor([&] { return sent() == size_t(backlog); }));
        std::set<std::string> ids;
        for (size_t i = 0; i < sent(); ++i)
            ids.insert(idOf(i));
        // As many different ids as messages, so the last message was the remaining scan and not a
        // repeat of an earlier one.
        QCOMPARE(ids.size(), size_t(backlog));
    }

    // The host never confirmed it (the send or its commit failed): the scan
    // goes again while the link stays up, until a commit for it arrives.
    void anUnconfirmedScanIsSentAgainWhileConnected()
    {
        Joined j;
        auto probe = TaskProbe<ScanResultCardModel>(j.link().submitScan(ownScan("mine-1"), std::string("RAW-1")));
        QVERIFY(spinFor([&] { return j.host.countOf("scan") == 1; }));
        int beats = 0;
        // Sends one heartbeat and waits for its reply. The running total is compared because
        // replies accumulate on the connection, and the result is returned so that a failure ends
        // the test itself.
        const auto beat = [&] {
            j.host.send(0, "heartbeat", {{"master_device_id", hostDevice}});
            ++beats;
            return spinFor([&] { return int(j.host.dataOf(0, "heartbeat").size()) == beats; });
        };
        // Steps of four seconds keep the watchdog quiet. After the first the unconfirmed scan is
        // still left alone; after the second, eight seconds after it was sent, it goes again.
        j.peer.advance(4s);
        QVERIFY(beat());
        j.settle();
        QCOMPARE(j.host.countOf("scan"), 1);
        j.peer.advance(4s);
        QVERIFY(beat());
        QVERIFY(spinFor([&] { return j.host.countOf("scan") == 2; }));
        const Json again = j.host.dataOf(0, "scan")[1];
        KR_COMPARE_JSON(again["replay_provisional"], true);
        KR_COMPARE_JSON(again["scan"]["client_scan_id"], "mine-1");
        KR_COMPARE_JSON(again["scan"]["raw_payload"], "RAW-1");

        j.commit(committedCard("mine-1", 1, ScanStatus::accepted, hostDevice, peerDevice), 1, "scan_ack");
        // Twelve more seconds with heartbeats, longer than the eight that caused the repeat, show
        // that the commit has ended the resending.
        for (int i = 0; i < 3; ++i) {
            j.peer.advance(4s);
            QVERIFY(beat());
        }
        j.settle();
        QCOMPARE(j.host.countOf("scan"), 2);
    }

    // A stored scan that no longer reads is left out of the replay and
    // reported; the others go and the welcome completes.
    void anUnreadableScanDoesNotHoldUpTheWelcome()
    {
        Joined j;
        j.host.abortConnection(0);
        QVERIFY(spinFor([&] { return j.link().state() == PeerConnectionState::disconnected; }));
        await(j.link().submitScan(ownScan("away-2"), std::string("RAW-A2")));
        // Sorted before it, and without the payload hash every row has.
        j.peer.store.scans["away-1"] = Json{{"client_scan_id", "away-1"}, {"device_id", peerDevice},
                                            {"session_uuid", sessionId}, {"status", "provisional"},
                                            {"captured_at", "2026-03-14T18:00:00.000"}};

        j.peer.advance(2s);
        QVERIFY(spinFor([&] { return j.link().state() == PeerConnectionState::connected; }));
        QVERIFY(spinFor([&] { return j.host.connectionCount() == 2 && j.host.dataOf(1, "scan").size() == 1; }));
        KR_COMPARE_JSON(j.host.dataOf(1, "scan")[0]["scan"]["client_scan_id"], "away-2");
        // Exactly one report: the broken row is named once, and the readable scan causes none.
        QCOMPARE(j.peer.reports, std::vector<std::string>{"peer-replay-provisional-scan"});
        // Connected for good: heartbeats are answered.
        j.host.send(1, "heartbeat", {{"master_device_id", hostDevice}});
        QVERIFY(spinFor([&] { return j.host.dataOf(1, "heartbeat").size() == 1; }));
    }

    void aRestartedHostIsRejoinedAndNothingIsLost()
    {
        Joined j;
        j.commit(committedCard("scan-1", 1), 1);
        j.commit(committedCard("scan-2", 2), 2);
        j.host.stop();
        QVERIFY(spinFor([&] { return j.link().state() == PeerConnectionState::disconnected; }));
        const auto away = await(j.link().submitScan(ownScan("mine-away"), std::string("RAW-AWAY")));
        QCOMPARE(away.status(), ScanStatus::provisional);

        // While the host is down the attempts fail and the pauses grow.
        j.peer.advance(2s);
        QVERIFY(spinFor([&] { return j.link().state() == PeerConnectionState::disconnected; }));
        // An unreachable host must not count as fatal, or the link would give up rejoining.
        QVERIFY(!j.link().fatalError());
        QVERIFY(j.host.restart());
        // The restarted host sends what the hello says is missing, and commits the scan made meanwhile.
        j.host.onMessage = [&](int index, const Json &message) {
            // The key proof is part of the joining peer's handshake, so these commits arrive right
            // around the welcome and must not be lost there.
            if (message["kind"] == "key_proof") {
                for (int sequence = 3; sequence <= 5; ++sequence)
                    j.host.send(index, "scan_commit", commitMessage(committedCard("scan-" + std::to_string(sequence), sequence), sequence));
            }
            // Only a replayed scan is answered, which ties the final commit to the scan made while
            // the host was away.
            if (message["kind"] == "scan" && message["data"].value("replay_provisional", false))
                j.host.send(index, "scan_ack",
                            commitMessage(committedCard("mine-away", 6, ScanStatus::accepted, hostDevice, peerDevice), 6));
        };
        j.peer.advance(4s);
        QVERIFY(spinFor([&] { return j.link().state() == PeerConnectionState::connected; }));
        // Two commits from before the restart, three sent during the join and the station's own
        // scan make six.
        QVERIFY(spinFor([&] { return j.applied.size() == 6; }));
        // The hello reports what the store held at that moment, commits 1 and 2; the provisional
        // scan is no commit and does not count.
        KR_COMPARE_JSON(j.host.last().hello["commit_vector"], (Json{{hostStream, 2}}));
        KR_COMPARE_JSON(j.host.last().hello["last_log_index"], 2);
        for (const auto *id : {"scan-1", "scan-2", "scan-3", "scan-4", "scan-5", "mine-away"})
            QCOMPARE(ScanResultCardModel::fromSql(j.peer.store.scans.at(id)).authority(), ScanAuthority::hostCommit);
        // The new connection saw acknowledgements for commits 3 to 6 only; the first two belong to
        // the earlier one.
        QVERIFY(spinFor([&] { return j.host.dataOf(j.connection(), "replicate_ack").size() == 4; }));
        KR_COMPARE_JSON(j.host.dataOf(j.connection(), "replicate_ack").back()["commit_vector"], (Json{{hostStream, 6}}));
    }

    void aScanAtOnePeerIsSeenAtTheOther()
    {
        Peer first;
        static const LanIdentity secondIdentity = identityFor(3);
        // The second peer needs a device id and identity of its own so that the host sees two
        // distinct stations.
        Peer second(true, "peer-device-2", secondIdentity);
        ScriptedSessionHost host(hostIdentity(), sessionId, 1, hostDevice, first.clock);
        // The host commits each scan it receives, answers its sender and tells everyone else.
        int64_t sequence = 0;
        host.onMessage = [&](int index, const Json &message) {
            if (message["kind"] != "scan")
                return;
            const auto scan = ScanResultCardModel::fromSql(message["data"]["scan"]);
            ++sequence;
            // The copy keeps the sender's device id, so the other station can tell where the scan
            // was made even though the host committed it.
            const auto committed = scan.copyWith({.status = ScanStatus::accepted,
                                                  .authority = ScanAuthority::hostCommit,
                                                  .commitDeviceId = std::string(hostDevice),
                                                  .commitLeaderTerm = 1,
                                                  .commitSequence = sequence,
                                                  .message = std::string("Checked in."),
                                                  .syncStatus = SyncStatus::pendingBackend});
            // The raw payload is read from the received map and passed to toSql separately,
            // because copying the card does not supply it.
            const Json row = committed.toSql(message["data"]["scan"].value("raw_payload", std::string()));
            const Json data = commitData(Json(nullptr), Json(nullptr), row, signHostCommit(row, hostIdentity()), sequence);
            // The same signed data goes to each connection and only the kind differs: the sender's
            // waiting submission gets an answer, the others get news of a commit.
            for (int other = 0; other < host.connectionCount(); ++other)
                host.send(other, other == index ? "scan_ack" : "scan_commit", data);
        };
        std::vector<ScanResultCardModel> seenAtSecond;
        auto &a = first.make(sessionFor(host.port()));
        auto &b = second.make(sessionFor(host.port()));
        QObject::connect(&b, &PeerLink::scans, &b, [&](const ScanResultCardModel &card) { seenAtSecond.push_back(card); });
        // Connected one after the other, so that the first peer has index 0 at the host and the
        // second index 1.
        await(a.connect());
        await(b.connect());

        const auto card = await(a.submitScan(ownScan("door-1-scan"), std::string("TICKET-1")));
        QCOMPARE(card.authority(), ScanAuthority::hostCommit);
        QVERIFY(spinFor([&] { return seenAtSecond.size() == 1; }));
        QCOMPARE(seenAtSecond[0].clientScanId(), std::string("door-1-scan"));
        QCOMPARE(seenAtSecond[0].deviceId(), std::string(peerDevice));
        // The second station stores the payload along with the commit, although it never scanned
        // the ticket itself.
        KR_COMPARE_JSON(second.store.scans.at("door-1-scan")["raw_payload"], "TICKET-1");
        QVERIFY(spinFor([&] { return host.dataOf(1, "replicate_ack").size() == 1; }));
    }

    void commitsTheHostLacksAreSentBack_data()
    {
        QTest::addColumn<int>("held");
        QTest::addColumn<int>("sent");
        QTest::addColumn<bool>("receiptsRelayed");
        // Three commits fit into one batch, so they go out whole and the stored receipt follows.
        // Of 205 only the first 200 are sent, and the receipt is held back.
        QTest::newRow("a few") << 3 << 3 << true;
        QTest::newRow("more than a batch") << 205 << 200 << false;
    }
    void commitsTheHostLacksAreSentBack()
    {
        QFETCH(int, held);
        QFETCH(int, sent);
        QFETCH(bool, receiptsRelayed);
        Peer peer;
        // Commits of an earlier host of the session, whose certificate this station trusts.
        peer.store.trustedCommitCertificates[sessionId] = {
            {{"device_id", "old-host"}, {"certificate_fingerprint", otherIdentity().fingerprint()}}};
        for (int i = 1; i <= held; ++i) {
            const auto card = committedCard("old-" + std::to_string(i), i, ScanStatus::accepted, "old-host");
            // Saved before the link is made, so that the hello already reports them:
            // last_log_index is 3 in the first row and 205 in the second.
            await(peer.store.saveScan(card, std::nullopt, i, signHostCommit(card.toSql(), otherIdentity())));
        }
        peer.store.receiptChanges = {{{"receipt_rowid", 5},
                                      {"session_uuid", sessionId},
                                      {"server_receipt_json", R"({"status":"accepted","relay_proof":{"payload_base64":"cA==","signature_base64":"cw=="}})"}}};
        ScriptedSessionHost host(hostIdentity(), sessionId, 1, hostDevice, peer.clock);
        auto &link = peer.make(sessionFor(host.port()));
        await(link.connect());
        KR_COMPARE_JSON(host.connection(0).hello["last_log_index"], held);
        QVERIFY(spinFor([&] { return int(host.dataOf(0, "commit_replay").size()) == sent; }));
        // The wait above ends as soon as the expected count is reached; this extra time would let
        // a commit beyond the batch show up.
        spinFor([] { return false; }, 100ms);
        QCOMPARE(int(host.dataOf(0, "commit_replay").size()), sent);
        const auto first = host.dataOf(0, "commit_replay")[0];
        KR_COMPARE_JSON(first["commit"]["client_scan_id"], "old-1");
        // The proof is sent along, as the new host did not sign these commits and needs the
        // earlier host's signature to check them.
        QVERIFY(first["commit"].contains("host_commit_proof"));
        QCOMPARE(host.dataOf(0, "server_outcomes").size(), size_t(receiptsRelayed ? 1 : 0));
    }
};

// Provides a main with a QCoreApplication, which gives sockets and timers an event loop without
// needing a display. The moc include after it is required because the Q_OBJECT class is defined in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestPeerLinkCommits)
#include "tst_peer_link_commits.moc"
