// Manifests, relayed backend results and guest-capture operations over a
// connected peer link, with relay proofs signed by a test backend key.

#include "lan/manifest_wire_text.h"
#include "support/json_compare.h"
#include "support/peer_station.h"
#include "support/relay_signer.h"
#include "support/scripted_session_host.h"
#include "support/task_probe.h"

#include <QScopeGuard>
#include <QTest>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

// The key the tests put into manifests as the trusted relay key, so proofs made here are the ones
// the link is expected to accept. The static local is built on first use and kept, so the
// manifest's key and each later signature belong together.
const RelayTestSigner &backend()
{
    static const RelayTestSigner signer;
    return signer;
}
// Signs proofs of the right form with a key that no held manifest names. The refusal cases rely on
// this key differing from the one in backend().
const RelayTestSigner &impostor()
{
    static const RelayTestSigner signer;
    return signer;
}

// Texts are derived from the number so that a ticket can be recognised after its journey: ticket
// 29 is "gt-29", the last one of a list of thirty.
Json ticket(int i)
{
    return {{"event_uuid", eventId},
            {"guest_ticket_uuid", "gt-" + std::to_string(i)},
            {"qr_payload_hash", "hash-" + std::to_string(i)},
            {"ticket_name", "General"},
            {"ticket_holder_name", "Guest " + std::to_string(i)},
            {"quantity", 1}};
}

// The hash is a label chosen by the caller, not computed from the tickets, and the cursor follows
// from it: "m1" gives "cursor-m1". Tests can thus tell lists apart by name, but two different
// lists given one hash would look alike.
OfflineManifest manifestOf(int tickets, const std::string &hash, std::optional<std::string> relayKey,
                           Json captureKey = Json(nullptr), Json policy = Json(nullptr))
{
    Json list = Json::array();
    for (int i = 0; i < tickets; ++i)
        list.push_back(ticket(i));
    Json data = {{"event_uuid", eventId},
                 {"event_name", "Gala"},
                 {"manifest_hash", hash},
                 {"generated_at", "2026-03-14T17:00:00.000"},
                 {"cursor", "cursor-" + hash},
                 {"capture_policy", policy},
                 {"capture_encryption_key", captureKey},
                 {"trusted_relay_public_key", relayKey ? Json(*relayKey) : Json(nullptr)},
                 {"revision", 3},
                 {"tickets", list}};
    return OfflineManifest::fromJson(data);
}

// The session goes into the proof alone and not into the visible fields. An outcome made for
// another session therefore looks the same as a good one, and only checking the proof tells them
// apart.
Json outcome(const std::string &clientScanId, const std::optional<std::string> &session = std::string(sessionId))
{
    const Json data = {{"client_scan_id", clientScanId}, {"status", "accepted"}, {"durable", true}, {"retryable", false}};
    Json item = data;
    // The proof is made over the fields without it and added to a copy afterwards, since signed
    // content cannot contain its own signature.
    item["relay_proof"] = backend().proof("server_outcome", eventId, data, session);
    return item;
}

// The scan id is derived from the operation id, so "op-1" belongs to "scan-op-1". Tests that need
// a mismatch or a bad field change one entry of this otherwise valid request.
Json refreshOperation(const std::string &id)
{
    return {{"operation_uuid", id},
            {"type", "refresh_capture_match"},
            {"event_uuid", eventId},
            {"session_uuid", sessionId},
            {"original_client_scan_id", "scan-" + id}};
}

// Identifiers and type are copied from the operation so that the result fits its request. Passing
// impostor() gives the same result with a proof that does not match the trusted key.
Json operationResult(const Json &operation, const RelayTestSigner &signer = backend())
{
    const Json data = {{"operation_uuid", operation["operation_uuid"]},
                       {"original_client_scan_id", operation["original_client_scan_id"]},
                       {"type", operation["type"]},
                       {"status", "matched"}};
    Json result = data;
    result["relay_proof"] = signer.proof("capture_operation_result", eventId, data, std::string(sessionId));
    return result;
}

// A peer link and a scripted host sharing one clock, with records of what the link hands to its
// station. Members are initialised in the order of declaration, so peer must stay ahead of host,
// which takes peer.clock. The callbacks capture this, so an object must not be copied or moved
// once built.
struct Joined {
    Peer peer;
    ScriptedSessionHost host{hostIdentity(), sessionId, 1, hostDevice, peer.clock};
    std::vector<OfflineManifest> adopted;
    std::vector<std::vector<Json>> appliedOutcomes;
    std::vector<std::vector<Json>> appliedResults;
    // Filled when the link really asks the station to run an operation. It stays empty when the
    // link refuses beforehand, which is how the tests tell the two kinds of refusal apart.
    std::vector<Json> operationsRun;
    // Replaces the station's answer when set. Left empty, each operation gets a matching result
    // signed by backend().
    std::function<Json(const Json &)> runOperation;

