// The scan engine at the size of a large event: a list of 100,000 tickets and
// 50,000 stored scans in each station's store, everything on one event loop
// as on a station, inside a network of the benchmark's own. Measured:
// - this disk's fdatasync and a bare committed SQLite insert (no code of the
//   project), the floors the store's own save is printed against;
// - the store's committed save of one scan, the floor the reads are printed
//   against;
// - a read to its verdict card on a lone master, and on a peer of that master
//   over loopback (its link checked alive around the phase), each again while
//   another station's 8 reads a second arrive as inbound cards;
// - the attendance counters after a read (until the controller shows them),
//   and their first count on a connection;
// - the manifest index for 100,000 tickets, and the stored recent cards.
//
// Run it inside the test namespace: scripts/in-netns build/bench/bench_scan_controller
// (--without-shift-indexes: the same with stores as earlier versions wrote them;
// --busy N: beside N threads spinning, a machine with more to do than cores)

#include "scan/scan_controller.h"

#include "core/scan_hash.h"
#include "support/await.h"
#include "support/bench_world.h"
#include "support/busy_loops.h"
#include "support/host_bed.h"
#include "support/bench_figures.h"
#include "support/disk_floor.h"
#include "support/private_network.h"
#include "support/scan_station.h"
#include "support/stall_meter.h"
#include "support/temp_app_dir.h"
#include "support/test_identity.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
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
constexpr int kStoredScans = 50000;
constexpr const char *kPeerAddress = "10.89.0.2";

bool withoutIndexes = false;

const OfflineManifest &eventList()
{
    static const OfflineManifest list(scanStationManifest(kTickets));
    return list;
}

// The stations of the run: a master, a peer of it on the same machine, and
// a scripted third door that reads 8 codes a second while asked to. Both
// stations run their store on the process's one store worker, so a long
// set-up step of one can starve the other's link: the peer phases check that
// the link is up.
struct World {
    World()
    {
        QElapsedTimer timer;
        timer.start();
        // Every key of the run is made before a station starts: made on the
        // loop while the master runs, one holds its ticks and its peer's
        // watchdog for seconds on a loaded machine.
        for (const int key : {1, 2, 3})
            testRsaKey(key);
        StallMeter stalls;
        stalls.start();
        master = std::make_unique<ScanStation>(
            ScanStationOptions{.manifest = eventList(), .clock = &Clock::system(), .address = kScanStationAddress});
        storeOtherDoorsAdmissions(master->database(), master->session().sessionUuid(), kStoredScans);
        if (withoutIndexes)
            dropShiftIndexes(master->database());
        // The peer's store is filled before it joins: a long fill would
        // starve its link of the store worker until the master drops it.
        peer = std::make_unique<ScanStation>(ScanStationOptions{.manifest = eventList(),
                                                                .clock = &Clock::system(),
                                                                .host = false,
                                                                .address = kPeerAddress,
                                                                .deviceId = "scan-station-b",
                                                                .identityKey = 2});
        storeOtherDoorsAdmissions(peer->database(), master->session().sessionUuid(), kStoredScans);
        if (withoutIndexes)
            dropShiftIndexes(peer->database());
        peer->joinSession(master->coordinator().parsePairingPayload(master->session().pairingPayload()));
        std::printf("set-up (two stores of %d tickets and %d scans): %.1f s, longest loop stall %.0f ms (at %.1f s)\n",
                    kTickets, kStoredScans, elapsedMs(timer) / 1000, stalls.stop(), stalls.worstEndedMs() / 1000);

        timer.restart();
        await(master->database().loadAttendanceSummary(HostBed::eventUuid), 60s);
        benchFigures()["first_count"] = elapsedMs(timer);
        await(peer->database().loadAttendanceSummary(HostBed::eventUuid), 60s);

        masterController = master->makeController();
        await(masterController->loadResults(), 60s);
        spinFor([&] { return masterController->attendanceSummary().total() == kTickets; }, 60s);

        peerController = peer->makeController();
        await(peerController->loadResults(), 60s);
        spinFor([&] { return peerController->attendanceSummary().total() == kTickets; }, 60s);
        if (!spinFor([&] { return peerLinked(); }, 30s))
            throw StateError("The peer did not link to its master.");

        door = await(ScriptedPeer::connect(quint16(*master->session().localPort()),
                                           *master->session().hostCertificateFingerprint(), HostBed::sessionSecret));
        if (!door->join(makeStation("door-d", 3)).is_object())
            throw StateError("The scripted door was not admitted.");
        door->setKeepsFrames(false);
        inbound.setInterval(125);
        QObject::connect(&inbound, &QTimer::timeout, [this] {
            const std::string payload = "TICKET-" + std::to_string(nextDoorTicket++);
            const auto card = bedScan("door-d-" + payload, payload, Clock::system().now(), "door-d");
            door->sendSession("scan", Json{{"scan", card.toSql(payload)}, {"capture_sidecar", nullptr}});
        });
        heartbeat.setInterval(1000);
        QObject::connect(&heartbeat, &QTimer::timeout,
                         [this] { door->sendSession("heartbeat", Json{{"relay_available", false}, {"last_log_index", 0}}); });
        heartbeat.start();
    }

