#pragma once
// The async toolkit on QCoro: cancel tokens, an async mutex and serial queue,
// shared (single-flight) tasks, detached starts that report their failures,
// liveness guards and clock-driven sleeps.
//
// Coroutine parameters are taken by value: references dangle across co_await.
// After every co_await, check that the object still exists before touching it.

#include "core/clock.h"
#include "core/errors.h"

#include <QCoroSignal>
#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QNetworkReply;

namespace kr {

// ---- Cancellation ---------------------------------------------------------

class CancelNotifier : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void cancelled();
};

// Shared cancellation state: copies of a token see the same cancel. A default
// token is live and simply never cancelled unless someone calls cancel().
class CancelToken {
public:
    CancelToken();
    void cancel(std::string reason = "The operation was cancelled.");
    bool isCancelled() const;
    std::string reason() const;
    // Throws CancelledError with the reason once cancelled.
    void throwIfCancelled() const;
    // Emits cancelled() once, on the thread the token lives on.
    CancelNotifier *notifier() const;
    // Runs `action` on cancel (at once when already cancelled), while `context` lives.
    void onCancel(QObject *context, std::function<void()> action) const;
    // Aborts the reply when the token is cancelled, marking it with
    // cancelledReplyProperty so the abort reads as a cancel, not a time-out.
    void bind(QNetworkReply *reply) const;
    static constexpr const char *cancelledReplyProperty = "krCancelledByToken";
    bool operator==(const CancelToken &other) const { return _state == other._state; }

private:
    struct State;
    std::shared_ptr<State> _state;
};

// ---- Async mutex and serial queue -----------------------------------------

// FIFO async lock. A holder may await anything while holding it; waiters are
// resumed from the event loop, one at a time, in arrival order.
class AsyncMutex {
    struct State {
        bool locked = false;
        std::deque<std::coroutine_handle<>> waiters;
    };

public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(std::shared_ptr<State> state) : _state(std::move(state)) {}
        Guard(Guard &&other) noexcept : _state(std::move(other._state)) {}
        Guard &operator=(Guard &&other) noexcept
        {
            if (this != &other) {
                unlock();
                _state = std::move(other._state);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        void unlock();
        bool ownsLock() const { return _state != nullptr; }

    private:
        std::shared_ptr<State> _state;
    };

    class LockAwaiter {
    public:
        explicit LockAwaiter(std::shared_ptr<State> state) : _state(std::move(state)) {}
        bool await_ready()
        {
            if (_state->locked)
                return false;
            _state->locked = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> handle) { _state->waiters.push_back(handle); }
        Guard await_resume() { return Guard(_state); }

    private:
        std::shared_ptr<State> _state;
    };

    AsyncMutex() : _state(std::make_shared<State>()) {}
    LockAwaiter lock() { return LockAwaiter(_state); }
    bool isLocked() const { return _state->locked; }

private:
    std::shared_ptr<State> _state;
};

// Jobs run one after another; a failure reaches only the caller of that job.
class SerialQueue {
public:
    template<typename Job>
    auto run(Job job) -> std::invoke_result_t<Job>
    {
        auto guard = co_await _mutex.lock();
        co_return co_await job();
    }
    bool isBusy() const { return _mutex.isLocked(); }

private:
    AsyncMutex _mutex;
};

// ---- Shared task: one run, many awaiters -------------------------------

class SharedTaskNotifier : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void finished();
};

template<typename T>
class SharedTask {
    struct State {
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
        SharedTaskNotifier notifier;
    };

public:
    SharedTask() = default;
    // Starts `task` now; every get() awaits the same run.
    explicit SharedTask(QCoro::Task<T> task) : _state(std::make_shared<State>()) { drive(_state, std::move(task)); }

    bool isValid() const { return _state != nullptr; }
    bool isDone() const { return _state && _state->done; }

    QCoro::Task<T> get() const
    {
        auto state = _state;
        if (!state)
            throw StateError("The shared task was never started.");
        if (!state->done)
            co_await qCoro(&state->notifier, &SharedTaskNotifier::finished);
        if (state->error)
            std::rethrow_exception(state->error);
        // Return a copy: QCoro moves from a co_returned non-const lvalue, which
        // would empty the value for the next awaiter.
        T value = *state->value;
        co_return value;
    }

private:
    static QCoro::Task<void> drive(std::shared_ptr<State> state, QCoro::Task<T> task)
    {
        try {
            state->value.emplace(co_await std::move(task));
        } catch (...) {
            state->error = std::current_exception();
        }
        state->done = true;
        Q_EMIT state->notifier.finished();
    }

    std::shared_ptr<State> _state;
};

template<>
class SharedTask<void> {
    struct State {
        std::exception_ptr error;
        bool done = false;
        SharedTaskNotifier notifier;
    };

public:
    SharedTask() = default;
    explicit SharedTask(QCoro::Task<void> task) : _state(std::make_shared<State>()) { drive(_state, std::move(task)); }
    bool isValid() const { return _state != nullptr; }
    bool isDone() const { return _state && _state->done; }
    QCoro::Task<void> get() const;

private:
    static QCoro::Task<void> drive(std::shared_ptr<State> state, QCoro::Task<void> task);
    std::shared_ptr<State> _state;
};

// ---- One-shot completion ----------------------------------------------------

// A result that one piece of code settles (once) and others await; later
// settlements are ignored. Copies share the same result.
template<typename T>
class Completion {
    struct State {
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
        SharedTaskNotifier notifier;
    };

public:
    Completion() : _state(std::make_shared<State>()) {}

