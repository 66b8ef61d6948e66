// The longest stall of the main thread while the station downloads and stores
// a large manifest, opens the event (its stored list read back and indexed)
// and a 100 MB sync reply arrives. A 10 ms timer on the main thread records
// its worst lateness in each phase. The local backend of the tests serves
// both replies from a child process, so that its own work takes nothing from
// the station's threads. Each figure is printed against its goal and against
// a bare json::parse of the same bytes on the main thread, measured in the
// same run; the peak is the resident memory a phase added.
//
// Then the same list the way the program takes it: a station process of the
// bed (its application controller over real files) signed in to the local
// backend, which this process runs, downloads the event's list, opens the
// event, and starts again over the same files and opens it again; each
// phase with its longest stall, its time and the station's resident memory.
//
//   bench_main_thread_stall [--tickets N] [--reply-mb M] [--only engine|controller]
//   (default 100000, 100, both; the controller's part runs as root: the bed
//   makes namespaces of its own)

#include "core/json.h"
#include "core/request_failure.h"
#include "data/local_database.h"
#include "data/scanner_api.h"
#include "platform/memory_secure_storage.h"
#include "scan/scan_controller.h"
#include "support/await.h"
#include "support/bench_figures.h"
#include "support/controller_shift.h"
#include "support/disk_floor.h"
#include "support/local_backend.h"
#include "support/manifest_text.h"
#include "support/stall_meter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTimer>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kr::test::peakResidentMiB;
using kr::test::resetPeakResident;
using kr::test::residentMiB;
using kr::test::StallMeter;

constexpr double stallGoalMs = 50;
constexpr double peakGoalMiB = 2048;
constexpr double openGoalMs = 20000;
constexpr char kDevice[] = "d3c2b1a0-9f8e-4d7c-8b6a-5f4e3d2c1b0a";
constexpr char kSession[] = "0c9e8d7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f";

std::string eventPath()
{
    return std::string("/v1/events/") + kr::test::manifestTextEvent + "/offline-check-in";
}

// A sync reply of about `bytes`: results of one scan each, as the backend writes them.
std::string syncReplyText(size_t bytes)
{
    std::string out = R"({"data":{"results":[)";
    out.reserve(bytes + 256);
    for (int i = 0; out.size() < bytes; ++i) {
        if (i > 0)
            out += ',';
        out += R"({"client_scan_id":"scan-)" + std::to_string(i)
               + R"(","status":"accepted","server_scan_id":"srv-)" + std::to_string(i)
               + R"(","checked_in_at":"2026-03-14T19:12:45.123Z","message":null})";
    }
    out += "]}}";
    return out;
}

// Resident memory, current and peak since the last reset, in MiB.
// Serves the manifest and the sync reply until the parent goes.
[[noreturn]] void runBackend(int argc, char **argv, int tickets, size_t replyBytes, int portPipe)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    QCoreApplication app(argc, argv);
    kr::test::LocalBackend backend;
    backend.failNext({.method = "GET",
                      .path = eventPath() + "/manifest",
                      .status = 200,
                      .rawBody = QByteArray::fromStdString(kr::test::manifestText(tickets, true)),
                      .count = 1000});
    backend.failNext({.method = "POST",
                      .path = eventPath() + "/sync",
                      .status = 200,
                      .rawBody = QByteArray::fromStdString(syncReplyText(replyBytes)),
                      .count = 1000});
    const quint16 port = backend.listen();
    if (::write(portPipe, &port, sizeof(port)) != sizeof(port))
        _exit(1);
    ::close(portPipe);
    app.exec();
    _exit(0);
}

struct Phase {
    double wallMs = 0;
    double stallMs = 0;
    double peakMiB = 0;
    double stallEndedMs = 0;
};

template <class Work>
Phase measure(StallMeter &meter, Work work)
{
    resetPeakResident();
    const double before = residentMiB();
    QElapsedTimer wall;
    meter.start();
    wall.start();
    work();
    Phase phase;
    phase.wallMs = double(wall.nsecsElapsed()) / 1e6;
    phase.stallMs = meter.stop();
    phase.stallEndedMs = meter.worstEndedMs();
    phase.peakMiB = peakResidentMiB() - before;
    return phase;
}

// A bare parse of the same text on the main thread: its time is its stall.
Phase bareParse(const std::string &text)
{
    resetPeakResident();
    const double before = residentMiB();
    QElapsedTimer wall;
    wall.start();
    {
        const kr::Json document = kr::json::parse(text);
        Phase phase;
        phase.wallMs = double(wall.nsecsElapsed()) / 1e6;
        phase.stallMs = phase.wallMs;
        phase.peakMiB = peakResidentMiB() - before;
        return phase;
    }
}

