#pragma once
// What lets a master with peers confirm an admission: a lease from every
// peer that could take the session over. A peer elects a standby only once
// it has heard nothing of its master for the watchdog's 8 s; so a peer that
// shows it heard the master at some moment (it answered a heartbeat sent
// then, or opened its connection then) cannot have a newer master of its own
// before 8 s after that. The master confirms while every such peer showed it
// within the lease time, which leaves the 2 s a peer's door waits for a
// confirmation and a margin for clocks that run at different rates: its last
// confirmation always comes before any standby's first.
//
// Only peers admitted while this host runs hold a lease: a station that
// never had peers confirms. A standby that took the session over awaits the
// others that could have taken it over too: any of them may be a master of a
// term of its own now, so nothing is confirmed until each joined or the
// await time passed.
// A peer that said goodbye holds none; one silent for a minute is taken for
// gone, unless it was heard claiming a newer term of the session meanwhile.
// Monotonic times, on the host's clock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace kr {

class HostLease {
public:
    using Time = std::chrono::microseconds;
    static constexpr std::chrono::milliseconds leaseTime{4000};
    static constexpr std::chrono::seconds goneAfter{60};
    // A claim of a newer term keeps a silent peer from being taken for gone this long.
    static constexpr std::chrono::seconds claimFreshness{8};
    // A beacon's interval and a whole probe: long enough for two new masters
    // to hear each other and for the one outranked to step down.
    static constexpr std::chrono::seconds awaitTime{8};
    // Heartbeats whose echo still counts.
    static constexpr size_t rememberedHeartbeats = 64;

    // A heartbeat goes out now; gives the number its echo names.
    int64_t heartbeatSent(Time at);
    // A peer admitted on a connection opened at `connectedAt`. A peer that
    // cannot host never elects and holds no lease.
    void admitted(const std::string &deviceId, bool hostCapable, Time connectedAt);
    // The peer handled heartbeat `number`; an unknown number counts for nothing.
    void echoed(const std::string &deviceId, int64_t number);
    // A peer that names no heartbeat it handled (an older station) answered
    // one now: the best this host can tell is the answer's arrival.
    void answered(const std::string &deviceId, Time at);
    void left(const std::string &deviceId);
    // A station that could have taken the session over as well, awaited
    // from `at` on.
    void awaited(const std::string &deviceId, Time at);
    // The peer was heard (in a beacon) to claim a newer term of the session.
    void claimHeard(const std::string &deviceId, Time at);

    bool holds(Time now) const;
    bool hasHolders() const { return !_holders.empty(); }

private:
    struct Holder {
        Time heardAt{0};
        std::optional<Time> claimedAt;
        std::optional<Time> awaitedSince; // until it is first heard
    };
    void renew(const std::string &deviceId, Time at);

    std::map<std::string, Holder> _holders;
    std::deque<std::pair<int64_t, Time>> _sent;
    int64_t _lastNumber = 0;
};

} // namespace kr
