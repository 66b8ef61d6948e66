#pragma once
// One station of a multi-station test as the operator meets it: the real
// program (the runner, test platform services, a camera that sees a picture)
// in a window on an X server of its own, run as a process inside a station
// namespace of the bed. The test drives the window's controls by their
// objectName through the same line protocol as the session stations
// (StationControl): one JSON command a line, one JSON answer a line.
//
// The test program runs itself as a UI station when its first argument is
// "--ui-station"; `runUiStation` is that mode's main.

#include "core/json.h"
#include "support/session_station.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <string>

namespace kr::test {

// The operator, event and tickets of the backend that a UI station started
// with --backend serves on its own loopback.
inline constexpr const char *uiBedEmail = "ada@korimbet.test";
inline constexpr const char *uiBedEventName = "Harbour Gala";
std::string uiBedTicket(int index);

// Runs until stdin closes or "quit" arrives. Arguments after "--ui-station":
// --dir PATH [--backend] [--appearance light|dark].
int runUiStation(int argc, char **argv);

class StationBed;

// The test's end of one UI station, started in station `index` of the bed
// under xvfb-run. It is ended so that its X server goes with it: the program
// quits (or is killed) while xvfb-run still runs to take its server down.
class UiStationProcess {
public:
    UiStationProcess(StationBed &bed, int index, const QString &directory, bool backend,
                     const QString &appearance = QStringLiteral("light"));
    ~UiStationProcess();
    UiStationProcess(const UiStationProcess &) = delete;
    UiStationProcess &operator=(const UiStationProcess &) = delete;

    // Empty when it started, else why not.
    const QString &whyNot() const { return _whyNot; }
    StationControl &control() { return *_control; }
    // Kills the program at once, as a crash or a pulled plug would.
    void kill();

private:
    void end(int signal);

    std::unique_ptr<StationControl> _control;
    qint64 _programPid = 0;
    QString _whyNot;
};

// Where a station's screenshot called `name` goes in the build tree.
QString uiStationScreenshot(const QString &name);

} // namespace kr::test
