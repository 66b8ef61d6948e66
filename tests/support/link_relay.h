#pragma once
// A relay on one station's link of the bed: the station's port in the hub is
// taken off the bridge, and every frame between it and the bridge passes
// through a thread of the test that drops, delays (with jitter, in order) or
// holds back what a venue's Wi-Fi would. Frames go through whole, offloads
// and all, so TCP, beacons, ARP and multicast see the same link. Nothing
// leaves the bed.

#include "support/station_bed.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace kr::test {

struct LinkFaults {
    int lossPercent = 0;                 // of the frames, each way
    std::chrono::milliseconds delay{0};  // added to every frame
    std::chrono::milliseconds jitter{0}; // plus up to this much more; frames keep their order
    // A flapping link: up this long, then down (everything lost) for `down`,
    // over and over from the moment the faults were set; no flapping when `down` is 0.
    std::chrono::milliseconds up{0};
    std::chrono::milliseconds down{0};
};

class LinkRelay {
public:
    // Puts a relay on station `station`'s link, passing everything at first;
    // none, with `why` set, when the bed cannot have one.
    static std::unique_ptr<LinkRelay> insert(StationBed &bed, int station, QString *why);
    ~LinkRelay();
    LinkRelay(const LinkRelay &) = delete;
    LinkRelay &operator=(const LinkRelay &) = delete;

    // From now on.
    void setFaults(LinkFaults faults);
    void clear() { setFaults({}); }
    // Frames passed on and dropped so far, both ways.
    long long passed() const { return _passed; }
    long long dropped() const { return _dropped; }

private:
    LinkRelay(int stationSide, int bridgeSide);
    void run();

    int _fds[2];
    std::mutex _mutex;
    LinkFaults _faults;
    std::chrono::steady_clock::time_point _faultsSince;
    std::atomic<bool> _stop{false};
    std::atomic<long long> _passed{0};
    std::atomic<long long> _dropped{0};
    std::thread _thread;
};

} // namespace kr::test
