/*
 * Runs real application controllers in child processes and drives them from a test over JSON
 * commands. In the child, a command line hands every command to one dispatcher, which starts the
 * station on first use, acts on its controller, database or open scanner, and answers with JSON.
 * On the test's side, the constructor first brings up the namespaces, then the backend on the hub,
 * then the stations, because a station needs the backend's address on its command line. The test's
 * own event loop has to keep running while it waits, since the backend serves the stations from
 * there.
 */
#include "support/controller_bed.h"

#include "core/errors.h"
#include "platform/process_memory.h"
#include "scan/scan_controller.h"
#include "support/await.h"
#include "support/controller_station.h"
#include "support/disk_floor.h"
#include "support/scanner_input.h"
#include "support/stall_meter.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThreadPool>

namespace kr::test {

namespace {

// Hosting is tested before the peer link, so a coordinator that hosts reads as "master" whatever
// its links are. A missing coordinator and one with neither both read as "none".
std::string roleOf(const LocalSessionCoordinator *coordinator)
{
    if (!coordinator)
        return "none";
    if (coordinator->isHosting())
        return "master";
    return coordinator->hasPeerLink() ? "peer" : "none";
}

// The station process: its controller and the scanner page it has open.
class ControllerProcess : public QObject {
public:
    explicit ControllerProcess(QUrl backendUrl) : _station(Clock::system(), std::move(backendUrl))
    {
        // The bed's interfaces carry the session; loopback does not count.
        _station.reachability.setKinds({ConnectivityKind::ethernet});
    }

private:
    AppController &controller() { return _station.controller(); }

    // Starts the station on the first command rather than in the constructor, since initialize()
    // has to be awaited. `_started` is set before the await and stays true after close(), so a
    // closed station is built again only by reopen().
    QCoro::Task<void> ready()
    {
        if (!_started) {
            _started = true;
            _station.build();
            co_await controller().initialize();
        }
    }

    // For commands that need an open scanner: the StateError makes the command fail instead of
    // dereferencing null. The returned shared_ptr also keeps the scanner alive for its user.
    std::shared_ptr<ScanController> scanner() const
    {
        if (!_scanner)
            throw StateError("No scanner is open.");
        return _scanner;
    }

    // Reads `_scanner` without a check, so call it only after adopt() has been given a scanner, as
    // open_scanner and join do.
    Json scannerJson() const
    {
        const auto &session = _scanner->session();
        return Json{{"session_uuid", session.sessionUuid()},
                    {"role", std::string(writtenForm(session.role()))},
                    {"term", session.leaderTerm()},
                    {"tickets", _scanner->manifest().tickets().size()},
                    {"account_name", _scanner->account().displayName()},
                    {"account_user", _scanner->account().scannerUserId()}};
    }

    // Looks first in the list the controller already holds and refreshes it only on a miss, so an
    // event added to the backend since the last refresh is still found. The event is returned by
    // value and does not depend on the list afterwards.
    QCoro::Task<EventSummary> listed(std::string eventUuid)
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            for (const auto &event : controller().events())
                if (event.eventUuid() == eventUuid)
                    co_return event;
            co_await controller().refreshEvents();
        }
        throw StateError("The controller does not list the event " + eventUuid);
    }

    // Replaces the open scanner, disposing of the old one first; nullptr just closes it. Callers
    // await the new scanner before calling this, so when preparing or joining throws, the old
    // scanner stays open.
    void adopt(std::shared_ptr<ScanController> scanner)
    {
        if (_scanner)
            _scanner->dispose();
        _scanner = std::move(scanner);
    }

