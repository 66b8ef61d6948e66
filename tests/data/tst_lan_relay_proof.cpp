/*
 * Checks which relay proofs verifyRelayProof accepts, by signing payloads with a test key and then
 * spoiling one thing at a time. A proof is a JSON object that carries the payload bytes and their
 * signature, both as base64; verification gives back the payload's data or an empty optional. The
 * cases build a payload, have the shared signer sign it and pass it through the verify helper,
 * which fixes the expected event. Damage done before signing tests the content rules; damage done
 * afterwards tests the key, signature and encoding rules. The signer must exist before a case
 * runs.
 */
#include "core/crypto.h"
#include "data/lan_relay_proof.h"
#include "support/await.h"
#include "support/relay_signer.h"

#include <QTest>

using namespace kr;
using kr::test::await;
using kr::test::RelayTestSigner;

namespace {

const std::string kEvent = "0b6f1c9e-event";
const std::string kSession = "5d2a77e0-session";

// Mixes text, a bool, a fraction and an unsorted list, so comparing dumps shows a value that was
// retyped or reordered on the way.
Json sampleData()
{
    return Json::parse(R"({"client_scan_id":"scan-1","status":"accepted","durable":true,"weight":1.5,"ids":[3,1]})");
}

QByteArray compact(const Json &value)
{
    return QByteArray::fromStdString(json::dump(value));
}

Json payloadObject(const std::string &type, const std::string &event, const std::optional<std::string> &session,
                   const Json &data)
{
    Json payload = Json::object();
    payload["type"] = type;
    payload["event_uuid"] = event;
    if (session)
        payload["session_uuid"] = *session;
    payload["data"] = data;
    return payload;
}

// A payload of exactly `size` bytes whose data holds one long text.
QByteArray payloadOfSize(qsizetype size)
{
    const QByteArray head = R"({"type":"manifest","event_uuid":")" + QByteArray::fromStdString(kEvent) +
                            R"(","data":{"pad":")";
    const QByteArray tail = R"("}})";
    // The fixed text around the pad is 67 bytes (64 before, 3 after), so a size of 100 gives 33
    // letters. Sizes below 67 can't be met, as head and tail are always there.
    return head + QByteArray(size - head.size() - tail.size(), 'p') + tail;
}

} // namespace

class TestLanRelayProof : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void validProofGivesData();
    void defects_data();
    void defects();
    void sessionOnlyCheckedWhenAsked_data();
    void sessionOnlyCheckedWhenAsked();
    void everyChangedPayloadByteIsRefused();
    void sizeLimit();

private:
    // The defaults match a server_outcome payload signed for kSession; pass std::nullopt as
    // session to ask for none. An empty result means the proof was refused.
    std::optional<Json> verify(Json proof, std::optional<std::string> key, std::string type = "server_outcome",
                               std::optional<std::string> session = kSession)
    {
        return await(verifyRelayProof(kEvent, std::move(proof), std::move(key), std::move(type), std::move(session)));
    }

    // Filled by initTestCase, which Qt Test runs before the other slots; the cases dereference it
    // unchecked.
    std::optional<RelayTestSigner> _signer;
};

void TestLanRelayProof::initTestCase()
{
    _signer.emplace();
}

void TestLanRelayProof::validProofGivesData()
{
    const Json proof = _signer->proof("server_outcome", kEvent, sampleData(), kSession);
    const auto data = verify(proof, _signer->publicKeyBase64());
    QVERIFY(data);
    QCOMPARE(json::dump(*data), json::dump(sampleData()));

    for (const char *type : {"manifest", "capture_operation_result", "capture_policy"}) {
        const auto other = verify(_signer->proof(type, kEvent, Json{{"mode", "optional"}}), _signer->publicKeyBase64(),
                                  type, std::nullopt);
        // The test on other comes first, so that a refusal is reported with the type's name and
        // isn't dereferenced.
        QVERIFY2(other && (*other)["mode"] == "optional", type);
    }
}

