// Guest search at the size of a large event: 100,000 tickets with realistic
// holder names and 50,000 admissions of other doors in the store. Measured,
// on one event loop as on a station:
// - a naive scan that lower-cases every name on every keystroke, without
//   lookups: the baseline the figures are printed against;
// - one keystroke to a page of 50 with the admission lookups of its rows,
//   for a common name (the page fills early) and a rare one (the whole list
//   is scanned);
// - the first search of a new list, which also folds its names, with the
//   longest stall of the main loop while it runs (a 10 ms timer).
//
// Run it inside the test namespace: scripts/in-netns build/bench/bench_guest_search
// [--tickets N] (default 100,000)

#include "scan/scan_controller.h"

#include "support/await.h"
#include "support/host_bed.h"
#include "support/bench_figures.h"
#include "support/scan_station.h"
#include "support/stall_meter.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

int kTickets = 100000;
constexpr int kStoredScans = 50000;
constexpr double kStallGoalMs = 50;

const char *const kFirstNames[] = {"Amara", "Chidi", "Ngozi", "Tunde", "Adaeze", "Kofi", "Ama", "Wanjiru",
                                   "Thabo", "Zanele", "Oliver", "Amelia", "Liam", "Emma", "Noah", "Chloé",
                                   "Léa", "Jürgen", "Fatima", "Omar", "Ifeoma", "Segun", "Yaw", "Akosua",
                                   "Njeri", "Otieno", "Sipho", "Lerato", "Hannah", "Lukas"};
const char *const kLastNames[] = {"Okafor", "Adeyemi", "Mensah", "Boateng", "Kamau", "Odhiambo", "Dlamini",
                                  "Nkosi", "Smith", "Jones", "Brown", "Müller", "Schmidt", "Dubois", "Martin",
                                  "Haddad", "Nwosu", "Eze", "Balogun", "Owusu", "Mwangi", "Khumalo", "Taylor",
                                  "Wilson", "Bernard", "Fischer", "Al-Sayed", "Obi", "Asante", "Ndlovu",
                                  "Achieng", "Mokoena", "Evans", "Thomas", "Moreau", "Weber", "Rahman",
                                  "Ibrahim", "Okeke", "Agyeman"};

const OfflineManifest &eventList()
{
    static const OfflineManifest list([] {
        auto f = scanStationManifest(kTickets);
        for (int n = 1; n <= kTickets; ++n) {
            auto t = f.tickets[size_t(n - 1)].fields();
            t.ticketHolderName = std::string(kFirstNames[n % std::size(kFirstNames)]) + " " +
                                 kLastNames[(n / std::size(kFirstNames)) % std::size(kLastNames)];
            f.tickets[size_t(n - 1)] = TicketSnapshot(t);
        }
        // One guest whose name nobody else shares.
        auto rare = f.tickets[kTickets - 1].fields();
        rare.ticketHolderName = "Zebedee Quartermaine";
        f.tickets[kTickets - 1] = TicketSnapshot(rare);
        return f;
    }());
    return list;
}

struct World {
    World()
    {
        QElapsedTimer timer;
        timer.start();
        station = std::make_unique<ScanStation>(
            ScanStationOptions{.manifest = eventList(), .clock = &Clock::system(), .host = false});
        storeOtherDoorsAdmissions(station->database(), station->session().sessionUuid(), kStoredScans);
        controller = station->makeController();
        std::printf("set-up (%d tickets, %d stored admissions): %.1f s\n", kTickets, kStoredScans,
                    elapsedMs(timer) / 1000);
        // The names are folded by the first search.
        await(controller->searchGuests("warm", 0), 60s);
    }
    ~World()
    {
        controller.reset();
        station.reset();
    }

    std::unique_ptr<ScanStation> station;
    std::shared_ptr<ScanController> controller;
};

std::unique_ptr<World> &worldSlot()
{
    static std::unique_ptr<World> slot;
    return slot;
}

World &world()
{
    if (!worldSlot())
        worldSlot() = std::make_unique<World>();
    return *worldSlot();
}

