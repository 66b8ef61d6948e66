#pragma once
// Tells when the main thread's event loop stops answering. A thread of its
// own posts a ping to the loop every tick; once one has gone unanswered for
// the time-out, it takes the main thread's stack (from a signal, the way the
// crash handler takes one) and, when the loop answers again, hands the hang
// to the report on the main thread. One hang gives one report.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class QObject;

namespace kr {

class AppHangWatchdog {
public:
    struct Hang {
        // Raw return addresses, innermost first; empty when the stack could not be taken.
        std::vector<void *> frames;
        std::chrono::milliseconds timeout{0};
        // From the unanswered ping to the loop's answer.
        std::chrono::milliseconds duration{0};
    };
    using Report = std::function<void(Hang)>;

    // Watches the loop of the calling thread, which must be the main thread.
    AppHangWatchdog(std::chrono::milliseconds timeout, Report report);
    ~AppHangWatchdog();
    AppHangWatchdog(const AppHangWatchdog &) = delete;
    AppHangWatchdog &operator=(const AppHangWatchdog &) = delete;

private:
    class Receiver;
    void run();
    void answered(uint64_t ping);

    const std::chrono::milliseconds _timeout;
    const std::chrono::milliseconds _tick;
    Report _report;
    std::unique_ptr<Receiver> _receiver;
    std::mutex _mutex;
    std::condition_variable _wake;
    uint64_t _answered = 0;
    bool _stopping = false;
    std::thread _thread;
};

} // namespace kr
