// Reopening an event after a shift of real reads: a lone master reads N
// codes through the scan controller (each a signed host commit), then the
// station restarts and opens the event again (the store, the host's restored
// commit state, the list, the deck and the counters). Printed against the
// goals: the reopen's wall time and resident memory, and the bytes the store
// grew by per read, table by table.
//
// N is 20,000 (--quick: 2,000); the list holds twice as many tickets.
// Run it inside the test namespace: scripts/in-netns build/bench/bench_reopen

#include "scan/scan_controller.h"

#include "support/await.h"
#include "support/bench_figures.h"
#include "support/disk_floor.h"
#include "support/reopen_steps.h"
#include "support/scan_station.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

// Bytes in use per table and index of the scope file.
std::map<std::string, int64_t> storeBytesByName(LocalDatabase &database)
{
    const auto scope = await(database._scopeDatabase());
    std::map<std::string, int64_t> bytes;
    for (const auto &row : await(scope->query("SELECT name, SUM(pgsize - unused) AS n FROM dbstat GROUP BY name")))
        bytes[row.at("name").get<std::string>()] = row.at("n").get<int64_t>();
    return bytes;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!enterScanStationNetwork())
        return 1;
    const bool quick = std::any_of(argv + 1, argv + argc, [](const char *arg) { return std::string_view(arg) == "--quick"; });
    const int reads = quick ? 2000 : 20000;
    const int tickets = 2 * reads;

    const OfflineManifest list(scanStationManifest(tickets));
    ScanStation station(ScanStationOptions{.manifest = list, .clock = &Clock::system()});
    auto controller = station.makeController();
    await(controller->loadResults(), 60s);
    spinFor([&] { return controller->attendanceSummary().total() == tickets; }, 60s);

    const auto before = storeBytesByName(station.database());
    QElapsedTimer shift;
    shift.start();
    for (int n = 1; n <= reads; ++n) {
        const auto card = await(controller->submit("TICKET-" + std::to_string(n), ScanSource::externalInput, {}, {}));
        if (!card || card->status() != ScanStatus::accepted) {
            std::fprintf(stderr, "read %d was not admitted\n", n);
            return 1;
        }
    }
    const double shiftMs = elapsedMs(shift);
    const auto after = storeBytesByName(station.database());
    int64_t grown = 0;
    std::vector<std::pair<int64_t, std::string>> growth;
    for (const auto &[name, bytes] : after) {
        const auto earlier = before.find(name);
        const int64_t delta = bytes - (earlier == before.end() ? 0 : earlier->second);
        grown += delta;
        if (delta > 0)
            growth.emplace_back(delta, name);
    }
    std::sort(growth.rbegin(), growth.rend());

    std::fprintf(stderr, "%d reads stored; reopening\n", reads);
    controller.reset();
    // Quitting (the last checkpoint of the log) is not part of the reopen.
    QElapsedTimer closing;
    closing.start();
    station.closeHosting();
    const double closeMs = elapsedMs(closing);
    auto reopened = reopenEvent(station, tickets);
    const bool deckFilled = !reopened.controller->results().empty();
    const auto admitted = reopened.controller->attendanceSummary().checked();

    std::printf("reopen, lone master, %d reads (%.1f ms a read) over a list of %d tickets\n", reads, shiftMs / reads,
                tickets);
    const double perRead = double(grown) / reads;
    std::printf("store per read: %.0f bytes (goal %.0f, %s)\n", perRead, kStoreBytesPerReadGoal, verdict(perRead <= kStoreBytesPerReadGoal));
    for (const auto &[bytes, name] : growth)
        std::printf("  %-44s %6.0f bytes a read\n", name.c_str(), double(bytes) / reads);
    std::printf("closing the station before: %.0f ms (not counted)\n", closeMs);
    printReopenSteps(reopened);
    std::printf("reopen: %.0f ms (goal %.0f ms, %s); RSS %.0f MiB after, peak %.0f MiB (goal %.0f, %s), %+.0f MiB "
                "over the closed station; deck %s, %lld checked in\n",
                reopened.totalMs, kReopenGoalMs, verdict(reopened.totalMs <= kReopenGoalMs), reopened.residentMiB,
                reopened.peakMiB, kReopenMemoryGoalMiB, verdict(reopened.peakMiB <= kReopenMemoryGoalMiB),
                reopened.residentMiB - reopened.residentBeforeMiB, deckFilled ? "filled" : "EMPTY",
                static_cast<long long>(admitted));
    if (admitted != reads || !deckFilled)
        return 1;

    // What the host's start adds to check its commit log, each step timed
    // alone on this store: the runs counted from the log (beside reading
    // the kept runs, which is all a start did before), the compact rows
    // whose digest no longer holds (none here), and the own scans without
    // a commit.
    auto &database = station.database();
    const std::string session = station.session().sessionUuid();
    const auto timed = [](auto &&step) {
        QElapsedTimer timer;
        timer.start();
        step();
        return elapsedMs(timer);
    };
    size_t runs = 0;
    size_t unvouched = 0;
    size_t withoutCommit = 0;
    const double keptMs = timed([&] { runs = await(database.loadCommitRuns(session), 60s).size(); });
    const double recountMs = timed([&] { runs = await(database.recountCommitRuns(session), 60s).size(); });
    const double digestsMs = timed([&] { unvouched = await(database.loadUnvouchedCompactCommits(session), 60s).size(); });
    const double orphansMs = timed([&] {
        withoutCommit = await(database.loadScansWithoutCommit(session, station.device().deviceId()), 60s).size();
    });
    std::printf("commit log checks at the host's start: runs counted from the log %.0f ms (the kept runs read %.0f "
                "ms; %zu runs), compact rows' digests %.0f ms (%zu not holding), own scans without a commit %.0f ms "
                "(%zu)\n",
                recountMs, keptMs, runs, digestsMs, unvouched, orphansMs, withoutCommit);

    // The first start after an upgrade: no stored row carries its digest
    // yet, so each commit's signature is checked once, on the pool, and the
    // row is given its digest.
    {
        const auto scope = await(database._scopeDatabase());
        await(scope->execute("UPDATE session_commit_log SET signed_scan = CAST(x'01' || substr(signed_scan, 18) AS "
                             "BLOB) WHERE signed_scan IS NOT NULL"));
    }
    reopened.controller.reset();
    station.closeHosting();
    const auto upgraded = reopenEvent(station, tickets);
    std::printf("first reopen after the upgrade (every row's signature checked once): %.0f ms\n", upgraded.totalMs);
    printReopenSteps(upgraded);
    const size_t left = [&] {
        station.closeHosting();
        station.openStore();
        return await(station.database().loadUnvouchedCompactCommits(session), 60s).size();
    }();
    std::printf("rows without a digest after it: %zu\n", left);
    return left == 0 ? 0 : 1;
}
