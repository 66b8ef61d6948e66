#pragma once
// Runs the event loop until a task finishes; its failure is rethrown here
// (QCoro::waitFor never returns when the task throws).

#include "core/errors.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace kr::test {

namespace detail {
// The capture keeps its own share of the results: after a time-out it may
// still finish, long after await() has returned.
template<typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> value,
                          std::shared_ptr<std::exception_ptr> error, std::shared_ptr<bool> done)
{
    try {
        value->emplace(co_await std::move(task));
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}
inline QCoro::Task<void> captureVoid(QCoro::Task<void> task, std::shared_ptr<std::exception_ptr> error,
                                     std::shared_ptr<bool> done)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}
void spinUntil(const bool &done, std::chrono::milliseconds timeout);
// Runs pending events, sleeping at most `maxWait` when there are none.
void processEventsOnce(std::chrono::milliseconds maxWait);
} // namespace detail

// Waits at most `timeout` of real time; a task still running then is a StateError.
template<typename T>
T await(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    auto value = std::make_shared<std::optional<T>>();
    auto error = std::make_shared<std::exception_ptr>();
    auto done = std::make_shared<bool>(false);
    detail::capture(std::move(task), value, error, done);
    detail::spinUntil(*done, timeout);
    if (*error)
        std::rethrow_exception(*error);
    return std::move(**value);
}

inline void await(QCoro::Task<void> task, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    auto error = std::make_shared<std::exception_ptr>();
    auto done = std::make_shared<bool>(false);
    detail::captureVoid(std::move(task), error, done);
    detail::spinUntil(*done, timeout);
    if (*error)
        std::rethrow_exception(*error);
}

// Runs the loop until `condition` holds or the time is up; returns whether it held.
template<typename Condition>
bool spinFor(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    QDeadlineTimer deadline(timeout);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        detail::processEventsOnce(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace kr::test
