/*
 * Checks the signed messages that pass between a peer, a host and a relay, each by making a good
 * message and then spoiling one thing in it. Handshake plays both ends of the key challenge, the
 * host commit tests sign a scan and verify it against fingerprints listed per device, and the
 * relay tests sign results and manifest pages with a RelayTestSigner. Most cases are tables whose
 * row names select the defect. The identities and keys are made once in initTestCase and shared,
 * while tests that move time use a clock of their own.
 */
#include "core/crypto.h"
#include "core/crypto_rsa.h"
#include "core/guest_capture.h"
#include "data/stored_commit.h"
#include "lan/session_proofs.h"
#include "lan/session_protocol.h"
#include "support/await.h"
#include "support/fake_clock.h"
#include "support/relay_signer.h"
#include "support/test_identity.h"

#include <QTest>

#include <functional>

using namespace kr;
using kr::test::await;
using kr::test::FakeClock;
using kr::test::makeLanIdentity;
using kr::test::RelayTestSigner;
using kr::test::testRsaKey;

namespace {

// The session, event, host and term that good messages carry and that the verifiers are asked for.
// Rows about a foreign session or event use other values, such as "sess-2" and "ev-2".
const std::string kSession = "sess-1";
const std::string kEvent = "ev-1";
const std::string kHost = "host-1";
constexpr int64_t kTerm = 2;

// Signing works on bytes, so text is converted as UTF-8 with nothing added or trimmed.
QByteArray bytesOf(const std::string &text)
{
    return QByteArray::fromStdString(text);
}

// Whoever signs as the peer: its certificate and a signing function.
struct PeerKey {
    std::string certificatePem;
    std::string fingerprint;
    // Returns the signature as base64 text. Both keyOf overloads must keep to that form, because
    // the result goes straight into the proof message.
    std::function<std::string(const std::string &)> sign;
};

// The lambda captures the identity by value, so the returned PeerKey stays usable when it was
// built from a temporary, as keyProofCertificateDefects does.
PeerKey keyOf(const LanIdentity &identity)
{
    return {identity.certificatePem(), identity.fingerprint(),
            [identity](const std::string &text) { return identity.sign(text); }};
}

// For a signer given as a bare key and certificate, which is how the 4096-bit case is made. The
// raw signature is encoded here so that it has the same form as the other overload's.
PeerKey keyOf(const crypto::RsaKey &key, const crypto::Certificate &certificate)
{
    return {certificate.toPem(), certificate.fingerprint(), [key](const std::string &text) {
                return crypto::base64Encode(key.signSha256(bytesOf(text)));
            }};
}

// The peer as it introduces itself in the hello. The fingerprint is passed in so that it belongs
// to the key under test, and the time comes from the handshake's clock.
RosterEntry peerEntry(const std::string &fingerprint, Timestamp seenAt)
{
    RosterEntry::Fields f;
    f.sessionUuid = kSession;
    f.eventUuid = kEvent;
    f.deviceId = "peer-1";
    f.deviceName = "Gate 2";
    f.platform = "linux";
    f.role = SessionRole::peer;
    f.leaderTerm = kTerm;
    f.lastSeenAt = seenAt;
    // A fraction and a non-ASCII text must come back in the same form.
    f.batteryLevel = 0.85;
    f.participantLabel = "Tür Nord";
    f.certificateFingerprint = fingerprint;
    return RosterEntry(f);
}

// Flips the lowest bit of one decoded byte and encodes again, so the text is still valid base64
// and a refusal has to come from the content. The index must lie within the decoded bytes. The
// Json return type lets the result be assigned straight to a field.
Json flipOneBit(const std::string &base64Text, int byteIndex)
{
    QByteArray bytes = crypto::base64Decode(base64Text);
    bytes[byteIndex] = char(bytes[byteIndex] ^ 0x01);
    return crypto::base64Encode(bytes);
}

// One handshake, with a defect named by the test row applied where it belongs.
struct Handshake {
    // A reference to the caller's clock, which run() may advance. Each row therefore needs a fresh
    // clock, or the delay of one would carry over to the next.
    FakeClock &clock;
    PeerKey key;
    // The name of the row's defect. A name that matches no branch in run() leaves the handshake
    // whole, so a misspelt name in a row that expects a refusal makes that row fail.
    std::string defect;