    // Collects what the tests compare between stations. Values that do not exist are written as
    // null, so a test can read the key without checking for it; session_uuid is the exception and
    // is left out when the coordinator has no session.
    QCoro::Task<Json> state()
    {
        auto &c = controller();
        Json state{{"signed_in", c.isAuthenticated()},
                   {"user_id", c.authSession() ? Json(c.authSession()->scannerUserId()) : Json()},
                   {"anonymous", c.isAnonymousPeer()},
                   {"epoch", c.accountEpoch()},
                   {"scope", _station.scope()},
                   {"role", roleOf(c.coordinator())},
                   {"sync_running", c.isSyncRunning()},
                   {"sync_requested", c.isSyncRequested()},
                   {"can_upload", c.canUploadScans()},
                   {"pending_uploads", c.pendingUploadCount()},
                   {"undelivered", c.undeliveredScanCount()},
                   {"retry_attempt", c.syncRetryAttempt()},
                   {"backend", backendReachabilityText(c.backendReachability())},
                   {"tickets", _scanner ? Json(_scanner->manifest().tickets().size()) : Json()}};
        state["status"] = Json();
        if (const auto *coordinator = c.coordinator()) {
            if (coordinator->status())
                state["status"] = *coordinator->status();
            if (coordinator->session())
                state["session_uuid"] = coordinator->session()->sessionUuid();
        }
        state["participant_label"] = Json();
        if (const auto label = co_await _station.database().loadParticipantLabel())
            state["participant_label"] = *label;
        state["resume_session_uuid"] = Json();
        if (c.deviceIdentity()) {
            if (const auto resume = co_await _station.database().loadAnonymousPeerResume(c.deviceIdentity()->deviceId()))
                state["resume_session_uuid"] = resume->sessionUuid;
        }
        co_return state;
    }

    // The one entry point for commands. An exception thrown here is how a command fails: a missing
    // field, a wrong state and an unknown name all end that way. Most branches answer with an
    // empty object when they have nothing to report.
    QCoro::Task<Json> run(Json command)
    {
        co_await ready();
        const std::string cmd = json::requireString(command, "cmd");
        if (cmd == "state")
            co_return co_await state();
        if (cmd == "request_passcode") {
            co_await _station.requestPasscode(json::requireString(command, "email"));
            co_return Json::object();
        }
        if (cmd == "sign_in") {
            co_await _station.signIn(json::requireString(command, "email"), json::requireString(command, "passcode"));
            co_return Json::object();
        }
        if (cmd == "open_scanner") {
            const EventSummary event = co_await listed(json::requireString(command, "event_uuid"));
            adopt(co_await controller().prepareScanner(event));
            co_return scannerJson();
        }
        if (cmd == "pairing") {
            // What the pairing page shows now: join tokens are single-use.
            const auto *coordinator = controller().coordinator();
            // The payload comes from the live session, so the station must be hosting and already
            // have one; a peer or a stopped coordinator makes the command fail.
            if (!coordinator || !coordinator->isHosting() || !coordinator->session())
                throw StateError("Not hosting.");
            co_return Json{{"pairing", coordinator->session()->pairingPayload()}};
        }
        if (cmd == "download") {
            const OfflineManifest stored =
                co_await controller().downloadManifest(co_await listed(json::requireString(command, "event_uuid")));
            co_return Json{{"tickets", stored.tickets().size()}};
        }
        if (cmd == "close") {
            co_await close();
            co_return Json::object();
        }
        // The command to be measured is nested whole under "command" and goes back through run().
        if (cmd == "measured")
            co_return co_await measured(command.at("command"));
        if (cmd == "join") {
            adopt(co_await controller().joinScannerSession(json::requireString(command, "pairing"),
                                                           json::requireString(command, "label")));
            co_return scannerJson();
        }
        if (cmd == "scan") {
            const auto card = co_await submitCode(scanner(), json::requireString(command, "code"));
            co_return card ? cardJson(*card) : Json();
        }
        if (cmd == "cards") {
            Json cards = Json::array();
            for (const auto &card : scanner()->results())
                cards.push_back(cardJson(card));
            co_return cards;
        }
        // Reads the station's database, not the scanner's deck as "cards" does, so it works
        // without an open scanner and shows what was really stored.
        if (cmd == "stored_scans") {
            Json rows = Json::array();
            for (const auto &card : co_await _station.database().loadRecentScans(json::requireString(command, "event_uuid")))
                rows.push_back(cardJson(card));
            co_return rows;
        }
        if (cmd == "close_scanner") {
            adopt(nullptr);
            co_return Json::object();
        }
        // Answers with the full state, so the test sees the scope and role after leaving without a
        // second command.
        if (cmd == "leave") {
            co_await controller().leaveAnonymousScope();
            co_return co_await state();
        }
        // Without interval_ms the interval is 0 and the reads follow one another with no pause.
        if (cmd == "reads")
            co_return co_await reads(json::requireString(command, "prefix"), int(json::requireInt(command, "first")),
                                     int(json::requireInt(command, "count")),
                                     std::chrono::milliseconds(command.value("interval_ms", 0)));
        if (cmd == "wait_uploads")
            co_return co_await waitForUploads(std::chrono::seconds(json::requireInt(command, "seconds")));
        if (cmd == "store_bytes")
            co_return co_await storeBytes();
        if (cmd == "reopen")
            co_return co_await reopen(json::requireString(command, "event_uuid"), json::requireInt(command, "tickets"));
        if (cmd == "quit") {
            // exit() only tells the event loop to return once control is back in it, so this
            // coroutine still reaches its answer.
            QCoreApplication::exit(0);
            co_return Json::object();
        }
        throw ArgumentError("Unknown command " + cmd);
    }