    std::string nextCode() { return "TICKET-" + std::to_string(nextTicket++); }

    // The peer's link to the master is up and the peer has not taken over.
    bool peerLinked() const
    {
        auto &coordinator = peer->coordinator();
        return coordinator.hasPeerLink() && !coordinator.isHosting() &&
               coordinator.status() == std::optional<std::string>(session_status::connected);
    }

    TempAppDir floorDir;
    std::unique_ptr<ScanStation> master;
    std::unique_ptr<ScanStation> peer;
    std::shared_ptr<ScanController> masterController;
    std::shared_ptr<ScanController> peerController;
    std::unique_ptr<ScriptedPeer> door;
    QTimer inbound;
    QTimer heartbeat;
    int nextTicket = kStoredScans + 1;
    int nextDoorTicket = 90001;
};

World &world()
{
    return benchWorld<World>();
}

// The disk's floor, beside the stations' files.
void BM_Fdatasync(benchmark::State &state)
{
    auto &w = world();
    std::vector<double> millis;
    for (auto _ : state)
        millis = fdatasyncMillis(w.floorDir.path(), 300);
    recordFigures("fdatasync", millis);
}

// One row committed by SQLite alone into a table as large as the stores'.
void BM_BareCommittedInsert(benchmark::State &state)
{
    auto &w = world();
    std::vector<double> millis;
    for (auto _ : state)
        millis = bareCommittedInsertMillis(w.floorDir.path(), 300, kStoredScans);
    recordFigures("bare_insert", millis);
}

void BM_StoreSave(benchmark::State &state)
{
    auto &w = world();
    std::vector<double> millis;
    for (auto _ : state) {
        const std::string payload = w.nextCode();
        const auto card = bedScan("bare-" + payload, payload, Clock::system().now(), kScanStationDevice)
                              .copyWith({.recordKind = ScanRecordKind::admissionCommand});
        QElapsedTimer timer;
        timer.start();
        await(w.master->database().saveScan(card, payload));
        millis.push_back(elapsedMs(timer));
    }
    recordFigures("store_save", millis);
}

// A read until its card comes back; with `attendance`, also until the
// counters show it.
void measureReads(benchmark::State &state, ScanController &controller, const std::string &key, bool attendance,
                  bool overTheLink = false)
{
    auto &w = world();
    // A link that dropped in the set-up or an earlier phase is back within
    // the heartbeat time-out and a reconnect.
    if (overTheLink && !spinFor([&] { return w.peerLinked(); }, 30s)) {
        state.SkipWithError("the peer is not linked to its master");
        return;
    }
    std::vector<double> reads;
    std::vector<double> counters;
    for (auto _ : state) {
        const int64_t checked = controller.attendanceSummary().checked();
        QElapsedTimer timer;
        timer.start();
        const auto card = await(controller.submit(w.nextCode(), ScanSource::externalInput, {}, {}));
        reads.push_back(elapsedMs(timer));
        if (!card || (card->status() != ScanStatus::accepted && card->status() != ScanStatus::provisional))
            state.SkipWithError("a read was not admitted");
        else if (overTheLink && card->authority() != ScanAuthority::hostCommit)
            state.SkipWithError("a peer's read was not committed by its master");
        if (attendance) {
            QElapsedTimer counting;
            counting.start();
            spinFor([&] { return controller.attendanceSummary().checked() > checked; }, 5s);
            counters.push_back(elapsedMs(counting));
        }
        // Reads at a door come a few at a second, not back to back.
        spinFor([] { return false; }, 20ms);
    }
    if (overTheLink && !w.peerLinked()) {
        state.SkipWithError("the peer lost its master during the phase");
        return;
    }
    recordFigures(key, reads);
    if (attendance)
        recordFigures("attendance", counters);
}

