// One page of the backend's change feed (one new ticket) applied over a
// stored list of 100,000 tickets, the way the controller's catch-up applies
// it: onto the list the session holds, handed to the session, until the scan
// controller's index has the new list (target: 100 ms). Beside it, the same
// page applied by the store alone and the whole list read back, which is what
// a catch-up without a held list costs. Last, a peer reading the host's
// update for such a page, until its own index has the list.
//
// Run it inside the test namespace: scripts/in-netns build/bench/bench_manifest_catch_up

#include "scan/scan_controller.h"

#include "core/scan_hash.h"
#include "lan/session_protocol.h"
#include "support/await.h"
#include "support/bench_world.h"
#include "support/host_bed.h"
#include "support/percentile.h"
#include "support/private_network.h"
#include "support/scan_station.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

constexpr int kTickets = 100000;

std::map<std::string, std::vector<double>> &timings()
{
    static std::map<std::string, std::vector<double>> values;
    return values;
}

double elapsedMs(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

struct World {
    World()
    {
        QElapsedTimer timer;
        timer.start();
        station = std::make_unique<ScanStation>(
            ScanStationOptions{.manifest = OfflineManifest(scanStationManifest(kTickets)), .clock = &Clock::system()});
        controller = station->makeController();
        await(controller->loadResults(), 60s);
        std::printf("set-up (a stored list of %d tickets): %.1f s\n", kTickets, elapsedMs(timer) / 1000);
    }

    // The next page: one new ticket, the next revision, hash and cursor.
    Json nextPage()
    {
        ++revision;
        const std::string id = std::to_string(kTickets + revision);
        const Json ticket = {{"event_uuid", HostBed::eventUuid},
                             {"guest_ticket_uuid", "guest-" + id},
                             {"qr_payload_hash", scanPayloadHash("TICKET-" + id)},
                             {"ticket_name", "General"},
                             {"ticket_holder_name", "Holder " + id},
                             {"issued_ticket_uuid", "issued-" + id}};
        return Json{{"event_uuid", HostBed::eventUuid},
                    {"mode", "delta"},
                    {"cursor", "cursor-" + std::to_string(revision)},
                    {"revision", revision},
                    {"manifest_hash", "list-" + std::to_string(revision)},
                    {"has_more", false},
                    {"tickets", Json::array({ticket})}};
    }

    std::string cursor() const { return "cursor-" + std::to_string(revision); }

    // Until the controller's index answers for the list the page made.
    void waitForIndex(const std::string &hash)
    {
        if (!spinFor([&] { return controller->manifest().manifestHash() == hash; }, 30s))
            throw StateError("The scan controller did not take the new list.");
    }

    std::unique_ptr<ScanStation> station;
    std::shared_ptr<ScanController> controller;
    int64_t revision = 1;
};

World &world()
{
    return benchWorld<World>();
}

void BM_PageOntoHeldList(benchmark::State &state)
{
    auto &w = world();
    auto &coordinator = w.station->coordinator();
    for (auto _ : state) {
        const OfflineManifest held = *coordinator.manifest();
        const std::string after = w.cursor();
        const Json page = w.nextPage();
        QElapsedTimer timer;
        timer.start();
        const auto applied = await(w.station->database().applyManifestDeltaOnto(held, page, after), 60s);
        if (!applied) {
            state.SkipWithError("the page was not applied");
            break;
        }
        const double stored = elapsedMs(timer);
        await(coordinator.applyManifest(*applied, {}, false, true), 60s);
        const double handed = elapsedMs(timer);
        w.waitForIndex(applied->manifestHash());
        timings()["held"].push_back(elapsedMs(timer));
        timings()["held_store"].push_back(stored);
        timings()["held_session"].push_back(handed - stored);
        timings()["held_index"].push_back(timings()["held"].back() - handed);
    }
}

void BM_PageThenWholeReload(benchmark::State &state)
{
    auto &w = world();
    auto &coordinator = w.station->coordinator();
    for (auto _ : state) {
        const std::string after = w.cursor();
        const Json page = w.nextPage();
        QElapsedTimer timer;
        timer.start();
        if (!await(w.station->database().applyManifestDelta(HostBed::eventUuid, page, after), 60s)) {
            state.SkipWithError("the page was not applied");
            break;
        }
        const auto stored = await(w.station->database().loadManifest(HostBed::eventUuid), 60s);
        await(coordinator.applyManifest(*stored, {}, false, true), 60s);
        w.waitForIndex(stored->manifestHash());
        timings()["reload"].push_back(elapsedMs(timer));
    }
}

// What a peer does with the host's update for one page: reads it onto the
// list it holds and indexes the result.
void BM_PeerReadsHostUpdate(benchmark::State &state)
{
    const OfflineManifest first(scanStationManifest(kTickets));
    auto index = std::make_shared<const ManifestIndex>(first);
    OfflineManifest held = first;
    int64_t serial = 0;
    for (auto _ : state) {
        auto fields = held.fields();
        const std::string id = std::to_string(2 * kTickets + ++serial);
        auto ticket = fields.tickets.front().fields();
        ticket.qrPayloadHash = scanPayloadHash("TICKET-" + id);
        ticket.guestTicketUuid = "guest-" + id;
        fields.tickets.insert(fields.tickets.begin() + long(fields.tickets.size() / 2), TicketSnapshot(ticket));
        fields.manifestHash = "peer-list-" + id;
        fields.cursor = "peer-cursor-" + id;
        const OfflineManifest next(fields);
        const std::string update =
            SessionMessage(SessionMessageKind::manifest, "session-1", 1, manifestUpdateWire(held, next)).toJson();
        QElapsedTimer timer;
        timer.start();
        const auto message = SessionMessage::parse(update);
        held = applyManifestWire(held, message->data());
        index = std::make_shared<const ManifestIndex>(*index, held);
        timings()["peer"].push_back(elapsedMs(timer));
    }
}

} // namespace

BENCHMARK(BM_PeerReadsHostUpdate)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PageOntoHeldList)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PageThenWholeReload)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The set-up stops while the loop is still there.
    if (!runBenchmarksInPrivateNetwork<World>(argc, argv, {kScanStationAddress}))
        return 1;

    const auto line = [](const std::string &key, const char *what) {
        const auto found = timings().find(key);
        if (found == timings().end() || found->second.empty())
            return;
        std::printf("%s: p50 %.1f ms, p99 %.1f ms\n", what, percentile(found->second, 0.5),
                    percentile(found->second, 0.99));
    };
    line("held", "one page onto the held list of 100,000 tickets, to the scan controller's index (target 100 ms)");
    line("held_store", "  of which the store");
    line("held_session", "  of which the session");
    line("held_index", "  of which the scan controller");
    line("reload", "a like page applied by the store, then the whole stored list read back");
    line("peer", "a peer reading the host's update for one such page, to its own index (the store aside)");
    return 0;
}
