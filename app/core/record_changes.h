#pragma once
// How a record's copyWith applies its Changes: a given value replaces the
// field, an absent one leaves it.

#include <optional>

namespace kr {

template <typename T>
void replaceIfGiven(T &field, const std::optional<T> &given)
{
    if (given)
        field = *given;
}

template <typename T>
void replaceIfGiven(std::optional<T> &field, const std::optional<T> &given)
{
    if (given)
        field = given;
}

} // namespace kr
