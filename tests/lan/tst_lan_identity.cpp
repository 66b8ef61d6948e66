#include "core/crypto.h"
#include "core/errors.h"
#include "core/json.h"
#include "lan/lan_identity.h"
#include "platform/memory_secure_storage.h"
#include "support/await.h"
#include "support/fake_clock.h"
#include "support/test_identity.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSslKey>
#include <QTest>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

const std::string scope = "3f0c9a52-6a4b-4f0e-9d1e-2b7c1d0e8a11";
const std::string key = "lan_v3_identity:" + scope;

QString openSsl(const QStringList &arguments, const std::string &input)
{
    QProcess process;
    process.start("openssl", arguments);
    process.write(QByteArray::fromStdString(input));
    process.closeWriteChannel();
    if (!process.waitForFinished(20000) || process.exitCode() != 0)
        return {};
    return QString::fromUtf8(process.readAllStandardOutput());
}

PlatformError platformError(const char *code, const char *details)
{
    return PlatformError(code, "keychain failure", details);
}

} // namespace

class TestLanIdentity : public QObject {
    Q_OBJECT

    FakeClock _clock{Timestamp::utc(2026, 3, 14, 17, 0, 0).toLocal()};

    Timestamp now() const { return _clock.now(); }

private Q_SLOTS:
    void firstLoadGeneratesAndStoresTheIdentity()
    {
        InMemorySecureStorage storage;
        LanIdentityStore store(storage, _clock);
        const auto identity = await(store.load(scope));

        QVERIFY(isCertificateFingerprint(identity.fingerprint()));
        QCOMPARE(storage.writeCount(), 1);
        const auto stored = storage.peek(key, LanIdentityStore::currentLocation());
        QVERIFY(stored);
        QVERIFY(!storage.peek(key, LanIdentityStore::olderLocation()));
        const Json value = json::parseObject(*stored);
        QCOMPARE(value.size(), size_t(2));
        QCOMPARE(value.begin().key(), std::string("private_key"));
        QCOMPARE(value["private_key"].get<std::string>(), identity.privateKeyPem());
        QCOMPARE(value["certificate"].get<std::string>(), identity.certificatePem());
        QCOMPARE(*stored, identity.toStorageJson());

        const auto again = await(store.load(scope));
        QCOMPARE(again.fingerprint(), identity.fingerprint());
        QCOMPARE(storage.writeCount(), 1);
    }

