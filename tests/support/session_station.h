#pragma once
// One station of a multi-station test, run as a process of its own inside a
// station namespace of the bed: a store and secure storage in its directory,
// a session coordinator, and a line protocol on stdin/stdout through which
// the test drives it (one JSON command a line, one JSON answer a line).
//
// The test program runs itself as a station when its first argument is
// "--station"; `runSessionStation` is that mode's main.

#include "core/clock.h"
#include "core/json.h"
#include "core/scan_record.h"
#include "support/station_bed.h"

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

class QSocketNotifier;

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kr::test {

// The event every bed station scans for, with tickets "BED-TICKET-1" ...
inline constexpr const char *bedEventUuid = "5d7f2c4e-0000-4000-8000-00000000be0d";
std::string bedTicketPayload(int index);
// A door's accepted read of ticket `index` (before the session judges it),
// read at `now` by the door's clock.
ScanResultCardModel bedScanCard(int ticket, const std::string &clientScanId, std::optional<std::string> sessionUuid,
                                const std::string &deviceId, const std::string &deviceName, const std::string &scanner,
                                Timestamp now = Clock::system().now());

// Runs until stdin closes or "quit" arrives. Arguments after "--station":
// --device ID --dir PATH [--tickets N] [--platform NAME] [--clock-shift-s S]
// (its wall clock S seconds off the real one).
int runSessionStation(int argc, char **argv);

// The station's end of the line protocol: one JSON command a line on stdin,
// each run as it arrives and answered on stdout with {"id", "result"} or
// {"id", "error", "type"}. The end of stdin ends the application.
class StationCommandLine : public QObject {
public:
    using Handler = std::function<QCoro::Task<Json>(Json command)>;
    explicit StationCommandLine(Handler handler);
    ~StationCommandLine() override;

private:
    void readInput();
    static QCoro::Task<void> handle(Handler handler, std::string line);
    static void answer(const Json &reply);

    Handler _handler;
    std::unique_ptr<QSocketNotifier> _input;
    QByteArray _pending;
};

// A card as a station reports it.
Json cardJson(const ScanResultCardModel &card);

// Microseconds of the monotonic clock, which every namespace of the bed shares.
int64_t steadyMicros();

// The test's end of one station process.
class StationControl {
public:
    explicit StationControl(BedProcess *process);
    BedProcess *process() const { return _process; }
    qint64 pid() const { return _process->processId(); }
    // Sends one command and waits for its answer; throws StateError when the
    // station does not answer in time (the text tells how the station ended
    // and its last lines on stderr) or answers with an error.
    Json call(Json command, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // As call, but a failed command is returned as {"error": ...}.
    Json tryCall(Json command, std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    BedProcess *_process;
    QByteArray _buffer;
    int64_t _nextId = 1;
};

} // namespace kr::test
