// The session host on loopback, everything on one event loop as on a station:
// - a bare WebSocket echo over the same pinned TLS setup, the floor;
// - one peer's scan to its "scan_ack", and to the "scan_commit" at a second peer;
// - eight peers sending 20 scans a second each for 30 s: the commit rate, the
//   acknowledgement times early and late in the run (a growing backlog shows as
//   later ones being slower) and whether any peer was dropped. These peers run
//   on a thread of their own, so that the host's loop does only the host's work.
//
//   bench_session_host [--busy N]   (N threads spinning beside it: a loaded machine)

#include "core/scan_hash.h"
#include "lan/host/master_host_server.h"
#include "lan/host/master_host_socket.h"
#include "lan/session_transport.h"
#include "support/await.h"
#include "support/busy_loops.h"
#include "support/host_bed.h"
#include "support/percentile.h"
#include "support/stall_meter.h"
#include "support/test_identity.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>
#include <vector>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

// Measures a bare echo, then one scan at a time, then a sustained load, each result going into
// summary() for main to print. Ticket numbers tie the parts together: the manifest hashes the same
// text that scanData sends, so each number below kTickets is a ticket on the host's list. The echo
// and single-scan benchmarks keep both ends on the calling thread's loop, whereas the load puts
// its peers on a second thread and reaches them through runOn. Apart from the atomic count of open
// scans, values recorded there are read on the host's thread after a runOn has handed them over.
constexpr int kTickets = 20000;

std::map<std::string, double> &summary()
{
    static std::map<std::string, double> values;
    return values;
}

OfflineManifest benchManifest()
{
    std::vector<TicketSnapshot> tickets;
    tickets.reserve(kTickets);
    for (int i = 0; i < kTickets; ++i)
        tickets.push_back(TicketSnapshot({.eventUuid = HostBed::eventUuid,
                                          .guestTicketUuid = "guest-" + std::to_string(i),
                                          .qrPayloadHash = scanPayloadHash("TICKET-" + std::to_string(i)),
                                          .ticketName = "General",
                                          .ticketHolderName = "Holder",
                                          .issuedTicketUuid = "issued-" + std::to_string(i)}));
    return OfflineManifest({.eventUuid = HostBed::eventUuid, .manifestHash = "bench", .tickets = std::move(tickets)});
}

// A peer numbers its own scans when it stores them, before it sends them.
Json scanData(const std::string &scanId, int ticket, const std::string &deviceId, int64_t originSequence = 1)
{
    // Must be the text benchManifest hashes for this number; ticket 7 is TICKET-7 in both, and a
    // number of kTickets or more would be on no list.
    const std::string payload = "TICKET-" + std::to_string(ticket);
    const auto card = bedScan(scanId, payload, Clock::system().now(), deviceId).copyWith({.originSequence = originSequence});
    return Json{{"scan", card.toSql(payload)}, {"capture_sidecar", nullptr}};
}

// A host with peers that joined, heartbeating every second as real peers do.
struct Session {
    explicit Session(int peers)
    {
        HostBedOptions options;
        options.realTime = true;
        options.manifest = benchManifest();
        bed = std::make_unique<HostBed>(options);
        bed->setLanAddress("127.0.0.1");
        bed->start();
        for (int i = 0; i < peers; ++i) {
            auto peer = bed->connectPeer();
            PeerStation station = makeStation("peer-" + std::to_string(i), 1 + i % 3);
            if (!peer->join(station).is_object())
                throw StateError("A bench peer was not admitted.");
            peer->setKeepsFrames(false);
            this->peers.push_back(std::move(peer));
        }
        heartbeat.setInterval(1000);
        QObject::connect(&heartbeat, &QTimer::timeout, [this] {
            for (auto &peer : this->peers)
                peer->sendSession("heartbeat", Json{{"relay_available", false}, {"last_log_index", 0}});
        });
        heartbeat.start();
    }
    int openPeers() const
    {
        return int(std::count_if(peers.begin(), peers.end(), [](const auto &peer) { return !peer->isClosed(); }));
    }

    // Destroyed in reverse: the heartbeat first, then the peers it sends through, and the host
    // they are connected to last.
    std::unique_ptr<HostBed> bed;
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    QTimer heartbeat;
};

