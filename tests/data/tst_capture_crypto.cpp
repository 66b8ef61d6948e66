/*
 * Exercises the sealing of a guest's contact details on a station: a fresh content key encrypts
 * them, is wrapped once with the backend's RSA key and once with a station key held in secure
 * storage. Most tests run sealContact first, then open the resulting record through decryptContact
 * or unwrapDataKey, with the record, binding, scope or storage changed on the way. Refusals are
 * turned into text by failureOf and failureOfCall and compared with two fixed messages. Every test
 * builds its own storage, so the 2048-bit RSA key made in initTestCase is the only state they
 * share.
 */
#include "core/crypto.h"
#include "core/crypto_envelope.h"
#include "data/capture_crypto.h"
#include "platform/memory_secure_storage.h"
#include "support/await.h"

#include <QDebug>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <memory>
#include <vector>

using namespace kr;
using kr::test::await;

namespace {

// The trailing slash counts: the URL goes into the station key's name as it stands, and
// otherScopeCannotUnwrap uses the same URL without the slash as another backend.
const std::string kBaseUrl = "https://api.example.test/";
const std::string kScopeA = "korimbet_raruda_account_" + std::string(64, 'a') + ".sqlite";
const std::string kScopeB = "korimbet_raruda_peer_" + std::string(64, 'b') + ".sqlite";

// ---- Test keys made with OpenSSL ----------------------------------------------

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The pointer leads into the BIO's own buffer, which has no closing NUL and goes away with the
// BIO, so the text is copied by its length while the BIO still lives.
std::string bioText(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, size_t(size));
}

// The structure name picks the outer form of the key: for an RSA public key "SubjectPublicKeyInfo"
// gives the general form and "type-specific" the PKCS#1 one. Any encoding failure ends the whole
// run, since no test could go on without its key.
std::string encodePem(EVP_PKEY *key, int selection, const char *structure)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    OSSL_ENCODER_CTX *ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", structure, nullptr);
    const bool ok = ctx && OSSL_ENCODER_to_bio(ctx, bio.get()) == 1;
    // Freed before the result is looked at, so that both outcomes release it; freeing a null
    // context does nothing.
    OSSL_ENCODER_CTX_free(ctx);
    if (!ok)
        qFatal("PEM encoding failed");
    return bioText(bio.get());
}

// Owns the OpenSSL key and can only be moved, not copied. The pointer is null until makeRsaKey
// fills it, and the PEM texts are encoded anew at each call.
struct RsaTestKey {
    PkeyPtr key{nullptr, &EVP_PKEY_free};
    std::string spkiPem() const { return encodePem(key.get(), EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo"); }
    std::string pkcs1Pem() const { return encodePem(key.get(), EVP_PKEY_PUBLIC_KEY, "type-specific"); }
    std::string privatePem() const { return encodePem(key.get(), EVP_PKEY_KEYPAIR, "PrivateKeyInfo"); }
};

RsaTestKey makeRsaKey(int bits)
{
    RsaTestKey out;
    // The key size is a variadic argument that OpenSSL reads as size_t for RSA; passing the plain
    // int would be undefined behaviour.
    out.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)));
    if (!out.key)
        qFatal("RSA key generation failed");
    return out;
}

