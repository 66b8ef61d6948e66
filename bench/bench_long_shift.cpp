// A long shift at one door: a lone master with a list of 100,000 tickets
// reads at a steady 20 codes a second while its store fills up to 50,000
// scans. At 1k, 10k, 20k and 50k stored scans, each against its goal: read to
// verdict card p50/p99 (also as a multiple of the first mark's p50), the
// bytes the store grows by per read, the process's resident memory. After
// the 20k mark the station restarts and opens the event again: the store, the
// host's restored state, the list, the deck and the counters.
//
// The history between the marks is written as rows of other doors (admissions,
// their commit log, receipts, upload batches); the reads at each mark are
// real reads through the scan controller.
//
// Run it inside the test namespace: scripts/in-netns build/bench/bench_long_shift
// (--without-shift-indexes: the same with a store as earlier versions wrote it)

#include "scan/scan_controller.h"

#include "support/await.h"
#include "support/bench_figures.h"
#include "support/disk_floor.h"
#include "support/host_bed.h"
#include "support/scan_station.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

constexpr int kTickets = 100000;
constexpr int kReadsPerMark = 200;
constexpr auto kReadInterval = 50ms;
constexpr std::array kMarks = {1000, 10000, 20000, 50000};
constexpr int kReopenMark = 20000;
// Reads take tickets from here on, the history those below.
constexpr int kFirstReadTicket = 90001;

constexpr double kP50Goal = 3;
constexpr double kP99Goal = 10;
constexpr double kFlatGoal = 1.3;
constexpr double kBytesGoal = kStoreBytesPerReadGoal;

// What the store's file holds now, WAL frames included.
int64_t storeBytes(LocalDatabase &database)
{
    const auto scope = await(database._scopeDatabase());
    const auto row = await(scope->queryFirst("SELECT (p.page_count - f.freelist_count) * s.page_size AS n FROM "
                                             "pragma_page_count() p, pragma_freelist_count() f, pragma_page_size() s"));
    return row->at("n").get<int64_t>();
}

struct Mark {
    int stored = 0;
    double p50 = 0;
    double p99 = 0;
    double bytesPerRead = 0;
    double residentMiB = 0;
};

// The mark's reads at a steady rate; false when one was not admitted.
bool readAt(ScanStation &station, ScanController &controller, int &nextTicket, Mark &mark)
{
    const int64_t before = storeBytes(station.database());
    std::vector<double> millis;
    QElapsedTimer pace;
    pace.start();
    for (int i = 0; i < kReadsPerMark; ++i) {
        QElapsedTimer timer;
        timer.start();
        const auto card =
            await(controller.submit("TICKET-" + std::to_string(nextTicket++), ScanSource::externalInput, {}, {}));
        millis.push_back(elapsedMs(timer));
        if (!card || card->status() != ScanStatus::accepted) {
            std::fprintf(stderr, "a read at %d stored scans was not admitted\n", mark.stored);
            return false;
        }
        const auto due = std::chrono::milliseconds((i + 1) * kReadInterval.count()) -
                         std::chrono::milliseconds(pace.elapsed());
        if (due > 0ms)
            spinFor([] { return false; }, due);
    }
    mark.p50 = percentile(millis, 0.5);
    mark.p99 = percentile(millis, 0.99);
    mark.bytesPerRead = double(storeBytes(station.database()) - before) / kReadsPerMark;
    mark.residentMiB = residentMiB();
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!enterScanStationNetwork())
        return 1;
    const bool withoutIndexes = withoutShiftIndexes(argc, argv);
    const OfflineManifest list(scanStationManifest(kTickets));
    ScanStation station(ScanStationOptions{.manifest = list, .clock = &Clock::system()});
    if (withoutIndexes)
        dropShiftIndexes(station.database());
    auto controller = station.makeController();
    await(controller->loadResults(), 60s);
    spinFor([&] { return controller->attendanceSummary().total() == kTickets; }, 60s);

    const std::string session = station.session().sessionUuid();
    std::vector<Mark> marks;
    int stored = 0;
    int nextHistoryTicket = 1;
    int nextReadTicket = kFirstReadTicket;
    double reopenMs = -1;
    double reopenMiB = 0;
    for (const int target : kMarks) {
        if (target > stored) {
            storeShiftHistory(station.database(), session, target - stored, nextHistoryTicket);
            nextHistoryTicket += target - stored;
            stored = target;
        }
        // The counters catch up on the written history before the reads.
        await(station.database().loadAttendanceSummary(HostBed::eventUuid), 120s);
        Mark mark{.stored = stored};
        if (!readAt(station, *controller, nextReadTicket, mark))
            return 1;
        stored += kReadsPerMark;
        marks.push_back(mark);
        std::printf("%d stored scans: read p50 %.2f ms, p99 %.2f ms, %.0f bytes a read, RSS %.0f MiB\n", mark.stored,
                    mark.p50, mark.p99, mark.bytesPerRead, mark.residentMiB);
        std::fflush(stdout);

        if (target == kReopenMark) {
            controller.reset();
            const double residentBefore = residentMiB();
            QElapsedTimer timer;
            timer.start();
            station.reopenHosting();
            if (withoutIndexes)
                dropShiftIndexes(station.database());
            const auto reloaded = await(station.database().loadManifest(HostBed::eventUuid), 60s);
            controller = station.makeController({}, reloaded);
            await(controller->loadResults(), 60s);
            spinFor([&] { return controller->attendanceSummary().total() == kTickets; }, 60s);
            reopenMs = elapsedMs(timer);
            reopenMiB = residentMiB() - residentBefore;
            std::printf("reopened after %d stored scans: %.0f ms, RSS %+.0f MiB\n", mark.stored + kReadsPerMark,
                        reopenMs, reopenMiB);
            std::fflush(stdout);
        }
    }

    std::printf("\nlong shift, lone master, %d tickets, %d reads a mark at %d a second%s\n", kTickets, kReadsPerMark,
                int(1000 / kReadInterval.count()), withoutIndexes ? ", store without the shift indexes" : "");
    const double first = marks.front().p50;
    for (const auto &mark : marks) {
        const double flat = first > 0 ? mark.p50 / first : 0;
        std::printf("%6d stored: p50 %6.2f ms (goal %.0f ms, %s), p99 %6.2f ms (goal %.0f ms, %s), p50 %.2fx the "
                    "first mark (goal %.1fx, %s), %5.0f bytes a read (goal %.0f, %s), RSS %4.0f MiB (goal %.0f, %s)\n",
                    mark.stored, mark.p50, kP50Goal, verdict(mark.p50 <= kP50Goal), mark.p99, kP99Goal,
                    verdict(mark.p99 <= kP99Goal), flat, kFlatGoal, verdict(flat <= kFlatGoal), mark.bytesPerRead,
                    kBytesGoal, verdict(mark.bytesPerRead <= kBytesGoal), mark.residentMiB, kReopenMemoryGoalMiB,
                    verdict(mark.residentMiB <= kReopenMemoryGoalMiB));
    }
    if (reopenMs >= 0)
        std::printf("reopen after %d reads: %.0f ms (goal %.0f ms, %s), RSS %+.0f MiB (goal %.0f, %s)\n",
                    kReopenMark + kReadsPerMark, reopenMs, kReopenGoalMs, verdict(reopenMs <= kReopenGoalMs),
                    reopenMiB, kReopenMemoryGoalMiB, verdict(reopenMiB <= kReopenMemoryGoalMiB));
    controller.reset();
    return 0;
}
