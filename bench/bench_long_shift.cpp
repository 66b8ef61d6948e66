// A long shift at one door, the way the program runs it: a station process
// of the bed (its application controller over real files) signed in to the
// local backend, which this process runs, opens an event of 100,000 tickets
// and reads codes through its scanner while its uploads go to the backend.
// At 1k, 10k and 20k reads, each against its goal: read to card p50/p99 of
// the mark's last reads, taken at a steady 20 a second (also as a multiple of
// the first mark's p50), the bytes the store grew by per read since the last
// mark, the station's resident memory. After the 20k mark the station syncs
// until nothing is owed, quits its objects and starts again over the same
// files and opens the event again, each step timed; the shift goes on there
// to the 50k mark. The floors, measured on the same station in the same run:
// the same reopen before the shift, with the list and nothing read, and the
// first mark's reads.
//
//   bench_long_shift [--quick]   (--quick: marks at 1k and 2k, then 5k)
// Run it as root (the bed makes namespaces of its own).

#include "support/bench_figures.h"
#include "support/controller_shift.h"
#include "support/percentile.h"

#include <QCoreApplication>

#include <cstdio>
#include <string_view>
#include <vector>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

constexpr int kTickets = 100000;
constexpr int kReadsPerMark = 200;
constexpr int kReadIntervalMs = 50;

constexpr double kP50Goal = 3;
constexpr double kP99Goal = 10;
constexpr double kFlatGoal = 1.3;

struct Mark {
    int reads = 0;
    double p50 = 0;
    double p99 = 0;
    double stallMs = 0;
    double bytesPerRead = 0;
    double residentMiB = 0;
};

// Where the shift stands: the codes read so far and the store when the last
// mark was taken.
struct Shift {
    int read = 0;
    Json storeAtMark;
};

