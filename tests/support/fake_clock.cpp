#include "support/fake_clock.h"

#include <QCoreApplication>

#include <algorithm>

namespace kr::test {

class FakeTimer final : public ClockTimer {
public:
    explicit FakeTimer(FakeClock *clock) : _clock(clock) { _clock->_timers.push_back(this); }
    ~FakeTimer() override
    {
        if (_clock)
            std::erase(_clock->_timers, this);
    }
    void start(std::chrono::milliseconds interval, bool singleShot) override
    {
        // The clock is gone: there is no virtual time left to fire in.
        if (!_clock) {
            _active = false;
            return;
        }
        _interval = std::max(interval, std::chrono::milliseconds(0));
        _singleShot = singleShot;
        _due = _clock->_monotonic + _interval;
        _active = true;
        _order = ++_clock_sequence;
    }
    void stop() override { _active = false; }
    bool isActive() const override { return _active; }

    FakeClock *_clock;
    std::chrono::milliseconds _interval{0};
    std::chrono::microseconds _due{0};
    bool _singleShot = true;
    bool _active = false;
    uint64_t _order = 0;
    static inline uint64_t _clock_sequence = 0;
};

namespace {

// Counts the events the thread delivers, to tell when queued work has run out.
class EventCounter final : public QObject {
public:
    int count = 0;
    bool eventFilter(QObject *, QEvent *) override
    {
        ++count;
        return false;
    }
};

// Runs queued work until none is left. One pass delivers only what was queued
// before it, and a resumed coroutine often queues its next step (a lock
// hand-over, a shared result, the start of the next wait): that step belongs
// to the same virtual moment, before any later timer.
void settle()
{
    QCoreApplication::processEvents();
    EventCounter counter;
    QCoreApplication::instance()->installEventFilter(&counter);
    for (int pass = 0; pass < 1000; ++pass) {
        counter.count = 0;
        QCoreApplication::sendPostedEvents();
        if (counter.count == 0)
            break;
    }
    QCoreApplication::instance()->removeEventFilter(&counter);
}

} // namespace

FakeClock::FakeClock(Timestamp start) : _wall(start) {}

FakeClock::~FakeClock()
{
    for (auto *timer : _timers)
        timer->_clock = nullptr;
}

std::unique_ptr<ClockTimer> FakeClock::createTimer()
{
    return std::make_unique<FakeTimer>(this);
}

int FakeClock::activeTimerCount() const
{
    return int(std::count_if(_timers.begin(), _timers.end(), [](auto *t) { return t->_active; }));
}

void FakeClock::skip(std::chrono::milliseconds by)
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(by);
    _wall = _wall.addMicros(micros.count());
    _monotonic += micros;
    for (auto *timer : _timers) {
        if (timer->_active && timer->_due < _monotonic)
            timer->_due = _monotonic;
    }
}

void FakeClock::advance(std::chrono::milliseconds by)
{
    const auto target = _monotonic + std::chrono::duration_cast<std::chrono::microseconds>(by);
    settle();
    for (;;) {
        FakeTimer *next = nullptr;
        for (auto *timer : _timers) {
            if (!timer->_active || timer->_due > target)
                continue;
            if (!next || timer->_due < next->_due || (timer->_due == next->_due && timer->_order < next->_order))
                next = timer;
        }
        if (!next)
            break;
        _wall = _wall.addMicros((next->_due - _monotonic).count());
        _monotonic = next->_due;
        if (next->_singleShot)
            next->_active = false;
        else
            next->_due += std::max(std::chrono::microseconds(next->_interval), std::chrono::microseconds(1));
        Q_EMIT next->timeout();
        settle();
    }
    _wall = _wall.addMicros((target - _monotonic).count());
    _monotonic = target;
    settle();
}

} // namespace kr::test
