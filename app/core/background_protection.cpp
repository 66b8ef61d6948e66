/*
 * Each coroutine reaches its co_return without awaiting anything, so its arguments go unread and
 * an empty optional stays distinct from a false answer.
 */
#include "core/background_protection.h"

namespace kr {

QCoro::Task<void> BackgroundProtection::updatePendingCount(int64_t) const
{
    co_return;
}

QCoro::Task<std::optional<bool>> BackgroundProtection::status() const
{
    co_return std::nullopt;
}

QCoro::Task<std::optional<bool>> BackgroundProtection::begin(std::string, int64_t) const
{
    co_return std::nullopt;
}

QCoro::Task<void> BackgroundProtection::end() const
{
    co_return;
}

} // namespace kr