    // Prepares both ends but does not connect them, so a test can still fill the store or script
    // the host before calling join().
    explicit Joined(std::optional<std::string> operatorUserId = std::string("operator-1"), Json welcome = Json::object())
    {
        peer.operatorUserId = std::move(operatorUserId);
        host.welcomeOverrides = std::move(welcome);
        peer.callbacks.applyServerOutcomes = [this](std::vector<Json> outcomes) -> QCoro::Task<void> {
            appliedOutcomes.push_back(std::move(outcomes));
            co_return;
        };
        peer.callbacks.applyCaptureOperationResults = [this](std::vector<Json> results) -> QCoro::Task<void> {
            appliedResults.push_back(std::move(results));
            co_return;
        };
        // The operation is recorded before its result is made, so a run counts even if the link
        // then rejects the result.
        peer.callbacks.captureOperation = [this](Json operation) -> QCoro::Task<Json> {
            operationsRun.push_back(operation);
            Json result = runOperation ? runOperation(operation) : operationResult(operation);
            co_return result;
        };
        // The session carries the port of the scripted host, so the host has to exist before the
        // link is made.
        auto &link = peer.make(sessionFor(host.port()));
        // Giving the link as context ends the connection together with the link. A copy of each
        // manifest is kept, so its size counts how often the station was told.
        QObject::connect(&link, &PeerLink::manifests, &link, [this](const OfflineManifest &m) { adopted.push_back(m); });
    }
    void join() { await(peer.link->connect()); }
    PeerLink &link() { return *peer.link; }
    // Index of the newest connection, or -1 before the first one. Tests that connect just once use
    // 0 directly.
    int last() const { return host.connectionCount() - 1; }
    // The condition never holds, so the event loop runs for the full 150 ms. This is for checking
    // that something does not happen, where there is no event to wait for.
    void settle() { spinFor([] { return false; }, 150ms); }
    // Settles after sending, so both an adopted and an ignored manifest have had their time when
    // this returns and the checks can follow at once.
    void sendManifest(const Json &data)
    {
        host.send(last(), "manifest", data);
        settle();
    }
};

} // namespace

