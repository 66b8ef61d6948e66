// A session of 8 stations (processes in network namespaces of the bed), each
// submitting 5 scans a second for 60 s. Prints how long each scan took from
// its submission to the moment the last station applied its commit, as a
// distribution, and how many scans some station never applied.
//
//   bench_session_stations [--stations N] [--rate R] [--seconds S] [--root DIR] [--busy N]
//
// All stations of the bed share this machine's disk, so each commit's
// synchronous writes queue behind those of seven other stations; --root
// places the station files elsewhere (a RAM disk shows the time without that
// shared disk). --busy starts N threads spinning beside the stations, a
// machine with more to do than it has cores: no station should lose its host
// for it, nor any loop stall near the peers' 8 s wait.

#include "core/json.h"
#include "support/busy_loops.h"
#include "support/session_station.h"
#include "support/station_bed.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>
#include <vector>

using namespace kr;
using namespace kr::test;

namespace {

int option(const QStringList &args, const QString &name, int fallback)
{
    const auto at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args[at + 1].toInt() : fallback;
}

double percentile(const std::vector<double> &sorted, double p)
{
    if (sorted.empty())
        return 0;
    const size_t index = std::min(sorted.size() - 1, size_t(p / 100.0 * double(sorted.size())));
    return sorted[index];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::string_view(argv[1]) == "--station")
        return runSessionStation(argc, argv);
    const int busy = BusyLoops::takeOption(argc, argv);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int stations = option(args, "--stations", 8);
    const int rate = option(args, "--rate", 5);
    const int seconds = option(args, "--seconds", 60);
    const int perStation = rate * seconds;

    const auto rootAt = args.indexOf("--root");
    QTemporaryDir dirs(rootAt >= 0 && rootAt + 1 < args.size() ? args[rootAt + 1] + "/bench-stations-XXXXXX"
                                                              : QDir::tempPath() + "/bench-stations-XXXXXX");
    // Outlives the bed, whose end stops the processes.
    StationBed bed(stations);
    if (!bed.whyNot().isEmpty()) {
        std::printf("skipped: %s\n", qPrintable(bed.whyNot()));
        return 0;
    }
    std::vector<std::unique_ptr<StationControl>> controls;
    for (int i = 1; i <= stations; ++i) {
        const QString dir = dirs.path() + QString("/s%1").arg(i);
        QDir().mkpath(dir);
        BedProcess *process = bed.start(i, QCoreApplication::applicationFilePath(),
                                      {"--station", "--device", QString("dev-%1").arg(i, 2, 10, QChar('0')), "--dir",
                                       dir, "--tickets", QString::number(stations * perStation + 10)});
        process->waitForStarted(10000);
        controls.push_back(std::make_unique<StationControl>(process));
        controls.back()->call(Json{{"cmd", "state"}});
    }
    controls[0]->call(Json{{"cmd", "host"}});
    for (int i = 1; i < stations; ++i) {
        // Each join uses the code of that moment: join tokens are single-use.
        const Json pairing = controls[0]->call(Json{{"cmd", "pairing"}});
        controls[size_t(i)]->call(Json{{"cmd", "join"}, {"pairing", pairing["pairing"]}}, std::chrono::seconds(30));
    }
    QThread::sleep(3); // the roster settles and heartbeats flow

    const auto loops = std::make_unique<BusyLoops>(busy);
    const auto loadStart = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
    for (auto &control : controls)
        control->call(Json{{"cmd", "stall_start"}});
    for (int i = 0; i < stations; ++i)
        controls[size_t(i)]->call(
            Json{{"cmd", "load"}, {"rate", rate}, {"seconds", seconds}, {"first_ticket", 1 + i * perStation}});
    QThread::sleep(unsigned(seconds) + 10); // the load, then time for the last commits to spread

    // Each loop's longest stall, and the stations that lost their host (or
    // took over from it) while the load ran.
    double hostStall = 0;
    double peerStall = 0;
    int lost = 0;
    for (int i = 0; i < stations; ++i) {
        const double worst = controls[size_t(i)]->call(Json{{"cmd", "stall_stop"}})["worst_ms"].get<double>();
        (i == 0 ? hostStall : peerStall) = std::max(i == 0 ? hostStall : peerStall, worst);
        const Json history = controls[size_t(i)]->call(Json{{"cmd", "history"}});
        const bool changed = std::any_of(history.begin(), history.end(), [&](const Json &entry) {
            return entry["at_us"].get<int64_t>() >= loadStart;
        });
        lost += changed ? 1 : 0;
    }

