// A keyboard-scanner read on the scanner page to its card shown: the code
// typed into the "Scanner input" field and ended with Enter, until the real
// QML deck shows the verdict card in front, over a lone master station with
// a 100,000-ticket list. For reference the engine's own read to verdict card
// is measured in the same run.
//
// Run it inside the test namespace:
//   scripts/in-netns env QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software build/bench/bench_scanner_page

#include "screens/scanner/scanner_page_model.h"
#include "support/await.h"
#include "support/host_bed.h"
#include "support/percentile.h"
#include "support/private_network.h"
#include "support/recording_feedback_player.h"
#include "support/scan_station.h"
#include "support/test_camera.h"
#include "support/view_harness.h"
#include "ui/qml_module.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

// Drives one shared World, a station with its window and scanner page, through single reads and
// stamps each against a timer restarted at its start. The world is built by whichever benchmark
// runs first, after main has made the application and entered the private network, and main
// destroys it while the application still exists. Signal handlers on the window and deck write
// into locals of the keyboard benchmark, so they are disconnected before it returns. Percentiles
// outlive the world in summary(), from which main prints them.
constexpr int kTickets = 100000;

std::map<std::string, double> &summary()
{
    static std::map<std::string, double> values;
    return values;
}

double elapsedMs(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

struct World {
    World()
        : station({.manifest = OfflineManifest(scanStationManifest(kTickets)), .clock = &Clock::system()}),
          cameras(Clock::system())
    {
        controller = station.makeController();
        ScannerPageModel::Dependencies dependencies{
            .event = EventSummary({.eventUuid = HostBed::eventUuid, .name = "Harbour Gala"}),
            .scanController = controller,
            .appController = nullptr,
            .ui = ui.services(),
            .reader = cameras.create(CameraFacing::back),
            .feedbackPlayer = std::make_unique<RecordingFeedbackPlayer>(),
            .lifecycle = nullptr,
            .clock = Clock::system(),
            .reporting = {},
        };
        auto model = std::make_unique<ScannerPageModel>(std::move(dependencies));
        // Taken before the model is moved into the route request; from then on this pointer does
        // not own the page and holds only while the route keeps it.
        page = model.get();
        ui.window()->resize(1100, 760);
        ui.window()->show();
        ui.navigator().open(RouteRequest::page(QStringLiteral("scanner"),
                                               qmlFile(QStringLiteral("screens/scanner/ScannerPage.qml")),
                                               std::move(model)));
        // Waits for the input field to appear in the item tree, so that loading the page does not
        // fall into the first read.
        spinFor([&] { return findItem(ui.window()->contentItem(), QStringLiteral("scanner_input_field")); }, 5s);
    }

    // Counts up before use, so codes start at TICKET-1, and both benchmarks draw from the same
    // counter: no ticket is read twice in a world, and a repeat cannot change the verdict.
    std::string nextCode() { return "TICKET-" + std::to_string(++_next); }

    ScanStation station;
    UiRoot ui;
    TestCameraScannerFactory cameras;
    std::shared_ptr<ScanController> controller;
    ScannerPageModel *page = nullptr;

private:
    int _next = 0;
};

// A slot rather than a plain static World, so that main can destroy the world before the
// application goes; a static would live past the end of main.
std::unique_ptr<World> &worldSlot()
{
    static std::unique_ptr<World> world;
    return world;
}

World &world()
{
    if (!worldSlot())
        worldSlot() = std::make_unique<World>();
    return *worldSlot();
}

// The card in front, drawn by the QML deck, reads the verdict.
bool frontCardShows(World &w, const QString &cardId, const QString &title)
{
    // Searched by the card's own id, so that an earlier card still reading the same title is not
    // taken for this one.
    QQuickItem *card = findItem(w.ui.window()->contentItem(), QStringLiteral("scan-feedback-foreground-") + cardId);
    if (!card)
        return false;
    QQuickItem *label = findItem(card, QStringLiteral("scan_card_title"));
    return label && label->property("text").toString() == title;
}

// Where the time of one read goes: the page's deck holds the verdict, the
// QML card shows it, the next frame with it is on screen; and the frames
// drawn meanwhile (sync to swap), which hold up the engine's own steps.
struct ReadTrace {
    // One entry per read, except frameMs, which gets one per timed frame.
    std::vector<double> verdict, shown, swapped, frames, frameMs, deckChanges;
    void add(std::map<std::string, double> &into, const char *name, const std::vector<double> &values) const
    {
        // With the name shown this writes shown_p50 and shown_p99, the keys main looks up.
        into[std::string(name) + "_p50"] = percentile(values, 0.5);
        into[std::string(name) + "_p99"] = percentile(values, 0.99);
    }
};

void BM_KeyboardReadToCardShown(benchmark::State &state)
{
    auto &w = world();
    ReadTrace trace;
    QQuickWindow *window = w.ui.window();
    QElapsedTimer timer;
    double syncAt = -1;
    double lastSwap = -1;
    int framesInRead = 0;
    // The direct connection stamps the time at the moment of the signal, not at a later turn of
    // the event loop.
    const auto sync = QObject::connect(window, &QQuickWindow::beforeSynchronizing, window, [&] {
        syncAt = elapsedMs(timer);
    }, Qt::DirectConnection);
    const auto swap = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        lastSwap = elapsedMs(timer);
        ++framesInRead;
        // A negative syncAt means no sync since the read began, so this swap's frame has no start
        // to measure from.
        if (syncAt >= 0)
            trace.frameMs.push_back(lastSwap - syncAt);
    }, Qt::DirectConnection);
    int deckChanges = 0;
    const auto changes = QObject::connect(w.page->deck(), &ScanFeedbackDeck::cardsChanged, window, [&] {
        ++deckChanges;
    });
    for (auto _ : state) {
        const std::string code = w.nextCode();
        framesInRead = 0;
        deckChanges = 0;
        syncAt = lastSwap = -1;
        double verdictAt = -1;
        timer.start();
        w.page->keyboardInput()->setText(QString::fromStdString(code));
        w.page->keyboardInput()->submit();
        const bool done = spinFor(
            [&] {
                const auto &results = w.page->deck()->results();
                if (results.empty() || results.front().status() == ScanStatus::loading)
                    return false;
                // Stamped on the first poll that sees a finished verdict; the card may take
                // several more polls to show it, and they must not move the time.
                if (verdictAt < 0)
                    verdictAt = elapsedMs(timer);
                return frontCardShows(w, QString::fromStdString(results.front().id()), QStringLiteral("Accepted"));
            },
            5s);
        const double shownAt = elapsedMs(timer);
        trace.shown.push_back(shownAt);
        trace.verdict.push_back(verdictAt);
        // Copied before the next wait, in which the swap handler goes on counting.
        const int framesBefore = framesInRead;
        // A card found at 12.0 ms with the last swap at 11.4 ms is not yet on screen, so this
        // waits for a swap at or after 12.0 ms.
        spinFor([&] { return lastSwap >= shownAt; }, 1s);
        trace.swapped.push_back(lastSwap);
        trace.frames.push_back(framesBefore);
        if (!done)
            state.SkipWithError("the card was not shown");
        // Reads at a door come a few a second, not back to back.
        spinFor([] { return false; }, 20ms);
        // Taken after the pause, so changes that follow the card's showing are counted as well.
        trace.deckChanges.push_back(deckChanges);
    }
    QObject::disconnect(sync);
    QObject::disconnect(swap);
    QObject::disconnect(changes);
    trace.add(summary(), "shown", trace.shown);
    trace.add(summary(), "verdict", trace.verdict);
    trace.add(summary(), "swapped", trace.swapped);
    trace.add(summary(), "frames", trace.frames);
    trace.add(summary(), "frame", trace.frameMs);
    trace.add(summary(), "changes", trace.deckChanges);
}

