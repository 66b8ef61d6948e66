#pragma once
// The one thread that runs every SQLite call. The main loop awaits the result;
// a failure on the worker travels back as a value and is rethrown on the main
// loop (never wrapped, never lost).

#include "core/errors.h"

#include <QCoroTask>
#include <QException>
#include <QFuture>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace kr::sqlite {

// Posts `job` to the worker thread; jobs run one at a time in posting order.
void postToWorker(std::function<void()> job);
// Resumes `handle` on the main thread from its event loop.
void resumeOnMainThread(std::coroutine_handle<> handle);

namespace detail {

template<typename R>
struct WorkerOutcome {
    std::optional<R> value;
    std::exception_ptr error;
};

// Anything other than a DatabaseError thrown on the worker (bad_alloc, ...)
// becomes one, so callers see a single failure type from SQLite work.
std::exception_ptr asDatabaseFailure(std::exception_ptr error);

template<typename R>
class WorkerAwaiter {
public:
    explicit WorkerAwaiter(std::function<R()> work)
        : _work(std::move(work)), _outcome(std::make_shared<WorkerOutcome<R>>())
    {
    }
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        postToWorker([work = std::move(_work), outcome = _outcome, handle] {
            try {
                outcome->value.emplace(work());
            } catch (...) {
                outcome->error = asDatabaseFailure(std::current_exception());
            }
            resumeOnMainThread(handle);
        });
    }
    R await_resume()
    {
        if (_outcome->error)
            std::rethrow_exception(_outcome->error);
        return std::move(*_outcome->value);
    }

private:
    std::function<R()> _work;
    std::shared_ptr<WorkerOutcome<R>> _outcome;
};

} // namespace detail

struct Unit {};

// Runs `work` on the worker and completes on the main thread with its result.
template<typename Work>
auto onWorker(Work work)
{
    using R = std::invoke_result_t<Work>;
    if constexpr (std::is_void_v<R>) {
        return detail::WorkerAwaiter<Unit>([work = std::move(work)]() mutable {
            work();
            return Unit{};
        });
    } else {
        return detail::WorkerAwaiter<R>(std::move(work));
    }
}

// A result made on a pool thread, taken on the worker: waited for, or made
// here when no pool thread has started it yet. Nothing made there may wait
// for the worker. A failure there is rethrown as it was thrown.
template<typename T>
T takeFromPool(const QFuture<T> &future)
{
    try {
        return future.result();
    } catch (const QUnhandledException &wrapped) {
        if (wrapped.exception())
            std::rethrow_exception(wrapped.exception());
        throw;
    }
}

} // namespace kr::sqlite
