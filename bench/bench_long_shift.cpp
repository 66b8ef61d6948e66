// A long shift at one door: a lone master with a list of 100,000 tickets
// reads at a steady 20 codes a second while its store fills up to 50,000
// scans. At 1k, 10k, 20k and 50k stored scans, each against its goal: read to
// verdict card p50/p99 (also as a multiple of the first mark's p50), the
// bytes the store grows by per read, the process's resident memory. After
// the 20k mark the station quits and starts again, and opens the event:
// the store, the list, the host's restored state, the counters, the deck,
// each step timed.
//
// The restarted station is a new process of this program over the same
// directory, and the shift goes on there: its resident memory is what a
// station holds after a restart (one list, read from its store), without
// what this process kept (the list as it was handed over, the history it
// wrote, the freed heap of the station that quit).
//
// The history between the marks is written as rows of other doors (admissions,
// their commit log, receipts, upload batches); the reads at each mark are
// real reads through the scan controller.
//
// Run it inside the test namespace: scripts/in-netns build/bench/bench_long_shift
// (--without-shift-indexes: the same with a store as earlier versions wrote it)

#include "scan/scan_controller.h"

#include "core/json.h"
#include "support/await.h"
#include "support/bench_figures.h"
#include "support/disk_floor.h"
#include "support/reopen_steps.h"
#include "support/scan_station.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <array>
#include <cstdio>
#include <string>
#include <string_view>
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
constexpr const char *kRestartedFlag = "--restarted";
// What the restarted station measured, in its directory.
constexpr const char *kFiguresFile = "/restarted-figures.json";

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

Json toJson(const Mark &mark)
{
    return Json{{"stored", mark.stored},
                {"p50", mark.p50},
                {"p99", mark.p99},
                {"bytes_per_read", mark.bytesPerRead},
                {"resident_mib", mark.residentMiB}};
}

Mark markOf(const Json &json)
{
    return Mark{.stored = int(json::requireInt(json, "stored")),
                .p50 = json::requireNumber(json, "p50"),
                .p99 = json::requireNumber(json, "p99"),
                .bytesPerRead = json::requireNumber(json, "bytes_per_read"),
                .residentMiB = json::requireNumber(json, "resident_mib")};
}

// Where the shift stands: the scans stored, the next tickets of the history
// and of the reads.
struct Shift {
    int stored = 0;
    int nextHistoryTicket = 1;
    int nextReadTicket = kFirstReadTicket;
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

// The marks of kMarks above the shift's stored scans up to `last`: the
// history up to each, then its reads. False when a read was not admitted.
bool runMarks(ScanStation &station, ScanController &controller, Shift &shift, int last, std::vector<Mark> &marks)
{
    for (const int target : kMarks) {
        if (target <= shift.stored || target > last)
            continue;
        storeShiftHistory(station.database(), station.session().sessionUuid(), target - shift.stored,
                          shift.nextHistoryTicket);
        shift.nextHistoryTicket += target - shift.stored;
        shift.stored = target;
        // The counters catch up on the written history before the reads.
        await(station.database().loadAttendanceSummary(station.session().eventUuid()), 120s);
        Mark mark{.stored = shift.stored};
        if (!readAt(station, controller, shift.nextReadTicket, mark))
            return false;
        shift.stored += kReadsPerMark;
        marks.push_back(mark);
        std::printf("%d stored scans: read p50 %.2f ms, p99 %.2f ms, %.0f bytes a read, RSS %.0f MiB\n", mark.stored,
                    mark.p50, mark.p99, mark.bytesPerRead, mark.residentMiB);
        std::fflush(stdout);
    }
    return true;
}

// The restarted station's process: `--restarted DIR STORED HISTORY READ`.
// Reopens the event over DIR, goes on with the shift from where it stood and
// leaves its figures in DIR.
int runRestarted(const QStringList &args)
{
    const QString directory = args.value(2);
    Shift shift{.stored = args.value(3).toInt(),
                .nextHistoryTicket = args.value(4).toInt(),
                .nextReadTicket = args.value(5).toInt()};
    ScanStation station(ScanStationOptions{.clock = &Clock::system(), .directory = directory, .restarted = true});
    auto reopened = reopenEvent(station, kTickets);
    std::printf("reopened after %d stored scans: %.0f ms, RSS %.0f MiB after, peak %.0f MiB\n", shift.stored,
                reopened.totalMs, reopened.residentMiB, reopened.peakMiB);
    printReopenSteps(reopened);
    std::fflush(stdout);

    std::vector<Mark> marks;
    const bool admitted = runMarks(station, *reopened.controller, shift, kMarks.back(), marks);
    reopened.controller.reset();
    Json figures{{"reopen_ms", reopened.totalMs},
                 {"resident_mib", reopened.residentMiB},
                 {"peak_mib", reopened.peakMiB},
                 {"marks", Json::array()}};
    for (const auto &mark : marks)
        figures["marks"].push_back(toJson(mark));
    QFile file(directory + kFiguresFile);
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::fromStdString(json::dump(figures))) < 0)
        return 1;
    return admitted ? 0 : 1;
}

