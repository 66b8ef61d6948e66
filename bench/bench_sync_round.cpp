// The station's side of a sync run against the local backend on loopback:
// loading the owed rows, the upload records, the batch bookkeeping and the
// outcomes applied to the store. The backend runs in this process; the time
// it spends answering is taken out of every figure, and the store's share is
// the CPU time of the store's worker threads during the run.

#include "app_controller.h"
#include "support/await.h"
#include "support/sync_station.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using namespace std::chrono;
using kr::test::SyncStation;

// CPU time of the store's worker threads ("kr-sqlite"), in nanoseconds.
int64_t storeThreadNanos()
{
    int64_t total = 0;
    const QDir tasks("/proc/self/task");
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + "/comm"));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "kr-sqlite")
            continue;
        QFile schedstat(tasks.filePath(tid + "/schedstat"));
        if (schedstat.open(QIODevice::ReadOnly))
            total += schedstat.readAll().split(' ').value(0).toLongLong();
    }
    return total;
}

struct Figures {
    double stationMs = 0;
    double storeMs = 0;
};
std::map<std::string, Figures> figures;

// Each iteration stores `scans` fresh owed scans and runs one sync of the event.
void syncRun(benchmark::State &state, const char *name, int scans, int expectedBatches)
{
    kr::test::FakeClock clock(kr::Timestamp::local(2026, 3, 14, 18, 0, 0));
    const int iterations = int(state.max_iterations);
    SyncStation bed(clock, scans * iterations + 1);
    bed.start();
    clock.advance(0ms); // the account's first sync, with nothing to send
    kr::test::spinFor([&] { return !bed.station->isSyncRunning(); });
    const kr::EventSummary event({.eventUuid = bed.eventUuid, .name = "Harbour Gala"});

    int nextTicket = 1;
    double stationTotal = 0, storeTotal = 0;
    for (auto _ : state) {
        bed.storeOwedScans({.firstTicket = nextTicket, .count = scans});
        nextTicket += scans;
        const int requestsBefore = bed.syncRequestCount();
        const auto backendBefore = bed.backend.busyTime();
        const int64_t storeBefore = storeThreadNanos();
        const auto start = steady_clock::now();
        const kr::SyncOutcome outcome = kr::test::await(bed.station->syncEvent(event), 60s);
        const auto wall = steady_clock::now() - start;
        const double store = double(storeThreadNanos() - storeBefore) / 1e9;
        const double station = duration<double>(wall - (bed.backend.busyTime() - backendBefore)).count();
        if (outcome.uploaded() != scans || bed.syncRequestCount() - requestsBefore != expectedBatches) {
            state.SkipWithError("the run did not upload every scan in the expected batches");
            return;
        }
        state.SetIterationTime(station);
        stationTotal += station;
        storeTotal += store;
    }
    const double runs = double(state.iterations());
    state.counters["store_ms"] = storeTotal / runs * 1e3;
    state.counters["store_share_pct"] = stationTotal > 0 ? storeTotal / stationTotal * 100 : 0;
    figures[name] = {stationTotal / runs * 1e3, storeTotal / runs * 1e3};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::RegisterBenchmark("sync/one_round_200", syncRun, "one round of 200", 200, 1)
        ->UseManualTime()
        ->Iterations(15)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("sync/three_batches_450", syncRun, "450 in three batches", 450, 3)
        ->UseManualTime()
        ->Iterations(8)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\n%-28s %12s %10s %7s %8s\n", "run", "station ms", "store ms", "share", "target");
    for (const auto &[name, f] : figures) {
        const bool one = name.find("round") != std::string::npos;
        std::printf("%-28s %12.1f %10.1f %6.0f%% %7s\n", name.c_str(), f.stationMs, f.storeMs,
                    f.stationMs > 0 ? f.storeMs / f.stationMs * 100 : 0.0, one ? "250 ms" : "1 s");
    }
    benchmark::Shutdown();
    return 0;
}