    // Another command with a 10 ms timer on the main loop noting its longest
    // stall: its answer, wall time, that stall, and the resident memory it
    // added and at its end (freed memory given back first).
    QCoro::Task<Json> measured(Json command)
    {
        // The peak is reset before the starting figure is read, so that both describe the same
        // span. The outer run() has already been through ready(), so the station's own start is
        // not part of the measurement even when this is its first command.
        resetPeakResident();
        const double before = residentMiB();
        QElapsedTimer wall;
        wall.start();
        _meter.start();
        Json answer = co_await run(std::move(command));
        // The meter stops before the answer is put together, so building the JSON does not count
        // as a stall.
        const double stallMs = _meter.stop();
        co_return Json{{"answer", std::move(answer)},
                       {"ms", double(wall.nsecsElapsed()) / 1e6},
                       {"stall_ms", stallMs},
                       {"stall_ended_ms", _meter.worstEndedMs()},
                       {"resident_before_mib", before},
                       {"resident_mib", residentMiB()},
                       {"peak_mib", peakResidentMiB()}};
    }

    // `count` reads of the codes prefix+first on, one after the other or at
    // a steady rate of one every `interval`: each read's milliseconds to its
    // card, and how many were admitted.
    QCoro::Task<Json> reads(std::string prefix, int first, int count, std::chrono::milliseconds interval)
    {
        Json millis = Json::array();
        int admitted = 0;
        QElapsedTimer pace;
        pace.start();
        for (int n = first; n < first + count; ++n) {
            QElapsedTimer timer;
            timer.start();
            const auto card = co_await submitCode(scanner(), prefix + std::to_string(n));
            millis.push_back(double(timer.nsecsElapsed()) / 1e6);
            if (card && card->status() == ScanStatus::accepted)
                ++admitted;
            // The pause is reckoned from the start of the whole run, not from the last read, so
            // small delays do not add up. With an interval of 100 ms the third read's slot ends at
            // 300 ms: at 230 ms elapsed it sleeps 70 ms. At 340 ms the result is -40 ms, so the
            // next read starts at once and catches up.
            const auto due = interval * (n - first + 1) - std::chrono::milliseconds(pace.elapsed());
            if (due > std::chrono::milliseconds(0))
                co_await sleepFor(Clock::system(), due);
        }
        co_return Json{{"ms", std::move(millis)}, {"admitted", admitted}};
    }