// Starts the station again as a new process over `directory`; its figures,
// none when it failed.
std::optional<Json> restartStation(const QString &directory, const Shift &shift)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QCoreApplication::applicationFilePath(),
                  {kRestartedFlag, directory, QString::number(shift.stored), QString::number(shift.nextHistoryTicket),
                   QString::number(shift.nextReadTicket)});
    if (!process.waitForStarted(10000) || !process.waitForFinished(600000) ||
        process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    QFile file(directory + kFiguresFile);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return json::parseObject(file.readAll().toStdString());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!enterScanStationNetwork())
        return 1;
    const QStringList args = app.arguments();
    if (args.value(1) == kRestartedFlag)
        return runRestarted(args);
    const bool withoutIndexes = withoutShiftIndexes(argc, argv);
    QTemporaryDir directory;
    Shift shift;
    std::vector<Mark> marks;
    double closeMs = 0;
    {
        ScanStation station(ScanStationOptions{
            .manifest = OfflineManifest(scanStationManifest(kTickets)), .clock = &Clock::system(),
            .directory = directory.path()});
        if (withoutIndexes)
            dropShiftIndexes(station.database());
        auto controller = station.makeController();
        await(controller->loadResults(), 60s);
        spinFor([&] { return controller->attendanceSummary().total() == kTickets; }, 60s);
        if (!runMarks(station, *controller, shift, kReopenMark, marks))
            return 1;
        // The quit of the process before the restart, apart from the reopen.
        controller.reset();
        QElapsedTimer closing;
        closing.start();
        station.closeHosting();
        closeMs = elapsedMs(closing);
    }
    std::printf("the station quit after %d stored scans: %.0f ms (not part of the reopen)\n", shift.stored, closeMs);
    std::fflush(stdout);
    const auto restarted = restartStation(directory.path(), shift);
    if (!restarted) {
        std::fprintf(stderr, "the restarted station failed\n");
        return 1;
    }
    for (const auto &mark : json::requireArray(*restarted, "marks"))
        marks.push_back(markOf(mark));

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
    const double reopenMs = json::requireNumber(*restarted, "reopen_ms");
    const double peak = json::requireNumber(*restarted, "peak_mib");
    std::printf("reopen after %d reads: %.0f ms (goal %.0f ms, %s), RSS %.0f MiB after, peak %.0f MiB (goal %.0f, "
                "%s)\n",
                kReopenMark + kReadsPerMark, reopenMs, kReopenGoalMs, verdict(reopenMs <= kReopenGoalMs),
                json::requireNumber(*restarted, "resident_mib"), peak, kReopenMemoryGoalMiB,
                verdict(peak <= kReopenMemoryGoalMiB));
    return 0;
}