void BM_EchoRoundTrip(benchmark::State &state)
{
    const Timestamp now = Clock::system().nowUtc();
    const LanIdentity identity = makeLanIdentity(now.addSeconds(-300), now.addSeconds(86400));
    auto server = HostServer::bind(identity.serverContext(), Clock::system(), QHostAddress::LocalHost);
    std::vector<std::unique_ptr<HostWebSocket>> accepted;
    server->setHandlers([](const HostRequest &) { return HostResponse::upgrade(); },
                        [&accepted](HostWebSocket *socket, const HostRequest &) {
                            // The handler is given a bare pointer and takes ownership here; the
                            // list is declared after the server, so the sockets go before it.
                            accepted.emplace_back(socket);
                            QObject::connect(socket, &HostWebSocket::textMessageReceived, socket,
                                             [socket](const std::string &text) {
                                                 socket->sendTextMessage(QByteArrayView(text.data(), qsizetype(text.size())));
                                             });
                        });
    auto client = pinnedHttpClient(identity.fingerprint());
    QNetworkRequest request(QUrl(QStringLiteral("wss://127.0.0.1:%1/ws").arg(server->port())));
    auto socket = await(client->openWebSocket(request));
    int echoes = 0;
    QObject::connect(socket.get(), &QWebSocket::textMessageReceived, [&echoes](const QString &) { ++echoes; });
    // About the size of a scan message.
    const QString message = QString::fromStdString(json::dump(scanData("echo-1", 1, "peer-0")));
    std::vector<double> micros;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const int before = echoes;
        // One message is in flight at a time, so the sample is a round trip and not a share of the
        // throughput.
        socket->sendTextMessage(message);
        spinFor([&] { return echoes > before; }, 5s);
        micros.push_back(double(timer.nsecsElapsed()) / 1000);
    }
    state.counters["p50_us"] = percentile(micros, 0.5);
    state.counters["p99_us"] = percentile(micros, 0.99);
    summary()["echo_p50"] = percentile(micros, 0.5);
    summary()["echo_p99"] = percentile(micros, 0.99);
    socket->close();
}

void BM_PeerScanToAckAndCommit(benchmark::State &state)
{
    Session session(2);
    ScriptedPeer &a = *session.peers[0];
    ScriptedPeer &b = *session.peers[1];
    int acks = 0;
    int commits = 0;
    a.setResponder([&acks](ScriptedPeer &, const Json &frame) {
        if (frame.value("kind", Json()) == Json("scan_ack"))
            ++acks;
    });
    b.setResponder([&commits](ScriptedPeer &, const Json &frame) {
        if (frame.value("kind", Json()) == Json("scan_commit"))
            ++commits;
    });
    std::vector<double> ackMicros;
    std::vector<double> commitMicros;
    int n = 0;
    for (auto _ : state) {
        // Both counts are taken before sending, since the commit can reach the second peer while
        // the acknowledgement is still awaited.
        const int ackBefore = acks;
        const int commitBefore = commits;
        QElapsedTimer timer;
        timer.start();
        // Tickets run from 0 and origin sequences from 1; 2000 iterations stay under the 20000
        // tickets, so no ticket is scanned twice.
        a.sendSession("scan", scanData("a-" + std::to_string(n), n % kTickets, "peer-0", n + 1));
        ++n;
        spinFor([&] { return acks > ackBefore; }, 5s);
        ackMicros.push_back(double(timer.nsecsElapsed()) / 1000);
        // The wait for the commit begins after the acknowledgement, on the same timer: a commit in
        // at 1.0 ms with the ack at 1.4 ms is recorded as about 1.4 ms, so this time is never
        // below the ack's.
        spinFor([&] { return commits > commitBefore; }, 5s);
        commitMicros.push_back(double(timer.nsecsElapsed()) / 1000);
    }
    state.counters["ack_p50_us"] = percentile(ackMicros, 0.5);
    state.counters["ack_p99_us"] = percentile(ackMicros, 0.99);
    state.counters["commit_p50_us"] = percentile(commitMicros, 0.5);
    state.counters["commit_p99_us"] = percentile(commitMicros, 0.99);
    summary()["ack_p50"] = percentile(ackMicros, 0.5);
    summary()["ack_p99"] = percentile(ackMicros, 0.99);
    summary()["commit_p50"] = percentile(commitMicros, 0.5);
    summary()["commit_p99"] = percentile(commitMicros, 0.99);
}

// Runs `work` on the thread of `context` and keeps this thread's loop (the
// host's) turning until it has run.
void runOn(QObject &context, const std::function<void()> &work)
{
    // Atomic because one thread sets it and the other polls it; set after the work, it also makes
    // what the work wrote visible to the caller.
    std::atomic<bool> done = false;
    QMetaObject::invokeMethod(&context, [&] {
        work();
        done = true;
    }, Qt::QueuedConnection);
    // Blocking this thread instead would stop the host from answering, and work such as a join
    // needs its answer to finish.
    spinFor([&] { return done.load(); }, 60s);
}