// A public key of an exact modulus size, without the cost of making primes.
std::string craftedRsaPublicPem(int bits)
{
    // Rounds up to whole bytes: 8192 bits take 1024 bytes, 8193 bits take 1025. Being random, the
    // modulus has no known private key, so a contact sealed with it can be opened only through the
    // station's wrap.
    QByteArray modulus = crypto::randomBytes((bits + 7) / 8);
    const int topBits = bits % 8 == 0 ? 8 : bits % 8;
    // Sets the highest wanted bit and clears those above it, which fixes the exact bit length. For
    // 8193 bits topBits is 1, so the first byte becomes 1 and the other 1024 bytes bring the
    // remaining 8192 bits; for 8192 bits topBits is 8 and the first byte just gets its top bit
    // set.
    modulus[0] = char((uchar(modulus[0]) | (1 << (topBits - 1))) & ((1 << topBits) - 1));
    // An RSA modulus is a product of odd primes and therefore odd; the Montgomery arithmetic
    // commonly used for it needs that as well.
    modulus[modulus.size() - 1] = char(uchar(modulus[modulus.size() - 1]) | 1);
    BIGNUM *n = BN_bin2bn(reinterpret_cast<const unsigned char *>(modulus.constData()), int(modulus.size()), nullptr);
    BIGNUM *e = BN_new();
    BN_set_word(e, 65537);
    OSSL_PARAM_BLD *builder = OSSL_PARAM_BLD_new();
    // The builder keeps only pointers to the numbers until OSSL_PARAM_BLD_to_param copies them, so
    // n and e must not be freed before that call.
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(builder);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        qFatal("RSA public key import failed");
    const std::string pem = encodePem(key, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    BN_free(n);
    BN_free(e);
    return pem;
}

// A well-formed public key of the wrong kind: it parses as PEM, so a refusal has to come from
// looking at the key type.
std::string ecPublicPem()
{
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
    return encodePem(key.get(), EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
}

// ---- Storage whose calls wait until the test opens a gate ------------------------

class Gate : public QObject {
    Q_OBJECT
public:
    // Stays true once set, so calls that arrive after the opening pass straight through instead of
    // waiting for a signal that has already gone.
    bool isOpen = false;
    void open()
    {
        // Set before the signal goes out: a resumed caller may go on from its read to a write at
        // once, and that second call must find the gate open.
        isOpen = true;
        Q_EMIT opened();
    }
Q_SIGNALS:
    void opened();
};

// Holds each storage call at the gate before it reaches the inner storage. The inner failure hook
// and write counter therefore see a call only after the gate has opened, and tests can pile up
// callers while the first one is still waiting.
class GatedSecureStorage final : public SecureStorage {
public:
    InMemorySecureStorage inner;
    Gate gate;
    // Calls held at the gate at this moment, not a running total: pass() raises it before waiting
    // and lowers it after resuming.
    int waiting = 0;

    // The key comes by value, so the coroutine's frame owns it while the call is suspended and the
    // caller's string may be gone by then.
    QCoro::Task<std::optional<std::string>> read(std::string key, SecureStorageOptions options) override
    {
        co_await pass();
        co_return co_await inner.read(key, options);
    }
    QCoro::Task<void> write(std::string key, std::string value, SecureStorageOptions options) override
    {
        co_await pass();
        co_await inner.write(key, value, options);
    }
    QCoro::Task<void> remove(std::string key, SecureStorageOptions options) override
    {
        co_await pass();
        co_await inner.remove(key, options);
    }

private:
    QCoro::Task<void> pass()
    {
        if (gate.isOpen)
            co_return;
        ++waiting;
        co_await qCoro(&gate, &Gate::opened);
        --waiting;
    }
};

// ---- Helpers -------------------------------------------------------------------

template<typename Expected, typename T>
std::string failureOf(QCoro::Task<T> task)
{
    // Waits for the task and turns its outcome into text, so that one QCOMPARE checks both the
    // exception's type and its message. Exceptions that are neither Expected nor Error pass
    // through to the test.
    try {
        await(std::move(task));
        return "no failure";
    } catch (const Expected &error) {
        // This handler has to come first: the first match wins, and the one for Error would also
        // take an Expected derived from it.
        return error.what();
    } catch (const Error &error) {
        // The prefix keeps a wrong type from passing even when its message happens to be the
        // expected one, and names the type in the test's output.
        return std::string("unexpected ") + error.typeName() + ": " + error.what();
    }
}

// The same for a call that finishes at once rather than returning a task; whatever the call
// returns is dropped.
template<typename Expected, typename Call>
std::string failureOfCall(Call call)
{
    try {
        call();
        return "no failure";
    } catch (const Expected &error) {
        return error.what();
    } catch (const Error &error) {
        return std::string("unexpected ") + error.typeName() + ": " + error.what();
    }
}

// One text covers every way a record, key or sidecar can fail to authenticate, so the message does
// not tell which check refused. The second text is kept for a station key that cannot be had or
// does not fit the record.
const std::string kCryptoFailure = "Guest capture authentication failed.";
const std::string kKeyUnavailable = "The guest capture security key is unavailable. Pending captures are retained.";

CaptureBinding testBinding()
{
    // The slash and the accented letter are there on purpose: the binding is authenticated as JSON
    // bytes, and the Python side writes both unescaped. If either were escaped on the sealing
    // side, the bytes would differ and the backend could not open the envelope.
    return CaptureBinding{"8f0c2d4e-event", "sess/\u00e9-1", "scan-0001", "ticket-77", 3};
}

GuestCaptureContact testContact()
{
    // Raw input that validation has to normalise: the address goes to lower case, the spaces in
    // the name are trimmed and collapsed, and 0803 123 4567 becomes +2348031234567. kContactJson
    // holds the result.
    return GuestCaptureContact::validated("Zoe@Example.com", "  Zo\u00eb   O\u2019Brien ", "0803 123 4567");
}

// The exact plain text the backend must find.
const QByteArray kContactJson =
    R"({"full_name":"Zo)" "\xc3\xab" R"( O)" "\xe2\x80\x99" R"(Brien","email":"zoe@example.com","whatsapp_phone":"+2348031234567"})";

// Bits count from the lowest bit of byte 0: bit 13 is byte 1 with mask 1 << 5. The array comes by
// value, so the caller's bytes stay as they were.
QByteArray flipBit(QByteArray bytes, int bit)
{
    bytes[bit / 8] = char(bytes[bit / 8] ^ (1 << (bit % 8)));
    return bytes;
}

// Flips the bit in the decoded bytes and encodes again, so the changed text is still proper base64
// of the same length and gets past the format checks to the cryptographic ones.
std::string flipBitOfBase64(const std::string &text, int bit)
{
    return crypto::base64Encode(flipBit(crypto::base64Decode(text), bit));
}

// Opens an envelope the way the backend does, in a separate process with
// Python's cryptography package, and prints the plain text as base64.
const char kBackendOpener[] = R"PY(
import base64, json, sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

request = json.load(sys.stdin)
envelope = request["envelope"]
assert list(envelope) == ["version", "kid", "algorithm", "wrapped_key", "nonce", "ciphertext"]
assert envelope["version"] == 1 and envelope["algorithm"] == "RSA-OAEP-256+A256GCM"
key = serialization.load_pem_private_key(request["private_key_pem"].encode(), password=None)
content_key = key.decrypt(
    base64.b64decode(envelope["wrapped_key"], validate=True),
    padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None))
b = request["binding"]
aad = json.dumps(["korimbet.guest-capture.v1", b["event"], b["session"], b["scan"], b["ticket"], b["revision"]],
                 separators=(",", ":"), ensure_ascii=False).encode("utf-8")
plain = AESGCM(content_key).decrypt(base64.b64decode(envelope["nonce"], validate=True),
                                    base64.b64decode(envelope["ciphertext"], validate=True), aad)
sys.stdout.write(base64.b64encode(plain).decode())
)PY";

} // namespace

// Qt Test runs initTestCase before the other slots and pairs each test with the slot of the same
// name ending in _data, running it once per row.
class TestCaptureCrypto : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void sealAndOpen_data();
    void sealAndOpen();
    void sealRefusesKeys_data();
    void sealRefusesKeys();
    void backendOpensSealedContact();
    void sealsDiffer();
    void bindingFailureKeepsItsMessage();

    void tamperedBitsFail_data();
    void tamperedBitsFail();
    void changedBindingFails_data();
    void changedBindingFails();
    void badPlainTextFails_data();
    void badPlainTextFails();

    void stationKeyEntry();
    void stationKeyFailures_data();
    void stationKeyFailures();
    void unwrapWithoutKeyCreatesNone();
    void otherScopeCannotUnwrap();
    void recordWithoutWrapIsUnavailable();
    void concurrentFirstSealsShareOneKey();
    void failedLoadFailsItsWaitersOnly();

    void sidecarRewrapsForThisStation();
    void sidecarRejects_data();
    void sidecarRejects();

    void preparedWipeAndText();

private:
    // Made once because generating RSA primes is slow; the tests only read it.
    RsaTestKey _rsa2048;
};

void TestCaptureCrypto::initTestCase()
{
    _rsa2048 = makeRsaKey(2048);
}