    std::map<std::string, int64_t> submitted;
    std::map<std::string, int> origin;
    std::map<std::string, std::vector<int64_t>> applied;
    std::vector<std::map<std::string, int64_t>> appliedAt(static_cast<size_t>(stations));
    int failed = 0;
    for (int i = 0; i < stations; ++i) {
        const Json timings = controls[size_t(i)]->call(Json{{"cmd", "timings"}}, std::chrono::seconds(60));
        for (const auto &[id, at] : timings["submitted"].items()) {
            submitted[id] = at.get<int64_t>();
            origin[id] = i;
        }
        for (const auto &[id, at] : timings["applied"].items()) {
            applied[id].push_back(at.get<int64_t>());
            appliedAt[size_t(i)][id] = at.get<int64_t>();
        }
        failed += timings["failed"].get<int>();
    }

    // Where the time goes: to the commit at the submitting station (host and
    // back), and from there to the last of the others.
    std::vector<double> toOwnCommit;
    std::vector<double> fanOut;
    for (const auto &[id, at] : submitted) {
        const auto &own = appliedAt[size_t(origin[id])];
        const auto it = own.find(id);
        const auto all = applied.find(id);
        if (it == own.end() || all == applied.end())
            continue;
        toOwnCommit.push_back(double(it->second - at) / 1000.0);
        fanOut.push_back(double(*std::max_element(all->second.begin(), all->second.end()) - it->second) / 1000.0);
    }
    std::sort(toOwnCommit.begin(), toOwnCommit.end());
    std::sort(fanOut.begin(), fanOut.end());

    std::vector<double> latencies;
    int missing = 0;
    for (const auto &[id, at] : submitted) {
        const auto it = applied.find(id);
        if (it == applied.end() || int(it->second.size()) < stations) {
            ++missing;
            continue;
        }
        const int64_t last = *std::max_element(it->second.begin(), it->second.end());
        latencies.push_back(double(last - at) / 1000.0);
    }
    std::sort(latencies.begin(), latencies.end());
    if (busy > 0)
        std::printf("beside %d busy loops on %u cores\n", busy, std::thread::hardware_concurrency());
    std::printf("stations %d, %d scans/s each for %d s: %zu submitted, %d failed, %d not applied everywhere\n",
                stations, rate, seconds, submitted.size(), failed, missing);
    std::printf("stations whose role, host or link changed under the load: %d (goal 0)\n", lost);
    std::printf("longest loop stall: host %.0f ms, peers %.0f ms (goal under 800 ms, a tenth of the peers' 8 s wait)\n",
                hostStall, peerStall);
    std::printf("submit to applied at every station (ms): p50 %.1f  p90 %.1f  p99 %.1f  p99.9 %.1f  max %.1f\n",
                percentile(latencies, 50), percentile(latencies, 90), percentile(latencies, 99),
                percentile(latencies, 99.9), latencies.empty() ? 0.0 : latencies.back());
    std::printf("  submit to the commit at the submitting station: p50 %.1f  p99 %.1f  max %.1f\n",
                percentile(toOwnCommit, 50), percentile(toOwnCommit, 99),
                toOwnCommit.empty() ? 0.0 : toOwnCommit.back());
    std::printf("  from there to the last other station:           p50 %.1f  p99 %.1f  max %.1f\n",
                percentile(fanOut, 50), percentile(fanOut, 99), fanOut.empty() ? 0.0 : fanOut.back());
    const double buckets[] = {10, 25, 50, 100, 200, 500, 1000, 2000};
    double lower = 0;
    for (double upper : buckets) {
        const auto count = std::count_if(latencies.begin(), latencies.end(),
                                         [&](double v) { return v >= lower && v < upper; });
        std::printf("  [%6.0f, %6.0f) ms: %zd\n", lower, upper, count);
        lower = upper;
    }
    std::printf("  [%6.0f,    inf) ms: %zd\n", lower,
                std::count_if(latencies.begin(), latencies.end(), [&](double v) { return v >= lower; }));
    for (auto &control : controls)
        control->tryCall(Json{{"cmd", "quit"}}, std::chrono::seconds(2));
    return missing == 0 && failed == 0 && lost == 0 ? 0 : 1;
}
