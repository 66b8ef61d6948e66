/*
 * Captures call stacks as raw return addresses, turns addresses into readable lines, and samples
 * the main thread's stack from a signal handler. The handler walks the stack, drops its own frames
 * and delivers the rest to a ring, to a waiting one-off request, or to both. Handler and callers
 * share one process-wide state, coordinated by atomics because a signal handler cannot take a
 * lock. Naming addresses allocates memory, so it is kept out of the handler and done later from
 * the stored addresses.
 */
#include "core/stack_trace.h"

#include <QByteArray>
#include <QFileInfo>
#include <QString>

#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>
#ifdef __linux__
#include <sys/syscall.h>
#include <ucontext.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace kr {

// ---- Return addresses -----------------------------------------------------------

namespace {

// Carried through the unwinder's untyped argument. count never passes capacity, so frames is not
// written beyond its end.
struct Walk {
    void **frames;
    int capacity;
    int count;
    // The walk starts in captureReturnAddresses itself.
    int skip;
};

// Called by the unwinder for one frame after another, innermost first. Any result other than
// _URC_NO_REASON ends the walk.
_Unwind_Reason_Code collectFrame(_Unwind_Context *context, void *argument)
{
    auto *walk = static_cast<Walk *>(argument);
    if (walk->skip > 0) {
        --walk->skip;
        return _URC_NO_REASON;
    }
    if (walk->count >= walk->capacity)
        return _URC_END_OF_STACK;
    const uintptr_t instruction = _Unwind_GetIP(context);
    if (instruction == 0)
        return _URC_END_OF_STACK;
    walk->frames[walk->count++] = reinterpret_cast<void *>(instruction);
    return _URC_NO_REASON;
}

} // namespace

// It must stay a frame of its own: the skip of 1 drops exactly that frame, and if it were inlined
// the caller's frame would be lost instead.
__attribute__((noinline)) int captureReturnAddresses(void **frames, int capacity) noexcept
{
    if (capacity <= 0)
        return 0;
    // The unwinder finds each module's unwind tables without the loader's lock.
    Walk walk{frames, capacity, 0, 1};
    _Unwind_Backtrace(collectFrame, &walk);
    return walk.count;
}

// Makes one throwaway walk so that whatever the unwinder sets up on first use is done before a
// signal handler needs it.
void prepareStackCapture()
{
    static std::once_flag once;
    std::call_once(once, [] {
        void *frames[2];
        captureReturnAddresses(frames, 2);
    });
}

// Finds where the interrupted code begins by looking for the program counter saved in the signal
// context. With frames {handler, trampoline, X, Y} and a saved counter of X the result is 2.
// Without a context, on other platforms or without a match it is 0, which keeps all frames.
int firstInterruptedFrame(void *const *frames, int count, const void *signalContext) noexcept
{
    uintptr_t instruction = 0;
#if defined(__linux__) && defined(__x86_64__)
    if (signalContext)
        instruction = static_cast<uintptr_t>(static_cast<const ucontext_t *>(signalContext)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__linux__) && defined(__aarch64__)
    if (signalContext)
        instruction = static_cast<uintptr_t>(static_cast<const ucontext_t *>(signalContext)->uc_mcontext.pc);
#else
    (void)signalContext;
#endif
    for (int i = 0; instruction != 0 && i < count; ++i) {
        if (reinterpret_cast<uintptr_t>(frames[i]) == instruction)
            return i;
    }
    return 0;
}

// ---- Names ----------------------------------------------------------------------------

std::string describeCodeAddress(const void *address)
{
    Dl_info info{};
    // An address outside any loaded module still gets a line, as a bare hexadecimal number.
    if (!dladdr(address, &info) || !info.dli_fname)
        return "0x" + QByteArray::number(qulonglong(reinterpret_cast<uintptr_t>(address)), 16).toStdString();
    std::string line;
    if (info.dli_sname) {
        int status = 0;
        char *demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        // Demangling fails for plain C names, so the raw symbol is used then. The demangled buffer
        // comes from malloc and has to be released with free, which accepts null.
        line = status == 0 && demangled ? demangled : info.dli_sname;
        std::free(demangled);
        line += " ";
    }
    const std::string module = QFileInfo(QString::fromLocal8Bit(info.dli_fname)).fileName().toStdString();
    // The offset from the module's load base does not depend on where the module was loaded.
    // Address 0x7f001234 with base 0x7f000000 gives "+0x1234".
    const auto offset = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase);
    line += "(" + module + "+0x" + QByteArray::number(qulonglong(offset), 16).toStdString() + ")";
    return line;
}

std::string describeFrames(const std::vector<void *> &frames)
{
    std::string out;
    for (const void *frame : frames) {
        out += describeCodeAddress(frame);
        out += '\n';
    }
    return out;
}

std::string captureStackTrace(int skip)
{
    void *frames[kStackFrames];
    // The first frame is this function's own.
    const int count = captureReturnAddresses(frames, kStackFrames);
    // A negative skip counts as 0, and a skip beyond the captured frames yields an empty text.
    const int first = std::min(count, std::max(0, skip));
    return describeFrames(std::vector<void *>(frames + first, frames + count));
}