// ---- Sealing ----------------------------------------------------------------------

void TestCaptureCrypto::sealAndOpen_data()
{
    QTest::addColumn<QString>("form");
    // RSA output is as long as the modulus, so the size follows from the key: 2048 bits give 256
    // bytes and 8192 bits give 1024. Here 8192 is the largest size accepted, the counterpart of
    // the 8193-bit row in sealRefusesKeys_data.
    QTest::addColumn<int>("wrappedSize");
    QTest::newRow("2048 SubjectPublicKeyInfo") << "spki" << 256;
    QTest::newRow("2048 PKCS#1") << "pkcs1" << 256;
    QTest::newRow("4096") << "4096" << 512;
    QTest::newRow("8192") << "8192" << 1024;
}

void TestCaptureCrypto::sealAndOpen()
{
    QFETCH(QString, form);
    QFETCH(int, wrappedSize);
    std::string pem;
    if (form == "spki")
        pem = _rsa2048.spkiPem();
    else if (form == "pkcs1")
        pem = _rsa2048.pkcs1Pem();
    else if (form == "4096")
        pem = makeRsaKey(4096).spkiPem();
    else
        pem = craftedRsaPublicPem(8192);
    // Guards the row itself: if the encoder had written the general form, the PKCS#1 case would
    // pass without testing PKCS#1.
    QVERIFY(form != "pkcs1" || pem.find("BEGIN RSA PUBLIC KEY") != std::string::npos);

    InMemorySecureStorage storage;
    CaptureCrypto crypto(storage, kBaseUrl);
    CapturePrepared prepared =
        await(crypto.sealContact(CaptureBackendKey("event-key-1", pem), testBinding(), testContact(), kScopeA));

    const CaptureRecord &record = prepared.record();
    // A fresh record has not been settled yet: it carries no final result but does have the
    // station's wrap, without which this station could not open it again.
    QVERIFY(!record.finalResult());
    QVERIFY(record.localKeyWrap());
    QCOMPARE(record.captureEnvelope().kid(), std::string("event-key-1"));
    QCOMPARE(crypto::base64Decode(record.captureEnvelope().wrappedKey()).size(), wrappedSize);
    QCOMPARE(crypto::base64Decode(record.captureEnvelope().nonce()).size(), 12);
    // GCM keeps the length of the plain text and a 16-byte tag is appended: the 90 bytes of
    // kContactJson become 106.
    QCOMPARE(crypto::base64Decode(record.captureEnvelope().ciphertext()).size(), kContactJson.size() + 16);
    QCOMPARE(prepared.dataKey().size(), 32);

    // The stored record reads back and opens on this station.
    const CaptureRecord stored = CaptureRecord::fromJson(json::parse(json::dump(record.toJson())));
    const GuestCaptureContact opened = await(crypto.decryptContact(testBinding(), stored, kScopeA));
    QCOMPARE(json::dump(opened.toJson()), kContactJson.toStdString());
    // Takes the other way in: the content key alone, without opening the contact, must equal the
    // one handed out at sealing.
    const crypto::SecureBuffer key = await(crypto.unwrapDataKey(testBinding(), stored, kScopeA));
    QCOMPARE(key.view(), prepared.dataKey());
}

// The sizes lie on both sides of the accepted range, 8193 being a single bit too long. The
// remaining rows break the PEM text, the kind of key or the key's id.
void TestCaptureCrypto::sealRefusesKeys_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("1024 bits") << "1024";
    QTest::newRow("8193 bits") << "8193";
    QTest::newRow("damaged PEM") << "damaged";
    QTest::newRow("not PEM") << "garbage";
    QTest::newRow("EC key") << "ec";
    QTest::newRow("private key") << "private";
    QTest::newRow("bad kid") << "kid";
}

void TestCaptureCrypto::sealRefusesKeys()
{
    QFETCH(QString, kind);
    std::string pem = _rsa2048.spkiPem();
    std::string kid = "event-key-1";
    if (kind == "1024") {
        pem = makeRsaKey(1024).spkiPem();
    } else if (kind == "8193") {
        pem = craftedRsaPublicPem(8193);
    } else if (kind == "damaged") {
        // Character 40 of the first base64 line, well inside its 64. Swapping it for A or B always
        // changes it, and erasing four characters further on takes away three bytes, so the
        // lengths declared inside the key no longer match its data.
        const size_t middle = pem.find('\n') + 40;
        pem[middle] = pem[middle] == 'A' ? 'B' : 'A';
        pem.erase(middle + 10, 4);
    } else if (kind == "garbage") {
        pem = "not a key";
    } else if (kind == "ec") {
        pem = ecPublicPem();
    } else if (kind == "private") {
        // The private PEM contains the public numbers too, yet it must be refused: only public key
        // forms are accepted.
        pem = _rsa2048.privatePem();
    } else {
        kid = "event key";
    }
    InMemorySecureStorage storage;
    CaptureCrypto crypto(storage, kBaseUrl);
    QCOMPARE(failureOf<CaptureCryptoException>(
                 crypto.sealContact(CaptureBackendKey(kid, pem), testBinding(), testContact(), kScopeA)),
             kCryptoFailure);
    // A refused backend key leaves no trace: no station key may be left in storage for a seal that
    // never happened.
    QCOMPARE(storage.size(), size_t(0));
}

