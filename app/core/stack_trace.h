#pragma once
// Stacks taken where almost nothing is allowed (a signal handler, a thread
// that may hold any lock): return addresses only, copied into storage made
// beforehand, with no allocation and no call into the dynamic loader. Their
// names are looked up later, outside the handler.
//
// The main thread's sampler takes that thread's stack from a signal the
// thread receives: once when asked (the hang watchdog) or periodically into
// a ring (the profiler).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kr {

inline constexpr int kStackFrames = 64;

// Loads what the first capture would load, so later captures can run in a
// signal handler. Idempotent.
void prepareStackCapture();
// Async-signal-safe once prepared: the return addresses of the caller's
// stack, innermost first (this function's own frame left out).
int captureReturnAddresses(void **frames, int capacity) noexcept;
// Inside a signal handler given its context: the index of the frame that the
// signal interrupted, so the handler's own frames can be left out; 0 when
// it is not known.
int firstInterruptedFrame(void *const *frames, int count, const void *signalContext) noexcept;

// Async-signal-safe: the calling thread's id as the kernel numbers threads,
// and CLOCK_MONOTONIC in nanoseconds (what samples are stamped with).
uint64_t currentThreadId() noexcept;
int64_t monotonicNanoseconds() noexcept;

// Outside any signal handler: "symbol (module+0xoffset)", the module by its
// file name, or "0xaddress" when no module holds it.
std::string describeCodeAddress(const void *address);
// One described frame a line.
std::string describeFrames(const std::vector<void *> &frames);

// The current call stack as text, one demangled frame per line, skipping the
// innermost `skip` frames.
std::string captureStackTrace(int skip = 1);

struct StackSample {
    // CLOCK_MONOTONIC when it was taken.
    int64_t monotonicNanoseconds = 0;
    int count = 0;
    void *frames[kStackFrames];
};

// Samples written by a signal handler and read by anyone: fixed slots
// allocated up front; a full ring overwrites its oldest sample.
class StackSampleRing {
public:
    explicit StackSampleRing(int capacity);
    int capacity() const { return _capacity; }
    // Samples written so far, those overwritten since included.
    uint64_t written() const { return _written.load(std::memory_order_acquire); }
    // The samples from number `first` on that the ring still holds, oldest first.
    std::vector<StackSample> copyFrom(uint64_t first) const;
    // Async-signal-safe; one writer at a time.
    void push(void *const *frames, int count, int64_t monotonicNanoseconds) noexcept;

private:
    struct Slot {
        // 2n + 1 while sample n is written, 2n + 2 once it is whole.
        std::atomic<uint64_t> state{0};
        StackSample sample;
    };
    int _capacity;
    std::unique_ptr<Slot[]> _slots;
    std::atomic<uint64_t> _written{0};
};

// The stack of the process's main thread (the thread that loaded this
// library), taken inside a signal handler on that thread.
class MainThreadSampler {
public:
    static MainThreadSampler &instance();

    // From another thread: the main thread's stack as it is now, innermost
    // first; empty when the thread did not take the signal within `wait`.
    std::vector<void *> sampleOnce(std::chrono::milliseconds wait);
    // A sample into `ring` every `interval` from a timer signal, until
    // stopped; `ring` must outlive that. False where no such timer exists.
    bool startPeriodic(StackSampleRing *ring, std::chrono::microseconds interval);
    // Once it returns, the handler no longer touches the ring.
    void stopPeriodic();

    // The main thread's id as the kernel numbers threads.
    static uint64_t mainThreadId();

private:
    MainThreadSampler();
};

} // namespace kr