    // Syncs until nothing is left to upload; the time it took.
    QCoro::Task<Json> waitForUploads(std::chrono::seconds limit)
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < std::chrono::milliseconds(limit).count()) {
            // The count is asked for only when no sync is running, so a zero is not reported while
            // an upload is still in progress.
            if (!controller().isSyncRunning() && co_await controller().refreshPendingScanCount() == 0)
                co_return Json{{"ms", waited.elapsed()}, {"pending", 0}};
            // A zero delay asks for the sync now; the sleep after it gives the loop time to carry
            // it out before the count is read again.
            controller().scheduleSync("bench", std::chrono::milliseconds(0));
            co_await sleepFor(Clock::system(), std::chrono::milliseconds(250));
        }
        co_return Json{{"ms", waited.elapsed()}, {"pending", controller().pendingUploadCount()}};
    }

    // The bytes each table and index of the open scope file holds, and the
    // files of the station's directory.
    QCoro::Task<Json> storeBytes()
    {
        // This is the scope's own connection, so a scope must be open when the command comes.
        const auto scope = co_await _station.database()._scopeDatabase();
        Json tables = Json::object();
        // dbstat is SQLite's virtual table with a row for each page of a table or index. Page size
        // less unused bytes, summed by name, gives the bytes really in use, so growth shows up
        // even while it still fits in pages already allocated.
        for (const auto &row : co_await scope->query("SELECT name, SUM(pgsize - unused) AS n FROM dbstat GROUP BY name"))
            tables[row.at("name").get<std::string>()] = row.at("n").get<int64_t>();
        Json files = Json::object();
        QDirIterator entries(_station.dir.path(), QDir::Files, QDirIterator::Subdirectories);
        while (entries.hasNext()) {
            const QFileInfo file(entries.next());
            // Keyed by the bare file name, without the subdirectory it was found in.
            files[file.fileName().toStdString()] = file.size();
        }
        co_return Json{{"tables", std::move(tables)}, {"files", std::move(files)}};
    }

    // Quits the station's objects as the program does, and waits until what
    // they let go of is freed.
    QCoro::Task<void> close()
    {
        // The scanner goes first, while the controller and database it was prepared from still
        // exist.
        adopt(nullptr);
        _station.shutdown();
        // The closing's waits run loops of their own, whose later deletes
        // would stay, with the last run's list, beside a restart's objects;
        // a long list is freed on pool threads.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Sleeping in the coroutine rather than blocking keeps the main loop running while the
        // pool finishes. Without this wait, memory still being freed would count in the figures
        // reopen() takes next.
        while (QThreadPool::globalInstance()->activeThreadCount() > 0)
            co_await sleepFor(Clock::system(), std::chrono::milliseconds(10));
    }

    // Quits the station's objects as the program does and starts them again
    // over the same files, then opens the event again: each step's ms until
    // its counters show all `tickets`, and resident memory.
    QCoro::Task<Json> reopen(std::string eventUuid, int64_t tickets)
    {
        QElapsedTimer step;
        step.start();
        co_await close();
        Json steps = Json::array();
        // Taken before the memory figures are reset, and reported apart from the steps: closing is
        // not part of the time to reopen.
        const double closeMs = double(step.nsecsElapsed()) / 1e6;
        resetPeakResident();
        const double before = residentMiB();
        // Records the time since the last restart of the timer and restarts it, so each step holds
        // its own duration and the steps can be summed.
        const auto done = [&](const char *name) {
            steps.push_back(Json{{"step", name}, {"ms", double(step.nsecsElapsed()) / 1e6}});
            step.start();
        };
        // Restarted so that reading the memory figures above does not count in the first step.
        step.start();
        _station.build();
        done("store opened");
        co_await controller().initialize();
        done("start");
        const EventSummary event = co_await listed(eventUuid);
        done("event listed");
        adopt(co_await controller().prepareScanner(event));
        done("event opened");
        // Waits for an exact match, so `tickets` must be the size of the event's list. With
        // another number this goes on until the caller's timeout ends the call.
        while (_scanner->attendanceSummary().total() != tickets)
            co_await sleepFor(Clock::system(), std::chrono::milliseconds(5));
        done("counters shown");
        co_return Json{{"close_ms", closeMs},
                       {"steps", std::move(steps)},
                       {"deck", _scanner->results().size()},
                       {"checked_in", _scanner->attendanceSummary().checked()},
                       {"resident_mib", residentMiB()},
                       {"resident_before_mib", before},
                       {"peak_mib", peakResidentMiB()}};
    }

    ControllerStation _station;
    StallMeter _meter;
    bool _started = false;
    // Declared after `_station`, so it is released before the controller and database it works on.
    std::shared_ptr<ScanController> _scanner;
    // Declared last: the command line is created once the other members exist and destroyed before
    // them, so its handler does not meet a half-built object.
    StationCommandLine _commands{[this](Json command) { return run(std::move(command)); }};
};

} // namespace

int runControllerStation(int argc, char **argv)
{
    // As the program's main does.
    returnLargeBlocksToSystem();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const auto at = args.indexOf("--backend");
    // Catches both a missing flag and a flag without a value after it; the process then ends with
    // exit code 2 before a station is made.
    if (at < 0 || at + 1 >= args.size())
        return 2;
    // Made after the application object and destroyed before it, since its timers and network
    // objects need the application.
    ControllerProcess station{QUrl(args[at + 1])};
    return app.exec();
}

// ---- The test's side ------------------------------------------------------------

