// The scan engine at the size of a large event: a list of 100,000 tickets and
// 50,000 stored scans in each station's store, everything on one event loop
// as on a station, inside a network of the benchmark's own. Measured:
// - the store's bare committed save of one scan, the floor every figure is
//   printed against;
// - a read to its verdict card on a lone master, and on a peer of that master
//   over loopback, each again while another station's 8 reads a second
//   arrive as inbound cards;
// - the attendance counters after a read (until the controller shows them),
//   and their first count on a connection;
// - the manifest index for 100,000 tickets, and the stored recent cards.
//
// Run it inside the test namespace: scripts/in-netns build/bench/bench_scan_controller

#include "features/scanner/scan_controller.h"

#include "core/scan_hash.h"
#include "support/await.h"
#include "support/host_bed.h"
#include "support/percentile.h"
#include "support/private_network.h"
#include "support/scan_station.h"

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

std::map<std::string, double> &summary()
{
    static std::map<std::string, double> values;
    return values;
}

void record(const std::string &key, const std::vector<double> &millis)
{
    summary()[key + "_p50"] = percentile(millis, 0.5);
    summary()[key + "_p99"] = percentile(millis, 0.99);
}

double elapsedMs(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

const OfflineManifest &eventList()
{
    static const OfflineManifest list(scanStationManifest(kTickets));
    return list;
}

// Stored scans of tickets 1 to 50,000 by other doors, written as rows
// (saving them one by one would take minutes), in transactions of 1,000.
void fillStore(LocalDatabase &database, const std::string &sessionUuid)
{
    auto scope = await(database._scopeDatabase());
    const Timestamp start = Clock::system().now().addSeconds(-7200);
    for (int first = 1; first <= kStoredScans; first += 1000) {
        std::vector<SqlStatement> inserts;
        for (int n = first; n < first + 1000 && n <= kStoredScans; ++n) {
            const std::string payload = "TICKET-" + std::to_string(n);
            const auto card = bedScan("stored-" + std::to_string(n), payload, start.addMillis(n * 100),
                                      n % 2 ? "door-b" : "door-c")
                                  .copyWith({.guestTicketUuid = bedTicket(n).guestTicketUuid(),
                                             .issuedTicketUuid = *bedTicket(n).issuedTicketUuid(),
                                             .admissionUuid = *bedTicket(n).admissionKey(),
                                             .recordKind = ScanRecordKind::admissionCommand,
                                             .authority = ScanAuthority::hostCommit,
                                             .message = "Checked in"});
            Json row = card.toSql(payload);
            row["session_uuid"] = sessionUuid;
            std::string columns;
            std::string marks;
            SqlParams params;
            for (auto it = row.begin(); it != row.end(); ++it) {
                columns += (columns.empty() ? "" : ", ") + it.key();
                marks += marks.empty() ? "?" : ", ?";
                params.push_back(sqlValueFromJson(it.value()));
            }
            inserts.push_back({"INSERT INTO scan_events (" + columns + ") VALUES (" + marks + ")", std::move(params)});
        }
        await(scope->batch(std::move(inserts)), 120s);
    }
}

// The stations of the run: a master, a peer of it on the same machine, and
// a scripted third door that reads 8 codes a second while asked to.
struct World {
    World()
    {
        QElapsedTimer timer;
        timer.start();
        master = std::make_unique<ScanStation>(
            ScanStationOptions{.manifest = eventList(), .clock = &Clock::system(), .address = kScanStationAddress});
        fillStore(master->database(), master->session().sessionUuid());
        peer = std::make_unique<ScanStation>(ScanStationOptions{
            .manifest = eventList(),
            .clock = &Clock::system(),
            .join = master->coordinator().parsePairingPayload(master->session().pairingPayload()),
            .address = kPeerAddress,
            .deviceId = "scan-station-b",
            .identityKey = 2});
        fillStore(peer->database(), peer->session().sessionUuid());
        std::printf("set-up (two stores of %d tickets and %d scans): %.1f s\n", kTickets, kStoredScans,
                    elapsedMs(timer) / 1000);

        timer.restart();
        await(master->database().loadAttendanceSummary(HostBed::eventUuid), 60s);
        summary()["first_count"] = elapsedMs(timer);

        masterController = master->makeController();
        peerController = peer->makeController();
        await(masterController->loadResults(), 60s);
        await(peerController->loadResults(), 60s);
        // Both count their events at construction.
        spinFor([&] { return masterController->attendanceSummary().total() == kTickets; }, 60s);
        spinFor([&] { return peerController->attendanceSummary().total() == kTickets; }, 60s);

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

void BM_BareCommittedSave(benchmark::State &state)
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
    record("bare_save", millis);
}

// A read until its card comes back; with `attendance`, also until the
// counters show it.
void measureReads(benchmark::State &state, ScanController &controller, const std::string &key, bool attendance)
{
    auto &w = world();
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
        if (attendance) {
            QElapsedTimer counting;
            counting.start();
            spinFor([&] { return controller.attendanceSummary().checked() > checked; }, 5s);
            counters.push_back(elapsedMs(counting));
        }
        // Reads at a door come a few at a second, not back to back.
        spinFor([] { return false; }, 20ms);
    }
    record(key, reads);
    if (attendance)
        record("attendance", counters);
}

void BM_MasterRead(benchmark::State &state)
{
    measureReads(state, *world().masterController, "master", true);
}

void BM_PeerRead(benchmark::State &state)
{
    measureReads(state, *world().peerController, "peer", false);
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
    measureReads(state, *w.peerController, "peer_inbound", false);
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
    record("index", millis);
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
    record("recent", millis);
}

} // namespace