    // Plays the exchange in order: the peer's hello travels as a frame, the host issues a
    // challenge, the peer signs, and the host verifies the hello merged with the proof. The result
    // says whether the host accepted. If a side condition fails, it also returns true, which the
    // rows expecting a refusal report as a failure.
    bool run()
    {
        SessionCommitCoverage coverage;
        coverage.add(Json{{"commit_device_id", kHost}, {"commit_leader_term", 1}, {"commit_sequence", 1}});
        Json hello = helloData(peerEntry(key.fingerprint, clock.now()), key.certificatePem, key.fingerprint, coverage);
        // These defects go in before signing, so the signature is made over the changed hello. The
        // two certificate sizes are reached by padding the PEM with newlines, which needs a PEM
        // shorter than 8192 characters: 8192 in total is accepted and 8193 is refused.
        if (defect == "protocol version 2")
            hello["protocol_version"] = 2;
        else if (defect == "protocol version as text")
            hello["protocol_version"] = "3";
        else if (defect == "device id as number")
            hello["device_id"] = 7;
        else if (defect == "no device id")
            hello.erase("device_id");
        else if (defect == "fingerprint in upper case")
            hello["certificate_fingerprint"] = QByteArray::fromStdString(key.fingerprint).toUpper().toStdString();
        else if (defect == "fingerprint of another certificate")
            hello["certificate_fingerprint"] = std::string(64, 'a');
        else if (defect == "certificate of 8193 characters" || defect == "certificate of 8192 characters")
            hello["certificate_pem"] = key.certificatePem +
                                       std::string((defect.find("8193") != std::string::npos ? 8193 : 8192) -
                                                       key.certificatePem.size(),
                                                   '\n');
        else if (defect == "certificate not PEM")
            hello["certificate_pem"] = "certificate";

        // What the host stores is the hello as it arrived.
        const std::string helloFrame = SessionMessage(SessionMessageKind::hello, kSession, kTerm, hello).toJson();
        // Reading the frame back, instead of reusing hello, shows whether a value changes its form
        // on the wire. The signature covers the hello as text, so even 0.85 written differently
        // would break it.
        Json received = SessionMessage::parse(helloFrame)->data();
        if (defect == "hello keys reordered on the way") {
            // Puts device_name first and keeps all values. Setting it again inside the loop does
            // not move it, so only the key order differs, and that alone must be refused.
            Json reordered = Json::object();
            reordered["device_name"] = received["device_name"];
            for (auto it = received.begin(); it != received.end(); ++it)
                reordered[it.key()] = it.value();
            received = reordered;
        } else if (defect == "hello value changed on the way") {
            // Changes the host's stored copy after the peer's hello was fixed, so the text that
            // the host checks is no longer the text that the peer signs.
            received["device_name"] = "Gate 3";
        }

        // The challenge is bound to session, host and term, and its lifetime starts at the clock's
        // current time.
        LanProofChallenge challenge(kSession, kHost, kTerm, clock);
        // What the peer believes it is answering. Normally these equal the challenge's own values;
        // a defect changes one of them on the peer's side while the challenge stays the same.
        std::string signedSession = kSession;
        std::string signedHost = kHost;
        int64_t signedTerm = kTerm;
        std::string nonce = challenge.nonce();
        if (defect == "signed for another session")
            signedSession = "sess-2";
        else if (defect == "signed for another host")
            signedHost = "host-2";
        else if (defect == "signed for another term")
            signedTerm = kTerm + 1;
        else if (defect == "another nonce")
            nonce = LanProofChallenge(kSession, kHost, kTerm, clock).nonce();

        // The peer signs its hello with the nonce added after its other keys. The host's merge
        // below also adds the nonce behind the stored hello, and since key order is part of the
        // signed text, both must do it alike.
        Json signedHello = hello;
        signedHello["nonce"] = nonce;
        // The payload needs a text even when the hello has no usable device id, hence the "7".
        // Looking up a missing key adds a null to hello, but signedHello and the frame were
        // already made by then.
        const std::string deviceId = hello["device_id"].is_string() ? hello["device_id"].get<std::string>() : "7";
        std::string proof =
            key.sign(keyProofPayload(deviceId, key.fingerprint, signedHello, signedHost, signedTerm, nonce, signedSession));
        // Defects of the signature itself, over an otherwise correct payload. The "!" lies outside
        // the base64 alphabet, and the last case signs the same payload with a key that does not
        // belong to the certificate.
        if (defect == "signature bit flipped")
            proof = flipOneBit(proof, 100).get<std::string>();
        else if (defect == "signature not base64")
            proof = "!" + proof.substr(1);
        else if (defect == "signature by another key")
            proof = crypto::base64Encode(testRsaKey(2).signSha256(bytesOf(keyProofPayload(
                deviceId, key.fingerprint, signedHello, signedHost, signedTerm, nonce, signedSession))));

        // The proof message carries the nonce that was signed, so with "another nonce" the peer's
        // answer is consistent in itself and fails against the challenge.
        Json proofData = keyProofData(nonce, proof);
        if (defect == "no signature")
            proofData.erase("key_proof");
        else if (defect == "signature as number")
            proofData["key_proof"] = 12;
        const std::string proofFrame = SessionMessage(SessionMessageKind::keyProof, kSession, kTerm, proofData).toJson();

        // The delay falls between issuing the challenge and checking the answer. The limit itself
        // is out: 14.9 s is accepted, 15 s is not.
        if (defect == "answered after 15 s")
            clock.advance(std::chrono::seconds(15));
        else if (defect == "answered after 16 s")
            clock.advance(std::chrono::seconds(16));
        else if (defect == "answered after 14.9 s")
            clock.advance(std::chrono::milliseconds(14900));

        const auto proofMessage = SessionMessage::parse(proofFrame);
        // verifyKeyProof takes a single object, so the fields of the proof message are laid over
        // the stored hello.
        Json merged = received;
        for (const auto &[name, value] : proofMessage->data().items())
            merged[name] = value;
        if (defect == "challenge already tried") {
            // A wrong attempt goes first. It must fail and still spend the challenge, so that the
            // correct proof that follows is refused as well.
            Json wrong = merged;
            wrong["key_proof"] = "AAAA";
            if (verifyKeyProof(challenge, wrong, clock))
                return true; // would be a failure of the test row
        }
        const bool first = verifyKeyProof(challenge, merged, clock);
        // Malformed answers must spend the challenge too, not just well-formed ones with a wrong
        // signature. The true returned here shows as a failure in the rows that expect a refusal.
        if (!challenge.used())
            return true; // every attempt must use the challenge up
        // Only the first of two correct answers counts.
        if (defect == "same proof twice")
            return first && !verifyKeyProof(challenge, merged, clock);
        return first;
    }
};

// An accepted scan as the host committed it, still waiting for the backend. Later helpers and rows
// depend on its values: scan "c-1", ticket "it-1", term 2, sequence 5, and a capture time with
// microseconds.
ScanResultCardModel::Fields committedFields()
{
    ScanResultCardModel::Fields f;
    f.id = f.clientScanId = "c-1";
    f.source = ScanSource::camera;
    f.rawPayloadHash = "5f3c";
    f.status = ScanStatus::accepted;
    f.eventUuid = kEvent;
    f.sessionUuid = kSession;
    f.issuedTicketUuid = "it-1";
    f.authority = ScanAuthority::hostCommit;
    f.commitDeviceId = kHost;
    f.commitLeaderTerm = kTerm;
    f.commitSequence = 5;
    // Local time; in UTC it is 17:01:02.345678, which is the check_in_at that the "admission time
    // matching" row uses.
    f.capturedAt = Timestamp::local(2026, 3, 14, 18, 1, 2, 345678);
    f.latestSeenAt = f.capturedAt;
    f.deviceId = "peer-1";
    f.deviceName = "Gate 2";
    f.scannerName = "Ada";
    f.message = "Welcome";
    f.syncStatus = SyncStatus::pendingBackend;
    return f;
}

// The scan in its stored row form, with master_seq added as the last key. Each call builds a new
// object, so a test may change its copy freely. The 9 differs from the commit sequence 5, so
// mixing up the two would show.
Json commitMap(const ScanResultCardModel::Fields &fields = committedFields())
{
    Json row = ScanResultCardModel(fields).toSql(std::string("TICKET-1"));
    row["master_seq"] = 9;
    return row;
}

// Gives back the exact text that was signed, so a test can compare or sign it again byte for byte.
std::string decodedText(const Json &base64Text)
{
    const QByteArray bytes = crypto::base64Decode(base64Text.get<std::string>());
    return bytes.toStdString();
}

// An envelope with the right shape but filler bytes in place of encrypted data, as nothing here
// decrypts it. The lengths matter: replacing the nonce with "short" makes it unreadable in
// captureFinals.
Json envelopeJson()
{
    return Json{{"version", 1},
                {"kid", "event-key-1"},
                {"algorithm", "RSA-OAEP-256+A256GCM"},
                {"wrapped_key", crypto::base64Encode(QByteArray(256, 'w'))},
                {"nonce", crypto::base64Encode(QByteArray(12, 'n'))},
                {"ciphertext", crypto::base64Encode(QByteArray(40, 'c'))}};
}

// Computes the hash from the parsed envelope. The scan and the results below must name this same
// value.
std::string envelopeHash()
{
    return CaptureEnvelope::fromJson(envelopeJson()).hash();
}

// The scan that final results are checked against: it adds the envelope hash and policy revision 4
// to the committed fields.
ScanResultCardModel capturedScan()
{
    auto f = committedFields();
    f.captureEnvelopeHash = envelopeHash();
    f.capturePolicy = Json{{"mode", "required"}, {"revision", 4}};
    return ScanResultCardModel(f);
}

// A server outcome that agrees with capturedScan() on scan id, envelope hash, policy revision and
// ticket. The rows of captureFinals_data each start from it and change what they test.
Json outcomeData()
{
    return Json{{"client_scan_id", "c-1"},
                {"status", "accepted"},
                {"disposition", "admission"},
                {"durable", true},
                {"retryable", false},
                {"capture_envelope_hash", envelopeHash()},
                {"policy_revision", 4},
                {"issued_ticket_uuid", "it-1"}};
}

// The counterpart of outcomeData() for an operation done later. It names the scan and ticket under
// "original_" keys; the new ticket "it-new" differs from the scan's "it-1" and is still accepted,
// because the original ticket is the one compared.
Json operationResultData()
{
    return Json{{"type", "confirm_existing_guest"},
                {"operation_uuid", "op-1"},
                {"original_client_scan_id", "c-1"},
                {"status", "accepted"},
                {"disposition", "admission"},
                {"durable", true},
                {"retryable", false},
                {"capture_envelope_hash", envelopeHash()},
                {"policy_revision", 4},
                {"original_issued_ticket_uuid", "it-1"},
                {"issued_ticket_uuid", "it-new"}};
}

// The request for a preview. It holds the whole envelope and policy, from which the verifier gets
// the hash and revision that the answer has to repeat.
Json previewOperation()
{
    return Json{{"operation_uuid", "op-1"},
                {"type", "preview_capture"},
                {"event_uuid", kEvent},
                {"session_uuid", kSession},
                {"original_client_scan_id", "c-1"},
                {"issued_ticket_uuid", "it-1"},
                {"capture_envelope", envelopeJson()},
                {"capture_policy", Json{{"mode", "required"}, {"revision", 4}}}};
}

// The answer that fits previewOperation(): same operation, scan and ticket, with the hash of its
// envelope and the revision of its policy.
Json previewResultData()
{
    return Json{{"type", "preview_capture"},          {"operation_uuid", "op-1"},
                {"original_client_scan_id", "c-1"},   {"issued_ticket_uuid", "it-1"},
                {"capture_envelope_hash", envelopeHash()}, {"policy_revision", 4},
                {"match", "none"}};
}


// A ticket told apart by its payload hash; the guest ticket id follows from it, so "hA" gives
// "gt-hA". Without an issued id it can be removed or replaced by hash only.
TicketSnapshot pageTicket(const std::string &hash, const std::string &holder,
                          std::optional<std::string> issued = std::nullopt, const std::string &event = kEvent)
{
    TicketSnapshot::Fields f;
    f.eventUuid = event;
    f.guestTicketUuid = "gt-" + hash;
    f.qrPayloadHash = hash;
    f.ticketName = "General";
    f.ticketHolderName = holder;
    f.issuedTicketUuid = std::move(issued);
    return TicketSnapshot(f);
}

// Revision 5 at cursor c-5: A (issued i-a), B (issued i-b), C.
OfflineManifest currentManifest(const std::string &relayKey)
{
    OfflineManifest::Fields f;
    f.eventUuid = kEvent;
    f.eventName = "Gala";
    f.manifestHash = "mh-5";
    f.generatedAt = Timestamp::local(2026, 3, 14, 16, 0, 0);
    f.staleAfter = std::chrono::minutes(240);
    f.cursor = "c-5";
    f.revision = 5;
    // The relay key that page proofs are checked with. mergeRefusals clears it to show that a host
    // without one merges nothing.
    f.trustedRelayPublicKey = relayKey;
    f.tickets = {pageTicket("hA", "Ada", "i-a"), pageTicket("hB", "Bola", "i-b"), pageTicket("hC", "Chi")};
    return OfflineManifest(f);
}

// The content of one manifest page before signing. With its defaults it directly follows
// currentManifest(): it starts at cursor c-5, ends at c-6 and has revision 6.
struct Page {
    std::string mode = "delta";
    // Revision and cursors are Json and not plain types, so that a test can put in a null, a text
    // or a fraction.
    Json revision = 6;
    Json baseCursor = "c-5";
    Json cursor = "c-6";
    bool hasMore = false;
    std::vector<Json> tickets;
    // Null means that the key is left out of the page, which is different from sending an empty
    // list.
    Json removedHashes = nullptr;
    Json removedIssued = nullptr;
    // Further keys for the page. They are written last and so replace a key of the same name.
    Json extra = Json::object();

