// A read to its verdict card on a lone master station (a list of 10,000
// tickets), while the main thread's profiler samples it (about 100 stacks a
// second) and while it does not: blocks of reads of each kind take turns in
// the same run, so load on the machine falls on both alike. Printed: p50
// and p99 of each, and the profiled p50 against the goal of at most 1.05
// times the unprofiled one, the floor; beside it, the share of the main
// thread's CPU time that sampling takes.
//
// Run it inside the test namespace: scripts/in-netns build/bench/bench_profiled_read

#include "platform/platform_directories.h"
#include "platform/posix_crash_report_bridge.h"
#include "support/await.h"
#include "support/bench_figures.h"
#include "support/bench_world.h"
#include "support/scan_station.h"
#include "support/temp_app_dir.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

constexpr int kTickets = 10000;
constexpr int kRounds = 40;
constexpr int kReadsPerBlock = 25;
constexpr double kGoal = 1.05;

struct World {
    World()
        : master(std::make_unique<ScanStation>(ScanStationOptions{.manifest = OfflineManifest(scanStationManifest(kTickets)),
                                                                   .clock = &Clock::system()})),
          directories(supportDir.path()), bridge(directories)
    {
        controller = master->makeController();
        await(controller->loadResults(), 60s);
    }

    TempAppDir supportDir;
    std::unique_ptr<ScanStation> master;
    std::shared_ptr<ScanController> controller;
    QtPlatformDirectories directories;
    PosixCrashReportBridge bridge;
    int nextTicket = 1;
};

World &world()
{
    return benchWorld<World>();
}

// One block of reads, each to its card, a few milliseconds apart as at a door.
bool readBlock(World &w, std::vector<double> &millis)
{
    for (int i = 0; i < kReadsPerBlock; ++i) {
        QElapsedTimer timer;
        timer.start();
        const auto card = await(w.controller->submit("TICKET-" + std::to_string(w.nextTicket++),
                                                     ScanSource::externalInput, {}, {}));
        millis.push_back(elapsedMs(timer));
        if (!card || card->status() != ScanStatus::accepted)
            return false;
        spinFor([] { return false; }, 10ms);
    }
    return true;
}

void BM_ReadsProfiledAndNot(benchmark::State &state)
{
    auto &w = world();
    std::vector<double> plain;
    std::vector<double> profiled;
    int samples = 0;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            if (!readBlock(w, plain)) {
                state.SkipWithError("a read was not admitted");
                return;
            }
            w.bridge.startProfiling("bench");
            const bool admitted = readBlock(w, profiled);
            const auto profile = w.bridge.stopProfiling("bench");
            if (!admitted || !profile) {
                state.SkipWithError(admitted ? "nothing was profiled" : "a read was not admitted");
                return;
            }
            samples += int(profile->at("samples").size());
        }
    }
    recordFigures("plain", plain);
    recordFigures("profiled", profiled);
    benchFigures()["samples"] = samples;
}

// The main thread's own work, counted in turns of a loop over 200 ms of
// its CPU time (a handler's time counts, time given to other programs does
// not), with and without the sampler: the share of the thread's time that
// sampling takes.
int64_t threadCpuNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

uint64_t turnsIn(std::chrono::milliseconds cpuTime)
{
    const int64_t end = threadCpuNanoseconds() + int64_t(cpuTime.count()) * 1000000;
    volatile uint64_t turns = 0;
    while (threadCpuNanoseconds() < end) {
        for (int i = 0; i < 1000; ++i)
            turns = turns + 1;
    }
    return turns;
}

void BM_SamplingShare(benchmark::State &state)
{
    auto &w = world();
    double plain = 0;
    double profiled = 0;
    for (auto _ : state) {
        for (int round = 0; round < 10; ++round) {
            plain += double(turnsIn(200ms));
            w.bridge.startProfiling("share");
            profiled += double(turnsIn(200ms));
            w.bridge.stopProfiling("share");
        }
    }
    benchFigures()["sampling_share"] = plain > 0 ? 1 - profiled / plain : 0;
}

} // namespace

BENCHMARK(BM_SamplingShare)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReadsProfiledAndNot)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!runBenchmarksInPrivateNetwork<World>(argc, argv, {kScanStationAddress}))
        return 1;
    const double floor = figureP50("plain");
    const double profiled = figureP50("profiled");
    printFigure("plain", "read to verdict card, not profiled (the floor)", "-", 0, "");
    printFigure("profiled", "read to verdict card, profiled", "p50 within 5 % of the floor", floor, "the floor");
    if (benchFigures().count("sampling_share"))
        std::printf("the main thread's time that sampling takes: %.2f %%\n", 100 * benchFigures()["sampling_share"]);
    if (floor > 0 && profiled > 0)
        std::printf("profiled / not: %.3f against the goal %.2f: %s (%d stacks sampled)\n", profiled / floor, kGoal,
                    verdict(profiled / floor <= kGoal), int(benchFigures()["samples"]));
    return 0;
}
