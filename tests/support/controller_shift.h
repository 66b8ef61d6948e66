#pragma once
// A shift at one controller station of the bed (controller_bed.h), for the
// benchmarks that read through the application controller with uploads: the
// event on the local backend with its list, the station signed in with the
// event open, and the figures its answers carry (the store's growth table by
// table, a reopen's steps).

#include "core/json.h"
#include "support/controller_bed.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kr::test {

inline constexpr char kShiftOperatorEmail[] = "ada@korimbet.test";

// Puts an event of `tickets` tickets ("GALA-1" ...) on the backend, open to
// the operator kShiftOperatorEmail; the event's uuid.
std::string putShiftEvent(LocalBackend &backend, int tickets);
// putShiftEvent on the bed's backend, then signs station 1 in and opens its
// scanner on the event; the event's uuid.
std::string openShiftEvent(ControllerBed &bed, int tickets);

// The reads command for the codes "GALA-first" on, one after the other or
// one every `intervalMs`.
Json shiftReads(int first, int count, int intervalMs = 0);

// The reopen command for the event, done once its counters show all `tickets`.
Json shiftReopen(const std::string &eventUuid, int tickets);

// What the store grew by between two answers of "store_bytes": in all, and
// each table or index that grew, largest first.
struct StoreGrowth {
    int64_t bytes = 0;
    std::vector<std::pair<int64_t, std::string>> tables;
};
StoreGrowth storeGrowth(const Json &before, const Json &after);
// "store per read: N bytes (goal ...)" and a line for each table that grew.
void printStoreGrowth(const StoreGrowth &growth, const Json &after, int reads);

// A reopen's wall time, the sum of its steps.
double reopenMs(const Json &reopened);
// "<what>: N ms (store opened .. ms, ...); RSS ..., deck of .. cards, .. checked in".
void printReopen(const char *what, const Json &reopened);

} // namespace kr::test
