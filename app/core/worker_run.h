#pragma once
// Heavy pure work (an index of a long list) off the main thread: run on a
// pool thread and handed back whole to the awaiting thread. The caller checks
// after the await that it still lives and that the result is still wanted.

#include <QCoroFuture>
#include <QCoroTask>
#include <QtConcurrent>

#include <type_traits>

namespace kr {

// Runs `work` on a pool thread when `heavy`, in place otherwise (a hop costs
// more than light work). `work` must touch nothing the main thread changes.
template <class Work>
auto runOnWorkerIf(bool heavy, Work work) -> QCoro::Task<std::invoke_result_t<Work &>>
{
    if (!heavy)
        co_return work();
    co_return co_await QtConcurrent::run(std::move(work));
}

} // namespace kr
