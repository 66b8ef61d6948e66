// The peer link on the real scope store: what a join, commits, scans made
// while away and relayed manifests leave in the peer's SQLite file, and what a
// later link (after a restart of the station) makes of it.

#include "data/local_database.h"
#include "lan/peer/local_peer_link_store.h"
#include "support/json_compare.h"
#include "support/peer_station.h"
#include "support/relay_signer.h"
#include "support/scripted_session_host.h"
#include "support/task_probe.h"
#include "support/temp_app_dir.h"

#include <QTest>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

// Runs peer links against a scripted host while their rows go into a real SQLite file, then reads
// that file back to see what was kept. The card helpers build the host's signed commits and the
// peer's own scans. Station owns the file and outlives the links that use it, so ending one link
// and making another on the same store stands for a restart. Each test joins first, lets the host
// send, waits for a signal, an acknowledgement or an error report, and only then reads the
// database.
const std::string hostStream = R"(["host-device-a",1])";

// A scan as the host has committed it in its term 1. The sequence is the commit's place in that
// term and also gives the seconds of the capture time, modulo 60 so that they stay valid: sequence
// 4 gives 18:00:04.
ScanResultCardModel committedCard(const std::string &id, int64_t sequence, const std::string &device = "device-b")
{
    ScanResultCardModel::Fields f;
    f.id = id;
    f.clientScanId = id;
    f.rawPayloadHash = "hash-" + id;
    f.status = ScanStatus::accepted;
    f.eventUuid = eventId;
    f.sessionUuid = sessionId;
    f.recordKind = ScanRecordKind::admissionCommand;
    f.authority = ScanAuthority::hostCommit;
    f.commitDeviceId = hostDevice;
    f.commitLeaderTerm = 1;
    f.commitSequence = sequence;
    f.capturedAt = Timestamp::local(2026, 3, 14, 18, 0, int(sequence % 60));
    f.latestSeenAt = f.capturedAt;
    f.deviceId = device;
    f.deviceName = "Scanner " + device;
    f.scannerName = "Someone";
    f.message = "Checked in.";
    f.syncStatus = SyncStatus::pendingBackend;
    return ScanResultCardModel(f);
}

// The signature is made over the same row that is sent, raw payload included, so any change to the
// row has to come before the signing. The master sequence is passed separately from the card's
// commit sequence, which lets a test make the two differ.
Json commitMessage(const ScanResultCardModel &card, int64_t masterSeq)
{
    const Json row = card.toSql("RAW-" + card.clientScanId());
    return commitData(Json(nullptr), Json(nullptr), row, signHostCommit(row, hostIdentity()), masterSeq);
}

// A scan as the station itself makes it. Authority, device and commit fields stay unset, and the
// accepted status is only what is handed in: submitted without a host, the card comes back
// provisional.
ScanResultCardModel ownScan(const std::string &id)
{
    ScanResultCardModel::Fields f;
    f.id = id;
    f.clientScanId = id;
    f.rawPayloadHash = "hash-" + id;
    f.status = ScanStatus::accepted;
    f.eventUuid = eventId;
    f.sessionUuid = sessionId;
    f.capturedAt = Timestamp::local(2026, 3, 14, 18, 5, 0);
    f.latestSeenAt = f.capturedAt;
    f.scannerName = "Me";
    f.message = "Welcome!";
    return ScanResultCardModel(f);
}

// One station's scope store in a temporary directory, kept across links.
struct Station {
    // Declared first and so destroyed last: the directory has to outlast the database whose file
    // lies in it.
    TempAppDir dir;
    InMemorySecureStorage storage;
    std::unique_ptr<LocalDatabase> database;
    std::unique_ptr<LocalPeerLinkStore> store;

    Station()
    {
        database = std::make_unique<LocalDatabase>([path = dir.path().toStdString()] { return path; }, storage, false);
        // The peer scope is activated before the link store is built on the database, so a link
        // finds the session's file ready.
        await(database->activatePeerScope(sessionId));
        store = std::make_unique<LocalPeerLinkStore>(*database);
    }
    // Closes the database while the store and the directory still exist. Links borrow the store by
    // raw pointer, so a test declares its Station before its Peer, which is then destroyed first.
    ~Station() { await(database->close()); }
};

} // namespace