// The load's peers on a thread of their own, as real peers are other
// machines: the host's loop serves only the host. Everything of the peers
// (sockets, timers, what they record) is touched on that thread only.
struct PeersOnTheirThread {
    PeersOnTheirThread(HostBed &bed, int count)
    {
        thread.start();
        // Queued calls to an object run on the thread it belongs to, so moving the context is what
        // sends runOn's work to the peers' thread.
        context.moveToThread(&thread);
        // Read on the host's thread before the hand-over, so that the work on the peers' thread
        // does not touch the bed object.
        const quint16 port = bed.port();
        const std::string fingerprint = bed.identity().fingerprint();
        runOn(context, [&] {
            // Each peer heartbeats from its admission on: the others' joins
            // take long on a loaded machine.
            heartbeat = std::make_unique<QTimer>();
            // The timer is made and started inside the work, because a QTimer belongs to the
            // thread that makes it and can be started only there.
            heartbeat->setInterval(1000);
            // Fires between joins, while a wait below turns this loop, and so sends for the peers
            // admitted so far.
            QObject::connect(heartbeat.get(), &QTimer::timeout, [this] {
                for (auto &peer : peers)
                    peer->sendSession("heartbeat", Json{{"relay_available", false}, {"last_log_index", 0}});
            });
            heartbeat->start();
            int listsHeld = 0;
            // Pages count from 0, so index 3 of a count of 4 is the last; a manifest without a
            // page object is taken as the whole list.
            const auto isLastPage = [](const Json &frame) {
                if (frame.value("kind", Json()) != Json("manifest"))
                    return false;
                const Json page = frame["data"].value("page", Json());
                return !page.is_object() || page.value("index", 0) + 1 == page.value("count", 0);
            };
            for (int i = 0; i < count; ++i) {
                auto peer = await(ScriptedPeer::connect(port, fingerprint, HostBed::sessionSecret));
                if (!peer->join(makeStation("peer-" + std::to_string(i), 1 + i % 3)).is_object())
                    throw StateError("A bench peer was not admitted.");
                // The list may have come in during the join, before a responder was set. The loop
                // does not turn between this look and setting the responder, so a last page is
                // counted by one of the two and not by both.
                const auto kept = peer->receivedOfKind("manifest");
                if (std::any_of(kept.begin(), kept.end(), isLastPage))
                    ++listsHeld;
                else
                    peer->setResponder([&listsHeld, isLastPage](ScriptedPeer &, const Json &frame) {
                        listsHeld += isLastPage(frame) ? 1 : 0;
                    });
                peer->setKeepsFrames(false);
                peers.push_back(std::move(peer));
            }
            // The load starts once every peer holds its list, as a door
            // scans once it has its list.
            if (!spinFor([&] { return listsHeld == count; }, 120s))
                throw StateError("A bench peer did not receive its list.");
            // The responders refer to the local listsHeld, so they must be gone before this work
            // returns.
            for (auto &peer : peers)
                peer->setResponder({});
            stalls = std::make_unique<StallMeter>();
        });
    }
    ~PeersOnTheirThread()
    {
        // Sockets and timers are destroyed on the thread they live on, while its loop still runs,
        // and the timers that send go before the peers they send through.
        runOn(context, [&] {
            stalls.reset();
            senders.clear();
            heartbeat.reset();
            peers.clear();
        });
        thread.quit();
        // A QThread must have finished before it is destroyed; quit only asks its loop to end.
        thread.wait();
    }

    QThread thread;
    QObject context;
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    std::vector<std::unique_ptr<QTimer>> senders;
    std::unique_ptr<QTimer> heartbeat;
    // The peers' loop: one held up keeps their heartbeats from the host.
    std::unique_ptr<StallMeter> stalls;
};

