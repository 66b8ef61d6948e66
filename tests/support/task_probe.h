#pragma once
// Starts a task and lets a test look at it while it runs: done or not, its
// value, its failure.

#include <QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

namespace kr::test {

template<typename T>
class TaskProbe {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    struct State {
        bool done = false;
        std::optional<Value> value;
        std::exception_ptr error;
    };

public:
    explicit TaskProbe(QCoro::Task<T> task) : _state(std::make_shared<State>()) { drive(std::move(task), _state); }

    bool done() const { return _state->done; }
    bool failed() const { return _state->error != nullptr; }
    std::exception_ptr error() const { return _state->error; }
    // The value; rethrows the failure.
    Value value() const
    {
        if (_state->error)
            std::rethrow_exception(_state->error);
        return *_state->value;
    }

private:
    static QCoro::Task<void> drive(QCoro::Task<T> task, std::shared_ptr<State> state)
    {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                state->value.emplace();
            } else {
                state->value.emplace(co_await std::move(task));
            }
        } catch (...) {
            state->error = std::current_exception();
        }
        state->done = true;
    }

    std::shared_ptr<State> _state;
};

} // namespace kr::test