void TestLanRelayProof::defects_data()
{
    QTest::addColumn<QString>("defect");
    // Each name must match a branch in defects(). A misspelt one would leave the proof intact, and
    // its row would fail because verify returns data.
    const char *defects[] = {
        "key of 31 bytes",        "key of 33 bytes",          "key not base64",        "no key",
        "empty key",              "other station's key",      "signature of 63 bytes", "signature of 65 bytes",
        "signature bit flipped",  "signature as number",      "payload as number",     "no signature",
        "payload not base64",     "proof is a list",          "proof is null",         "another type",
        "another event",          "another session",          "no session",            "session as number",
        "type as number",         "data is a list",           "data is text",          "no data",
        "payload not JSON",       "payload is a list",        "payload not UTF-8",     "payload with blank base64",
    };
    for (const char *defect : defects)
        QTest::newRow(defect) << QString::fromLatin1(defect);
}

void TestLanRelayProof::defects()
{
    QFETCH(QString, defect);
    const std::string d = defect.toStdString();
    std::optional<std::string> key = _signer->publicKeyBase64();
    Json payload = payloadObject("server_outcome", kEvent, kSession, sampleData());
    // Set for payloads that can't be made by editing the object: plain text, a list around it, or
    // bytes broken after dumping. It is then signed as it stands, in place of payload.
    std::optional<QByteArray> rawPayload;

    if (d == "another type")
        payload["type"] = "manifest";
    else if (d == "another event")
        payload["event_uuid"] = "other-event";
    else if (d == "another session")
        payload["session_uuid"] = "other-session";
    else if (d == "no session")
        payload.erase("session_uuid");
    else if (d == "session as number")
        payload["session_uuid"] = 5;
    else if (d == "type as number")
        payload["type"] = 1;
    else if (d == "data is a list")
        payload["data"] = Json::array({sampleData()});
    else if (d == "data is text")
        payload["data"] = "accepted";
    else if (d == "no data")
        payload.erase("data");
    else if (d == "payload not JSON")
        rawPayload = QByteArray("type=server_outcome");
    else if (d == "payload is a list")
        rawPayload = compact(Json::array({payload}));
    else if (d == "payload not UTF-8")
        rawPayload = compact(payload).replace("accepted", "acc\xff\xfeted");

    Json proof = rawPayload ? _signer->proofOfBytes(*rawPayload) : _signer->proofOfBytes(compact(payload));
    // Decoded up front so that the branches below can cut, lengthen or flip the raw bytes and
    // encode them again as valid base64.
    const QByteArray signature = crypto::base64Decode(proof["signature_base64"].get<std::string>());

    // Key and signature are 32 and 64 bytes long; the cases one byte to either side check that
    // neither a short value nor a trailing extra byte is tolerated.
    if (d == "key of 31 bytes")
        key = crypto::base64Encode(_signer->publicKey().left(31));
    else if (d == "key of 33 bytes")
        key = crypto::base64Encode(_signer->publicKey() + 'k');
    else if (d == "key not base64")
        key = "not*base64";
    else if (d == "no key")
        key.reset();
    else if (d == "empty key")
        key = "";
    else if (d == "other station's key")
        key = RelayTestSigner().publicKeyBase64();
    else if (d == "signature of 63 bytes")
        proof["signature_base64"] = crypto::base64Encode(signature.left(63));
    else if (d == "signature of 65 bytes")
        proof["signature_base64"] = crypto::base64Encode(signature + 's');
    else if (d == "signature bit flipped") {
        QByteArray flipped = signature;
        // Flips one bit and keeps the length at 64, so a length check can't be what refuses it.
        flipped[10] = char(flipped[10] ^ 0x04);
        proof["signature_base64"] = crypto::base64Encode(flipped);
    } else if (d == "signature as number")
        proof["signature_base64"] = 64;
    else if (d == "payload as number")
        proof["payload_base64"] = 12;
    else if (d == "no signature")
        proof.erase("signature_base64");
    else if (d == "payload not base64")
        proof["payload_base64"] = "{\"type\":\"server_outcome\"}";
    else if (d == "payload with blank base64") {
        std::string text = proof["payload_base64"].get<std::string>();
        // Position 8 lies between two groups of four base64 characters. A decoder that skips
        // blanks would get back exactly the signed bytes, so the refusal has to come from strict
        // decoding.
        text.insert(8, " ");
        proof["payload_base64"] = text;
    } else if (d == "proof is a list")
        proof = Json::array({proof});
    else if (d == "proof is null")
        proof = nullptr;

    QCOMPARE(verify(proof, key), std::nullopt);
}