// Opens the envelope with an independent implementation, which pins down what the station's own
// round trip cannot show: SHA-256 for both OAEP and its MGF1, no label, the tag at the end of the
// ciphertext, and the exact bytes of the authenticated binding.
void TestCaptureCrypto::backendOpensSealedContact()
{
    const QString python = QStandardPaths::findExecutable("python3");
    // A missing Python fails the test instead of skipping it, so this check cannot silently drop
    // out of a run.
    QVERIFY2(!python.isEmpty(), "python3 with the cryptography package is needed (scripts/install-deps.sh)");

    InMemorySecureStorage storage;
    CaptureCrypto crypto(storage, kBaseUrl);
    const CaptureBinding binding = testBinding();
    CapturePrepared prepared = await(crypto.sealContact(CaptureBackendKey("event-key-1", _rsa2048.spkiPem()),
                                                        binding, testContact(), kScopeA));

    Json request = Json::object();
    request["private_key_pem"] = _rsa2048.privatePem();
    // The script compares the list of member names, so the order in which toJson writes them is
    // part of what is tested.
    request["envelope"] = prepared.record().captureEnvelope().toJson();
    request["binding"] = Json{{"event", binding.eventUuid},
                              {"session", binding.sessionUuid},
                              {"scan", binding.clientScanId},
                              {"ticket", binding.issuedTicketUuid},
                              {"revision", binding.policyRevision}};

    QProcess process;
    process.start(python, {"-c", QString::fromLatin1(kBackendOpener)});
    QVERIFY(process.waitForStarted());
    process.write(QByteArray::fromStdString(json::dump(request)));
    // The script reads its input to the end before parsing; without closing the channel it would
    // keep waiting and the test would run into the 60-second limit.
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(60000));
    // A failed assertion, key unwrap or tag check in the script raises an exception, which gives a
    // non-zero exit code; its traceback becomes the failure message.
    QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
             process.readAllStandardError().constData());
    // The plain text travels as base64, so neither the console's encoding nor newline conversion
    // can alter the bytes compared.
    const QByteArray plain = QByteArray::fromBase64(process.readAllStandardOutput());
    QCOMPARE(plain, kContactJson);
}

void TestCaptureCrypto::sealsDiffer()
{
    InMemorySecureStorage storage;
    CaptureCrypto crypto(storage, kBaseUrl);
    const CaptureBackendKey key("event-key-1", _rsa2048.spkiPem());
    CapturePrepared first = await(crypto.sealContact(key, testBinding(), testContact(), kScopeA));
    CapturePrepared second = await(crypto.sealContact(key, testBinding(), testContact(), kScopeA));
    // The same contact, binding and key go in twice, so any difference comes from fresh
    // randomness.
    QVERIFY(first.dataKey() != second.dataKey());
    QVERIFY(first.record().captureEnvelope().nonce() != second.record().captureEnvelope().nonce());
    QVERIFY(first.record().captureEnvelope().hash() != second.record().captureEnvelope().hash());
    // This one matters most: both wraps are made under the same station key, and a GCM nonce used
    // twice with one key would break its protection.
    QVERIFY(first.record().localKeyWrap()->nonce() != second.record().localKeyWrap()->nonce());
    // One station key for the scope.
    QCOMPARE(first.record().localKeyWrap()->keyId(), second.record().localKeyWrap()->keyId());
    QCOMPARE(storage.writeCount(), 1);
}

void TestCaptureCrypto::bindingFailureKeepsItsMessage()
{
    InMemorySecureStorage storage;
    CaptureCrypto crypto(storage, kBaseUrl);
    CaptureBinding binding = testBinding();
    // An empty member makes the binding invalid before any cryptography. That error must come out
    // as it is, with its own type and text, and not be folded into the general authentication
    // failure.
    binding.sessionUuid.clear();
    QCOMPARE(failureOf<FormatError>(crypto.sealContact(CaptureBackendKey("event-key-1", _rsa2048.spkiPem()),
                                                       binding, testContact(), kScopeA)),
             std::string("Invalid guest capture binding."));
}

// ---- Tampering ----------------------------------------------------------------------

void TestCaptureCrypto::tamperedBitsFail_data()
{
    QTest::addColumn<QString>("field");
    QTest::newRow("wrapped key") << "wrapped_key";
    QTest::newRow("nonce") << "nonce";
    QTest::newRow("ciphertext and tag") << "ciphertext";
    QTest::newRow("station wrap nonce") << "wrap_nonce";
    QTest::newRow("station wrap ciphertext and tag") << "wrap_ciphertext";
}

// Flips every single bit of one field in turn and counts two refusals for each, so the test passes
// only if no bit goes unnoticed.
void TestCaptureCrypto::tamperedBitsFail()
{
    QFETCH(QString, field);
    InMemorySecureStorage storage;
    CaptureCrypto crypto(storage, kBaseUrl);
    const CaptureBinding binding = testBinding();
    CapturePrepared prepared = await(crypto.sealContact(CaptureBackendKey("event-key-1", _rsa2048.spkiPem()),
                                                        binding, testContact(), kScopeA));
    const CaptureEnvelope &envelope = prepared.record().captureEnvelope();
    const CaptureLocalKeyWrap &wrap = *prepared.record().localKeyWrap();

    const std::string original = field == "wrapped_key" ? envelope.wrappedKey()
                                 : field == "nonce"     ? envelope.nonce()
                                 : field == "ciphertext" ? envelope.ciphertext()
                                 : field == "wrap_nonce" ? wrap.nonce()
                                                         : wrap.ciphertext();
    // For the nonce this is 12 * 8 = 96 bits and for the ciphertext with its tag 106 * 8 = 848, so
    // 192 and 1696 refusals are expected at the end.
    const int bits = int(crypto::base64Decode(original).size()) * 8;
    int failures = 0;
    for (int bit = 0; bit < bits; ++bit) {
        const std::string tampered = flipBitOfBase64(original, bit);
        CaptureEnvelope changedEnvelope = envelope;
        CaptureLocalKeyWrap changedWrap = wrap;
        if (field == "wrapped_key")
            changedEnvelope = CaptureEnvelope(envelope.kid(), tampered, envelope.nonce(), envelope.ciphertext());
        else if (field == "nonce")
            changedEnvelope = CaptureEnvelope(envelope.kid(), envelope.wrappedKey(), tampered, envelope.ciphertext());
        else if (field == "ciphertext")
            changedEnvelope = CaptureEnvelope(envelope.kid(), envelope.wrappedKey(), envelope.nonce(), tampered);
        else if (field == "wrap_nonce")
            changedWrap = CaptureLocalKeyWrap(wrap.keyId(), tampered, wrap.ciphertext());
        else
            changedWrap = CaptureLocalKeyWrap(wrap.keyId(), wrap.nonce(), tampered);
        const CaptureRecord record(changedEnvelope, changedWrap);

        // The station never undoes the RSA wrap, yet a changed wrapped key fails here too: the
        // envelope's hash is part of the data authenticated by the station's wrap, so unwrapping
        // the content key already fails.
        failures += failureOf<CaptureCryptoException>(crypto.decryptContact(binding, record, kScopeA)) == kCryptoFailure;
        // With the right content key in hand, the sealed details still refuse to open.
        if (field == "nonce" || field == "ciphertext")
            failures += failureOfCall<CaptureCryptoException>([&] {
                            CaptureCrypto::openEnvelope(changedEnvelope, prepared.dataKey(), binding);
                        }) == kCryptoFailure;
        else
            ++failures;
    }
    // Fields that openEnvelope is not tried with get their second count for free in the loop,
    // which lets all rows share one total of two per bit.
    QCOMPARE(failures, 2 * bits);
}