// Qt Test runs each private slot as a test of its own. Each builds its own Station, so no rows
// carry over from one to the next.
class TestPeerLinkStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aRestartedStationPicksUpWhereItsFileLeftOff()
    {
        Station station;
        {
            // The inner block is the first run of the station: at its end link and host are gone
            // and only the file is left.
            Peer peer;
            peer.linkStore = station.store.get();
            ScriptedSessionHost host(hostIdentity(), sessionId, 1, hostDevice, peer.clock);
            host.welcomeOverrides = {
                {"trusted_devices", {{{"device_id", peerDevice}, {"certificate_fingerprint", peerIdentity().fingerprint()}},
                                     {{"device_id", hostDevice}, {"certificate_fingerprint", hostIdentity().fingerprint()}}}}};
            auto &link = peer.make(sessionFor(host.port()));
            size_t applied = 0;
            QObject::connect(&link, &PeerLink::scans, &link, [&](const ScanResultCardModel &) { ++applied; });
            await(link.connect());
            for (int sequence = 1; sequence <= 3; ++sequence)
                host.send(0, "scan_commit", commitMessage(committedCard("scan-" + std::to_string(sequence), sequence), sequence));
            // The reads after the block count on the rows being stored once the link has passed
            // the third scan on.
            QVERIFY(spinFor([&] { return applied == 3; }));
            QCOMPARE(link.session().sessionSecret(), std::optional<std::string>("session-secret"));
        }

        // What the file holds: the session with its secret, the trust list and the signed log.
        const auto session = await(station.database->loadScannerSession(sessionId));
        QVERIFY(session);
        QCOMPARE(session->sessionSecret(), std::optional<std::string>("session-secret"));
        QCOMPARE(await(station.database->loadTrustedDevices(sessionId)).size(), size_t(2));
        QCOMPARE(await(station.database->loadCommitLog(sessionId)).size(), size_t(3));
        const auto stored = await(station.database->loadScan("scan-2"));
        QVERIFY(stored);
        QCOMPARE(stored->authority(), ScanAuthority::hostCommit);

        // A new link from that session re-joins with the secret, tells the host
        // what it holds, and sends the scan it made while away.
        Peer again;
        again.linkStore = station.store.get();
        ScriptedSessionHost host(hostIdentity(), sessionId, 1, hostDevice, again.clock);
        host.onMessage = [&](int index, const Json &message) {
            // Only a scan marked as a replay is answered, so the commit with sequence 4 proves
            // that the link sent its stored scan again after joining.
            if (message["kind"] == "scan" && message["data"].value("replay_provisional", false))
                host.send(index, "scan_ack",
                          commitMessage(committedCard("mine-away", 4, peerDevice), 4));
        };
        // Only the port changes, because this is another host object; the secret read from the
        // file stays in the session.
        auto &link = again.make(session->copyWith({.localPort = host.port()}));
        // Submitted before connect, so there is no host to decide and the scan waits in the file
        // as provisional.
        const auto away = await(link.submitScan(ownScan("mine-away"), std::string("RAW-AWAY")));
        QCOMPARE(away.status(), ScanStatus::provisional);
        QCOMPARE(away.syncStatus(), SyncStatus::pendingMaster);
        await(link.connect());
        QCOMPARE(host.connection(0).authorization, QByteArray("Bearer session-secret"));
        // The key is the committing device and its term, the value the last sequence held from it:
        // commits 1, 2 and 3 give 3.
        KR_COMPARE_JSON(host.connection(0).hello["commit_vector"], (Json{{hostStream, 3}}));
        KR_COMPARE_JSON(host.connection(0).hello["last_log_index"], 3);
        QVERIFY(spinFor([&] { return host.dataOf(0, "replicate_ack").size() == 1; }));
        const auto committed = await(station.database->loadScan("mine-away"));
        QVERIFY(committed);
        QCOMPARE(committed->authority(), ScanAuthority::hostCommit);
        // With its commit stored, the scan no longer counts as uncommitted and would not be
        // replayed at the next join.
        QVERIFY(await(station.database->loadUncommittedDeviceScans(peerDevice, sessionId)).empty());
    }

    // Commits that queue up while the file is busy go into it in one
    // transaction; one whose commit identity clashes with a stored one fails
    // on its own, as it would alone, and nothing of the others is lost.
    void commitsQueuedBehindABusyFileSurviveAClash()
    {
        Station station;
        Peer peer;
        peer.linkStore = station.store.get();
        ScriptedSessionHost host(hostIdentity(), sessionId, 1, hostDevice, peer.clock);
        auto &link = peer.make(sessionFor(host.port()));
        std::vector<std::string> passedOn;
        QObject::connect(&link, &PeerLink::scans, &link,
                         [&](const ScanResultCardModel &card) { passedOn.push_back(card.clientScanId()); });
        await(link.connect());

        // The file stays locked until the commits have arrived.
        const auto scope = await(station.database->_scopeDatabase());
        // Declared before the holder, like the flag below, because the holder's coroutine refers
        // to both.
        Completion<bool> release;
        bool locked = false;
        TaskProbe<void> holder(scope->transaction([&](SqlTransaction tx) -> QCoro::Task<void> {
            co_await tx.query("SELECT 1");
            // Set only after a statement has run inside the transaction, so the wait below shows
            // that the file is held before any commit is sent.
            locked = true;
            co_await release.wait();
        }));
        QVERIFY(spinFor([&] { return locked; }));
        // Qt Test also fails the test if this warning does not come, so the clash has to be
        // reported and not passed over.
        QTest::ignoreMessage(QtWarningMsg, "PeerLink message failed (StateError)");
        for (int n = 1; n <= 6; ++n) {
            // c3 goes out with master sequence 3 but commit sequence 1, which c1 already has.
            // Commit sequence 3 is then used by no one.
            const std::string id = "c" + std::to_string(n);
            // c3 claims the commit sequence of c1.
            host.send(0, "scan_commit", commitMessage(committedCard(id, n == 3 ? 1 : n), n));
        }
        // The predicate is never true, so this just runs the event loop for the full time. Nothing
        // visible marks the arrival of the commits while the file is locked.
        spinFor([] { return false; }, 200ms);
        release.complete(true);
        QVERIFY(spinFor([&] { return host.dataOf(0, "replicate_ack").size() == 5; }));
        // Leaves time for a wrong sixth acknowledgement to arrive, which the list below would then
        // show.
        spinFor([] { return false; }, 100ms);
        holder.value();

        std::vector<std::string> acked;
        for (const auto &ack : host.dataOf(0, "replicate_ack"))
            acked.push_back(ack.at("client_scan_id").get<std::string>());
        QCOMPARE(acked, (std::vector<std::string>{"c1", "c2", "c4", "c5", "c6"}));
        QCOMPARE(passedOn, acked);
        QVERIFY(!await(station.database->loadScan("c3")));
        QCOMPARE(await(station.database->loadCommitLog(sessionId)).size(), size_t(5));
        // The failed transaction left no run behind: a restart asks for the gap again.
        const auto checked = std::optional<std::string>(hostIdentity().fingerprint());
        // Stored commit sequences are 1, 2, 4, 5 and 6, so the runs are 1 to 2 and 4 to 6 with the
        // gap at 3. Each run also names the fingerprint of the host certificate.
        QCOMPARE(await(station.database->loadCommitRuns(sessionId)),
                 (std::vector<CommitRun>{{hostDevice, 1, checked, 1, 2}, {hostDevice, 1, checked, 4, 6}}));
        for (const auto &id : acked) {
            const auto stored = await(station.database->loadScan(id));
            QVERIFY(stored);
            QCOMPARE(stored->authority(), ScanAuthority::hostCommit);
        }
    }

    void aStationThatTrustsARelayKeyKeepsItAcrossRestarts()
    {
        static const RelayTestSigner backend;
        static const RelayTestSigner stranger;
        Station station;
        // Hash, cursor and key follow the arguments while the revision stays 3, so the second
        // manifest differs from the first in nothing else.
        const auto manifest = [](const std::string &hash, const std::string &key) {
            return Json{{"event_uuid", eventId},
                        {"event_name", "Gala"},
                        {"manifest_hash", hash},
                        {"generated_at", "2026-03-14T17:00:00.000"},
                        {"cursor", "cursor-" + hash},
                        {"trusted_relay_public_key", key},
                        {"revision", 3},
                        {"tickets", {{{"event_uuid", eventId},
                                      {"guest_ticket_uuid", "gt-1"},
                                      {"qr_payload_hash", "hash-1"},
                                      {"ticket_name", "General"},
                                      {"ticket_holder_name", "Guest"},
                                      {"quantity", 1}}}}};
        };
        {
            Peer peer;
            peer.linkStore = station.store.get();
            ScriptedSessionHost host(hostIdentity(), sessionId, 1, hostDevice, peer.clock);
            auto &link = peer.make(sessionFor(host.port()));
            await(link.connect());
            host.send(0, "manifest", manifest("m1", backend.publicKeyBase64()));
            QVERIFY(spinFor([&] { return link.manifest().has_value(); }));
        }
        const auto held = await(station.database->loadManifest(eventId));
        QVERIFY(held);
        QCOMPARE(held->trustedRelayPublicKey(), std::optional(backend.publicKeyBase64()));

        // After a restart the link holds no manifest in memory; the file's key still rules.
        Peer again;
        again.linkStore = station.store.get();
        ScriptedSessionHost host(hostIdentity(), sessionId, 1, hostDevice, again.clock);
        auto &link = again.make(sessionFor(host.port()));
        await(link.connect());
        host.send(0, "manifest", manifest("m2", stranger.publicKeyBase64()));
        // A refused manifest never shows up in the link, so the test waits for the error report
        // instead.
        QVERIFY(spinFor([&] { return !again.reports.empty(); }));
        QCOMPARE(again.reports, std::vector<std::string>{"apply-wire-manifest"});
        QVERIFY(!link.manifest());
        // The refusal has to leave the file alone too: the first manifest is still there, and with
        // it the key that later ones are held to.
        QCOMPARE(await(station.database->loadManifest(eventId))->manifestHash(), std::string("m1"));
    }
};

// The tests need an event loop for sockets and coroutines but no GUI. The moc include below is
// needed because the Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(TestPeerLinkStore)
#include "tst_peer_link_store.moc"
