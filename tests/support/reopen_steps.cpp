/*
 * Reopens a station through a chain of timed steps, each begun when the one before it has
 * finished. The order is fixed by what the steps need: the list comes from the opened store,
 * hosting takes over that list, and the controller is made once hosting has resumed.
 */
#include "support/reopen_steps.h"

#include "support/await.h"
#include "support/bench_figures.h"
#include "support/disk_floor.h"

#include <QElapsedTimer>

#include <cstdio>

namespace kr::test {

ReopenedEvent reopenEvent(ScanStation &station, int64_t tickets)
{
    using namespace std::chrono_literals;
    ReopenedEvent reopened;
    // Reset first, so that memory peaks from before the reopen do not count in peakMiB.
    resetPeakResident();
    reopened.residentBeforeMiB = residentMiB();
    QElapsedTimer step;
    // Restarts the timer after noting a step, which leaves this bookkeeping out of the next one;
    // totalMs is the sum of the noted steps.
    const auto stepDone = [&](const char *name) {
        reopened.steps.emplace_back(name, elapsedMs(step));
        reopened.totalMs += reopened.steps.back().second;
        step.start();
    };
    step.start();
    station.openStore();
    stepDone("store");
    auto list = station.loadStoredList();
    stepDone("list");
    station.resumeHosting(std::move(list));
    stepDone("hosting");
    // The counters' first count on this connection, which the controller
    // starts before it reads the deck.
    await(station.database().loadAttendanceSummary(station.session().eventUuid()), 60s);
    stepDone("counters");
    reopened.controller = station.makeController();
    stepDone("controller and its index");
    await(reopened.controller->loadResults(), 60s);
    stepDone("the last 20 cards");
    spinFor([&] { return reopened.controller->attendanceSummary().total() == tickets; }, 60s);
    stepDone("counters shown");
    reopened.peakMiB = peakResidentMiB();
    reopened.residentMiB = residentMiB();
    return reopened;
}

void printReopenSteps(const ReopenedEvent &reopened)
{
    std::printf("reopen steps:");
    const char *separator = " ";
    for (const auto &[name, ms] : reopened.steps) {
        std::printf("%s%s %.0f ms", separator, name.c_str(), ms);
        separator = ", ";
    }
    std::printf("\n");
}

} // namespace kr::test