    // Builds the object to be signed. The page names the relay key itself, which has to be the one
    // the current manifest holds.
    Json data(const std::string &relayKey) const
    {
        Json d{{"event_uuid", kEvent}, {"trusted_relay_public_key", relayKey}, {"mode", mode},
               {"revision", revision}, {"base_cursor", baseCursor}, {"cursor", cursor}};
        // Written only when more pages follow; a page without the key is the last one of its run.
        if (hasMore)
            d["has_more"] = true;
        d["tickets"] = tickets;
        if (!removedHashes.is_null())
            d["removed_payload_hashes"] = removedHashes;
        if (!removedIssued.is_null())
            d["removed_issued_ticket_uuids"] = removedIssued;
        for (const auto &[key, value] : extra.items())
            d[key] = value;
        return d;
    }
};

// Lists hash and holder in manifest order, for example "hA:Ada,hB:Bola,hC:Chi", so one comparison
// covers content, replacement and position.
std::string holdersOf(const OfflineManifest &manifest)
{
    std::string out;
    for (const auto &ticket : manifest.tickets())
        out += (out.empty() ? "" : ",") + ticket.qrPayloadHash() + ":" + ticket.ticketHolderName();
    return out;
}

} // namespace

class TestSessionProofs : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void challengeForm();
    void keyProofPayloadForm();
    void keyProofRoundTrip();
    void keyProofDefects_data();
    void keyProofDefects();
    void keyProofCertificateDefects_data();
    void keyProofCertificateDefects();

    void hostCommitForm();
    void hostCommitVerifiesAcrossTheWire();
    void hostCommitYieldsTheSignedScan();
    void hostCommitTrust();
    void hostCommitDefects_data();
    void hostCommitDefects();
    void hostCommitTamperedBytes();
    void hostCommitWithItsCompactForm_data();
    void hostCommitWithItsCompactForm();
    void aFlippedBitOfAStoredCommitIsCaught();

    void relayedOutcomes();
    void captureOperationResults_data();
    void captureOperationResults();
    void captureFinals_data();
    void captureFinals();

    void mergedDeltaPages();
    void mergedSnapshotPages();
    void mergeRefusals_data();
    void mergeRefusals();

private:
    // Signs the pages correctly with _relay and merges them into currentManifest(), so the result
    // depends on the pages alone.
    std::optional<OfflineManifest> merge(const std::vector<Page> &pages);

    // Shared by the tests that only read the time. Tests that advance a clock make their own,
    // which keeps this one at its starting moment.
    std::unique_ptr<FakeClock> _clock;
    // Optional because the test object is constructed before initTestCase fills these members; the
    // tests dereference them without asking.
    std::optional<LanIdentity> _host;
    std::optional<LanIdentity> _peer;
    std::optional<RelayTestSigner> _relay;
    // Makes proofs that are well formed and correctly signed, but with a key other than the one
    // the verifier is given.
    std::optional<RelayTestSigner> _otherRelay;
    // Generated once and used by both tests about key size, since making a 4096-bit RSA key is
    // slow.
    std::optional<crypto::RsaKey> _bigKey;
};

// Qt Test runs this once before the other slots. Host and peer use test keys 0 and 1; key 2 is
// left for signers that do not belong to the certificate or the listed fingerprint.
void TestSessionProofs::initTestCase()
{
    _clock = std::make_unique<FakeClock>();
    const Timestamp now = _clock->now();
    // Valid from five minutes ago for a year, so certificate dates play no part in a test unless
    // it makes an identity of its own.
    _host = makeLanIdentity(now.addSeconds(-300), now.addSeconds(365LL * 86400), testRsaKey(0));
    _peer = makeLanIdentity(now.addSeconds(-300), now.addSeconds(365LL * 86400), testRsaKey(1));
    _relay.emplace();
    _otherRelay.emplace();
    _bigKey = crypto::RsaKey::generate(4096);
}

// ---- Key challenge and key proof ----------------------------------------------

void TestSessionProofs::challengeForm()
{
    // 18:00 in Berlin in March is 17:00 UTC.
    LanProofChallenge challenge(kSession, kHost, kTerm, *_clock);
    const std::string nonce = challenge.nonce();
    // 32 random bytes are 256 bits; at 6 bits a character they need 43 characters when the base64
    // is written without padding.
    QCOMPARE(nonce.size(), size_t(43));
    QCOMPARE(crypto::base64Decode(nonce, crypto::Base64Alphabet::urlSafe).size(), 32);
    // Compares the whole text, so key order and the milliseconds in the time count too. The expiry
    // is 15 s after the clock, the same limit that the answer delays test.
    QCOMPARE(json::dump(challenge.toJson()), R"({"nonce":")" + nonce +
                                                 R"(","host_device_id":"host-1","expires_at":"2026-03-14T17:00:15.000Z",)"
                                                 R"("protocol_version":3})");
    // Reading the nonce or writing the challenge out must not spend it; an attempt to verify does.
    QVERIFY(!challenge.used());
    QVERIFY(LanProofChallenge(kSession, kHost, kTerm, *_clock).nonce() != nonce);
}

// Fixes the exact text that a peer signs: an array whose order gives each value its meaning, with
// the hello inside as a JSON text and not as an object. Note that the arguments come in another
// order than the array, with the device id first in the call but after the nonce in the text.
void TestSessionProofs::keyProofPayloadForm()
{
    const Json hello{{"device_id", "peer-1"}, {"battery_level", 0.5}, {"nonce", "n-1"}};
    QCOMPARE(keyProofPayload("peer-1", "fp", hello, kHost, kTerm, "n-1", kSession),
             std::string("[\"korimbet_raruda_key_proof\",3,\"sess-1\",\"host-1\",2,\"n-1\",\"peer-1\",\"fp\","
                         "\"{\\\"device_id\\\":\\\"peer-1\\\",\\\"battery_level\\\":0.5,\\\"nonce\\\":\\\"n-1\\\"}\"]"));
}

void TestSessionProofs::keyProofRoundTrip()
{
    FakeClock clock;
    // The extra parentheses keep the commas inside the braces from splitting the macro's argument.
    QVERIFY((Handshake{clock, keyOf(*_peer), ""}.run()));
}

// Each row name is also the defect's name, which must match a branch in Handshake::run() letter
// for letter.
void TestSessionProofs::keyProofDefects_data()
{
    QTest::addColumn<QString>("defect");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("answered after 14.9 s") << "answered after 14.9 s" << true;
    QTest::newRow("certificate of 8192 characters") << "certificate of 8192 characters" << true;
    // True here means that the first of two identical proofs passed and the second was refused,
    // not that both were accepted.
    QTest::newRow("same proof twice") << "same proof twice" << true;
    for (const char *defect :
         {"answered after 15 s", "answered after 16 s", "challenge already tried",
          "protocol version 2", "protocol version as text", "device id as number", "no device id",
          "fingerprint in upper case", "fingerprint of another certificate", "certificate of 8193 characters",
          "certificate not PEM", "hello keys reordered on the way", "hello value changed on the way",
          "signed for another session", "signed for another host", "signed for another term", "another nonce",
          "signature bit flipped", "signature not base64", "signature by another key", "no signature",
          "signature as number"})
        QTest::newRow(defect) << QString::fromLatin1(defect) << false;
}

void TestSessionProofs::keyProofDefects()
{
    QFETCH(QString, defect);
    QFETCH(bool, accepted);
    // A new clock for each row, because the delay rows move it.
    FakeClock clock;
    const bool result = Handshake{clock, keyOf(*_peer), defect.toStdString()}.run();
    QCOMPARE(result, accepted);
}

// The hello and its signature are right in these rows. What varies is the validity period of the
// certificate or the size of its key.
void TestSessionProofs::keyProofCertificateDefects_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("valid for a minute more") << "valid for a minute more" << true;
    QTest::newRow("expired") << "expired" << false;
    // The end of the period is already outside it: a certificate that ends at the current second
    // is refused, one with a minute left is accepted.
    QTest::newRow("ends now") << "ends now" << false;
    QTest::newRow("starts in a minute") << "starts in a minute" << false;
    QTest::newRow("4096-bit key") << "4096-bit key" << false;
}

void TestSessionProofs::keyProofCertificateDefects()
{
    QFETCH(QString, certificate);
    QFETCH(bool, accepted);
    FakeClock clock;
    const Timestamp now = clock.now();
    const std::string c = certificate.toStdString();
    PeerKey key;
    if (c == "4096-bit key") {
        // Valid for another day and signed with its own key, so the key size is what sets it apart
        // from an accepted certificate.
        crypto::SelfSignedCertificateFields fields{"Korimbet Raruze peer-1", QByteArray("\x01\x02", 2),
                                                   now.addSeconds(-300), now.addSeconds(86400)};
        key = keyOf(*_bigKey, crypto::createSelfSignedCertificate(*_bigKey, fields));
    } else {
        const Timestamp from = c == "starts in a minute" ? now.addSeconds(60) : now.addSeconds(-86400);
        // With now as 0, "expired" ends at -60 s, "ends now" at 0 and the others at +60 s. The
        // comparison is with the handshake's clock, so the period has to be built from that clock.
        const Timestamp to = c == "expired" ? now.addSeconds(-60) : c == "ends now" ? now : now.addSeconds(60);
        key = keyOf(makeLanIdentity(from, to, testRsaKey(1)));
    }
    const bool result = Handshake{clock, key, ""}.run();
    QCOMPARE(result, accepted);
}

// ---- Host commit proofs -------------------------------------------------------

