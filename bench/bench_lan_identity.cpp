// The station's RSA work per commit: one signature by the host, one check by
// every receiver, and the fingerprint taken of the signer's certificate.

#include "core/crypto.h"
#include "core/crypto_rsa.h"
#include "lan/lan_identity.h"

#include <benchmark/benchmark.h>

namespace {

// Members initialise in declaration order, and the order matters: the identity and the signature
// both need the key, and the signature also needs the text.
struct Fixture {
    kr::crypto::RsaKey key = kr::crypto::RsaKey::generate(2048);
    kr::LanIdentity identity = makeIdentity(key);
    std::string text = std::string(R"({"type":"korimbet_raruda_host_commit_v3","scan":{"client_scan_id":")") +
                       std::string(400, 'x') + "\"}}";
    // Signed with the same key that the identity's certificate carries, so the key read from that
    // certificate matches this signature.
    QByteArray signature = key.signSha256(QByteArray::fromStdString(text));

    // Static because it runs while the fixture's members are still being initialised, so it takes
    // the key as an argument.
    static kr::LanIdentity makeIdentity(const kr::crypto::RsaKey &key)
    {
        kr::crypto::SelfSignedCertificateFields fields;
        fields.commonName = "Korimbet Raruze bench";
        fields.serialNumber = kr::crypto::randomBytes(12);
        fields.notBefore = kr::Timestamp::utc(2026, 1, 1);
        fields.notAfter = kr::Timestamp::utc(2027, 1, 1);
        const auto certificate = kr::crypto::createSelfSignedCertificate(key, fields);
        return kr::LanIdentity::fromPem(key.toPrivateKeyPem(), certificate.toPem());
    }
};

Fixture &fixture()
{
    // Built on the first call, which each benchmark makes before its timed loop, so key generation
    // stays out of the figures.
    static Fixture instance;
    return instance;
}

void BM_SignText(benchmark::State &state)
{
    auto &f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(f.identity.sign(f.text));
}

// Reads the public key from the PEM text in every iteration, so the figure is certificate parsing
// plus the RSA check. Only the conversion of the text is done beforehand.
void BM_VerifyFromCertificate(benchmark::State &state)
{
    auto &f = fixture();
    const QByteArray data = QByteArray::fromStdString(f.text);
    for (auto _ : state) {
        const auto key = kr::publicKeyFromCertificatePem(f.identity.certificatePem());
        benchmark::DoNotOptimize(key.verifySha256(data, f.signature));
    }
}

void BM_CertificateFingerprint(benchmark::State &state)
{
    auto &f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(kr::certificateFingerprint(f.identity.certificatePem()));
}

} // namespace

BENCHMARK(BM_SignText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyFromCertificate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CertificateFingerprint)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
