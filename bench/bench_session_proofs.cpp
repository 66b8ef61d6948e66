// Per commit a host signs once and every station checks once; per second a
// host sends every peer a heartbeat with the whole roster. Each is measured
// beside its floor in the same run: the bare RSA operation, and a plain
// JSON parse and write of the same text.

#include "core/crypto.h"
#include "core/crypto_rsa.h"
#include "core/scan_record.h"
#include "core/session_records.h"
#include "lan/lan_identity.h"
#include "lan/session_proofs.h"
#include "lan/session_protocol.h"

#include <benchmark/benchmark.h>

namespace {

// The commit, the heartbeat and the calls that check or read them share these ids. The verify
// benchmark passes kEvent and kSession beside a commit built with the same two, so changing an id
// in one place only would leave them disagreeing.
const std::string kEvent = "6f0c2a4e-9d1b-4c37-8e5a-2b7d9f10c3e1";
const std::string kSession = "a81d4f62-3c5e-4b90-9f17-5e2c8d4a6b03";
const std::string kHost = "station-host-0001";

// Builds the certificate from the same key it then hands over, and passes both on as PEM text, so
// the identity's certificate and private key belong together.
kr::LanIdentity makeIdentity(const kr::crypto::RsaKey &key)
{
    kr::crypto::SelfSignedCertificateFields fields;
    fields.commonName = "Korimbet Raruze " + kHost;
    fields.serialNumber = kr::crypto::randomBytes(12);
    // A certificate serial is a signed DER integer, so a set top bit would make it negative. The
    // mask clears that bit alone: 0xff becomes 0x7f, while 0x25 stays as it is.
    fields.serialNumber[0] = char(fields.serialNumber[0] & 0x7f);
    fields.notBefore = kr::Timestamp::utc(2026, 1, 1);
    fields.notAfter = kr::Timestamp::utc(2027, 1, 1);
    const auto certificate = kr::crypto::createSelfSignedCertificate(key, fields);
    return kr::LanIdentity::fromPem(key.toPrivateKeyPem(), certificate.toPem());
}

// A committed admission as the host signs it.
kr::Json commitMap()
{
    kr::ScanResultCardModel::Fields f;
    f.id = f.clientScanId = "3e9b7c21-5a4d-4f08-b6c2-91d0e7a4f5b8";
    f.source = kr::ScanSource::camera;
    f.rawPayloadHash = std::string(64, 'a');
    f.status = kr::ScanStatus::accepted;
    f.eventUuid = kEvent;
    f.sessionUuid = kSession;
    f.guestTicketUuid = "b4c1d2e3-f405-4617-8829-3a4b5c6d7e8f";
    f.issuedTicketUuid = "c5d2e3f4-0516-4728-9930-4b5c6d7e8f90";
    f.authority = kr::ScanAuthority::hostCommit;
    f.commitDeviceId = kHost;
    f.commitLeaderTerm = 3;
    f.commitSequence = 1204;
    f.ticketName = "General admission";
    f.ticketHolderName = "Adaeze Okafor";
    f.quantity = 1;
    f.capturedAt = kr::Timestamp::local(2026, 3, 14, 19, 42, 7, 123456);
    f.latestSeenAt = f.capturedAt;
    f.deviceId = "station-peer-0007";
    f.deviceName = "North gate 2";
    f.scannerUserId = "user-8841";
    f.scannerName = "Chidi";
    f.message = "Welcome, Adaeze!";
    f.syncStatus = kr::SyncStatus::pendingBackend;
    kr::Json row = kr::ScanResultCardModel(f).toSql(std::string("KR7-9QX4-M2PA-TT6Z"));
    row["master_seq"] = 2411;
    return row;
}

// Members are initialised in the order they are declared, and each one builds on those above it:
// key, identity, commit, signed commit, then the trust entry and the decoded proof. Moving one
// above what it reads would use an object not yet constructed.
struct Fixture {
    kr::crypto::RsaKey key = kr::crypto::RsaKey::generate(2048);
    kr::LanIdentity identity = makeIdentity(key);
    kr::Json commit = commitMap();
    kr::Json signedCommit = kr::signHostCommit(commit, identity);
    // The entry is filed under kHost, the id commitMap puts in commitDeviceId, and holds the
    // fingerprint of the identity that signed the commit.
    kr::TrustedCommitCertificates trusted{{kHost, {identity.fingerprint()}}};
    // The payload and signature are taken from the real proof, so the bare RSA floors work on the
    // very bytes of the signed commit and not on a made-up buffer of another length.
    QByteArray payload = kr::crypto::base64Decode(signedCommit["host_commit_proof"]["payload_base64"].get<std::string>());
    QByteArray signature =
        kr::crypto::base64Decode(signedCommit["host_commit_proof"]["signature_base64"].get<std::string>());
    std::string heartbeat = heartbeatFrame();

