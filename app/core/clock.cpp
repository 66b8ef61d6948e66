/*
 * Backs the clock interface with real time: the system clock for timestamps, the steady clock for
 * measured spans and Qt timers for waiting. A correction of the wall clock therefore moves now()
 * but not monotonic().
 */
#include "core/clock.h"

#include <QDateTime>
#include <QTimer>

#include <chrono>

namespace kr {
namespace {

class SystemTimer final : public ClockTimer {
public:
    SystemTimer()
    {
        // Qt's default coarse timer may be off by about five percent of the interval; a precise
        // one aims at the millisecond.
        _timer.setTimerType(Qt::PreciseTimer);
        // Signal to signal: users connect to ClockTimer::timeout and never see the QTimer.
        connect(&_timer, &QTimer::timeout, this, &ClockTimer::timeout);
    }
    void start(std::chrono::milliseconds interval, bool singleShot) override
    {
        _timer.setSingleShot(singleShot);
        _timer.start(interval);
    }
    void stop() override { _timer.stop(); }
    bool isActive() const override { return _timer.isActive(); }

private:
    QTimer _timer;
};

class SystemClock final : public Clock {
public:
    Timestamp now() const override
    {
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        return Timestamp::fromMicrosSinceEpoch(micros, false);
    }
    std::chrono::microseconds monotonic() const override
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    }
    std::unique_ptr<ClockTimer> createTimer() override { return std::make_unique<SystemTimer>(); }
};

} // namespace

Clock &Clock::system()
{
    static SystemClock clock;
    return clock;
}

} // namespace kr
