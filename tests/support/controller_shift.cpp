/*
 * Sets up an event with numbered tickets, builds the commands that read and reopen it, and turns
 * the answers into printed figures. The codes made by putShiftEvent() and the prefix in
 * shiftReads() must agree, or the reads would miss the list. Growth is the difference of two
 * store_bytes answers, taken before and after the reads.
 */
#include "support/controller_shift.h"

#include "core/clock.h"
#include "support/bench_figures.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace kr::test {

std::string putShiftEvent(LocalBackend &backend, int tickets)
{
    const std::string user =
        backend.addOperator({.displayName = "Ada Obi", .email = kShiftOperatorEmail, .roles = {"host"}});
    const std::string eventUuid =
        backend.addEvent({.name = "Harbour Gala", .startsAt = Clock::system().now().addSeconds(3 * 3600)});
    // Without this grant the operator would not be given the event, and opening it would fail.
    backend.grantAccess(eventUuid, user);
    std::vector<LocalBackend::TicketSetup> list;
    list.reserve(size_t(tickets));
    // Numbered from 1, so reads with first = 1 and count = 3 hit GALA-1 to GALA-3.
    for (int n = 1; n <= tickets; ++n)
        list.push_back({.payload = "GALA-" + std::to_string(n),
                        .guestTicketUuid = "gt-" + std::to_string(n),
                        .holderName = "Guest " + std::to_string(n)});
    backend.putTickets(eventUuid, std::move(list));
    return eventUuid;
}

std::string openShiftEvent(ControllerBed &bed, int tickets)
{
    using namespace std::chrono_literals;
    const std::string eventUuid = putShiftEvent(bed.backend(), tickets);
    bed.signIn(1, kShiftOperatorEmail);
    // Loading a large list can outlast the usual 30 seconds of a call.
    bed.call(1, Json{{"cmd", "open_scanner"}, {"event_uuid", eventUuid}}, 600s);
    return eventUuid;
}

Json shiftReopen(const std::string &eventUuid, int tickets)
{
    return Json{{"cmd", "reopen"}, {"event_uuid", eventUuid}, {"tickets", tickets}};
}

Json shiftReads(int first, int count, int intervalMs)
{
    return Json{{"cmd", "reads"}, {"prefix", "GALA-"}, {"first", first}, {"count", count}, {"interval_ms", intervalMs}};
}

StoreGrowth storeGrowth(const Json &before, const Json &after)
{
    StoreGrowth growth;
    for (const auto &[name, bytes] : after.at("tables").items()) {
        // A table that is new in `after` counts from 0, so all its bytes are growth.
        const int64_t delta = bytes.get<int64_t>() - before.at("tables").value(name, int64_t(0));
        // The total also takes in tables that shrank, while the list leaves them out: +300 and
        // -100 give 200 bytes in all and one entry of 300.
        growth.bytes += delta;
        if (delta > 0)
            growth.tables.emplace_back(delta, name);
    }
    // Sorting through reverse iterators puts the largest growth first.
    std::sort(growth.tables.rbegin(), growth.tables.rend());
    return growth;
}

void printStoreGrowth(const StoreGrowth &growth, const Json &after, int reads)
{
    // `reads` must be the number of reads made between the two answers, and above 0.
    const double perRead = double(growth.bytes) / reads;
    std::printf("store per read: %.0f bytes (goal %.0f, %s)\n", perRead, kStoreBytesPerReadGoal,
                verdict(perRead <= kStoreBytesPerReadGoal));
    for (const auto &[bytes, name] : growth.tables)
        std::printf("  %-44s %6.0f bytes a read\n", name.c_str(), double(bytes) / reads);
    for (const auto &[name, bytes] : after.at("files").items())
        std::printf("  file %-39s %6.1f MB\n", name.c_str(), double(bytes.get<int64_t>()) / 1e6);
}

// close_ms stands outside the steps and is not counted.
double reopenMs(const Json &reopened)
{
    double total = 0;
    for (const auto &step : reopened.at("steps"))
        total += step.at("ms").get<double>();
    return total;
}

void printReopen(const char *what, const Json &reopened)
{
    std::printf("%s: %.0f ms (", what, reopenMs(reopened));
    const char *separator = "";
    for (const auto &step : reopened.at("steps")) {
        std::printf("%s%s %.0f ms", separator, step.at("step").get<std::string>().c_str(), step.at("ms").get<double>());
        separator = ", ";
    }
    std::printf("); RSS %.0f MiB, peak %.0f MiB; deck of %d cards, %lld checked in\n",
                reopened.at("resident_mib").get<double>(), reopened.at("peak_mib").get<double>(),
                int(reopened.at("deck").get<size_t>()), static_cast<long long>(reopened.at("checked_in").get<int64_t>()));
}

} // namespace kr::test