// ---- Ring ------------------------------------------------------------------------------

StackSampleRing::StackSampleRing(int capacity)
    : _capacity(std::max(1, capacity)), _slots(std::make_unique<Slot[]>(static_cast<size_t>(_capacity)))
{
}

// Takes one writer at a time, since the sample number is read and stored without an atomic
// increment. The slot's state is odd while it is being filled and even when complete: with
// capacity 4, sample 5 goes to slot 1, whose state becomes 11 and then 12. Nothing here allocates
// or locks, so the signal handler can call it.
void StackSampleRing::push(void *const *frames, int count, int64_t monotonicNanoseconds) noexcept
{
    const uint64_t number = _written.load(std::memory_order_relaxed);
    Slot &slot = _slots[number % static_cast<uint64_t>(_capacity)];
    slot.state.store(2 * number + 1, std::memory_order_relaxed);
    // Keeps the odd mark ahead of the sample's bytes, so a reader that copies new bytes can notice
    // the change.
    std::atomic_thread_fence(std::memory_order_release);
    slot.sample.monotonicNanoseconds = monotonicNanoseconds;
    slot.sample.count = std::clamp(count, 0, kStackFrames);
    std::memcpy(slot.sample.frames, frames, sizeof(void *) * static_cast<size_t>(slot.sample.count));
    slot.state.store(2 * number + 2, std::memory_order_release);
    _written.store(number + 1, std::memory_order_release);
}

std::vector<StackSample> StackSampleRing::copyFrom(uint64_t first) const
{
    const uint64_t end = written();
    const uint64_t capacity = static_cast<uint64_t>(_capacity);
    // Older samples have been overwritten: with 10 written, capacity 4 and first 0, reading begins
    // at 6.
    const uint64_t begin = std::max(first, end > capacity ? end - capacity : 0);
    std::vector<StackSample> out;
    out.reserve(static_cast<size_t>(end > begin ? end - begin : 0));
    for (uint64_t number = begin; number < end; ++number) {
        const Slot &slot = _slots[number % capacity];
        const uint64_t before = slot.state.load(std::memory_order_acquire);
        // The state names the exact sample, not just "complete", so a slot already reused for a
        // later number is skipped. The result can therefore have gaps, but it stays in order.
        if (before != 2 * number + 2)
            continue;
        StackSample sample = slot.sample;
        // Keeps the copy ahead of the second look at the state; otherwise a torn copy could pass
        // the check.
        std::atomic_thread_fence(std::memory_order_acquire);
        // Overwritten while it was copied: the newer sample is not this one.
        if (slot.state.load(std::memory_order_relaxed) != before)
            continue;
        out.push_back(sample);
    }
    return out;
}

// ---- The main thread's sampler ---------------------------------------------------------

uint64_t currentThreadId() noexcept
{
#ifdef __linux__
    // The kernel's thread id, not the pthread handle, because the timer's SIGEV_THREAD_ID takes
    // this one.
    return static_cast<uint64_t>(::syscall(SYS_gettid));
#else
    uint64_t id = 0;
    pthread_threadid_np(nullptr, &id);
    return id;
#endif
}

int64_t monotonicNanoseconds() noexcept
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying, so the product does not overflow where time_t has 32 bits.
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

namespace {

// Taken while the library loads, which is on the main thread.
struct MainThread {
    pthread_t handle = pthread_self();
    uint64_t id = currentThreadId();
};
const MainThread mainThread;

// The default action of SIGPROF ends the process, so the handler has to be installed before the
// first one is sent.
constexpr int kSampleSignal = SIGPROF;

// What the handler touches; it lives as long as the process.
struct SamplerState {
    std::atomic<StackSampleRing *> ring{nullptr};
    std::atomic<int> handlersInRing{0};
    // A one-off request is answered when `answered` reaches `requested`.
    std::atomic<uint64_t> requested{0};
    std::atomic<uint64_t> answered{0};
    // Plain memory, published by `answered`: the handler fills it first, and the requester reads
    // it only after seeing its own number there.
    void *onceFrames[kStackFrames];
    int onceCount = 0;
};
SamplerState samplerState;

void onSampleSignal(int, siginfo_t *, void *context)
{
    // The handler may interrupt code between a failed call and its look at errno.
    const int savedErrno = errno;
    // A signal sent to the whole process may land on any thread.
    if (currentThreadId() == mainThread.id) {
        // The 8 extra slots leave room for the handler's own frames, so a deep stack can still
        // fill kStackFrames after they are dropped.
        void *frames[kStackFrames + 8];
        const int count = captureReturnAddresses(frames, kStackFrames + 8);
        // The handler's own frames are not the thread's stack.
        const int first = firstInterruptedFrame(frames, count, context);
        const int kept = std::min(count - first, kStackFrames);

        // Counted before the ring is read, so stopPeriodic can wait it out.
        samplerState.handlersInRing.fetch_add(1);
        // The default sequentially consistent order matters here. Either this load sees the null
        // stored by stopPeriodic, or stopPeriodic sees the raised count and waits.
        if (StackSampleRing *ring = samplerState.ring.load())
            ring->push(frames + first, kept, monotonicNanoseconds());
        samplerState.handlersInRing.fetch_sub(1);

        const uint64_t wanted = samplerState.requested.load(std::memory_order_acquire);
        // Any sample signal can answer a pending request, a timer tick included. With nothing
        // pending the numbers match and the frames are left alone.
        if (wanted != samplerState.answered.load(std::memory_order_relaxed)) {
            std::memcpy(samplerState.onceFrames, frames + first, sizeof(void *) * static_cast<size_t>(kept));
            samplerState.onceCount = kept;
            samplerState.answered.store(wanted, std::memory_order_release);
        }
    }
    errno = savedErrno;
}

// Allows one one-off request at a time, as they share a single answer buffer. Periodic sampling
// has its own lock and can run alongside.
std::mutex onceMutex;
std::mutex periodicMutex;
#ifdef __linux__
timer_t periodicTimer{};
bool periodicArmed = false;
#endif

} // namespace

