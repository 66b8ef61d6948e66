/*
 * Picks which station should take over as host, by an ordering that reads only the candidates' own
 * fields, so stations holding equal lists reach the same choice without exchanging votes.
 * standbyCandidates turns the roster into a filtered list headed by this station, elect takes the
 * best host-capable entry from such a list, and passedOver counts who outranked the winner in a
 * list the caller supplies. Nothing is kept between calls; the time, the cool-downs and the
 * excluded master all come in as arguments.
 */
#include "lan/coordinator/standby_election.h"

#include "core/errors.h"
#include "lan/lan_identity.h"

#include <algorithm>

namespace kr {

int StandbyElection::platformRank(const std::string &platform)
{
    if (platform == "macos" || platform == "windows" || platform == "linux")
        return 3;
    if (platform == "ios" || platform == "android")
        return 2;
    return 1;
}

// The first rule that tells the two apart decides, and later ones are not consulted: log index 12
// on a 5% battery beats index 11 charging at 100%.
bool StandbyElection::ranksBefore(const RosterCandidate &a, const RosterCandidate &b)
{
    if (a.lastLogIndex != b.lastLogIndex)
        return a.lastLogIndex > b.lastLogIndex;
    if (a.isCharging != b.isCharging)
        return a.isCharging;
    if (a.batteryLevel > b.batteryLevel)
        return true;
    if (b.batteryLevel > a.batteryLevel)
        return false;
    const int rankA = platformRank(a.platform);
    const int rankB = platformRank(b.platform);
    if (rankA != rankB)
        return rankA > rankB;
    // Distinct ids leave no ties, so the order of the roster cannot sway the result.
    return a.deviceId < b.deviceId;
}

std::string StandbyElection::elect(const std::vector<RosterCandidate> &candidates)
{
    // One pass instead of a sort: a battery level that is not a number must
    // not break the ordering, it only loses the battery rule.
    const RosterCandidate *best = nullptr;
    for (const auto &candidate : candidates) {
        if (!candidate.hostCapable)
            continue;
        if (!best || ranksBefore(candidate, *best))
            best = &candidate;
    }
    // Reached for an empty list and also when no candidate is host-capable.
    if (!best)
        throw StateError(noStandbyHostText);
    return best->deviceId;
}

int64_t StandbyElection::passedOver(const std::vector<RosterCandidate> &everyone, const std::string &elected)
{
    const auto winner = std::find_if(everyone.begin(), everyone.end(),
                                     [&](const RosterCandidate &candidate) { return candidate.deviceId == elected; });
    // An elected id absent from the list gives 0, the same as a winner nobody outranked.
    if (winner == everyone.end())
        return 0;
    return std::count_if(everyone.begin(), everyone.end(), [&](const RosterCandidate &candidate) {
        return candidate.hostCapable && candidate.deviceId != elected && ranksBefore(candidate, *winner);
    });
}

std::vector<RosterCandidate> standbyCandidates(const RosterCandidate &self, const std::vector<RosterEntry> &roster,
                                               const std::optional<std::string> &excludedMaster,
                                               const std::map<std::string, Timestamp> &coolDown,
                                               const Timestamp &now, std::optional<Timestamp> heardAt)
{
    std::vector<RosterCandidate> candidates{self};
    // Counting back from heardAt, when given, keeps entries from going stale merely because time
    // has passed since then. An entry seen exactly at the limit still counts.
    const Timestamp freshSince = heardAt.value_or(now).addSeconds(-standbyFreshness.count());
    for (const auto &entry : roster) {
        // Matched before the filters below, so this station stays a candidate even if its own
        // entry is stale, cooling down or the excluded master.
        if (entry.deviceId() == self.deviceId) {
            // The count the others see for this station, not the one it holds
            // now: a commit that reached it after the roster must not make it
            // rank itself first while the others rank someone else first.
            candidates.front().lastLogIndex = entry.lastLogIndex();
            continue;
        }
        if (!entry.certificateFingerprint() || !isCertificateFingerprint(*entry.certificateFingerprint()))
            continue;
        if (entry.lastSeenAt().isBefore(freshSince))
            continue;
        // Measured against now, not heardAt; a cool-down ending exactly now no longer bars the
        // station.
        if (const auto until = coolDown.find(entry.deviceId()); until != coolDown.end() && until->second.isAfter(now))
            continue;
        if (excludedMaster && entry.deviceId() == *excludedMaster)
            continue;
        // An unreported battery counts as full but not charging, so at equal log index it loses to
        // a station charging at 20%.
        candidates.push_back(RosterCandidate{
            .deviceId = entry.deviceId(),
            .platform = entry.platform(),
            .hostCapable = entry.hostCapable(),
            .lastLogIndex = entry.lastLogIndex(),
            .batteryLevel = entry.batteryLevel().value_or(1.0),
            .isCharging = entry.isCharging().value_or(false),
        });
    }
    return candidates;
}

} // namespace kr