void BM_MasterRead(benchmark::State &state)
{
    measureReads(state, *world().masterController, "master", true);
}

void BM_PeerRead(benchmark::State &state)
{
    measureReads(state, *world().peerController, "peer", false, true);
}

void BM_MasterReadWithInbound(benchmark::State &state)
{
    auto &w = world();
    w.inbound.start();
    measureReads(state, *w.masterController, "master_inbound", false);
    w.inbound.stop();
}

void BM_PeerReadWithInbound(benchmark::State &state)
{
    auto &w = world();
    w.inbound.start();
    measureReads(state, *w.peerController, "peer_inbound", false, true);
    w.inbound.stop();
}

void BM_ManifestIndex(benchmark::State &state)
{
    std::vector<double> millis;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        ManifestIndex index(eventList());
        benchmark::DoNotOptimize(index.find(scanPayloadHash("TICKET-1")));
        millis.push_back(elapsedMs(timer));
    }
    recordFigures("index", millis);
}

void BM_RecentCards(benchmark::State &state)
{
    auto &w = world();
    std::vector<double> millis;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        benchmark::DoNotOptimize(await(w.master->database().loadRecentScans(HostBed::eventUuid)));
        millis.push_back(elapsedMs(timer));
    }
    recordFigures("recent", millis);
}

} // namespace

BENCHMARK(BM_Fdatasync)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BareCommittedInsert)->Unit(benchmark::kMillisecond)->Iterations(1);
// Enough saves for a p99 that rests on 30 of them, not on 3.
BENCHMARK(BM_StoreSave)->Unit(benchmark::kMillisecond)->Iterations(3000);
BENCHMARK(BM_MasterRead)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_PeerRead)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_MasterReadWithInbound)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_PeerReadWithInbound)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_ManifestIndex)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_RecentCards)->Unit(benchmark::kMillisecond)->Iterations(50);

int main(int argc, char **argv)
{
    const int busy = BusyLoops::takeOption(argc, argv);
    QCoreApplication app(argc, argv);
    withoutIndexes = withoutShiftIndexes(argc, argv);
    {
        BusyLoops loops(busy);
        // The set-up stops while the loop is still there.
        if (!runBenchmarksInPrivateNetwork<World>(argc, argv, {kScanStationAddress, kPeerAddress}))
            return 1;
    }
    if (busy > 0)
        std::printf("beside %d busy loops\n", busy);

    const double sync = figureP50("fdatasync");
    const double bare = figureP50("bare_insert");
    printFigure("fdatasync", "fdatasync of 4 KiB on this disk", "-", 0, "");
    printFigure("bare_insert", "bare committed SQLite insert, 50,000 rows", "-", sync, "fdatasync");
    printFigure("store_save", "the store's committed save, 50,000 stored scans", "1.5 ms / 5 ms", bare,
                "the bare insert");
    const double floor = figureP50("store_save");
    const auto line = [&](const std::string &key, const char *what, const char *targets) {
        printFigure(key, what, targets, floor, "the store's save");
    };
    line("master", "read to verdict card, lone master", "3 ms / 10 ms");
    line("master_inbound", "  the same with 8 inbound cards a second", "3 ms / 10 ms");
    line("peer", "read to verdict card, peer of a host on loopback", "6 ms / 20 ms");
    line("peer_inbound", "  the same with 8 inbound cards a second", "6 ms / 20 ms");
    line("attendance", "attendance counters shown after a read", "50 ms");
    if (benchFigures().count("first_count"))
        std::printf("first attendance count on a connection: %.0f ms (%.1fx the store's save)\n",
                    benchFigures()["first_count"], floor > 0 ? benchFigures()["first_count"] / floor : 0.0);
    line("index", "manifest index of 100,000 tickets", "50 ms");
    line("recent", "the 20 most recent stored cards", "-");
    return 0;
}
