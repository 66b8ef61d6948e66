#include "core/crypto.h"
#include "core/crypto_rsa.h"
#include "core/errors.h"
#include "support/child_main.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>

#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace kr;
using namespace kr::crypto;

namespace {

QByteArray bytes(std::string_view text)
{
    return QByteArray(text.data(), qsizetype(text.size()));
}

// openssl(1) reading what we wrote: an independent check of the encodings.
QByteArray runOpenSsl(const QStringList &arguments, const QByteArray &input)
{
    QProcess process;
    process.start("openssl", arguments);
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(20000) || process.exitCode() != 0)
        return {};
    return process.readAllStandardOutput();
}

const RsaKey *exitKey = nullptr;

// The child of the exit test: signs on pool threads and returns, with a last
// exit handler (registered first, so it runs after any other) that signs on a
// thread of its own, as a pool thread that is still ending at exit would use
// what OpenSSL holds for it.
int signAtExit(int argc, char **argv)
{
    std::atexit([] {
        std::thread([] {
            try {
                exitKey->signSha256("at exit");
                std::puts("signed at exit");
            } catch (const std::exception &error) {
                std::printf("failed at exit: %s\n", error.what());
            }
            std::fflush(stdout);
        }).join();
    });
    QCoreApplication app(argc, argv);
    exitKey = new RsaKey(RsaKey::generate(2048));
    QList<QFuture<QByteArray>> signatures;
    for (int i = 0; i < 4; ++i)
        signatures.append(QtConcurrent::run([] { return exitKey->signSha256("on a pool thread"); }));
    for (auto &signature : signatures)
        signature.waitForFinished();
    return 0;
}

} // namespace

class TestCryptoRsa : public QObject {
    Q_OBJECT