// Every prefix of `name` from two characters on, as typed.
std::vector<std::string> keystrokes(const std::string &name)
{
    std::vector<std::string> typed;
    for (size_t n = 2; n <= name.size(); ++n)
        typed.push_back(name.substr(0, n));
    return typed;
}

void BM_NaiveScan(benchmark::State &state)
{
    const auto &tickets = eventList().tickets();
    const auto typed = keystrokes("zebedee");
    std::vector<double> millis;
    size_t at = 0;
    for (auto _ : state) {
        const QString query = QString::fromStdString(typed[at++ % typed.size()]);
        QElapsedTimer timer;
        timer.start();
        size_t found = 0;
        for (const auto &ticket : tickets) {
            if (QString::fromStdString(ticket.ticketHolderName()).trimmed().toLower().contains(query))
                ++found;
        }
        benchmark::DoNotOptimize(found);
        millis.push_back(elapsedMs(timer));
    }
    recordFigures("naive", millis);
}

void measureKeystrokes(benchmark::State &state, const std::string &name, const std::string &key)
{
    auto &controller = *world().controller;
    const auto typed = keystrokes(name);
    std::vector<double> millis;
    size_t at = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const auto page = await(controller.searchGuests(typed[at++ % typed.size()], 0), 10s);
        millis.push_back(elapsedMs(timer));
        if (page.matches.empty())
            state.SkipWithError("a keystroke found nobody");
    }
    recordFigures(key, millis);
}

void BM_KeystrokeCommonName(benchmark::State &state)
{
    measureKeystrokes(state, "amara okafor", "common");
}

void BM_KeystrokeRareName(benchmark::State &state)
{
    measureKeystrokes(state, "zebedee quartermaine", "rare");
}

void BM_FirstSearchOfANewList(benchmark::State &state)
{
    auto &w = world();
    std::vector<double> millis;
    std::vector<double> stalls;
    StallMeter meter;
    int64_t revision = 2;
    for (auto _ : state) {
        auto fields = eventList().fields();
        fields.revision = revision;
        w.controller->updateManifest(OfflineManifest(std::move(fields)));
        // A long list is indexed on a worker: the search must meet the new index.
        spinFor([&] { return w.controller->manifest().revision() == revision; }, 60s);
        ++revision;
        QElapsedTimer timer;
        timer.start();
        meter.start();
        benchmark::DoNotOptimize(await(w.controller->searchGuests("am", 0), 10s));
        stalls.push_back(meter.stop());
        millis.push_back(elapsedMs(timer));
    }
    recordFigures("first", millis);
    recordFigures("first_stall", stalls);
}

} // namespace

BENCHMARK(BM_NaiveScan)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_KeystrokeCommonName)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_KeystrokeRareName)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_FirstSearchOfANewList)->Unit(benchmark::kMillisecond)->Iterations(10);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--tickets")
            kTickets = std::max(2, std::atoi(argv[i + 1]));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    worldSlot().reset();

    const double naive = figureP50("naive");
    if (naive > 0)
        std::printf("naive scan of %d names per keystroke, no lookups: p50 %.2f ms\n", kTickets, naive);
    const auto line = [&](const std::string &key, const char *what) {
        printFigure(key, what, "100 ms", naive, "the naive scan");
    };
    line("common", "keystroke to a page of 50 with lookups, common name");
    line("rare", "keystroke to a page with lookups, rare name (whole list scanned)");
    line("first", "first search of a new list (folds its names)");
    if (benchFigures().count("first_stall_p99")) {
        const double worst = benchFigures()["first_stall_p99"];
        std::printf("first search of a new list: longest main-thread stall p50 %.1f ms, p99 %.1f ms (goal <= %.0f ms: "
                    "%s; the naive scan of one keystroke %.1f ms)\n",
                    figureP50("first_stall"), worst, kStallGoalMs, verdict(worst <= kStallGoalMs), naive);
    }
    return 0;
}