MainThreadSampler::MainThreadSampler()
{
    // Must come before the handler is installed, so that its first walk is not the process's
    // first.
    prepareStackCapture();
    struct sigaction action{};
    action.sa_sigaction = onSampleSignal;
    // SA_SIGINFO supplies the context used to find the interrupted frame. SA_RESTART lets many
    // interrupted system calls resume instead of failing with EINTR.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    // Never taken away again: a signal still on its way must find a handler.
    ::sigaction(kSampleSignal, &action, nullptr);
}

MainThreadSampler &MainThreadSampler::instance()
{
    static MainThreadSampler sampler;
    return sampler;
}

uint64_t MainThreadSampler::mainThreadId()
{
    return mainThread.id;
}

// Gives an empty result when the signal cannot be sent or no answer comes in time. The calling
// thread is blocked for up to about the given wait.
std::vector<void *> MainThreadSampler::sampleOnce(std::chrono::milliseconds wait)
{
    std::lock_guard lock(onceMutex);
    const uint64_t request = samplerState.requested.load(std::memory_order_relaxed) + 1;
    // Stored before the signal is sent, so the handler finds the request pending.
    samplerState.requested.store(request, std::memory_order_release);
    if (::pthread_kill(mainThread.handle, kSampleSignal) != 0)
        return {};
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Waits for this request's own number. A late answer to a request that timed out carries a
    // smaller one and is not mistaken for it.
    while (samplerState.answered.load(std::memory_order_acquire) != request) {
        if (std::chrono::steady_clock::now() >= deadline)
            return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::vector<void *>(samplerState.onceFrames, samplerState.onceFrames + samplerState.onceCount);
}

// Takes one ring at a time and does not own it: the ring must stay alive until stopPeriodic has
// returned. False means that nothing was started.
bool MainThreadSampler::startPeriodic(StackSampleRing *ring, std::chrono::microseconds interval)
{
#ifdef __linux__
    std::lock_guard lock(periodicMutex);
    if (periodicArmed || !ring)
        return false;
    // Set before the timer exists, so the first tick already has a ring; each failure below takes
    // it back.
    samplerState.ring.store(ring, std::memory_order_release);
    sigevent event{};
    // Sends the ticks to the main thread instead of whichever thread the kernel picks.
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = kSampleSignal;
#ifdef sigev_notify_thread_id
    event.sigev_notify_thread_id = static_cast<pid_t>(mainThread.id);
#else
    event._sigev_un._tid = static_cast<pid_t>(mainThread.id);
#endif
    if (::timer_create(CLOCK_MONOTONIC, &event, &periodicTimer) != 0) {
        samplerState.ring.store(nullptr, std::memory_order_release);
        return false;
    }
    // Intervals below one millisecond are raised to it: 250 becomes 1000. An interval of 1500000
    // splits into 1 second and 500000000 nanoseconds, which keeps tv_nsec below a full second as
    // the call requires.
    const auto micros = std::max<int64_t>(1000, interval.count());
    itimerspec period{};
    period.it_interval.tv_sec = micros / 1000000;
    period.it_interval.tv_nsec = (micros % 1000000) * 1000;
    // A zero first expiry would leave the timer disarmed, so the first tick comes after one
    // interval.
    period.it_value = period.it_interval;
    if (::timer_settime(periodicTimer, 0, &period, nullptr) != 0) {
        ::timer_delete(periodicTimer);
        samplerState.ring.store(nullptr, std::memory_order_release);
        return false;
    }
    periodicArmed = true;
    return true;
#else
    (void)ring;
    (void)interval;
    return false;
#endif
}

void MainThreadSampler::stopPeriodic()
{
#ifdef __linux__
    std::lock_guard lock(periodicMutex);
    if (!periodicArmed)
        return;
    ::timer_delete(periodicTimer);
    periodicArmed = false;
#endif
    // A tick may still be pending after the timer is deleted. The ring is taken away first and the
    // running handlers are waited for second; in the other order a handler could pick up the ring
    // after the wait. Once this returns the caller may free the ring.
    samplerState.ring.store(nullptr);
    while (samplerState.handlersInRing.load() > 0)
        std::this_thread::yield();
}

} // namespace kr