void TestLanRelayProof::sessionOnlyCheckedWhenAsked_data()
{
    QTest::addColumn<QString>("payloadSession"); // "-" for none
    QTest::addColumn<QString>("askedSession");   // "-" for none
    QTest::addColumn<bool>("proven");
    QTest::newRow("any session when not asked") << "another" << "-" << true;
    QTest::newRow("no session when not asked") << "-" << "-" << true;
    QTest::newRow("same session") << QString::fromStdString(kSession) << QString::fromStdString(kSession) << true;
    QTest::newRow("missing session when asked") << "-" << QString::fromStdString(kSession) << false;
}

void TestLanRelayProof::sessionOnlyCheckedWhenAsked()
{
    QFETCH(QString, payloadSession);
    QFETCH(QString, askedSession);
    QFETCH(bool, proven);
    const auto session = [](const QString &text) {
        return text == "-" ? std::nullopt : std::optional<std::string>(text.toStdString());
    };
    const Json proof = _signer->proof("capture_policy", kEvent, Json{{"mode", "required"}, {"revision", 4}},
                                      session(payloadSession));
    const auto data = verify(proof, _signer->publicKeyBase64(), "capture_policy", session(askedSession));
    // QCOMPARE leaves the function on a mismatch, so data holds a value when the next check
    // dereferences it.
    QCOMPARE(data.has_value(), proven);
    if (proven)
        QCOMPARE(json::dump(*data), std::string(R"({"mode":"required","revision":4})"));
}

void TestLanRelayProof::everyChangedPayloadByteIsRefused()
{
    const QByteArray payload = compact(payloadObject("server_outcome", kEvent, kSession, sampleData()));
    const Json proof = _signer->proofOfBytes(payload);
    int refused = 0;
    for (qsizetype i = 0; i < payload.size(); ++i) {
        QByteArray changed = payload;
        // Flipping the lowest bit can leave valid JSON: the 3 in ids (0x33) becomes a 2 (0x32).
        // Nothing but the signature gives such a change away.
        changed[i] = char(changed[i] ^ 0x01);
        Json forged = proof;
        forged["payload_base64"] = crypto::base64Encode(changed);
        refused += !verify(forged, _signer->publicKeyBase64()).has_value();
    }
    QCOMPARE(refused, int(payload.size()));
}

void TestLanRelayProof::sizeLimit()
{
    const QByteArray atLimit = payloadOfSize(kMaxRelayPayloadBytes);
    QCOMPARE(atLimit.size(), qsizetype(32) * 1024 * 1024);
    const auto data = verify(_signer->proofOfBytes(atLimit), _signer->publicKeyBase64(), "manifest", std::nullopt);
    QVERIFY(data);
    const qsizetype frame = compact(payloadObject("manifest", kEvent, std::nullopt, Json{{"pad", ""}})).size();
    // The limit itself is still accepted. 33,554,432 bytes less the 67-byte frame leave 33,554,365
    // letters; get_ref reads the length without copying the text.
    QCOMPARE(qsizetype((*data)["pad"].get_ref<const std::string &>().size()), atLimit.size() - frame);

    // Correctly signed, one byte over: refused.
    const QByteArray overLimit = payloadOfSize(kMaxRelayPayloadBytes + 1);
    QCOMPARE(verify(_signer->proofOfBytes(overLimit), _signer->publicKeyBase64(), "manifest", std::nullopt),
             std::nullopt);
}

// Runs the slots under a QCoreApplication, without a GUI. The .moc include after it is needed
// because the Q_OBJECT class is defined in a .cpp.
QTEST_GUILESS_MAIN(TestLanRelayProof)
#include "tst_lan_relay_proof.moc"
