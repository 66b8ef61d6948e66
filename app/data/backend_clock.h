#pragma once
// The backend's time as this station can know it: the station's clock
// shifted by an offset that the backend's successful replies earned, so that
// a station clock set hours off still judges a sign-in by the time that
// issued it, and can tell how far off it is.
//
// The offset is bounded by what the backend did, not only by what its Date
// headers say. A reply that accepted the bearer token proves that the
// backend's time, when the request went, was still before the token's end:
// a Date past it is not learned, and an offset past it gives way at once. A
// Date that disagrees with the offset moves it only once several replies in
// a row agree on the new one, so a single stray reply moves nothing. Timers
// and monotonic time are the station's own.

#include "core/clock.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace kr {

class BackendClock final : public Clock {
public:
    // Replies in a row that must agree before the offset jumps to theirs.
    static constexpr int agreeingReplies = 3;
    // Offsets this close are one: a Date is to the second, and a reply
    // takes a while to come.
    static constexpr std::chrono::seconds agreement{5};

    explicit BackendClock(Clock &station) : _station(station) {}
    Timestamp now() const override { return _station.now().addMicros(_offset.count()); }
    std::chrono::microseconds monotonic() const override { return _station.monotonic(); }
    std::unique_ptr<ClockTimer> createTimer() override { return _station.createTimer(); }

    // One successful reply of the backend's API, to a request that carried
    // a bearer token valid until `tokenValidUntil` (the backend's time), or
    // that handed out such a token.
    struct Reply {
        // Its Date header; none when it had none that reads.
        std::optional<Timestamp> date;
        // The station's clock when the request went and when the reply had come.
        Timestamp sentAt;
        Timestamp receivedAt;
        Timestamp tokenValidUntil;
    };
    // True when the offset changed.
    bool learn(const Reply &reply);

    // Backend time minus station time.
    std::chrono::microseconds offset() const { return _offset; }

private:
    struct Candidate {
        int64_t offset;
        int replies;
    };
    bool adopt(int64_t offset);

    Clock &_station;
    std::chrono::microseconds _offset{0};
    std::optional<Candidate> _candidate;
};

} // namespace kr