    void generatedCertificateIsExactlyTheStationCertificate()
    {
        InMemorySecureStorage storage;
        LanIdentityStore store(storage, _clock);
        const auto identity = await(store.load(scope));
        const std::string certificatePem = json::parseObject(*storage.peek(key))["certificate"].get<std::string>();

        const QString text = openSsl({"x509", "-noout", "-text"}, certificatePem);
        QVERIFY2(!text.isEmpty(), "openssl could not read the stored certificate");
        QVERIFY(text.contains("Version: 3 (0x2)"));
        QCOMPARE(text.count("Signature Algorithm: sha256WithRSAEncryption"), 2);
        QVERIFY(text.contains(QString::fromStdString("Issuer: CN = Korimbet Raruze " + scope)));
        QVERIFY(text.contains(QString::fromStdString("Subject: CN = Korimbet Raruze " + scope)));
        QVERIFY(text.contains("Public-Key: (2048 bit)"));
        QVERIFY(text.contains("Exponent: 65537 (0x10001)"));
        // Created at 17:00:00 UTC: valid from five minutes before, for 365 days.
        QVERIFY(text.contains("Not Before: Mar 14 16:55:00 2026 GMT"));
        QVERIFY(text.contains("Not After : Mar 14 16:55:00 2027 GMT"));
        QCOMPARE(identity.notAfter(), Timestamp::utc(2027, 3, 14, 16, 55, 0));

        // Exactly two extensions, in this order, and nothing else.
        const QRegularExpression extensionLine(R"(^\s+X509v3 [^:]+:.*$)", QRegularExpression::MultilineOption);
        QStringList extensions;
        for (auto it = extensionLine.globalMatch(text); it.hasNext();) {
            const QString line = it.next().captured(0).trimmed();
            if (line != "X509v3 extensions:")
                extensions << line;
        }
        QCOMPARE(extensions,
                 QStringList({"X509v3 Extended Key Usage:", "X509v3 Basic Constraints: critical"}));
        QVERIFY(text.contains(QRegularExpression(R"(X509v3 Extended Key Usage:\s*\n\s*TLS Web Server Authentication\s*\n)")));
        // The basic constraints value is an empty sequence.
        const QString asn1 = openSsl({"asn1parse"}, certificatePem);
        QVERIFY(asn1.contains("X509v3 Basic Constraints"));
        QVERIFY(asn1.contains(QRegularExpression(R"(X509v3 Basic Constraints\s*\n.*BOOLEAN\s*:255\s*\n.*OCTET STRING\s*\[HEX DUMP\]:3000)")));
        QCOMPARE(asn1.count("UTCTIME"), 2);
        QVERIFY(asn1.contains(QString::fromStdString("PRINTABLESTRING   :Korimbet Raruze " + scope)));

        // Serial: the 16 characters of a 12-byte URL-safe token, as a number.
        const QByteArray serial = identity.certificate().serialNumber();
        QCOMPARE(serial.size(), 16);
        QVERIFY(QRegularExpression("^[A-Za-z0-9_-]{16}$").match(QString::fromLatin1(serial)).hasMatch());
        QVERIFY(text.contains(serial.toHex(':')));

        // PEM forms: CRLF for the certificate, LF for the key.
        QVERIFY(certificatePem.starts_with("-----BEGIN CERTIFICATE-----\r\n"));
        QVERIFY(certificatePem.find("\r\n-----END CERTIFICATE-----") != std::string::npos);
        QVERIFY(QString::fromStdString(certificatePem).remove("\r\n").count('\n') == 0);
        QVERIFY(identity.privateKeyPem().starts_with("-----BEGIN PRIVATE KEY-----\n"));
        QVERIFY(identity.privateKeyPem().find('\r') == std::string::npos);

        // The fingerprint is openssl's SHA-256 fingerprint, lower case without colons.
        const QString fingerprint = openSsl({"x509", "-noout", "-fingerprint", "-sha256"}, certificatePem);
        QCOMPARE(fingerprint.section('=', 1).trimmed().remove(':').toLower().toStdString(), identity.fingerprint());
        QCOMPARE(certificateFingerprint(certificatePem), identity.fingerprint());
    }

    void commonNamesOfOtherCharactersAreUtf8()
    {
        const auto identity = await(LanIdentityStore::generateIdentity("Kasse_Süd", now()));
        const QString asn1 = openSsl({"asn1parse"}, identity.certificatePem());
        QVERIFY(asn1.contains("UTF8STRING"));
        QVERIFY(!asn1.contains("PRINTABLESTRING"));
    }

    void valueFromTheOlderLocationMovesToTheCurrentOne()
    {
        InMemorySecureStorage storage;
        const auto old = makeLanIdentity(now().addSeconds(-60), now().addSeconds(200LL * 86400));
        storage.put(key, old.toStorageJson(), LanIdentityStore::olderLocation());
        LanIdentityStore store(storage, _clock);

        QCOMPARE(await(store.load(scope)).fingerprint(), old.fingerprint());
        QCOMPARE(storage.peek(key, LanIdentityStore::currentLocation()), old.toStorageJson());
        QCOMPARE(storage.writeCount(), 1);
        QCOMPARE(await(store.load(scope)).fingerprint(), old.fingerprint());
        QCOMPARE(storage.writeCount(), 1);
    }

