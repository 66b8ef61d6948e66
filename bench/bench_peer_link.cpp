// Catch-up of a peer that missed 5,000 commits while it was away: from the
// reconnect until every commit is checked, stored and acknowledged, over real
// TLS on loopback. The floor is the bare check of the same 5,000 host commit
// proofs, measured in the same run.

#include "data/local_database.h"
#include "lan/peer/local_peer_link_store.h"
#include "lan/peer/peer_link.h"
#include "lan/session_proofs.h"
#include "lan/session_protocol.h"
#include "support/peer_station.h"
#include "support/scripted_session_host.h"
#include "support/temp_app_dir.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

using namespace kr;
using namespace kr::test;

namespace {

constexpr int missed = 5000;

// Builds the stored form of one host commit. Ids and payload hash derive from the sequence, so 7
// gives scan-7 and hash-7, and no two of the 5,000 cards collide.
ScanResultCardModel committedCard(int sequence)
{
    ScanResultCardModel::Fields f;
    f.id = "scan-" + std::to_string(sequence);
    f.clientScanId = f.id;
    f.rawPayloadHash = "hash-" + std::to_string(sequence);
    f.status = ScanStatus::accepted;
    f.eventUuid = eventId;
    f.sessionUuid = sessionId;
    f.recordKind = ScanRecordKind::admissionCommand;
    f.authority = ScanAuthority::hostCommit;
    f.originSequence = sequence; // the origin station numbered it when it stored it
    f.commitDeviceId = hostDevice;
    f.commitLeaderTerm = 1;
    f.commitSequence = sequence;
    // Each card lies 1 ms after the one before, so sequence 5000 is captured at 18:00:05.000.
    f.capturedAt = Timestamp::local(2026, 3, 14, 18, 0, 0).addMillis(sequence);
    f.latestSeenAt = f.capturedAt;
    f.deviceId = "device-b";
    f.deviceName = "Door 2";
    f.scannerName = "Someone";
    f.message = "Checked in.";
    f.syncStatus = SyncStatus::pendingBackend;
    return ScanResultCardModel(f);
}

// Signs all commits once for all benchmarks. The two vectors run in parallel: index i in both
// belongs to sequence i + 1, which the store benchmark relies on when it pairs them.
struct Commits {
    std::vector<Json> signedCommits;
    std::vector<Json> messages;
    Commits()
    {
        for (int sequence = 1; sequence <= missed; ++sequence) {
            const Json row = committedCard(sequence).toSql("RAW-" + std::to_string(sequence));
            Json commit = signHostCommit(row, hostIdentity());
            // The message is built before the commit is moved into signedCommits, as the
            // moved-from value can no longer be used.
            messages.push_back(commitData(Json(nullptr), Json(nullptr), row, commit, sequence));
            signedCommits.push_back(std::move(commit));
        }
    }
};

const Commits &commits()
{
    static const Commits instance;
    return instance;
}

// Keeps this thread's event loop turning between checks, so the link and the scripted host can
// make progress. There is no time limit: a condition that never holds keeps the run here.
void spinUntil(const std::function<bool()> &done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

void BM_VerifyCommitProofs(benchmark::State &state)
{
    const auto &c = commits();
    // Trusts the same identity that signed the commits, under the device id their rows carry.
    const TrustedCommitCertificates trusted{{hostDevice, {hostIdentity().fingerprint()}}};
    for (auto _ : state) {
        for (const auto &commit : c.signedCommits)
            benchmark::DoNotOptimize(verifyHostCommitProof(commit, eventId, sessionId, trusted));
    }
    // The rate multiplies the count by the iterations before dividing by the time: 3 iterations of
    // 200 ms give 15,000 / 0.6 s = 25,000 commits a second.
    state.counters["commits_per_s"] = benchmark::Counter(double(missed), benchmark::Counter::kIsIterationInvariantRate);
}

// The store's share: the same 5,000 commits saved, each read back inside its
// save, without the link. range(0): commits per store transaction (1 as a lone
// commit is stored, PeerLink::commitApplyBatch as commits waiting together are).
void BM_StoreCommitsOnly(benchmark::State &state)
{
    const auto &c = commits();
    const size_t perTransaction = size_t(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration starts from a new directory and database, so no save meets rows of an
        // earlier one. The directory is declared first and so outlives the database in it.
        TempAppDir dir;
        InMemorySecureStorage storage;
        LocalDatabase database([path = dir.path().toStdString()] { return path; }, storage, false);
        LocalPeerLinkStore store(database);
        await(database.activatePeerScope(sessionId));
        state.ResumeTiming();
        // What the coroutine needs comes in as parameters, because captures would live in the
        // closure and not in the coroutine's frame.
        await([](LocalPeerLinkStore &store, const Commits &c, size_t perTransaction) -> QCoro::Task<void> {
            for (size_t first = 0; first < size_t(missed); first += perTransaction) {
                std::vector<PeerLinkStore::ScanToStore> batch;
                // The last batch is cut at the end of the list: 64 per transaction would give 78
                // full batches and one of 8.
                for (size_t i = first; i < std::min(size_t(missed), first + perTransaction); ++i) {
                    const Json &scan = c.messages[i]["scan"];
                    batch.push_back({ScanResultCardModel::fromSql(scan), scan["raw_payload"].get<std::string>(),
                                     int64_t(i + 1), c.signedCommits[i]});
                }
                // Each batch is awaited before the next is built, so saves run one at a time and
                // in sequence order.
                co_await store.saveScans(std::move(batch));
            }
        }(store, c, perTransaction), std::chrono::minutes(5));
        state.PauseTiming();
        await(database.close());
        state.ResumeTiming();
    }
    state.counters["commits_per_s"] = benchmark::Counter(double(missed), benchmark::Counter::kIsIterationInvariantRate);
}

// range(0): 1 stores in the peer's scope file, 0 in memory.
void BM_CatchUpAfterReconnect(benchmark::State &state)
{
    const auto &c = commits();
    const bool onFile = state.range(0) == 1;
    for (auto _ : state) {
        state.PauseTiming();
        TempAppDir dir;
        InMemorySecureStorage storage;
        LocalDatabase database([path = dir.path().toStdString()] { return path; }, storage, false);
        LocalPeerLinkStore fileStore(database);
        if (onFile)
            await(database.activatePeerScope(sessionId));
        Peer peer;
        // The store is set before make() creates the link. It is declared ahead of the peer, so it
        // is destroyed after it.
        if (onFile)
            peer.linkStore = &fileStore;
        ScriptedSessionHost host(hostIdentity(), sessionId, 1, hostDevice, Clock::system());
        auto &link = peer.make(sessionFor(host.port()));
        size_t applied = 0;
        QObject::connect(&link, &PeerLink::scans, &link, [&](const ScanResultCardModel &) { ++applied; });
        // The host replays everything the peer's hello does not cover right after its welcome.
        host.onMessage = [&](int index, const Json &message) {
            // Connection 0 is the untimed first visit and gets no commits. Only the key proof on
            // connection 1, the reconnect, sets off the replay, in sequence order.
            if (index == 1 && message["kind"] == "key_proof") {
                for (const auto &data : c.messages)
                    host.send(index, "scan_commit", data);
            }
        };
        // The first connection is made and cut off the clock. The link must have noticed the loss
        // before connect() is called again.
        await(link.connect());
        host.abortConnection(0);
        spinUntil([&] { return link.state() == PeerConnectionState::disconnected; });
        state.ResumeTiming();

        await(link.connect());
        // The timed part ends when the 5,000th scan is signalled. The test is for equality, so it
        // counts on one signal per commit.
        spinUntil([&] { return applied == size_t(missed); });

        state.PauseTiming();
        // Acknowledgements still on their way are awaited off the clock, before the link closes.
        if (host.dataOf(1, "replicate_ack").size() < size_t(missed))
            spinUntil([&] { return host.dataOf(1, "replicate_ack").size() == size_t(missed); });
        // The link closes before the database that its store may write to.
        await(link.close());
        await(database.close());
        state.ResumeTiming();
    }
    state.counters["commits_per_s"] = benchmark::Counter(double(missed), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_VerifyCommitProofs)->Unit(benchmark::kMillisecond)->Iterations(3);
// Wall time is used because the benchmark's default, the main thread's CPU time, leaves out time
// spent waiting.
BENCHMARK(BM_StoreCommitsOnly)->Arg(1)->Arg(PeerLink::commitApplyBatch)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CatchUpAfterReconnect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Keeps each run's time by name for the summary in main, and still prints the usual table. The
// times come in the unit of the benchmark, so one registered here must use kMillisecond.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> millis;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &run : runs)
            millis[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Signs the commits now, so that the first benchmark does not pay for it.
    commits();
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto &m = reporter.millis;
    // Matches by prefix, since the library appends parts such as the iteration count to the name.
    // A benchmark left out by a filter gives nullopt, and its summary lines are skipped.
    const auto find = [&](const std::string &prefix) -> std::optional<double> {
        for (const auto &[name, value] : m) {
            if (name.rfind(prefix, 0) == 0)
                return value;
        }
        return std::nullopt;
    };
    const auto floor = find("BM_VerifyCommitProofs");
    const auto inMemory = find("BM_CatchUpAfterReconnect/0");
    const auto onFile = find("BM_CatchUpAfterReconnect/1");
    // Milliseconds become seconds for the rate: 2,500 ms gives 5000 / 2.5 = 2,000 commits a
    // second.
    if (onFile)
        std::printf("catch-up of %d missed commits into the scope file: %.0f ms, %.0f commits/s (target <= 5000 ms)\n",
                    missed, *onFile, missed / (*onFile / 1000));
    if (inMemory)
        std::printf("the same into an in-memory store: %.0f ms, %.0f commits/s\n", *inMemory, missed / (*inMemory / 1000));
    if (inMemory && onFile)
        std::printf("scope file / in memory: %.2fx (goal <= 2.00x, %s)\n", *onFile / *inMemory,
                    *onFile <= 2 * *inMemory ? "within" : "OVER");
    // The closing slash keeps argument 1 from also matching one such as 16.
    if (const auto storeOnly = find("BM_StoreCommitsOnly/1/"); storeOnly && onFile)
        std::printf("the store alone, one commit per transaction: %.0f ms\n", *storeOnly);
    if (const auto storeBatched = find("BM_StoreCommitsOnly/" + std::to_string(PeerLink::commitApplyBatch) + "/");
        storeBatched && onFile)
        std::printf("the store alone, %d commits per transaction: %.0f ms, %.0f%% of the catch-up\n",
                    PeerLink::commitApplyBatch, *storeBatched, 100 * *storeBatched / *onFile);
    if (floor && onFile)
        std::printf("proof checks alone: %.0f ms; catch-up / proof checks: %.1fx\n", *floor, *onFile / *floor);
    benchmark::Shutdown();
    return 0;
}