void BM_EightPeersUnderLoad(benchmark::State &state)
{
    constexpr int peerCount = 8;
    // The first argument is the sending time in seconds, the second the scans a second of each
    // peer, as in Args({30, 20}).
    const auto duration = std::chrono::seconds(state.range(0));
    const int perSecond = int(state.range(1));
    for (auto _ : state) {
        HostBedOptions options;
        options.realTime = true;
        options.manifest = benchManifest();
        HostBed bed(options);
        bed.setLanAddress("127.0.0.1");
        bed.start();
        // Declared after the bed, so the peers and their thread are gone before the host is taken
        // down.
        PeersOnTheirThread peers(bed, peerCount);
        // Taken once all peers are in, so that numbers given out while they joined do not count as
        // commits of the load.
        const int64_t seqBefore = bed.host().masterSeq();
        // The host's loop: the longest it kept its tick and its peers waiting.
        StallMeter hostStalls;
        hostStalls.start();
        runOn(peers.context, [&] { peers.stalls->start(); });

        // Recorded on the peers' thread; read here once it has stopped sending
        // and every scan is acknowledged.
        QElapsedTimer clock;
        std::map<std::string, qint64> sentAt; // per scan: when it was sent (ms since start)
        std::vector<std::pair<qint64, double>> ackLatencies; // (sent at ms, latency ms)
        std::atomic<int> waiting = 0;
        int sent = 0;
        std::vector<int64_t> numbered(peerCount, 0);
        runOn(peers.context, [&] {
            clock.start();
            for (int i = 0; i < peerCount; ++i) {
                peers.peers[size_t(i)]->setResponder([&](ScriptedPeer &, const Json &frame) {
                    if (frame.value("kind", Json()) != Json("scan_ack"))
                        return;
                    const std::string id = frame["data"]["scan"].value("client_scan_id", std::string());
                    const auto it = sentAt.find(id);
                    // Removing the entry means a second acknowledgement of the same scan finds
                    // nothing, so waiting goes down once per scan.
                    if (it != sentAt.end()) {
                        ackLatencies.emplace_back(it->second, double(clock.elapsed() - it->second));
                        sentAt.erase(it);
                        --waiting;
                    }
                });
                auto timer = std::make_unique<QTimer>();
                // 50, 25 and 10 ms for the registered 20, 40 and 100 a second. The division drops
                // the remainder: 30 a second would give 33 ms, a little faster than asked.
                timer->setInterval(1000 / perSecond);
                // i is captured by value since the loop variable is gone when the timer fires; the
                // rest are locals that outlive the senders' last tick.
                QObject::connect(timer.get(), &QTimer::timeout, [&, i] {
                    // sent is shared by the peers, so it makes ids and tickets distinct across
                    // them. The largest load, 8 x 100 x 10, is about 8000 scans and does not reach
                    // the 20000 tickets.
                    const std::string id = "load-" + std::to_string(i) + "-" + std::to_string(sent);
                    // Entered before sending, so that the acknowledgement finds its entry.
                    sentAt[id] = clock.elapsed();
                    ++waiting;
                    peers.peers[size_t(i)]->sendSession(
                        "scan", scanData(id, sent % kTickets, "peer-" + std::to_string(i), ++numbered[size_t(i)]));
                    ++sent;
                });
                peers.senders.push_back(std::move(timer));
            }
            for (auto &timer : peers.senders)
                timer->start();
        });
        QElapsedTimer run;
        run.start();
        spinFor([&] { return run.elapsed() >= qint64(duration.count()) * 1000; }, duration + 5s);
        qint64 sendingEnded = 0;
        runOn(peers.context, [&] {
            for (auto &timer : peers.senders)
                timer->stop();
            sendingEnded = clock.elapsed();
        });
        spinFor([&] { return waiting.load() == 0; }, 20s);
        qint64 drained = 0;
        runOn(peers.context, [&] {
            // Read after the wait, on the clock that stamped the sending, so it marks when the
            // last acknowledgement was in or the wait gave up.
            drained = clock.elapsed();
            // The responders refer to locals of this iteration and end here; after this the host's
            // thread reads what they recorded.
            for (auto &peer : peers.peers)
                peer->setResponder({});
        });

        std::vector<double> early;
        std::vector<double> late;
        // Sorted by when the scan was sent. With sending ended at 30000 ms, one sent at 4000 is
        // early, one at 26000 late, and one at 12000 in neither.
        for (const auto &[at, latency] : ackLatencies) {
            if (at < 5000)
                early.push_back(latency);
            else if (at >= sendingEnded - 5000)
                late.push_back(latency);
        }
        // The time includes the drain: 4800 commits with the backlog gone at 30200 ms make 158.9 a
        // second.
        const double commitsPerSecond = double(bed.host().masterSeq() - seqBefore) / (double(drained) / 1000.0);
        const double hostStall = hostStalls.stop();
        int open = 0;
        std::string closes;
        double peersStall = 0;
        runOn(peers.context, [&] {
            peersStall = peers.stalls->stop();
            for (const auto &peer : peers.peers) {
                if (!peer->isClosed())
                    ++open;
                else
                    closes += " " + (peer->closeCode() ? std::to_string(*peer->closeCode()) : std::string("none"));
            }
        });
        if (!closes.empty())
            std::fprintf(stderr, "8 peers x %d scans/s: dropped peers' close codes:%s\n", perSecond, closes.c_str());
        state.counters["sent"] = sent;
        state.counters["unacknowledged"] = double(waiting.load());
        state.counters["commits_per_s"] = commitsPerSecond;
        state.counters["early_ack_p50_ms"] = percentile(early, 0.5);
        state.counters["late_ack_p50_ms"] = percentile(late, 0.5);
        state.counters["late_ack_p99_ms"] = percentile(late, 0.99);
        state.counters["peers_open"] = open;
        state.counters["host_stall_ms"] = hostStall;
        state.counters["peers_stall_ms"] = peersStall;
        // Keyed by the rate alone, so two loads with the same rate would overwrite each other;
        // main looks for 20, 40 and 100.
        const std::string key = "load" + std::to_string(perSecond) + "_";
        summary()[key + "sent"] = sent;
        summary()[key + "unacknowledged"] = double(waiting.load());
        summary()[key + "rate"] = commitsPerSecond;
        summary()[key + "early_p50"] = percentile(early, 0.5);
        summary()[key + "late_p50"] = percentile(late, 0.5);
        summary()[key + "late_p99"] = percentile(late, 0.99);
        summary()[key + "drain_ms"] = double(drained - sendingEnded);
        summary()[key + "open"] = open;
        summary()[key + "stall"] = hostStall;
        summary()[key + "peers_stall"] = peersStall;
    }
}

} // namespace

