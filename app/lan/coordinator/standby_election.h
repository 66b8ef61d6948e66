#pragma once
// Who takes over a session whose master is gone. Every station ranks the same
// candidates the same way, so the stations that can see each other agree on
// one winner without talking.

#include "core/session_records.h"
#include "core/timestamp.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kr {

inline constexpr const char *noStandbyHostText = "No host-capable standby device is available.";
// A roster entry seen longer ago than this is not a candidate.
inline constexpr std::chrono::seconds standbyFreshness{8};

struct RosterCandidate {
    std::string deviceId;
    std::string platform;
    bool hostCapable = false;
    int64_t lastLogIndex = 0;
    double batteryLevel = 1.0;
    bool isCharging = false;
    bool operator==(const RosterCandidate &) const = default;
};

class StandbyElection {
public:
    // The device id of the best host-capable candidate: most commits held,
    // then charging, then battery, then platform, then the smaller device id.
    // StateError when none can host.
    static std::string elect(const std::vector<RosterCandidate> &candidates);
    // Desktops 3, phones and tablets 2, anything else 1.
    static int platformRank(const std::string &platform);
    // Whether `a` ranks before `b`.
    static bool ranksBefore(const RosterCandidate &a, const RosterCandidate &b);
    // How many host-capable candidates of `everyone` rank before `elected`:
    // those its election passed over for their cool-down. Such a station may
    // only be slow and still take the next term itself, so the winner takes
    // as many terms past it, one for each: no two of them host one term.
    static int64_t passedOver(const std::vector<RosterCandidate> &everyone, const std::string &elected);
};

// This station first, then the roster entries that could take over, in
// roster order: not this station, not the lost master, with a valid
// certificate fingerprint, seen within 8 s before `heardAt` (the moment the
// roster was current; now when none is given) and not cooling down at `now`.
// A roster that lists this station also gives its commit count, so that every
// station that heard the same roster ranks on the same figures.
std::vector<RosterCandidate> standbyCandidates(const RosterCandidate &self, const std::vector<RosterEntry> &roster,
                                               const std::optional<std::string> &excludedMaster,
                                               const std::map<std::string, Timestamp> &coolDown,
                                               const Timestamp &now, std::optional<Timestamp> heardAt = {});

} // namespace kr