void TestCaptureCrypto::changedBindingFails_data()
{
    QTest::addColumn<int>("field");
    QTest::newRow("event") << 0;
    QTest::newRow("session") << 1;
    QTest::newRow("client scan") << 2;
    QTest::newRow("issued ticket") << 3;
    QTest::newRow("revision") << 4;
    QTest::newRow("kid") << 5;
}

// Seals with one binding and opens with another that differs in a single member. Both ways through
// the station's wrap must fail, as must opening the envelope directly with the right content key.
void TestCaptureCrypto::changedBindingFails()
{
    QFETCH(int, field);
    InMemorySecureStorage storage;
    CaptureCrypto crypto(storage, kBaseUrl);
    const CaptureBinding binding = testBinding();
    CapturePrepared prepared = await(crypto.sealContact(CaptureBackendKey("event-key-1", _rsa2048.spkiPem()),
                                                        binding, testContact(), kScopeA));
    CaptureBinding other = binding;
    CaptureEnvelope envelope = prepared.record().captureEnvelope();
    switch (field) {
    case 0: other.eventUuid += "x"; break;
    // Differs only by the missing accent, so a binding that folded letters to ASCII before
    // authenticating them would be caught.
    case 1: other.sessionUuid = "sess/e-1"; break;
    case 2: other.clientScanId = "scan-0002"; break;
    case 3: other.issuedTicketUuid = "ticket-78"; break;
    case 4: other.policyRevision = 4; break;
    default:
        // The kid belongs to the envelope, not the binding, so this row changes the envelope and
        // leaves the binding alone.
        envelope = CaptureEnvelope("event-key-2", envelope.wrappedKey(), envelope.nonce(), envelope.ciphertext());
        break;
    }
    const CaptureRecord record(envelope, *prepared.record().localKeyWrap());
    QCOMPARE(failureOf<CaptureCryptoException>(crypto.decryptContact(other, record, kScopeA)), kCryptoFailure);
    QCOMPARE(failureOf<CaptureCryptoException>(crypto.unwrapDataKey(other, record, kScopeA)), kCryptoFailure);
    // The kid row is left out because the envelope's own authenticated data holds only the
    // binding, as the Python opener shows. With the content key at hand a changed kid would still
    // open; it is the envelope hash in the station's wrap that catches it.
    if (field < 5)
        QCOMPARE(failureOfCall<CaptureCryptoException>(
                     [&] { CaptureCrypto::openEnvelope(envelope, prepared.dataKey(), other); }),
                 kCryptoFailure);
}

void TestCaptureCrypto::badPlainTextFails_data()
{
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<int>("keySize");
    // The control row: it must open, which shows that the other rows fail because of their defect
    // and not because the envelope was built wrongly.
    QTest::newRow("valid") << kContactJson << 32;
    QTest::newRow("short content key") << kContactJson << 31;
    QTest::newRow("missing member") << QByteArray(R"({"full_name":"Ada","email":"a@b.co"})") << 32;
    QTest::newRow("details fail validation") << QByteArray(R"({"full_name":"Ada","email":"a@b","whatsapp_phone":""})") << 32;
    QTest::newRow("not an object") << QByteArray(R"(["Ada"])") << 32;
    QTest::newRow("not JSON") << QByteArray("Ada Okafor") << 32;
    QTest::newRow("not UTF-8") << QByteArray("{\"full_name\":\"Ad\xff\",\"email\":\"a@b.co\",\"whatsapp_phone\":\"\"}") << 32;
}

// Seals arbitrary bytes by hand, because sealContact takes only validated contacts. Except in the
// short-key row the tag is right, so a refusal has to come from reading the plain text after
// decryption.
void TestCaptureCrypto::badPlainTextFails()
{
    QFETCH(QByteArray, plain);
    QFETCH(int, keySize);
    const CaptureBinding binding = testBinding();
    const QByteArray key = crypto::randomBytes(32);
    const QByteArray nonce = crypto::randomBytes(12);
    const QByteArray sealed = crypto::aes256GcmSeal(key, nonce, plain, binding.bytes());
    // Random bytes do for the wrapped key: openEnvelope is handed the content key directly and
    // only needs the field to be well formed.
    const CaptureEnvelope envelope("k1", crypto::base64Encode(crypto::randomBytes(256)), crypto::base64Encode(nonce),
                                   crypto::base64Encode(sealed));
    const std::string outcome = failureOfCall<CaptureCryptoException>(
        [&] { CaptureCrypto::openEnvelope(envelope, QByteArrayView(key).first(keySize), binding); });
    // Wrapping the tag in a QByteArray compares the text; two plain char pointers would compare
    // addresses.
    QCOMPARE(outcome, QTest::currentDataTag() == QByteArray("valid") ? std::string("no failure") : kCryptoFailure);
}

// ---- Station keys ----------------------------------------------------------------------

