#pragma once
// A station clock set off the real one by a given amount, as a venue's
// laptops often are: wall time shifted, monotonic time and timers the
// process's own. The shift may change while the station runs, as when
// someone sets the clock.

#include "core/clock.h"

#include <atomic>
#include <chrono>

namespace kr::test {

class ShiftedClock final : public Clock {
public:
    explicit ShiftedClock(std::chrono::microseconds shift = {}) : _shift(shift.count()) {}
    Timestamp now() const override { return Clock::system().now().addMicros(_shift.load()); }
    std::chrono::microseconds monotonic() const override { return Clock::system().monotonic(); }
    std::unique_ptr<ClockTimer> createTimer() override { return Clock::system().createTimer(); }

    void setShift(std::chrono::microseconds shift) { _shift = shift.count(); }
    std::chrono::microseconds shift() const { return std::chrono::microseconds(_shift.load()); }

private:
    std::atomic<int64_t> _shift;
};

} // namespace kr::test