    bool isPending() const { return !_state->done; }
    // False when it was already settled.
    bool complete(T value)
    {
        if (_state->done)
            return false;
        _state->value.emplace(std::move(value));
        settle();
        return true;
    }
    bool fail(std::exception_ptr error)
    {
        if (_state->done)
            return false;
        _state->error = std::move(error);
        settle();
        return true;
    }
    template<typename E>
    bool failWith(E error)
    {
        return fail(std::make_exception_ptr(std::move(error)));
    }

    QCoro::Task<T> wait() const
    {
        auto state = _state;
        if (!state->done)
            co_await qCoro(&state->notifier, &SharedTaskNotifier::finished);
        if (state->error)
            std::rethrow_exception(state->error);
        T value = *state->value;
        co_return value;
    }
    // None when `timeout` passes on `clock` before it is settled.
    QCoro::Task<std::optional<T>> waitFor(Clock &clock, std::chrono::milliseconds timeout) const
    {
        auto state = _state;
        if (!state->done) {
            auto waker = std::make_unique<SharedTaskNotifier>();
            auto timer = clock.createTimer();
            QObject::connect(timer.get(), &ClockTimer::timeout, waker.get(), &SharedTaskNotifier::finished);
            QObject::connect(&state->notifier, &SharedTaskNotifier::finished, waker.get(),
                             &SharedTaskNotifier::finished);
            timer->start(timeout, true);
            co_await qCoro(waker.get(), &SharedTaskNotifier::finished);
        }
        if (!state->done)
            co_return std::nullopt;
        if (state->error)
            std::rethrow_exception(state->error);
        std::optional<T> value = *state->value;
        co_return value;
    }

    bool operator==(const Completion &other) const { return _state == other._state; }

private:
    void settle()
    {
        const auto state = _state;
        state->done = true;
        Q_EMIT state->notifier.finished();
    }
    std::shared_ptr<State> _state;
};

// ---- Coalesced runs ------------------------------------------------------------

// Runs one piece of work on request, at most one run at a time and at most
// one waiting behind it: a request while a run is in progress joins the
// waiting run, which starts when the running one has ended. A request thus
// always sees work that started after it was made. Every request awaits the
// run that serves it and gets that run's failure. Copies share the runs.
class CoalescingRunner {
public:
    using Work = std::function<QCoro::Task<void>()>;
    explicit CoalescingRunner(Work work);
    QCoro::Task<void> request();
    bool isRunning() const;

private:
    struct State;
    static QCoro::Task<void> run(std::shared_ptr<State> state);
    static QCoro::Task<void> runAfter(std::shared_ptr<State> state, SharedTask<void> previous);
    std::shared_ptr<State> _state;
};

// ---- Streams ----------------------------------------------------------------

// The values one Qt signal of one object carries, as something a listener
// subscribes to. The handler runs while `context` lives; disconnecting the
// returned connection ends the subscription. A default stream never emits.
template<typename T>
class SignalStream {
public:
    using Handler = std::function<void(const T &)>;

    SignalStream() = default;
    template<typename Sender, typename Signal>
    SignalStream(Sender *sender, Signal signal)
        : _subscribe([sender = QPointer<Sender>(sender), signal](QObject *context, Handler handler) {
              if (!sender)
                  return QMetaObject::Connection();
              return QObject::connect(sender.data(), signal, context, std::move(handler));
          })
    {
    }

    QMetaObject::Connection subscribe(QObject *context, Handler handler) const
    {
        return _subscribe ? _subscribe(context, std::move(handler)) : QMetaObject::Connection();
    }

private:
    std::function<QMetaObject::Connection(QObject *, Handler)> _subscribe;
};

// ---- Detached starts --------------------------------------------------------

// Where failures of detached work go; crash reporting installs the real one.
using DetachedFailureSink = std::function<void(std::exception_ptr, const std::string &operation)>;
void setDetachedFailureSink(DetachedFailureSink sink);

// Lets an already started task run on; its failure is handed to the sink under
// `operation` instead of being lost.
void startDetached(QCoro::Task<void> task, std::string operation);

// ---- Liveness ---------------------------------------------------------------

// Owned by an object; a watch taken before a co_await tells afterwards whether
// the object still exists.
class LivenessGuard {
public:
    class Watch {
    public:
        bool alive() const { return _alive && *_alive; }
        // Throws StateError when the owner is gone.
        void ensureAlive() const;

    private:
        friend class LivenessGuard;
        explicit Watch(std::shared_ptr<bool> alive) : _alive(std::move(alive)) {}
        std::shared_ptr<bool> _alive;
    };

    LivenessGuard() : _alive(std::make_shared<bool>(true)) {}
    LivenessGuard(const LivenessGuard &) = delete;
    LivenessGuard &operator=(const LivenessGuard &) = delete;
    ~LivenessGuard() { *_alive = false; }
    Watch watch() const { return Watch(_alive); }

private:
    std::shared_ptr<bool> _alive;
};

// A counter that long work notes before waiting and compares afterwards.
class Generation {
public:
    using Value = uint64_t;
    Value current() const { return _value; }
    Value advance() { return ++_value; }
    bool isCurrent(Value noted) const { return noted == _value; }

private:
    Value _value = 0;
};

// ---- Time -------------------------------------------------------------------

// Waits `delay` on `clock`; a cancel of `token` ends the wait with CancelledError.
QCoro::Task<void> sleepFor(Clock &clock, std::chrono::milliseconds delay, CancelToken token = {});

} // namespace kr