ControllerBed::ControllerBed(int stations) : _bed(stations)
{
    // An environment that cannot hold the bed is not a failure: the reason stays in `_whyNot`, no
    // station is started, and the caller skips. A station that fails to start, in contrast,
    // throws.
    if (!(_whyNot = _bed.whyNot()).isEmpty())
        return;
    quint16 port = 0;
    // Listening happens inside the hub's namespace, since the hub's address exists only there.
    // Port 0 lets the system choose a free one, which baseUrl() then carries to the stations; a
    // port still 0 afterwards means that listening failed.
    if (!(_whyNot = _bed.inHub([&] { port = _backend.listen(0, StationBed::hubAddress()); })).isEmpty())
        return;
    if (port == 0) {
        _whyNot = "the local backend cannot listen on the hub";
        return;
    }
    for (int i = 1; i <= stations; ++i) {
        BedProcess *process = _bed.start(i, QCoreApplication::applicationFilePath(),
                                       {"--controller-station", "--backend", _backend.baseUrl().toString()});
        if (!process->waitForStarted(10000))
            throw StateError("The station process did not start.");
        _stations.push_back(std::make_unique<StationControl>(process));
    }
    // A second loop, so the processes start up side by side. The first command makes a station
    // build and initialize itself; its answer is dropped, but call() throws if there is none, so
    // the stations are ready once the constructor returns.
    for (int i = 1; i <= stations; ++i)
        state(i);
}

ControllerBed::~ControllerBed()
{
    // A station that quits removes its files; the bed's end would kill it.
    for (auto &station : _stations) {
        // A station that has died or hangs makes the call throw, and an exception leaving a
        // destructor would end the test program.
        try {
            station->tryCall(Json{{"cmd", "quit"}}, std::chrono::seconds(2));
        } catch (const std::exception &) {
        }
    }
    // Waits only after every station has been told to quit, so they shut down at the same time.
    for (auto &station : _stations)
        station->process()->waitForFinished(5000);
}

// Stations count from 1 and the vector from 0. For i = 0, size_t(-1) is far out of range and at()
// throws, as it does for a bed that did not come up.
Json ControllerBed::tryCall(int i, Json command, std::chrono::milliseconds timeout)
{
    return _stations.at(size_t(i - 1))->tryCall(std::move(command), timeout);
}

Json ControllerBed::call(int i, Json command, std::chrono::milliseconds timeout)
{
    return _stations.at(size_t(i - 1))->call(std::move(command), timeout);
}

// Takes two commands because the passcode is known to the backend in this process, not to the
// station: the station requests it, the test reads it here and hands it back.
void ControllerBed::signIn(int i, const std::string &email)
{
    call(i, Json{{"cmd", "request_passcode"}, {"email", email}});
    const auto passcode = _backend.passcodeFor(email);
    if (!passcode)
        throw StateError("The backend sent no passcode to " + email);
    call(i, Json{{"cmd", "sign_in"}, {"email", email}, {"passcode", *passcode}});
}

// Fetches the station's whole deck on each call. With no scanner open the command fails, so this
// throws rather than returning nullopt.
std::optional<Json> ControllerBed::card(int i, const std::string &clientScanId)
{
    for (const Json &card : call(i, Json{{"cmd", "cards"}}))
        if (card.value("client_scan_id", std::string()) == clientScanId)
            return card;
    return std::nullopt;
}

QString ControllerBed::setLink(int i, bool up)
{
    return _bed.run(i, {"ip", "link", "set", "eth0", up ? "up" : "down"});
}

// ss -K closes the sockets that it finds in its own namespace, so each end needs a run of its own.
// The second is skipped when the first fails, and the first reason is returned.
QString ControllerBed::dropConnections(int i, int j)
{
    QString why = _bed.run(i, {"ss", "-t", "-K", "dst", StationBed::addressOf(j)});
    if (why.isEmpty())
        why = _bed.run(j, {"ss", "-t", "-K", "dst", StationBed::addressOf(i)});
    return why;
}

// The condition is tested before the deadline, so one that already holds succeeds even with a
// limit of 0, and it gets a last test after the final pause. The wait can therefore run about 100
// ms past the limit.
bool ControllerBed::waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit)
{
    QDeadlineTimer deadline(limit);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // The test's loop runs meanwhile: the backend serves the stations.
        spinFor([] { return false; }, std::chrono::milliseconds(100));
    }
    return true;
}

} // namespace kr::test
