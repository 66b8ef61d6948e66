/*
 * Detects a stalled main event loop by posting numbered pings to an object on the main thread and
 * timing, on a second thread, how long the outstanding one stays unanswered. A ping that reaches
 * the time-out leads to a stack sample, a kept record and a second event, which the loop delivers
 * only once it runs again and which sends the report and drops the record. One mutex guards the
 * answered ping number and the stop flag, the other the recorder and the ping whose hang it keeps.
 */
#include "core/app_hang_watchdog.h"

#include "core/stack_trace.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <algorithm>

namespace kr {

namespace {

QEvent::Type pingEventType()
{
    // Both threads come through here; C++ initialises a static local once even under concurrent
    // calls, so they agree on the number.
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

QEvent::Type hangEventType()
{
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

class PingEvent final : public QEvent {
public:
    explicit PingEvent(uint64_t number) : QEvent(pingEventType()), number(number) {}
    const uint64_t number;
};

class HangEvent final : public QEvent {
public:
    HangEvent(AppHangWatchdog::Hang hang, uint64_t ping, std::chrono::steady_clock::time_point unansweredSince)
        : QEvent(hangEventType()), hang(std::move(hang)), ping(ping), unansweredSince(unansweredSince)
    {
    }
    AppHangWatchdog::Hang hang;
    const uint64_t ping;
    const std::chrono::steady_clock::time_point unansweredSince;
};

// However short the time-out, the watchdog wakes no more than 100 times a
// second; however long, at least twice a second.
std::chrono::milliseconds tickFor(std::chrono::milliseconds timeout)
{
    // 2000 ms gives a 200 ms tick; 50 ms would give 5 and is raised to 10; 10 s would give 1000
    // and is cut to 500.
    return std::clamp(timeout / 10, std::chrono::milliseconds(10), std::chrono::milliseconds(500));
}

} // namespace

// Lives on the main thread: what it receives, the loop has answered.
class AppHangWatchdog::Receiver final : public QObject {
public:
    explicit Receiver(AppHangWatchdog &owner) : _owner(owner) {}

    bool event(QEvent *event) override
    {
        if (event->type() == pingEventType()) {
            _owner.answered(static_cast<PingEvent *>(event)->number);
            return true;
        }
        if (event->type() == hangEventType()) {
            auto *hang = static_cast<HangEvent *>(event);
            hang->hang.duration = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - hang->unansweredSince);
            // The report runs before the record is dropped, so a process that dies inside it still
            // leaves the kept hang.
            if (_owner._report)
                _owner._report(std::move(hang->hang));
            _owner.reported(hang->ping);
            return true;
        }
        return QObject::event(event);
    }

private:
    AppHangWatchdog &_owner;
};

AppHangWatchdog::AppHangWatchdog(std::chrono::milliseconds timeout, Report report)
    : _timeout(timeout), _tick(tickFor(timeout)), _report(std::move(report)), _receiver(std::make_unique<Receiver>(*this))
{
    // The sampler takes its signal handler on the main thread, before a hang.
    MainThreadSampler::instance();
    _thread = std::thread([this] { run(); });
}

AppHangWatchdog::~AppHangWatchdog()
{
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    // Joining comes first because run() may post to the receiver until it ends.
    _thread.join();
    // Events still posted to the receiver go with it.
    _receiver.reset();
}

void AppHangWatchdog::setRecorder(Recorder *recorder)
{
    std::lock_guard lock(_recorderMutex);
    _recorder = recorder;
    // A ping noted for the former recorder must not make reported() drop something from the new
    // one.
    _keptPing = 0;
}

void AppHangWatchdog::keep(const Hang &hang, uint64_t ping)
{
    std::lock_guard lock(_recorderMutex);
    if (!_recorder)
        return;
    _recorder->keepAppHang(hang);
    _keptPing = ping;
}

// A later hang kept meanwhile stays kept until its own report.
void AppHangWatchdog::reported(uint64_t ping)
{
    std::lock_guard lock(_recorderMutex);
    if (!_recorder || _keptPing != ping)
        return;
    _recorder->dropAppHang();
    _keptPing = 0;
}

void AppHangWatchdog::answered(uint64_t ping)
{
    std::lock_guard lock(_mutex);
    _answered = std::max(_answered, ping);
}

void AppHangWatchdog::run()
{
    using Steady = std::chrono::steady_clock;
    std::unique_lock lock(_mutex);
    uint64_t posted = 0;
    Steady::time_point postedAt = Steady::now();
    bool reported = false;
    while (!_stopping) {
        const auto now = Steady::now();
        // Zero against zero holds at the start, so ping 1 goes out at once; each later ping waits
        // for the answer to the one before.
        if (_answered >= posted) {
            ++posted;
            postedAt = now;
            reported = false;
            QCoreApplication::postEvent(_receiver.get(), new PingEvent(posted), Qt::HighEventPriority);
        } else if (!reported && now - postedAt >= _timeout) {
            // Nothing more until the loop has answered this ping.
            reported = true;
            // Sampling and keeping run unlocked, so they do not hold up answered() on the main
            // thread, and the two mutexes are not nested.
            lock.unlock();
            Hang hang{MainThreadSampler::instance().sampleOnce(std::chrono::seconds(1)), _timeout, {}};
            keep(hang, posted);
            lock.lock();
            // The destructor may have set the flag while the lock was free; the hang is then not
            // posted and its kept record stays.
            if (_stopping)
                break;
            QCoreApplication::postEvent(_receiver.get(), new HangEvent(std::move(hang), posted, postedAt));
        }
        _wake.wait_for(lock, _tick, [this] { return _stopping; });
    }
}

} // namespace kr