// Each test slot builds its own Joined, so links, stores and records are not carried from one test
// or row to the next. Qt Test runs a slot once for each row of the slot with the same name ending
// in _data.
class TestPeerLinkRelay : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void manifestsArriveWholeOrAsChanges()
    {
        Joined j;
        j.join();
        const auto first = manifestOf(10, "m1", backend().publicKeyBase64());
        j.sendManifest(manifestWire(first));
        QCOMPARE(j.adopted.size(), size_t(1));
        QCOMPARE(j.link().manifest()->manifestHash(), std::string("m1"));
        // The link, its session and the store each keep track of the list, so all are checked: one
        // that lags behind would show a different state after a reconnect or restart.
        QCOMPARE(j.link().session().manifestHash(), std::string("m1"));
        QCOMPARE(j.link().hostManifestCursor(), std::optional<std::string>("cursor-m1"));
        QVERIFY(j.peer.store.manifests.contains(eventId));

        // Three changed tickets of ten travel as a delta.
        Json changed = manifestWire(first);
        // A new hash and cursor are needed along with the changed tickets, because the hash is
        // what later tells the second list from the first.
        changed["manifest_hash"] = "m2";
        changed["cursor"] = "cursor-m2";
        for (int i = 0; i < 3; ++i)
            changed["tickets"][size_t(i)]["ticket_holder_name"] = "Renamed " + std::to_string(i);
        const auto second = OfflineManifest::fromJson(changed);
        const Json delta = manifestUpdateWire(first, second);
        // Makes sure that the update really is a delta. If it were sent as a whole list, the
        // checks below would pass without showing that changes are merged.
        QCOMPARE(delta.value("delta", false), true);
        j.sendManifest(delta);
        QCOMPARE(j.adopted.size(), size_t(2));
        QCOMPARE(j.link().manifest()->manifestHash(), std::string("m2"));
        // Only three tickets changed, yet ten must remain: the delta is merged into the held list
        // and does not replace it.
        QCOMPARE(j.link().manifest()->tickets().size(), size_t(10));
        QCOMPARE(j.link().manifest()->tickets()[1].ticketHolderName(), std::string("Renamed 1"));

        // A delta on another base changes nothing and asks for the whole list.
        j.sendManifest(delta);
        // The delta leads from "m1" to "m2" and the peer already holds "m2", so sending it a
        // second time is enough to make its base wrong.
        QCOMPARE(j.adopted.size(), size_t(2));
        const auto requests = j.host.dataOf(0, "manifest_request");
        QCOMPARE(requests.size(), size_t(1));
        KR_COMPARE_JSON(requests[0], Json::object());
    }

    // Each welcome brings the host's whole list; one the peer already holds
    // is neither stored again nor told to the station.
    void aManifestAlreadyHeldIsNotStoredAgain()
    {
        Joined j;
        j.join();
        const auto first = manifestOf(10, "m1", backend().publicKeyBase64());
        j.sendManifest(manifestWire(first));
        // Two counters are followed in this test: messages written to the store, and manifests
        // announced by the signal. Hash and cursor alone could not show a needless second save, as
        // they would read the same.
        QCOMPARE(j.peer.store.relayedManifestMessages.size(), size_t(1));

        j.sendManifest(manifestWire(first));
        QCOMPARE(j.peer.store.relayedManifestMessages.size(), size_t(1));
        QCOMPARE(j.adopted.size(), size_t(1));
        QCOMPARE(j.link().manifest()->manifestHash(), std::string("m1"));
        QCOMPARE(j.link().hostManifestCursor(), std::optional<std::string>("cursor-m1"));

        // The same list under a later cursor is news.
        Json later = manifestWire(first);
        // The hash stays "m1" while the cursor moves, so comparing hashes alone would wrongly take
        // this list for one already held.
        later["cursor"] = "cursor-m1b";
        j.sendManifest(later);
        QCOMPARE(j.peer.store.relayedManifestMessages.size(), size_t(2));
        QCOMPARE(j.adopted.size(), size_t(2));
        QCOMPARE(j.link().hostManifestCursor(), std::optional<std::string>("cursor-m1b"));
    }

    void listsInPagesAreTakenWholeOrNotAtAll_data()
    {
        // Pages of lists A and B (three each) by list and index, "W" a whole
        // list; "A+" a page of A that claims one ticket more than A holds.
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("adopted");
        QTest::addColumn<int>("requests");
        QTest::newRow("in order") << "A0 A1 A2" << "mA" << 0;
        // A gap ends the list quietly: nothing is adopted and nothing is requested, in contrast to
        // the last row.
        QTest::newRow("a page left out") << "A0 A2" << "" << 0;
        QTest::newRow("a page of another list") << "A0 B1 A2" << "" << 0;
        // B0 discards the two pages of A already received, and the list then completes from B's
        // own pages.
        QTest::newRow("a first page starts again") << "A0 A1 B0 B1 B2" << "mB" << 0;
        // The whole list ends the one begun with A0. A1 and A2 then continue nothing, so "mW"
        // stays and is the only list adopted.
        QTest::newRow("a whole list between pages") << "A0 W A1 A2" << "mW" << 0;
        // All three pages claim 31 tickets and so agree with each other. The shortage shows only
        // once the last page is in and 30 have arrived, and the peer then asks for the list once.
        QTest::newRow("fewer tickets than the list holds") << "A+0 A+1 A+2" << "" << 1;
    }
    void listsInPagesAreTakenWholeOrNotAtAll()
    {
        QFETCH(QString, sent);
        QFETCH(QString, adopted);
        QFETCH(int, requests);
        Joined j;
        j.join();
        std::vector<std::pair<qint64, qint64>> progress;
        QObject::connect(&j.link(), &PeerLink::listProgress, &j.link(),
                         [&](qint64 received, qint64 total) { progress.emplace_back(received, total); });
        // Takes a third of the length of the serialised tickets as page size, so that a list of
        // thirty is meant to fall into three pages.
        const auto pagesOf = [](const OfflineManifest &list) {
            const ManifestWireText text(list, json::dump(manifestWire(list)["tickets"]).size() / 3);
            std::vector<Json> pages;
            for (size_t i = 0; i < text.pageCount(); ++i)
                pages.push_back(json::parse(text.pageData(i)));
            return pages;
        };
        const auto a = pagesOf(manifestOf(30, "mA", backend().publicKeyBase64()));
        const auto b = pagesOf(manifestOf(30, "mB", backend().publicKeyBase64()));
        // The digits in the rows index these vectors directly, up to 2. The check also catches a
        // rounding or format change that would yield another number of pages.
        QCOMPARE(a.size(), size_t(3));
        QCOMPARE(b.size(), size_t(3));
        for (const QString &item : sent.split(' ')) {
            if (item == "W") {
                j.sendManifest(manifestWire(manifestOf(5, "mW", backend().publicKeyBase64())));
                continue;
            }
            const auto &pages = item.startsWith('B') ? b : a;
            // The last character is the page number, so "A+2" means page 2. The page is copied,
            // which keeps the edit below from altering the original.
            Json page = pages[size_t(item.back().digitValue())];
            if (item.startsWith("A+"))
                page["page"]["ticket_count"] = 31;
            j.sendManifest(page);
        }

        // An empty expectation means that no list was taken at all, neither announced nor held by
        // the link, even though some pages were valid in themselves.
        if (adopted.isEmpty()) {
            QCOMPARE(j.adopted.size(), size_t(0));
            QVERIFY(!j.link().manifest());
        } else {
            QCOMPARE(j.adopted.size(), size_t(1));
            QCOMPARE(j.link().manifest()->manifestHash(), adopted.toStdString());
            QCOMPARE(j.peer.store.manifests.at(eventId).manifestHash(), adopted.toStdString());
            QCOMPARE(j.link().manifest()->tickets().size(), size_t(adopted == "mW" ? 5 : 30));
            // The last ticket shows that the end of the list arrived and the order held: "gt-29"
            // for thirty tickets, "gt-4" for the five of "mW".
            QCOMPARE(j.link().manifest()->tickets().back().guestTicketUuid(),
                     std::string(adopted == "mW" ? "gt-4" : "gt-29"));
        }
        QCOMPARE(int(j.host.dataOf(0, "manifest_request").size()), requests);
        if (adopted == "mA") {
            // Each page tells how far the list came, the last that it is whole.
            QCOMPARE(progress.size(), size_t(3));
            // Where a page ends depends on the length of the text, so the first two counts are
            // only required to grow. Only the final count is known exactly.
            QVERIFY(progress[0].first > 0 && progress[0].first < progress[1].first);
            QCOMPARE(progress.back(), (std::pair<qint64, qint64>(30, 30)));
        }
    }

    // The keys of a list in pages are checked on its first page, so proven
    // outcomes count while the rest of it arrives.
    void aListInPagesLetsProofsBeCheckedFromItsFirstPage()
    {
        Joined j;
        j.join();
        const OfflineManifest list = manifestOf(30, "mA", backend().publicKeyBase64());
        // A small page size spreads the list over many pages, so it is still far from complete
        // after the first.
        const ManifestWireText text(list, 100);
        QVERIFY(text.pageCount() > 2);
        j.sendManifest(json::parse(text.pageData(0)));
        j.host.send(0, "server_outcomes", {{"results", {outcome("scan-1")}}});
        QVERIFY(spinFor([&] { return j.appliedOutcomes.size() == 1; }));
        // Still no manifest adopted, so the relay key that proved "scan-1" can only have come from
        // the first page.
        QCOMPARE(j.adopted.size(), size_t(0));
        for (size_t i = 1; i < text.pageCount(); ++i)
            j.host.send(0, "manifest", json::parse(text.pageData(i)));
        QVERIFY(spinFor([&] { return j.adopted.size() == 1; }));
        QCOMPARE(j.link().manifest()->tickets().size(), size_t(30));
    }

    // A heartbeat answered as it arrives, while a list is stored ahead of
    // it, names itself: the host's lease rests on that number, and a long
    // list must not leave it renewed by none.
    void heartbeatsAnsweredWhileAListIsStoredNameThemselves()
    {
        Joined j;
        j.join();
        // The store waits on this before finishing its save, which holds the list between arrival
        // and adoption for as long as the test needs.
        Completion<bool> release;
        // A failed check returns from the slot at once. Without this guard the save would then
        // stay suspended while the objects are torn down. On the normal path it completes the
        // release a second time.
        const auto releaseAtEnd = qScopeGuard([&] { release.complete(true); });
        j.peer.store.heldManifestSave = release;
        j.sendManifest(manifestWire(manifestOf(30, "mA", backend().publicKeyBase64())));
        // Reads the newest heartbeat the host has received. At least one must have arrived, so it
        // is called only after a wait for one.
        const auto lastNamed = [&] { return j.host.dataOf(0, "heartbeat").back()["heard_heartbeat_seq"]; };
        for (const int number : {7, 8}) {
            // The count is taken before sending, so the wait ends with the answer to this
            // heartbeat and not with an earlier one.
            const size_t before = j.host.dataOf(0, "heartbeat").size();
            j.host.send(0, "heartbeat", {{"master_device_id", hostDevice}, {"heartbeat_seq", number}});
            QVERIFY(spinFor([&] { return j.host.dataOf(0, "heartbeat").size() == before + 1; }));
            KR_COMPARE_JSON(lastNamed(), number);
        }
        // Proves that both answers above were sent while the list was still being stored.
        QCOMPARE(j.adopted.size(), size_t(0));
        // Handled in their turn after the list, the older ones name nothing older.
        const size_t early = j.host.dataOf(0, "heartbeat").size();
        // Once the save ends, the two waiting heartbeats are handled in turn and bring two more
        // answers. The last must still name 8, the highest number heard.
        release.complete(true);
        QVERIFY(spinFor([&] { return j.host.dataOf(0, "heartbeat").size() == early + 2; }));
        QCOMPARE(j.adopted.size(), size_t(1));
        KR_COMPARE_JSON(lastNamed(), 8);
    }

    void guestCaptureNeedsAnUpdatedHost()
    {
        // The welcome lists capabilities without one for guest capture, which makes the host count
        // as too old for it.
        Joined j(std::string("operator-1"), {{"capabilities", {"ticket-notes-v1", "admission-time-v1"}}});
        j.join();
        // The policy mode "required" is what turns the missing capability into a refusal.
        j.sendManifest(manifestWire(manifestOf(2, "m1", backend().publicKeyBase64(), Json(nullptr),
                                               Json{{"mode", "required"}, {"revision", 1}})));
        QCOMPARE(j.adopted.size(), size_t(0));
        // The refusal comes before the list is stored, so the store does not keep a list whose
        // policy this session cannot meet.
        QVERIFY(!j.peer.store.manifests.contains(eventId));
        QCOMPARE(j.link().rejectReason(), std::optional(SessionRejectReason::captureUpdateRequired));
        QCOMPARE(messageOf(j.link().fatalError()),
                 std::string("Update this scanner to collect guest details. Pending scans are retained."));
        // Here the link gives up the session. A list refused for its keys, by contrast, leaves the
        // link connected.
        QCOMPARE(j.link().state(), PeerConnectionState::disconnected);
    }

    void relayedManifestsChangeKeysOnlyWithProof_data()
    {
        QTest::addColumn<int>("change");
        QTest::addColumn<int>("proof");
        QTest::addColumn<bool>("heldInStoreOnly");
        QTest::addColumn<bool>("adopted");
        // change: 0 none, 1 relay key, 2 capture key. proof: 0 none, 1 by the held key, 2 by the new key, 3 by the held key for other keys.
        QTest::newRow("same keys") << 0 << 0 << false << true;
        QTest::newRow("new relay key, no proof") << 1 << 0 << false << false;
        QTest::newRow("new relay key, proven") << 1 << 1 << false << true;
        // A signature by the new key shows only that its owner holds it. Trust has to be passed on
        // by the key already held.
        QTest::newRow("new relay key, signed by itself") << 1 << 2 << false << false;
        // The signature is by the right key, but the signed page names the old keys, so it says
        // nothing in favour of the new one.
        QTest::newRow("new relay key, proof for other keys") << 1 << 3 << false << false;
        QTest::newRow("new capture key, no proof") << 2 << 0 << false << false;
        QTest::newRow("new capture key, proven") << 2 << 1 << false << true;
        // The held key counts even if it is known only from the store. Otherwise the first
        // manifest after a restart could bring any key.
        QTest::newRow("stored manifest, new relay key") << 1 << 0 << true << false;
    }
    void relayedManifestsChangeKeysOnlyWithProof()
    {
        QFETCH(int, change);
        QFETCH(int, proof);
        QFETCH(bool, heldInStoreOnly);
        QFETCH(bool, adopted);
        Joined j;
        const Json heldCaptureKey = {{"kid", "key-1"}, {"public_key_pem", "pem-1"}};
        const auto held = manifestOf(2, "m1", backend().publicKeyBase64(), heldCaptureKey);
        // Stored before the link connects, and not sent afterwards, so the stored keys are the
        // only ones the next manifest can be compared with.
        if (heldInStoreOnly)
            j.peer.store.manifests.insert_or_assign(eventId, held);
        j.join();
        if (!heldInStoreOnly)
            j.sendManifest(manifestWire(held));

        const std::string newRelayKey = change == 1 ? impostor().publicKeyBase64() : backend().publicKeyBase64();
        const Json newCaptureKey = change == 2 ? Json{{"kid", "key-evil"}, {"public_key_pem", "pem-evil"}} : heldCaptureKey;
        Json next = manifestWire(manifestOf(3, "m2", newRelayKey, newCaptureKey));
        // This is the content the proof signs. Its revision and its empty ticket list differ from
        // the manifest sent, which has revision 3 and three tickets, and the proven rows are still
        // adopted: here the proof vouches for the keys, not for the tickets.
        const Json page = {{"event_uuid", eventId},
                           {"mode", "snapshot"},
                           {"trusted_relay_public_key", proof == 3 ? backend().publicKeyBase64() : newRelayKey},
                           {"capture_encryption_key", proof == 3 ? heldCaptureKey : newCaptureKey},
                           {"revision", 4},
                           {"tickets", Json::array()}};
        // Both cases are signed by the held key and differ only in the keys the page names.
        if (proof == 1 || proof == 3)
            next["relay_proofs"] = Json::array({backend().proof("manifest", eventId, page)});
        if (proof == 2)
            next["relay_proofs"] = Json::array({impostor().proof("manifest", eventId, page)});
        // This is 1 when the held manifest was sent over the link and 0 when it was only stored,
        // so the check below looks for growth and not for a fixed count.
        const auto before = j.adopted.size();
        j.sendManifest(next);

        QCOMPARE(j.adopted.size() > before, adopted);
        // A refused list must leave "m1" in the store, or the next start would begin with the keys
        // just refused.
        QCOMPARE(j.peer.store.manifests.at(eventId).manifestHash(), std::string(adopted ? "m2" : "m1"));
        if (!adopted) {
            QCOMPARE(j.peer.reports, std::vector<std::string>{"apply-wire-manifest"});
            // With the manifest only in the store the link may not hold one at all. What matters
            // is that it does not hold "m2".
            QVERIFY(!j.link().manifest() || j.link().manifest()->manifestHash() == "m1");
        }
        QCOMPARE(j.link().state(), PeerConnectionState::connected);
    }

    void outcomesCountOnlyWithTheirProof()
    {
        Joined j;
        j.join();
        // This outcome is dropped, not kept for later: once a manifest has brought the key, the
        // only batch applied contains "scan-4" alone.
        j.host.send(0, "server_outcomes", {{"results", {outcome("scan-1")}}});
        j.settle();
        // No manifest yet, so no relay key to check with.
        QCOMPARE(j.appliedOutcomes.size(), size_t(0));

        j.sendManifest(manifestWire(manifestOf(1, "m1", backend().publicKeyBase64())));
        Json unproven = outcome("scan-2");
        unproven.erase("relay_proof");
        // One message carries a result without proof, one proven for another session and a good
        // one. Each is judged by itself, so the bad ones do not take the good one down with them.
        j.host.send(0, "server_outcomes",
                    {{"results", {unproven, outcome("scan-3", std::string("another-session")), outcome("scan-4")}}});
        QVERIFY(spinFor([&] { return j.appliedOutcomes.size() == 1; }));
        QCOMPARE(j.appliedOutcomes[0].size(), size_t(1));
        KR_COMPARE_JSON(j.appliedOutcomes[0][0]["client_scan_id"], "scan-4");
        // The proof stays on the outcome handed to the station.
        QVERIFY(j.appliedOutcomes[0][0].contains("relay_proof"));
    }

    void signedInPeersRelayAndAnonymousOnesDoNot_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("signed in") << true;
        QTest::newRow("anonymous") << false;
    }
    void signedInPeersRelayAndAnonymousOnesDoNot()
    {
        QFETCH(bool, signedIn);
        // The operator id is the only difference between the rows; manifest, relay state and
        // messages are the same.
        Joined j(signedIn ? std::optional<std::string>("operator-1") : std::nullopt);
        j.join();
        j.sendManifest(manifestWire(manifestOf(1, "m1", backend().publicKeyBase64())));
        // Both rows report an available relay in their heartbeat, so what holds the anonymous peer
        // back is the missing operator and not this flag.
        j.link().setRelayAvailable(true);
        j.link().sendServerOutcomes(Json::array({outcome("scan-1")}));
        j.link().sendManifestRelay(manifestOf(1, "m1", backend().publicKeyBase64()),
                                   Json::array({backend().proof("manifest", eventId, Json::object())}));
        // A manifest without proofs is not sent on even by a signed-in peer, which is why two
        // calls lead to only one message.
        j.link().sendManifestRelay(manifestOf(1, "m1", backend().publicKeyBase64()), Json::array());
        j.host.send(0, "capture_operation_request", {{"operation", refreshOperation("op-1")}});
        QVERIFY(spinFor([&] { return !j.host.dataOf(0, "capture_operation_results").empty(); }));
        // The wait above ends with the first answer. The extra time would reveal a second answer
        // or a message that should not have been sent.
        j.settle();

        QCOMPARE(j.host.dataOf(0, "server_outcomes").size(), size_t(signedIn ? 1 : 0));
        QCOMPARE(j.host.dataOf(0, "manifest_relay").size(), size_t(signedIn ? 1 : 0));
        // The scripted host numbers none of its heartbeats.
        KR_COMPARE_JSON(j.host.dataOf(0, "heartbeat").back(),
                        (Json{{"last_log_index", 0}, {"relay_available", true}, {"heard_heartbeat_seq", nullptr}}));
        const auto answers = j.host.dataOf(0, "capture_operation_results");
        QCOMPARE(answers.size(), size_t(1));
        if (signedIn) {
            QCOMPARE(j.operationsRun.size(), size_t(1));
            KR_COMPARE_JSON(answers[0]["results"][0]["operation_uuid"], "op-1");
            QCOMPARE(j.appliedResults.size(), size_t(1));
        } else {
            // The operation is not run, but the host still gets an answer naming it, so it need
            // not wait for a result that will not come.
            QCOMPARE(j.operationsRun.size(), size_t(0));
            KR_COMPARE_JSON(answers[0], (Json{{"operation_uuid", "op-1"},
                                              {"error", "No authorized online relay is available. Retry when connected."}}));
        }
    }

    void operationsThatCannotBeRelayedAreRefused_data()
    {
        QTest::addColumn<int>("defect");
        QTest::newRow("relay offline") << 0;
        QTest::newRow("own account needed") << 1;
        QTest::newRow("result proof invalid") << 2;
        QTest::newRow("invalid operation") << 3;
    }
    void operationsThatCannotBeRelayedAreRefused()
    {
        QFETCH(int, defect);
        Joined j;
        j.join();
        j.sendManifest(manifestWire(manifestOf(1, "m1", backend().publicKeyBase64())));
        // Only the first row turns the relay off. In the others it is available, so the refusal
        // must come from the defect itself.
        j.link().setRelayAvailable(defect != 0);
        Json operation = refreshOperation("op-1");
        if (defect == 1)
            operation["type"] = "confirm_existing_guest";
        // Here the operation does run, and the refusal comes afterwards, when the proof of its
        // result fails against the trusted key.
        if (defect == 2)
            j.runOperation = [](const Json &op) { return operationResult(op, impostor()); };
        // A single unknown field is enough to make the operation invalid.
        if (defect == 3)
            operation["extra"] = 1;
        j.host.send(0, "capture_operation_request", {{"operation", operation}});
        QVERIFY(spinFor([&] { return !j.host.dataOf(0, "capture_operation_results").empty(); }));
        // All four defects give the host the same sentence, so it does not learn which of them
        // applied.
        KR_COMPARE_JSON(j.host.dataOf(0, "capture_operation_results")[0]["error"],
                        "No authorized online relay is available. Retry when connected.");
        QCOMPARE(j.appliedResults.size(), size_t(0));
    }

    void submittedOperationsGetTheirProvenResult()
    {
        Joined j;
        j.join();
        j.sendManifest(manifestWire(manifestOf(1, "m1", backend().publicKeyBase64())));
        const Json operation = refreshOperation("op-1");
        auto first = TaskProbe<Json>(j.link().submitCaptureOperation(operation));
        // The same operation submitted twice joins the request already under way: the host sees
        // one request, and both callers wait for its result.
        auto again = TaskProbe<Json>(j.link().submitCaptureOperation(operation));
        Json other = operation;
        // The id is the same but the scan differs, so joining it to the running request would give
        // this caller the result of another scan.
        other["original_client_scan_id"] = "scan-other";
        QCOMPARE(messageOf(failureOf(j.link().submitCaptureOperation(other))),
                 std::string("This operation does not match its original request."));
        QVERIFY(spinFor([&] { return j.host.countOf("capture_operation_request") == 1; }));
        j.settle();
        // Checked again after settling, because a second request could arrive later than the
        // first.
        QCOMPARE(j.host.countOf("capture_operation_request"), 1);

        // Results for nobody, or with a bad proof, are dropped; the good one answers both.
        j.host.send(0, "capture_operation_results", {{"results", {operationResult(refreshOperation("op-x"), impostor())}}});
        j.host.send(0, "capture_operation_results", {{"results", {operationResult(operation)}}});
        QVERIFY(spinFor([&] { return first.done() && again.done(); }));
        KR_COMPARE_JSON(first.value()["operation_uuid"], "op-1");
        KR_COMPARE_JSON(again.value()["operation_uuid"], "op-1");
        // Two callers were answered, but the station is told of the result only once.
        QCOMPARE(j.appliedResults.size(), size_t(1));

        // More than a hundred results in one message are not looked at.
        Json many = Json::array();
        // 101 is one more than the hundred allowed in a message, and each result carries a proof
        // by the trusted key.
        for (int i = 0; i < 101; ++i)
            many.push_back(operationResult(refreshOperation("op-many-" + std::to_string(i))));
        j.host.send(0, "capture_operation_results", {{"results", many}});
        j.settle();
        QCOMPARE(j.appliedResults.size(), size_t(1));
    }

    void submittedOperationsFailAsTheSentencesSay_data()
    {
        QTest::addColumn<int>("way");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("own account") << 0 << "Use your own authorized online account to resolve this guest.";
        QTest::newRow("old host") << 1 << "An updated session host is required.";
        QTest::newRow("no relay at the host") << 2 << "An authorized online relay is required. Retry when connected.";
        QTest::newRow("network changed") << 3 << "The session network changed. Retry this operation.";
        QTest::newRow("invalid") << 4 << "Invalid guest capture operation.";
        QTest::newRow("time-out") << 5 << "The guest operation timed out.";
    }
    void submittedOperationsFailAsTheSentencesSay()
    {
        QFETCH(int, way);
        QFETCH(QString, sentence);
        // Way 1 needs its host set up before the connection, since the capabilities come with the
        // welcome. The other ways use the host's usual welcome.
        Joined j(std::string("operator-1"),
                 way == 1 ? Json{{"capabilities", {"ticket-notes-v1", "admission-time-v1"}}} : Json::object());
        j.join();
        Json operation = refreshOperation("op-1");
        if (way == 0)
            operation["type"] = "confirm_existing_guest";
        if (way == 4)
            operation["session_uuid"] = "another-session";
        // Submitted before the branches below, as some ways need a request in flight. Ways 0, 1
        // and 4 must fail with no further word from the host.
        auto probe = TaskProbe<Json>(j.link().submitCaptureOperation(operation));
        if (way == 2) {
            QVERIFY(spinFor([&] { return j.host.countOf("capture_operation_request") == 1; }));
            // The error names the operation it belongs to, and its sentence reaches the caller
            // unchanged.
            j.host.send(0, "capture_operation_results",
                        {{"operation_uuid", "op-1"}, {"error", "An authorized online relay is required. Retry when connected."}});
        }
        if (way == 3) {
            QVERIFY(spinFor([&] { return j.host.countOf("capture_operation_request") == 1; }));
            // The request has already reached the host, so the lost connection has to end the
            // waiting task and not leave it until the time-out.
            j.host.abortConnection(0);
        }
        if (way == 5) {
            QVERIFY(spinFor([&] { return j.host.countOf("capture_operation_request") == 1; }));
            // Heartbeats keep the host from counting as lost meanwhile.
            for (int beat = 1; beat <= 2; ++beat) {
                // The clock is moved by hand, so the time-out is tested without waiting for it.
                // Each step waits for the peer's answering heartbeat before time moves on.
                j.peer.advance(5s);
                j.host.send(0, "heartbeat", {{"master_device_id", hostDevice}});
                QVERIFY(spinFor([&] { return int(j.host.dataOf(0, "heartbeat").size()) == beat; }));
            }
            // Two steps of 5 s and this one make 14.999 s, still within the limit. The last
            // millisecond reaches 15 s, where the operation must fail.
            j.peer.advance(4999ms);
            QVERIFY(!probe.done());
            j.peer.advance(1ms);
        }
        QVERIFY(spinFor([&] { return probe.done(); }));
        QCOMPARE(QString::fromStdString(messageOf(probe.error())), sentence);
    }
};

// Runs the tests with a QCoreApplication: the links need an event loop but no display. The moc
// file is included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestPeerLinkRelay)
#include "tst_peer_link_relay.moc"
