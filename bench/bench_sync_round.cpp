// The station's side of a sync run against the local backend on loopback:
// loading the owed rows, the upload records, the batch bookkeeping and the
// outcomes applied to the store. The backend runs in this process; the time
// it spends answering is taken out of every figure, and the store's share is
// the CPU time of the store's worker threads during the run.

#include "controller/app_controller.h"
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
    double wallMs = 0;
};
std::map<std::string, Figures> figures;

// Each iteration stores `scans` fresh owed scans and runs one sync of the
// event. The figure is the station's CPU time: the main thread's less the
// backend's, plus the store's worker threads'. The machine may be shared, so
// CPU time says more than the wall time, which is given beside it.
void syncRun(benchmark::State &state, const char *name, int scans, int expectedBatches)
{
    kr::test::FakeClock clock(kr::Timestamp::local(2026, 3, 14, 18, 0, 0));
    const int iterations = int(state.max_iterations);
    SyncStation bed(clock, scans * iterations + 1);
    bed.start();
    clock.advance(0ms); // the account's first sync, with nothing to send
    kr::test::spinFor([&] { return !bed.station->isSyncRunning(); });
    const kr::EventSummary event({.eventUuid = bed.eventUuid, .name = "Harbour Gala"});
    const auto requests = [&] { return bed.backend.receivedAt("POST", SyncStation::syncPath(bed.eventUuid)).size(); };

    int nextTicket = 1;
    Figures total;
    for (auto _ : state) {
        bed.storeOwedScans({.firstTicket = nextTicket, .count = scans});
        nextTicket += scans;
        const size_t requestsBefore = requests();
        const auto backendBefore = bed.backend.busyTime();
        const int64_t storeBefore = storeThreadNanos();
        const auto cpuBefore = kr::test::LocalBackend::threadCpuTime();
        const auto start = steady_clock::now();
        const kr::SyncOutcome outcome = kr::test::await(bed.station->syncEvent(event), 60s);
        const auto wall = steady_clock::now() - start;
        const auto backend = bed.backend.busyTime() - backendBefore;
        const double store = double(storeThreadNanos() - storeBefore) / 1e6;
        const double mainThread = duration<double, std::milli>(kr::test::LocalBackend::threadCpuTime() - cpuBefore - backend).count();
        if (outcome.uploaded() != scans || requests() - requestsBefore != size_t(expectedBatches)) {
            state.SkipWithError("the run did not upload every scan in the expected batches");
            return;
        }
        state.SetIterationTime((mainThread + store) / 1e3);
        total.stationMs += mainThread + store;
        total.storeMs += store;
        total.wallMs += duration<double, std::milli>(wall - backend).count();
    }
    const double runs = double(state.iterations());
    state.counters["store_ms"] = total.storeMs / runs;
    state.counters["wall_ms"] = total.wallMs / runs;
    figures[name] = {total.stationMs / runs, total.storeMs / runs, total.wallMs / runs};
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
    std::printf("\n%-24s %14s %10s %7s %14s %8s  %s\n", "run", "station CPU ms", "store ms", "share", "wall ms",
                "target", "against the target");
    for (const auto &[name, f] : figures) {
        const double target = name.find("round") != std::string::npos ? 250 : 1000;
        const auto verdict = [&](double ms) { return ms <= target ? "within" : "over"; };
        std::printf("%-24s %14.1f %10.1f %6.0f%% %14.1f %5.0f ms  CPU %.2fx (%s), wall %.2fx (%s)\n", name.c_str(),
                    f.stationMs, f.storeMs, f.stationMs > 0 ? f.storeMs / f.stationMs * 100 : 0.0, f.wallMs, target,
                    f.stationMs / target, verdict(f.stationMs), f.wallMs / target, verdict(f.wallMs));
    }
    std::printf("(wall ms: the run's real time less the backend's CPU time; both are held to the target)\n");
    benchmark::Shutdown();
    return 0;
}
