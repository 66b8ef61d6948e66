// Reopening an event after a shift, the way the program runs it: a station
// process of the bed (its application controller over real files) signed in
// to the local backend, which this process runs, opens an event of 2N
// tickets, reads N codes through its scanner while its uploads go to the
// backend, syncs until nothing is owed, then quits its objects and starts
// again over the same files and opens the event again. Printed against the
// goals: the reopen's wall time step by step (the store, the start with its
// checks, the event listed, the event opened with its deck, the counters
// shown) and the bytes the store grew by per read, table by table. The floor,
// measured on the same station in the same run: the same reopen before the
// shift, with the list and nothing read.
//
//   bench_reopen [--reads N]   (default 20,000; --quick: 2,000)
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

int main(int argc, char **argv)
{
    if (argc > 1 && std::string_view(argv[1]) == "--controller-station")
        return runControllerStation(argc, argv);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    int reads = args.contains("--quick") ? 2000 : 20000;
    if (const auto at = args.indexOf("--reads"); at >= 0 && at + 1 < args.size())
        reads = args[at + 1].toInt();
    const int tickets = 2 * reads;

    ControllerBed bed(1);
    if (!bed.whyNot().isEmpty()) {
        std::printf("skipped: %s\n", qPrintable(bed.whyNot()));
        return 0;
    }
    const std::string eventUuid = openShiftEvent(bed, tickets);
    const Json reopen = shiftReopen(eventUuid, tickets);
    const Json floor = bed.call(1, reopen, 600s);
    const Json before = bed.call(1, Json{{"cmd", "store_bytes"}}, 60s);

    const Json shift = bed.call(1, shiftReads(1, reads), 7200s);
    const Json uploaded = bed.call(1, Json{{"cmd", "wait_uploads"}, {"seconds", 1800}}, 1900s);
    const Json after = bed.call(1, Json{{"cmd", "store_bytes"}}, 60s);
    const Json reopened = bed.call(1, reopen, 600s);
    std::vector<double> millis = shift.at("ms").get<std::vector<double>>();

    std::printf("reopen through the application controller, %d reads with uploads over a list of %d tickets "
                "(load %.1f)\n",
                reads, tickets, loadAverage());
    std::printf("reads: %d admitted, read to card p50 %.1f ms, p99 %.1f ms; uploads done %.0f ms after the last "
                "read, %lld still owed\n",
                shift.at("admitted").get<int>(), percentile(millis, 0.5), percentile(millis, 0.99),
                uploaded.at("ms").get<double>(), static_cast<long long>(uploaded.at("pending").get<int64_t>()));
    printStoreGrowth(storeGrowth(before, after), after, reads);
    printReopen("floor, the same reopen before the shift", floor);
    printReopen("reopen after the shift", reopened);
    const double total = reopenMs(reopened);
    std::printf("reopen: %.0f ms (goal %.0f ms, %s; floor %.0f ms) (load %.1f)\n", total, kReopenGoalMs,
                verdict(total <= kReopenGoalMs), reopenMs(floor), loadAverage());
    return shift.at("admitted").get<int>() == reads && reopened.at("checked_in").get<int64_t>() == reads ? 0 : 1;
}