void TestSessionProofs::hostCommitForm()
{
    Json commit = commitMap();
    // The commit already carries some proof. Signing must discard it and not sign it along with
    // the scan.
    commit["host_commit_proof"] = Json{{"payload_base64", "b2xk"}};
    const Json withoutProof = commitMap();
    const Json signedCommit = signHostCommit(commit, *_host);

    // The old proof is gone and the new one is the last key.
    Json expectedKeys = Json::array();
    // Keys are collected into arrays because their order is under test, not just their presence.
    for (const auto &[name, value] : withoutProof.items())
        expectedKeys.push_back(name);
    expectedKeys.push_back("host_commit_proof");
    Json keys = Json::array();
    for (const auto &[name, value] : signedCommit.items())
        keys.push_back(name);
    QCOMPARE(json::dump(keys), json::dump(expectedKeys));

    const Json &proof = signedCommit["host_commit_proof"];
    Json proofKeys = Json::array();
    for (const auto &[name, value] : proof.items())
        proofKeys.push_back(name);
    QCOMPARE(json::dump(proofKeys), std::string(R"(["payload_base64","signature_base64","certificate_pem"])"));
    // The signed text is the scan without a proof, wrapped together with a type. The type keeps a
    // signature made for another purpose from passing as a commit.
    QCOMPARE(decodedText(proof["payload_base64"]),
             R"({"type":"korimbet_raruda_host_commit_v3","scan":)" + json::dump(withoutProof) + "}");
    QCOMPARE(proof["certificate_pem"].get<std::string>(), _host->certificatePem());
    // The signature covers the decoded payload bytes, not their base64 text; this checks it with
    // the plain public key and without the verifier.
    QVERIFY(_host->certificate().publicKey().verifySha256(crypto::base64Decode(proof["payload_base64"].get<std::string>()),
                                                          crypto::base64Decode(proof["signature_base64"].get<std::string>())));
}

void TestSessionProofs::hostCommitVerifiesAcrossTheWire()
{
    // Sends the signed commit inside a scan commit message and verifies what comes out at the
    // other end.
    const Json signedCommit = signHostCommit(commitMap(), *_host);
    const std::string frame =
        SessionMessage(SessionMessageKind::scanCommit, kSession, kTerm,
                       commitData(nullptr, nullptr, commitMap(), signedCommit, 9))
            .toJson();
    const Json received = SessionMessage::parse(frame)->data()["commit"];
    // Maps a device id to the set of certificate fingerprints accepted for it. A commit is looked
    // up under the device that it names as its committer.
    const TrustedCommitCertificates trusted{{kHost, {_host->fingerprint()}}};
    const auto verified = verifyHostCommitProof(received, kEvent, kSession, trusted);
    QVERIFY(verified);
    // Equal texts mean that key order and number forms came through the frame unchanged.
    QCOMPARE(json::dump(*verified), json::dump(signedCommit));
}

void TestSessionProofs::hostCommitYieldsTheSignedScan()
{
    const TrustedCommitCertificates trusted{{kHost, {_host->fingerprint()}}};
    // The fields beside the proof can be changed without breaking it, so the verifier must answer
    // with the signed values: 9 and "accepted", not the 99 and the status set here.
    Json commit = signHostCommit(commitMap(), *_host);
    commit["master_seq"] = 99;
    commit["status"] = "duplicateOfflineScan";
    auto verified = verifyHostCommitProof(commit, kEvent, kSession, trusted);
    QVERIFY(verified);
    QCOMPARE(json::dump((*verified)["master_seq"]), std::string("9"));
    QCOMPARE(json::dump((*verified)["status"]), std::string("\"accepted\""));

    // The proof alone carries the commit.
    const Json proofOnly{{"host_commit_proof", commit["host_commit_proof"]}};
    verified = verifyHostCommitProof(proofOnly, kEvent, kSession, trusted);
    QVERIFY(verified);
    // Compares with a second, separate signing, which works because signing the same text with the
    // same key gives the same signature.
    QCOMPARE(json::dump(*verified), json::dump(signHostCommit(commitMap(), *_host)));
}

void TestSessionProofs::hostCommitTrust()
{
    const Timestamp now = _clock->now();
    // This certificate ran from two years ago until one year ago. For commits the listed
    // fingerprint decides, unlike the key proof, where an expired certificate is refused.
    const auto lapsed = makeLanIdentity(now.addSeconds(-2 * 365LL * 86400), now.addSeconds(-365LL * 86400), testRsaKey(2));
    const Json commit = signHostCommit(commitMap(), lapsed);
    // A fingerprint of the device's set counts, after its certificate ended too.
    const auto verifiedUnder = [&](const TrustedCommitCertificates &trusted) {
        return verifyHostCommitProof(commit, kEvent, kSession, trusted).has_value();
    };
    QVERIFY(verifiedUnder({{kHost, {_host->fingerprint(), lapsed.fingerprint()}}}));
    QVERIFY(!verifiedUnder({{kHost, {_host->fingerprint()}}}));
    // The fingerprint is known but listed for another device than the one that the commit names,
    // and that does not count.
    QVERIFY(!verifiedUnder({{"peer-1", {lapsed.fingerprint()}}}));
    QVERIFY(!verifiedUnder({{kHost, {}}}));
    QVERIFY(!verifiedUnder({}));
}

// Each row spoils one field of an otherwise valid commit. The value is kept as JSON text so that
// forms such as 5, 5.0 and 5e0 stay distinct.
void TestSessionProofs::hostCommitDefects_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value"); // JSON; "<absent>" removes the key
    const auto row = [](const char *field, const char *value) {
        QTest::newRow((std::string(field) + " = " + value).c_str()) << field << value;
    };
    row("commit_sequence", "0");
    row("commit_sequence", "-5");
    // A sequence must be written as a whole number. 5.0 and 5e0 have the right value but are read
    // as fractions and refused.
    row("commit_sequence", "5.0");
    row("commit_sequence", "5e0");
    row("commit_sequence", "\"5\"");
    row("commit_sequence", "null");
    // This is 2^64 - 1, which does not fit a signed 64-bit number and must not wrap round to -1.
    row("commit_sequence", "18446744073709551615");
    row("commit_leader_term", "0");
    row("commit_leader_term", "2.5");
    row("commit_leader_term", "<absent>");
    row("commit_device_id", "\"\"");
    row("commit_device_id", "7");
    row("client_scan_id", "\"\"");
    row("client_scan_id", "<absent>");
    // A proof from the host speaks for host commits only, so a scan with another authority, or
    // with none, is refused even when correctly signed.
    row("authority", "\"provisional\"");
    row("authority", "\"serverReceipt\"");
    row("authority", "<absent>");
    // The event and session inside the signed scan must be the ones that the caller asks for; a
    // null session does not stand for any session.
    row("event_uuid", "\"ev-2\"");
    row("session_uuid", "\"sess-2\"");
    row("session_uuid", "null");
    // The host signs before the backend has answered. A scan that claims to be synced or brings
    // any server field is therefore refused.
    row("sync_status", "\"synced\"");
    row("server_status", "\"accepted\"");
    row("uploaded_at", "\"2026-03-14T18:05:00.000\"");
    row("server_receipt_json", "\"{}\"");
    row("server_receipt_uuid", "\"r-1\"");
}

void TestSessionProofs::hostCommitDefects()
{
    QFETCH(QString, field);
    QFETCH(QString, value);
    Json commit = commitMap();
    if (value == "<absent>")
        commit.erase(field.toStdString());
    else
        commit[field.toStdString()] = json::parse(value.toStdString());
    // Signed as it is: only the content is wrong.
    const Json signedCommit = signHostCommit(commit, *_host);
    const TrustedCommitCertificates trusted{{kHost, {_host->fingerprint()}}};
    QVERIFY(!verifyHostCommitProof(signedCommit, kEvent, kSession, trusted));
}