void TestCaptureCrypto::stationKeyEntry()
{
    // Pins the stored form of the station key. A change to the entry's name, its encoding or the
    // authenticated data would cut stations off from records they already hold, so the expected
    // values are spelled out here rather than taken from the class.
    InMemorySecureStorage storage;
    CaptureCrypto crypto(storage, kBaseUrl);
    CapturePrepared prepared = await(crypto.sealContact(CaptureBackendKey("event-key-1", _rsa2048.spkiPem()),
                                                        testBinding(), testContact(), kScopeA));

    // The base URL is used as given, trailing slash included.
    const std::string name =
        "guest_capture_scope_v1:" +
        crypto::sha256Hex(std::string_view("[\"https://api.example.test/\",\"" + kScopeA + "\"]"));
    QCOMPARE(crypto.localKeyName(kScopeA), name);
    const auto stored = storage.peek(name, SecureStorageOptions{});
    QVERIFY(stored);
    // 32 bytes in base64 are eleven groups of four characters, the last ending in one padding
    // sign.
    QCOMPARE(stored->size(), size_t(44));
    const QByteArray stationKey = crypto::base64Decode(*stored);
    QCOMPARE(stationKey.size(), 32);
    // The id is the hash of the 32 raw key bytes, not of the base64 text in storage.
    QCOMPARE(prepared.record().localKeyWrap()->keyId(), crypto::sha256Hex(stationKey));
    QCOMPARE(storage.size(), size_t(1));

    // The station's wrap data, known answer.
    const CaptureEnvelope &envelope = prepared.record().captureEnvelope();
    const std::string aad = "[\"korimbet.guest-capture.local.v1\",\"https://api.example.test/\",\"" + kScopeA +
                            "\",\"" + envelope.hash() + "\",\"" + crypto::base64Encode(testBinding().bytes()) + "\"]";
    QCOMPARE(crypto.localKeyWrapAad(kScopeA, envelope, testBinding()), QByteArray::fromStdString(aad));
    // Unwraps by hand with the spelled-out data. This proves that the sealing really used it, and
    // not merely that localKeyWrapAad returns it.
    const crypto::SecureBuffer unwrapped = crypto::aes256GcmOpen(
        stationKey, crypto::base64Decode(prepared.record().localKeyWrap()->nonce()),
        crypto::base64Decode(prepared.record().localKeyWrap()->ciphertext()), QByteArray::fromStdString(aad));
    QCOMPARE(unwrapped.view(), prepared.dataKey());
}

void TestCaptureCrypto::stationKeyFailures_data()
{
    QTest::addColumn<QString>("stored"); // what the entry holds before the seal; "-" for nothing
    QTest::addColumn<QString>("failing"); // "read", "write" or ""
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QString>("baseUrl");

    const QString scope = QString::fromStdString(kScopeA);
    const QString url = QString::fromStdString(kBaseUrl);
    QTest::newRow("31 bytes stored") << QString::fromStdString(crypto::base64Encode(QByteArray(31, 'k'))) << "" << scope << url;
    QTest::newRow("33 bytes stored") << QString::fromStdString(crypto::base64Encode(QByteArray(33, 'k'))) << "" << scope << url;
    // Ends in bits that carry no data. The 32 bytes of 'k' encode to a text ending in "s="; 's' is
    // 101100 and 't' is 101101, and the last two bits are dropped on decoding. A lenient decoder
    // would return the same 32 bytes, so only a strict one refuses this entry.
    QTest::newRow("stray bits stored") << QString::fromStdString(crypto::base64Encode(QByteArray(32, 'k')).substr(0, 42) + "t=")
                                       << "" << scope << url;
    // Has the right length of 44, so a check of the length alone would let it through.
    QTest::newRow("not base64 stored") << QString(44, '*') << "" << scope << url;
    QTest::newRow("read fails") << "-" << "read" << scope << url;
    QTest::newRow("write fails") << "-" << "write" << scope << url;
    QTest::newRow("empty scope") << "-" << "" << "" << url;
    QTest::newRow("empty base URL") << "-" << "" << scope << "";
}

void TestCaptureCrypto::stationKeyFailures()
{
    QFETCH(QString, stored);
    QFETCH(QString, failing);
    QFETCH(QString, scope);
    QFETCH(QString, baseUrl);

    InMemorySecureStorage storage;
    CaptureCrypto crypto(storage, baseUrl.toStdString());
    if (stored != "-")
        storage.put(crypto.localKeyName(scope.toStdString()), stored.toStdString());
    // Installed after the entry has been put in place and asked for each storage operation. The
    // platform error it returns must reach the caller as CaptureKeyUnavailable, which says that
    // pending captures are kept.
    storage.setFailureHook([failing](InMemorySecureStorage::Operation operation, const std::string &,
                                     const SecureStorageOptions &) -> std::optional<PlatformError> {
        const bool fail = (failing == "read" && operation == InMemorySecureStorage::Operation::read) ||
                          (failing == "write" && operation == InMemorySecureStorage::Operation::write);
        if (fail)
            return PlatformError("OtherError", "Secret service unavailable");
        return std::nullopt;
    });
    QCOMPARE(failureOf<CaptureKeyUnavailable>(crypto.sealContact(CaptureBackendKey("event-key-1", _rsa2048.spkiPem()),
                                                                 testBinding(), testContact(), scope.toStdString())),
             kKeyUnavailable);
    // A bad entry is never replaced.
    if (stored != "-")
        QCOMPARE(storage.peek(crypto.localKeyName(scope.toStdString())), std::optional(stored.toStdString()));
}

void TestCaptureCrypto::unwrapWithoutKeyCreatesNone()
{
    // Seals with one storage and opens with another, empty one, like a station whose key is gone.
    InMemorySecureStorage sealingStorage;
    CaptureCrypto sealing(sealingStorage, kBaseUrl);
    CapturePrepared prepared = await(sealing.sealContact(CaptureBackendKey("event-key-1", _rsa2048.spkiPem()),
                                                         testBinding(), testContact(), kScopeA));

    InMemorySecureStorage storage;
    CaptureCrypto crypto(storage, kBaseUrl);
    QCOMPARE(failureOf<CaptureKeyUnavailable>(crypto.unwrapDataKey(testBinding(), prepared.record(), kScopeA)),
             kKeyUnavailable);
    QCOMPARE(failureOf<CaptureKeyUnavailable>(crypto.decryptContact(testBinding(), prepared.record(), kScopeA)),
             kKeyUnavailable);
    // Only sealing may create a station key. One made while opening could not undo the existing
    // wrap, and it would then stand as the scope's key.
    QCOMPARE(storage.size(), size_t(0));
    QCOMPARE(storage.writeCount(), 0);
}