    RsaKey _key = RsaKey::generate(2048);

private Q_SLOTS:
    void pemEncodingUsesTheRequestedLineEnds_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("crlf");
        for (const int length : {1, 47, 48, 49, 96, 300})
            for (const bool crlf : {false, true})
                QTest::addRow("%d bytes %s", length, crlf ? "crlf" : "lf") << length << crlf;
    }
    void pemEncodingUsesTheRequestedLineEnds()
    {
        QFETCH(int, length);
        QFETCH(bool, crlf);
        const QByteArray der = randomBytes(length);
        const std::string pem = pemEncode(der, "THING", crlf ? PemLineEnd::crlf : PemLineEnd::lf);
        const std::string end = crlf ? "\r\n" : "\n";

        QVERIFY(pem.starts_with("-----BEGIN THING-----" + end));
        QVERIFY(pem.ends_with("-----END THING-----" + end));
        // Every line is ended the same way and no body line is longer than 64.
        size_t start = 0;
        while (start < pem.size()) {
            const size_t stop = pem.find(end, start);
            QVERIFY(stop != std::string::npos);
            const std::string line = pem.substr(start, stop - start);
            QVERIFY(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos);
            if (!line.starts_with("-----"))
                QVERIFY(line.size() <= 64 && !line.empty());
            start = stop + end.size();
        }
        QCOMPARE(pemDecode(pem, "THING"), der);
    }

    void pemDecodingRefusesWhatIsNotThatBlock_data()
    {
        QTest::addColumn<QString>("pem");
        QTest::newRow("other label") << "-----BEGIN KEY-----\nAAAA\n-----END KEY-----\n";
        QTest::newRow("not closed") << "-----BEGIN THING-----\nAAAA\n";
        QTest::newRow("bad base64") << "-----BEGIN THING-----\nAA*A\n-----END THING-----\n";
        QTest::newRow("blank inside") << "-----BEGIN THING-----\nAA AA\n-----END THING-----\n";
        QTest::newRow("empty") << "-----BEGIN THING-----\n-----END THING-----\n";
        QTest::newRow("lone carriage return") << "-----BEGIN THING-----\nAAAA\rAAAA\n-----END THING-----\n";
    }
    void pemDecodingRefusesWhatIsNotThatBlock()
    {
        QFETCH(QString, pem);
        QVERIFY_THROWS_EXCEPTION(FormatError, pemDecode(pem.toStdString(), "THING"));
    }

    void generatedKeysHaveTheAskedSizeAndExponent()
    {
        QCOMPARE(_key.bits(), 2048);
        QVERIFY(_key.hasPrivateKey());
        const QByteArray text = runOpenSsl({"rsa", "-pubin", "-noout", "-text"}, bytes(_key.toPublicKeyPem()));
        QVERIFY(text.contains("Public-Key: (2048 bit)"));
        QVERIFY(text.contains("Exponent: 65537 (0x10001)"));
    }

    void privateKeyPemIsPkcs8AndRoundTrips()
    {
        const std::string pem = _key.toPrivateKeyPem();
        QVERIFY(pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
        QVERIFY(pem.find('\r') == std::string::npos);
        // openssl reads it as an unencrypted PKCS#8 key.
        QVERIFY(!runOpenSsl({"pkcs8", "-nocrypt", "-topk8"}, bytes(pem)).isEmpty());

        const auto again = RsaKey::fromPrivateKeyPem(pem);
        QVERIFY(again.hasPrivateKey());
        QVERIFY(again.samePublicKey(_key));
        QCOMPARE(again.toPrivateKeyPem(), pem);
    }

    void privateKeyReadingRefusesOtherForms()
    {
        // PKCS#1 ("RSA PRIVATE KEY") is not the stored form.
        const QByteArray pkcs1 = runOpenSsl({"rsa", "-traditional"}, bytes(_key.toPrivateKeyPem()));
        QVERIFY(pkcs1.contains("BEGIN RSA PRIVATE KEY"));
        QVERIFY_THROWS_EXCEPTION(FormatError, RsaKey::fromPrivateKeyPem(pkcs1.toStdString()));
        // A PKCS#8 key of another algorithm.
        const QByteArray ec = runOpenSsl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, {});
        QVERIFY(ec.contains("BEGIN PRIVATE KEY"));
        QVERIFY_THROWS_EXCEPTION(FormatError, RsaKey::fromPrivateKeyPem(ec.toStdString()));
        // A private key block whose DER has bytes after the key.
        const QByteArray der = pemDecode(_key.toPrivateKeyPem(), "PRIVATE KEY") + QByteArray(1, '\0');
        QVERIFY_THROWS_EXCEPTION(FormatError, RsaKey::fromPrivateKeyPem(pemEncode(der, "PRIVATE KEY", PemLineEnd::lf)));
    }

    void publicKeysReadFromBothPemForms()
    {
        const std::string spki = _key.toPublicKeyPem();
        QVERIFY(spki.starts_with("-----BEGIN PUBLIC KEY-----\n"));
        const QByteArray pkcs1 = runOpenSsl({"rsa", "-pubin", "-RSAPublicKey_out"}, bytes(spki));
        QVERIFY(pkcs1.contains("BEGIN RSA PUBLIC KEY"));

        for (const std::string &pem : {spki, pkcs1.toStdString()}) {
            const auto key = RsaKey::fromPublicKeyPem(pem);
            QVERIFY(!key.hasPrivateKey());
            QVERIFY(key.samePublicKey(_key));
            QCOMPARE(key.bits(), 2048);
        }
        QVERIFY_THROWS_EXCEPTION(FormatError, RsaKey::fromPublicKeyPem("not a key"));
    }

    void signaturesVerifyOnlyForTheirDataAndKey()
    {
        const QByteArray data = "korimbet \xe2\x80\x94 payload";
        const QByteArray signature = _key.signSha256(data);
        QCOMPARE(signature.size(), 256);
        QVERIFY(_key.verifySha256(data, signature));
        QVERIFY(RsaKey::fromPublicKeyPem(_key.toPublicKeyPem()).verifySha256(data, signature));
        // PKCS#1 v1.5 is deterministic.
        QCOMPARE(_key.signSha256(data), signature);

        QVERIFY(!_key.verifySha256(data + "x", signature));
        for (const int position : {0, 100, 255}) {
            QByteArray flipped = signature;
            flipped[position] = char(flipped[position] ^ 0x01);
            QVERIFY(!_key.verifySha256(data, flipped));
        }
        // Malformed signatures are a plain no, not a failure.
        QVERIFY(!_key.verifySha256(data, signature.left(255)));
        QVERIFY(!_key.verifySha256(data, QByteArray()));
        QVERIFY(!_key.verifySha256(data, signature + "x"));
        QVERIFY(!RsaKey::generate(2048).verifySha256(data, signature));
    }

    void signaturesMatchOpenSsl()
    {
        QTemporaryDir dir;
        QFile keyFile(dir.filePath("key.pem"));
        QVERIFY(keyFile.open(QIODevice::WriteOnly));
        keyFile.write(bytes(_key.toPrivateKeyPem()));
        keyFile.close();
        const QByteArray data = "signed by both";
        const QByteArray theirs = runOpenSsl({"dgst", "-sha256", "-sign", keyFile.fileName()}, data);
        QCOMPARE(theirs, _key.signSha256(data));
    }

    // OpenSSL's state lives as long as the process: freed at exit, a pool
    // thread still ending would free its own part of it a second time.
    void signingStillWorksWhileTheProcessExits()
    {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {"--sign-at-exit"});
        QVERIFY(child.waitForFinished(60000));
        const QByteArray output = child.readAllStandardOutput() + child.readAllStandardError();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 &&
                     output.contains("signed at exit"),
                 qPrintable(QString("exit %1 (%2): %3")
                                .arg(child.exitCode())
                                .arg(child.exitStatus() == QProcess::CrashExit ? "crashed" : "normal",
                                     QString::fromUtf8(output))));
    }

    void selfSignedCertificatesCarryWhatWasAsked()
    {
        SelfSignedCertificateFields fields;
        fields.commonName = "Station (north) 7";
        fields.serialNumber = QByteArray::fromHex("7a2d5f");
        fields.notBefore = Timestamp::utc(2026, 1, 2, 3, 4, 5);
        fields.notAfter = Timestamp::utc(2027, 1, 2, 3, 4, 5);
        const auto certificate = createSelfSignedCertificate(_key, fields);

        QCOMPARE(certificate.notBefore(), fields.notBefore);
        QCOMPARE(certificate.notAfter(), fields.notAfter);
        QCOMPARE(certificate.serialNumber(), fields.serialNumber);
        QVERIFY(certificate.publicKey().samePublicKey(_key));
        QCOMPARE(certificate.fingerprint(), sha256Hex(QByteArrayView(certificate.der())));
        QVERIFY(!certificate.isValidAt(fields.notBefore.addMicros(-1)));
        QVERIFY(certificate.isValidAt(fields.notBefore));
        QVERIFY(certificate.isValidAt(fields.notAfter.addMicros(-1)));
        QVERIFY(!certificate.isValidAt(fields.notAfter));

        const std::string pem = certificate.toPem();
        QVERIFY(pem.starts_with("-----BEGIN CERTIFICATE-----\r\n"));
        QCOMPARE(Certificate::fromPem(pem).der(), certificate.der());
        // The issuer is the subject and the signature is its own.
        QTemporaryDir dir;
        QFile file(dir.filePath("cert.pem"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes(pem));
        file.close();
        const QByteArray verdict = runOpenSsl(
            {"verify", "-partial_chain", "-no_check_time", "-CAfile", file.fileName(), file.fileName()}, {});
        QVERIFY2(verdict.contains(": OK"), verdict.constData());
        const QByteArray asn1 = runOpenSsl({"asn1parse", "-i"}, bytes(pem));
        QVERIFY(asn1.contains("PRINTABLESTRING   :Station (north) 7"));
    }

    void commonNamesOutsidePrintableStringsAreUtf8()
    {
        SelfSignedCertificateFields fields;
        fields.commonName = "Station_\xc3\xa9*";
        fields.serialNumber = QByteArray(1, 1);
        fields.notBefore = Timestamp::utc(2026, 1, 1);
        fields.notAfter = Timestamp::utc(2026, 2, 1);
        const auto pem = createSelfSignedCertificate(_key, fields).toPem();
        const QByteArray asn1 = runOpenSsl({"asn1parse", "-i"}, bytes(pem));
        QVERIFY(asn1.contains("UTF8STRING"));
        QVERIFY(!asn1.contains("PRINTABLESTRING"));
    }

    void certificateReadingRefusesBrokenInput()
    {
        QVERIFY_THROWS_EXCEPTION(FormatError, Certificate::fromPem("nothing here"));
        QVERIFY_THROWS_EXCEPTION(FormatError, Certificate::fromDer(QByteArray("\x30\x03\x02\x01\x01", 5)));
        SelfSignedCertificateFields fields{"x", QByteArray(1, 1), Timestamp::utc(2026, 1, 1), Timestamp::utc(2026, 2, 1)};
        const auto der = createSelfSignedCertificate(_key, fields).der();
        QVERIFY_THROWS_EXCEPTION(FormatError, Certificate::fromDer(der + "x"));
        QVERIFY_THROWS_EXCEPTION(FormatError, Certificate::fromDer(der.left(der.size() - 1)));
    }
};

KR_TEST_MAIN_WITH_CHILDREN(TestCryptoRsa, {"--sign-at-exit", signAtExit})

#include "tst_crypto_rsa.moc"
