#pragma once
// One station of a multi-station test, run as a process of its own inside a
// station namespace of the bed: a store and secure storage in its directory,
// a session coordinator, and a line protocol on stdin/stdout through which
// the test drives it (one JSON command a line, one JSON answer a line).
//
// The test program runs itself as a station when its first argument is
// "--station"; `runSessionStation` is that mode's main.

#include "core/json.h"

#include <QByteArray>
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

// Runs until stdin closes or "quit" arrives. Arguments after "--station":
// --device ID --dir PATH [--tickets N] [--platform NAME].
int runSessionStation(int argc, char **argv);

// Microseconds of the monotonic clock, which every namespace of the bed shares.
int64_t steadyMicros();

// A station's end of the line protocol: hands each line that arrives on
// stdin to `onLine`, one at a time, and ends the application when stdin closes.
class StationInput {
public:
    explicit StationInput(std::function<void(const std::string &)> onLine);
    ~StationInput();
    StationInput(const StationInput &) = delete;
    StationInput &operator=(const StationInput &) = delete;

private:
    void read();

    std::function<void(const std::string &)> _onLine;
    std::unique_ptr<QSocketNotifier> _notifier;
    QByteArray _pending;
};

// Writes one answer line to stdout.
void answerStation(const Json &reply);

// The test's end of one station process.
class StationControl {
public:
    explicit StationControl(QProcess *process) : _process(process) {}
    QProcess *process() const { return _process; }
    qint64 pid() const { return _process->processId(); }
    // Sends one command and waits for its answer; throws StateError when the
    // station does not answer in time or answers with an error.
    Json call(Json command, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // As call, but a failed command is returned as {"error": ...}.
    Json tryCall(Json command, std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    QProcess *_process;
    QByteArray _buffer;
    int64_t _nextId = 1;
};

} // namespace kr::test