// Reads on to `target`, the last kReadsPerMark at the steady rate; the mark,
// none when a read was not admitted.
std::optional<Mark> readTo(ControllerBed &bed, Shift &shift, int target)
{
    const int from = shift.read;
    const int quick = target - kReadsPerMark - from;
    if (quick > 0) {
        const Json done = bed.call(1, shiftReads(shift.read + 1, quick), 7200s);
        if (done.at("admitted").get<int>() != quick)
            return std::nullopt;
        shift.read += quick;
    }
    const Json measured = bed.call(
        1, Json{{"cmd", "measured"}, {"command", shiftReads(shift.read + 1, kReadsPerMark, kReadIntervalMs)}}, 600s);
    const Json &paced = measured.at("answer");
    if (paced.at("admitted").get<int>() != kReadsPerMark)
        return std::nullopt;
    shift.read += kReadsPerMark;
    const Json store = bed.call(1, Json{{"cmd", "store_bytes"}}, 60s);
    const std::vector<double> millis = paced.at("ms").get<std::vector<double>>();
    Mark mark{.reads = shift.read,
              .p50 = percentile(millis, 0.5),
              .p99 = percentile(millis, 0.99),
              .stallMs = measured.at("stall_ms").get<double>(),
              .bytesPerRead = double(storeGrowth(shift.storeAtMark, store).bytes) / (shift.read - from),
              .residentMiB = measured.at("resident_mib").get<double>()};
    shift.storeAtMark = store;
    std::printf("%6d reads: p50 %.2f ms, p99 %.2f ms, longest stall %.0f ms, %.0f bytes a read since the last mark, "
                "RSS %.0f MiB (load %.1f)\n",
                mark.reads, mark.p50, mark.p99, mark.stallMs, mark.bytesPerRead, mark.residentMiB, loadAverage());
    std::fflush(stdout);
    return mark;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::string_view(argv[1]) == "--controller-station")
        return runControllerStation(argc, argv);
    QCoreApplication app(argc, argv);
    ControllerBed bed(1);
    if (!bed.whyNot().isEmpty()) {
        std::printf("skipped: %s\n", qPrintable(bed.whyNot()));
        return 0;
    }
    const bool quick = app.arguments().contains("--quick");
    const std::vector<int> marks = quick ? std::vector{1000, 2000} : std::vector{1000, 10000, 20000};
    const int afterReopen = quick ? 5000 : 50000;
    const std::string eventUuid = openShiftEvent(bed, kTickets);
    const Json reopen = shiftReopen(eventUuid, kTickets);
    const Json floor = bed.call(1, reopen, 600s);
    printReopen("floor, the same reopen before the shift", floor);
    std::fflush(stdout);
    const Json start = bed.call(1, Json{{"cmd", "store_bytes"}}, 60s);

    Shift shift{.storeAtMark = start};
    std::vector<Mark> taken;
    for (const int target : marks) {
        const auto mark = readTo(bed, shift, target);
        if (!mark) {
            std::fprintf(stderr, "a read before %d reads was not admitted\n", target);
            return 1;
        }
        taken.push_back(*mark);
    }
    const Json uploaded = bed.call(1, Json{{"cmd", "wait_uploads"}, {"seconds", 1800}}, 1900s);
    const Json synced = bed.call(1, Json{{"cmd", "store_bytes"}}, 60s);
    std::printf("uploads done %.0f ms after the last read, %lld still owed\n", uploaded.at("ms").get<double>(),
                static_cast<long long>(uploaded.at("pending").get<int64_t>()));
    const StoreGrowth growth = storeGrowth(start, synced);
    printStoreGrowth(growth, synced, shift.read);
    const Json reopened = bed.call(1, reopen, 600s);
    std::printf("the station quit after %d reads: %.0f ms (not part of the reopen)\n", shift.read,
                reopened.at("close_ms").get<double>());
    printReopen("reopen after the shift", reopened);
    std::fflush(stdout);
    const int reopenedAt = shift.read;
    shift.storeAtMark = bed.call(1, Json{{"cmd", "store_bytes"}}, 60s);
    const auto later = readTo(bed, shift, afterReopen);
    if (!later) {
        std::fprintf(stderr, "a read after the reopen was not admitted\n");
        return 1;
    }
    taken.push_back(*later);

    std::printf("\nlong shift through the application controller with uploads, lone master, %d tickets, %d reads a "
                "mark at %d a second (load %.1f)\n",
                kTickets, kReadsPerMark, 1000 / kReadIntervalMs, loadAverage());
    const double first = taken.front().p50;
    for (const auto &mark : taken) {
        const double flat = first > 0 ? mark.p50 / first : 0;
        std::printf("%6d reads: p50 %6.2f ms (goal %.0f ms, %s), p99 %6.2f ms (goal %.0f ms, %s), p50 %.2fx the "
                    "first mark (goal %.1fx, %s), %5.0f bytes a read (goal %.0f, %s), RSS %4.0f MiB (goal %.0f, %s)\n",
                    mark.reads, mark.p50, kP50Goal, verdict(mark.p50 <= kP50Goal), mark.p99, kP99Goal,
                    verdict(mark.p99 <= kP99Goal), flat, kFlatGoal, verdict(flat <= kFlatGoal), mark.bytesPerRead,
                    kStoreBytesPerReadGoal, verdict(mark.bytesPerRead <= kStoreBytesPerReadGoal), mark.residentMiB,
                    kReopenMemoryGoalMiB, verdict(mark.residentMiB <= kReopenMemoryGoalMiB));
    }
    const double perScan = double(growth.bytes) / reopenedAt;
    std::printf("bytes per scan with uploads after %d reads: %.0f (goal %.0f, %s)\n", reopenedAt, perScan,
                kStoreBytesPerReadGoal, verdict(perScan <= kStoreBytesPerReadGoal));
    const double reopenTotal = reopenMs(reopened);
    const double peak = reopened.at("peak_mib").get<double>();
    std::printf("reopen after %d reads: %.0f ms (goal %.0f ms, %s; floor %.0f ms), RSS %.0f MiB after, peak %.0f MiB "
                "(goal %.0f, %s) (load %.1f)\n",
                reopenedAt, reopenTotal, kReopenGoalMs, verdict(reopenTotal <= kReopenGoalMs), reopenMs(floor),
                reopened.at("resident_mib").get<double>(), peak, kReopenMemoryGoalMiB,
                verdict(peak <= kReopenMemoryGoalMiB), loadAverage());
    return reopened.at("checked_in").get<int64_t>() == reopenedAt ? 0 : 1;
}
