#pragma once
// A sender of forged discovery beacons on the bed: from the hub's address,
// without any secret, it sends the same datagram every `interval` to the
// beacon group and to each station's address, on a thread of its own until
// it is stopped or destroyed. What a station does with a beacon it cannot
// prove is what the tests look at.

#include "core/json.h"
#include "support/station_bed.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace kr::test {

class BeaconForger {
public:
    // None, with `why` set, when no socket could be made in the hub.
    static std::unique_ptr<BeaconForger> start(StationBed &bed, const Json &beacon, QStringList targets,
                                               std::chrono::milliseconds interval, QString *why);
    ~BeaconForger();
    BeaconForger(const BeaconForger &) = delete;
    BeaconForger &operator=(const BeaconForger &) = delete;

    void stop();
    long long sent() const { return _sent; }

private:
    BeaconForger(int socket, std::string datagram, QStringList targets, std::chrono::milliseconds interval);

    int _socket;
    std::atomic<bool> _stop{false};
    std::atomic<long long> _sent{0};
    std::thread _thread;
};

} // namespace kr::test
