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
#include <optional>

namespace kr::test {

namespace detail {
template<typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::optional<T> *value, std::exception_ptr *error, bool *done)
{
    try {
        value->emplace(co_await std::move(task));
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}
inline QCoro::Task<void> captureVoid(QCoro::Task<void> task, std::exception_ptr *error, bool *done)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}
void spinUntil(const bool &done, std::chrono::milliseconds timeout);
} // namespace detail

// Waits at most `timeout` of real time; a task still running then is a StateError.
template<typename T>
T await(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    auto value = std::make_shared<std::optional<T>>();
    auto error = std::make_shared<std::exception_ptr>();
    auto done = std::make_shared<bool>(false);
    detail::capture(std::move(task), value.get(), error.get(), done.get());
    detail::spinUntil(*done, timeout);
    if (*error)
        std::rethrow_exception(*error);
    return std::move(**value);
}

inline void await(QCoro::Task<void> task, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    auto error = std::make_shared<std::exception_ptr>();
    auto done = std::make_shared<bool>(false);
    detail::captureVoid(std::move(task), error.get(), done.get());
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
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

} // namespace kr::test