// Changes the proof after signing, or signs content in the wrong form. In each group one part is
// wrong and the others are made to fit, so that the refusal comes from the check that is meant.
void TestSessionProofs::hostCommitTamperedBytes()
{
    const TrustedCommitCertificates trusted{{kHost, {_host->fingerprint()}}};
    const Json good = signHostCommit(commitMap(), *_host);
    // The untouched commit has to pass first; otherwise the refusals below would prove nothing.
    QVERIFY(verifyHostCommitProof(good, kEvent, kSession, trusted));
    // Works on a copy of the good commit and hands over just its proof, so the changes do not add
    // up from case to case.
    const auto withProof = [&](const std::function<void(Json &)> &change) {
        Json commit = good;
        change(commit["host_commit_proof"]);
        return commit;
    };
    const std::string payload = good["host_commit_proof"]["payload_base64"];
    const std::string signature = good["host_commit_proof"]["signature_base64"];
    const int payloadSize = int(crypto::base64Decode(payload).size());

    // Every bit of the signature, and bits across the payload.
    for (int byte = 0; byte < 256; ++byte)
        QVERIFY2(!verifyHostCommitProof(withProof([&](Json &p) { p["signature_base64"] = flipOneBit(signature, byte); }),
                                        kEvent, kSession, trusted),
                 qPrintable(QString("signature byte %1").arg(byte)));
    // Every seventh byte is enough to reach all regions of the payload while keeping the number of
    // RSA checks low. flipOneBit changes the lowest bit of each of them.
    for (int byte = 0; byte < payloadSize; byte += 7)
        QVERIFY2(!verifyHostCommitProof(withProof([&](Json &p) { p["payload_base64"] = flipOneBit(payload, byte); }),
                                        kEvent, kSession, trusted),
                 qPrintable(QString("payload byte %1").arg(byte)));

    // A certificate trusted for the device but not the signer's key.
    const Timestamp now = _clock->now();
    const auto other = makeLanIdentity(now.addSeconds(-300), now.addSeconds(86400), testRsaKey(2));
    // Both fingerprints are listed for the host, so the certificate itself is accepted and the
    // signature must fail against the key in it.
    QVERIFY(!verifyHostCommitProof(withProof([&](Json &p) { p["certificate_pem"] = other.certificatePem(); }), kEvent,
                                   kSession, {{kHost, {_host->fingerprint(), other.fingerprint()}}}));
    // A 4096-bit signer, trusted.
    crypto::SelfSignedCertificateFields fields{"Korimbet Raruze big", QByteArray("\x05", 1), now.addSeconds(-300),
                                               now.addSeconds(86400)};
    const auto bigCertificate = crypto::createSelfSignedCertificate(*_bigKey, fields);
    const std::string signedText = decodedText(good["host_commit_proof"]["payload_base64"]);
    // The big key signs the right text and its fingerprint is listed for the host, which leaves
    // the key size as the reason for the refusal.
    QVERIFY(!verifyHostCommitProof(withProof([&](Json &p) {
                                       p["certificate_pem"] = bigCertificate.toPem();
                                       p["signature_base64"] =
                                           crypto::base64Encode(_bigKey->signSha256(bytesOf(signedText)));
                                   }),
                                   kEvent, kSession, {{kHost, {bigCertificate.fingerprint()}}}));

    // Malformed proofs.
    const std::vector<std::pair<const char *, std::function<void(Json &)>>> malformed{
        {"no signature", [](Json &p) { p.erase("signature_base64"); }},
        {"signature as number", [](Json &p) { p["signature_base64"] = 5; }},
        {"signature not base64", [](Json &p) { p["signature_base64"] = "%%%%"; }},
        {"payload not base64", [](Json &p) { p["payload_base64"] = "not base64!"; }},
        {"payload as list", [](Json &p) { p["payload_base64"] = Json::array(); }},
        {"payload not JSON", [](Json &p) { p["payload_base64"] = crypto::base64Encode(QByteArray("{scan")); }},
        {"payload a list", [](Json &p) { p["payload_base64"] = crypto::base64Encode(QByteArray("[1]")); }},
        {"payload of 65537 characters", [](Json &p) { p["payload_base64"] = std::string(65537, 'A'); }},
        {"certificate of 8193 characters",
         [&](Json &p) {
             // Fills up with newlines to exactly 8193 characters, one more than the longest
             // certificate that the handshake test sees accepted.
             const std::string pem = p["certificate_pem"];
             p["certificate_pem"] = pem + std::string(8193 - pem.size(), '\n');
         }},
        {"certificate unreadable", [](Json &p) { p["certificate_pem"] = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"; }},
        {"certificate as number", [](Json &p) { p["certificate_pem"] = 1; }},
        {"proof a list", [](Json &p) { p = Json::array({p}); }},
        {"proof null", [](Json &p) { p = nullptr; }},
    };
    // Malformed input must give an empty result. An exception that came out of the verifier would
    // end the test as a failure.
    for (const auto &[name, change] : malformed)
        QVERIFY2(!verifyHostCommitProof(withProof(change), kEvent, kSession, trusted), name);

    // Signed payloads with the wrong wrapping.
    const auto signedWrapping = [&](const Json &wrapper) {
        // Signs any wrapper correctly with the host's key, so that a refusal can only be about the
        // structure of the signed text.
        Json commit = good;
        const std::string text = json::dump(wrapper);
        commit["host_commit_proof"]["payload_base64"] = crypto::base64Encode(bytesOf(text));
        commit["host_commit_proof"]["signature_base64"] = _host->sign(text);
        return verifyHostCommitProof(commit, kEvent, kSession, trusted);
    };
    // Shows that the helper itself makes an acceptable proof. The four after it differ in the
    // type, in a missing part, or in a scan given as text and not as an object.
    QVERIFY(signedWrapping(Json{{"type", kHostCommitType}, {"scan", commitMap()}}));
    QVERIFY(!signedWrapping(Json{{"type", "korimbet_raruda_host_commit_v2"}, {"scan", commitMap()}}));
    QVERIFY(!signedWrapping(Json{{"scan", commitMap()}}));
    QVERIFY(!signedWrapping(Json{{"type", kHostCommitType}, {"scan", json::dump(commitMap())}}));
    QVERIFY(!signedWrapping(Json{{"type", kHostCommitType}}));

    // Anything that is not an object, and an object without a proof, gives no commit.
    for (const Json &notCommit : {Json::array(), Json("commit"), Json(nullptr), Json::object()})
        QVERIFY(!verifyHostCommitProof(notCommit, kEvent, kSession, trusted));
}

// The commits travel as JSON text, since a test column needs a type known to Qt and the key order
// has to be kept.
void TestSessionProofs::hostCommitWithItsCompactForm_data()
{
    QTest::addColumn<QByteArray>("commit");
    QTest::newRow("usual") << QByteArray::fromStdString(json::dump(commitMap()));
    Json oldProof = commitMap();
    oldProof["host_commit_proof"] = Json{{"payload_base64", "b2xk"}};
    QTest::newRow("an old proof") << QByteArray::fromStdString(json::dump(oldProof));
    Json unnumbered = commitMap();
    // A commit without master_seq must still have a compact form, and quotes and non-ASCII letters
    // must come back unchanged from it.
    unnumbered.erase("master_seq");
    unnumbered["note"] = "caf\u00e9 \"quoted\"";
    QTest::newRow("no master_seq, escapes") << QByteArray::fromStdString(json::dump(unnumbered));
}

// The compact form made beside the signature is the one the log would make
// of the signed commit, and brings it back exactly.
void TestSessionProofs::hostCommitWithItsCompactForm()
{
    QFETCH(QByteArray, commit);
    const Json given = json::parse(commit.toStdString());
    const auto made = signHostCommitWithCompact(given, *_host);
    // Making the compact form along the way must not alter what is signed; the payload equals that
    // of signHostCommit.
    QCOMPARE(json::dump(made.payload), json::dump(signHostCommit(given, *_host)));
    const auto expected = stored_commit::compact(made.payload);
    // Both forms are checked for a value before the lines below dereference them.
    QVERIFY(expected);
    QVERIFY(made.compact);
    QCOMPARE(made.compact->signedScan, expected->signedScan);
    QCOMPARE(made.compact->signature, expected->signature);
    QCOMPARE(made.compact->certificatePem, expected->certificatePem);
    QCOMPARE(made.compact->masterSeq, expected->masterSeq);
    // The signed scan, the signature and the certificate are enough to rebuild the commit, down to
    // its key order.
    QCOMPARE(json::dump(stored_commit::expand(made.compact->signedScan, made.compact->signature,
                                              made.compact->certificatePem)),
             json::dump(made.payload));

    // A text that signs another scan, or a scan that still holds a proof,
    // has no compact form.
    const std::string text = decodedText(made.payload["host_commit_proof"]["payload_base64"]);
    // The text was signed for the given commit, so a scan with another message does not fit it and
    // no compact form is made.
    Json other = given;
    other["message"] = "another";
    QVERIFY(!stored_commit::compactBeforeSigning(other, text, _host->certificatePem()));
    QVERIFY(!stored_commit::compactBeforeSigning(made.payload, text, _host->certificatePem()));
}

// One bit of a stored compact commit flipped, as a disk flips one, at every
// place of its text and signature: the stored form no longer vouches for
// itself, and what it expands to is no commit, or one whose proof fails, or
// (a bit of the digest) the commit itself. None reads as another commit.
void TestSessionProofs::aFlippedBitOfAStoredCommitIsCaught()
{
    const TrustedCommitCertificates trusted{{kHost, {_host->fingerprint()}}};
    const auto made = signHostCommitWithCompact(commitMap(), *_host);
    QVERIFY(made.compact);
    // The same key and fingerprint are given to vouchedForm and to vouches, as the stored form is
    // checked together with them.
    const stored_commit::Key key{kSession, kHost, 1, 1, "c-1"};
    const std::string fingerprint = _host->fingerprint();
    const QByteArray text = stored_commit::vouchedForm(made.compact->signedScan, made.compact->signature, fingerprint, key);
    // The undamaged form must vouch for itself, or the loop's refusals would say nothing.
    QVERIFY(stored_commit::vouches(text, made.compact->signature, fingerprint, key));
    const std::string original = json::dump(made.payload);
    // Counts how each flip ended. They are only reported at the end; the assertions inside the
    // loop decide the test.
    int unreadable = 0;
    int refused = 0;
    int same = 0;
    for (const bool inSignature : {false, true}) {
        const qsizetype bits = 8 * (inSignature ? made.compact->signature.size() : text.size());
        for (qsizetype bit = 0; bit < bits; ++bit) {
            QByteArray flippedText = text;
            QByteArray flippedSignature = made.compact->signature;
            // Both parts are copied afresh for each flip, and the reference picks the one to
            // damage, so exactly one bit differs from the original.
            QByteArray &target = inSignature ? flippedSignature : flippedText;
            // The byte is bit / 8 and the place in it bit % 8: bit 13 is place 5 of byte 1.
            target[bit / 8] = char(target[bit / 8] ^ (1 << (bit % 8)));
            const QString where = QString("%1 bit %2").arg(inSignature ? "signature" : "text").arg(bit);
            QVERIFY2(!stored_commit::vouches(flippedText, flippedSignature, fingerprint, key), qPrintable(where));
            Json expanded;
            // Damaged text may no longer be readable at all. An exception from expand is one of
            // the permitted outcomes, so it is counted and the loop goes on.
            try {
                expanded = stored_commit::expand(flippedText, flippedSignature, made.compact->certificatePem);
            } catch (const std::exception &) {
                ++unreadable;
                continue;
            }
            // Some flips do not touch what expand uses for the commit, and the result is then the
            // original itself, which needs no refusal.
            if (json::dump(expanded) == original) {
                ++same;
                continue;
            }
            // The flip gave a readable but different commit, so its proof must fail. This is the
            // case in which damage could otherwise pass as another scan.
            QVERIFY2(!verifyHostCommitProof(expanded, kEvent, kSession, trusted), qPrintable(where));
            ++refused;
        }
    }
    qInfo("%d flips: %d unreadable, %d another commit whose proof fails, %d the same commit", unreadable + refused + same,
          unreadable, refused, same);
}

// ---- Relayed results ----------------------------------------------------------

void TestSessionProofs::relayedOutcomes()
{
    const std::string key = _relay->publicKeyBase64();
    Json first = _relay->proof("server_outcome", kEvent, Json{{"client_scan_id", "c-1"}, {"status", "accepted"}}, kSession);
    Json third = _relay->proof("server_outcome", kEvent, Json{{"client_scan_id", "c-3"}, {"status", "observed"}}, kSession);
    // One item for each reason to drop it: no proof, signed for another session, not an object,
    // signed by another relay, signed under another type. The two good ones stand between them, so
    // a bad item must not end the run.
    const Json items = Json::array({
        Json{{"client_scan_id", "c-0"}, {"status", "accepted"}},                                   // no proof
        Json{{"relay_proof", first}, {"unsigned_note", "dropped"}},                               // kept
        Json{{"relay_proof", _relay->proof("server_outcome", kEvent, Json{{"client_scan_id", "c-2"}}, "sess-2")}},
        "not a map",
        Json{{"relay_proof", _otherRelay->proof("server_outcome", kEvent, Json{{"client_scan_id", "c-4"}}, kSession)}},
        Json{{"relay_proof", _relay->proof("manifest", kEvent, Json{{"client_scan_id", "c-5"}}, kSession)}},
        Json{{"relay_proof", third}},                                                              // kept
    });
    const auto kept = await(verifyRelayedOutcomes(kEvent, items, kSession, key));
    QCOMPARE(kept.size(), size_t(2));
    // A kept item is the signed data with the proof added as its last key. Fields that stood
    // beside the proof, such as unsigned_note, are gone.
    QCOMPARE(json::dump(kept[0]), R"({"client_scan_id":"c-1","status":"accepted","relay_proof":)" + json::dump(first) + "}");
    QCOMPARE(json::dump(kept[1]), R"({"client_scan_id":"c-3","status":"observed","relay_proof":)" + json::dump(third) + "}");

    // Without a relay key, for another event, or with an object where the list should be, the
    // answer is an empty list and not an error.
    QVERIFY(await(verifyRelayedOutcomes(kEvent, items, kSession, std::nullopt)).empty());
    QVERIFY(await(verifyRelayedOutcomes("ev-2", items, kSession, key)).empty());
    QVERIFY(await(verifyRelayedOutcomes(kEvent, Json{{"relay_proof", first}}, kSession, key)).empty());
}

void TestSessionProofs::captureOperationResults_data()
{
    QTest::addColumn<QString>("operation"); // JSON or "<none>"
    QTest::addColumn<QString>("data");      // the signed data
    QTest::addColumn<QString>("signing");   // how the proof is made
    QTest::addColumn<bool>("accepted");
    const auto row = [](const char *name, const std::optional<Json> &operation, const Json &data, const char *signing,
                        bool accepted) {
        QTest::newRow(name) << (operation ? QString::fromStdString(json::dump(*operation)) : QString("<none>"))
                            << QString::fromStdString(json::dump(data)) << signing << accepted;
    };
    const Json confirm{{"operation_uuid", "op-1"}, {"type", "confirm_existing_guest"}, {"original_client_scan_id", "c-1"}};
    const Json confirmData{{"operation_uuid", "op-1"}, {"original_client_scan_id", "c-1"}, {"guest_uuid", "g-1"}};
    // Sets a key, or removes it when given a discarded value. Null could not be the mark for
    // removal, since it is an ordinary JSON value.
    const auto changed = [](Json value, const char *key, Json to) {
        if (to.is_discarded())
            value.erase(key);
        else
            value[key] = std::move(to);
        return value;
    };
    const Json absent = Json(Json::value_t::discarded);

    // Without a known operation there is nothing to compare with, but the signed data must still
    // name an operation by a non-empty text.
    row("without operation", std::nullopt, confirmData, "good", true);
    row("matching operation", confirm, confirmData, "good", true);
    row("preview", previewOperation(), previewResultData(), "good", true);
    // 4.0 counts as revision 4 here, unlike the commit sequence, where a fraction form is refused.
    row("policy revision as fraction", previewOperation(), changed(previewResultData(), "policy_revision", 4.0), "good", true);

    row("no operation id", std::nullopt, changed(confirmData, "operation_uuid", absent), "good", false);
    row("empty operation id", std::nullopt, changed(confirmData, "operation_uuid", ""), "good", false);
    row("operation id as number", std::nullopt, changed(confirmData, "operation_uuid", 1), "good", false);
    // When the operation is known, the answer must repeat its id and the original scan; a missing
    // scan id is no better than a wrong one.
    row("another operation", confirm, changed(confirmData, "operation_uuid", "op-2"), "good", false);
    row("another original scan", confirm, changed(confirmData, "original_client_scan_id", "c-2"), "good", false);
    row("original scan missing", confirm, changed(confirmData, "original_client_scan_id", absent), "good", false);
    row("operation not a map", Json::array({confirm}), confirmData, "good", false);
    row("signed as server outcome", std::nullopt, confirmData, "server_outcome type", false);
    row("signed for another session", std::nullopt, confirmData, "another session", false);
    row("signed by another key", std::nullopt, confirmData, "another key", false);
    row("no relay proof", std::nullopt, confirmData, "no proof", false);
    row("result not a map", std::nullopt, confirmData, "result a list", false);

    // A preview is held to more: type, ticket, envelope hash and policy revision must all fit the
    // request.
    row("preview answered as confirmation", previewOperation(), changed(previewResultData(), "type", "confirm_existing_guest"),
        "good", false);
    row("preview for another ticket", previewOperation(), changed(previewResultData(), "issued_ticket_uuid", "it-2"),
        "good", false);
    row("preview of another envelope", previewOperation(),
        changed(previewResultData(), "capture_envelope_hash", std::string(64, '0')), "good", false);
    row("preview under another policy revision", previewOperation(), changed(previewResultData(), "policy_revision", 3),
        "good", false);
    row("preview without policy revision", previewOperation(), changed(previewResultData(), "policy_revision", absent),
        "good", false);
    // The request itself is damaged here. If its envelope or policy cannot be read there is
    // nothing to check the answer against, so it is refused.
    row("preview with unreadable envelope", changed(previewOperation(), "capture_envelope", Json{{"kid", "x"}}),
        previewResultData(), "good", false);
    row("preview with unreadable policy", changed(previewOperation(), "capture_policy", "required"),
        previewResultData(), "good", false);
}

void TestSessionProofs::captureOperationResults()
{
    QFETCH(QString, operation);
    QFETCH(QString, data);
    QFETCH(QString, signing);
    QFETCH(bool, accepted);
    const Json signedData = json::parse(data.toStdString());
    // Stays null for the "no proof" rows, in which case the result below gets no relay_proof key
    // at all.
    Json proof;
    if (signing == "good" || signing == "result a list")
        proof = _relay->proof("capture_operation_result", kEvent, signedData, kSession);
    else if (signing == "server_outcome type")
        proof = _relay->proof("server_outcome", kEvent, signedData, kSession);
    else if (signing == "another session")
        proof = _relay->proof("capture_operation_result", kEvent, signedData, "sess-2");
    else if (signing == "another key")
        proof = _otherRelay->proof("capture_operation_result", kEvent, signedData, kSession);
    // An unsigned value beside the proof. It must not appear in the answer, which the comparison
    // of the whole text below would show.
    Json result = Json{{"operation_uuid", "unsigned"}};
    if (!proof.is_null())
        result["relay_proof"] = proof;
    if (signing == "result a list")
        result = Json::array({result});
    std::optional<Json> op;
    if (operation != "<none>")
        op = json::parse(operation.toStdString());

    const auto checked =
        await(verifyCaptureOperationResult(kEvent, op, result, kSession, _relay->publicKeyBase64()));
    QCOMPARE(bool(checked), accepted);
    if (checked) {
        // The accepted answer consists of the signed data followed by its proof.
        Json expected = signedData;
        expected["relay_proof"] = proof;
        QCOMPARE(json::dump(*checked), json::dump(expected));
    }
}

// Rows change the type or data that the relay signs, while the variant column names a change to
// the scan, the signer or the message that captureFinals() makes.
void TestSessionProofs::captureFinals_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("variant");
    QTest::addColumn<bool>("accepted");
    const auto changed = [](Json value, const char *key, Json to) {
        if (to.is_discarded())
            value.erase(key);
        else
            value[key] = std::move(to);
        return value;
    };
    const Json absent = Json(Json::value_t::discarded);
    const auto row = [](const char *name, const char *type, const Json &data, const char *variant, bool accepted) {
        QTest::newRow(name) << type << QString::fromStdString(json::dump(data)) << variant << accepted;
    };
    const char *outcome = "server_outcome";
    const char *operation = "capture_operation_result";

    row("server outcome", outcome, outcomeData(), "", true);
    row("operation result", operation, operationResultData(), "", true);
    row("refresh result", operation, changed(operationResultData(), "type", "refresh_capture_match"), "", true);
    // A status other than accepted can be final as well, provided that the disposition agrees with
    // it.
    row("rejected outcome", outcome, changed(changed(outcomeData(), "status", "invalid_ticket"), "disposition", "rejected"),
        "", true);
    // An observation is final when the guest was already checked in. The same disposition with
    // status "observed" is refused further down.
    row("observation already checked in", operation,
        changed(changed(operationResultData(), "status", "already_checked_in"), "disposition", "observation"), "", true);
    // If an original ticket is given, it is the one compared with the scan's "it-1"; the issued
    // ticket may then be another, here "it-9".
    row("outcome with original ticket", outcome,
        changed(changed(outcomeData(), "issued_ticket_uuid", "it-9"), "original_issued_ticket_uuid", "it-1"), "", true);
    // For a scan that has no policy, revision 0 is the matching value.
    row("scan without policy", outcome, changed(outcomeData(), "policy_revision", 0), "scan without policy", true);
    // With contract version 1 the check-in time must equal the admission time of the scan, down to
    // the microsecond.
    row("admission time matching", outcome,
        changed(changed(outcomeData(), "admission_time_contract_version", 1), "check_in_at", "2026-03-14T17:01:02.345678Z"),
        "contract 1", true);

    // A scan that still waits for the guest's confirmation is not final, whoever signed it.
    row("pending capture", outcome,
        changed(changed(outcomeData(), "status", "awaiting_guest_confirmation"), "disposition", "pending_capture"), "",
        false);
    row("preview result", operation, changed(operationResultData(), "type", "preview_capture"), "", false);
    row("operation result without type", operation, changed(operationResultData(), "type", absent), "", false);
    row("observation of an operation not checked in", operation,
        changed(changed(operationResultData(), "status", "observed"), "disposition", "observation"), "", false);
    // A final must be durable and not retryable, both given as real booleans: the text "true" does
    // not count, and an absent retryable is not taken for false.
    row("not durable", outcome, changed(outcomeData(), "durable", false), "", false);
    row("durable as text", outcome, changed(outcomeData(), "durable", "true"), "", false);
    row("retryable", outcome, changed(outcomeData(), "retryable", true), "", false);
    row("retryable absent", outcome, changed(outcomeData(), "retryable", absent), "", false);
    row("another envelope hash", outcome, changed(outcomeData(), "capture_envelope_hash", std::string(64, 'f')), "", false);
    row("another policy revision", outcome, changed(outcomeData(), "policy_revision", 5), "", false);
    row("policy revision absent", outcome, changed(outcomeData(), "policy_revision", absent), "", false);
    row("another scan", outcome, changed(outcomeData(), "client_scan_id", "c-2"), "", false);
    row("operation for another scan", operation, changed(operationResultData(), "original_client_scan_id", "c-2"), "",
        false);
    row("another ticket", outcome, changed(outcomeData(), "issued_ticket_uuid", "it-2"), "", false);
    row("another original ticket", operation, changed(operationResultData(), "original_issued_ticket_uuid", "it-2"), "",
        false);
    row("unknown disposition", outcome, changed(outcomeData(), "disposition", "admitted"), "", false);
    // Both words are known, but they contradict each other, so checking each one by itself would
    // not be enough.
    row("accepted but rejected", outcome, changed(outcomeData(), "disposition", "rejected"), "", false);
    row("unknown status", outcome, changed(outcomeData(), "status", "processing"), "", false);
    row("admission time differs", outcome,
        changed(changed(outcomeData(), "admission_time_contract_version", 1), "check_in_at", "2026-03-14T17:01:03.000Z"),
        "contract 1", false);
    // The signature is good, yet a proof of another type must not pass as a result even when its
    // data would fit.
    row("manifest type", "manifest", outcomeData(), "", false);
    row("signed for another session", outcome, outcomeData(), "another session", false);
    row("signed by another key", outcome, outcomeData(), "another key", false);
    // From here the signed data is right and the variant spoils the scan or the message around the
    // proof.
    row("envelope of the scan differs", outcome, outcomeData(), "scan envelope hash differs", false);
    row("scan without session", outcome, outcomeData(), "scan without session", false);
    row("scan without envelope hash", outcome, outcomeData(), "scan without envelope hash", false);
    row("unreadable envelope", outcome, outcomeData(), "unreadable envelope", false);
    row("final without result", outcome, outcomeData(), "final without result", false);
    row("result without proof", outcome, outcomeData(), "result without proof", false);
    row("payload not base64", outcome, outcomeData(), "payload not base64", false);
    row("final a list", outcome, outcomeData(), "final a list", false);
}

void TestSessionProofs::captureFinals()
{
    QFETCH(QString, type);
    QFETCH(QString, data);
    QFETCH(QString, variant);
    QFETCH(bool, accepted);
    const Json signedData = json::parse(data.toStdString());
    const std::string v = variant.toStdString();
    const RelayTestSigner &signer = v == "another key" ? *_otherRelay : *_relay;
    // The proof is good unless the variant asks for another signer or session; the type comes from
    // the row.
    const Json proof = signer.proof(type.toStdString(), kEvent, signedData, v == "another session" ? "sess-2" : kSession);

    // The envelope arrives with its keys in another order; the answer normalises it.
    Json envelope = Json::object();
    // Writes the keys in reverse. An accepted final must come back with them in envelopeJson()
    // order, as the last comparison checks.
    const Json ordered = envelopeJson();
    for (auto it = ordered.rbegin(); it != ordered.rend(); ++it)
        envelope[it.key()] = it.value();
    Json final{{"capture_envelope", envelope}, {"result", Json{{"unsigned", 1}, {"relay_proof", proof}}}};

    // Starts from a scan that fits the results. Changes to f affect the scan on the host's side,
    // changes to final the message that arrived.
    auto f = capturedScan().fields();
    if (v == "scan without policy")
        f.capturePolicy.reset();
    else if (v == "contract 1") {
        f.admissionTimeContractVersion = 1;
        f.admissionCheckInAt = f.capturedAt;
    } else if (v == "scan envelope hash differs")
        f.captureEnvelopeHash = std::string(64, 'e');
    else if (v == "scan without session")
        f.sessionUuid.reset();
    else if (v == "scan without envelope hash")
        f.captureEnvelopeHash.reset();
    else if (v == "unreadable envelope")
        final["capture_envelope"]["nonce"] = "short";
    else if (v == "final without result")
        final.erase("result");
    else if (v == "result without proof")
        final["result"].erase("relay_proof");
    else if (v == "payload not base64")
        final["result"]["relay_proof"]["payload_base64"] = "***";
    else if (v == "final a list")
        final = Json::array({final});

    const auto checked = await(verifyCaptureFinal(final, ScanResultCardModel(f), _relay->publicKeyBase64()));
    QCOMPARE(bool(checked), accepted);
    if (checked) {
        Json result = signedData;
        result["relay_proof"] = proof;
        // Only the normalised envelope and the signed result with its proof come back; the
        // "unsigned" field of the arrived result is dropped.
        const Json expected{{"capture_envelope", envelopeJson()}, {"result", result}};
        QCOMPARE(json::dump(*checked), json::dump(expected));
    }
}

// ---- Relayed manifest pages ---------------------------------------------------


std::optional<OfflineManifest> TestSessionProofs::merge(const std::vector<Page> &pages)
{
    // The same key goes into the pages, the current manifest and the signatures, so a refusal here
    // is about the pages' content.
    const std::string key = _relay->publicKeyBase64();
    Json proofs = Json::array();
    for (const auto &page : pages)
        proofs.push_back(_relay->proof("manifest", kEvent, page.data(key)));
    return await(mergeRelayedManifestPages(currentManifest(key), proofs));
}

void TestSessionProofs::mergedDeltaPages()
{
    // One page: B removed by hash, A renamed in place, D added; the header
    // comes from the page where it has the key.
    Page page;
    page.tickets = {ticketWire(pageTicket("hA", "Ada Obi", "i-a")), ticketWire(pageTicket("hD", "Dayo"))};
    // A hash that the manifest does not hold is passed over and does not make the page fail.
    page.removedHashes = Json::array({"hB", "h-unknown"});
    page.extra = Json{{"manifest_hash", "mh-6"}, {"server_checked_in_count", 40}};
    auto merged = merge({page});
    QVERIFY(merged);
    // A keeps its place under the new name, B is gone and D is appended at the end.
    QCOMPARE(holdersOf(*merged), std::string("hA:Ada Obi,hC:Chi,hD:Dayo"));
    QCOMPARE(merged->manifestHash(), std::string("mh-6"));
    QCOMPARE(merged->cursor(), std::optional<std::string>("c-6"));
    QCOMPARE(merged->revision(), std::optional<int64_t>(6));
    QCOMPARE(merged->serverCheckedInCount(), std::optional<int64_t>(40));
    // The page brought no event name or stale time, so both are kept from the current manifest.
    QCOMPARE(merged->eventName(), std::string("Gala"));
    QCOMPARE(merged->staleAfter(), std::chrono::minutes(240));

    // Two chained pages; an issued id alone removes its ticket, and a ticket
    // reissued under a new hash replaces the old one.
    Page first;
    // Each page but the last must announce more, and the next one must start at the cursor where
    // this one ended: c-5 to c-6, then c-6 to c-7.
    first.hasMore = true;
    first.removedIssued = Json::array({"i-b"});
    Page second;
    second.revision = 7;
    second.baseCursor = "c-6";
    second.cursor = "c-7";
    // The issued id "i-a" links this to the ticket with hash hA. The old entry goes and the new
    // one is appended, hence hC before hA2 in the result.
    second.tickets = {ticketWire(pageTicket("hA2", "Ada", "i-a"))};
    merged = merge({first, second});
    QVERIFY(merged);
    QCOMPARE(holdersOf(*merged), std::string("hC:Chi,hA2:Ada"));
    QCOMPARE(merged->cursor(), std::optional<std::string>("c-7"));
    QCOMPARE(merged->revision(), std::optional<int64_t>(7));
    QCOMPARE(merged->manifestHash(), std::string("mh-5"));

    // A page at the current revision continues it.
    Page same;
    // The fraction is cut off, so 5.9 counts as 5, which equals the current revision and is
    // allowed.
    same.revision = 5.9;
    QVERIFY(merge({same}));
}

// A snapshot replaces the list instead of changing it: A, B and C are not carried over.
void TestSessionProofs::mergedSnapshotPages()
{
    Page first;
    first.mode = "snapshot";
    first.revision = 7;
    // A snapshot's first page has no base cursor, because it does not build on the current state.
    // The second page continues from the first one's cursor as usual.
    first.baseCursor = nullptr;
    first.cursor = "s-1";
    first.hasMore = true;
    first.tickets = {ticketWire(pageTicket("hX", "Xena"))};
    Page second = first;
    second.baseCursor = "s-1";
    second.cursor = "s-2";
    second.hasMore = false;
    // hX comes a second time. The later ticket replaces the earlier one in its place, so it still
    // stands before hY.
    second.tickets = {ticketWire(pageTicket("hY", "Yaw")), ticketWire(pageTicket("hX", "Xena Ade"))};
    const auto merged = merge({first, second});
    QVERIFY(merged);
    QCOMPARE(holdersOf(*merged), std::string("hX:Xena Ade,hY:Yaw"));
    QCOMPARE(merged->cursor(), std::optional<std::string>("s-2"));

    // All pages of a snapshot must describe one revision, whereas the revision of a delta may rise
    // from page to page.
    second.revision = 8;
    QVERIFY(!merge({first, second}));
}

void TestSessionProofs::mergeRefusals_data()
{
    QTest::addColumn<QString>("defect");
    // The names select the defect in mergeRefusals(); one that matches no branch there would leave
    // a good run, which merges and so fails the row.
    for (const char *defect :
         {"no pages", "101 pages", "proofs not a list", "first mode full", "modes differ", "base cursor not the running one",
          "base cursor absent on a delta", "base cursor as number", "last page has more", "earlier page without more",
          "cursor absent", "cursor as number", "cursor unchanged while more follows", "ticket of another event",
          "ticket not an object", "ticket without holder", "revision below current", "revision going back",
          "revision as text", "tickets absent", "removed hashes as text", "other relay key named", "signed for another event",
          "signed by another key", "signed as server outcome", "no relay key on the host"})
        QTest::newRow(defect) << defect;
}

void TestSessionProofs::mergeRefusals()
{
    QFETCH(QString, defect);
    const std::string d = defect.toStdString();
    const std::string key = _relay->publicKeyBase64();
    // The sound starting point is two chained delta pages, c-5 to c-6 at revision 6 and c-6 to c-7
    // at revision 7. Each defect then changes one property of it.
    Page first;
    first.hasMore = true;
    first.tickets = {ticketWire(pageTicket("hD", "Dayo"))};
    Page second;
    second.revision = 7;
    second.baseCursor = "c-6";
    second.cursor = "c-7";
    std::vector<Page> pages{first, second};

    if (d == "no pages")
        pages.clear();
    else if (d == "101 pages") {
        pages.clear();
        // A chain that is correct in itself: page 0 leads from c-5 to p-0 and page i from p-(i-1)
        // to p-i, with the last one ending the run. Only the number of pages is too high.
        for (int i = 0; i < 101; ++i) {
            Page p;
            p.baseCursor = i == 0 ? Json("c-5") : Json("p-" + std::to_string(i - 1));
            p.cursor = "p-" + std::to_string(i);
            p.hasMore = i < 100;
            pages.push_back(p);
        }
    } else if (d == "first mode full")
        pages[0].mode = pages[1].mode = "full";
    else if (d == "modes differ")
        pages[1].mode = "snapshot";
    else if (d == "base cursor not the running one")
        pages[1].baseCursor = "c-5";
    else if (d == "base cursor absent on a delta")
        pages[0].baseCursor = nullptr;
    else if (d == "base cursor as number")
        pages[1].baseCursor = 6;
    else if (d == "last page has more")
        pages[1].hasMore = true;
    else if (d == "earlier page without more")
        pages[0].hasMore = false;
    else if (d == "cursor absent")
        pages[1].cursor = nullptr;
    else if (d == "cursor as number")
        pages[1].cursor = 7;
    else if (d == "cursor unchanged while more follows") {
        // The first page ends where it began, and the second page's base is set to match. The
        // chain is unbroken, so the refusal is about the lack of progress.
        pages[0].cursor = "c-5";
        pages[1].baseCursor = "c-5";
    } else if (d == "ticket of another event")
        pages[1].tickets = {ticketWire(pageTicket("hE", "Ebi", std::nullopt, "ev-2"))};
    else if (d == "ticket not an object")
        pages[1].tickets = {Json("hE")};
    else if (d == "ticket without holder") {
        Json ticket = ticketWire(pageTicket("hE", "Ebi"));
        ticket.erase("ticket_holder_name");
        pages[1].tickets = {ticket};
    } else if (d == "revision below current")
        pages[0].revision = 4;
    else if (d == "revision going back")
        pages[1].revision = 5;
    else if (d == "revision as text")
        pages[1].revision = "7";
    else if (d == "removed hashes as text")
        pages[1].removedHashes = "hA";

    // Pages are signed after the defect is in, so their signatures hold and the merge has to
    // notice the defect itself.
    Json proofs = Json::array();
    for (size_t i = 0; i < pages.size(); ++i) {
        Json data = pages[i].data(key);
        if (d == "tickets absent" && i == 1)
            data.erase("tickets");
        if (d == "other relay key named" && i == 1)
            data["trusted_relay_public_key"] = _otherRelay->publicKeyBase64();
        // Only the last proof is spoiled. The pages before it are good, and still nothing may be
        // merged.
        const bool last = i + 1 == pages.size();
        if (last && d == "signed for another event")
            proofs.push_back(_relay->proof("manifest", "ev-2", data));
        else if (last && d == "signed by another key")
            proofs.push_back(_otherRelay->proof("manifest", kEvent, data));
        else if (last && d == "signed as server outcome")
            proofs.push_back(_relay->proof("server_outcome", kEvent, data));
        else
            proofs.push_back(_relay->proof("manifest", kEvent, data));
    }
    if (d == "proofs not a list")
        proofs = proofs[0];
    auto current = currentManifest(key);
    if (d == "no relay key on the host") {
        // The manifest is rebuilt from a changed copy of its fields, without the relay key; the
        // pages are still signed correctly.
        auto f = current.fields();
        f.trustedRelayPublicKey.reset();
        current = OfflineManifest(f);
    }
    // The merge gives no manifest at all, so a refused run leaves no partly merged state behind in
    // its result.
    QVERIFY(!await(mergeRelayedManifestPages(current, proofs)));

    // The same run without the defect merges.
    if (d == "101 pages") {
        // Without its last page the run has 100 pages, the most that is accepted. The page that is
        // now last must stop announcing more, or the run would be refused for that.
        pages.pop_back();
        pages.back().hasMore = false;
        QVERIFY(merge(pages));
    }
}

// As the tests need no window, this starts them with a core application. The moc include below
// supplies the code for the Q_OBJECT class declared in this .cpp file.
QTEST_GUILESS_MAIN(TestSessionProofs)
#include "tst_session_proofs.moc"
