#pragma once
// Heavy pure work (an index of a long list) off the main thread: run on a
// pool thread and handed back whole to the awaiting thread. The caller checks
// after the await that it still lives and that the result is still wanted.

#include <QCoroFuture>
#include <QCoroTask>
#include <QCoreApplication>
#include <QThreadPool>
#include <QtConcurrent>

#include <memory>
#include <type_traits>

namespace kr {

// Runs `work` on a pool thread when `heavy`, in place otherwise (a hop costs
// more than light work). `work` must touch nothing the main thread changes.
// The result comes back by move: a future hands out copies, so the worker's
// result is held shared and moved out of that. What `work` captured is freed
// on the pool thread.
template <class Work>
auto runOnWorkerIf(bool heavy, Work work) -> QCoro::Task<std::invoke_result_t<Work &>>
{
    using Result = std::invoke_result_t<Work &>;
    if (!heavy)
        co_return work();
    if constexpr (std::is_void_v<Result>) {
        co_await QtConcurrent::run(std::move(work));
    } else {
        const auto held = co_await QtConcurrent::run(
            [work = std::move(work)]() mutable { return std::make_shared<Result>(work()); });
        co_return std::move(*held);
    }
}

// Shares `owned` so that whoever drops it last (often the main thread, a
// future's result store among them) does not pay for freeing it: a large
// object (a million tickets take hundreds of ms to free) is deleted on a pool
// thread. It must hold nothing another thread uses.
template <class T>
std::shared_ptr<const T> sharedFreedOnWorker(std::unique_ptr<T> owned)
{
    return std::shared_ptr<const T>(owned.release(), [](const T *object) {
        // Once the application has ended (statics going at exit) it goes in
        // place: nothing may run beside the process's own teardown.
        QThreadPool *const pool = QCoreApplication::instance() && !QCoreApplication::closingDown()
                                      ? QThreadPool::globalInstance()
                                      : nullptr;
        if (pool)
            pool->start([object] { delete object; });
        else
            delete object;
    });
}

} // namespace kr
