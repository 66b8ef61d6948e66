// The join handshake against a real host: hello, key challenge, key proof,
// pinning, capacity, admission and welcome; frames that must be ignored; and
// peers that fall silent.

#include "core/errors.h"
#include "lan/host/master_host.h"
#include "lan/manifest_wire_text.h"
#include "lan/session_protocol.h"
#include "lan/session_transport.h"
#include "support/await.h"
#include "support/host_bed.h"
#include "support/json_compare.h"
#include "support/test_identity.h"

#include <QAbstractSocket>
#include <QTest>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

// Builds a new array in the order of the old one and leaves `capabilities` untouched. A name that
// is not in the list yields an equal copy, so a misspelt name would let a peer join with
// everything it had.
Json withoutCapability(const Json &capabilities, const std::string &name)
{
    Json kept = Json::array();
    for (const auto &item : capabilities) {
        if (item != Json(name))
            kept.push_back(item);
    }
    return kept;
}

// The manifest for the case where guest capture is demanded: the policy's mode "required" is what
// makes the host turn away a station without "guest-capture-v1". A bed left with its default
// options admits that same station.
OfflineManifest manifestRequiringGuests()
{
    return OfflineManifest({.eventUuid = HostBed::eventUuid,
                            .manifestHash = "manifest-guests",
                            .capturePolicy = Json{{"mode", "required"}, {"revision", 1}}});
}

// Keeps the roster's order, so a comparison with the result checks who comes first as well as who
// is present.
std::vector<std::string> deviceIds(const std::vector<RosterEntry> &roster)
{
    std::vector<std::string> ids;
    for (const auto &entry : roster)
        ids.push_back(entry.deviceId());
    return ids;
}

// The head of one text frame announcing `length` bytes, masked as a client
// masks it, and the first kilobyte of them: the host must judge the frame
// by its length, before the rest could arrive.
// Writes raw bytes below the peer's WebSocket, on its TLS connection.
void writeRaw(ScriptedPeer &peer, const QByteArray &bytes)
{
    // The QWebSocket keeps the socket it runs on as a child object, and finding it there lets a
    // test write bytes that QWebSocket itself would never frame that way. Nothing is added to
    // them: the caller must supply a valid frame head.
    auto *transport = peer.socket()->findChild<QAbstractSocket *>();
    QVERIFY(transport);
    transport->write(bytes);
}

// The head of a masked text frame of `length` bytes, the last of its message
// or not.
QByteArray textFrameHead(quint64 length, bool last)
{
    QByteArray frame;
    // By the WebSocket framing, 0x81 is a text frame with the final bit set and 0x01 the same
    // without it. In the second byte 0x80 says the frame is masked, and 127 says that the length
    // follows in eight bytes of its own.
    frame.append(char(last ? 0x81 : 0x01)).append(char(0x80 | 127));
    // Writes the length with its highest byte first, as the framing wants it: 65536 becomes 00 00
    // 00 00 00 01 00 00.
    for (int shift = 56; shift >= 0; shift -= 8)
        frame.append(char((length >> shift) & 0xff));
    // Four bytes of masking key end the head, which makes it 14 bytes in total: 2, then 8 of
    // length, then these 4. A client's frame must carry them, and the payload starts right after.
    return frame.append(4, '\0');
}

// The head of a frame of `length` bytes and the first kilobyte of it.
void sendFrameHead(ScriptedPeer &peer, quint64 length)
{
    // The filler is no JSON, so the host finds no kind in the bytes it gets. What it decides here
    // rests on the announced length and on whether the peer is admitted.
    writeRaw(peer, textFrameHead(length, true) + QByteArray(1024, 'x'));
}

// The first frame of a message of the bed's session and `kind` whose data is
// `bytes` of filler; the rest never comes.
void sendFirstFrame(ScriptedPeer &peer, const std::string &kind, qint64 bytes)
{
    // The JSON stops inside the string "f", so even a complete frame leaves the message
    // unfinished. `kind` is pasted in without escaping, which lets a data row smuggle a second
    // "kind" key into the text.
    const QByteArray head = "{\"kind\":\"" + QByteArray::fromStdString(kind) + "\",\"session_uuid\":\"" +
                            QByteArray::fromStdString(HostBed::sessionUuid) + "\",\"leader_term\":1,\"data\":{\"f\":\"" +
                            QByteArray(bytes, 'f');
    // The announced length is that of `head`, so the frame arrives whole. With the final bit
    // clear, the host has to judge a message whose end it has not seen.
    writeRaw(peer, textFrameHead(quint64(head.size()), false) + head);
}

// Stays open long enough for a refused handshake to have closed it.
bool staysOpen(ScriptedPeer &peer)
{
    // The wait is in real time and does not move the bed's clock, so the silence limit plays no
    // part in it. A check that succeeds takes the whole 300 ms.
    return !peer.waitForClose(300ms);
}

} // namespace

