#pragma once
// Virtual time: now() and monotonic() move only through advance(), which fires
// every timer that falls due on the way, in due order.

#include "core/clock.h"

#include <chrono>
#include <vector>

namespace kr::test {

class FakeClock final : public Clock {
public:
    explicit FakeClock(Timestamp start = Timestamp::local(2026, 3, 14, 18, 0, 0));
    ~FakeClock() override;

    Timestamp now() const override { return _wall; }
    std::chrono::microseconds monotonic() const override { return _monotonic; }
    std::unique_ptr<ClockTimer> createTimer() override;

    // Moves both clocks forward, firing due timers (and letting queued work run
    // after each) in order.
    void advance(std::chrono::milliseconds by);
    // Moves only the wall clock (as a user changing the system time would).
    void setWallTime(Timestamp wall) { _wall = wall; }
    // Moves both clocks forward without firing anything, as a stopped process
    // finds on waking: what fell due meanwhile fires once, at the next advance.
    void skip(std::chrono::milliseconds by);
    int activeTimerCount() const;

private:
    friend class FakeTimer;
    Timestamp _wall;
    std::chrono::microseconds _monotonic{0};
    std::vector<class FakeTimer *> _timers;
};

} // namespace kr::test
