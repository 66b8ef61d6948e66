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

// The command that starts a UI station under an X server of its own.
QStringList uiStationCommand(const QString &program, const QString &directory, bool backend);

// Where a station's screenshot called `name` goes in the build tree.
QString uiStationScreenshot(const QString &name);

} // namespace kr::test
