/*
 * Runs one scanning station as a process that a test drives through JSON lines, and gives the test
 * its end of that line. StationCommandLine cuts stdin into commands and hands each to
 * Station::run, which opens the database on first use, acts on the coordinator and returns JSON.
 * The answer carries the command's id, by which StationControl::tryCall picks it out. Signals of
 * the coordinator note when roles, lists and commits change, and later commands read those notes.
 * The station works on one event loop, so commands can overlap wherever one of them waits.
 */
#include "support/session_station.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/scan_hash.h"
#include "data/local_database.h"
#include "lan/coordinator/local_session_coordinator.h"
#include "platform/fake_network_reachability.h"
#include "support/await.h"
#include "support/file_secure_storage.h"
#include "support/shifted_clock.h"
#include "support/stall_meter.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QNetworkInterface>
#include <QSocketNotifier>
#include <QUuid>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <unistd.h>

namespace kr::test {

// Both the manifest and the scan cards hash this text, so a scan matches its ticket only while
// both take it from here. Index 7 gives "BED-TICKET-7".
std::string bedTicketPayload(int index) { return "BED-TICKET-" + std::to_string(index); }

// Ticket id, holder name and payload hash are built exactly as in bedManifest; change one side and
// the scan no longer fits the list. The card starts as accepted and pending for the backend, and
// the coordinator's submitScan returns the card that counts.
ScanResultCardModel bedScanCard(int ticket, const std::string &clientScanId, std::optional<std::string> sessionUuid,
                                const std::string &deviceId, const std::string &deviceName, const std::string &scanner,
                                Timestamp now)
{
    ScanResultCardModel::Fields f;
    // One id serves as both the card's id and its client scan id; the timing maps are keyed by the
    // latter.
    f.id = clientScanId;
    f.clientScanId = clientScanId;
    f.source = ScanSource::externalInput;
    f.rawPayloadHash = scanPayloadHash(bedTicketPayload(ticket));
    f.status = ScanStatus::accepted;
    f.localVerdict = ScanStatus::accepted;
    f.eventUuid = bedEventUuid;
    f.sessionUuid = std::move(sessionUuid);
    f.guestTicketUuid = "bed-ticket-" + std::to_string(ticket);
    f.ticketName = "General";
    f.ticketHolderName = "Guest " + std::to_string(ticket);
    f.quantity = 1;
    f.capturedAt = now;
    f.latestSeenAt = now;
    f.deviceId = deviceId;
    f.deviceName = deviceName;
    f.scannerUserId = scanner;
    f.scannerName = scanner;
    f.message = "Checked in";
    f.syncStatus = SyncStatus::pendingBackend;
    return ScanResultCardModel(std::move(f));
}

int64_t steadyMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Absent optionals become JSON null, so every key is present and a test can compare cards without
// asking first whether a field exists.
Json cardJson(const ScanResultCardModel &card)
{
    const auto &f = card.fields();
    return Json{{"client_scan_id", f.clientScanId},
                {"status", std::string(writtenForm(f.status))},
                {"authority", std::string(writtenForm(f.authority))},
                {"sync_status", std::string(writtenForm(f.syncStatus))},
                {"message", f.message},
                {"commit_device_id", f.commitDeviceId ? Json(*f.commitDeviceId) : Json()},
                {"commit_leader_term", f.commitLeaderTerm ? Json(*f.commitLeaderTerm) : Json()},
                {"commit_sequence", f.commitSequence ? Json(*f.commitSequence) : Json()},
                {"server_status", f.serverStatus ? Json(*f.serverStatus) : Json()}};
}

StationCommandLine::StationCommandLine(Handler handler) : _handler(std::move(handler))
{
    // The notifier fires from the event loop, so no command is read before the application runs
    // its loop.
    _input = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(_input.get(), &QSocketNotifier::activated, this, [this] { readInput(); });
}

StationCommandLine::~StationCommandLine() = default;

void StationCommandLine::readInput()
{
    char chunk[4096];
    // A read may bring part of a line or several lines at once. The rest without a newline waits
    // in _pending for the next read.
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    // Zero is the end of stdin and a negative count a failed read; both end the application with
    // code 0, which the bed takes as a proper end.
    if (n <= 0) {
        QCoreApplication::exit(0);
        return;
    }
    _pending.append(chunk, qsizetype(n));
    // A command that delivers input events may let more input in: none
    // while a command runs up to its first wait.
    _input->setEnabled(false);
    qsizetype end;
    while ((end = _pending.indexOf('\n')) >= 0) {
        // The line is taken out of _pending before its command starts. With "A\nB" pending, A runs
        // now and B stays until its newline comes.
        const QByteArray line = _pending.left(end);
        _pending.remove(0, end + 1);
        if (!line.trimmed().isEmpty())
            startDetached(handle(_handler, line.toStdString()), "bed-station-command");
    }
    _input->setEnabled(true);
}

// Handler and line are taken by value because the coroutine outlives the loop in readInput that
// started it; its frame must own them across each wait. Answers go out as commands finish, which
// need not be the order they came in.
QCoro::Task<void> StationCommandLine::handle(Handler handler, std::string line)
{
    Json command;
    Json id = nullptr;
    try {
        command = json::parse(line);
        // The id is read before the handler runs, so a failed command is still answered under its
        // own id. A line that does not parse is answered with a null id.
        id = command.value("id", Json());
        Json result = co_await handler(command);
        answer(Json{{"id", id}, {"result", result}});
    } catch (const std::exception &error) {
        answer(Json{{"id", id}, {"error", error.what()}, {"type", errorTypeName(error)}});
    }
}

// The newline ends the answer for the reader. The flush is needed because stdout to a pipe is
// fully buffered, and the test would otherwise wait for text still held here.
void StationCommandLine::answer(const Json &reply)
{
    const std::string text = json::dump(reply) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

namespace {

// Lists tickets 1 to `tickets`, with the ids and hashes that bedScanCard produces. With 50
// tickets, a scan of ticket 51 or 0 is one the list does not hold; a count of 0 gives an empty
// list.
OfflineManifest bedManifest(int tickets, const Clock &clock)
{
    OfflineManifest::Fields f;
    f.eventUuid = bedEventUuid;
    f.eventName = "Bed event";
    f.manifestHash = "bed-manifest-1";
    f.generatedAt = clock.now();
    f.revision = 1;
    for (int i = 1; i <= tickets; ++i) {
        TicketSnapshot::Fields t;
        t.eventUuid = bedEventUuid;
        t.guestTicketUuid = "bed-ticket-" + std::to_string(i);
        t.qrPayloadHash = scanPayloadHash(bedTicketPayload(i));
        t.ticketName = "General";
        t.ticketHolderName = "Guest " + std::to_string(i);
        f.tickets.emplace_back(std::move(t));
    }
    return OfflineManifest(std::move(f));
}

// Hosting is asked first, so a station that hosts is a "master" whatever its peer link says.
std::string roleName(const LocalSessionCoordinator &c)
{
    if (c.isHosting())
        return "master";
    if (c.hasPeerLink())
        return "peer";
    return "none";
}

// Owns all that a station consists of and maps protocol commands onto it. The constructor wires
// the coordinator's signals to time notes, `run` carries out commands, and the notes are handed
// out by "state", "history", "timings" and "list". Times come from steadyMicros, so setting the
// station's clock does not bend them.
class Station : public QObject {
public:
    Station(std::string deviceId, QString directory, int tickets, std::string platform,
            std::chrono::microseconds clockShift)
        : _directory(std::move(directory)), _tickets(tickets), _storage(_directory + "/secure.json"),
          _clock(clockShift), _database([dir = _directory.toStdString()] { return dir; }, _storage, false, _clock),
          _device(DeviceIdentity::Fields{.deviceId = deviceId,
                                         .deviceName = "Station " + deviceId,
                                         .platform = std::move(platform),
                                         .appVersion = "1.0.0",
                                         .hostCapable = true,
                                         .createdAt = _clock.now()}),
          _operator("op-" + deviceId)
    {
        // Discovery is bound to the interface named eth0, so the station's namespace has to call
        // its link that.
        DiscoverySettings discovery;
        discovery.multicastInterface = QNetworkInterface::interfaceFromName(QStringLiteral("eth0"));
        // The first argument, an online request, fails each time with StateError, so the station
        // has no backend to lean on. The coordinator is built in the body, after the members it is
        // given.
        _coordinator = std::make_unique<LocalSessionCoordinator>(
            [](Json) -> QCoro::Task<Json> { throw StateError("An authorized online scanner is unavailable."); },
            _database, _device,
            LocalSessionCoordinator::Services{.secureStorage = _storage,
                                              .reachability = &_reachability,
                                              .clock = _clock,
                                              .hooks = {},
                                              .discovery = discovery});
        // When each commit reached this station, for the latency measure.
        const auto noteApplied = [this](const ScanResultCardModel &card) {
            // Provisional cards and cards without a commit sequence are not commits yet.
            // try_emplace keeps the first arrival, so a card reported again does not move its
            // time.
            if (card.fields().authority != ScanAuthority::provisional && card.fields().commitSequence)
                _appliedAt.try_emplace(card.clientScanId(), steadyMicros());
        };
        // When the role, term or status last changed, for the election times.
        QObject::connect(_coordinator.get(), &LocalSessionCoordinator::changed, this, [this] {
            const auto &c = *_coordinator;
            // Role, term and status joined make the key to compare, such as "peer|2|" with an
            // empty status; without a session the term is 0. The signal also comes for other
            // changes, and those leave key and time alone.
            const std::string now = roleName(c) + "|" + std::to_string(c.session() ? c.session()->leaderTerm() : 0) +
                                    "|" + c.status().value_or("");
            if (now != _lastState) {
                _lastState = now;
                _stateSince = steadyMicros();
                trace(now);
                _history.push_back(Json{{"at_us", _stateSince},
                                        {"role", roleName(c)},
                                        {"term", c.session() ? c.session()->leaderTerm() : 0},
                                        {"master", c.session() && c.session()->masterDeviceId()
                                                       ? Json(*c.session()->masterDeviceId())
                                                       : Json()},
                                       {"status", c.status().value_or("")}});
            }
        });
        // When the held list last changed, for the join times.
        QObject::connect(_coordinator.get(), &LocalSessionCoordinator::changed, this, [this] {
            const auto &held = _coordinator->manifest();
            // No list counts as 0 tickets. Only a different count moves the time, so repeated
            // signals for the same list keep the moment it came.
            const size_t count = held ? held->tickets().size() : 0;
            if (count != _listTickets) {
                _listTickets = count;
                _listAt = steadyMicros();
            }
        });
        // A commit can reach the station through either signal, so one note serves both.
        QObject::connect(_coordinator.get(), &LocalSessionCoordinator::scanResults, this, noteApplied);
        QObject::connect(_coordinator.get(), &LocalSessionCoordinator::inboundScans, this, noteApplied);
    }

private:
    // With KR_STATION_TRACE naming a directory, each state change goes to
    // <directory>/<device>.log with its monotonic time in ms.
    void trace(const std::string &line)
    {
        // Unset or empty turns tracing off. Append keeps the lines of an earlier run of the same
        // device, for instance before a restart.
        const QString directory = qEnvironmentVariable("KR_STATION_TRACE");
        if (directory.isEmpty())
            return;
        QFile file(directory + "/" + QString::fromStdString(_device.deviceId()) + ".log");
        if (file.open(QIODevice::Append))
            file.write(QByteArray::number(qint64(steadyMicros() / 1000)) + " " + QByteArray::fromStdString(line) + "\n");
    }

    // Opens the store, then switches to the operator's scope, which needs the open store. The flag
    // is set only after both, so when either throws, the next command tries again.
    QCoro::Task<void> ready()
    {
        if (_opened)
            co_return;
        co_await _database.open();
        co_await _database.activateAccountScope(_operator);
        _opened = true;
    }

    // Submits `rate` scans a second for `seconds`, tickets from `first` on.
    QCoro::Task<void> load(int rate, int seconds, int first)
    {
        // A rate of 0 makes the total 0, so the loop and its division by the rate are not reached.
        const int total = rate * seconds;
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < total; ++k) {
            // Each due time counts from the start and not from the scan before, so small delays do
            // not add up. At rate 20, scan 30 is due after 30 * 1000000 / 20 = 1500000 µs, or 1.5
            // s. The product is taken in 64 bits, as it passes the 32-bit range from k = 2148 on.
            const auto due = start + std::chrono::microseconds(int64_t(k) * 1000000 / rate);
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
            // A scan that is already late goes out at once, so the load catches up with its
            // schedule.
            if (wait.count() > 0)
                co_await sleepFor(_clock, wait);
            const std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
            // The time is noted before the scan starts, so the measured latency includes the
            // station's own work on it.
            _submittedAt[id] = steadyMicros();
            // Detached, so a slow scan does not hold up the next one and the rate is kept.
            startDetached(submitQuietly(first + k, id), "bed-load-scan");
        }
    }

    // Takes the same path as a "scan" command from the test but drops the card. Failures are only
    // counted, and "timings" reports them as "failed".
    QCoro::Task<void> submitQuietly(int ticket, std::string id)
    {
        try {
            co_await run(Json{{"cmd", "scan"}, {"ticket", ticket}, {"client_scan_id", id}});
        } catch (...) {
            ++_failedSubmits;
        }
    }

    // Carries out one command and returns its result. Whatever it throws becomes the error answer
    // in StationCommandLine::handle, so the branches need no handling of their own. The store is
    // made ready first for each command.
    QCoro::Task<Json> run(Json command)
    {
        co_await ready();
        const std::string cmd = json::requireString(command, "cmd");
        auto &c = *_coordinator;
        if (cmd == "host") {
            const auto session = co_await c.hostSession(_operator, 1, bedManifest(_tickets, _clock),
                                                        json::optString(command, "label"), std::nullopt);
            co_return Json{{"pairing", session.pairingPayload()}};
        }
        if (cmd == "pairing") {
            // What the pairing page shows: join tokens are single-use.
            if (!c.session() || !c.isHosting())
                throw StateError("Not hosting.");
            co_return Json{{"pairing", c.session()->pairingPayload()}};
        }
        if (cmd == "join") {
            // The text comes from the "host" or "pairing" answer of another station; the test
            // carries it across.
            const auto session = c.parsePairingPayload(json::requireString(command, "pairing"));
            const auto joined = co_await c.joinAsPeer(session, _operator);
            co_return Json{{"session_uuid", joined.sessionUuid()}};
        }
        if (cmd == "scan") {
            const int ticket = int(json::requireInt(command, "ticket"));
            // The load passes its own id so that submitted and applied times can be matched; a
            // plain scan may leave it out and gets a random one.
            const std::string id = json::optString(command, "client_scan_id")
                                       .value_or(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
            const auto card = co_await c.submitScan(
                bedScanCard(ticket, id, c.session() ? std::optional(c.session()->sessionUuid()) : std::nullopt,
                            _device.deviceId(), _device.deviceName(), _operator, _clock.now()),
                bedTicketPayload(ticket));
            co_return cardJson(card);
        }
        if (cmd == "state") {
            // These keys are there in any case; session_uuid, term and master are added only while
            // a session exists.
            Json state{{"role", roleName(c)},
                       {"status", c.status() ? Json(*c.status()) : Json()},
                       {"generation", c.transitionGeneration()},
                       {"since_us", _stateSince},
                       {"confirming", c.hostWait() == LocalSessionCoordinator::HostWait::confirming}};
            if (const auto &s = c.session()) {
                state["session_uuid"] = s->sessionUuid();
                state["term"] = s->leaderTerm();
                state["master"] = s->masterDeviceId() ? Json(*s->masterDeviceId()) : Json();
            }
            co_return state;
        }
        if (cmd == "history") {
            // Every role, term and master this process reported, in order; a
            // copy, as the history goes on.
            co_return Json(_history);
        }
        if (cmd == "scans") {
            auto scope = co_await _database._scopeDatabase();
            // The fixed order lets a test compare the rows of two stations directly.
            const auto rows = co_await scope->query("SELECT * FROM scan_events ORDER BY client_scan_id", {});
            co_return Json(rows);
        }
        if (cmd == "commits") {
            // How many commits the log holds.
            auto scope = co_await _database._scopeDatabase();
            const auto row = co_await scope->queryFirst("SELECT count(*) AS n FROM session_commit_log", {});
            // The time is taken after the count was read, so these commits were in the log no
            // later than at_us.
            co_return Json{{"commits", row ? row->at("n") : Json(0)}, {"at_us", steadyMicros()}};
        }
        if (cmd == "resume") {
            // What the application does at start: the saved session of the event, in its saved role.
            const auto saved = co_await _database.loadLatestScannerSession(bedEventUuid);
            if (!saved)
                throw StateError("Nothing to resume.");
            if (saved->role() == SessionRole::master) {
                auto manifest = co_await _database.loadManifest(bedEventUuid);
                // When the store has no list for the event, the host resumes with a freshly built
                // one of the station's own ticket count.
                co_await c.resumeHostSession(*saved, manifest ? *manifest : bedManifest(_tickets, _clock));
            } else {
                co_await c.resumePeerSession(*saved, _operator);
            }
            co_return Json::object();
        }
        if (cmd == "load") {
            // The answer comes at once while the load goes on behind it; the test learns of
            // progress from "timings".
            startDetached(load(int(json::requireInt(command, "rate")), int(json::requireInt(command, "seconds")),
                               int(json::requireInt(command, "first_ticket"))),
                          "bed-load");
            co_return Json::object();
        }
        if (cmd == "timings") {
            // Both maps are keyed by client scan id and hold monotonic µs, so times of two
            // stations can be subtracted: submitted at 5000000 on one and applied at 5042000 on
            // another is 42 ms. "submitted" holds only scans of this station's load.
            Json submitted = Json::object();
            for (const auto &[id, at] : _submittedAt)
                submitted[id] = at;
            Json applied = Json::object();
            for (const auto &[id, at] : _appliedAt)
                applied[id] = at;
            co_return Json{{"submitted", submitted}, {"applied", applied}, {"failed", _failedSubmits}};
        }
        if (cmd == "list") {
            // Waits (at most `seconds`) until the station holds a list of
            // `tickets`; when it came, on the shared monotonic clock.
            const auto wanted = size_t(json::requireInt(command, "tickets"));
            // The limit runs on the steady clock, so a "clock" command during the wait does not
            // shorten or stretch it.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(json::requireInt(command, "seconds"));
            // Waits for exactly this count, looking every 20 ms. After the limit the answer gives
            // the count held then, so the caller has to compare "tickets" itself.
            while (_listTickets != wanted && std::chrono::steady_clock::now() < until)
                co_await sleepFor(_clock, std::chrono::milliseconds(20));
            co_return Json{{"tickets", _listTickets}, {"at_us", _listAt}};
        }
        if (cmd == "stall_start") {
            _stalls.start();
            co_return Json::object();
        }
        if (cmd == "stall_stop") {
            // Stopping a meter that does not run answers 0 instead of the lateness since its last
            // tick.
            const double worst = _stalls.isRunning() ? _stalls.stop() : 0;
            co_return Json{{"worst_ms", worst}};
        }
        if (cmd == "clock") {
            // Someone sets this station's clock: this far off the real one.
            _clock.setShift(std::chrono::seconds(json::requireInt(command, "shift_s")));
            co_return Json::object();
        }
        if (cmd == "stop") {
            // Only the coordinator stops; the process stays and goes on answering commands.
            co_await c.stop();
            co_return Json::object();
        }
        if (cmd == "quit") {
            // exit() only tells the event loop to end and then returns, so the lines after it
            // still run and the command gets its result.
            QCoreApplication::exit(0);
            co_return Json::object();
        }
        throw ArgumentError("Unknown command " + cmd);
    }

    // Members are initialised in this order, which matters: _storage takes its path from
    // _directory, _database is given _storage and _clock, and _device asks _clock for its creation
    // time.
    QString _directory;
    int _tickets;
    FileSecureStorage _storage;
    ShiftedClock _clock;
    FakeNetworkReachability _reachability{{ConnectivityKind::ethernet}};
    LocalDatabase _database;
    DeviceIdentity _device;
    std::string _operator;
    std::unique_ptr<LocalSessionCoordinator> _coordinator;
    // Built before the constructor body makes the coordinator. That works because stdin is read
    // from the event loop, which starts only once the station is complete.
    StationCommandLine _commands{[this](Json command) { return run(std::move(command)); }};
    bool _opened = false;
    std::map<std::string, int64_t> _submittedAt;
    std::map<std::string, int64_t> _appliedAt;
    int _failedSubmits = 0;
    std::string _lastState;
    int64_t _stateSince = 0;
    size_t _listTickets = 0;
    int64_t _listAt = 0;
    StallMeter _stalls;
    Json _history = Json::array();
};

} // namespace

// The application object comes first, since the station's notifier and timers need it, and it
// outlives the station.
int runSessionStation(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const auto value = [&args](const QString &name, const QString &fallback = {}) {
        // A name that is missing, or stands last without a value, gives the fallback: "--tickets
        // 200" yields 200, a bare "--tickets" at the end yields 50.
        const auto at = args.indexOf(name);
        return at >= 0 && at + 1 < args.size() ? args[at + 1] : fallback;
    };
    Station station(value("--device").toStdString(), value("--dir"), value("--tickets", "50").toInt(),
                    value("--platform", "linux").toStdString(),
                    std::chrono::seconds(value("--clock-shift-s", "0").toLongLong()));
    return app.exec();
}

// The process is borrowed, not owned, and has to outlive this object.
StationControl::StationControl(BedProcess *process) : _process(process) {}

// Sends the command under a fresh id, then alternates between searching the buffered lines for
// that id and running the event loop for more output. Only one call at a time fits, as answers to
// other ids are thrown away.
Json StationControl::tryCall(Json command, std::chrono::milliseconds timeout)
{
    const int64_t id = _nextId++;
    command["id"] = id;
    _process->write(QByteArray::fromStdString(json::dump(command) + "\n"));
    QDeadlineTimer deadline(timeout);
    while (true) {
        qsizetype end;
        while ((end = _buffer.indexOf('\n')) >= 0) {
            const QByteArray line = _buffer.left(end);
            _buffer.remove(0, end + 1);
            Json reply;
            try {
                reply = json::parse(line.toStdString());
            } catch (const std::exception &) {
                // Lines that are not JSON, such as stray prints on stdout, are passed over.
                continue;
            }
            // A late answer to an earlier command that timed out is dropped here: while waiting
            // for id 5, the answer to id 4 is skipped.
            if (reply.value("id", Json()) != Json(id))
                continue;
            if (reply.contains("error"))
                return Json{{"error", reply["error"]}, {"type", reply.value("type", Json())}};
            return reply["result"];
        }
        // Checked only after the buffer has been searched, so an answer read just before the
        // station ended or the time ran out is still returned.
        if (deadline.hasExpired() || _process->state() == QProcess::NotRunning)
            throw StateError(QString("The station did not answer %1 (it %2); its last lines on stderr:\n%3")
                                 .arg(QString::fromStdString(json::dump(command)), _process->endText(),
                                      _process->lastLines())
                                 .toStdString());
        // The loop runs meanwhile: what the test serves the station (its
        // backend) must answer while the station works on the command.
        detail::processEventsOnce(std::chrono::milliseconds(std::max<qint64>(1, std::min<qint64>(deadline.remainingTime(), 100))));
        // Output can stop in the middle of a line; the rest stays in _buffer, also between calls,
        // until its newline arrives.
        _buffer += _process->readAllStandardOutput();
    }
}

Json StationControl::call(Json command, std::chrono::milliseconds timeout)
{
    Json reply = tryCall(std::move(command), timeout);
    // A failure is known by its shape, an object of at most two keys that holds both "error" and
    // "type". A result that has an "error" field among more keys is therefore returned as a normal
    // answer.
    if (reply.is_object() && reply.contains("error") && reply.size() <= 2 && reply.contains("type"))
        throw StateError("The station failed: " + reply["error"].get<std::string>());
    return reply;
}

} // namespace kr::test
