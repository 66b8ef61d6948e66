/*
 * Keeps, for each peer that could host, the latest moment it is known to have heard this host, and
 * tells whether those moments allow confirming. The numbers given out with heartbeats lead an echo
 * back to its sending time; renewals and departures change the holders that holds() goes through.
 */
#include "lan/host/master_host_lease.h"

#include <algorithm>

namespace kr {

int64_t HostLease::heartbeatSent(Time at)
{
    _sent.emplace_back(++_lastNumber, at);
    while (_sent.size() > rememberedHeartbeats)
        _sent.pop_front();
    return _lastNumber;
}

void HostLease::admitted(const std::string &deviceId, bool hostCapable, Time connectedAt)
{
    if (!hostCapable) {
        _holders.erase(deviceId);
        return;
    }
    renew(deviceId, connectedAt);
}

void HostLease::renew(const std::string &deviceId, Time at)
{
    auto &holder = _holders[deviceId];
    // The later moment wins, so a late echo of an older heartbeat cannot shorten the lease.
    holder.heardAt = std::max(holder.heardAt, at);
    holder.awaitedSince.reset();
}

void HostLease::echoed(const std::string &deviceId, int64_t number)
{
    if (!_holders.contains(deviceId))
        return;
    const auto sent = std::find_if(_sent.begin(), _sent.end(), [number](const auto &entry) { return entry.first == number; });
    if (sent != _sent.end())
        renew(deviceId, sent->second);
}

void HostLease::answered(const std::string &deviceId, Time at)
{
    if (_holders.contains(deviceId))
        renew(deviceId, at);
}

void HostLease::left(const std::string &deviceId) { _holders.erase(deviceId); }

void HostLease::awaited(const std::string &deviceId, Time at)
{
    if (!_holders.contains(deviceId))
        _holders[deviceId].awaitedSince = at;
}

void HostLease::claimHeard(const std::string &deviceId, Time at)
{
    if (const auto holder = _holders.find(deviceId); holder != _holders.end())
        holder->second.claimedAt = at;
}

bool HostLease::holds(Time now) const
{
    return std::all_of(_holders.begin(), _holders.end(), [now](const auto &entry) {
        const Holder &holder = entry.second;
        if (holder.awaitedSince)
            return now - *holder.awaitedSince >= awaitTime;
        if (now - holder.heardAt < leaseTime)
            return true;
        const bool claimedLately = holder.claimedAt && now - *holder.claimedAt < claimFreshness;
        // A peer silent for 5 s blocks confirming; from 60 s on it no longer does, unless a claim
        // under 8 s old was heard.
        return now - holder.heardAt >= goneAfter && !claimedLately;
    });
}

} // namespace kr