// Each test builds its own HostBed and declares it before its peers, so the peers are destroyed
// first, while the host still exists. Qt Test runs a slot ending in `_data` before its namesake
// and then calls the namesake once for each row. Two kinds of time are in play: `qWait` and the
// waits on peers let real network traffic through, while `bed.advance` and `bed.clock()` move the
// time by which the host judges silence.
class TestSessionHostJoin : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Walks the whole handshake in order: hello, challenge, proof, welcome, manifest, heartbeat.
    // After that it checks the traces an admission leaves in the announced roster, the store, the
    // trusted devices and the join token.
    void admitsAPeerThatProvesItsKey()
    {
        HostBed bed;
        bed.start();
        auto peer = bed.connectPeer(HostBed::joinToken);
        // The hello is kept because the proof is made from it together with the challenge: both
        // sides must work from the same hello.
        const Json hello = stationA().hello();
        peer->sendSession("hello", hello);
        const Json challenge = peer->waitFor("key_challenge");
        QVERIFY(challenge.is_object());
        KR_COMPARE_JSON(challenge["data"]["host_device_id"], HostBed::hostDeviceId);
        KR_COMPARE_JSON(challenge["data"]["protocol_version"], 3);
        QCOMPARE(challenge["data"]["nonce"].get<std::string>().size(), size_t(43));
        // The hello alone earns no welcome; the host waits for the proof.
        QVERIFY(peer->receivedOfKind("welcome").empty());

        peer->sendSession("key_proof", stationA().keyProof(hello, challenge["data"]));
        const Json welcome = peer->waitFor("welcome");
        QVERIFY(welcome.is_object());
        const Json &data = welcome["data"];
        // The host counts as a device, so one admitted peer makes two. By the same count, a limit
        // of 15 leaves room for 14 peers.
        KR_COMPARE_JSON(data["device_count"], 2);
        KR_COMPARE_JSON(data["max_devices"], 15);
        KR_COMPARE_JSON(data["master_device_id"], HostBed::hostDeviceId);
        KR_COMPARE_JSON(data["protocol_version"], 3);
        KR_COMPARE_JSON(data["session_secret"], HostBed::sessionSecret);
        // Comparing the dumped text checks the order of the capabilities too, so adding or moving
        // one in the host changes this line.
        QCOMPARE(json::dump(data["capabilities"]),
                 std::string("[\"guest-capture-v1\",\"ticket-notes-v1\",\"admission-time-v1\",\"manifest-pages-v1\"]"));
        const auto trusted = json::dump(data["trusted_devices"]);
        QVERIFY(trusted.find(stationA().identity.fingerprint()) != std::string::npos);
        QVERIFY(json::dump(data["trusted_commit_certificates"]).find(bed.identity().fingerprint()) != std::string::npos);

        // The manifest follows the welcome, then the heartbeat with the new roster.
        QVERIFY(peer->waitFor("manifest").is_object());
        const Json heartbeat = peer->waitFor("heartbeat");
        QVERIFY(heartbeat.is_object());
        QCOMPARE(heartbeat["data"]["roster"].size(), size_t(2));
        // `peerCount` leaves the host out, unlike the roster and "device_count", which are both 2
        // here.
        QCOMPARE(bed.host().peerCount(), 1);

        const auto roster = await(bed.store().loadRoster(HostBed::sessionUuid));
        // The welcome does not wait for the test to see the stored roster, so the store is polled
        // until both devices are in it.
        QVERIFY(spinFor([&] { return await(bed.store().loadRoster(HostBed::sessionUuid)).size() == 2; }));
        QVERIFY(!bed.announcedRosters().empty());
        QCOMPARE(deviceIds(bed.announcedRosters().back()), (std::vector<std::string>{HostBed::hostDeviceId, "peer-a"}));
        const auto entries = bed.host().rosterEntries();
        // Index 1 is the peer because the host stands first in the roster, as the comparison of
        // device ids above has just shown. The address is the one the peer connected from, here
        // the loopback.
        QCOMPARE(entries[1].currentIp(), std::optional<std::string>("127.0.0.1"));
        QCOMPARE(entries[1].role(), SessionRole::peer);

        // A protocol-3 admission retires the join token it came with.
        QVERIFY(!bed.announcedSessions().empty());
        // `joinToken()` is optional, so this holds for a fresh token and for none at all; what it
        // excludes is the old one.
        QVERIFY(bed.announcedSessions().back().joinToken() != std::optional<std::string>(HostBed::joinToken));
        const auto trustedRows = await(bed.store().loadTrustedDevices(HostBed::sessionUuid));
        QVERIFY(json::dump(Json(trustedRows)).find(stationA().identity.fingerprint()) != std::string::npos);
    }

    // One list of 3000 tickets goes out in two ways, and the peer's "manifest-pages-v1" capability
    // decides which. Both rows must end with the same tickets in the same order.
    void aLongListFollowsTheWelcome_data()
    {
        QTest::addColumn<bool>("pages");
        QTest::newRow("to a peer that takes pages") << true;
        QTest::newRow("to a peer that takes it whole") << false;
    }
    void aLongListFollowsTheWelcome()
    {
        QFETCH(bool, pages);
        HostBedOptions options;
        options.manifest = bedTicketList(3000);
        HostBed bed(options);
        bed.start();
        PeerStation station = makeStation("peer-a", 1, "user-a");
        // Without this capability the host has to send the list as a single message.
        if (!pages)
            station.capabilities = withoutCapability(station.capabilities, "manifest-pages-v1");
        auto peer = bed.connectPeer(HostBed::joinToken);
        QVERIFY(peer->join(station).is_object());

        const Json whole = manifestWire(*options.manifest);
        Json tickets = Json::array();
        size_t messages = 0;
        // With pages, this collects tickets until there are as many as in the whole list; without,
        // the first message is compared in full and ends the loop. A page that never comes makes
        // `waitFor` return null and fails the test instead of hanging it.
        while (tickets.size() < whole["tickets"].size()) {
            const Json message = peer->waitFor("manifest");
            QVERIFY(message.is_object());
            Json data = message["data"];
            const auto page = manifestPageOf(data);
            QCOMPARE(bool(page), pages);
            if (!page) {
                KR_COMPARE_JSON(data, whole);
                break;
            }
            // Pages are numbered from 0 and arrive in order without gaps. Each one states the size
            // of the entire list, 3000, and not the number of tickets it carries itself.
            QCOMPARE(page->index, messages);
            QCOMPARE(page->ticketCount, size_t(3000));
            for (const auto &ticket : data["tickets"])
                tickets.push_back(ticket);
            ++messages;
        }
        if (pages) {
            QVERIFY(messages > 1);
            KR_COMPARE_JSON(tickets, whole["tickets"]);
        }
        // `waitFor` hands out each message once, so a further manifest here would be one too many:
        // a repeated page or a second copy of the list.
        QVERIFY(peer->waitFor("manifest", 300ms).is_null());
        // The welcome comes first; the list after it.
        const auto &received = peer->received();
        // `received()` still holds the messages that `waitFor` and `join` have already taken, in
        // order of arrival. A message without a "kind" yields null and does not match.
        const auto kindAt = [&](const char *kind) {
            return std::find_if(received.begin(), received.end(),
                                [kind](const Json &m) { return m.value("kind", Json()) == Json(kind); });
        };
        QVERIFY(kindAt("welcome") < kindAt("manifest"));
    }

    void refusedHellos_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("host's own device id") << "own id";
        QTest::newRow("empty device id") << "empty id";
        QTest::newRow("device id not a string") << "numeric id";
        QTest::newRow("protocol version 2") << "version 2";
        QTest::newRow("no protocol version") << "no version";
        QTest::newRow("fingerprint in upper case") << "upper fingerprint";
    }
    // Each row spoils one field of an otherwise good hello, so the refusal can be put down to that
    // field. The host closes with 1008, the WebSocket code for a policy violation, and sends no
    // challenge first.
    void refusedHellos()
    {
        QFETCH(QString, change);
        HostBed bed;
        bed.start();
        auto peer = bed.connectPeer();
        Json hello = stationA().hello();
        // The texts must match those in the data rows. One that matches no branch would leave the
        // hello valid, and the wait for the close would then fail.
        if (change == "own id")
            hello["device_id"] = HostBed::hostDeviceId;
        else if (change == "empty id")
            hello["device_id"] = "";
        else if (change == "numeric id")
            hello["device_id"] = 7;
        else if (change == "version 2")
            hello["protocol_version"] = 2;
        else if (change == "no version")
            hello.erase("protocol_version");
        else if (change == "upper fingerprint")
            hello["certificate_fingerprint"] = QString::fromStdString(stationA().identity.fingerprint()).toUpper().toStdString();
        peer->sendSession("hello", hello);
        QVERIFY(peer->waitForClose());
        QCOMPARE(peer->closeCode(), std::optional<int>(1008));
        QVERIFY(peer->receivedOfKind("key_challenge").empty());
    }

    // The second hello is identical to the first and would have been accepted on its own. A
    // connection gets one challenge and cannot start over.
    void aSecondHelloEndsTheConnection()
    {
        HostBed bed;
        bed.start();
        auto peer = bed.connectPeer();
        peer->sendSession("hello", stationA().hello());
        QVERIFY(peer->waitFor("key_challenge").is_object());
        peer->sendSession("hello", stationA().hello());
        QVERIFY(peer->waitForClose());
        QCOMPARE(peer->closeCode(), std::optional<int>(1008));
    }

    // The expected reject is compared as dumped text, so key order and spacing matter. The first
    // row names the missing capability in its answer and the second does not.
    void capabilityRejects_data()
    {
        QTest::addColumn<QString>("missing");
        QTest::addColumn<bool>("guestsRequired");
        QTest::addColumn<QString>("reject");
        QTest::newRow("no admission times")
            << "admission-time-v1" << false
            << "{\"reason\":\"capture_update_required\",\"required_capability\":\"admission-time-v1\"}";
        QTest::newRow("no guest capture while guests are required")
            << "guest-capture-v1" << true << "{\"reason\":\"capture_update_required\"}";
    }
    void capabilityRejects()
    {
        QFETCH(QString, missing);
        QFETCH(bool, guestsRequired);
        QFETCH(QString, reject);
        HostBedOptions options;
        if (guestsRequired)
            options.manifest = manifestRequiringGuests();
        HostBed bed(options);
        bed.start();
        auto peer = bed.connectPeer();
        PeerStation station = stationA();
        station.capabilities = withoutCapability(station.capabilities, missing.toStdString());
        peer->sendSession("hello", station.hello());
        const Json message = peer->waitFor("reject");
        QVERIFY(message.is_object());
        QCOMPARE(QString::fromStdString(json::dump(message["data"])), reject);
        QVERIFY(peer->waitForClose());
        // This close must differ from the 1008 of a refused hello or proof. The reject message
        // before it carries the reason.
        QVERIFY(peer->closeCode() != std::optional<int>(1008));
    }

    // The counterpart of the guest row in capabilityRejects: the same capability is missing, but
    // the manifest does not require guests, so the peer gets its welcome.
    void guestCaptureIsNotAskedForWhenItIsOff()
    {
        HostBed bed;
        bed.start();
        auto peer = bed.connectPeer();
        PeerStation station = stationA();
        station.capabilities = withoutCapability(station.capabilities, "guest-capture-v1");
        QVERIFY(peer->join(station).is_object());
    }

    void refusedKeyProofs_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("withJoinToken");
        // Four faults times two ways of connecting give eight rows. Having come with the join
        // token excuses none of them.
        for (const bool token : {false, true}) {
            const char *suffix = token ? " (join token)" : " (session secret)";
            // The row name is a temporary string that lives until the end of the statement, which
            // is enough because `newRow` copies it.
            QTest::newRow((std::string("extra key") + suffix).c_str()) << "extra key" << token;
            QTest::newRow((std::string("wrong nonce") + suffix).c_str()) << "wrong nonce" << token;
            QTest::newRow((std::string("signed by another key") + suffix).c_str()) << "other key" << token;
            QTest::newRow((std::string("proof before hello") + suffix).c_str()) << "no hello" << token;
        }
    }
    void refusedKeyProofs()
    {
        QFETCH(QString, change);
        QFETCH(bool, withJoinToken);
        HostBed bed;
        bed.start();
        auto peer = bed.connectPeer(withJoinToken ? HostBed::joinToken : HostBed::sessionSecret);
        const Json hello = stationA().hello();
        // For the "no hello" row the host has issued no challenge, so the peer makes one up to
        // have something to sign. In the other rows the real challenge replaces it.
        Json challenge = Json{{"nonce", "n"}, {"host_device_id", HostBed::hostDeviceId}};
        if (change != "no hello") {
            peer->sendSession("hello", hello);
            challenge = peer->waitFor("key_challenge")["data"];
        }
        Json proof = stationA().keyProof(hello, challenge);
        // The added device id is the peer's true one, and the proof is still refused: its data may
        // hold no key beyond those expected.
        if (change == "extra key")
            proof["device_id"] = "peer-a";
        else if (change == "wrong nonce")
            proof = stationA().keyProof(
                hello, Json{{"nonce", std::string(43, 'x')}, {"host_device_id", HostBed::hostDeviceId}});
        else if (change == "other key")
            proof["key_proof"] = stationB().keyProof(hello, challenge)["key_proof"];
        peer->sendSession("key_proof", proof);
        QVERIFY(peer->waitForClose());
        QCOMPARE(peer->closeCode(), std::optional<int>(1008));
        QVERIFY(peer->receivedOfKind("welcome").empty());
    }

    // Both rows present a certificate that differs from the stored one. What separates them is the
    // credential: the session secret keeps a device to its pinned certificate, while the join
    // token pairs it anew.
    void pinnedCertificates_data()
    {
        QTest::addColumn<bool>("withJoinToken");
        QTest::addColumn<bool>("admitted");
        QTest::newRow("session secret, other certificate") << false << false;
        QTest::newRow("join token re-pairs") << true << true;
    }
    void pinnedCertificates()
    {
        QFETCH(bool, withJoinToken);
        QFETCH(bool, admitted);
        HostBed bed;
        bed.setLanAddress("127.0.0.1");
        // peer-a was paired with the certificate of key 2.
        await(bed.store().saveTrustedDevices(
            HostBed::sessionUuid,
            Json::array({{{"device_id", "peer-a"}, {"certificate_fingerprint", stationB().identity.fingerprint()}}})));
        // The earlier pairing is in the store before the host starts, so the host begins with it.
        bed.start();
        auto peer = bed.connectPeer(withJoinToken ? HostBed::joinToken : HostBed::sessionSecret);
        const Json welcome = peer->join(stationA());
        QCOMPARE(welcome.is_object(), admitted);
        if (!admitted) {
            QVERIFY(peer->waitForClose());
            QCOMPARE(peer->closeCode(), std::optional<int>(1008));
            return;
        }
        QVERIFY(json::dump(welcome["trusted_devices"]).find(stationA().identity.fingerprint()) != std::string::npos);
        // The new certificate replaces the old one. If both stayed listed, the former key would
        // still count as peer-a's.
        QVERIFY(json::dump(welcome["trusted_devices"]).find(stationB().identity.fingerprint()) == std::string::npos);
    }

    void capacityIsFifteenStations()
    {
        HostBed bed;
        bed.start();
        std::vector<std::unique_ptr<ScriptedPeer>> peers;
        // Fourteen peers and the host fill the fifteen places. All of them use station A's key
        // under ids from "peer-100" to "peer-113": the host counts device ids, not keys.
        for (int i = 0; i < 14; ++i) {
            PeerStation station = stationA();
            station.deviceId = "peer-" + std::to_string(100 + i);
            // The join token changes with every admission; the secret does not.
            peers.push_back(bed.connectPeer());
            QVERIFY2(peers.back()->join(station).is_object(), station.deviceId.c_str());
        }
        QCOMPARE(bed.host().peerCount(), 14);

        auto fifteenth = bed.connectPeer();
        PeerStation extra = stationA();
        extra.deviceId = "peer-extra";
        fifteenth->sendSession("hello", extra.hello());
        // The reject answers the hello itself; no proof has been sent. Unlike the capability
        // rejects, this one closes with 1008.
        const Json reject = fifteenth->waitFor("reject");
        QCOMPARE(json::dump(reject["data"]), std::string("{\"reason\":\"session_full\"}"));
        QVERIFY(fifteenth->waitForClose());
        QCOMPARE(fifteenth->closeCode(), std::optional<int>(1008));

        // A station already admitted comes back on a new connection.
        auto again = bed.connectPeer();
        PeerStation returning = stationA();
        returning.deviceId = "peer-100";
        // A full session still takes back a device it knows, since the new connection replaces the
        // old one and adds nothing to the count. The old connection is closed with 1001, "going
        // away", and the number of peers stays 14.
        QVERIFY(again->join(returning).is_object());
        QVERIFY(peers[0]->waitForClose());
        QCOMPARE(peers[0]->closeCode(), std::optional<int>(1001));
        QCOMPARE(bed.host().peerCount(), 14);
    }

    void framesThatAreIgnored_data()
    {
        QTest::addColumn<QString>("frame");
        QTest::newRow("not json") << "{nope";
        QTest::newRow("json list") << "[1,2]";
        // This text and the next spell out the session and the term. They must match the bed's
        // own, or the frames would be ignored for being from elsewhere and not for the flaw the
        // row names.
        QTest::newRow("no data") << "{\"kind\":\"hello\",\"session_uuid\":\"session-0001\",\"leader_term\":1}";
        QTest::newRow("unknown kind")
            << "{\"kind\":\"hola\",\"session_uuid\":\"session-0001\",\"leader_term\":1,\"data\":{}}";
        QTest::newRow("binary-looking text") << QString::fromLatin1("\x01\x02\x03");
    }
    void framesThatAreIgnored()
    {
        QFETCH(QString, frame);
        HostBed bed;
        bed.start();
        auto peer = bed.connectPeer();
        peer->sendText(frame.toStdString());
        QVERIFY(staysOpen(*peer));
        QVERIFY(peer->received().empty());
        // The connection still works afterwards.
        QVERIFY(peer->join(stationA()).is_object());
    }

    // Each row gets one half of the address wrong and keeps the other right, so both the session
    // and the term are shown to be checked.
    void messagesOfAnotherSessionOrTermAreIgnored_data()
    {
        QTest::addColumn<QString>("session");
        QTest::addColumn<int>("term");
        QTest::newRow("other session") << "session-9999" << 1;
        QTest::newRow("other term") << QString::fromStdString(HostBed::sessionUuid) << 2;
    }
    void messagesOfAnotherSessionOrTermAreIgnored()
    {
        QFETCH(QString, session);
        QFETCH(int, term);
        HostBed bed;
        bed.start();
        auto peer = bed.connectPeer();
        // The hello itself is valid and would draw a key challenge, so the silence comes from the
        // session or term around it.
        peer->send("hello", session.toStdString(), term, stationA().hello());
        QVERIFY(staysOpen(*peer));
        QVERIFY(peer->received().empty());
    }

    // Before admission these kinds are neither answered nor punished, and even "bye" leaves the
    // connection open. A "key_proof" sent too early is treated otherwise: it ends the connection,
    // as refusedKeyProofs shows.
    void nothingButTheHandshakeBeforeAdmission()
    {
        HostBed bed;
        bed.start();
        auto peer = bed.connectPeer();
        peer->sendSession("heartbeat", Json{{"relay_available", true}, {"last_log_index", 0}});
        peer->sendSession("scan", Json{{"scan", Json{{"client_scan_id", "early"}}}});
        peer->sendSession("replay_request", Json::object());
        peer->sendSession("manifest_request", Json::object());
        peer->sendSession("bye", Json::object());
        QVERIFY(staysOpen(*peer));
        QVERIFY(peer->received().empty());
    }

    void byeRemovesThePeer()
    {
        HostBed bed;
        bed.start();
        auto a = bed.connectPeer();
        QVERIFY(a->join(stationA()).is_object());
        auto b = bed.connectPeer();
        QVERIFY(b->join(stationB()).is_object());
        a->sendSession("bye");
        QVERIFY(a->waitForClose());
        QVERIFY(spinFor([&] { return bed.host().peerCount() == 1; }));
        // With both peers in, the roster had three entries, so a latest heartbeat with two proves
        // that b was told of the departure. The check for an empty list must come first, because
        // `back()` needs an element.
        QVERIFY(spinFor([&] {
            const auto beats = b->receivedOfKind("heartbeat");
            return !beats.empty() && beats.back()["data"]["roster"].size() == 2;
        }));
    }

    void silentPeersAreDroppedAfterEightSeconds()
    {
        HostBed bed;
        bed.start();
        auto quiet = bed.connectPeer();
        QVERIFY(quiet->join(stationA()).is_object());
        auto talkative = bed.connectPeer();
        QVERIFY(talkative->join(stationB()).is_object());
        // Both peers fall under the same clock, but one speaks before each second passes. The
        // short real wait lets its heartbeat reach the host before the clock moves; otherwise it
        // would count as late.
        for (int second = 0; second < 8; ++second) {
            talkative->sendSession("heartbeat", Json{{"relay_available", false}, {"last_log_index", 0}});
            QTest::qWait(20);
            bed.advance(1s);
        }
        // Exactly eight seconds of silence are still allowed. The two steps below bring it to 8.2
        // s and then 9.2 s, past the limit.
        QVERIFY(!quiet->isClosed());
        talkative->sendSession("heartbeat", Json{{"relay_available", false}, {"last_log_index", 0}});
        QTest::qWait(20);
        bed.advance(200ms);
        bed.advance(1s);
        QVERIFY(quiet->waitForClose());
        QCOMPARE(bed.host().peerCount(), 1);
        QVERIFY(spinFor([&] { return deviceIds(bed.announcedRosters().back()).size() == 2; }));
        QCOMPARE(deviceIds(bed.announcedRosters().back()), (std::vector<std::string>{HostBed::hostDeviceId, "peer-b"}));
        QVERIFY(spinFor([&] {
            const auto beats = talkative->receivedOfKind("heartbeat");
            return !beats.empty() && beats.back()["data"]["roster"].size() == 2;
        }));
        QVERIFY(!talkative->isClosed());
    }

    // A loop held up (busy, or starved of the processor) fires the tick late,
    // before it reads what its peers sent meanwhile: that time is none of
    // their silence. A peer that stays silent after it is dropped all the same.
    void aHeldUpHostKeepsItsPeers()
    {
        HostBed bed;
        bed.start();
        auto peer = bed.connectPeer();
        QVERIFY(peer->join(stationA()).is_object());
        peer->sendSession("heartbeat", Json{{"relay_available", false}, {"last_log_index", 0}});
        QTest::qWait(20);
        bed.advance(3s);
        // Held up for less than the peers wait for a heartbeat, but long
        // enough to put the peer's last heartbeat beyond the silence limit.
        bed.clock().skip(6s);
        bed.clock().advance(0ms);
        QTest::qWait(20);
        QVERIFY(!peer->isClosed());
        QCOMPARE(bed.host().peerCount(), 1);
        // Without the 6 s of hold-up the silence is now about 6 s, and the peer stays. The next
        // three seconds take it past eight, although the clock itself already stands at 12 s here
        // and at 15 s there.
        bed.advance(3s);
        QVERIFY(!peer->isClosed());
        bed.advance(3s);
        QVERIFY(peer->waitForClose());
        QCOMPARE(bed.host().peerCount(), 0);
    }

    // Held up again and again, the host still lets a silent peer go: each
    // late tick adds its interval to the silence, however many came before.
    void aHostHeldUpAgainAndAgainLetsASilentPeerGo()
    {
        HostBed bed;
        bed.start();
        auto peer = bed.connectPeer();
        QVERIFY(peer->join(stationA()).is_object());
        peer->sendSession("heartbeat", Json{{"relay_available", false}, {"last_log_index", 0}});
        QTest::qWait(20);
        const auto heldUpTick = [&] {
            bed.clock().skip(2s);
            bed.clock().advance(0ms);
            QTest::qWait(5);
        };
        // Six late ticks put 12 s on the clock, more than the limit, and the peer must still be
        // there: each counts for less than the 2 s that passed.
        for (int i = 0; i < 6; ++i)
            heldUpTick();
        QVERIFY(!peer->isClosed());
        // If late ticks counted for nothing, this loop would run out after 40 more seconds with
        // the peer still connected, and the wait below would fail.
        for (int i = 0; i < 20 && !peer->isClosed(); ++i)
            heldUpTick();
        QVERIFY(peer->waitForClose());
        QCOMPARE(bed.host().peerCount(), 0);
    }

    // What a connection may send before its key is proven is a hello's worth;
    // an admitted peer may send what a session needs, and no more.
    void boundedFrames_data()
    {
        QTest::addColumn<bool>("admitted");
        QTest::addColumn<QString>("form");
        QTest::addColumn<QString>("kind");
        // In the "head" rows this is the length announced, of which one kilobyte is sent. In the
        // others it is the filler alone, so the message is somewhat larger. The values are cast
        // because a row's value must have exactly its column's type.
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<bool>("closes");
        QTest::newRow("one huge frame without hello") << false << "head" << "" << qint64(160) * 1024 * 1024 << true;
        QTest::newRow("a frame beyond a hello") << false << "head" << "" << qint64(maxHandshakeMessageBytes) + 1 << true;
        // Each frame is a mere 16 KB, so the limit has to hold for the sum of a message's frames
        // and not just for each one.
        QTest::newRow("a message beyond a hello in small frames")
            << false << "message" << "hello" << qint64(300) * 1024 << true;
        QTest::newRow("an admitted peer's megabyte of manifest relay")
            << true << "message" << "manifest_relay" << qint64(1024) * 1024 << false;
        QTest::newRow("an admitted peer's heartbeat beyond a heartbeat's size")
            << true << "message" << "heartbeat" << qint64(64) * 1024 << true;
        QTest::newRow("an admitted peer's frame beyond a session's largest")
            << true << "head" << "" << qint64(maxSessionMessageBytes) + 1 << true;
        // A manifest relay of three megabytes is let through below, so it is not the size alone
        // that closes this one: a frame that large must show its kind in its first bytes.
        QTest::newRow("an admitted peer's megabyte frame whose first bytes tell no kind")
            << true << "head" << "" << qint64(1024) * 1024 + 1 << true;
        QTest::newRow("an admitted peer's heartbeat whose first frame is beyond its size")
            << true << "first frame" << "heartbeat" << qint64(64) * 1024 << true;
        QTest::newRow("an admitted peer's first frame of a manifest relay")
            << true << "first frame" << "manifest_relay" << qint64(512) * 1024 << false;
        // A kind named twice is no kind to size by: not the later one, which
        // would let this frame through as the row above.
        QTest::newRow("an admitted peer's first frame naming its kind twice")
            << true << "first frame" << "heartbeat\",\"kind\":\"manifest_relay" << qint64(512) * 1024 << true;
        QTest::newRow("an admitted peer's manifest relay of a few megabytes in a station's frames")
            << true << "station frames" << "manifest_relay" << qint64(3) * 1024 * 1024 << false;
        // A peer may write each message in one frame, as large as its kind allows.
        QTest::newRow("an admitted peer's manifest relay of a few megabytes in one frame")
            << true << "one frame" << "manifest_relay" << qint64(3) * 1024 * 1024 << false;
        QTest::newRow("an admitted peer's outcome list of two megabytes in one frame")
            << true << "one frame" << "server_outcomes" << qint64(2) * 1024 * 1024 << false;
        QTest::newRow("an admitted peer's heartbeat beyond its size in one frame")
            << true << "one frame" << "heartbeat" << qint64(64) * 1024 << true;
    }
    void boundedFrames()
    {
        QFETCH(bool, admitted);
        QFETCH(QString, form);
        QFETCH(QString, kind);
        QFETCH(qint64, bytes);
        QFETCH(bool, closes);
        HostBed bed;
        bed.start();
        // Anyone who saw the pairing code holds the join token (until a join rotates it).
        auto sender = bed.connectPeer(HostBed::joinToken);
        auto member = bed.connectPeer();
        QVERIFY(member->join(stationB()).is_object());
        if (admitted)
            QVERIFY(sender->join(stationA()).is_object());

        if (form == "head") {
            sendFrameHead(*sender, quint64(bytes));
        } else if (form == "first frame") {
            sendFirstFrame(*sender, kind.toStdString(), bytes);
        } else {
            if (form == "message")
                sender->socket()->setOutgoingFrameSize(16 * 1024);
            if (form == "one frame")
                sender->socket()->setOutgoingFrameSize(quint64(bytes) + 1024 * 1024);
            sender->sendSession(kind.toStdString(),
                                Json{{"last_log_index", 0}, {"filler", std::string(size_t(bytes), 'f')}});
        }
        if (closes) {
            QVERIFY(sender->waitForClose(2s));
            // 1009 is the WebSocket code for a message too big, which tells these closes from the
            // 1008 of a refused or flooding peer.
            QCOMPARE(sender->closeCode(), std::optional<int>(1009));
        } else {
            QVERIFY(staysOpen(*sender));
        }

        // The admitted peer goes on being heard and heartbeated.
        const size_t beats = member->receivedOfKind("heartbeat").size();
        for (int second = 0; second < 3; ++second) {
            member->sendSession("heartbeat", Json{{"relay_available", false}, {"last_log_index", 0}});
            QTest::qWait(20);
            bed.advance(1s);
        }
        // Three seconds on the clock bring at least three more heartbeats. More are allowed, as a
        // change of roster sends one as well.
        QVERIFY(spinFor([&] { return member->receivedOfKind("heartbeat").size() >= beats + 3; }));
        QVERIFY(!member->isClosed());
        // The member is always counted; the sender counts if it was admitted and its message was
        // allowed.
        QCOMPARE(bed.host().peerCount(), admitted && !closes ? 2 : 1);
    }

    // A connection that sends frames faster than any station does is closed,
    // admitted or not; the admitted peer goes on being heard.
    void floodingConnectionsAreClosed_data()
    {
        QTest::addColumn<bool>("admitted");
        QTest::addColumn<int>("frames");
        QTest::addColumn<qsizetype>("padding");
        QTest::newRow("another session's hellos before any key") << false << 500 << qsizetype(0);
        // Four frames are few, but they come to 800 KB: the bytes are limited along with the
        // number. Each hello is within the size allowed, as the close is 1008 and not 1009.
        QTest::newRow("another session's large hellos before any key") << false << 4 << qsizetype(200 * 1024);
        QTest::newRow("an admitted peer's heartbeats") << true << 6000 << qsizetype(0);
    }
    void floodingConnectionsAreClosed()
    {
        QFETCH(bool, admitted);
        QFETCH(int, frames);
        QFETCH(qsizetype, padding);
        HostBed bed;
        bed.start();
        auto sender = bed.connectPeer(HostBed::joinToken);
        auto member = bed.connectPeer();
        QVERIFY(member->join(stationB()).is_object());
        if (admitted)
            QVERIFY(sender->join(stationA()).is_object());
        // The hellos name another session, so they would be ignored one by one, yet they still
        // count towards the limit. The loop ends early once the host has closed the connection.
        for (int i = 0; i < frames && !sender->isClosed(); ++i) {
            if (admitted)
                sender->sendSession("heartbeat", Json{{"relay_available", false}, {"last_log_index", 0}});
            else
                sender->send("hello", "session-9999", 1,
                             stationA().hello(Json{{"pad", std::string(size_t(padding), 'p')}}));
        }
        QVERIFY(sender->waitForClose(5s));
        QCOMPARE(sender->closeCode(), std::optional<int>(1008));

        const size_t beats = member->receivedOfKind("heartbeat").size();
        member->sendSession("heartbeat", Json{{"relay_available", false}, {"last_log_index", 0}});
        QTest::qWait(20);
        bed.advance(1s);
        QVERIFY(spinFor([&] { return member->receivedOfKind("heartbeat").size() > beats; }));
        QVERIFY(!member->isClosed());
        QCOMPARE(bed.host().peerCount(), 1);
    }

    // Connections that come and go without joining change no roster: the
    // peers hear no heartbeat for them.
    void strangersLeavingSendNoHeartbeat()
    {
        HostBed bed;
        bed.start();
        auto member = bed.connectPeer();
        QVERIFY(member->join(stationB()).is_object());
        // Lets the heartbeats caused by the member's own join arrive before they are counted. The
        // bed's clock is not advanced from here on, so a further one would have to come from the
        // strangers.
        QTest::qWait(100);
        const size_t beats = member->receivedOfKind("heartbeat").size();
        for (int i = 0; i < 10; ++i) {
            auto stranger = bed.connectPeer();
            // `abort()` drops the connection without a closing handshake; the wait after the loop
            // gives the host time to notice.
            stranger->socket()->abort();
        }
        QTest::qWait(300);
        QCOMPARE(member->receivedOfKind("heartbeat").size(), beats);
    }

    void wallClockJumpsDoNotDropPeers()
    {
        HostBed bed;
        bed.start();
        auto peer = bed.connectPeer();
        QVERIFY(peer->join(stationA()).is_object());
        // Measured by the time of day, the peer would now have been silent for an hour, far beyond
        // eight seconds. It stays because silence is measured by elapsed time, of which one second
        // passes.
        bed.clock().setWallTime(bed.clock().now().addSeconds(3600));
        bed.advance(1s);
        QVERIFY(staysOpen(*peer));
        QCOMPARE(bed.host().peerCount(), 1);
    }
};

// Runs the tests under a QCoreApplication: sockets and timers need an event loop, but no display.
QTEST_GUILESS_MAIN(TestSessionHostJoin)
#include "tst_session_host_join.moc"
