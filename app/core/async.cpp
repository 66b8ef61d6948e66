/*
 * Implements cancellation, lock hand-over, shared and coalesced runs, detached starts and timed
 * waits for coroutines. Tokens, shared tasks and runners keep their state behind shared pointers
 * that the coroutines copy, so a run can go on after the object that started it is gone. A
 * finished run sets its flag before emitting its signal, because Qt does not remember signals:
 * late callers read the flag, earlier ones are woken. Only the failure sink is guarded by a mutex;
 * the other state must stay on one thread.
 */
#include "core/async.h"

#include <QCoreApplication>
#include <QNetworkReply>

#include <mutex>

namespace kr {

// ---- CancelToken ------------------------------------------------------------

struct CancelToken::State {
    bool cancelled = false;
    std::string reason;
    CancelNotifier notifier;
};

CancelToken::CancelToken() : _state(std::make_shared<State>()) {}

void CancelToken::cancel(std::string reason)
{
    // Held here: an action woken by the cancel may drop the last other copy,
    // and the remaining actions must still run.
    const auto state = _state;
    if (state->cancelled)
        return;
    // Flag and reason are set before the signal so that woken actions already read them; a second
    // cancel returns above and the first reason stands.
    state->cancelled = true;
    state->reason = std::move(reason);
    Q_EMIT state->notifier.cancelled();
}

bool CancelToken::isCancelled() const
{
    return _state->cancelled;
}

std::string CancelToken::reason() const
{
    return _state->reason;
}

void CancelToken::throwIfCancelled() const
{
    if (_state->cancelled)
        throw CancelledError(_state->reason);
}

CancelNotifier *CancelToken::notifier() const
{
    return &_state->notifier;
}

void CancelToken::onCancel(QObject *context, std::function<void()> action) const
{
    if (_state->cancelled) {
        // Runs inside this call, so whatever the action touches must be ready before onCancel is
        // called.
        action();
        return;
    }
    QObject::connect(&_state->notifier, &CancelNotifier::cancelled, context, std::move(action),
                     Qt::SingleShotConnection);
}

void CancelToken::bind(QNetworkReply *reply) const
{
    // The reply is its own context: once destroyed it takes the connection along, and the captured
    // pointer is not used again.
    onCancel(reply, [reply] {
        if (reply->isRunning()) {
            // Set first because abort() itself emits finished(), whose handlers must already find
            // the mark.
            reply->setProperty(cancelledReplyProperty, true);
            reply->abort();
        }
    });
}

// ---- AsyncMutex -------------------------------------------------------------

void AsyncMutex::Guard::unlock()
{
    auto state = std::move(_state);
    _state.reset();
    if (!state)
        return;
    if (state->waiters.empty()) {
        state->locked = false;
        return;
    }
    // Hand the lock straight to the next waiter; resume it from the event loop
    // so the releasing coroutine finishes first.
    auto next = state->waiters.front();
    // The locked flag stays true across the hand-over; a newcomer arriving before the resume finds
    // it set and queues behind.
    state->waiters.pop_front();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [next] { next.resume(); }, Qt::QueuedConnection);
}

// ---- SharedTask<void> -----------------------------------------------------

QCoro::Task<void> SharedTask<void>::get() const
{
    auto state = _state;
    if (!state)
        throw StateError("The shared task was never started.");
    if (!state->done)
        co_await qCoro(&state->notifier, &SharedTaskNotifier::finished);
    if (state->error)
        std::rethrow_exception(state->error);
}

QCoro::Task<void> SharedTask<void>::drive(std::shared_ptr<State> state, QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    Q_EMIT state->notifier.finished();
}

// ---- CoalescingRunner ---------------------------------------------------------

struct CoalescingRunner::State {
    Work work;
    SharedTask<void> current;
    SharedTask<void> next;
};

CoalescingRunner::CoalescingRunner(Work work) : _state(std::make_shared<State>())
{
    _state->work = std::move(work);
}

bool CoalescingRunner::isRunning() const
{
    return _state->current.isValid() && !_state->current.isDone();
}

QCoro::Task<void> CoalescingRunner::request()
{
    // Example: A finds nothing running and starts run 1; B, arriving during it, creates the
    // waiting run 2; C joins run 2 through the first branch. A request made during run 2 creates
    // run 3.
    const auto state = _state;
    if (state->next.isValid()) {
        const auto next = state->next;
        co_await next.get();
        co_return;
    }
    if (!state->current.isValid() || state->current.isDone()) {
        state->current = SharedTask<void>(run(state));
        const auto current = state->current;
        co_await current.get();
        co_return;
    }
    // The current run is unfinished here, so runAfter suspends in previous.get() and this
    // assignment lands before runAfter moves next into current.
    state->next = SharedTask<void>(runAfter(state, state->current));
    const auto next = state->next;
    co_await next.get();
}

QCoro::Task<void> CoalescingRunner::run(std::shared_ptr<State> state)
{
    co_await state->work();
}

QCoro::Task<void> CoalescingRunner::runAfter(std::shared_ptr<State> state, SharedTask<void> previous)
{
    try {
        co_await previous.get();
    } catch (...) {
        // The earlier run's failure belongs to its own requests.
    }
    // From here this is the run in progress; later requests wait behind it.
    state->current = std::exchange(state->next, {});
    co_await state->work();
}

// ---- Detached ---------------------------------------------------------------

namespace {

std::mutex sinkMutex;
DetachedFailureSink &sinkSlot()
{
    static DetachedFailureSink sink;
    return sink;
}

QCoro::Task<void> runDetached(QCoro::Task<void> task, std::string operation)
{
    try {
        co_await std::move(task);
    } catch (...) {
        DetachedFailureSink sink;
        {
            // The sink is copied under the lock and called outside it, so it may itself call
            // setDetachedFailureSink without deadlock.
            std::lock_guard lock(sinkMutex);
            sink = sinkSlot();
        }
        if (sink)
            sink(std::current_exception(), operation);
        else
            qWarning("Detached operation %s failed: %s", operation.c_str(),
                     errorMessage(std::current_exception()).c_str());
    }
}

} // namespace

void setDetachedFailureSink(DetachedFailureSink sink)
{
    std::lock_guard lock(sinkMutex);
    sinkSlot() = std::move(sink);
}

void startDetached(QCoro::Task<void> task, std::string operation)
{
    // The returned task can be dropped: a QCoro coroutine starts at once and runs on without its
    // Task object, and runDetached catches what the work throws.
    runDetached(std::move(task), std::move(operation));
}

// ---- Liveness -----------------------------------------------------------------

void LivenessGuard::Watch::ensureAlive() const
{
    if (!alive())
        throw StateError("The object was disposed.");
}

// ---- Time -------------------------------------------------------------------

QCoro::Task<void> sleepFor(Clock &clock, std::chrono::milliseconds delay, CancelToken token)
{
    token.throwIfCancelled();
    auto timer = clock.createTimer();
    // One signal for either end of the wait.
    SharedTaskNotifier wake;
    QObject::connect(timer.get(), &ClockTimer::timeout, &wake, &SharedTaskNotifier::finished);
    // The notifier is also the context, so the connection ends with this coroutine's frame and a
    // later cancel cannot reach the captured reference.
    token.onCancel(&wake, [&wake] { Q_EMIT wake.finished(); });
    timer->start(delay, true);
    co_await qCoro(&wake, &SharedTaskNotifier::finished);
    // The wake-up looks the same for both causes, so the token is asked which it was.
    token.throwIfCancelled();
}

} // namespace kr