void TestCaptureCrypto::otherScopeCannotUnwrap()
{
    InMemorySecureStorage storage;
    CaptureCrypto crypto(storage, kBaseUrl);
    const CaptureBackendKey key("event-key-1", _rsa2048.spkiPem());
    CapturePrepared inA = await(crypto.sealContact(key, testBinding(), testContact(), kScopeA));
    CapturePrepared inB = await(crypto.sealContact(key, testBinding(), testContact(), kScopeB));
    QVERIFY(inA.record().localKeyWrap()->keyId() != inB.record().localKeyWrap()->keyId());
    // Scope B does have a key, but not the one whose id the wrap names. That counts as an
    // unavailable key and not as a failed authentication, so the record is not taken for a damaged
    // one.
    QCOMPARE(failureOf<CaptureKeyUnavailable>(crypto.decryptContact(testBinding(), inA.record(), kScopeB)),
             kKeyUnavailable);
    // Another base URL is another key too.
    CaptureCrypto otherBackend(storage, "https://api.example.test");
    QCOMPARE(failureOf<CaptureKeyUnavailable>(otherBackend.decryptContact(testBinding(), inA.record(), kScopeA)),
             kKeyUnavailable);
    // One key for each of the two scopes; the failed openings, also the one under the other URL,
    // have added none.
    QCOMPARE(storage.size(), size_t(2));
}

void TestCaptureCrypto::recordWithoutWrapIsUnavailable()
{
    InMemorySecureStorage storage;
    CaptureCrypto crypto(storage, kBaseUrl);
    CapturePrepared prepared = await(crypto.sealContact(CaptureBackendKey("event-key-1", _rsa2048.spkiPem()),
                                                        testBinding(), testContact(), kScopeA));
    // A record with a final result and no wrap. The station key is still in storage, but there is
    // nothing left for it to unwrap.
    const CaptureRecord settled(prepared.record().captureEnvelope(), std::nullopt, Json{{"status", "linked"}});
    QCOMPARE(failureOf<CaptureKeyUnavailable>(crypto.decryptContact(testBinding(), settled, kScopeA)), kKeyUnavailable);
}

// Four seals start while the scope has no key yet. If each made its own, the last write would
// replace the others, and the records wrapped with a lost key could never be opened again.
void TestCaptureCrypto::concurrentFirstSealsShareOneKey()
{
    GatedSecureStorage storage;
    CaptureCrypto crypto(storage, kBaseUrl);
    const CaptureBackendKey key("event-key-1", _rsa2048.spkiPem());

    std::vector<std::optional<CapturePrepared>> results(4);
    std::vector<std::exception_ptr> failures(4);
    int finished = 0;
    // The captures live in the lambda object and not in the coroutine's frame, so the named
    // variable has to outlive all four tasks; the index is passed by value and is copied into the
    // frame.
    auto seal = [&](int index) -> QCoro::Task<void> {
        try {
            results[size_t(index)].emplace(co_await crypto.sealContact(key, testBinding(), testContact(), kScopeA));
        } catch (...) {
            // Kept for the checks below, so that finished still reaches four when a seal fails and
            // the wait does not run out.
            failures[size_t(index)] = std::current_exception();
        }
        ++finished;
    };
    // A QCoro task runs at once up to its first suspension, so after the loop all four seals have
    // already asked for the key.
    std::vector<QCoro::Task<void>> tasks;
    for (int i = 0; i < 4; ++i)
        tasks.push_back(seal(i));
    // Only the first load reaches the storage; the others wait for it.
    QCOMPARE(storage.waiting, 1);
    // One opening is enough for the whole load: the write that follows the read finds the gate
    // already open.
    storage.gate.open();
    QVERIFY(kr::test::spinFor([&] { return finished == 4; }));

    for (int i = 0; i < 4; ++i) {
        QVERIFY(!failures[size_t(i)]);
        QCOMPARE(results[size_t(i)]->record().localKeyWrap()->keyId(), results[0]->record().localKeyWrap()->keyId());
    }
    QCOMPARE(storage.inner.writeCount(), 1);
    QCOMPARE(storage.inner.size(), size_t(1));
    // Opens the record of a seal that only waited, which shows that the key it was given is the
    // one in storage.
    const GuestCaptureContact opened = await(crypto.decryptContact(testBinding(), results[3]->record(), kScopeA));
    QCOMPARE(json::dump(opened.toJson()), kContactJson.toStdString());
}

void TestCaptureCrypto::failedLoadFailsItsWaitersOnly()
{
    GatedSecureStorage storage;
    CaptureCrypto crypto(storage, kBaseUrl);
    const CaptureBackendKey key("event-key-1", _rsa2048.spkiPem());
    int reads = 0;
    storage.inner.setFailureHook([&reads](InMemorySecureStorage::Operation operation, const std::string &,
                                          const SecureStorageOptions &) -> std::optional<PlatformError> {
        // Fails the first read alone; writes do not count, as the operation is tested before the
        // counter is raised.
        if (operation == InMemorySecureStorage::Operation::read && ++reads == 1)
            return PlatformError("OtherError", "Secret service unavailable");
        return std::nullopt;
    });

    std::vector<std::string> outcomes;
    // Two seals share the first, failing load.
    auto first = [&]() -> QCoro::Task<void> {
        try {
            co_await crypto.sealContact(key, testBinding(), testContact(), kScopeA);
            outcomes.push_back("no failure");
        } catch (const CaptureKeyUnavailable &error) {
            // Catches just the expected type: with any other exception the outcome would be
            // missing and the wait below would fail.
            outcomes.push_back(error.what());
        }
    };
    // Both start before the gate opens, so the second joins the first one's load. Had it read for
    // itself, its read would have been the second one and succeeded, and "no failure" would stand
    // among the outcomes.
    auto a = first();
    auto b = first();
    storage.gate.open();
    QVERIFY(kr::test::spinFor([&] { return outcomes.size() == 2; }));
    QCOMPARE(outcomes, std::vector<std::string>({kKeyUnavailable, kKeyUnavailable}));

    // The failed load is not left behind: the next seal makes the key.
    await(crypto.sealContact(key, testBinding(), testContact(), kScopeA));
    // The only write of the test: the failed load must not have stored a key, and the retry makes
    // exactly one.
    QCOMPARE(storage.inner.writeCount(), 1);
}

// ---- Sidecars ----------------------------------------------------------------------------

