#pragma once
// Tells when the main thread's event loop stops answering. A thread of its
// own posts a ping to the loop every tick; once one has gone unanswered for
// the time-out, it takes the main thread's stack (from a signal, the way the
// crash handler takes one), has the recorder keep the hang durable there and
// then, and, when the loop answers again, hands the hang to the report on the
// main thread and has the recorder drop it. One hang gives one report: in
// this run when the loop answers, else from the kept record at the next start.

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

    // Keeps a hang where the next start finds it, without the main thread:
    // that thread may never answer again (a hang usually ends in a kill).
    class Recorder {
    public:
        virtual ~Recorder() = default;
        // On the watchdog's thread, while the main thread hangs.
        virtual void keepAppHang(const Hang &hang) noexcept = 0;
        // On the main thread, once the kept hang's report has gone out.
        virtual void dropAppHang() noexcept = 0;
    };

    // Watches the loop of the calling thread, which must be the main thread.
    AppHangWatchdog(std::chrono::milliseconds timeout, Report report);
    ~AppHangWatchdog();
    AppHangWatchdog(const AppHangWatchdog &) = delete;
    AppHangWatchdog &operator=(const AppHangWatchdog &) = delete;

    // From the main thread; null keeps nothing. Waits for a keep under way.
    void setRecorder(Recorder *recorder);

private:
    class Receiver;
    void run();
    void answered(uint64_t ping);
    void keep(const Hang &hang, uint64_t ping);
    void reported(uint64_t ping);

    const std::chrono::milliseconds _timeout;
    const std::chrono::milliseconds _tick;
    Report _report;
    std::unique_ptr<Receiver> _receiver;
    std::mutex _mutex;
    std::condition_variable _wake;
    uint64_t _answered = 0;
    bool _stopping = false;
    // Taken apart from `_mutex`, never while holding it.
    std::mutex _recorderMutex;
    Recorder *_recorder = nullptr;
    // The ping of the hang the recorder keeps; 0: none.
    uint64_t _keptPing = 0;
    std::thread _thread;
};

} // namespace kr