void BM_EngineReadToCard(benchmark::State &state)
{
    auto &w = world();
    std::vector<double> reads;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const auto card = await(w.controller->submit(w.nextCode(), ScanSource::externalInput, {}, {}));
        // The time is taken before the card is checked, right as the awaited submit returns.
        reads.push_back(elapsedMs(timer));
        if (!card || card->status() != ScanStatus::accepted)
            state.SkipWithError("a read was not admitted");
        spinFor([] { return false; }, 20ms);
    }
    summary()["engine_p50"] = percentile(reads, 0.5);
    summary()["engine_p99"] = percentile(reads, 0.99);
}

} // namespace

BENCHMARK(BM_EngineReadToCard)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_KeyboardReadToCardShown)->Unit(benchmark::kMillisecond)->Iterations(200);

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    // Comes before the benchmarks, because the first of them to run builds the station.
    if (const auto why = enterPrivateNetwork({kScanStationAddress}); !why.isEmpty()) {
        std::fprintf(stderr, "no network of its own: %s\n", qPrintable(why));
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    worldSlot().reset();

    const auto &s = summary();
    // A benchmark left out by a filter flag writes no keys, and at() throws on a missing one.
    if (s.count("engine_p50"))
        std::printf("engine read to verdict card: p50 %.2f ms, p99 %.2f ms\n", s.at("engine_p50"), s.at("engine_p99"));
    if (s.count("shown_p50"))
        std::printf("keyboard-scanner read to card shown (100,000 tickets): p50 %.2f ms, p99 %.2f ms (target p99 "
                    "50 ms)\n",
                    s.at("shown_p50"), s.at("shown_p99"));
    if (s.count("verdict_p50")) {
        std::printf("  verdict in the page's deck: p50 %.2f ms, p99 %.2f ms\n", s.at("verdict_p50"),
                    s.at("verdict_p99"));
        std::printf("  first frame on screen with the card: p50 %.2f ms, p99 %.2f ms\n", s.at("swapped_p50"),
                    s.at("swapped_p99"));
        std::printf("  frames drawn before the card showed: p50 %.0f, p99 %.0f; one frame: p50 %.2f ms, p99 %.2f "
                    "ms\n",
                    s.at("frames_p50"), s.at("frames_p99"), s.at("frame_p50"), s.at("frame_p99"));
        std::printf("  deck list changes per read (until 20 ms after the card showed): p50 %.0f, p99 %.0f\n",
                    s.at("changes_p50"), s.at("changes_p99"));
    }
    return 0;
}