void print(const char *what, const Phase &phase, const Phase &bare, bool timeGoal)
{
    std::printf("%s:\n", what);
    std::printf("  longest main-thread stall %8.1f ms  (goal <= %.0f ms: %s; bare parse %.1f ms, %.3fx), "
                "ended %.0f ms in\n",
                phase.stallMs, stallGoalMs, phase.stallMs <= stallGoalMs ? "within" : "OVER", bare.stallMs,
                bare.stallMs > 0 ? phase.stallMs / bare.stallMs : 0.0, phase.stallEndedMs);
    std::printf("  peak memory added         %8.0f MiB (goal <= %.0f MiB: %s; bare parse %.0f MiB, %.2fx)\n",
                phase.peakMiB, peakGoalMiB, phase.peakMiB <= peakGoalMiB ? "within" : "OVER", bare.peakMiB,
                bare.peakMiB > 0 ? phase.peakMiB / bare.peakMiB : 0.0);
    if (timeGoal)
        std::printf("  time                      %8.0f ms  (goal <= %.0f ms: %s; %.2fx bare parse)\n", phase.wallMs,
                    openGoalMs, phase.wallMs <= openGoalMs ? "within" : "OVER",
                    bare.wallMs > 0 ? phase.wallMs / bare.wallMs : 0.0);
    else
        std::printf("  time                      %8.0f ms  (%.2fx bare parse)\n", phase.wallMs,
                    bare.wallMs > 0 ? phase.wallMs / bare.wallMs : 0.0);
}

kr::Json uploadRecord()
{
    kr::Json record = kr::Json::object();
    record["client_scan_id"] = "scan-0";
    record["intent"] = "admission";
    record["source"] = "camera";
    record["qr_payload"] = "KR1.ticket.0";
    record["qr_payload_hash"] = "0";
    record["scanned_at"] = "2026-03-14T19:12:45.123Z";
    record["local_status"] = "accepted";
    record["device_id"] = kDevice;
    return record;
}

void printStation(const char *what, const kr::Json &measured, const Phase &bare)
{
    Phase phase;
    phase.wallMs = measured.at("ms").get<double>();
    phase.stallMs = measured.at("stall_ms").get<double>();
    phase.stallEndedMs = measured.at("stall_ended_ms").get<double>();
    phase.peakMiB = measured.at("peak_mib").get<double>() - measured.at("resident_before_mib").get<double>();
    print(what, phase, bare, true);
    std::printf("  station's resident memory %8.0f MiB before, %.0f MiB after, peak %.0f MiB\n",
                measured.at("resident_before_mib").get<double>(), measured.at("resident_mib").get<double>(),
                measured.at("peak_mib").get<double>());
}