BENCHMARK(BM_BareCommittedSave)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_MasterRead)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_PeerRead)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_MasterReadWithInbound)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_PeerReadWithInbound)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_ManifestIndex)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_RecentCards)->Unit(benchmark::kMillisecond)->Iterations(50);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (const auto why = enterPrivateNetwork({kScanStationAddress, kPeerAddress}); !why.isEmpty()) {
        std::fprintf(stderr, "no network of its own: %s\n", qPrintable(why));
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The stations stop while the loop is still there.
    worldSlot().reset();

    const auto &s = summary();
    const auto has = [&](const std::string &key) { return s.count(key) > 0; };
    const double floor = has("bare_save_p50") ? s.at("bare_save_p50") : 0;
    if (floor > 0)
        std::printf("bare committed save: p50 %.2f ms, p99 %.2f ms\n", floor, s.at("bare_save_p99"));
    const auto line = [&](const std::string &key, const char *what, const char *targets) {
        if (!has(key + "_p50"))
            return;
        const double p50 = s.at(key + "_p50");
        std::printf("%s: p50 %.2f ms, p99 %.2f ms (targets %s); p50 %.1fx the bare save\n", what, p50,
                    s.at(key + "_p99"), targets, floor > 0 ? p50 / floor : 0.0);
    };
    line("master", "read to verdict card, lone master", "5 ms / 20 ms");
    line("master_inbound", "  the same with 8 inbound cards a second", "5 ms / 20 ms");
    line("peer", "read to verdict card, peer of a host on loopback", "10 ms / 50 ms");
    line("peer_inbound", "  the same with 8 inbound cards a second", "10 ms / 50 ms");
    line("attendance", "attendance counters shown after a read", "50 ms");
    if (has("first_count"))
        std::printf("first attendance count on a connection: %.0f ms (%.1fx the bare save)\n", s.at("first_count"),
                    floor > 0 ? s.at("first_count") / floor : 0.0);
    line("index", "manifest index of 100,000 tickets", "50 ms");
    line("recent", "the 20 most recent stored cards", "-");
    return 0;
}