void TestCaptureCrypto::sidecarRewrapsForThisStation()
{
    // Another station, with its own storage and scope, seals the contact. What travels is the
    // envelope and the bare content key, not that station's wrap, which would be of no use here.
    InMemorySecureStorage otherStorage;
    CaptureCrypto otherStation(otherStorage, kBaseUrl);
    CapturePrepared sent = await(otherStation.sealContact(CaptureBackendKey("event-key-1", _rsa2048.spkiPem()),
                                                          testBinding(), testContact(), kScopeB));
    Json sidecar = Json::object();
    sidecar["capture_envelope"] = sent.record().captureEnvelope().toJson();
    sidecar["capture_data_key"] = crypto::base64Encode(sent.dataKey());

    InMemorySecureStorage storage;
    CaptureCrypto crypto(storage, kBaseUrl);
    CapturePrepared received = await(crypto.prepareFromSidecar(testBinding(), kScopeA, sidecar));
    // The envelope is passed on unchanged, so the backend can still open it; only the wrap is made
    // anew, under a key this station has just created.
    QCOMPARE(received.record().captureEnvelope(), sent.record().captureEnvelope());
    QCOMPARE(received.dataKey(), sent.dataKey());
    QVERIFY(received.record().localKeyWrap()->keyId() != sent.record().localKeyWrap()->keyId());
    QCOMPARE(storage.size(), size_t(1));
    const GuestCaptureContact opened = await(crypto.decryptContact(testBinding(), received.record(), kScopeA));
    QCOMPARE(json::dump(opened.toJson()), kContactJson.toStdString());
}

void TestCaptureCrypto::sidecarRejects_data()
{
    QTest::addColumn<QString>("defect");
    QTest::newRow("extra member") << "extra";
    QTest::newRow("43-character key") << "key43";
    QTest::newRow("key of 33 bytes") << "key33";
    QTest::newRow("key with stray bits") << "stray";
    QTest::newRow("key as number") << "number";
    QTest::newRow("key that does not open") << "wrongkey";
    QTest::newRow("envelope of another scan") << "otherscan";
    QTest::newRow("malformed envelope") << "badenvelope";
    QTest::newRow("no envelope") << "noenvelope";
    QTest::newRow("not an object") << "list";
}

// Starts from a sidecar that would be accepted and spoils one thing. The seal uses scope B and the
// import scope A, so scope A has no station key yet and one created for a refused sidecar would
// show in the storage's size.
void TestCaptureCrypto::sidecarRejects()
{
    QFETCH(QString, defect);
    InMemorySecureStorage storage;
    CaptureCrypto crypto(storage, kBaseUrl);
    CaptureBinding binding = testBinding();
    CapturePrepared sent = await(crypto.sealContact(CaptureBackendKey("event-key-1", _rsa2048.spkiPem()), binding,
                                                    testContact(), kScopeB));
    const std::string keyText = crypto::base64Encode(sent.dataKey());
    Json sidecar = Json{{"capture_envelope", sent.record().captureEnvelope().toJson()}, {"capture_data_key", keyText}};
    // Even a null extra member is refused, as the set of members must match exactly. Of the key
    // rows, 43 characters only lack the padding sign, while 33 bytes again give 44 characters, so
    // that row needs a check of the decoded length.
    if (defect == "extra")
        sidecar["capture_final"] = nullptr;
    else if (defect == "key43")
        sidecar["capture_data_key"] = keyText.substr(0, 43);
    else if (defect == "key33")
        sidecar["capture_data_key"] = crypto::base64Encode(QByteArray(sent.dataKey().toByteArray() + 'x'));
    else if (defect == "stray")
        sidecar["capture_data_key"] = keyText.substr(0, 42) + (keyText[42] == 'B' ? "F=" : "B=");
    else if (defect == "number")
        sidecar["capture_data_key"] = 32;
    else if (defect == "wrongkey")
        sidecar["capture_data_key"] = crypto::base64Encode(crypto::randomBytes(32));
    else if (defect == "otherscan")
        binding.clientScanId = "scan-0002";
    else if (defect == "badenvelope")
        sidecar["capture_envelope"]["version"] = 2;
    else if (defect == "noenvelope")
        sidecar.erase("capture_envelope");
    else
        sidecar = Json::array({sidecar});
    // One entry, the scope B key made by the seal above.
    const size_t keysBefore = storage.size();
    QCOMPARE(failureOf<CaptureCryptoException>(crypto.prepareFromSidecar(binding, kScopeA, sidecar)), kCryptoFailure);
    QCOMPARE(storage.size(), keysBefore);
}

void TestCaptureCrypto::preparedWipeAndText()
{
    InMemorySecureStorage storage;
    CaptureCrypto crypto(storage, kBaseUrl);
    CapturePrepared prepared = await(crypto.sealContact(CaptureBackendKey("event-key-1", _rsa2048.spkiPem()),
                                                        testBinding(), testContact(), kScopeA));
    // The fixed text keeps the content key and the guest's details out of logs, whether printed as
    // a string or through QDebug.
    QCOMPARE(prepared.toString(), std::string("CapturePrepared(private)"));
    QString printed;
    QDebug(&printed) << prepared;
    // QDebug puts a space after each item, hence the trimming.
    QCOMPARE(printed.trimmed(), QString("CapturePrepared(private)"));

    const crypto::SecureBuffer before = await(crypto.unwrapDataKey(testBinding(), prepared.record(), kScopeA));
    // Makes the zero check below mean something: a key that was zero from the start would pass it
    // without any wiping.
    QVERIFY(before.view() != QByteArray(32, '\0'));
    prepared.wipe();
    // Wiping overwrites the key in place and keeps its length, so 32 zero bytes remain and not an
    // empty view. The record is untouched, as it holds the content key only in wrapped form.
    QCOMPARE(prepared.dataKey(), QByteArrayView(QByteArray(32, '\0')));
    // The record still opens.
    const crypto::SecureBuffer after = await(crypto.unwrapDataKey(testBinding(), prepared.record(), kScopeA));
    QCOMPARE(after.view(), before.view());
}

// Runs under a QCoreApplication, which supplies the event loop that the awaited tasks and the
// Python process need, without a display. The moc file has to be included because Gate and the
// test class are declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestCaptureCrypto)
#include "tst_capture_crypto.moc"