    // Static because it runs while the fixture is still being constructed, and it needs none of
    // its members.
    static std::string heartbeatFrame()
    {
        kr::SessionCommitCoverage coverage;
        // Multiples of 97 are left out so that the coverage has gaps. Of 400 sequences, 97, 194,
        // 291 and 388 are missing, which leaves 396 per device in five runs (1-96, 98-193,
        // 195-290, 292-387, 389-400) and 1188 over the three devices.
        for (int device = 0; device < 3; ++device)
            for (int sequence = 1; sequence <= 400; ++sequence)
                if (sequence % 97 != 0)
                    coverage.add(kr::Json{{"commit_device_id", "station-" + std::to_string(device)},
                                          {"commit_leader_term", device + 1},
                                          {"commit_sequence", sequence}});
        kr::HostHeartbeatFields fields;
        fields.masterDeviceId = kHost;
        fields.manifestCursor = "c_000000000018f3a2";
        fields.masterSeq = 1197;
        fields.manifestRelayAvailable = false;
        // Fifteen stations with varied fields: entry 0 is the master and the rest are peers, and
        // log indexes run from 1190 to 1204.
        for (int i = 0; i < 15; ++i) {
            kr::RosterEntry::Fields e;
            e.sessionUuid = kSession;
            e.eventUuid = kEvent;
            e.deviceId = "station-peer-" + std::to_string(1000 + i);
            e.deviceName = "Gate " + std::to_string(i + 1);
            e.platform = "linux";
            e.hostCapable = i % 2 == 0;
            e.role = i == 0 ? kr::SessionRole::master : kr::SessionRole::peer;
            e.leaderTerm = 3;
            e.lastSeenAt = kr::Timestamp::local(2026, 3, 14, 19, 42, 7, 1000 * i);
            e.lastLogIndex = 1190 + i;
            e.currentIp = "10.77.0." + std::to_string(10 + i);
            e.currentPort = 41000 + i;
            e.batteryLevel = 0.5 + i / 100.0;
            e.isCharging = i % 3 == 0;
            e.participantLabel = "Door " + std::to_string(i);
            e.scannerUserId = "user-" + std::to_string(8800 + i);
            // i % 6 keeps the letter between a and f, so the text stays valid hex at the 64 digits
            // of a SHA-256 fingerprint.
            e.certificateFingerprint = std::string(64, char('a' + i % 6));
            fields.roster.emplace_back(e);
            // True for i = 0, 4, 8 and 12, so four devices are listed. The entry was passed on as
            // an lvalue, so its deviceId can still be read here.
            if (i % 4 == 0)
                fields.manifestRelayDevices.push_back(e.deviceId);
        }
        fields.sentAt = kr::Timestamp::local(2026, 3, 14, 19, 42, 8);
        return kr::SessionMessage(kr::SessionMessageKind::heartbeat, kSession, 3,
                                  kr::hostHeartbeatData(fields, coverage))
            .toJson();
    }
};

// Built on the first call and then kept, so all benchmarks share one key and one commit. Each
// calls this before its loop, which keeps the 2048-bit key generation out of the timings.
Fixture &fixture()
{
    static Fixture instance;
    return instance;
}

void BM_RsaSignFloor(benchmark::State &state)
{
    auto &f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(f.key.signSha256(f.payload));
}

// Signs the commit that carries no proof yet. What this takes beyond BM_RsaSignFloor is the work
// around the RSA operation.
void BM_SignHostCommit(benchmark::State &state)
{
    auto &f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(kr::signHostCommit(f.commit, f.identity));
}

void BM_RsaVerifyFloor(benchmark::State &state)
{
    auto &f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(f.key.verifySha256(f.payload, f.signature));
}

void BM_VerifyHostCommitProof(benchmark::State &state)
{
    auto &f = fixture();
    for (auto _ : state) {
        // Starts from the signed commit as JSON, so whatever is done besides the RSA check counts
        // here and not in BM_RsaVerifyFloor.
        auto verified = kr::verifyHostCommitProof(f.signedCommit, kEvent, kSession, f.trusted);
        if (!verified)
            state.SkipWithError("the commit did not verify");
        benchmark::DoNotOptimize(verified);
    }
}

void BM_HeartbeatJsonFloor(benchmark::State &state)
{
    auto &f = fixture();
    // The frame's size is shown beside the time, since the cost of parsing and writing depends on
    // it.
    state.SetLabel(std::to_string(f.heartbeat.size()) + " bytes");
    for (auto _ : state)
        benchmark::DoNotOptimize(kr::Json::parse(f.heartbeat).dump());
}

void BM_HeartbeatParseAndWrite(benchmark::State &state)
{
    auto &f = fixture();
    for (auto _ : state) {
        auto message = kr::SessionMessage::parse(f.heartbeat);
        if (!message)
            state.SkipWithError("the heartbeat did not parse");
        benchmark::DoNotOptimize(message->toJson());
    }
}

// What a peer does with it: the roster entries and the three coverage forms.
void BM_HeartbeatReadByPeer(benchmark::State &state)
{
    // The frame is parsed anew in each iteration, so this figure includes the message parse as
    // well as the reading of its fields.
    auto &f = fixture();
    for (auto _ : state) {
        const auto message = kr::SessionMessage::parse(f.heartbeat);
        const kr::Json &data = message->data();
        std::vector<kr::RosterEntry> roster;
        for (const auto &entry : data["roster"])
            roster.push_back(kr::RosterEntry::fromJson(entry, kEvent, kSession));
        benchmark::DoNotOptimize(roster);
        benchmark::DoNotOptimize(kr::parseCommitVector(data["commit_heads"]));
        benchmark::DoNotOptimize(kr::parseCommitVector(data["commit_vector"]));
        benchmark::DoNotOptimize(kr::parseCommitRanges(data["commit_received"]));
    }
}

} // namespace

// Benchmarks run in the order they are registered, so each floor is printed just above the figure
// it is compared with.
BENCHMARK(BM_RsaSignFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignHostCommit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RsaVerifyFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyHostCommitProof)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeartbeatJsonFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeartbeatParseAndWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeartbeatReadByPeer)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
