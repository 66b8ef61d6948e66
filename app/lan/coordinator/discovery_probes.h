#pragma once
// Beacons are never believed by themselves: a beacon of this station's own
// session is first confirmed by a pinned HTTPS probe of the host's "/health".
// Here are the probe's bookkeeping (at most two at a time, one per master,
// and one per master every 1.5 s, so that beacons, forged or not, cost no
// more than that), the health check, the fetch itself and the rules that say
// what a confirmed master means for a host or a peer.

#include "core/clock.h"
#include "core/json.h"
#include "core/session_records.h"
#include "core/timestamp.h"
#include "lan/coordinator/session_discovery.h"

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kr {

struct PendingDiscoveryProbe {
    ScannerSession session;       // the session when the beacon was handled
    DiscoveredSession discovered; // what the beacon said, and where from
    std::string fingerprint;      // trusted for the discovered master
    uint64_t generation = 0;      // the transition generation of that moment

    // The identity of a probe: equal keys are the same probe.
    std::string key() const;
    std::string master() const { return discovered.masterDeviceId.value_or(""); }
};

class DiscoveryProbeBook {
public:
    using Time = std::chrono::microseconds; // monotonic
    static constexpr int maxInFlight = 2;
    // A claimed master is probed at most this often: about every beacon it
    // sends, so a probe that failed is tried again with the next one.
    static constexpr std::chrono::milliseconds probeSpacing{1500};
    static constexpr size_t maxRememberedMasters = 64;

    // Takes a new probe. Returns it when it is to run now (it is then in
    // flight); otherwise it waited under its master or was dropped.
    std::optional<PendingDiscoveryProbe> enqueue(PendingDiscoveryProbe probe, Time now, uint64_t generation);
    // A probe that ended, healthy or not.
    void finish(const PendingDiscoveryProbe &probe);
    // The waiting probes that may run now, in queue order (each in flight).
    std::vector<PendingDiscoveryProbe> drain(Time now, uint64_t generation);
    void clearQueue() { _queue.clear(); }

    int inFlightCount() const { return _inFlight; }
    bool isInFlight(const std::string &key) const { return _keysInFlight.count(key) > 0; }
    std::vector<PendingDiscoveryProbe> queued() const;
    // A probe of that master started less than the spacing ago.
    bool probedLately(const std::string &master, Time now) const;
    size_t rememberedMasters() const { return _startedAt.size(); }

private:
    bool tryStart(const PendingDiscoveryProbe &probe, Time now, uint64_t generation);
    void queue(PendingDiscoveryProbe probe);

    std::set<std::string> _keysInFlight;
    std::set<std::string> _mastersInFlight;
    int _inFlight = 0;
    std::vector<std::pair<std::string, PendingDiscoveryProbe>> _queue; // by master, insertion order
    std::vector<std::pair<std::string, Time>> _startedAt;             // by master, oldest start first
};

// The health document confirms the beacon: ok, protocol 3, the same session,
// event and master, and the same leader term.
bool isHealthyProbe(const std::optional<Json> &health, const DiscoveredSession &discovered);

// A hosting station's rule: the discovered master of its session (trusted,
// not itself) holds a higher term, or the same term and a smaller device id.
bool isNewerMaster(const ScannerSession &current, const DiscoveredSession &discovered, bool masterTrusted,
                   const std::string &ownDeviceId);

enum class PeerProbeAction { none, reconnect, retarget };
// What a peer does with a confirmed master: reconnect to its own host at the
// same endpoint when not connected, re-target to a newer or outranking master
// or to its own master at another endpoint, else nothing.
PeerProbeAction peerProbeAction(const ScannerSession &current, const DiscoveredSession &discovered,
                                bool linkConnected);

inline constexpr qsizetype maxHealthBodyBytes = 8192;
// The longest one probe takes, whatever the host does.
inline constexpr std::chrono::milliseconds wholeProbeTimeout{6000};
inline constexpr const char *healthTooLargeText = "Health response is too large.";

// GET /health over pinned TLS: 4 s to connect, the client force-closed after
// 5 s, 6 s in all. A JSON object is returned; another status or another body
// gives none; a body above 8192 bytes, a refused certificate, a time-out or a
// connection failure throws.
QCoro::Task<std::optional<Json>> fetchHealth(std::string host, int port, std::string fingerprint,
                                             Clock &clock = Clock::system());

} // namespace kr