BENCHMARK(BM_EchoRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_PeerScanToAckAndCommit)->Unit(benchmark::kMicrosecond)->Iterations(2000);
// 20 scans a second per peer for 30 s, twice that for 15 s (the headroom),
// and 800 a second in all for 10 s: more than the host commits, so the rate
// it reaches is its own.
BENCHMARK(BM_EightPeersUnderLoad)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Args({30, 20})
    ->Args({15, 40})
    ->Args({10, 100});

int main(int argc, char **argv)
{
    const int busy = BusyLoops::takeOption(argc, argv);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    {
        // The block ends this object's life before shutdown and printing, so the busy threads run
        // beside the benchmarks only.
        BusyLoops loops(busy);
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    if (busy > 0)
        std::printf("beside %d busy loops on %u cores\n", busy, std::thread::hardware_concurrency());
    const auto &s = summary();
    const auto has = [&](const char *key) { return s.count(key) > 0; };
    if (has("echo_p50"))
        std::printf("bare WebSocket echo over pinned TLS: p50 %.0f us, p99 %.0f us\n", s.at("echo_p50"), s.at("echo_p99"));
    if (has("ack_p50")) {
        std::printf("peer scan to scan_ack: p50 %.2f ms, p99 %.2f ms (targets 10 ms / 50 ms)\n", s.at("ack_p50") / 1000,
                    s.at("ack_p99") / 1000);
        std::printf("peer scan to scan_commit at a second peer: p50 %.2f ms, p99 %.2f ms (targets 10 ms / 50 ms)\n",
                    s.at("commit_p50") / 1000, s.at("commit_p99") / 1000);
        // Needs both benchmarks, since a filter may have left out the echo, and a floor above zero
        // to divide by.
        if (has("echo_p50") && s.at("echo_p50") > 0)
            std::printf("ratio to the echo floor: ack p50 %.1fx, commit p50 %.1fx\n", s.at("ack_p50") / s.at("echo_p50"),
                        s.at("commit_p50") / s.at("echo_p50"));
    }
    for (const int perSecond : {20, 40, 100}) {
        const std::string key = "load" + std::to_string(perSecond) + "_";
        // The load's keys are written together, so this one stands for the rest.
        if (!s.count(key + "rate"))
            continue;
        const auto at = [&](const char *name) { return s.at(key + name); };
        // The goal is the offered rate up to a cap: 160 and 320 for the first two loads, 600
        // instead of 800 for the third.
        std::printf("8 peers x %d scans/s: %.0f scans sent, %.0f unacknowledged, host commit rate %.1f/s "
                    "(goal %d/s), %.0f of 8 peers still admitted (goal 8)\n",
                    perSecond, at("sent"), at("unacknowledged"), at("rate"), std::min(8 * perSecond, 600), at("open"));
        std::printf("  longest stall of the host's loop %.0f ms (goal under %.0f ms, a tenth of the peers' 8 s wait); "
                    "of the peers' loop %.0f ms\n",
                    at("stall"), 800.0, at("peers_stall"));
        std::printf("  scan_ack p50 in the first 5 s %.2f ms, in the last 5 s %.2f ms (p99 %.2f ms); "
                    "backlog drained %.0f ms after sending stopped\n",
                    at("early_p50"), at("late_p50"), at("late_p99"), at("drain_ms"));
    }
    return 0;
}
