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
        page = model.get();
        ui.window()->resize(1100, 760);
        ui.window()->show();
        ui.navigator().open(RouteRequest::page(QStringLiteral("scanner"),
                                               qmlFile(QStringLiteral("screens/scanner/ScannerPage.qml")),
                                               std::move(model)));
        spinFor([&] { return findItem(ui.window()->contentItem(), QStringLiteral("scanner_input_field")); }, 5s);
    }

    std::string nextCode() { return "TICKET-" + std::to_string(++_next); }

    ScanStation station;
    UiRoot ui;
    TestCameraScannerFactory cameras;
    std::shared_ptr<ScanController> controller;
    ScannerPageModel *page = nullptr;

private:
    int _next = 0;
};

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
    QQuickItem *card = findItem(w.ui.window()->contentItem(), QStringLiteral("scan-feedback-foreground-") + cardId);
    if (!card)
        return false;
    QQuickItem *label = findItem(card, QStringLiteral("scan_card_title"));
    return label && label->property("text").toString() == title;
}

void BM_KeyboardReadToCardShown(benchmark::State &state)
{
    auto &w = world();
    std::vector<double> shown;
    for (auto _ : state) {
        const std::string code = w.nextCode();
        QElapsedTimer timer;
        timer.start();
        w.page->keyboardInput()->setText(QString::fromStdString(code));
        w.page->keyboardInput()->submit();
        const bool done = spinFor(
            [&] {
                const auto &results = w.page->deck()->results();
                return !results.empty() && results.front().status() != ScanStatus::loading &&
                       frontCardShows(w, QString::fromStdString(results.front().id()), QStringLiteral("Accepted"));
            },
            5s);
        shown.push_back(elapsedMs(timer));
        if (!done)
            state.SkipWithError("the card was not shown");
        // Reads at a door come a few a second, not back to back.
        spinFor([] { return false; }, 20ms);
    }
    summary()["shown_p50"] = percentile(shown, 0.5);
    summary()["shown_p99"] = percentile(shown, 0.99);
}

void BM_EngineReadToCard(benchmark::State &state)
{
    auto &w = world();
    std::vector<double> reads;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const auto card = await(w.controller->submit(w.nextCode(), ScanSource::externalInput, {}, {}));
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
    if (const auto why = enterPrivateNetwork({kScanStationAddress}); !why.isEmpty()) {
        std::fprintf(stderr, "no network of its own: %s\n", qPrintable(why));
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    worldSlot().reset();

    const auto &s = summary();
    if (s.count("engine_p50"))
        std::printf("engine read to verdict card: p50 %.2f ms, p99 %.2f ms\n", s.at("engine_p50"), s.at("engine_p99"));
    if (s.count("shown_p50"))
        std::printf("keyboard-scanner read to card shown (100,000 tickets): p50 %.2f ms, p99 %.2f ms (target p99 "
                    "50 ms)\n",
                    s.at("shown_p50"), s.at("shown_p99"));
    return 0;
}