    void olderLocationFailures_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("details");
        QTest::addColumn<bool>("propagates");
        QTest::newRow("missing entitlement") << "Unexpected security result code" << "-34018" << false;
        QTest::newRow("other result") << "Unexpected security result code" << "-25300" << true;
        QTest::newRow("other code") << "AccessDenied" << "-34018" << true;
    }
    void olderLocationFailures()
    {
        QFETCH(QString, code);
        QFETCH(QString, details);
        QFETCH(bool, propagates);
        InMemorySecureStorage storage;
        const auto codeText = code.toStdString();
        const auto detailsText = details.toStdString();
        storage.setFailureHook([&](InMemorySecureStorage::Operation operation, const std::string &,
                                   const SecureStorageOptions &options) -> std::optional<PlatformError> {
            if (operation == InMemorySecureStorage::Operation::read && options.useDataProtectionKeychain)
                return platformError(codeText.c_str(), detailsText.c_str());
            return std::nullopt;
        });
        LanIdentityStore store(storage, _clock);
        if (propagates) {
            QVERIFY_THROWS_EXCEPTION(PlatformError, await(store.load(scope)));
            QCOMPARE(storage.size(), size_t(0));
        } else {
            await(store.load(scope));
            QVERIFY(storage.peek(key, LanIdentityStore::currentLocation()));
        }
    }

    void currentLocationFailuresPropagate()
    {
        InMemorySecureStorage storage;
        storage.setFailureHook([](InMemorySecureStorage::Operation operation, const std::string &,
                                  const SecureStorageOptions &) -> std::optional<PlatformError> {
            if (operation == InMemorySecureStorage::Operation::write)
                return platformError("OtherError", "7");
            return std::nullopt;
        });
        LanIdentityStore store(storage, _clock);
        try {
            await(store.load(scope));
            QFAIL("the write failure did not reach the caller");
        } catch (const PlatformError &error) {
            QCOMPARE(error.code(), std::string("OtherError"));
        }
        QCOMPARE(storage.size(), size_t(0));
    }

    void unreadableStoredValuesAreUnavailableAndKept_data()
    {
        const auto good = makeLanIdentity(now().addSeconds(-60), now().addSeconds(100LL * 86400));
        const auto other = makeLanIdentity(now().addSeconds(-60), now().addSeconds(100LL * 86400), testRsaKey(1));
        const auto small = crypto::RsaKey::generate(1024);
        crypto::SelfSignedCertificateFields fields{"small", QByteArray(1, 1), now().addSeconds(-60),
                                               now().addSeconds(86400)};
        const auto smallCertificate = crypto::createSelfSignedCertificate(small, fields).toPem();

        QTest::addColumn<QString>("value");
        QTest::newRow("not JSON") << "{not json";
        QTest::newRow("a list") << "[]";
        QTest::newRow("no certificate") << R"({"private_key":"x"})";
        QTest::newRow("number certificate")
            << QString::fromStdString(R"({"private_key":)" + Json(good.privateKeyPem()).dump() + R"(,"certificate":7})");
        QTest::newRow("unreadable PEM")
            << QString::fromStdString(identityStorageJson("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
                                                          good.certificatePem()));
        QTest::newRow("certificate of another key")
            << QString::fromStdString(identityStorageJson(good.privateKeyPem(), other.certificatePem()));
        QTest::newRow("1024-bit key")
            << QString::fromStdString(identityStorageJson(small.toPrivateKeyPem(), smallCertificate));
    }
    void unreadableStoredValuesAreUnavailableAndKept()
    {
        QFETCH(QString, value);
        InMemorySecureStorage storage;
        storage.put(key, value.toStdString(), LanIdentityStore::currentLocation());
        LanIdentityStore store(storage, _clock);
        try {
            await(store.load(scope));
            QFAIL("an unreadable identity was accepted");
        } catch (const LanIdentityUnavailable &error) {
            QCOMPARE(error.message(), std::string(lanIdentityUnavailableText));
        }
        QCOMPARE(storage.peek(key), value.toStdString());
        QCOMPARE(storage.writeCount(), 0);
    }

    void expectedFingerprintMustMatch()
    {
        InMemorySecureStorage storage;
        LanIdentityStore store(storage, _clock);
        const std::string someone = std::string(64, 'a');
        // Nothing stored: nothing is generated for a pinned resume.
        QVERIFY_THROWS_EXCEPTION(LanIdentityUnavailable, await(store.load(scope, someone)));
        QCOMPARE(storage.size(), size_t(0));

        const auto identity = await(store.load(scope));
        QCOMPARE(await(store.load(scope, identity.fingerprint())).fingerprint(), identity.fingerprint());
        QVERIFY_THROWS_EXCEPTION(LanIdentityUnavailable, await(store.load(scope, someone)));
        QCOMPARE(storage.writeCount(), 1);
    }

    void expiringAndExpiredIdentities_data()
    {
        QTest::addColumn<int64_t>("secondsLeft");
        QTest::addColumn<bool>("newSession");
        QTest::addColumn<QString>("outcome"); // kept, replaced, unavailable
        constexpr int64_t day = 86400;
        QTest::newRow("10 days, same session") << 10 * day << false << "kept";
        QTest::newRow("10 days, new session") << 10 * day << true << "replaced";
        QTest::newRow("30 days and a second, new session") << 30 * day + 1 << true << "kept";
        QTest::newRow("29 days, new session") << 29 * day << true << "replaced";
        QTest::newRow("expired, same session") << int64_t(-1) << false << "unavailable";
        QTest::newRow("ends now, same session") << int64_t(0) << false << "unavailable";
        QTest::newRow("expired, new session") << int64_t(-1) << true << "replaced";
    }
    void expiringAndExpiredIdentities()
    {
        QFETCH(int64_t, secondsLeft);
        QFETCH(bool, newSession);
        QFETCH(QString, outcome);
        InMemorySecureStorage storage;
        const auto stored = makeLanIdentity(now().addSeconds(-300LL * 86400), now().addSeconds(secondsLeft));
        storage.put(key, stored.toStorageJson());
        LanIdentityStore store(storage, _clock);

        if (outcome == "unavailable") {
            QVERIFY_THROWS_EXCEPTION(LanIdentityUnavailable, await(store.load(scope, std::nullopt, newSession)));
            QCOMPARE(storage.peek(key), stored.toStorageJson());
            return;
        }
        const auto loaded = await(store.load(scope, std::nullopt, newSession));
        if (outcome == "kept") {
            QCOMPARE(loaded.fingerprint(), stored.fingerprint());
            QCOMPARE(storage.writeCount(), 0);
        } else {
            QVERIFY(loaded.fingerprint() != stored.fingerprint());
            QCOMPARE(storage.peek(key), loaded.toStorageJson());
            QVERIFY(loaded.isUnexpired(_clock));
        }
    }

    void concurrentLoadsShareOneGeneration()
    {
        InMemorySecureStorage storage;
        LanIdentityStore store(storage, _clock);
        auto first = store.load(scope);
        auto second = store.load(scope);
        const auto a = await(std::move(first));
        const auto b = await(std::move(second));
        QCOMPARE(a.fingerprint(), b.fingerprint());
        QCOMPARE(storage.writeCount(), 1);
    }

    void aWaitingLoadFailsWithTheRunningOne()
    {
        InMemorySecureStorage storage;
        int failures = 1;
        storage.setFailureHook([&](InMemorySecureStorage::Operation operation, const std::string &,
                                   const SecureStorageOptions &) -> std::optional<PlatformError> {
            if (operation == InMemorySecureStorage::Operation::write && failures-- > 0)
                return platformError("OtherError", "first");
            return std::nullopt;
        });
        LanIdentityStore store(storage, _clock);
        auto first = store.load(scope);
        auto second = store.load(scope);
        auto third = store.regenerate(scope);
        for (auto *task : {&first, &second}) {
            try {
                await(std::move(*task));
                QFAIL("the load did not fail");
            } catch (const PlatformError &error) {
                QCOMPARE(error.details(), std::string("first"));
            }
        }
        // Regeneration ignores the failure it waited for.
        const auto regenerated = await(std::move(third));
        QCOMPARE(storage.peek(key), regenerated.toStorageJson());
        // Once nothing runs, loads work again.
        QCOMPARE(await(store.load(scope)).fingerprint(), regenerated.fingerprint());
    }

    void regenerateAlwaysReplaces()
    {
        InMemorySecureStorage storage;
        LanIdentityStore store(storage, _clock);
        const auto first = await(store.load(scope));
        const auto second = await(store.regenerate(scope));
        QVERIFY(first.fingerprint() != second.fingerprint());
        QCOMPARE(storage.peek(key), second.toStorageJson());
        QCOMPARE(await(store.load(scope)).fingerprint(), second.fingerprint());
    }

    void fromPemChecksTheKeyPair()
    {
        const auto identity = makeLanIdentity(now().addSeconds(-60), now().addSeconds(86400));
        const auto other = makeLanIdentity(now().addSeconds(-60), now().addSeconds(86400), testRsaKey(1));
        QVERIFY_THROWS_EXCEPTION(LanIdentityUnavailable,
                                 LanIdentity::fromPem(identity.privateKeyPem(), other.certificatePem()));
        QVERIFY_THROWS_EXCEPTION(FormatError, LanIdentity::fromPem("garbage", identity.certificatePem()));
        QVERIFY_THROWS_EXCEPTION(FormatError, LanIdentity::fromPem(identity.privateKeyPem(), "garbage"));
        const auto again = LanIdentity::fromPem(identity.privateKeyPem(), identity.certificatePem());
        QCOMPARE(again.fingerprint(), identity.fingerprint());
        QCOMPARE(again.notAfter(), identity.notAfter());
    }

    void signaturesVerifyUnderTheCertificateKey()
    {
        const auto identity = makeLanIdentity(now().addSeconds(-60), now().addSeconds(86400));
        const std::string text = R"(["korimbet_raruda_key_proof",3,"sé"])";
        const std::string signature = identity.sign(text);
        const QByteArray raw = crypto::base64Decode(signature);
        QCOMPARE(raw.size(), 256);
        QCOMPARE(crypto::base64Encode(raw), signature);
        const auto publicKey = publicKeyFromCertificatePem(identity.certificatePem());
        QVERIFY(publicKey.verifySha256(QByteArray::fromStdString(text), raw));
        QVERIFY(!publicKey.verifySha256(QByteArray::fromStdString(text + " "), raw));
    }

    void certificateFingerprints_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("valid");
        QTest::newRow("64 lower hex") << "\"" + QString(64, 'a').replace(0, 10, "0123456789") + "\"" << true;
        QTest::newRow("upper hex") << "\"" + QString(64, 'A') + "\"" << false;
        QTest::newRow("three letters") << "\"abc\"" << false;
        QTest::newRow("63 digits") << "\"" + QString(63, 'a') + "\"" << false;
        QTest::newRow("65 digits") << "\"" + QString(65, 'a') + "\"" << false;
        QTest::newRow("not hex") << "\"" + QString(63, 'a') + "g\"" << false;
        QTest::newRow("trailing newline") << "\"" + QString(64, 'a') + "\\n\"" << false;
        QTest::newRow("a number") << "7" << false;
        QTest::newRow("null") << "null" << false;
    }
    void certificateFingerprints()
    {
        QFETCH(QString, json);
        QFETCH(bool, valid);
        QCOMPARE(isCertificateFingerprint(json::parse(json.toStdString())), valid);
    }

    void secureRandomTokens()
    {
        QCOMPARE(secureRandomToken().size(), size_t(43));
        QCOMPARE(secureRandomToken(12).size(), size_t(16));
        const QRegularExpression alphabet("^[A-Za-z0-9_-]+$");
        for (int i = 0; i < 20; ++i)
            QVERIFY(alphabet.match(QString::fromStdString(secureRandomToken(i + 1))).hasMatch());
        QVERIFY(secureRandomToken() != secureRandomToken());
    }

    void serverContextServesTheIdentity()
    {
        const auto identity = makeLanIdentity(now().addSeconds(-60), now().addSeconds(86400));
        const auto context = identity.serverContext();
        QCOMPARE(context.protocol(), QSsl::TlsV1_2OrLater);
        QVERIFY(context.caCertificates().isEmpty());
        QCOMPARE(context.localCertificate().toDer(), identity.certificate().der());
        QVERIFY(!context.privateKey().isNull());
        QCOMPARE(context.privateKey().length(), 2048);
    }
};

QTEST_GUILESS_MAIN(TestLanIdentity)
#include "tst_lan_identity.moc"
