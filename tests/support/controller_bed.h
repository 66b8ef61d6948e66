#pragma once
// Stations with a real application controller, each a process of its own in
// a station namespace of the bed, against one local backend that the test
// runs on the hub's address. Every station is a ControllerStation on real
// time, driven by the line protocol of session_station.h.
//
// The test program runs itself as a station when its first argument is
// "--controller-station"; `runControllerStation` is that mode's main.

#include "support/child_main.h"
#include "support/local_backend.h"
#include "support/session_station.h"
#include "support/station_bed.h"

#include <QCoreApplication>
#include <QString>

#include <string_view>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr::test {

// Arguments after "--controller-station": --backend URL.
int runControllerStation(int argc, char **argv);

// The main of a test program whose stations are processes of its own, as
// QTEST_GUILESS_MAIN.
#define KR_CONTROLLER_BED_MAIN(TestObject)                                                                      \
    KR_TEST_MAIN_WITH_CHILDREN(TestObject, {"--controller-station", kr::test::runControllerStation})

class ControllerBed {
public:
    explicit ControllerBed(int stations);
    ~ControllerBed();
    ControllerBed(const ControllerBed &) = delete;
    ControllerBed &operator=(const ControllerBed &) = delete;

    // Empty when the bed, its backend and its stations are up, else why not (the caller skips).
    const QString &whyNot() const { return _whyNot; }
    LocalBackend &backend() { return _backend; }

    // Station i's answer to a command; throws when it fails or does not answer.
    Json call(int i, Json command, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // As call, but a failed command is returned as {"error", "type"}.
    Json tryCall(int i, Json command, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Signs station i in with the e-mail address's passcode.
    void signIn(int i, const std::string &email);
    Json state(int i) { return call(i, Json{{"cmd", "state"}}); }
    // The open scanner's card of the scan at station i, if it shows one.
    std::optional<Json> card(int i, const std::string &clientScanId);
    // Takes station i's link to the others down or up again; empty on success.
    QString setLink(int i, bool up);
    // Aborts every TCP connection between stations i and j at both ends.
    QString dropConnections(int i, int j);
    // Checks `condition` every 100 ms until it holds or `limit` has passed;
    // the test's event loop runs meanwhile. Returns whether it held.
    bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit);

private:
    StationBed _bed;
    LocalBackend _backend;
    std::vector<std::unique_ptr<StationControl>> _stations;
    QString _whyNot;
};

} // namespace kr::test
