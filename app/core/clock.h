#pragma once
// The one clock: wall time, monotonic time and timers. Everything that waits or
// measures a window takes a Clock, so tests can run on virtual time.

#include "core/timestamp.h"

#include <QObject>

#include <chrono>
#include <memory>

namespace kr {

class ClockTimer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Starts (or restarts) the timer; a single-shot timer fires once.
    virtual void start(std::chrono::milliseconds interval, bool singleShot) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;

Q_SIGNALS:
    void timeout();
};

class Clock {
public:
    virtual ~Clock() = default;
    // Current wall time, local (no zone designator when written).
    virtual Timestamp now() const = 0;
    Timestamp nowUtc() const { return now().toUtc(); }
    // Monotonic time since an arbitrary origin; immune to wall-clock changes.
    virtual std::chrono::microseconds monotonic() const = 0;
    virtual std::unique_ptr<ClockTimer> createTimer() = 0;

    // The real clock of the process.
    static Clock &system();
};

} // namespace kr
