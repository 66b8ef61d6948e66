#pragma once
// The longest stall of the main thread while something runs: a 10 ms timer
// on the main loop notes its worst lateness from start() to stop().

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace kr::test {

class StallMeter {
public:
    StallMeter()
    {
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.setInterval(10);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            note();
            _since.restart();
        });
    }
    void start()
    {
        _worstMs = 0;
        _worstEndedMs = 0;
        _phase.start();
        _since.start();
        _timer.start();
    }
    // The worst lateness in ms; a stall still running at the end counts too.
    double stop()
    {
        note();
        _timer.stop();
        return _worstMs;
    }
    bool isRunning() const { return _timer.isActive(); }
    // The worst so far, while it runs.
    double worstMs() const { return _worstMs; }
    // When the worst stall ended, from the start.
    double worstEndedMs() const { return _worstEndedMs; }

private:
    void note()
    {
        const double late = double(_since.nsecsElapsed()) / 1e6 - 10;
        if (late > _worstMs) {
            _worstMs = late;
            _worstEndedMs = double(_phase.nsecsElapsed()) / 1e6;
        }
    }

    QElapsedTimer _phase;
    double _worstEndedMs = 0;
    QTimer _timer;
    QElapsedTimer _since;
    double _worstMs = 0;
};

} // namespace kr::test