// The list through a station's application controller: download, open, and
// reopen after a start over the same files.
int controllerPhases(int tickets)
{
    using namespace kr;
    using kr::test::ControllerBed;
    ControllerBed bed(1);
    if (!bed.whyNot().isEmpty()) {
        std::printf("through the application controller: skipped: %s\n", qPrintable(bed.whyNot()));
        return 0;
    }
    auto &backend = bed.backend();
    const std::string eventUuid = kr::test::putShiftEvent(backend, tickets);
    backend.failNext({.method = "GET",
                      .path = "/v1/events/" + eventUuid + "/offline-check-in/manifest",
                      .status = 200,
                      .rawBody = backend.snapshotReply(eventUuid),
                      .count = 1000});
    bed.signIn(1, kr::test::kShiftOperatorEmail);

    const auto long_ = std::chrono::milliseconds(60min);
    const auto measured = [&](Json command) { return bed.call(1, Json{{"cmd", "measured"}, {"command", command}}, long_); };
    const Json download = measured(Json{{"cmd", "download"}, {"event_uuid", eventUuid}});
    const Json open = measured(Json{{"cmd", "open_scanner"}, {"event_uuid", eventUuid}});
    // Closed first, unmeasured: a restart is a new process.
    bed.call(1, Json{{"cmd", "close"}}, long_);
    const Json reopen = measured(kr::test::shiftReopen(eventUuid, tickets));

    const Phase bare = bareParse(kr::test::manifestText(tickets, true));
    std::printf("through the application controller: %d tickets (load %.1f)\n", tickets, kr::test::loadAverage());
    printStation("download the list and store it", download, bare);
    printStation("open the event", open, bare);
    printStation("start again over the same files and open the event", reopen, bare);
    std::printf("  reopen steps:");
    for (const auto &step : reopen.at("answer").at("steps"))
        std::printf(" %s %.0f ms;", step.at("step").get<std::string>().c_str(), step.at("ms").get<double>());
    std::printf("\n");
    const bool whole = download.at("answer").at("tickets").get<int64_t>() == tickets
                       && open.at("answer").at("tickets").get<int64_t>() == tickets;
    return whole ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::string_view(argv[1]) == "--controller-station")
        return kr::test::runControllerStation(argc, argv);
    int tickets = 100000;
    size_t replyMiB = 100;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--tickets") == 0)
            tickets = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--reply-mb") == 0)
            replyMiB = size_t(std::max(1, std::atoi(argv[i + 1])));
        else if (std::strcmp(argv[i], "--only") == 0)
            only = argv[i + 1];
    }
    if (only == "controller") {
        QCoreApplication app(argc, argv);
        return controllerPhases(tickets);
    }
    const size_t replyBytes = replyMiB << 20;

    int ports[2];
    if (::pipe(ports) != 0)
        return 1;
    const pid_t backend = fork();
    if (backend == 0) {
        ::close(ports[0]);
        runBackend(argc, argv, tickets, replyBytes, ports[1]);
    }
    ::close(ports[1]);
    quint16 port = 0;
    if (::read(ports[0], &port, sizeof(port)) != sizeof(port) || port == 0) {
        std::fprintf(stderr, "the backend did not start\n");
        return 1;
    }
    ::close(ports[0]);

    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    kr::InMemorySecureStorage storage;
    kr::LocalDatabase store{[path = dir.path().toStdString()] { return path; }, storage};
    kr::test::await(store.activateAccountScope("bench-user"));
    kr::ScannerApi api(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
    api.setBearerToken("bench-token");
    StallMeter meter;
    const auto long_ = std::chrono::milliseconds(30min);

    // The same bytes through a bare network reply, drained as they come: what
    // the transfer alone costs the main thread.
    const Phase transfer = measure(meter, [&] {
        QNetworkAccessManager network;
        QNetworkReply *reply = network.get(QNetworkRequest(
            QUrl(QStringLiteral("http://127.0.0.1:%1%2/manifest").arg(port).arg(QString::fromStdString(eventPath())))));
        QByteArray body;
        QObject::connect(reply, &QNetworkReply::readyRead, [&] { body.append(reply->readAll()); });
        kr::test::spinFor([&] { return reply->isFinished(); }, long_);
        body.append(reply->readAll());
        delete reply;
    });
    size_t ticketsStored = 0;
    std::optional<kr::OfflineManifest> fetched;
    const Phase download = measure(meter, [&] {
        try {
            fetched = kr::test::await(api.fetchManifest(kr::test::manifestTextEvent), long_);
        } catch (const std::exception &error) {
            std::printf("the download failed: %s\n", error.what());
        }
    });
    if (!fetched)
        return 1;
    // Stored as the station does after a download; the list is dropped at the end.
    const Phase save = measure(meter, [&] {
        ticketsStored = kr::test::await(store.saveManifest(std::move(*fetched)), long_).tickets().size();
        fetched.reset();
    });
    size_t ticketsOpened = 0;
    std::optional<kr::OfflineManifest> stored;
    const Phase open = measure(meter, [&] {
        stored = kr::test::await(store.loadManifest(kr::test::manifestTextEvent), long_);
    });
    // The scan engine's index of the list, as an opened event builds it; it
    // is dropped after the phase, as an engine keeps it.
    std::shared_ptr<const kr::ManifestIndex> built;
    const Phase index = measure(meter, [&] {
        built = kr::test::await(kr::ManifestIndex::build(std::move(*stored)), long_);
        stored.reset();
        ticketsOpened = built->manifest().tickets().size();
    });
    built.reset();
    std::string replyOutcome = "answered";
    const Phase reply = measure(meter, [&] {
        try {
            kr::test::await(api.uploadScans({.deviceId = kDevice,
                                             .eventUuid = kr::test::manifestTextEvent,
                                             .manifestHash = "hash",
                                             .scans = {uploadRecord()},
                                             .sessionUuid = kSession}),
                            long_);
        } catch (const kr::RequestError &error) {
            replyOutcome = error.message();
        }
    });

    // The same bytes, read bare, once the station's phases are over.
    const std::string manifest = kr::test::manifestText(tickets, true);
    const Phase bareManifest = bareParse(manifest);
    const std::string sync = syncReplyText(replyBytes);
    const Phase bareSync = bareParse(sync);

    std::printf("manifest: %d tickets, %.1f MB (%zu stored, %zu opened); sync reply %.1f MB\n", tickets,
                double(manifest.size()) / 1e6, ticketsStored, ticketsOpened, double(sync.size()) / 1e6);
    print("the manifest's bytes alone, through a bare network reply", transfer, bareManifest, false);
    print("download the manifest", download, bareManifest, true);
    print("store it", save, bareManifest, true);
    print("open the event: its stored list read back", open, bareManifest, true);
    print("open the event: the list indexed for scanning", index, bareManifest, false);
    std::printf("sync reply (%s)\n", replyOutcome.c_str());
    print("a large sync reply arrives", reply, bareSync, false);

    ::kill(backend, SIGTERM);
    ::waitpid(backend, nullptr, 0);
    return only == "engine" ? 0 : controllerPhases(tickets);
}
