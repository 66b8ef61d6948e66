#pragma once
// Reopening the event of a station that has started again, the way the
// application does it, timed step by step for the benchmarks that restart a
// station: the store, the event's stored list, hosting the saved session
// over that list, the counters' first count, the controller with its index,
// the deck's last cards, the counters shown.

#include "scan/scan_controller.h"
#include "support/scan_station.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kr::test {

struct ReopenedEvent {
    std::shared_ptr<ScanController> controller;
    // Each step's name and milliseconds, in order; their sum is the reopen.
    std::vector<std::pair<std::string, double>> steps;
    double totalMs = 0;
    // The process's resident memory before (freed memory given back first)
    // and after the reopen, and the largest while it ran.
    double residentBeforeMiB = 0;
    double residentMiB = 0;
    double peakMiB = 0;
};

// Reopens the event of a closed station (closeHosting, or a station made
// restarted) until its controller's counters show all `tickets`.
ReopenedEvent reopenEvent(ScanStation &station, int64_t tickets);

// "reopen steps: store 40 ms, list 200 ms, ..." on one line.
void printReopenSteps(const ReopenedEvent &reopened);

} // namespace kr::test
